/*
 * Tests the credential codec against hand-written XDR images. It encodes into a 256-byte memory
 * stream and decodes under version-5 and version-6 headers. It also decodes every truncated prefix
 * and corrupted block counts, checks the size-bound formula case by case, and fills the plain
 * credential of the running process. Each decoded block credential is released with
 * free_vek_auth_data, which also checks that the pointer is cleared.
 */
#include "base/protocol/auth.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/protocol/xdr_frame.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Encodes a copy of a under a header of the given version, then shrinks the buffer to the stream
// position so the result holds exactly the written bytes; a failed encode is only reported, and
// whatever was written is still returned.
Bytes encode(vekAuth a, int version = VEK_XDR_VERSION) {
  Bytes buf(256);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), buf.size(), XDR_ENCODE);
  ORNHeader h{};
  initORNHeader_(&h);
  h.version = static_cast<unsigned char>(version);
  EXPECT_TRUE(xdr_vekAuth(&x, &a, &h));
  buf.resize(XDR_GETPOS(&x));
  return buf;
}

TEST(VekAuth, KindZeroGoldenBytes) {
  vekAuth a{};
  a.uid = 500;
  a.gid = 100;
  std::strcpy(a.userName, "joe");
  a.kind = 0;
  a.k.value = 0;
  a.options = 0;
  // Traced: 500 is 0x1F4; "joe" has count 3 and is padded to 4 bytes; kind 0; the word 8 and the
  // value 0 are the xdr_arrayElement framing seen in the version-5 test; the last word is options
  // 0 with the encoder's bit 2. The size bound here is floor4(3) + 28 + 8 + 8 = 44, which is at
  // least these 32 bytes.
  const Bytes want = {0, 0, 1, 0xF4, 0, 0, 0, 100, 0, 0, 0, 3, 'j', 'o', 'e', 0,
                      0, 0, 0, 0,    0, 0, 0, 8,   0, 0, 0, 0, 0, 0, 0, 2};
  EXPECT_EQ(encode(a), want);
  EXPECT_LE(static_cast<int>(want.size()), xdr_vekAuthSize(&a));
}

// The same bytes are decoded twice: a version-5 header makes the decoder stop after the value and
// set options to -1, leaving 0x12345678 unread; a version-6 header consumes it as the options
// word.
TEST(VekAuth, VersionFivePeerHasNoOptions) {
  // uid 7, gid 8, "ab", kind 1, framed value 42, and then the next field of
  // the message (not an options word).
  Bytes wire = {0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0, 0, 1,
                0, 0, 0, 8, 0, 0, 0, 42, 0x12, 0x34, 0x56, 0x78};
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char *>(wire.data()), wire.size(), XDR_DECODE);
  ORNHeader h{};
  h.version = 5;
  vekAuth a{};
  ASSERT_TRUE(xdr_vekAuth(&x, &a, &h));
  EXPECT_EQ(a.uid, 7);
  EXPECT_EQ(a.gid, 8);
  EXPECT_STREQ(a.userName, "ab");
  EXPECT_EQ(a.kind, 1);
  EXPECT_EQ(a.k.value, 42);
  EXPECT_EQ(a.options, -1);
  // 28 = uid 4 + gid 4 + name count 4 + "ab" padded to 4 + kind 4 + framed value 8.
  EXPECT_EQ(XDR_GETPOS(&x), 28u);  // the credential ended after its data

  // The same bytes from a version-6 peer: the next word is its options.
  xdrmem_create(&x, reinterpret_cast<char *>(wire.data()), wire.size(), XDR_DECODE);
  h.version = 6;
  ASSERT_TRUE(xdr_vekAuth(&x, &a, &h));
  EXPECT_EQ(a.options, 0x12345678);
}

// Block lengths 1, 5 and 39 force padding. For a 19-byte name and len 39 the bound is 16 + 28 + 8
// + 36 + 4 + 8 = 100, while the image is 88 bytes.
TEST(VekAuth, BlockKindsRoundTripAndBound) {
  for (int kind : {2, 3, 4}) {
    for (int len : {0, 1, 4, 5, 39}) {
      vekAuth a{};
      a.uid = 1;
      a.gid = 2;
      std::strcpy(a.userName, "someone_with_a_name");
      a.kind = kind;
      std::vector<char> block(len);
      for (int i = 0; i < len; ++i) block[i] = static_cast<char>('A' + i % 26);
      a.k.block.len = len;
      a.k.block.data = block.data();
      a.options = 8;
      Bytes wire = encode(a);
      EXPECT_LE(static_cast<int>(wire.size()), xdr_vekAuthSize(&a)) << kind << "/" << len;

      XDR x;
      xdrmem_create(&x, reinterpret_cast<char *>(wire.data()), wire.size(), XDR_DECODE);
      ORNHeader h{};
      h.version = VEK_XDR_VERSION;
      vekAuth b{};
      ASSERT_TRUE(xdr_vekAuth(&x, &b, &h));
      EXPECT_EQ(b.kind, kind);
      ASSERT_EQ(b.k.block.len, len);
      // An empty block has no bytes to compare.
      if (len > 0) {
        EXPECT_EQ(std::memcmp(b.k.block.data, block.data(), len), 0);
      }
      // Options 8 was sent, so the decoded word carries the encoder's bit as 10.
      EXPECT_EQ(b.options, 8 | 2);
      EXPECT_EQ(XDR_GETPOS(&x), wire.size());
      free_vek_auth_data(&b);
      EXPECT_EQ(b.k.block.data, nullptr);
    }
  }
}

