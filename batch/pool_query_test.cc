/*
 * Tests the guaranteed resource pool request and reply codecs and the query call built on them.
 * Sample pools from make_pools are encoded at a given version and feature bits, then decoded, and
 * the two are compared as describe text after project removes what that decoder does not read.
 * Bodies with broken counts, frame lengths, truncations or raw extension blocks are written word
 * by word with vkb_wire::Writer. The PoolQuery fixture resets the shared fake master, vkberrno and
 * vkerrno, and installs fake_callmaster before each test, then removes it afterwards. Allocation
 * failure injection and syslog capture check which error codes and log lines a failure leaves.
 */
#include "batch/pool_query.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/protocol/auth.h"
#include "base/protocol/xdr_frame.h"
#include "base/runtime/vkerrno.h"
#include "base/runtime/vklog.h"
#include "batch/callmaster.h"
#include "batch/decode_alloc.h"
#include "batch/decode_alloc_testing.h"
#include "batch/fake_cluster_test_util.h"
#include "batch/fake_master_test_util.h"
#include "batch/init.h"
#include "tests/support/reply_samples.h"
#include "batch/wire_writer_test_util.h"
#include "base/runtime/syslog_capture_test_util.h"

namespace {

using vkb_samples::describe;
using vkb_samples::make_pools;
using vkb_samples::PoolShape;
using vkb_samples::reply_header;

// Clears what a decoder at (version, bits) does not read, so that the
// records say what a decode must produce from an encoding of the original.
void project(guaranteedResourcePoolInfoReply &r, int version, int bits) {
  for (int i = 0; i < r.numEnts; ++i) {
    guaranteedResourcePoolEnt &e = r.ents[i];
    // Without the consumer pair bit the decoder leaves numkvs 0 and kvs null, so the expected
    // record drops its pairs too.
    if (!(bits & VEK_FEAT_CONSUMER_KVS)) {
      for (int j = 0; j < e.numConsumers; ++j) {
        guarConsumer &c = e.consumers[j];
        for (int k = 0; k < c.numkvs; ++k) {
          std::free(c.kvs[k].key);
          std::free(c.kvs[k].value);
        }
        std::free(c.kvs);
        c.kvs = nullptr;
        c.numkvs = 0;
      }
    }
    // Per-host entries, number pairs and retain are decoded only from version 25 on; an older
    // decode leaves them zero and null.
    if (version < 25) {
      for (int h = 0; h < e.numGuarHosts; ++h) std::free(e.guarHosts[h].host);
      std::free(e.guarHosts);
      e.guarHosts = nullptr;
      e.numGuarHosts = 0;
      for (int p = 0; p < e.numExtraPairs; ++p) std::free(e.extraPairNames[p]);
      std::free(e.extraPairNames);
      std::free(e.extraPairValues);
      e.extraPairNames = nullptr;
      e.extraPairValues = nullptr;
      e.numExtraPairs = 0;
      e.retain = 0;
    }
    // The extension block is read only at version 34 with the pool extension bit; otherwise the
    // decoded record has none, and this call also nulls the pointer.
    if (version < 34 || !(bits & VEK_FEAT_POOL_EXTINFO)) vkb_free_extrainfo_gpoolent(&e);
  }
}

// h is updated by the encoder: at 34 its reserved2 gains the extension bit and length gets the
// body size, which the check below compares with the returned length.
std::vector<char> encode(const guaranteedResourcePoolInfoReply &r, ORNHeader *h) {
  char *body = nullptr;
  int len = 0;
  EXPECT_EQ(encode_guar_pool_reply(h, &r, &body, &len), 0);
  std::vector<char> out(body, body + len);
  std::free(body);
  EXPECT_EQ(h->length, static_cast<unsigned int>(len));
  return out;
}

// body and h are taken by value, so the caller's bytes and header stay as they were. On failure
// the reply is left empty, so the free call below gets null and 0 and does nothing.
std::string decode_text(std::vector<char> body, ORNHeader h, bool *ok = nullptr) {
  guaranteedResourcePoolInfoReply r{};
  const int rc = decode_guar_pool_reply(body.data(), static_cast<int>(body.size()), &h, &r);
  if (ok) *ok = rc == 0;
  std::string text = rc == 0 ? describe(r.ents, r.numEnts) : "failed";
  vkb_freeGuaranteedResourcePoolEntArray(r.ents, r.numEnts);
  return text;
}

TEST(PoolReply, RoundTripAtEveryVersionAndFeatureBits) {
  const int versions[] = {14, 15, 17, 18, 19, 24, 25, 30, 34};
  const PoolShape shapes[] = {
      PoolShape(),
      {0, 0, 0, 0, 0, 0, 0},      // every list empty, no extension
      {3, 1, 2, 1, 1, 2, 12},     // consumer with two pairs
  };
  // 9 versions, 4 bit patterns and 3 shapes give 108 round trips.
  for (int v : versions) {
    for (int bits = 0; bits <= 3; ++bits) {
      for (const PoolShape &s : shapes) {
        guaranteedResourcePoolInfoReply orig = make_pools(3, s);
        ORNHeader h = reply_header(v, bits);
        std::vector<char> body = encode(orig, &h);
        // Encoding at 34 forces the extension bit whatever bits held; below 34 the header bits
        // come back unchanged.
        if (v >= 34) {
          EXPECT_TRUE(h.reserved2 & VEK_FEAT_POOL_EXTINFO);
        } else {
          EXPECT_EQ(h.reserved2, bits);
        }
        // The bits the encoder actually announced decide what the decoder reads, so they, not the
        // requested bits, set the expectation.
        project(orig, v, h.reserved2);
        // A missing extension block at 34 is sent empty and comes back empty.
        for (int i = 0; v >= 34 && i < orig.numEnts; ++i) {
          if (!orig.ents[i].extraInfo) orig.ents[i].extraInfo = vkb_samples::alloc<gpoolExtraInfo>(1);
        }
        // Encode and decode use the same header h here, so the decoder sees exactly the announced
        // version and bits.
        EXPECT_EQ(decode_text(body, h), describe(orig.ents, orig.numEnts))
            << "version " << v << " bits " << bits << " consumers " << s.consumers;
        vkb_freeGuaranteedResourcePoolEntArray(orig.ents, orig.numEnts);
      }
    }
  }
}

// The body is read under a header with a lower version or fewer bits than it was written with;
// fields that reader does not know must be skipped within each frame without disturbing the
// following entries.
TEST(PoolReply, OlderDecoderSkipsWhatANewerPeerAdds) {
  struct Case {
    int encV, encBits, decV, decBits;
  } cases[] = {
      {34, 2, 34, 0},  // block present but not announced, pairs not announced
      {34, 2, 25, 2},  // version-25 reader: block skipped inside the frame
      {30, 2, 24, 0},  // version-24 reader: per-host entries, pairs, retain skipped
      {25, 0, 14, 0},
  };
  for (const Case &c : cases) {
    guaranteedResourcePoolInfoReply orig = make_pools(4);
    ORNHeader h = reply_header(c.encV, c.encBits);
    std::vector<char> body = encode(orig, &h);
    // The expectation is what the reader keeps, so it is projected with the decoder's version and
    // bits, not the encoder's.
    project(orig, c.decV, c.decBits);
    ORNHeader dh = reply_header(c.decV, c.decBits);
    EXPECT_EQ(decode_text(body, dh), describe(orig.ents, orig.numEnts))
        << c.encV << "/" << c.encBits << " read as " << c.decV << "/" << c.decBits;
    vkb_freeGuaranteedResourcePoolEntArray(orig.ents, orig.numEnts);
  }
}

// 300 pools at version 34 exceed 64 KiB of body, so the encoder must grow its buffer several times
// and still produce a body that decodes to the same text.
TEST(PoolReply, ReplyLargerThanTheFirstBufferRoundTrips) {
  guaranteedResourcePoolInfoReply orig = make_pools(300);
  ORNHeader h = reply_header(34, 2);
  std::vector<char> body = encode(orig, &h);
  ASSERT_GT(body.size(), 16u * 4096);  // several times grown
  EXPECT_EQ(decode_text(body, h), describe(orig.ents, orig.numEnts));
  vkb_freeGuaranteedResourcePoolEntArray(orig.ents, orig.numEnts);
}

TEST(PoolReply, EmptyAndNegativeCountsGiveNoArray) {
  // A body of only the count word: zero and negative counts both decode as success with no array,
  // which describe prints as "pools=0 null".
  for (int count : {0, -1, -100}) {
    vkb_wire::Writer w;
    w.i32(count);
    bool ok = false;
    EXPECT_EQ(decode_text(w.bytes(), reply_header(34, 3), &ok), "pools=0 null\n") << count;
    EXPECT_TRUE(ok);
  }
}

// Every strict prefix of a valid body must fail, at 24 without and at 34 with the per-host fields
// and extension block; n stops one short of the full size, so the intact body is never tried.
TEST(PoolReply, TruncationAtEveryByteFailsCleanly) {
  guaranteedResourcePoolInfoReply orig = make_pools(2, {2, 2, 1, 1, 1, 2, 4});
  for (int v : {24, 34}) {
    ORNHeader h = reply_header(v, 3);
    std::vector<char> body = encode(orig, &h);
    for (size_t n = 0; n < body.size(); ++n) {
      std::vector<char> cut(body.begin(), body.begin() + n);
      bool ok = true;
      decode_text(cut, h, &ok);
      EXPECT_FALSE(ok) << "version " << v << " cut at " << n;
    }
  }
  vkb_freeGuaranteedResourcePoolEntArray(orig.ents, orig.numEnts);
}

// One pool, version 25, bits 2, with the given counts and frame lengths.
struct Bad {
  // Defaults give the valid one-pool body used as the baseline; a case changes one value. A keyLen
  // below 0 writes the real key string.
  const char *name;
  int pools = 1, poolFrame = -1, consumers = 1, consumerFrame = -1, kvs = 1, keyLen = -1,
      hosts = 1, queues = 0, guarHosts = 0, pairs = 0;
};

std::vector<char> bad_body(const Bad &b) {
  vkb_wire::Writer w;
  // open begins the pool's frame, which close ends with the length given in the case.
  w.i32(b.pools).open();
  // Fixed pool fields in wire order: name, extraText1, type, rsrcName, slotsPerHost, status,
  // total, free, guarConfig, guarFree.
  w.str("p").str("").i32(1).str("r").i32(1).i32(0).i32(1).i32(1).i32(1).i32(1);
  // Consumer count, then one framed consumer: name, alloc, allocType, guarConfig, guarUsed,
  // totalUsed and the pair count.
  w.i32(b.consumers).open().str("c").i32(1).i32(1).i32(1).i32(1).i32(1).i32(b.kvs);
  if (b.keyLen >= 0) {
    // Only a length word goes where the key string belongs, so the key's bytes are taken from
    // whatever follows.
    w.i32(b.keyLen);
  } else {
    w.str("allochosts");
  }
  // Exactly one pair and one consumer are written whatever the counts say, so a larger count runs
  // past the written data.
  w.str("h1").close(b.consumerFrame);
  // extraText2, resSelect, host count with one host, policies, loanDuration and the loan queue
  // count with no queue names.
  w.str("").str("").i32(b.hosts).str("h").i32(0).i32(0).i32(b.queues);
  // Version 25 fields: per-host count and number pair count with no entries after them, then
  // retain.
  w.i32(b.guarHosts).i32(b.pairs).i32(0);
  w.close(b.poolFrame);
  return w.bytes();
}

TEST(PoolReply, MalformedCountsAndLengthsFail) {
  // The baseline must decode, so each case below fails only through the value it changes.
  ASSERT_NE(decode_text(bad_body(Bad{"valid"}), reply_header(25, 2)), "failed");
  // Counts or lengths larger than the bytes that remain, and frame lengths ending before or after
  // the fields, must each fail the whole decode.
  const Bad cases[] = {
      {.name = "pool count beyond body", .pools = 1000000},
      {.name = "pool count huge", .pools = 0x7fffffff},
      {.name = "pool frame too long", .poolFrame = 4000},
      {.name = "pool frame too short", .poolFrame = 12},
      {.name = "pool frame below own size", .poolFrame = 2},
      {.name = "consumers beyond body", .consumers = 50},
      {.name = "consumer frame huge", .consumerFrame = 0x7ffffff8},
      {.name = "consumer frame short", .consumerFrame = 16},
      {.name = "pairs beyond body", .kvs = 1 << 28},
      {.name = "key longer than body", .keyLen = 1 << 30},
      {.name = "hosts beyond body", .hosts = 1 << 20},
      {.name = "per-host entries beyond body", .guarHosts = 1000},
      {.name = "number pairs beyond body", .pairs = 1 << 24},
  };
  // An allocation failure of an earlier decode must not colour these: a
  // malformed reply is not a memory shortage.
  decode_alloc_fail_at(1);
  // With the injected failure armed the baseline decode fails, which gives the decoder a memory
  // failure just before the malformed cases.
  ASSERT_EQ(decode_text(bad_body(Bad{"valid"}), reply_header(25, 2)), "failed");
  for (const Bad &b : cases) {
    vkerrno = VKE_NO_ERR;
    EXPECT_EQ(decode_text(bad_body(b), reply_header(25, 2)), "failed") << b.name;
    // vkerrno is cleared before each case, so 0 here shows a malformed count or length is not
    // reported as the allocation error 23.
    EXPECT_EQ(vkerrno, 0) << b.name;
  }
}

// One version-34 pool (bits 3) whose lists have the given counts; a list is
// written only when its count is positive, as a master would. The fields
// after every list carry values the decode must still reach.
struct Counts {
  const char *name;
  // Each list count defaults to 1; a case makes one of them negative and keeps the rest at 1.
  int consumers = 1, kvs = 1, hosts = 1, queues = 1, guarHosts = 1, pairs = 1;
};

// A list's elements are written only for a positive count, so after a negative count the next
// field follows at once and the decoder must read no elements.
std::vector<char> counts_body(const Counts &c) {
  vkb_wire::Writer w;
  w.i32(1).open();
  w.str("p").str("").i32(1).str("r").i32(1).i32(0).i32(1).i32(1).i32(1).i32(1);
  w.i32(c.consumers);
  if (c.consumers > 0) {
    w.open().str("c").i32(1).i32(1).i32(1).i32(1).i32(1).i32(c.kvs);
    if (c.kvs > 0) w.str("allochosts").str("h1");
    w.close();
  }
  w.str("").str("sel").i32(c.hosts);
  if (c.hosts > 0) w.str("h");
  // policies 1 and loanDuration 7, the second checked below to show decoding continued past the
  // hosts.
  w.i32(1).i32(7).i32(c.queues);
  if (c.queues > 0) w.str("q");
  w.i32(c.guarHosts);
  // One framed per-host entry: host name and its five numbers.
  if (c.guarHosts > 0) w.open().str("gh").i32(1).i32(2).i32(3).i32(4).i32(5).close();
  w.i32(c.pairs);
  if (c.pairs > 0) w.str("n").i32(9);
  w.i32(42).i32(8).i32(5);  // retain, then an extension block of two words
  w.close();
  return w.bytes();
}

// A count of 0 or less allocates nothing: negative counts read as empty
// lists, the decoding goes on, and no failure line is logged.
TEST(PoolReply, NegativeCountsReadAsEmptyLists) {
  const Counts cases[] = {
      {.name = "consumers", .consumers = -1},     {.name = "key-value pairs", .kvs = -2},
      {.name = "hosts", .hosts = -3},             {.name = "loan queues", .queues = INT32_MIN},
      {.name = "per-host entries", .guarHosts = -1}, {.name = "number pairs", .pairs = -7},
  };
  // Baseline with every count at 1 must decode before the negative cases mean anything.
  const std::string all = decode_text(counts_body(Counts{"all one"}), reply_header(34, 3));
  ASSERT_NE(all, "failed");
  for (const Counts &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so the empty-log check at the end sees only this decode.
    vk_test::SyslogCapture log;
    guaranteedResourcePoolInfoReply r{};
    std::vector<char> body = counts_body(c);
    ORNHeader h = reply_header(34, 3);
    ASSERT_EQ(decode_guar_pool_reply(body.data(), static_cast<int>(body.size()), &h, &r), 0);
    ASSERT_EQ(r.numEnts, 1);
    const guaranteedResourcePoolEnt &e = r.ents[0];
    // The list with the negative count is empty and unallocated; the others
    // and the fields after them are intact.
    auto check = [&](bool negative, int count, const void *array) {
      EXPECT_EQ(count, negative ? 0 : 1);
      EXPECT_EQ(array == nullptr, negative);
    };
    check(c.consumers < 0, e.numConsumers, e.consumers);
    if (e.numConsumers > 0) check(c.kvs < 0, e.consumers[0].numkvs, e.consumers[0].kvs);
    check(c.hosts < 0, e.numHosts, e.hosts);
    check(c.queues < 0, e.numLoanQueues, e.loanQueues);
    check(c.guarHosts < 0, e.numGuarHosts, e.guarHosts);
    check(c.pairs < 0, e.numExtraPairs, e.extraPairNames);
    // Number pairs use two arrays, names and values, and both must follow the count.
    EXPECT_EQ(e.extraPairValues == nullptr, c.pairs < 0);
    EXPECT_STREQ(e.resSelect, "sel");
    EXPECT_EQ(e.loanDuration, 7);
    EXPECT_EQ(e.retain, 42);
    ASSERT_NE(e.extraInfo, nullptr);
    // The two words 8 and 5 make 8 bytes, so len is the byte size of the block, not the value of
    // its first word.
    EXPECT_EQ(e.extraInfo->len, 8);
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
    vkb_freeGuaranteedResourcePoolEntArray(r.ents, r.numEnts);
  }
}

// The extension block is whatever follows retain inside the pool's frame,
// kept byte for byte whatever its first word says, and encoded back
// unchanged.
TEST(PoolReply, ExtensionBlockIsKeptAsRawBytes) {
  struct Case {
    const char *name;
    std::vector<int32_t> words;
  } cases[] = {
      {"empty", {}},
      {"first word 0", {0}},
      {"first word below a frame's own size", {2, 77}},
      {"first word beyond the window", {0x7fffffff, 1, 2}},
      {"negative first word", {-8}},
      {"a well-formed element", {8, 5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vkb_wire::Writer w;
    w.i32(2);
    for (int p = 0; p < 2; ++p) {
      // Two pools, so a wrong skip over the first pool's block would show up in the second pool's
      // name.
      w.open().str(p == 0 ? "first" : "second").str("").i32(1).str("r").i32(1).i32(0).i32(1).i32(1).i32(1).i32(1);
      // No consumers, empty texts, and zeros for host count, policies, loanDuration, queue count,
      // per-host count, pair count and retain.
      w.i32(0).str("").str("").i32(0).i32(0).i32(0).i32(0).i32(0).i32(0).i32(0);
      // Whatever words follow retain up to the frame's end form the extension block.
      for (int32_t word : c.words) w.i32(word);
      w.close();
    }
    std::vector<char> body = w.bytes();
    ORNHeader h = reply_header(34, 1);
    guaranteedResourcePoolInfoReply r{};
    ASSERT_EQ(decode_guar_pool_reply(body.data(), static_cast<int>(body.size()), &h, &r), 0);
    ASSERT_EQ(r.numEnts, 2);
    EXPECT_STREQ(r.ents[1].name, "second");
    vkb_wire::Writer block;
    for (int32_t word : c.words) block.i32(word);
    for (int p = 0; p < 2; ++p) {
      ASSERT_NE(r.ents[p].extraInfo, nullptr);
      // Four bytes per word: the case {0x7fffffff, 1, 2} gives 12 and "empty" gives 0.
      ASSERT_EQ(r.ents[p].extraInfo->len, static_cast<int>(block.bytes().size()));
      if (!block.bytes().empty()) {
        EXPECT_EQ(std::memcmp(r.ents[p].extraInfo->data, block.bytes().data(), block.bytes().size()), 0);
      }
    }
    ORNHeader eh = reply_header(34, 1);
    // Re-encoding the decoded records at version 34 must reproduce the input body byte for byte.
    EXPECT_EQ(encode(r, &eh), body);
    vkb_freeGuaranteedResourcePoolEntArray(r.ents, r.numEnts);
  }
}

TEST(PoolReply, AllocationFailureAtEveryStepReleasesEverything) {
  guaranteedResourcePoolInfoReply orig = make_pools(2, {2, 2, 1, 1, 1, 2, 4});
  ORNHeader h = reply_header(34, 3);
  std::vector<char> body = encode(orig, &h);
  const std::string want = describe(orig.ents, orig.numEnts);
  int failures = 0;
  int reported23 = 0;  // only the entry array and the consumer arrays say so
  // nth rises until a decode succeeds, so every allocation the decoder makes is failed once.
  for (long nth = 1;; ++nth) {
    decode_alloc_fail_at(nth);
    vkerrno = VKE_NO_ERR;
    bool ok = false;
    std::string got = decode_text(body, h, &ok);
    // Disarmed right after the decode so the checks and the next round start without an armed
    // failure.
    decode_alloc_fail_at(0);
    if (ok) {
      EXPECT_EQ(got, want);
      break;
    }
    ++failures;
    EXPECT_TRUE(decode_alloc_failed()) << nth;
    // The first allocation is the entry array, which must report 23.
    if (nth == 1) {
      EXPECT_EQ(vkerrno, 23) << "entry array";
    }
    if (vkerrno == 23) ++reported23;
  }
  EXPECT_GT(failures, 20);
  // 23 comes from the entry array plus each pool's consumer array, 1 + 2 = 3; every other
  // allocation failure fails without it.
  EXPECT_EQ(reported23, 1 + orig.numEnts);
  vkb_freeGuaranteedResourcePoolEntArray(orig.ents, orig.numEnts);
}

TEST(PoolRequest, TwoNamesAndAbsentOptions) {
  char a[] = "alpha", b[] = "pool_b";
  char *names[] = {a, b};
  guaranteedResourcePoolInfoReq req{2, names, nullptr};
  char buf[128];
  XDR x;
  xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
  ORNHeader h = reply_header(34, 0);
  ASSERT_TRUE(xdr_guaranteedResourcePoolInfoReq(&x, &req, &h));
  const int n = static_cast<int>(XDR_GETPOS(&x));
  vkb_wire::Writer w;
  // Count, the two names, and the null options written as an empty string.
  w.i32(2).str("alpha").str("pool_b").str("");
  EXPECT_EQ(std::vector<char>(buf, buf + n), w.bytes());
  // The size estimate is an upper bound, so it may exceed the encoded length.
  EXPECT_GE(guar_pool_req_size(&req), n);

  struct Case {
    int version;
    const char *wantOptions;
  } cases[] = {{25, nullptr}, {26, ""}, {34, ""}};
  for (const Case &c : cases) {
    XDR d;
    xdrmem_create(&d, buf, n, XDR_DECODE);
    ORNHeader dh = reply_header(c.version, 0);
    guaranteedResourcePoolInfoReq back{};
    ASSERT_TRUE(xdr_guaranteedResourcePoolInfoReq(&d, &back, &dh));
    ASSERT_EQ(back.numPools, 2);
    EXPECT_STREQ(back.poolNames[1], "pool_b");
    if (c.wantOptions) {
      EXPECT_STREQ(back.options, c.wantOptions);
    } else {
      EXPECT_EQ(back.options, nullptr);
    }
    XDR f;
    // Only x_op is set: an XDR_FREE pass releases the decoded strings and arrays without reading
    // the stream.
    f.x_op = XDR_FREE;
    xdr_guaranteedResourcePoolInfoReq(&f, &back, &dh);
  }
}

TEST(PoolRequest, SizeEstimateCoversEncoding) {
  std::vector<std::string> names;
  // Names of length 0 to 12 cover every remainder of the four-byte padding; for example "nnnnn"
  // takes 4 for its length plus 8 padded bytes.
  for (int len = 0; len < 13; ++len) names.push_back(std::string(len, 'n'));
  std::vector<char *> ptrs;
  for (auto &s : names) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);  // an absent name goes out as ""
  for (const char *opt : {static_cast<const char *>(nullptr), "", "abc", "abcdefg"}) {
    guaranteedResourcePoolInfoReq req{static_cast<int>(ptrs.size()), ptrs.data(), const_cast<char *>(opt)};
    const int est = guar_pool_req_size(&req);
    // The buffer is exactly est bytes, so any underestimate would make the encode below run out of
    // room and fail.
    std::vector<char> buf(est);
    XDR x;
    xdrmem_create(&x, buf.data(), est, XDR_ENCODE);
    ORNHeader h = reply_header(34, 0);
    EXPECT_TRUE(xdr_guaranteedResourcePoolInfoReq(&x, &req, &h)) << (opt ? opt : "null");
  }
}

TEST(PoolFree, CountZeroOrNullFreesNothing) {
  // Under AddressSanitizer freeing a stack record would be reported.
  guaranteedResourcePoolEnt stackEnt{};
  // Count 0 or -1 must release nothing, even for a record that sits on the stack.
  vkb_freeGuaranteedResourcePoolEntArray(&stackEnt, 0);
  vkb_freeGuaranteedResourcePoolEntArray(&stackEnt, -1);
  vkb_freeGuaranteedResourcePoolEntArray(nullptr, 5);
  guaranteedResourcePoolInfoReply r = make_pools(1);
  vkb_free_extrainfo_gpoolent(&r.ents[0]);
  EXPECT_EQ(r.ents[0].extraInfo, nullptr);
  // The second release finds a null pointer and must do nothing.
  vkb_free_extrainfo_gpoolent(&r.ents[0]);
  vkb_freeGuaranteedResourcePoolEntArray(r.ents, r.numEnts);
}

// ---- the query, with the master replaced ---------------------------------

using vkb_fake::fake;
using vkb_fake::fake_callmaster;
using vkb_fake::FakeMaster;

class PoolQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    // fake is shared by every test, so it is replaced by a fresh one before each test.
    fake = FakeMaster();
    vkb_set_callmaster_for_testing(fake_callmaster);
    vkberrno = VKBE_NO_ERROR;
    vkerrno = VKE_NO_ERR;
  }
  void TearDown() override { vkb_set_callmaster_for_testing(nullptr); }
};

