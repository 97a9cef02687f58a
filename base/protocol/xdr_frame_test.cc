/*
 * Unit tests for the XDR framing helpers. They cover golden encodings of a length-prefixed
 * element, an address and a port, and decoding that skips element fields the reader does not know.
 * They also cover rejection of malformed element and string lengths, string round trips through
 * encode, decode and free, and the count bound check. Each test builds its own memory stream over
 * a local buffer or byte vector, so no state passes between tests.
 */
#include "base/protocol/xdr_frame.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Element routine for a single int; the header and extra are ignored.
bool_t int_elem(XDR *x, void *d, ORNHeader *, void *) { return xdr_int(x, static_cast<int *>(d)); }

// Reads two ints; the second one is added by "newer" peers and is optional
// for this routine only when extra says so.
bool_t two_int_elem(XDR *x, void *d, ORNHeader *, void *extra) {
  int *v = static_cast<int *>(d);
  if (!xdr_int(x, &v[0])) return FALSE;
  // Any non-null extra stops after one int, so in a decode the rest of the element's window stays
  // unread and is skipped by the frame.
  if (extra != nullptr) return TRUE;
  return xdr_int(x, &v[1]);
}

TEST(ArrayElement, SingleIntGoldenBytes) {
  char buf[16];
  XDR x;
  xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
  ORNHeader h{};
  initORNHeader_(&h);
  int v = 0x0A0B0C0D;
  ASSERT_TRUE(xdr_arrayElement(&x, &v, &h, int_elem, nullptr));
  // The 4-byte length word plus the 4-byte int; the length word holds 8 because it counts itself.
  ASSERT_EQ(XDR_GETPOS(&x), 8u);
  const Bytes want = {0, 0, 0, 8, 0x0A, 0x0B, 0x0C, 0x0D};
  EXPECT_EQ(Bytes(buf, buf + 8), want);
  xdr_destroy(&x);
}

TEST(ArrayElement, DecoderSkipsFieldsItDoesNotKnow) {
  // Two elements of 3 ints each, read by a routine that knows one int.
  Bytes wire = {0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3,
                0, 0, 0, 16, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 9};
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char *>(wire.data()), wire.size(), XDR_DECODE);
  ORNHeader h{};
  int a[2] = {0, 0}, b[2] = {0, 0}, tail = 0;
  int one = 1;
  // Each frame announces 16 bytes (its length word plus three ints) and the routine reads one int,
  // so 8 bytes per frame are skipped; the second call starts at the second length word and the
  // trailing 9 is read next.
  ASSERT_TRUE(xdr_arrayElement(&x, a, &h, two_int_elem, &one));
  ASSERT_TRUE(xdr_arrayElement(&x, b, &h, two_int_elem, &one));
  ASSERT_TRUE(xdr_int(&x, &tail));
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(b[0], 4);
  EXPECT_EQ(tail, 9);
}

TEST(ArrayElement, MalformedLengthsFail) {
  struct Case {
    const char *name;
    Bytes wire;
  } cases[] = {
      {"negative", {0xFF, 0xFF, 0xFF, 0xF0, 0, 0, 0, 1}},
      {"below own size", {0, 0, 0, 3, 0, 0, 0, 1}},
      {"beyond message", {0, 0, 0, 12, 0, 0, 0, 1}},
      {"element shorter than its fields", {0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 2}},
      {"no length", {0, 0}},
  };
  // Null extra makes two_int_elem need two ints. -16 and 3 are below the 4-byte minimum, 12 leaves
  // 8 bytes against 4 present, a length of 8 gives a 4-byte window that the second int overruns
  // even though the outer stream holds more, and 2 bytes cannot hold the length word.
  for (auto &c : cases) {
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(c.wire.data()), c.wire.size(), XDR_DECODE);
    ORNHeader h{};
    int v[2];
    EXPECT_FALSE(xdr_arrayElement(&x, v, &h, two_int_elem, nullptr)) << c.name;
  }
}

