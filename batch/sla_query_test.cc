/*
 * Checks the service class reply decoder and the query built on it, in two halves. The first half
 * encodes fixture classes at several protocol versions and feature bits, then reduces the
 * originals to what each version carries so that `describe` text can be compared. Guarantee pool
 * attachment is checked against a plain reference loop, and control entries are matched by name
 * and wire order. Truncated or malformed bodies must fail with error 61, and injected allocation
 * failures must fail with 55 and keep nothing. The second half swaps the master call for
 * `FakeMaster` and checks the request the query sends and the result slot it keeps between calls.
 */
#include "batch/sla_query.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/protocol/auth.h"
#include "base/protocol/xdr_frame.h"
#include "base/runtime/vkerrno.h"
#include "batch/callmaster.h"
#include "batch/decode_alloc.h"
#include "batch/decode_alloc_testing.h"
#include "batch/fake_master_test_util.h"
#include "batch/init.h"
#include "tests/support/reply_samples.h"
#include "batch/wire_writer_test_util.h"

namespace {

using vkb_samples::alloc;
using vkb_samples::describe;
using vkb_samples::dup;
using vkb_samples::make_classes;
using vkb_samples::make_pools;
using vkb_samples::reply_header;

// Returns the encoded body as an owned vector and frees the buffer the encoder allocated, so
// callers have nothing to release; a nonzero encoder result fails the test but still returns
// whatever bytes were produced.
std::vector<char> encode(const serviceClass *c, int n, const guaranteedResourcePoolInfoReply *pools,
                         ORNHeader *h) {
  char *body = nullptr;
  int len = 0;
  EXPECT_EQ(encode_service_class_reply(h, c, n, pools, &body, &len), 0);
  std::vector<char> out(body, body + len);
  std::free(body);
  return out;
}

// Gives the `describe` text of a successful decode, or "failed". The body is taken by value, so
// callers can pass a temporary or a cut copy.
std::string decode_text(std::vector<char> body, ORNHeader h, int *err = nullptr) {
  serviceClass *c = nullptr;
  // Starts at -1 so the check below proves that a failed decode writes 0 itself rather than
  // leaving the caller's value in place.
  int n = -1;
  // Reset first so that `err` reports this decode only, not a value left by an earlier call.
  vkberrno = VKBE_NO_ERROR;
  const int rc = decode_service_class_reply(body.data(), static_cast<int>(body.size()), &h, &c, &n);
  if (err) *err = vkberrno;
  std::string text = rc == 0 ? describe(c, n) : "failed";
  // A failed decode must hand back no array and a zero count, so the free below gets `(nullptr,
  // 0)`.
  if (rc != 0) {
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(n, 0);
  }
  free_service_class_array(c, n);
  return text;
}

// Frees the control data a decoder at this version does not read.
void project_control(serviceClass *cs, int n, int version) {
  for (int k = 0; k < n; ++k) {
    serviceClass &c = cs[k];
    if (!c.ctrl) continue;
    // Below version 17 no control data is on the wire, so both the control block and its extension
    // go. For example, at version 15 a class keeps neither `ctrl` nor `ctrlExt`.
    if (version < 17) {
      std::free(c.ctrl->slaName);
      std::free(c.ctrl->consumer);
      std::free(c.ctrl->ornResReq);
      std::free(c.ctrl);
      c.ctrl = nullptr;
      // `consumer` points into the control block (another test asserts the two pointers are
      // equal), so it is cleared, not freed, to avoid a double free.
      c.consumer = nullptr;
      std::free(c.ctrlExt->extText);
      std::free(c.ctrlExt);
      c.ctrlExt = nullptr;
      continue;
    }
    // Version 17 carries the extension but not its two integers; versions 18 to 29 carry the
    // integers but not the text. For example, version 25 keeps `extInt1` and `extInt2` but loses
    // `extText`.
    if (version < 18) c.ctrlExt->extInt1 = c.ctrlExt->extInt2 = 0;
    if (version < 30) {
      std::free(c.ctrlExt->extText);
      c.ctrlExt->extText = nullptr;
    }
  }
}

// The attachment rule written the plain way, as an independent oracle: for
// every guarantee class with one goal, visit every pool and every consumer.
void reference_attach(serviceClass *cs, int n, const guaranteedResourcePoolInfoReply &pools, int bits) {
  for (int k = 0; k < n; ++k) {
    serviceClass &c = cs[k];
    // Only a class with exactly one goal, and that goal a guarantee, gets pools. A class with two
    // guarantee goals is skipped.
    if (c.numGoals != 1 || c.goals[0].goalType != SLA_GOAL_GUARANTEE) continue;
    for (int p = 0; p < pools.numEnts; ++p) {
      const guaranteedResourcePoolEnt &e = pools.ents[p];
      for (int j = 0; j < e.numConsumers; ++j) {
        const guarConsumer &u = e.consumers[j];
        if (std::strcmp(u.name, c.name) != 0) continue;
        // Grows the array by one record per matching consumer, so records come out in pool order.
        // A class named in three pools ends with three records.
        c.guarPools = static_cast<slaGuarPool *>(std::realloc(c.guarPools, (c.numGuarPools + 1) * sizeof(slaGuarPool)));
        slaGuarPool &g = c.guarPools[c.numGuarPools++];
        g.poolName = strdup(e.name);
        g.poolType = e.type;
        g.rsrcName = strdup(e.rsrcName);
        g.guarConfig = u.guarConfig;
        g.totalUsed = u.totalUsed;
        g.guarUsed = u.guarUsed;
        g.allocHosts = nullptr;
        // Pairs are read only when the feature bit is set. Each "allochosts" key replaces the
        // earlier value, so the last pair wins.
        for (int v = 0; (bits & VEK_FEAT_CONSUMER_KVS) && v < u.numkvs; ++v) {
          if (std::strcmp(u.kvs[v].key, "allochosts") == 0) {
            std::free(g.allocHosts);
            g.allocHosts = strdup(u.kvs[v].value);
          }
        }
      }
    }
  }
}

TEST(SlaReply, RoundTripAtEveryVersionWithPoolAttachment) {
  // The versions are chosen to fall on each side of the thresholds that `project_control` and the
  // loop below apply (15, 17, 18, 19, 24, 30).
  const int versions[] = {14, 15, 17, 18, 19, 24, 25, 30, 34};
  for (int v : versions) {
    for (int bits : {0, 2}) {
      const int n = 9;
      serviceClass *orig = make_classes(n);
      guaranteedResourcePoolInfoReply pools = make_pools(5, {3, 2, 1, 1, 1, 2, 4});
      ORNHeader h = reply_header(v, bits);
      // Encoding uses the full originals; the reductions below change only the expected side of
      // the comparison.
      std::vector<char> body = encode(orig, n, &pools, &h);
      // The fixture mixes deadline, velocity and throughput goals, so the
      // decoder must read minConfig for goal types 1 and 2 only.
      project_control(orig, n, v);
      for (int k = 0; k < n; ++k) {
        serviceClass &c = orig[k];
        // Below version 15 no goal carries `minConfig`, so every goal's value is expected to be 0.
        for (int g = 0; v < 15 && g < c.numGoals; ++g) c.goals[g].minConfig = 0;
        if (v < 19) {
          // Below version 19 only the first `SLA_NUM_BASE_COUNTERS` counters are carried.
          for (int i = SLA_NUM_BASE_COUNTERS; i < SLA_NUM_COUNTERS; ++i) c.counters[i] = 0;
        }
        // Access control and auto-attach appear from version 24.
        if (v < 24) {
          std::free(c.accessControl);
          c.accessControl = nullptr;
          c.autoAttach = 0;
        }
      }
      reference_attach(orig, n, pools, bits);
      int guaranteeWithPools = 0;
      for (int k = 0; k < n; ++k) guaranteeWithPools += orig[k].numGuarPools > 0;
      // Guards the fixture itself: without at least one attached class, the comparison would pass
      // without exercising attachment at all.
      EXPECT_GT(guaranteeWithPools, 0);
      EXPECT_EQ(decode_text(body, h), describe(orig, n)) << "version " << v << " bits " << bits;
      free_service_class_array(orig, n);
      vkb_freeGuaranteedResourcePoolEntArray(pools.ents, pools.numEnts);
    }
  }
}

TEST(SlaReply, GoalMinConfigOnlyForVelocityAndThroughputFromVersion15) {
  // One class, two goals: a deadline goal (no minConfig on the wire) and a
  // velocity goal with minConfig 77, as a version-15 master sends them.
  auto body = [](int version) {
    vkb_wire::Writer w;
    // Count 1, name "c", then the priority as the raw bit pattern of the float 1.0, which the
    // priority check below expects.
    w.i32(1).str("c").i32(0x3f800000).str("u").str("d").str("a");
    for (int k = 0; k < 8; ++k) w.i32(k);
    // Goal count 2, then the throughput as the bit pattern of 2.0.
    w.i32(2).i32(0x40000000);
    w.i32(1).i32(SLA_GOAL_DEADLINE).str("w0").i32(10).i32(11).i32(12);
    w.i32(2).i32(SLA_GOAL_VELOCITY).str("w1").i32(20).i32(21).i32(22);
    // Only the velocity goal gets the extra word, and only at version 15 or later. The deadline
    // goal never has it, so the decoder must choose by goal type.
    if (version >= 15) w.i32(77);
    // Nothing follows the goals: below version 17 there is no control section, and the body still
    // decodes without a pool section.
    return w.bytes();
  };
  for (int v : {14, 15}) {
    serviceClass *c = nullptr;
    int n = 0;
    std::vector<char> b = body(v);
    ORNHeader h = reply_header(v, 0);
    ASSERT_EQ(decode_service_class_reply(b.data(), static_cast<int>(b.size()), &h, &c, &n), 0) << v;
    ASSERT_EQ(n, 1);
    EXPECT_EQ(c[0].priority, 1.0f);
    EXPECT_EQ(c[0].throughput, 2.0f);
    ASSERT_EQ(c[0].numGoals, 2);
    EXPECT_STREQ(c[0].goals[0].window, "w0");
    EXPECT_EQ(c[0].goals[0].minConfig, 0);
    EXPECT_STREQ(c[0].goals[1].window, "w1");
    EXPECT_EQ(c[0].goals[1].minConfig, v >= 15 ? 77 : 0);
    EXPECT_EQ(c[0].ctrl, nullptr);
    EXPECT_EQ(c[0].accessControl, nullptr);
    free_service_class_array(c, n);
  }
}

TEST(SlaReply, EmptyListAndVersion14Reply) {
  int err = -1;
  // A zero count decodes to a null array, as the description "null" shows, and sets no error.
  EXPECT_EQ(decode_text(vkb_wire::Writer().i32(0).bytes(), reply_header(34, 0), &err), "classes=0 null\n");
  serviceClass *orig = make_classes(3);
  ORNHeader h = reply_header(14, 2);
  // No pool reply is passed, so the body carries no pool section.
  std::vector<char> body = encode(orig, 3, nullptr, &h);
  serviceClass *c = nullptr;
  int n = 0;
  ASSERT_EQ(decode_service_class_reply(body.data(), static_cast<int>(body.size()), &h, &c, &n), 0);
  ASSERT_EQ(n, 3);
  // At version 14 every field added by a later version must stay null or zero, even though the
  // feature bit was set when encoding.
  for (int k = 0; k < n; ++k) {
    EXPECT_EQ(c[k].ctrl, nullptr);
    EXPECT_EQ(c[k].ctrlExt, nullptr);
    EXPECT_EQ(c[k].consumer, nullptr);
    EXPECT_EQ(c[k].accessControl, nullptr);
    EXPECT_EQ(c[k].autoAttach, 0);
    EXPECT_EQ(c[k].counters[13], 0);
  }
  free_service_class_array(c, n);
  free_service_class_array(orig, 3);
}

// A small fixture of guarantee classes and pools for the attachment rules.
struct AttachFixture {
  // `n` is declared after `classes` and initialised to 3 before the constructor body runs, so the
  // allocation below sees 3.
  serviceClass *classes;
  int n = 3;
  guaranteedResourcePoolInfoReply pools;