TEST_F(PoolQuery, ReturnsDecodedPoolsAndSendsTheRequest) {
  guaranteedResourcePoolInfoReply pools = make_pools(3);
  ORNHeader h = reply_header(34, 2);
  fake.body = encode(pools, &h);
  // The fake replies with the bits the encoder announced, so the query decodes what was written.
  fake.bits = h.reserved2;
  char name[] = "only";
  char *names[] = {name};
  guaranteedResourcePoolInfoReq req{1, names, nullptr};
  guaranteedResourcePoolEnt *ents = nullptr;
  int n = -1;
  ASSERT_EQ(vkb_guaranteedResourcePoolInfo(&req, &ents, &n), 0);
  EXPECT_EQ(vkberrno, 0);
  EXPECT_EQ(describe(ents, n), describe(pools.ents, pools.numEnts));
  vkb_freeGuaranteedResourcePoolEntArray(ents, n);
  vkb_freeGuaranteedResourcePoolEntArray(pools.ents, pools.numEnts);

  // The request: header with operation 135, our version, the credential and
  // the body with the one name and an empty options string.
  XDR x;
  // The captured request is read in send order: header, credential, then the request body.
  xdrmem_create(&x, fake.request.data(), fake.request.size(), XDR_DECODE);
  ORNHeader rq{};
  ASSERT_TRUE(xdr_VEKHeader(&x, &rq));
  EXPECT_EQ(rq.opCode, 135);
  EXPECT_EQ(rq.version, VEK_XDR_VERSION);
  EXPECT_EQ(rq.length + getVekHeaderLen(), fake.request.size());
  vekAuth auth{};
  ASSERT_TRUE(xdr_vekAuth(&x, &auth, &rq));
  EXPECT_EQ(auth.uid, static_cast<int>(getuid()));
  guaranteedResourcePoolInfoReq back{};
  ASSERT_TRUE(xdr_guaranteedResourcePoolInfoReq(&x, &back, &rq));
  ASSERT_EQ(back.numPools, 1);
  EXPECT_STREQ(back.poolNames[0], "only");
  EXPECT_STREQ(back.options, "");
  // No bytes may follow the body.
  EXPECT_EQ(xdr_bytes_left(&x), 0u);
  XDR f;
  f.x_op = XDR_FREE;
  xdr_guaranteedResourcePoolInfoReq(&f, &back, &rq);
}