TEST(VarString, RoundTripAndBounds) {
  for (const char *s : {"", "a", "abcd", "hello world"}) {
    char buf[64];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    char *in = const_cast<char *>(s);
    ASSERT_TRUE(xdr_var_string(&x, &in));
    const unsigned int n = XDR_GETPOS(&x);
    // Length word plus the text padded to a multiple of 4: "hello world" is 11 bytes, padded to
    // 12, so 16 in all; "" gives 4.
    EXPECT_EQ(n, 4 + (std::strlen(s) + 3) / 4 * 4);
    XDR d;
    // The decode stream ends exactly at the encoded size, so the bound check sees only the bytes
    // written.
    xdrmem_create(&d, buf, n, XDR_DECODE);
    char *out = nullptr;
    ASSERT_TRUE(xdr_var_string(&d, &out));
    EXPECT_STREQ(out, s);
    XDR f;
    // Only x_op is set, which is all the XDR_FREE branch reads from the stream.
    f.x_op = XDR_FREE;
    EXPECT_TRUE(xdr_var_string(&f, &out));
    EXPECT_EQ(out, nullptr);
  }
  char buf[8];
  XDR x;
  xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
  char *none = nullptr;
  // A null text fails before anything is written.
  EXPECT_FALSE(xdr_var_string(&x, &none));
}

TEST(VarString, LengthBeyondMessageFailsWithoutAllocating) {
  struct Case {
    const char *name;
    Bytes wire;
  } cases[] = {
      {"huge", {0xFF, 0xFF, 0xFF, 0xFF}},
      {"one past", {0, 0, 0, 5, 'a', 'b', 'c', 'd'}},
      {"truncated pad", {0, 0, 0, 3, 'a', 'b'}},
      {"no length", {0, 0, 0}},
  };
  // 0xFFFFFFFF and 5 exceed the 0 and 4 bytes left, 3 exceeds the 2 bytes left, and 3 bytes cannot
  // hold the length word; each fails before any allocation.
  for (auto &c : cases) {
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(c.wire.data()), c.wire.size(), XDR_DECODE);
    // Starts non-null, so the check below proves the decoder clears the output even when it fails
    // early.
    char *out = reinterpret_cast<char *>(1);
    EXPECT_FALSE(xdr_var_string(&x, &out)) << c.name;
    EXPECT_EQ(out, nullptr) << c.name;
  }
}

TEST(AddressAndPort, NetworkOrderBytes) {
  char buf[16];
  XDR x;
  xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
  in_addr a{};
  a.s_addr = inet_addr("10.1.2.3");
  in_port_t p = htons(6881);
  ASSERT_TRUE(xdr_address(&x, &a));
  ASSERT_TRUE(xdr_portno(&x, &p));
  ASSERT_EQ(XDR_GETPOS(&x), 8u);
  // 6881 is 0x1AE1, so the port is 0x1A 0xE1 followed by two zero pad bytes; the address bytes
  // keep memory order.
  const Bytes want = {10, 1, 2, 3, 0x1A, 0xE1, 0, 0};
  EXPECT_EQ(Bytes(buf, buf + 8), want);
  XDR d;
  xdrmem_create(&d, buf, 8, XDR_DECODE);
  in_addr a2;
  // Outputs are filled with 0xff first so equality shows every byte was written by the decode.
  std::memset(&a2, 0xff, sizeof a2);
  in_port_t p2 = 0xffff;
  ASSERT_TRUE(xdr_address(&d, &a2));
  ASSERT_TRUE(xdr_portno(&d, &p2));
  EXPECT_EQ(a2.s_addr, a.s_addr);
  EXPECT_EQ(ntohs(p2), 6881);
}

TEST(CountFits, RejectsNegativeAndOversized) {
  char buf[16] = {};
  XDR x;
  xdrmem_create(&x, buf, sizeof buf, XDR_DECODE);
  // 16 bytes are left: 4 elements of 4 bytes need 16 and fit, 5 need 20; 0x7fffffff times 4
  // overflows 32 bits, which the 64-bit product in xdr_count_fits avoids.
  EXPECT_TRUE(xdr_count_fits(&x, 0, 4));
  EXPECT_TRUE(xdr_count_fits(&x, 4, 4));
  EXPECT_FALSE(xdr_count_fits(&x, 5, 4));
  EXPECT_FALSE(xdr_count_fits(&x, -1, 4));
  EXPECT_FALSE(xdr_count_fits(&x, 0x7fffffff, 4));
}

}  // namespace