  AttachFixture() {
    classes = alloc<serviceClass>(n);
    const char *names[] = {"gold", "twogoals", "silver"};
    for (int k = 0; k < n; ++k) {
      serviceClass &c = classes[k];
      c.name = dup(names[k]);
      // "twogoals" has two guarantee goals, so the one-goal rule excludes it even though pool 1
      // names it as a consumer.
      c.numGoals = k == 1 ? 2 : 1;
      c.goals = alloc<slaGoal>(c.numGoals);
      for (int g = 0; g < c.numGoals; ++g) {
        c.goals[g].goalType = SLA_GOAL_GUARANTEE;
        c.goals[g].window = dup("");
      }
    }
    // Three pools; "gold" consumes all three, "twogoals" consumes pool 1,
    // "silver" none. Pool 2's gold consumer carries two allochosts pairs.
    pools = make_pools(3, {0, 0, 0, 0, 0, 0, 0});
    for (int p = 0; p < 3; ++p) {
      guaranteedResourcePoolEnt &e = pools.ents[p];
      // Pool 1 has two consumers: "gold" first, then "twogoals".
      e.numConsumers = p == 1 ? 2 : 1;
      e.consumers = alloc<guarConsumer>(e.numConsumers);
      e.consumers[0].name = dup("gold");
      // Values differ per pool so that each record can be traced to its pool. For example, pool
      // 2's "gold" record has 102, 202 and 302.
      e.consumers[0].guarConfig = 100 + p;
      e.consumers[0].guarUsed = 200 + p;
      e.consumers[0].totalUsed = 300 + p;
      if (p == 1) e.consumers[1].name = dup("twogoals");
      if (p == 2) {
        guarConsumer &u = e.consumers[0];
        u.numkvs = 3;
        u.kvs = alloc<keyVal>(3);
        u.kvs[0] = {dup("allochosts"), dup("hostA")};
        u.kvs[1] = {dup("other"), dup("x")};
        u.kvs[2] = {dup("allochosts"), dup("hostB hostC")};
      }
    }
  }
  // Both arrays are freed in the destructor, so they are released even when an ASSERT returns
  // early from a test.
  ~AttachFixture() {
    free_service_class_array(classes, n);
    vkb_freeGuaranteedResourcePoolEntArray(pools.ents, pools.numEnts);
  }
};

TEST(SlaReply, GuaranteePoolAttachment) {
  AttachFixture f;
  ORNHeader h = reply_header(34, VEK_FEAT_CONSUMER_KVS);
  std::vector<char> body = encode(f.classes, f.n, &f.pools, &h);
  serviceClass *c = nullptr;
  int n = 0;
  ASSERT_EQ(decode_service_class_reply(body.data(), static_cast<int>(body.size()), &h, &c, &n), 0);
  ASSERT_EQ(n, 3);
  ASSERT_EQ(c[0].numGuarPools, 3);  // one record per pool, in pool order
  for (int p = 0; p < 3; ++p) {
    EXPECT_STREQ(c[0].guarPools[p].poolName, f.pools.ents[p].name);
    EXPECT_EQ(c[0].guarPools[p].poolType, f.pools.ents[p].type);
    EXPECT_EQ(c[0].guarPools[p].guarConfig, 100 + p);
    EXPECT_EQ(c[0].guarPools[p].guarUsed, 200 + p);
    EXPECT_EQ(c[0].guarPools[p].totalUsed, 300 + p);
  }
  // Pool 0's consumer has no key-value pairs.
  EXPECT_EQ(c[0].guarPools[0].allocHosts, nullptr);
  EXPECT_STREQ(c[0].guarPools[2].allocHosts, "hostB hostC");  // the last pair wins
  EXPECT_EQ(c[1].numGuarPools, 0);  // two goals: not a guarantee class
  EXPECT_EQ(c[1].guarPools, nullptr);
  EXPECT_EQ(c[2].numGuarPools, 0);
  free_service_class_array(c, n);

  // Without the key-value bit the pairs are not on the wire.
  ORNHeader h0 = reply_header(30, 0);
  // At version 30 with no feature bits, the pairs in the fixture are left off the wire, so no
  // `allocHosts` is set.
  body = encode(f.classes, f.n, &f.pools, &h0);
  ASSERT_EQ(decode_service_class_reply(body.data(), static_cast<int>(body.size()), &h0, &c, &n), 0);
  ASSERT_EQ(c[0].numGuarPools, 3);
  EXPECT_EQ(c[0].guarPools[2].allocHosts, nullptr);
  free_service_class_array(c, n);
}

TEST(SlaReply, ReplyWithoutPoolSectionOrWithBrokenOne) {
  AttachFixture f;
  ORNHeader h = reply_header(34, 2);
  std::vector<char> withPools = encode(f.classes, f.n, &f.pools, &h);
  // The same classes and header without pools. The loop below relies on this body being a prefix
  // of `withPools`.
  std::vector<char> without = encode(f.classes, f.n, nullptr, &h);
  const std::string noPools = decode_text(without, h);
  ASSERT_NE(noPools, "failed");
  // The pool-less description must not show the fixture's three pools on any class.
  EXPECT_EQ(noPools.find("npools=3"), std::string::npos);
  // Every cut inside the class list or control section fails; every cut
  // inside the pool section leaves the classes without pool data.
  ASSERT_LT(without.size(), withPools.size());
  // Every prefix length is tried. A cut at exactly `without.size()` leaves the same bytes as
  // `without` and must give the same text.
  for (size_t cut = 0; cut < withPools.size(); ++cut) {
    int err = 0;
    std::string got = decode_text(std::vector<char>(withPools.begin(), withPools.begin() + cut), h, &err);
    if (cut < without.size()) {
      EXPECT_EQ(got, "failed") << cut;
      // Running out of bytes before the pool section is a decode error, reported as 61.
      EXPECT_EQ(err, 61) << cut;
    } else {
      EXPECT_EQ(got, noPools) << cut;
    }
  }
  // The full body does attach pools, so the in-pool cuts are seen to drop real data.
  EXPECT_NE(decode_text(withPools, h), noPools);
}

TEST(SlaReply, ControlEntriesMatchInListOrderAndOrphansAreSkipped) {
  // Classes a, b, c, d. Control entries, in wire order, name: b, zz (no such
  // class), d, a (before the previous match: not found from there on).
  const int n = 4;
  serviceClass *cs = make_classes(n, {2, false});
  const char *names[] = {"a", "b", "c", "d"};
  for (int k = 0; k < n; ++k) {
    std::free(cs[k].name);
    cs[k].name = dup(names[k]);
  }
  vkb_wire::Writer w;
  {
    ORNHeader h = reply_header(30, 0);
    std::vector<char> classesOnly = encode(cs, n, nullptr, &h);
    // Removes the trailing zero word the encoder wrote as the control count, so that a hand-built
    // control section can follow the class list.
    classesOnly.resize(classesOnly.size() - 4);  // drop the empty control count
    w.bytes() = classesOnly;
  }
  const char *entries[] = {"b", "zz", "d", "a"};
  w.i32(4);
  // Entry i holds the class name, the consumer "cons-<name>", then i, which is read as
  // `maxHostIdleTime`, two more words and a request string. "d" is entry 2, so its idle time is 2.
  for (int i = 0; i < 4; ++i) w.str(entries[i]).str(std::string("cons-") + entries[i]).i32(i).i32(10 + i).i32(20 + i).str("rr");
  // All extension frames follow all entries, and frame i belongs to entry i. The orphan "zz" still
  // uses up a frame, so "d" gets 102 and "ext-d".
  for (int i = 0; i < 4; ++i) w.open().i32(100 + i).i32(200 + i).str(std::string("ext-") + entries[i]).close();
  // A zero pool count closes the body.
  w.i32(0);  // no pools

  ORNHeader h = reply_header(30, 0);
  serviceClass *c = nullptr;
  int got = 0;
  ASSERT_EQ(decode_service_class_reply(w.bytes().data(), static_cast<int>(w.bytes().size()), &h, &c, &got), 0);
  ASSERT_EQ(got, n);
  struct Want {
    const char *consumer;
    int hostIdle;
    int ext1;
    const char *extText;
  } want[] = {{nullptr, 0, 0, nullptr}, {"cons-b", 0, 100, "ext-b"}, {nullptr, 0, 0, nullptr}, {"cons-d", 2, 102, "ext-d"}};
  for (int k = 0; k < n; ++k) {
    if (want[k].consumer == nullptr) {
      EXPECT_EQ(c[k].ctrl, nullptr) << names[k];
      EXPECT_EQ(c[k].ctrlExt, nullptr) << names[k];
      EXPECT_EQ(c[k].consumer, nullptr) << names[k];
      continue;
    }
    ASSERT_NE(c[k].ctrl, nullptr) << names[k];
    EXPECT_STREQ(c[k].ctrl->slaName, names[k]);
    EXPECT_STREQ(c[k].consumer, want[k].consumer);
    EXPECT_EQ(c[k].consumer, c[k].ctrl->consumer);
    EXPECT_EQ(c[k].ctrl->maxHostIdleTime, want[k].hostIdle);
    ASSERT_NE(c[k].ctrlExt, nullptr);
    EXPECT_EQ(c[k].ctrlExt->extInt1, want[k].ext1);
    EXPECT_STREQ(c[k].ctrlExt->extText, want[k].extText);
  }
  free_service_class_array(c, got);
  free_service_class_array(cs, n);
}

TEST(SlaReply, ControlEntriesWithRepeatedClassNames) {
  // Classes x, y, twenty others f0..f19, then x and y again (positions 22
  // and 23): far enough apart that the later ones are not found by looking a
  // few classes ahead. Each entry is searched from the class the previous
  // entry matched, that class included; the consumer of entry i is "e<i>".
  struct Case {
    std::vector<std::string> entries;
    std::vector<std::pair<int, const char *>> want;  // classes with a consumer
  } cases[] = {
      {{"x", "y", "x", "y"}, {{0, "e0"}, {1, "e1"}, {22, "e2"}, {23, "e3"}}},
      {{"x", "x"}, {{0, "e1"}}},  // the same class again
      {{"y", "x", "y"}, {{1, "e0"}, {22, "e1"}, {23, "e2"}}},
      {{"y", "y", "x"}, {{1, "e1"}, {22, "e2"}}},
      {{"x", "y", "x", "y", "x"}, {{0, "e0"}, {1, "e1"}, {22, "e2"}, {23, "e3"}}},  // no x after 23
      {{"zz", "x", "f19", "y", "f0"}, {{0, "e1"}, {21, "e2"}, {23, "e3"}}},  // f0 is behind f19
  };
  const int count = 24;
  serviceClass *cs = make_classes(count, {2, false});
  for (int k = 0; k < count; ++k) {
    std::free(cs[k].name);
    // Positions 0 and 22 are "x", positions 1 and 23 are "y", and the rest are "f" followed by
    // k-2. For example, position 21 is "f19".
    cs[k].name = k % 22 == 0 ? dup("x") : k % 22 == 1 ? dup("y") : dup("f" + std::to_string(k - 2));
  }
  ORNHeader h = reply_header(17, 0);
  std::vector<char> classesOnly = encode(cs, count, nullptr, &h);
  classesOnly.resize(classesOnly.size() - 4);  // drop the empty control count
  // Only the encoded bytes are reused, so the source classes can be freed now.
  free_service_class_array(cs, count);
  auto body = [&](const std::vector<std::string> &entries) {
    vkb_wire::Writer w;
    w.bytes() = classesOnly;
    w.i32(static_cast<int>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
      // Each entry's consumer is "e<i>", followed by three zero words and an empty request.
      w.str(entries[i]).str("e" + std::to_string(i)).i32(0).i32(0).i32(0).str("");
    }
    // Each extension frame holds only its length word.
    for (size_t i = 0; i < entries.size(); ++i) w.open().close();
    return w.bytes();
  };
  for (const Case &c : cases) {
    std::vector<char> b = body(c.entries);
    serviceClass *got = nullptr;
    int n = 0;
    ASSERT_EQ(decode_service_class_reply(b.data(), static_cast<int>(b.size()), &h, &got, &n), 0);
    std::vector<std::pair<int, const char *>> have;
    for (int k = 0; k < n; ++k) {
      if (got[k].consumer != nullptr) have.emplace_back(k, got[k].consumer);
    }
    ASSERT_EQ(have.size(), c.want.size()) << c.entries[0] << "... " << c.entries.size() << " entries";
    for (size_t i = 0; i < have.size(); ++i) {
      EXPECT_EQ(have[i].first, c.want[i].first) << c.entries[0] << "... " << c.entries.size() << " entries";
      EXPECT_STREQ(have[i].second, c.want[i].second) << c.entries[0] << "... " << c.entries.size() << " entries";
    }
    free_service_class_array(got, n);
  }
  // Every allocation, the name index's included, may fail: 55, nothing kept.
  const std::vector<char> b = body(cases[0].entries);
  const std::string full = decode_text(b, h);
  int failures = 0;
  // Fails the nth allocation of the decode, for n = 1, 2, and so on. The loop ends at the first n
  // beyond the decode's last allocation, when the full text comes back.
  for (long nth = 1;; ++nth) {
    decode_alloc_fail_at(nth);
    int err = 0;
    const std::string got = decode_text(b, h, &err);
    // Turned off before the checks, so that later allocations in the test run normally.
    decode_alloc_fail_at(0);
    if (got == full) break;
    EXPECT_EQ(got, "failed") << nth;
    EXPECT_EQ(err, 55) << nth;
    ++failures;
  }
  // More failure points than the 24 classes shows that allocations beyond one per class are
  // covered.
  EXPECT_GT(failures, count);
}

TEST(SlaReply, RepeatedControlEntryReplacesTheEarlierOne) {
  serviceClass *cs = make_classes(2, {2, false});
  ORNHeader h = reply_header(30, 0);
  std::vector<char> body = encode(cs, 2, nullptr, &h);
  body.resize(body.size() - 4);  // drop the empty control count
  vkb_wire::Writer w;
  w.bytes() = body;
  w.i32(2);
  // Both entries name "sla1", which the assertions below show is the second fixture class. Because
  // the search includes the class last matched, the second entry finds the same class.
  w.str("sla1").str("first").i32(1).i32(0).i32(0).str("r1");
  w.str("sla1").str("second").i32(2).i32(0).i32(0).str("r2");
  w.open().i32(11).i32(0).str("e1").close();
  w.open().i32(22).i32(0).str("e2").close();
  w.i32(0);
  serviceClass *c = nullptr;
  int n = 0;
  ASSERT_EQ(decode_service_class_reply(w.bytes().data(), static_cast<int>(w.bytes().size()), &h, &c, &n), 0);
  ASSERT_EQ(n, 2);
  // The replacement is complete: consumer, idle time and extension all come from the second entry
  // and its frame.
  EXPECT_EQ(c[0].ctrl, nullptr);
  ASSERT_NE(c[1].ctrl, nullptr);
  EXPECT_STREQ(c[1].consumer, "second");
  EXPECT_EQ(c[1].consumer, c[1].ctrl->consumer);
  EXPECT_EQ(c[1].ctrl->maxHostIdleTime, 2);
  ASSERT_NE(c[1].ctrlExt, nullptr);
  EXPECT_EQ(c[1].ctrlExt->extInt1, 22);
  EXPECT_STREQ(c[1].ctrlExt->extText, "e2");
  free_service_class_array(c, n);
  free_service_class_array(cs, 2);
}

TEST(SlaReply, ControlExtensionSkipsWhatItsVersionDoesNotCarry) {
  // The extension element holds everything a newer master sends plus a word
  // no version knows; each reader takes its fields and skips the rest, and
  // the pool section after it is still found.
  struct Case {
    int version;
    int ext1, ext2;
    const char *text;
  } cases[] = {{17, 0, 0, nullptr}, {18, 5, 6, nullptr}, {30, 5, 6, "t"}, {34, 5, 6, "t"}};
  AttachFixture f;
  for (const Case &c : cases) {
    ORNHeader h = reply_header(c.version, 0);
    std::vector<char> body = encode(f.classes, f.n, nullptr, &h);
    body.resize(body.size() - 4);  // drop the empty control count
    vkb_wire::Writer w;
    w.bytes() = body;
    w.i32(1).str("gold").str("cons").i32(1).i32(2).i32(3).str("rr");
    // Besides the two integers and the text, the frame holds a word that no version reads. The
    // frame length lets each reader skip it.
    w.open().i32(5).i32(6).str("t").i32(99).close();
    char *pools = nullptr;
    int poolsLen = 0;
    // The pool section is encoded on its own and appended after the control section, which is
    // where the decoder looks for it.
    ASSERT_EQ(encode_guar_pool_reply(&h, &f.pools, &pools, &poolsLen), 0);
    w.bytes().insert(w.bytes().end(), pools, pools + poolsLen);
    std::free(pools);
    serviceClass *got = nullptr;
    int n = 0;
    ASSERT_EQ(decode_service_class_reply(w.bytes().data(), static_cast<int>(w.bytes().size()), &h, &got, &n), 0)
        << c.version;
    ASSERT_NE(got[0].ctrlExt, nullptr) << c.version;
    EXPECT_EQ(got[0].ctrlExt->extInt1, c.ext1) << c.version;
    EXPECT_EQ(got[0].ctrlExt->extInt2, c.ext2) << c.version;
    if (c.text) {
      EXPECT_STREQ(got[0].ctrlExt->extText, c.text) << c.version;
    } else {
      EXPECT_EQ(got[0].ctrlExt->extText, nullptr) << c.version;
    }
    // All three of the fixture's pools attach to "gold" at every version, so the skip landed
    // exactly at the frame's end.
    EXPECT_EQ(got[0].numGuarPools, 3) << c.version;
    free_service_class_array(got, n);
  }
}

TEST(SlaReply, MalformedRepliesFailWith61) {
  auto cls = [](vkb_wire::Writer &w, int goals) {
    // Name, a zero priority word, three strings and eight words, then the goal count and a zero
    // throughput. No goals are written, whatever the count.
    w.str("c").i32(0).str("u").str("d").str("a");
    for (int k = 0; k < 8; ++k) w.i32(k);
    w.i32(goals).i32(0);
  };
  struct Case {
    const char *name;
    std::vector<char> body;
  } cases[] = {
      {"negative class count", vkb_wire::Writer().i32(-1).bytes()},
      {"class count beyond body", vkb_wire::Writer().i32(1000).i32(0).bytes()},
      {"empty body", {}},
      {"goals beyond body", [&] { vkb_wire::Writer w; w.i32(1); cls(w, 1 << 26); return w.bytes(); }()},
      {"control count beyond body", [&] { vkb_wire::Writer w; w.i32(1); cls(w, 0); w.i32(500); return w.bytes(); }()},
      {"extension frame too long",
       [&] {
         vkb_wire::Writer w;
         w.i32(1);
         cls(w, 0);
         // The forced length of 400 points past the end of the body.
         w.i32(1).str("c").str("k").i32(0).i32(0).i32(0).str("").open().i32(1).i32(2).close(400);
         return w.bytes();
       }()},
      {"orphan entry truncated",
       [&] {
         vkb_wire::Writer w;
         w.i32(1);
         cls(w, 0);
         // An entry that matches no class must still be read in full, so cutting it short is an
         // error.
         w.i32(1).str("nobody").str("k").i32(0);
         return w.bytes();
       }()},
  };
  for (auto &c : cases) {
    int err = 0;
    // Version 17 is the first with a control section, so the control cases are actually read.
    EXPECT_EQ(decode_text(c.body, reply_header(17, 0), &err), "failed") << c.name;
    EXPECT_EQ(err, 61) << c.name;
  }
}

// A negative goal or control count allocates nothing and the decoding goes
// on with the next field: the class after it and the control entries.
TEST(SlaReply, NegativeGoalAndControlCountsReadAsEmpty) {
  auto cls = [](vkb_wire::Writer &w, const char *name, int goals) {
    w.str(name).i32(0).str("u").str("d").str("a");
    for (int k = 0; k < 8; ++k) w.i32(k);
    w.i32(goals).i32(0);
    // Goals are written only for a positive count, so a negative count leaves nothing to read
    // before the next class.
    for (int g = 0; g < goals; ++g) w.i32(1).i32(SLA_GOAL_DEADLINE).str("win").i32(5).i32(6).i32(7);
  };
  struct Case {
    const char *name;
    int goals, control;
    const char *want_first, *want_second;
  } cases[] = {
      {"goal count -1", -1, 1, "ngoals=0 no-goals", "ctrl{\"d\" \"k\" 3 "},
      {"goal count INT_MIN", INT32_MIN, 1, "ngoals=0 no-goals", "ctrl{\"d\" \"k\" 3 "},
      {"control count -1", 1, -1, "ngoals=1 goals {\"win\" ", "ngoals=1 goals {\"win\" "},
      {"control count INT_MIN", 1, INT32_MIN, "ngoals=1 goals {\"win\" ", "ngoals=1 goals {\"win\" "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vkb_wire::Writer w;
    w.i32(2);
    cls(w, "c", c.goals);
    cls(w, "d", 1);
    w.i32(c.control);
    // The entry names "d" with idle time 3 and carries a two-integer extension. It is written only
    // for a positive count.
    if (c.control > 0) w.str("d").str("k").i32(3).i32(0).i32(0).str("req").open().i32(1).i32(2).close();
    int err = -1;
    // No error is expected: negative counts read as empty rather than failing.
    const std::string got = decode_text(w.bytes(), reply_header(18, 0), &err);
    EXPECT_EQ(err, 0);
    // Splits the description where class "d" starts, so each half can be checked for its own
    // class.
    const size_t second = got.find("name=\"d\" ");
    ASSERT_NE(second, std::string::npos) << got;
    EXPECT_NE(got.substr(0, second).find(c.want_first), std::string::npos) << got;
    EXPECT_NE(got.substr(second).find(c.want_second), std::string::npos) << got;
    EXPECT_EQ(got.find("ctrl{") != std::string::npos, c.control > 0) << got;
  }
}

TEST(SlaReply, AllocationFailureAtEveryStepGives55AndReleasesEverything) {
  const int n = 4;
  serviceClass *orig = make_classes(n);
  guaranteedResourcePoolInfoReply pools = make_pools(2);
  ORNHeader h = reply_header(34, 2);
  std::vector<char> body = encode(orig, n, &pools, &h);
  const std::string full = decode_text(body, h);
  ASSERT_NE(full, "failed");
  int classFailures = 0, poolFailures = 0;
  for (long nth = 1;; ++nth) {
    decode_alloc_fail_at(nth);
    int err = 0;
    std::string got = decode_text(body, h, &err);
    decode_alloc_fail_at(0);
    if (got == full) break;
    // A failure in the class list or control section fails the whole decode with 55.
    if (got == "failed") {
      EXPECT_EQ(err, 55) << nth;
      ++classFailures;
    } else {
      // A failure inside the pool section drops the pool data only.
      EXPECT_EQ(err, 0) << nth;
      // The full description shows a pool block on some class; after a pool-section failure that
      // block must be gone.
      EXPECT_EQ(got.find("npools=1 {"), std::string::npos) << nth;
      ++poolFailures;
    }
  }
  // Both kinds of failure must be hit repeatedly, so that the split between sections is exercised.
  EXPECT_GT(classFailures, 10);
  EXPECT_GT(poolFailures, 10);
  free_service_class_array(orig, n);
  vkb_freeGuaranteedResourcePoolEntArray(pools.ents, pools.numEnts);
}

// ---- the query, with the master replaced ---------------------------------

using vkb_fake::fake;
using vkb_fake::fake_callmaster;
using vkb_fake::FakeMaster;

class SlaQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts each test from a fresh fake and routes master calls to it.
    fake = FakeMaster();
    vkb_set_callmaster_for_testing(fake_callmaster);
    vkberrno = VKBE_NO_ERROR;
  }
  void TearDown() override {
    // Leave the result slot empty for the next test.
    fake = FakeMaster();
    // An empty reply makes the query replace whatever result it still holds, so the next test
    // starts with an empty slot.
    fake.body = vkb_wire::Writer().i32(0).bytes();
    int n = 0;
    vkb_serviceClassInfo(&n);
    // Restores normal master calls for code outside this fixture.
    vkb_set_callmaster_for_testing(nullptr);
  }
};