TEST_F(PoolQuery, OutcomesByReply) {
  guaranteedResourcePoolEnt sentinel{};
  struct Case {
    const char *name;
    int failErr;
    short answer;
    std::vector<char> body;
    int wantRc, wantErr;
    bool outputsWritten;
  } cases[] = {
      {"no pools", 0, 0, vkb_wire::Writer().i32(0).bytes(), 0, 0, true},
      {"answer code", 0, 230, vkb_wire::Writer().i32(0).bytes(), -1, 230, false},
      {"negative answer code", 0, -3, {}, -1, -3, false},
      {"empty body", 0, 0, {}, 0, 0, false},
      {"undecodable body", 0, 0, vkb_wire::Writer().i32(5).i32(1).bytes(), -1, 61, false},
      {"master call failed", 63, 0, {}, -1, 63, false},
  };
  for (auto &c : cases) {
    fake.failErr = c.failErr;
    fake.answer = c.answer;
    fake.body = c.body;
    guaranteedResourcePoolInfoReq req{0, nullptr, nullptr};
    // sentinel and 77 show whether the query wrote its outputs: they are written only when a reply
    // body was decoded.
    guaranteedResourcePoolEnt *ents = &sentinel;
    int n = 77;
    vkberrno = VKBE_NO_ERROR;
    // An empty body returns 0 without writing outputs; a nonzero answer code fails even with a
    // valid body; the count 5 with a single pool word cannot decode and gives 61.
    EXPECT_EQ(vkb_guaranteedResourcePoolInfo(&req, &ents, &n), c.wantRc) << c.name;
    EXPECT_EQ(vkberrno, c.wantErr) << c.name;
    if (c.outputsWritten) {
      EXPECT_EQ(ents, nullptr) << c.name;
      EXPECT_EQ(n, 0) << c.name;
    } else {
      EXPECT_EQ(ents, &sentinel) << c.name;
      EXPECT_EQ(n, 77) << c.name;
    }
  }
}

