/*
 * Tests the header codec through XDR memory streams. encode lays out a header and returns exactly
 * the bytes written, which the golden-byte, checksum, field-split, truncation and corruption tests
 * compare or decode again. Reference numbers are checked for wrap-around and for the seed taken
 * from the environment's process id. readDecodeHdrWith_ runs over a socket pair whose write end is
 * closed after a chosen number of bytes. Log tests capture the system log to check the checksum
 * error and the debug lines.
 */
#include "base/runtime/msg_header.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/runtime/msg_header_testing.h"
#include "base/runtime/syslog_capture_test_util.h"
#include "base/runtime/vk_env_testing.h"
#include "base/runtime/vkerrno.h"
#include "base/runtime/vklog.h"

namespace {

using Bytes = std::vector<unsigned char>;
using vk_test::SyslogCapture;

Bytes encode(ORNHeader hdr, int strict) {
  // The 0xee filler and the final resize to XDR_GETPOS drop everything past the encoded header, so
  // a result of 16 or 24 bytes shows the layout size.
  Bytes buf(64, 0xee);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), buf.size(), XDR_ENCODE);
  EXPECT_TRUE(xdr_ORNHeaderWith(&x, &hdr, strict));
  buf.resize(XDR_GETPOS(&x));
  xdr_destroy(&x);
  return buf;
}

ORNHeader sample_header() {
  ORNHeader h{};
  initORNHeader_(&h);
  h.opCode = 1;
  h.refCode = 7;
  h.length = 12;
  return h;
}

TEST(MsgHeaderTest, NormalModeGoldenBytes) {
  ORNHeader h = sample_header();
  h.version = 3;  // encoding always sends our version
  // W0 0x00010007 from opCode 1 and refCode 7; W1 has the forced version in its top byte instead
  // of 3; W2 is the length 12; W3 holds zero flags.
  const Bytes want = {0x00, 0x01, 0x00, 0x07, 0x22, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(encode(h, 0), want);
  EXPECT_EQ(vekHeaderLenFor(0), 16);
}

TEST(MsgHeaderTest, StrictModeGoldenBytesAndChecksum) {
  ORNHeader h = sample_header();
  h.extra = 0;
  // The two added words are extra 0 and the checksum 0x2201000B.
  const Bytes want = {0x00, 0x01, 0x00, 0x07, 0x22, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x22, 0x01, 0x00, 0x0B};
  EXPECT_EQ(encode(h, 1), want);
  EXPECT_EQ(vekHeaderLenFor(1), 24);
  h.version = VEK_XDR_VERSION;
  EXPECT_EQ(crtCheckSum(&h), 0x2201000Bu);
}

TEST(MsgHeaderTest, ChecksumIsOrOfTwoXorsNotXor) {
  // W0 = 0x220000FF, W1 = 0x220000F0, W2 = 0, W3 = 0xF0, extra = 0: the two
  // halves share bit 0x22000000, so OR gives 0x220000FF where XOR would give
  // 0x000000FF.
  ORNHeader h{};
  initORNHeader_(&h);
  h.opCode = 0x2200;
  h.refCode = 0x00FF;
  h.reserved2 = 0x00F0;
  h.flags = 0xF0;
  EXPECT_EQ(crtCheckSum(&h), 0x220000FFu);
  crtVekHeaderCheckSum(&h);
  EXPECT_TRUE(validateVekHeaderCheckSum(&h));
  h.checksum ^= 1;
  EXPECT_FALSE(validateVekHeaderCheckSum(&h));
}

TEST(MsgHeaderTest, DecodeSplitsEveryField) {
  const Bytes wire = {0xFF, 0xFE, 0xAB, 0xCD, 0x13, 0x05, 0x80, 0x03,
                      0x00, 0x01, 0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF};
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char *>(const_cast<unsigned char *>(wire.data())), wire.size(),
                XDR_DECODE);
  ORNHeader h{};
  ASSERT_TRUE(xdr_VEKHeaderWith(&x, &h, 0));
  // W0 0xFFFEABCD splits into opCode 0xFFFE, read as the short -2, and refCode 0xABCD; W1
  // 0x13058003 splits into version 0x13, reserved 5 and reserved2 0x8003.
  EXPECT_EQ(h.opCode, -2);
  EXPECT_EQ(h.refCode, 0xABCD);
  EXPECT_EQ(h.version, 0x13);
  EXPECT_EQ(h.reserved, 5);
  EXPECT_EQ(h.reserved2, static_cast<short>(0x8003));
  EXPECT_EQ(h.length, 0x10000u);
  EXPECT_EQ(h.flags, 0xDEADBEEFu);
}