TEST_F(SlaQuery, SendsOperation97WithTheKeyValueBitAndNoBody) {
  fake.body = vkb_wire::Writer().i32(0).bytes();
  int n = -1;
  // An empty class list is not a failure: the result is null, the count is 0 and no error is set.
  EXPECT_EQ(vkb_serviceClassInfo(&n), nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(vkberrno, 0);
  XDR x;
  // Reads back the request bytes the fake captured, in the order they were written: header, then
  // credential.
  xdrmem_create(&x, fake.request.data(), fake.request.size(), XDR_DECODE);
  ORNHeader rq{};
  ASSERT_TRUE(xdr_VEKHeader(&x, &rq));
  EXPECT_EQ(rq.opCode, 97);
  EXPECT_EQ(rq.version, VEK_XDR_VERSION);
  EXPECT_EQ(rq.reserved2, VEK_FEAT_CONSUMER_KVS);
  vekAuth auth{};
  ASSERT_TRUE(xdr_vekAuth(&x, &auth, &rq));
  EXPECT_EQ(auth.uid, static_cast<int>(getuid()));
  EXPECT_EQ(auth.options, 2);
  EXPECT_EQ(xdr_bytes_left(&x), 0u);  // credential only
  // The header's length counts only the bytes after the header.
  EXPECT_EQ(rq.length + getVekHeaderLen(), fake.request.size());
}

TEST_F(SlaQuery, ConsecutiveCallsReplaceTheResult) {
  serviceClass *orig = make_classes(5);
  ORNHeader h = reply_header(34, 2);
  fake.body = encode(orig, 5, nullptr, &h);
  int n = 0;
  serviceClass *first = vkb_serviceClassInfo(&n);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(n, 5);
  // Text is taken now because `first` is not used again after the next call, which replaces the
  // result.
  const std::string firstText = describe(first, n);
  EXPECT_EQ(firstText, describe(orig, 5));

  serviceClass *two = make_classes(2, {1, false});
  fake.body = encode(two, 2, nullptr, &h);
  serviceClass *second = vkb_serviceClassInfo(&n);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(describe(second, n), describe(two, 2));
  free_service_class_array(orig, 5);
  free_service_class_array(two, 2);
}

TEST_F(SlaQuery, FailuresReturnNoneWithTheirErrorNumbers) {
  serviceClass *orig = make_classes(2);
  ORNHeader h = reply_header(34, 2);
  const std::vector<char> good = encode(orig, 2, nullptr, &h);
  free_service_class_array(orig, 2);
  struct Case {
    const char *name;
    int fail;
    short answer;
    std::vector<char> body;
    int wantErr;
  } cases[] = {
      {"master unreachable", 64, 0, {}, 53},
      {"concurrent query limit", 0, 628, good, 628},
      {"negative answer", 0, -2, good, -2},
      {"undecodable reply", 0, 0, vkb_wire::Writer().i32(3).bytes(), 61},
      {"reply without body", 0, 0, {}, 61},
  };
  for (auto &c : cases) {
    // A good result first, so that each failure is seen to empty the slot.
    fake = FakeMaster();
    // A good reply first, so that each failure is seen to empty the slot.
    fake.body = good;
    int n = 0;
    ASSERT_NE(vkb_serviceClassInfo(&n), nullptr);
    // The fake's failure error 64 should come out as error 53; a nonzero answer code comes out as
    // the error number itself.
    fake.failErr = c.fail;
    fake.answer = c.answer;
    fake.body = c.body;
    // Set to a nonzero value so that the check below proves the query writes 0 on failure.
    n = 9;
    EXPECT_EQ(vkb_serviceClassInfo(&n), nullptr) << c.name;
    EXPECT_EQ(n, 0) << c.name;
    EXPECT_EQ(vkberrno, c.wantErr) << c.name;
  }
  // A null count pointer is refused with error 35.
  EXPECT_EQ(vkb_serviceClassInfo(nullptr), nullptr);
  EXPECT_EQ(vkberrno, 35);
}

}  // namespace