TEST_F(PoolQuery, MissingArgumentsAndUnreachableMaster) {
  guaranteedResourcePoolInfoReq req{0, nullptr, nullptr};
  guaranteedResourcePoolEnt *ents = nullptr;
  int n = 0;
  EXPECT_EQ(vkb_guaranteedResourcePoolInfo(nullptr, &ents, &n), -1);
  EXPECT_EQ(vkberrno, 35);
  vkberrno = VKBE_NO_ERROR;
  EXPECT_EQ(vkb_guaranteedResourcePoolInfo(&req, nullptr, &n), -1);
  EXPECT_EQ(vkberrno, 35);
  vkberrno = VKBE_NO_ERROR;
  EXPECT_EQ(vkb_guaranteedResourcePoolInfo(&req, &ents, nullptr), -1);
  EXPECT_EQ(vkberrno, 35);
  // All three argument checks fail with 35 before a request is built, so the fake receives
  // nothing.
  EXPECT_TRUE(fake.request.empty());

  // Without a master-call replacement the query takes the network road: on a
  // cluster whose batch service has no port it fails with 56.
  vkb_set_callmaster_for_testing(nullptr);
  vkb_cluster::ScratchCluster cluster;
  vkb_cluster::FakeHib hib("kpdmaster");
  // The cluster is started with the batch port set to 0.
  ASSERT_EQ(cluster.start(hib.port(), 0, "VKB_KPD_PORT=0\n"), 0);
  vkberrno = VKBE_NO_ERROR;
  EXPECT_EQ(vkb_guaranteedResourcePoolInfo(&req, &ents, &n), -1);
  EXPECT_EQ(vkberrno, VKBE_SERVICE_NOT_REGISTERED);
  // The query reaches hib exactly once before failing with VKBE_SERVICE_NOT_REGISTERED.
  EXPECT_EQ(hib.master_requests(), 1);
}

}  // namespace