TEST(MsgHeaderTest, StrictDecodeRejectsBadChecksumAndAcceptsGood) {
  Bytes good = encode(sample_header(), 1);
  struct Case {
    size_t flip;  // byte to corrupt, or npos for none
    bool ok;
  } cases[] = {{Bytes::size_type(-1), true}, {3, false}, {6, false}, {11, false}, {19, false},
               {23, false}};
  for (const Case &c : cases) {
    Bytes wire = good;
    if (c.flip != Bytes::size_type(-1)) wire[c.flip] ^= 0x40;
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(wire.data()), wire.size(), XDR_DECODE);
    ORNHeader h{};
    EXPECT_EQ(xdr_ORNHeaderWith(&x, &h, 1) != 0, c.ok) << "flip " << c.flip;
  }
}

TEST(MsgHeaderTest, TruncatedHeaderFailsAtEveryLength) {
  for (int strict = 0; strict <= 1; ++strict) {
    Bytes wire = encode(sample_header(), strict);
    // Every length from 0 up to one byte short of the full header must fail, including a strict
    // header that lacks only part of its checksum word.
    for (size_t n = 0; n < wire.size(); ++n) {
      XDR x;
      xdrmem_create(&x, reinterpret_cast<char *>(wire.data()), n, XDR_DECODE);
      ORNHeader h{};
      EXPECT_FALSE(xdr_ORNHeaderWith(&x, &h, strict)) << "strict " << strict << " length " << n;
    }
  }
}

TEST(MsgHeaderTest, ReferenceNumbersWrapAfter32759) {
  struct Case {
    short last;
    short want;
  } cases[] = {{32758, 32759}, {32759, 1}, {0, 1}, {1, 2}};
  for (const Case &c : cases) {
    vek_set_refnum_for_testing(c.last);
    EXPECT_EQ(getRefNum_(), c.want) << c.last;
  }
  // The first number of a process follows its seed, (pid mod 1638) x 20.
  vek_set_refnum_for_testing(-1);
  const short first = getRefNum_();
  EXPECT_EQ(first, static_cast<short>(getpid() % 1638 * 20 + 1));
  EXPECT_EQ(getRefNum_(), first + 1);
}

// The seed takes the process id from the environment record.
pid_t fakePid = 0;

TEST(MsgHeaderTest, ReferenceSeedFollowsTheRecordedProcessId) {
  struct Case {
    pid_t pid;
    short want;
  } cases[] = {{1, 21}, {1637, 32741}, {1638, 1}, {5000, 1721}};
  vkEnv env = *vk_env();
  env.getpid = [] { return fakePid; };
  ScopedVkEnv scoped(env);
  for (const Case &c : cases) {
    fakePid = c.pid;
    vek_set_refnum_for_testing(-1);
    EXPECT_EQ(getRefNum_(), c.want) << c.pid;
  }
}

// Adapts read to vekReadProc; it returns 0 once the closed peer has no more bytes.
int read_fd(int s, char *buf, int len) { return static_cast<int>(read(s, buf, len)); }

