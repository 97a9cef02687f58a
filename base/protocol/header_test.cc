/*
 * Tests the strict-checking decision, message framing with xdr_encodeMsg_ORN, and reading framed
 * messages back through readDecodeHdr_ and readDecodeMsg_ over a socket pair. isVekSecureDaemon
 * caches its first answer, so tests choose or forget the mode through
 * vek_set_strict_checking_for_testing. The fixture forces normal mode before each test. Afterwards
 * it forgets the decision and clears both configuration keys, so the next test decides afresh.
 */
#include "base/protocol/header.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/protocol/auth.h"
#include "base/protocol/confenv.h"
#include "base/protocol/header_testing.h"
#include "base/runtime/vkerrno.h"
#include "base/runtime/vklog.h"
#include "base/runtime/syslog_capture_test_util.h"

namespace {

// Restores the process-wide strict-checking decision after each test.
class HeaderTest : public ::testing::Test {
 protected:
  void SetUp() override { vek_set_strict_checking_for_testing(0); }
  void TearDown() override {
    vek_set_strict_checking_for_testing(-1);
    setConfParam("VEK_STRICT_CHECKING", nullptr);
    setConfParam("VEK_SECURE_COMM", nullptr);
  }

};

TEST_F(HeaderTest, StrictDecisionFromConfiguration) {
  struct Case {
    const char *strict;  // null: unset
    const char *secure;
    int want;
  } cases[] = {
      {nullptr, nullptr, 0}, {"y", nullptr, 1}, {"Y", nullptr, 1}, {"n", "y", 0},
      {nullptr, "Y", 1},     {"yes", nullptr, 0},
      // An empty value is a value: it decides, and it is not "y".
      {"", "y", 0},          {"", "Y", 0},        {"", nullptr, 0}, {nullptr, "", 0},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(setConfParam("VEK_STRICT_CHECKING", c.strict), 0);
    ASSERT_EQ(setConfParam("VEK_SECURE_COMM", c.secure), 0);
    // Forgetting the decision after setting both keys makes isVekSecureDaemon read this case's
    // values instead of returning the previous case's cached answer.
    vek_set_strict_checking_for_testing(-1);
    EXPECT_EQ(isVekSecureDaemon(), c.want)
        << (c.strict ? c.strict : "-") << "/" << (c.secure ? c.secure : "-");
    // Decided once: changing the configuration later has no effect.
    setConfParam("VEK_STRICT_CHECKING", c.want ? "n" : "y");
    EXPECT_EQ(isVekSecureDaemon(), c.want);
  }
}

// The XDR direction comes from the stream, so this one routine serves both as the encoder and as
// the decoder of an int body; the header argument is ignored.
bool_t encode_int_body(XDR *x, void *body, ORNHeader *) {
  return xdr_int(x, static_cast<int *>(body));
}

TEST_F(HeaderTest, EncodeMsgFramesCredentialAndBody) {
  for (int strict = 0; strict <= 1; ++strict) {
    vek_set_strict_checking_for_testing(strict);
    vekAuth auth{};
    auth.uid = 501;
    auth.gid = 20;
    std::strcpy(auth.userName, "ann");
    int body = 0x01020304;
    std::vector<char> buf(256);
    XDR x;
    xdrmem_create(&x, buf.data(), buf.size(), XDR_ENCODE);
    ORNHeader h{};
    initORNHeader_(&h);
    h.opCode = 135;
    h.version = 9;
    ASSERT_TRUE(xdr_encodeMsg_ORN(&x, &body, &h, encode_int_body, 0, &auth));
    const unsigned int total = XDR_GETPOS(&x);
    xdr_destroy(&x);
    const unsigned int hl = getVekHeaderLen();
    // uid gid name(4+4) kind element(8) options int-body
    EXPECT_EQ(h.length, 4u + 4 + 8 + 4 + 8 + 4 + 4);
    // The stream ends just past the body: 16 + 36 = 52 bytes in normal mode, 24 + 36 = 60 in
    // strict mode.
    EXPECT_EQ(total, hl + h.length);

    XDR d;
    xdrmem_create(&d, buf.data(), total, XDR_DECODE);
    ORNHeader got{};
    ASSERT_TRUE(xdr_ORNHeader(&d, &got));
    EXPECT_EQ(got.opCode, 135);
    // The version of 9 set above is overwritten, since xdr_encodeMsg_ORN always stamps
    // VEK_XDR_VERSION.
    EXPECT_EQ(got.version, VEK_XDR_VERSION);
    EXPECT_EQ(got.length, h.length);
    vekAuth back{};
    ASSERT_TRUE(xdr_vekAuth(&d, &back, &got));
    EXPECT_EQ(back.uid, 501);
    EXPECT_STREQ(back.userName, "ann");
    EXPECT_EQ(back.options, 2);
    int b = 0;
    ASSERT_TRUE(xdr_int(&d, &b));
    EXPECT_EQ(b, body);
    xdr_destroy(&d);
  }
}

TEST_F(HeaderTest, EncodeMsgKeepsCallerLengthWhenAsked) {
  std::vector<char> buf(64);
  XDR x;
  xdrmem_create(&x, buf.data(), buf.size(), XDR_ENCODE);
  ORNHeader h{};
  initORNHeader_(&h);
  h.length = 999;
  int body = 5;
  ASSERT_TRUE(xdr_encodeMsg_ORN(&x, &body, &h, encode_int_body, VEK_ENCMSG_KEEP_LENGTH, nullptr));
  EXPECT_EQ(h.length, 999u);
  // With the length kept, the stream still ends after the body: 16 header bytes plus the 4-byte
  // int give 20, while h.length stays the caller's 999.
  EXPECT_EQ(XDR_GETPOS(&x), 20u);
  xdr_destroy(&x);
}

TEST_F(HeaderTest, EncodeMsgFailsWhenBufferTooSmall) {
  // 18 bytes hold the 16-byte normal header but not the 4-byte body after it, so the body routine
  // fails and the whole encode returns 0.
  std::vector<char> buf(18);
  XDR x;
  xdrmem_create(&x, buf.data(), buf.size(), XDR_ENCODE);
  ORNHeader h{};
  initORNHeader_(&h);
  int body = 5;
  EXPECT_FALSE(xdr_encodeMsg_ORN(&x, &body, &h, encode_int_body, 0, nullptr));
  xdr_destroy(&x);
}

// Adapts read(2) to the reader shape taken by the read helpers.
int read_fd(int s, char *buf, int len) { return static_cast<int>(read(s, buf, len)); }

// A message written into one end of a socket pair, read back from the other
// with the given number of bytes actually delivered.
constexpr long kAll = -1;
// Negative sentinels cannot be real byte counts. kAllButOne drops the last body byte, so the
// header reads whole and only the body read comes up short.
constexpr long kAllButOne = -2;

// wantHdr and wantMsg are the return codes of the two read helpers. wantErr is the vkerrno left
// afterwards: 2 in each short-read case and 1 in each failed-decode case.
struct PipeCase {
  const char *name;
  int strict;
  long deliver;  // bytes of the framed message to write, or kAll / kAllButOne
  int corrupt;   // byte to flip before sending, or -1
  int wantHdr;
  int wantMsg;
  int wantErr;
};

TEST_F(HeaderTest, ReadDecodeOverDescriptor) {
  // In strict mode the header is 24 bytes, so delivering 20 cuts it short. The corrupt cases flip
  // bit 0x10 of byte 23 (last header word) or byte 2 (first word); both must make the header fail
  // to decode.
  const PipeCase cases[] = {
      {"whole", 0, kAll, -1, 0, 0, 0},
      {"whole strict", 1, kAll, -1, 0, 0, 0},
      {"short header", 0, 10, -1, -2, 0, 2},
      {"short strict header", 1, 20, -1, -2, 0, 2},
      {"short body", 0, kAllButOne, -1, 0, -2, 2},
      {"empty", 0, 0, -1, -2, 0, 2},
      {"checksum mismatch", 1, kAll, 23, -1, 0, 1},
      {"checksum word intact, header word changed", 1, kAll, 2, -1, 0, 1},
  };
  for (const PipeCase &c : cases) {
    vek_set_strict_checking_for_testing(c.strict);
    std::vector<char> msg(64);
    XDR x;
    xdrmem_create(&x, msg.data(), msg.size(), XDR_ENCODE);
    ORNHeader h{};
    initORNHeader_(&h);
    h.opCode = 97;
    int body = 77;
    ASSERT_TRUE(xdr_encodeMsg_ORN(&x, &body, &h, encode_int_body, 0, nullptr));
    const long total = XDR_GETPOS(&x);
    xdr_destroy(&x);
    if (c.corrupt >= 0) msg[c.corrupt] ^= 0x10;
    const long deliver = c.deliver == kAll ? total : c.deliver == kAllButOne ? total - 1 : c.deliver;

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[0], msg.data(), deliver), deliver);
    // Closing the writer turns a short delivery into end-of-file instead of a read that blocks
    // forever.
    close(sv[0]);
    vkerrno = VKE_NO_ERR;
    char hbuf[24];
    XDR hx;
    xdrmem_create(&hx, hbuf, sizeof hbuf, XDR_DECODE);
    ORNHeader got{};
    int rc = readDecodeHdr_(sv[1], hbuf, read_fd, &hx, &got);
    EXPECT_EQ(rc, c.wantHdr) << c.name;
    if (rc == 0) {
      // readDecodeMsg_ requires buf to hold hdr->length bytes, so the body buffer is sized from
      // the decoded header.
      std::vector<char> bbuf(got.length);
      XDR bx;
      xdrmem_create(&bx, bbuf.data(), bbuf.size(), XDR_DECODE);
      int back = 0;
      rc = readDecodeMsg_(sv[1], bbuf.data(), &got, read_fd, &bx, &back, encode_int_body, nullptr);
      EXPECT_EQ(rc, c.wantMsg) << c.name;
      if (rc == 0) {
        EXPECT_EQ(back, 77);
      }
    }
    EXPECT_EQ(vkerrno, c.wantErr) << c.name;
    close(sv[1]);
  }
}