namespace {

using vk_test::SyslogCapture;

TEST(PoolReply, ConsumerFailuresNameTheBrokenField) {
  SyslogCapture capture;
  struct Case {
    Bad bad;
    bool cutAfterCount;  // end the body right after the pair count's position
    const char *want;
  } cases[] = {
      {{.name = "pair count unreadable"}, true, "xdr_guarConsumer: xdr_int() failed, numkvs."},
      {{.name = "pair array impossible", .kvs = 1 << 28}, false, "xdr_guarConsumer: xdr_kvs() failed, kvs/NULL."},
      {{.name = "pair broken", .keyLen = 1 << 30}, false, "xdr_guarConsumer: xdr_kvs() failed, kvs."},
  };
  for (const Case &c : cases) {
    std::vector<char> body = bad_body(c.bad);
    ORNHeader h = reply_header(25, 2);
    if (c.cutAfterCount) {
      // Consumer frame claims to end before its pair count: the element
      // window holds name and five ints only.
      Bad b = c.bad;
      // 4 + 4 + 4 + 5 * 4 = 32 bytes of consumer frame, which ends before the pair count, so
      // reading numkvs fails.
      b.consumerFrame = 4 + 4 + 4 + 5 * 4;
      body = bad_body(b);
    }
    // Lines are cleared per case so each expected line can only come from this decode.
    SyslogCapture::lines().clear();
    EXPECT_EQ(decode_text(body, h), "failed") << c.bad.name;
    bool found = false;
    for (auto &l : SyslogCapture::lines()) found |= l.find(c.want) != std::string::npos;
    EXPECT_TRUE(found) << c.bad.name;
  }
}

TEST(PoolQueryLog, BadArgumentLineOnlyUnderExecOrTrace) {
  const std::string line = "vkb_guaranteedResourcePoolInfo: Bad argument for guaranteedResourcePoolInfo call. ";
  struct Case {
    unsigned int classes;
    bool logged;
  } cases[] = {{0, false}, {LC_EXEC, true}, {LC_TRACE, true}, {LC_XDR | LC_COMM, false}};
  for (const Case &c : cases) {
    SyslogCapture capture("LOG_DEBUG");
    // logclass is global; it is set only around the call and set back to 0 so later tests log
    // nothing extra.
    logclass = c.classes;
    vkberrno = VKBE_NO_ERROR;
    int n = 0;
    // A null request fails the argument check, whose line is logged only when LC_EXEC or LC_TRACE
    // is on; LC_XDR with LC_COMM logs nothing.
    EXPECT_EQ(vkb_guaranteedResourcePoolInfo(nullptr, nullptr, &n), -1);
    logclass = 0;
    EXPECT_EQ(vkberrno, 35);
    EXPECT_EQ(SyslogCapture::lines(), c.logged ? std::vector<std::string>{line} : std::vector<std::string>{})
        << c.classes;
  }
}

}  // namespace