TEST(MsgHeaderTest, ReadDecodeHeaderFromDescriptor) {
  struct Case {
    const char *name;
    int strict;
    int deliver;  // bytes of the encoded header to write
    int corrupt;  // byte to flip before sending, or -1
    int want;
    int wantErr;
  } cases[] = {
      {"whole", 0, 16, -1, 0, VKE_NO_ERR},
      {"whole strict", 1, 24, -1, 0, VKE_NO_ERR},
      {"short", 0, 10, -1, -2, VKE_MSG_SYS},
      {"short strict", 1, 20, -1, -2, VKE_MSG_SYS},
      {"empty", 0, 0, -1, -2, VKE_MSG_SYS},
      {"checksum mismatch", 1, 24, 23, -1, VKE_BAD_XDR},
  };
  for (const Case &c : cases) {
    Bytes wire = encode(sample_header(), c.strict);
    // Byte 23 is the last byte of the checksum word.
    if (c.corrupt >= 0) wire[c.corrupt] ^= 0x10;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[0], wire.data(), c.deliver), c.deliver);
    // Closing the write end makes reads end after deliver bytes, so the short cases stop at 10 or
    // 20 bytes and the empty case at 0.
    close(sv[0]);
    vkerrno = VKE_NO_ERR;
    // 24 bytes hold the strict header, the larger of the two layouts.
    char hbuf[24];
    XDR hx;
    xdrmem_create(&hx, hbuf, sizeof hbuf, XDR_DECODE);
    ORNHeader got{};
    EXPECT_EQ(readDecodeHdrWith_(sv[1], hbuf, read_fd, &hx, &got, c.strict), c.want) << c.name;
    EXPECT_EQ(vkerrno, c.wantErr) << c.name;
    if (c.want == 0) {
      EXPECT_EQ(got.opCode, 1) << c.name;
      EXPECT_EQ(got.length, 12u) << c.name;
    }
    close(sv[1]);
  }
}

TEST(MsgHeaderTest, ChecksumMismatchIsLoggedAtErrorLevel) {
  std::vector<std::string> logged;
  {
    SyslogCapture capture;
    Bytes wire = encode(sample_header(), 1);
    // Flipping the low checksum bit makes the strict decode fail through the vek entry, yet the
    // error line still names xdr_ORNHeader.
    wire[23] ^= 1;
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(wire.data()), wire.size(), XDR_DECODE);
    ORNHeader h{};
    EXPECT_FALSE(xdr_VEKHeaderWith(&x, &h, 1));
    logged = SyslogCapture::lines();
  }
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("xdr_ORNHeader: Decode failed. Checksum validation failed. This occurs when "
                           "VEK_STRICT_CHECKING is not enabled properly or any listen port is scanned by an "
                           "unexpected program (for example, a security scanner)."),
            std::string::npos)
      << logged[0];
}

// Debug lines of the codec, captured from the system log with the debug
// levels open. Each case starts from a fresh log so that repeats are not held
// back.
TEST(MsgHeaderTest, DebugLinesNameTheirRoutine) {
  // W0 0x00610001 is opCode 97 with refCode 1, and W1 carries version 0x13, that is 19, which the
  // expected lines quote.
  const Bytes wire = {0x00, 0x61, 0x00, 0x01, 0x13, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  auto decode_with = [&](bool_t (*proc)(XDR *, ORNHeader *, int)) {
    Bytes w = wire;
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(w.data()), w.size(), XDR_DECODE);
    ORNHeader h{};
    EXPECT_TRUE(proc(&x, &h, 0));
  };
  // Sends 7 of the 16 bytes a normal header needs, so readDecodeHdrWith_ returns -2 and logs the
  // byte count.
  auto short_read = [] {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[0], "abcdefg", 7), 7);
    close(sv[0]);
    char hbuf[24];
    XDR hx;
    xdrmem_create(&hx, hbuf, sizeof hbuf, XDR_DECODE);
    ORNHeader h{};
    EXPECT_EQ(readDecodeHdrWith_(sv[1], hbuf, read_fd, &hx, &h, 0), -2);
    close(sv[1]);
  };
  // A class set without LC_XDRVERSION, such as LC_XDR, must produce no debug line.
  struct Case {
    const char *name;
    unsigned int classes;
    std::function<void()> act;
    std::vector<std::string> want;
  } cases[] = {
      {"orn entry with class", LC_XDRVERSION, [&] { decode_with(xdr_ORNHeaderWith); },
       {"XDR Version of the operation(97) is 19"}},
      {"vek entry with class", LC_XDRVERSION, [&] { decode_with(xdr_VEKHeaderWith); },
       {"xdr_VEKHeader: XDR Version is 19"}},
      {"orn entry without class", LC_XDR, [&] { decode_with(xdr_ORNHeaderWith); }, {}},
      {"short header read", 0, short_read, {"readDecodeHdr_: read only 7 bytes"}},
  };
  for (const Case &c : cases) {
    SyslogCapture capture("LOG_DEBUG");
    // logclass goes back to 0 before the check, so later cases and tests start without debug
    // classes.
    logclass = c.classes;
    c.act();
    logclass = 0;
    EXPECT_EQ(SyslogCapture::lines(), c.want) << c.name;
  }
}

}  // namespace