TEST_F(HeaderTest, ReadDecodeMsgReportsUndecodableBody) {
  // A body announced as 4 bytes, decoded with a routine that wants 8.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const char body[4] = {0, 0, 0, 1};
  ASSERT_EQ(write(sv[0], body, 4), 4);
  close(sv[0]);
  ORNHeader h{};
  initORNHeader_(&h);
  h.length = 4;
  char buf[4];
  XDR bx;
  xdrmem_create(&bx, buf, sizeof buf, XDR_DECODE);
  auto two_ints = [](XDR *x, void *b, ORNHeader *) -> bool_t {
    int *v = static_cast<int *>(b);
    return xdr_int(x, &v[0]) && xdr_int(x, &v[1]);
  };
  int out[2];
  vkerrno = VKE_NO_ERR;
  // All 4 bytes arrive, so the read itself succeeds. The second xdr_int then runs past the 4-byte
  // stream, giving the decode failure -1 rather than the short-read -2.
  EXPECT_EQ(readDecodeMsg_(sv[1], buf, &h, read_fd, &bx, out, two_ints, nullptr), -1);
  EXPECT_EQ(vkerrno, 1);
  close(sv[1]);
}

}  // namespace

namespace {

using vk_test::SyslogCapture;

// Debug lines of the strict-checking decision, captured from the system log
// with the debug levels open. Each case starts from a fresh log so that
// repeats are not held back.
TEST_F(HeaderTest, StrictDecisionIsLogged) {
  struct Case {
    const char *value;
    std::vector<std::string> want;
  } cases[] = {
      {"Y", {"VEK uses strict checking"}},
      {"n", {"VEK uses normal communication"}},
  };
  for (const Case &c : cases) {
    SyslogCapture capture("LOG_DEBUG");
    // Without forgetting, only the first case would decide and log. The second case would then see
    // no line at all.
    vek_set_strict_checking_for_testing(-1);
    setConfParam("VEK_STRICT_CHECKING", c.value);
    isVekSecureDaemon();
    EXPECT_EQ(SyslogCapture::lines(), c.want) << c.value;
  }
}
}  // namespace