// Decodes every strict prefix of a kind-3 image, from 0 bytes up to one byte short. Each prefix
// must fail and leave no block pointer, so a block allocated before a later read fails has to be
// released.
TEST(VekAuth, TruncationAtEveryByteFailsWithoutLeak) {
  vekAuth a{};
  std::strcpy(a.userName, "user");
  a.kind = 3;
  char block[6] = {1, 2, 3, 4, 5, 6};
  a.k.block.len = 6;
  a.k.block.data = block;
  Bytes wire = encode(a);
  for (size_t n = 0; n < wire.size(); ++n) {
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(wire.data()), n, XDR_DECODE);
    ORNHeader h{};
    h.version = VEK_XDR_VERSION;
    vekAuth b{};
    EXPECT_FALSE(xdr_vekAuth(&x, &b, &h)) << n;
    EXPECT_EQ(b.k.block.data, nullptr) << n;
  }
}

// Negative length is stopped by the sign check. 0x7FFFFFFF is stopped by xdr_count_fits before any
// allocation. For "counts disagree", len is 4 but the opaque count is 2: xdr_bytes accepts 2
// bytes, then the count comparison frees them and fails.
TEST(VekAuth, MalformedCredentialsFail) {
  // Prefix uid, gid, "u", kind 2; then the cases give the block part.
  const Bytes prefix = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 'u', 0, 0, 0, 0, 0, 0, 2};
  struct Case {
    const char *name;
    Bytes rest;
  } cases[] = {
      {"negative length", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"huge length", {0x7F, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF}},
      {"counts disagree", {0, 0, 0, 4, 0, 0, 0, 2, 9, 9, 0, 0, 0, 0, 0, 0}},
  };
  for (auto &c : cases) {
    Bytes wire = prefix;
    wire.insert(wire.end(), c.rest.begin(), c.rest.end());
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(wire.data()), wire.size(), XDR_DECODE);
    ORNHeader h{};
    h.version = VEK_XDR_VERSION;
    vekAuth b{};
    EXPECT_FALSE(xdr_vekAuth(&x, &b, &h)) << c.name;
    EXPECT_EQ(b.k.block.data, nullptr) << c.name;
  }
  // A 40-byte name cannot be held with its terminator.
  Bytes wire = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 40};
  wire.insert(wire.end(), 40, 'x');
  Bytes tail = {0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  wire.insert(wire.end(), tail.begin(), tail.end());
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char *>(wire.data()), wire.size(), XDR_DECODE);
  ORNHeader h{};
  h.version = VEK_XDR_VERSION;
  vekAuth b{};
  EXPECT_FALSE(xdr_vekAuth(&x, &b, &h));
}

TEST(VekAuth, UnterminatedNameIsNotSent) {
  vekAuth a{};
  // No byte of the name is NUL, so strnlen returns 40 and encoding stops before the name is
  // written.
  std::memset(a.userName, 'x', sizeof a.userName);
  char buf[128];
  XDR x;
  xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
  ORNHeader h{};
  EXPECT_FALSE(xdr_vekAuth(&x, &a, &h));
}

// Traced: {5,3,7}: floor4(5) 4 + 28 + 8 + floor4(7) 4 + 4 + 8 = 56; {39,5,0}: 36 + 28 + 8 + 8 =
// 80. The memset leaves the name terminated because the struct starts zeroed.
TEST(VekAuth, SizeBoundFormula) {
  struct Case {
    int nameLen, kind, blockLen, want;
  } cases[] = {
      {0, 0, 0, 44}, {3, 0, 0, 44}, {4, 1, 0, 48}, {39, 5, 0, 80},
      {5, 2, 0, 52}, {5, 3, 7, 56}, {8, 4, 8, 64},
  };
  for (const Case &c : cases) {
    vekAuth a{};
    std::memset(a.userName, 'n', c.nameLen);
    a.kind = c.kind;
    if (vek_auth_has_block(c.kind)) a.k.block.len = c.blockLen;
    EXPECT_EQ(xdr_vekAuthSize(&a), c.want) << c.nameLen << "/" << c.kind << "/" << c.blockLen;
  }
  EXPECT_EQ(xdr_vekAuthSize(nullptr), 0);
}

TEST(VekAuth, PlainCredentialOfThisProcess) {
  vekAuth a;
  // Filling with 0x5a first shows that every checked field is written by authWithoutQverify_
  // itself.
  std::memset(&a, 0x5a, sizeof a);
  ASSERT_EQ(authWithoutQverify_(&a), 0);
  EXPECT_EQ(a.uid, static_cast<int>(getuid()));
  EXPECT_EQ(a.gid, static_cast<int>(getgid()));
  struct passwd *pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_STREQ(a.userName, pw->pw_name);
  EXPECT_EQ(a.kind, 0);
  EXPECT_EQ(a.k.value, 0);
  EXPECT_EQ(a.options, 0);
  EXPECT_EQ(authWithoutQverify_(nullptr), -1);
}

}  // namespace
