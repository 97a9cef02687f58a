// The simulator as a client sees it: a real vek-sim process on loopback,
// requests framed by the project's encoders, replies read byte by byte and
// decoded by the project's decoders, and compared with the cluster file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/protocol/header_testing.h"
#include "base/protocol/hib_xdr.h"
#include "base/runtime/vkerrno.h"
#include "batch/pool_query.h"
#include "batch/sla_query.h"
#include "tools/cluster_sim/cluster_model.h"
#include "tools/cluster_sim/sim_test_util.h"

namespace {

using namespace vek_sim_test;
using vek_sim::Cluster;

// The small example with its reply version and feature bits replaced, and
// extra fields merged in.
std::string example_with(int version, int bits, const nlohmann::json &extra = nlohmann::json::object()) {
  // Reads the example from the source tree on every call, so each test starts from the same file
  // whatever earlier tests wrote into their own temporary directories.
  nlohmann::json j = nlohmann::json::parse(read_file(source_dir() + "/examples/small-cluster.json"));
  // The whole "reply" object is replaced, not merged, so any other reply settings in the example
  // are dropped and only version and reserved2 remain.
  j["reply"] = {{"version", version}, {"reserved2", bits}};
  // JSON merge patch: objects merge key by key, a null value deletes a key, and an array such as
  // "behaviour" or "hosts" replaces the example's array whole. The default empty object changes
  // nothing.
  j.merge_patch(extra);
  return j.dump(2);
}

// Parses the same text the simulator process will read, so the expectations come from the
// project's own loader rather than from hand-written values.
Cluster load(const std::string &text) {
  Cluster c;
  std::string error;
  // EXPECT rather than ASSERT because a fatal gtest assertion cannot return from a function with a
  // value; on failure the test goes on with a default-constructed Cluster and the error text is
  // printed.
  EXPECT_TRUE(vek_sim::load_cluster_text(text, "cluster", &c, &error)) << error;
  return c;
}

// Turns a null C string into "(null)" so it can be compared with a std::string; a null field then
// fails against any model value except the literal "(null)".
std::string str(const char *s) { return s != nullptr ? s : "(null)"; }

// The last "allochosts" value of a consumer, as the client attaches it.
const char *alloc_hosts(const vek_sim::Consumer &c) {
  // The loop keeps overwriting, so with duplicate "allochosts" keys the last one wins; with none
  // the result stays null.
  const char *v = nullptr;
  for (const auto &[k, val] : c.kvs) {
    if (k == "allochosts") v = val.c_str();
  }
  return v;
}

// The pools as a client of `version` must see them, field by field.
void expect_pools(const Cluster &m, const guaranteedResourcePoolEnt *got, int n, int version, int bits) {
  // Pools must come back in the model's order; the loop pairs entry i with model pool i.
  ASSERT_EQ(n, static_cast<int>(m.pools.size()));
  for (int i = 0; i < n; ++i) {
    const vek_sim::Pool &p = m.pools[static_cast<size_t>(i)];
    const guaranteedResourcePoolEnt &e = got[i];
    SCOPED_TRACE(p.name);
    EXPECT_EQ(str(e.name), p.name);
    EXPECT_EQ(str(e.extraText1), p.extra_text1);
    EXPECT_EQ(e.type, p.type);
    EXPECT_EQ(str(e.rsrcName), p.resource);
    EXPECT_EQ(e.slotsPerHost, p.slots_per_host);
    EXPECT_EQ(e.status, p.status);
    EXPECT_EQ(e.total, p.total);
    EXPECT_EQ(e.free, p.free);
    EXPECT_EQ(e.guarConfig, p.guar_config);
    EXPECT_EQ(e.guarFree, p.guar_free);
    ASSERT_EQ(e.numConsumers, static_cast<int>(p.consumers.size()));
    for (int k = 0; k < e.numConsumers; ++k) {
      const auto &mc = p.consumers[static_cast<size_t>(k)];
      const guarConsumer &gc = e.consumers[k];
      EXPECT_EQ(str(gc.name), mc.name);
      EXPECT_EQ(gc.alloc, mc.alloc);
      EXPECT_EQ(gc.allocType, mc.alloc_type);
      EXPECT_EQ(gc.guarConfig, mc.guar_config);
      EXPECT_EQ(gc.guarUsed, mc.guar_used);
      EXPECT_EQ(gc.totalUsed, mc.total_used);
      // Consumer key/value pairs are expected only when feature bit 2 is set; otherwise the count
      // must be zero even if the model has pairs.
      const size_t want_kvs = (bits & 2) ? mc.kvs.size() : 0;
      ASSERT_EQ(gc.numkvs, static_cast<int>(want_kvs));
      for (size_t v = 0; v < want_kvs; ++v) {
        EXPECT_EQ(str(gc.kvs[v].key), mc.kvs[v].first);
        EXPECT_EQ(str(gc.kvs[v].value), mc.kvs[v].second);
      }
    }
    EXPECT_EQ(str(e.extraText2), p.extra_text2);
    EXPECT_EQ(str(e.resSelect), p.res_select);
    ASSERT_EQ(e.numHosts, static_cast<int>(p.hosts.size()));
    for (int h = 0; h < e.numHosts; ++h) EXPECT_EQ(str(e.hosts[h]), p.hosts[static_cast<size_t>(h)]);
    EXPECT_EQ(e.policies, p.policies);
    EXPECT_EQ(e.loanDuration, p.loan_duration);
    ASSERT_EQ(e.numLoanQueues, static_cast<int>(p.loan_queues.size()));
    for (int q = 0; q < e.numLoanQueues; ++q) EXPECT_EQ(str(e.loanQueues[q]), p.loan_queues[static_cast<size_t>(q)]);
    // Guaranteed hosts, extra pairs and retain exist only from version 25; below it each must be
    // empty or zero.
    const bool v25 = version >= 25;
    ASSERT_EQ(e.numGuarHosts, v25 ? static_cast<int>(p.guar_hosts.size()) : 0);
    for (int h = 0; h < e.numGuarHosts; ++h) {
      EXPECT_EQ(str(e.guarHosts[h].host), p.guar_hosts[static_cast<size_t>(h)].host);
      // Only the first and fifth of the host's integers are checked, against hostInt1 and
      // hostInt5.
      EXPECT_EQ(e.guarHosts[h].hostInt1, p.guar_hosts[static_cast<size_t>(h)].ints[0]);
      EXPECT_EQ(e.guarHosts[h].hostInt5, p.guar_hosts[static_cast<size_t>(h)].ints[4]);
    }
    ASSERT_EQ(e.numExtraPairs, v25 ? static_cast<int>(p.extra_pairs.size()) : 0);
    for (int k = 0; k < e.numExtraPairs; ++k) {
      EXPECT_EQ(str(e.extraPairNames[k]), p.extra_pairs[static_cast<size_t>(k)].first);
      EXPECT_EQ(e.extraPairValues[k], p.extra_pairs[static_cast<size_t>(k)].second);
    }
    EXPECT_EQ(e.retain, v25 ? p.retain : 0);
    // From version 34 every entry must carry an extension block, possibly of length zero; below it
    // the pointer must be null.
    if (version >= 34) {
      ASSERT_NE(e.extraInfo, nullptr);
      std::vector<unsigned char> ext;
      // The copy is skipped for an empty block so that no bytes are read through data when len is
      // zero.
      if (e.extraInfo->len > 0) ext.assign(e.extraInfo->data, e.extraInfo->data + e.extraInfo->len);
      EXPECT_EQ(ext, p.extension);
    } else {
      EXPECT_EQ(e.extraInfo, nullptr);
    }
  }
}

// The classes as a client of `version` must see them.
void expect_classes(const Cluster &m, const serviceClass *got, int n, int version, int bits) {
  // Classes, like pools, must match the model in count and order.
  ASSERT_EQ(n, static_cast<int>(m.classes.size()));
  for (int i = 0; i < n; ++i) {
    const vek_sim::ServiceClass &mc = m.classes[static_cast<size_t>(i)];
    const serviceClass &c = got[i];
    SCOPED_TRACE(mc.name);
    EXPECT_EQ(str(c.name), mc.name);
    EXPECT_EQ(c.priority, mc.priority);
    EXPECT_EQ(str(c.userGroups), mc.user_groups);
    EXPECT_EQ(str(c.description), mc.description);
    EXPECT_EQ(str(c.controlAction), mc.control_action);
    EXPECT_EQ(c.throughput, mc.throughput);
    // Counters 0 to 7 exist at every version; counters 8 to 13 must read zero below version 19.
    for (int k = 0; k < 14; ++k) EXPECT_EQ(c.counters[k], k < 8 || version >= 19 ? mc.counters[static_cast<size_t>(k)] : 0);
    ASSERT_EQ(c.numGoals, static_cast<int>(mc.goals.size()));
    for (int g = 0; g < c.numGoals; ++g) {
      const auto &mg = mc.goals[static_cast<size_t>(g)];
      EXPECT_EQ(str(c.goals[g].window), mg.window);
      EXPECT_EQ(c.goals[g].goalType, mg.type);
      EXPECT_EQ(c.goals[g].state, mg.state);
      EXPECT_EQ(c.goals[g].goalConfig, mg.config);
      EXPECT_EQ(c.goals[g].actual, mg.actual);
      EXPECT_EQ(c.goals[g].optimum, mg.optimum);
      // minConfig is carried only from version 15 and only for goal types 1 and 2; every other
      // goal must show zero.
      const bool has_min = version >= 15 && (mg.type == 1 || mg.type == 2);
      EXPECT_EQ(c.goals[g].minConfig, has_min ? mg.min_config : 0);
    }
    // Access control and auto-attach arrive from version 24; below it the string must be null, not
    // empty.
    if (version >= 24) {
      EXPECT_EQ(str(c.accessControl), mc.access_control);
      EXPECT_EQ(c.autoAttach, mc.auto_attach);
    } else {
      EXPECT_EQ(c.accessControl, nullptr);
      EXPECT_EQ(c.autoAttach, 0);
    }
    // Control data is expected only from version 17 and only for a class whose model has a control
    // block; otherwise both ctrl and consumer must be null.
    if (version >= 17 && mc.control) {
      ASSERT_NE(c.ctrl, nullptr);
      EXPECT_EQ(str(c.consumer), mc.control->consumer);
      EXPECT_EQ(c.ctrl->maxHostIdleTime, mc.control->max_host_idle_time);
      EXPECT_EQ(str(c.ctrl->ornResReq), mc.control->orn_res_req);
      ASSERT_NE(c.ctrlExt, nullptr);
      // ctrlExt must be present whenever ctrl is, but its integer is zero below version 18, and
      // its text is checked only from version 30.
      EXPECT_EQ(c.ctrlExt->extInt1, version >= 18 ? mc.control->ext_int1 : 0);
      if (version >= 30) {
        EXPECT_EQ(str(c.ctrlExt->extText), mc.control->ext_text);
      }
    } else {
      EXPECT_EQ(c.ctrl, nullptr);
      EXPECT_EQ(c.consumer, nullptr);
    }
    // Pool data: only for classes with one guarantee goal, one record per
    // consumer entry naming the class, in pool order.
    std::vector<std::string> want;
    // A class qualifies only with exactly one goal, and that goal of type 3; a class with two
    // goals gets no pool records even if one is type 3.
    if (mc.goals.size() == 1 && mc.goals[0].type == 3) {
      for (const auto &p : m.pools) {
        for (const auto &pc : p.consumers) {
          if (pc.name != mc.name) continue;
          // allochosts is expected only with feature bit 2; otherwise the record's last field must
          // be null, rendered as "(null)".
          const char *ah = (bits & 2) ? alloc_hosts(pc) : nullptr;
          // Each record is flattened to one slash-joined string so a single vector comparison
          // reports wrong content, missing records and wrong order together.
          want.push_back(p.name + "/" + std::to_string(p.type) + "/" + std::to_string(pc.guar_config) + "/" +
                         std::to_string(pc.total_used) + "/" + std::to_string(pc.guar_used) + "/" + str(ah));
        }
      }
    }
    std::vector<std::string> have;
    for (int k = 0; k < c.numGuarPools; ++k) {
      const slaGuarPool &g = c.guarPools[k];
      have.push_back(str(g.poolName) + "/" + std::to_string(g.poolType) + "/" + std::to_string(g.guarConfig) + "/" +
                     std::to_string(g.totalUsed) + "/" + std::to_string(g.guarUsed) + "/" + str(g.allocHosts));
    }
    // An empty want with an empty have passes, which is how classes without a guarantee goal are
    // checked.
    EXPECT_EQ(have, want);
  }
}

// Fixture holding one simulator at a time; tests that loop call start again, which replaces sim_
// and rewrites cluster.json in the same temporary directory.
class Sim : public ::testing::Test {
 public:
  // The model is loaded in-process from the same text before the file is written, so cluster_
  // always describes what this process was started with.
  void start(const std::string &text, const std::vector<std::string> &extra = {}) {
    cluster_ = load(text);
    write_file(dir_.path() / "cluster.json", text);
    sim_ = std::make_unique<SimProcess>(dir_.path() / "cluster.json", extra);
    // A test must not send anything until this passes; the ports come from the running process.
    ASSERT_TRUE(sim_->ready());
  }
  // Dereferences the result of find_host, so the cluster's master must be one of its hosts.
  std::string master_addr() const { return vek_sim::find_host(cluster_, cluster_.master)->address; }
  int connect_master() { return connect_to(master_addr(), sim_->kpd_port()); }
  // Handshake on a fresh connection to the master; the connection, or -1.
  int shaken() { return shaken_at(master_addr(), sim_->kpd_port()); }
  // Sends opcode 1024 with refCode 0 and expects a reply opcode of 1023. Failures are non-fatal,
  // so the returned descriptor may be -1 and callers then fail on their own sends and reads.
  int shaken_at(const std::string &addr, int port) {
    const int fd = connect_to(addr, port);
    EXPECT_GE(fd, 0);
    send_bytes(fd, request(1024, 0, false));
    ORNHeader h{};
    std::vector<char> body;
    EXPECT_TRUE(read_reply(fd, &h, &body));
    EXPECT_EQ(h.opCode, 1023);
    return fd;
  }

  TempDir dir_;
  Cluster cluster_;
  std::unique_ptr<SimProcess> sim_;
};

// Adapter that gives the pool request encoder the generic signature request() takes for encoding a
// body.
bool_t pool_req_proc(XDR *x, void *p, ORNHeader *h) {
  return xdr_guaranteedResourcePoolInfoReq(x, static_cast<guaranteedResourcePoolInfoReq *>(p), h);
}

TEST_F(Sim, MasterAnswersHandshakeAndBothQueriesAtEveryVersion) {
  struct Case {
    int version;
    int bits;
  };
  // Each case starts its own process, so the log read at the end holds only that case's four
  // requests.
  for (const Case &v : {Case{14, 0}, Case{24, 2}, Case{34, 2}, Case{34, 3}}) {
    SCOPED_TRACE("version " + std::to_string(v.version) + " bits " + std::to_string(v.bits));
    start(example_with(v.version, v.bits));
    const int fd = shaken();

    send_bytes(fd, request(97, 11, true, nullptr, nullptr, 2));
    ORNHeader h{};
    std::vector<char> body;
    ASSERT_TRUE(read_reply(fd, &h, &body));
    EXPECT_EQ(h.opCode, 0);
    EXPECT_EQ(h.refCode, 11);
    EXPECT_EQ(h.version, v.version);
    // The pool extension bit is set exactly when the reply carries blocks.
    EXPECT_EQ(h.reserved2, v.version >= 34 ? (v.bits | 1) : v.bits);
    serviceClass *classes = nullptr;
    int n = 0;
    ASSERT_EQ(decode_service_class_reply(body.data(), static_cast<int>(body.size()), &h, &classes, &n), 0);
    expect_classes(cluster_, classes, n, v.version, h.reserved2);
    free_service_class_array(classes, n);

    // All pools on the same connection, then two of them by name.
    guaranteedResourcePoolInfoReq all{0, nullptr, nullptr};
    send_bytes(fd, request(135, 12, true, pool_req_proc, &all));
    ASSERT_TRUE(read_reply(fd, &h, &body));
    EXPECT_EQ(h.opCode, 0);
    EXPECT_EQ(h.refCode, 12);
    guaranteedResourcePoolInfoReply pools{};
    ASSERT_EQ(decode_guar_pool_reply(body.data(), static_cast<int>(body.size()), &h, &pools), 0);
    expect_pools(cluster_, pools.ents, pools.numEnts, v.version, h.reserved2);
    vkb_freeGuaranteedResourcePoolEntArray(pools.ents, pools.numEnts);

    // Three names, one of them unknown: the unknown one is dropped silently and the reply holds
    // two entries.
    char n1[] = "res_tokens", n2[] = "slots_eda", n3[] = "no_such_pool";
    char *names[] = {n1, n2, n3};
    guaranteedResourcePoolInfoReq some{3, names, nullptr};
    send_bytes(fd, request(135, 13, true, pool_req_proc, &some));
    ASSERT_TRUE(read_reply(fd, &h, &body));
    ASSERT_EQ(decode_guar_pool_reply(body.data(), static_cast<int>(body.size()), &h, &pools), 0);
    ASSERT_EQ(pools.numEnts, 2);
    EXPECT_STREQ(pools.ents[0].name, "slots_eda");  // cluster order, not request order
    EXPECT_STREQ(pools.ents[1].name, "res_tokens");
    vkb_freeGuaranteedResourcePoolEntArray(pools.ents, pools.numEnts);
    close(fd);

    // One log line per request, in order, each a JSON object.
    std::istringstream lines(sim_->log());
    std::vector<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
      const nlohmann::json e = nlohmann::json::parse(line);
      EXPECT_EQ(e.at("version"), 34);
      EXPECT_EQ(e.at("proto"), "tcp");
      EXPECT_EQ(e.at("host"), "hm01");
      // rfind with position 0 only matches at the start, so this is a prefix check that the peer
      // is a loopback address with a port.
      EXPECT_EQ(e.at("peer").get<std::string>().rfind("127.0.0.1:", 0), 0u);
      EXPECT_EQ(e.at("time").get<std::string>().size(), 24u);  // 2026-12-13T04:11:40.029Z
      seen.push_back(e.at("op").get<std::string>() + " " + std::to_string(e.at("opcode").get<int>()) + " " +
                     e.at("outcome").get<std::string>());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"handshake 1024 ok", "service_class 97 ok", "pool 135 ok",
                                              "pool 135 ok"}));
    // A clean stop must exit with status zero; the next iteration then starts a fresh process.
    EXPECT_EQ(sim_->stop(), 0);
  }
}

TEST_F(Sim, MasterRefusesMalformedRequests) {
  start(example_with(34, 2));
  struct Case {
    const char *name;
    std::vector<char> bytes;
    short want;
  };
  // A service class request whose credential stops after the uid.
  std::vector<char> cut_auth = request(97, 5, true);
  cut_auth.resize(20);
  // Bytes 8 to 11 hold the big-endian length word, so byte 11 is its low byte; the header then
  // announces exactly the four bytes sent.
  cut_auth[11] = 4;  // length word: the four bytes that are left
  // A pool request announcing more names than it carries.
  char nm[] = "p";
  char *one[] = {nm};
  guaranteedResourcePoolInfoReq r{1, one, nullptr};
  std::vector<char> short_names = request(135, 6, true, pool_req_proc, &r);
  // The last 16 bytes are taken to be the count word, the name's length word, "p" padded to four
  // bytes and four bytes of options; count_at + 3 is the count's low byte.
  const size_t count_at = short_names.size() - 16;  // numPools sits before "p" and options
  // The request now announces nine names while carrying one.
  short_names[count_at + 3] = 9;
  // Both undecodable bodies get 61 and the unknown opcode 60; every refusal is a bare header with
  // length zero.
  const Case cases[] = {
      {"credential cut short", cut_auth, 61},
      {"count beyond the body", short_names, 61},
      {"unknown operation", request(77, 7, true), 60},
  };
  // Each case uses a new connection after a fresh handshake, so one refusal cannot affect the next
  // case.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = shaken();
    send_bytes(fd, c.bytes);
    ORNHeader h{};
    std::vector<char> body;
    ASSERT_TRUE(read_reply(fd, &h, &body));
    EXPECT_EQ(h.opCode, c.want);
    EXPECT_EQ(h.length, 0u);
    close(fd);
  }
  // A length no reply could follow ends the connection without an answer.
  const int fd = shaken();
  std::vector<char> huge = request(97, 8, true);
  // Byte 8 is the high byte of the length word, so the announced length becomes at least
  // 0x7f000000 bytes.
  huge[8] = 0x7f;
  send_bytes(fd, huge);
  bool closed = false;
  // read_for waits up to 3000 ms; the connection must close with no bytes sent back.
  EXPECT_TRUE(read_for(fd, 3000, &closed).empty());
  EXPECT_TRUE(closed);
  close(fd);
  EXPECT_NE(sim_->log().find("malformed request"), std::string::npos);
}

// Scripted answers, seen as the bytes that come back.
TEST_F(Sim, ScriptedMasterBehaviour) {
  struct Case {
    const char *name;
    nlohmann::json rules;
    void (*check)(Sim &t);
  };
  // Each check is a captureless lambda, which converts to the plain function pointer the case
  // holds.
  const Case cases[] = {
      {"busy twice, then the answer",
       {{{"op", "service_class"}, {"action", "busy"}, {"code", 628}, {"times", 2}}},
       [](Sim &t) {
         const int fd = t.shaken();
         for (int i = 0; i < 3; ++i) {
           // refCodes 20, 21 and 22 let each reply be matched to its request.
           send_bytes(fd, request(97, static_cast<unsigned short>(20 + i), true));
           ORNHeader h{};
           std::vector<char> body;
           ASSERT_TRUE(read_reply(fd, &h, &body));
           EXPECT_EQ(h.refCode, 20 + i);
           // A busy answer carries the rule's code and no body; once its two uses are spent the
           // third request gets the normal answer.
           EXPECT_EQ(h.opCode, i < 2 ? 628 : 0);
           EXPECT_EQ(body.empty(), i < 2);
         }
         close(fd);
       }},
      {"handshake refused once",
       {{{"op", "handshake"}, {"action", "refuse"}, {"code", 65}, {"times", 1}}},
       [](Sim &t) {
         // The handshake is sent by hand on a bare connection because shaken() expects 1023 and
         // would fail on the refusal.
         for (short want : {short{65}, short{1023}}) {
           const int fd = t.connect_master();
           send_bytes(fd, request(1024, 0, false));
           const std::vector<char> got = read_for(fd, 1000);
           // A refusal, like a successful handshake reply, is a header alone: exactly 16 bytes.
           ASSERT_EQ(got.size(), 16u);
           EXPECT_EQ(header_of(got).opCode, want);
           close(fd);
         }
       }},
      {"reply cut after 20 bytes",
       {{{"op", "pool"}, {"action", "cut"}, {"bytes", 20}}},
       [](Sim &t) {
         const int fd = t.shaken();
         guaranteedResourcePoolInfoReq all{0, nullptr, nullptr};
         send_bytes(fd, request(135, 31, true, pool_req_proc, &all));
         bool closed = false;
         const std::vector<char> got = read_for(fd, 3000, &closed);
         EXPECT_TRUE(closed);
         // 20 bytes are the 16-byte header plus 4 body bytes, after which the server closes.
         ASSERT_EQ(got.size(), 20u);
         const ORNHeader h = header_of(got);
         EXPECT_EQ(h.opCode, 0);
         EXPECT_EQ(h.refCode, 31);
         EXPECT_GT(h.length, 4u);  // announces the whole body, of which 4 bytes came
         close(fd);
       }},
      {"silent",
       {{{"op", "service_class"}, {"action", "silent"}}},
       [](Sim &t) {
         const int fd = t.shaken();
         send_bytes(fd, request(97, 41, true));
         // Starts true so the check proves that read_for reported the connection still open.
         bool closed = true;
         EXPECT_TRUE(read_for(fd, 700, &closed).empty());
         EXPECT_FALSE(closed);
         close(fd);
       }},
      {"wrong refCode first",
       {{{"op", "service_class"}, {"action", "wrong_refcode"}}},
       [](Sim &t) {
         const int fd = t.shaken();
         send_bytes(fd, request(97, 51, true));
         ORNHeader first{}, second{};
         std::vector<char> b1, b2;
         ASSERT_TRUE(read_reply(fd, &first, &b1));
         ASSERT_TRUE(read_reply(fd, &second, &b2));
         // The stray reply comes first with another refCode but the same body; a client matching
         // on refCode must skip it and read on.
         EXPECT_NE(first.refCode, 51);
         EXPECT_EQ(second.refCode, 51);
         EXPECT_EQ(first.opCode, 0);
         EXPECT_EQ(b1, b2);
         close(fd);
       }},
      {"garbage header",
       {{{"op", "service_class"}, {"action", "garbage_header"}}},
       [](Sim &t) {
         const int fd = t.shaken();
         send_bytes(fd, request(97, 61, true));
         bool closed = false;
         const std::vector<char> got = read_for(fd, 3000, &closed);
         EXPECT_TRUE(closed);
         // Exactly 16 bytes of text in place of a header, then the connection closes.
         EXPECT_EQ(std::string(got.begin(), got.end()), "GARBAGE-HEADER!!");
         close(fd);
       }},
      {"delayed reply",
       {{{"op", "service_class"}, {"action", "delay"}, {"ms", 1500}}},
       [](Sim &t) {
         const int fd = t.shaken();
         send_bytes(fd, request(97, 71, true));
         // The 300 ms wait ends well before the rule's 1500 ms delay.
         EXPECT_TRUE(read_for(fd, 300).empty());  // nothing yet
         ORNHeader h{};
         std::vector<char> body;
         ASSERT_TRUE(read_reply(fd, &h, &body));  // then the whole answer
         EXPECT_EQ(h.refCode, 71);
         EXPECT_EQ(h.opCode, 0);
         close(fd);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The rules become the "behaviour" array of a fresh process, so each case begins with its rule
    // unused.
    start(example_with(34, 2, {{"behaviour", c.rules}}));
    c.check(*this);
    EXPECT_EQ(sim_->stop(), 0);
  }
}

// The busy example: rules for one operation apply in file order, each for
// its number of uses.
TEST_F(Sim, BusyMasterExampleRefusesOnceThenAnswersBusyInOrder) {
  // Runs the example file unchanged; its rules are what produce the codes checked below.
  start(read_file(source_dir() + "/examples/busy-master.json"));
  int fd = connect_master();
  send_bytes(fd, request(1024, 0, false));
  ORNHeader h{};
  std::vector<char> body;
  ASSERT_TRUE(read_reply(fd, &h, &body));
  EXPECT_EQ(h.opCode, 65);
  close(fd);
  // The handshake refusal was for one use only, so a new connection now completes it.
  fd = shaken();
  // Expected service-class answers in order: the file's rules apply one after another, each for
  // its number of uses, and after that requests are answered normally.
  const short want[] = {230, 230, 628, 0, 0};
  for (unsigned short i = 0; i < 5; ++i) {
    send_bytes(fd, request(97, static_cast<unsigned short>(90 + i), true));
    ASSERT_TRUE(read_reply(fd, &h, &body));
    EXPECT_EQ(h.opCode, want[i]) << "request " << i;
  }
  close(fd);
  const std::string log = sim_->log();
  EXPECT_NE(log.find("\"outcome\":\"refused 65\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"outcome\":\"busy 628\""), std::string::npos) << log;
}

TEST_F(Sim, LoadInformationDaemonOverUdpAndTcp) {
  // Rules scoped by "host" apply only to requests sent to that host's address.
  start(example_with(34, 2, {{"behaviour",
                              {{{"op", "master_name"}, {"host", "hm02"}, {"action", "wrong_master"}, {"to", "hm01"}},
                               {{"op", "cluster_name"}, {"host", "hc01"}, {"action", "refuse"}, {"code", 26}},
                               {{"op", "ping"}, {"host", "hc01"}, {"action", "wrong_refcode"}}}}}));
  const int port = sim_->hib_port();
  // UDP replies arrive whole, header then body; the body starts after 16 bytes and is decoded with
  // the reply's header passed to the XDR routine.
  auto decode_body = [](const std::vector<char> &msg, vekXdrProc proc, void *out) {
    ORNHeader h = header_of(msg);
    XDR x;
    xdrmem_create(&x, const_cast<char *>(msg.data()) + 16, static_cast<u_int>(msg.size() - 16), XDR_DECODE);
    const bool ok = proc(&x, out, &h);
    XDR_DESTROY(&x);
    return ok;
  };

  // The client's own host answers on 127.0.0.1 like any server host.
  for (const char *addr : {"127.0.0.1", "127.0.10.1"}) {
    // Opcode 4 asks for the cluster name; both the client's loopback address and the master's
    // address must answer with it.
    auto got = udp_exchange(addr, port, request(4, 101, false));
    ASSERT_EQ(got.size(), 1u) << addr;
    EXPECT_EQ(header_of(got[0]).opCode, HIBE_NO_ERR);
    EXPECT_EQ(header_of(got[0]).refCode, 101);
    char name[HIB_CLUSTERNAME_BUF] = {};
    ASSERT_TRUE(decode_body(got[0], xdr_hibClusterName, name));
    EXPECT_STREQ(name, "harbour");
  }

  // Master information: the master's name, address and the daemon's TCP port.
  auto got = udp_exchange("127.0.10.1", port, request(5, 102, false));
  ASSERT_EQ(got.size(), 1u);
  masterInfo mi{};
  ASSERT_TRUE(decode_body(got[0], xdr_masterInfo, &mi));
  EXPECT_STREQ(mi.hostName, "hm01");
  EXPECT_EQ(mi.addr.s_addr, inet_addr("127.0.10.1"));
  // The port comes back in network byte order.
  EXPECT_EQ(ntohs(mi.portno), port);

  // Scripted: a wrong-master answer from hm02, a not-ready status from hc01,
  // and a stray reply before the right one.
  got = udp_exchange("127.0.10.2", port, request(5, 103, false));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(header_of(got[0]).opCode, HIBE_WRONG_MASTER);
  ASSERT_TRUE(decode_body(got[0], xdr_masterInfo, &mi));
  EXPECT_STREQ(mi.hostName, "hm01");
  // The refusal rule on hc01 for the cluster-name request shows as HIBE_CONF_NOT_READY.
  got = udp_exchange("127.0.10.3", port, request(4, 104, false));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(header_of(got[0]).opCode, HIBE_CONF_NOT_READY);
  // The ping rule makes hc01 send a stray datagram first, so two are collected: the stray one with
  // another refCode, then the real answer.
  got = udp_exchange("127.0.10.3", port, request(10, 105, false), 2000, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(header_of(got[0]).refCode, 105);
  EXPECT_EQ(header_of(got[1]).refCode, 105);
  EXPECT_EQ(header_of(got[1]).opCode, HIBE_NO_ERR);

  // Cluster list, configuration file and load, over UDP.
  got = udp_exchange("127.0.10.1", port, request(12, 106, false));
  ASSERT_EQ(got.size(), 1u);
  hibClusterList list{};
  ASSERT_TRUE(decode_body(got[0], xdr_hibClusterList, &list));
  ASSERT_EQ(list.count, 2);
  EXPECT_STREQ(list.names[0], "harbour");
  EXPECT_STREQ(list.names[1], "lighthouse");
  freeHibClusterList(&list);

  hibConfRequest cr{};
  std::snprintf(cr.fileName, sizeof cr.fileName, "%s", "vek.conf");
  // Opcode 19 returns the named configuration file, written with this process's own ports.
  got = udp_exchange("127.0.10.1", port, request(19, 107, false, xdr_hibConfRequest, &cr));
  ASSERT_EQ(got.size(), 1u);
  hibConfReply conf{};
  ASSERT_TRUE(decode_body(got[0], xdr_hibConfReply, &conf));
  const std::string text = conf.contents;
  freeHibConfReply(&conf);
  EXPECT_NE(text.find("VEK_HIB_PORT=" + std::to_string(port) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("VKB_KPD_PORT=" + std::to_string(sim_->kpd_port()) + "\n"), std::string::npos);
  EXPECT_NE(text.find("VEK_MASTER_LIST=\"hm01 hm02 hc01\"\n"), std::string::npos);
  EXPECT_NE(text.find("VEK_API_RECVTIMEOUT=10\n"), std::string::npos);
  std::snprintf(cr.fileName, sizeof cr.fileName, "%s", "secrets.conf");
  got = udp_exchange("127.0.10.1", port, request(19, 108, false, xdr_hibConfRequest, &cr));
  ASSERT_EQ(got.size(), 1u);
  // A file the daemon does not serve is answered with status 34.
  EXPECT_EQ(header_of(got[0]).opCode, 34);

  char hc[] = "hc01";
  char *hosts[] = {hc};
  hibLoadReq lr{2080, nullptr, 1, hosts};
  // Asks for the load of one named host; the reply lists only hc01, whose status is unavailable.
  got = udp_exchange("127.0.10.1", port, request(2, 109, false, xdr_hibLoadReq, &lr));
  ASSERT_EQ(got.size(), 1u);
  hibLoadReply load{};
  ASSERT_TRUE(decode_body(got[0], xdr_hibLoadReply, &load));
  ASSERT_EQ(load.numHosts, 1);
  EXPECT_STREQ(load.hosts[0].hostName, "hc01");
  EXPECT_EQ(load.hosts[0].status[0], HIB_LOAD_STATUS_UNAVAIL);
  freeHibLoadReply(&load);

  // Cluster information over TCP; an unknown operation and a body that does
  // not decode get the protocol-error status.
  const int fd = connect_to("127.0.10.1", port);
  ASSERT_GE(fd, 0);
  hibClusterInfoReq ci{nullptr, 0, 0, nullptr};
  send_bytes(fd, request(9, 110, false, xdr_hibClusterInfoReq, &ci));
  ORNHeader h{};
  std::vector<char> body;
  ASSERT_TRUE(read_reply(fd, &h, &body));
  EXPECT_EQ(h.opCode, HIBE_NO_ERR);
  // read_reply split header and body, but decode_body wants a whole message, so the request's
  // 16-byte header is put in front of the reply body.
  std::vector<char> msg = request(9, 110, false, xdr_hibClusterInfoReq, &ci);
  msg.resize(16);
  msg.insert(msg.end(), body.begin(), body.end());
  hibClusterInfoReply info{};
  ASSERT_TRUE(decode_body(msg, xdr_hibClusterInfoReply, &info));
  ASSERT_EQ(info.count, 2);
  EXPECT_STREQ(info.clusters[0].clusterName, "harbour");
  EXPECT_STREQ(info.clusters[0].masterName, "hm01");
  EXPECT_EQ(info.clusters[0].status & HIB_CLUSTER_STATUS_OK, HIB_CLUSTER_STATUS_OK);
  // Only the first cluster reports the OK status bit.
  EXPECT_EQ(info.clusters[1].status & HIB_CLUSTER_STATUS_OK, 0);
  freeHibClusterInfoReply(&info);
  // Same connection: an unknown opcode and an undecodable body both get status 7 and leave the
  // connection open for the next request.
  send_bytes(fd, request(99, 111, false));
  ASSERT_TRUE(read_reply(fd, &h, &body));
  EXPECT_EQ(h.opCode, 7);
  std::vector<char> bad = request(9, 112, false, xdr_hibClusterInfoReq, &ci);
  bad[bad.size() - 5] = 9;  // numClusters 9 without names
  send_bytes(fd, bad);
  ASSERT_TRUE(read_reply(fd, &h, &body));
  EXPECT_EQ(h.opCode, 7);
  close(fd);
}

TEST_F(Sim, QueryPortAndQueryProxiesAnswerLikeTheMaster) {
  // The "hosts" array replaces the example's hosts whole, so these three are the only hosts.
  const nlohmann::json hosts = {{{"name", "hm01"}, {"address", "127.0.10.1"}},
                                {{"name", "hm02"}, {"address", "127.0.10.2"}, {"proxy", true}},
                                {{"name", "hc01"}, {"address", "127.0.10.3"}, {"proxy", true}}};
  start(example_with(34, 2, {{"query_port", true}, {"hosts", hosts},
                             {"behaviour", {{{"op", "service_class"}, {"host", "hc01"}, {"action", "refuse"},
                                             {"code", 64}}}}}));
  // The query and proxy ports are assigned by the process and read back from it.
  const int query = std::atoi(sim_->value("query_port").c_str());
  const int proxy = std::atoi(sim_->value("proxy_port").c_str());
  ASSERT_GT(query, 0);
  ASSERT_GT(proxy, 0);
  EXPECT_NE(query, sim_->kpd_port());
  struct Case {
    const char *addr;
    int port;
    short want;  // answer to 97
  };
  // Proxy hosts answer on the shared proxy port; the rule scoped to hc01 makes only that proxy
  // refuse.
  const Case cases[] = {{"127.0.10.1", query, 0}, {"127.0.10.2", proxy, 0}, {"127.0.10.3", proxy, 64}};
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.addr) + ":" + std::to_string(k.port));
    const int fd = shaken_at(k.addr, k.port);
    ORNHeader h{};
    std::vector<char> body;
    send_bytes(fd, request(97, 5, true));
    ASSERT_TRUE(read_reply(fd, &h, &body));
    EXPECT_EQ(h.opCode, k.want);
    if (k.want == 0) {
      serviceClass *classes = nullptr;
      int n = 0;
      ASSERT_EQ(decode_service_class_reply(body.data(), static_cast<int>(body.size()), &h, &classes, &n), 0);
      // The example cluster has five service classes.
      EXPECT_EQ(n, 5);
      free_service_class_array(classes, n);
    }
    close(fd);
  }
  // A host that is not a proxy does not listen on the proxy port.
  EXPECT_LT(connect_to("127.0.10.1", proxy), 0);

  hibConfRequest cr{};
  std::snprintf(cr.fileName, sizeof cr.fileName, "%s", "vek.conf");
  // The configuration written by the load daemon must advertise the query port, the proxy hosts in
  // host order and the proxy port.
  const auto got = udp_exchange("127.0.10.1", sim_->hib_port(), request(19, 9, false, xdr_hibConfRequest, &cr));
  ASSERT_EQ(got.size(), 1u);
  // Decoded by hand as in decode_body: skip the 16-byte header and pass that header to the XDR
  // routine.
  XDR x;
  xdrmem_create(&x, const_cast<char *>(got[0].data()) + 16, static_cast<u_int>(got[0].size() - 16), XDR_DECODE);
  hibConfReply conf{};
  ORNHeader h = header_of(got[0]);
  ASSERT_TRUE(xdr_hibConfReply(&x, &conf, &h));
  XDR_DESTROY(&x);
  const std::string text = conf.contents;
  freeHibConfReply(&conf);
  EXPECT_NE(text.find("VKB_QUERY_PORT=" + std::to_string(query) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("VEK_PROXY_HOSTS=\"hm02 hc01\"\n"), std::string::npos);
  EXPECT_NE(text.find("VEK_PROXY_PORT=" + std::to_string(proxy) + "\n"), std::string::npos);
}

// Strict checking for the length of the test; normal mode again afterwards.
struct StrictMode {
  // The constructor and destructor set and clear the flag, so it is cleared even when an ASSERT
  // ends the test early.
  StrictMode() { vek_set_strict_checking_for_testing(1); }
  ~StrictMode() { vek_set_strict_checking_for_testing(0); }
};

TEST_F(Sim, StrictCheckingHeadersCarryAChecksumBothWays) {
  StrictMode strict;
  start(example_with(34, 2, {{"strict_checking", true}}));
  // The process must report strict checking as "1".
  ASSERT_EQ(sim_->value("strict_checking"), "1");
  const int fd = connect_master();
  send_bytes(fd, request(1024, 0, false));
  const std::vector<char> raw = read_for(fd, 1000);
  // In strict mode a header is 24 bytes, not 16; the handshake reply is a header alone.
  ASSERT_EQ(raw.size(), 24u);
  ORNHeader h = header_of(raw);  // decoding checks the checksum
  EXPECT_EQ(h.opCode, 1023);
  EXPECT_EQ(h.checksum, crtCheckSum(&h));

  // A wrong refCode first: the copy is framed anew, its checksum right too.
  close(fd);
  // Stopped before restarting with the wrong-refcode rule; start then replaces the process.
  sim_->stop();
  start(example_with(34, 2, {{"strict_checking", true},
                             {"behaviour", {{{"op", "service_class"}, {"action", "wrong_refcode"}}}}}));
  const int fd2 = shaken();
  send_bytes(fd2, request(97, 81, true));
  ORNHeader first{}, second{};
  std::vector<char> b1, b2;
  ASSERT_TRUE(read_reply(fd2, &first, &b1));
  ASSERT_TRUE(read_reply(fd2, &second, &b2));
  // Here the stray copy carries 82, one above the request's refCode, and the body that follows the
  // real header must still decode fully.
  EXPECT_EQ(first.refCode, 82);
  EXPECT_EQ(second.refCode, 81);
  serviceClass *classes = nullptr;
  int n = 0;
  ASSERT_EQ(decode_service_class_reply(b2.data(), static_cast<int>(b2.size()), &second, &classes, &n), 0);
  expect_classes(cluster_, classes, n, 34, second.reserved2);
  free_service_class_array(classes, n);

  // A client in normal mode: its header fails the checksum and the
  // connection ends without an answer.
  vek_set_strict_checking_for_testing(0);
  std::vector<char> plain = request(97, 83, true);
  vek_set_strict_checking_for_testing(1);
  send_bytes(fd2, plain);
  bool closed = false;
  // The server does not answer a header that fails the checksum; it closes the connection.
  EXPECT_TRUE(read_for(fd2, 3000, &closed).empty());
  EXPECT_TRUE(closed);
  close(fd2);
  EXPECT_NE(sim_->log().find("malformed: header checksum"), std::string::npos);
}

// A bad checksum rule: the whole answer goes out with one bit of the header
// checksum flipped, so a strict decode refuses it; the connection stays open
// and, the rule used up, the next answer is sound.
TEST_F(Sim, BadChecksumFlipsOneBitOfTheStrictHeader) {
  StrictMode strict;
  start(example_with(34, 2, {{"strict_checking", true},
                             {"behaviour", {{{"op", "service_class"}, {"action", "bad_checksum"}, {"times", 1}}}}}));
  const int fd = shaken();
  send_bytes(fd, request(97, 91, true));
  bool closed = true;
  // The whole answer arrives within 1000 ms and the connection stays open.
  std::vector<char> raw = read_for(fd, 1000, &closed);
  EXPECT_FALSE(closed);
  ASSERT_GT(raw.size(), 24u);
  ORNHeader h{};
  XDR x;
  // Decodes only the 24 header bytes, and with strict checking on that decode must fail.
  xdrmem_create(&x, raw.data(), 24, XDR_DECODE);
  EXPECT_FALSE(xdr_ORNHeader(&x, &h));
  XDR_DESTROY(&x);

  // Byte 23 is the last header byte, where the flipped bit lies; flipping it back gives a header
  // that decodes and whose checksum matches.
  raw[23] ^= 1;  // mended, the header is the normal answer's
  h = header_of(raw);
  EXPECT_EQ(h.refCode, 91);
  EXPECT_EQ(h.opCode, 0);
  // The header still announces the full body, all of which came after it.
  EXPECT_EQ(h.length, raw.size() - 24);
  EXPECT_EQ(h.checksum, crtCheckSum(&h));

  // The rule was for one use, so the next request gets a sound answer with a body of the same
  // size.
  send_bytes(fd, request(97, 92, true));
  std::vector<char> body;
  ASSERT_TRUE(read_reply(fd, &h, &body));
  EXPECT_EQ(h.refCode, 92);
  EXPECT_EQ(body.size(), raw.size() - 24);
  close(fd);
  EXPECT_NE(sim_->log().find("bad checksum"), std::string::npos);
}

TEST_F(Sim, HangUpReloadsTheClusterFileAndKeepsTheOldOneWhenBroken) {
  start(example_with(34, 2));
  // Each count opens and closes its own connection, so every count sees the cluster as currently
  // loaded; n starts at -1 so a failed decode shows up.
  auto count_classes = [this]() {
    const int fd = shaken();
    send_bytes(fd, request(97, 1, true));
    ORNHeader h{};
    std::vector<char> body;
    EXPECT_TRUE(read_reply(fd, &h, &body));
    close(fd);
    serviceClass *c = nullptr;
    int n = -1;
    EXPECT_EQ(decode_service_class_reply(body.data(), static_cast<int>(body.size()), &h, &c, &n), 0);
    free_service_class_array(c, n);
    return n;
  };
  // Polls the log up to 100 times, 50 ms apart, about five seconds in all.
  auto wait_log = [this](const std::string &what) {
    for (int i = 0; i < 100; ++i) {
      if (sim_->log().find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  EXPECT_EQ(count_classes(), 5);

  // Only the file changes; cluster_ keeps the old model, so from here on only counts are compared.
  nlohmann::json j = nlohmann::json::parse(example_with(34, 2));
  j["service_classes"].push_back({{"name", "added_by_reload"}});
  write_file(dir_.path() / "cluster.json", j.dump(2));
  // SIGHUP makes the process reread its cluster file; the log line confirms that the reload
  // happened before the next count.
  kill(sim_->pid(), SIGHUP);
  ASSERT_TRUE(wait_log("\"outcome\":\"reloaded\""));
  EXPECT_EQ(count_classes(), 6);

  // Truncated JSON: the reload is refused and the six classes loaded before stay in force.
  write_file(dir_.path() / "cluster.json", "{ \"cluster\": ");
  kill(sim_->pid(), SIGHUP);
  ASSERT_TRUE(wait_log("\"outcome\":\"refused: "));
  EXPECT_EQ(count_classes(), 6);
  EXPECT_EQ(sim_->stop(), 0);
}

TEST(SimDaemon, DaemonModeWritesPidPortsAndClientConfiguration) {
  TempDir d;
  const auto cluster = fs::path(source_dir()) / "examples" / "old-version-cluster.json";
  const auto pid_file = d.path() / "sim.pid";
  const auto ports = d.path() / "ports";
  const auto conf = d.path() / "conf";
  std::string err;
  // With --daemon, run_sim returns zero once the process has written its pid file, ports file and
  // configuration directory.
  ASSERT_EQ(run_sim({"--cluster", cluster.string(), "--daemon", "--pid-file", pid_file.string(), "--ports-file",
                     ports.string(), "--write-vek-conf", conf.string()},
                    &err),
            0)
      << err;
  const pid_t pid = std::atoi(read_file(pid_file).c_str());
  ASSERT_GT(pid, 1);
  const std::string p = read_file(ports);
  const std::string vek = read_file(conf / "vek.conf");
  // Takes the value after "hib_port=" up to the first newline, so hib_port must be the first line
  // of the ports file.
  const std::string hib = p.substr(p.find("hib_port=") + 9, p.find('\n') - 9);
  EXPECT_NE(vek.find("VEK_HIB_PORT=" + hib + "\n"), std::string::npos) << vek;
  // The configuration names its own directory and a share directory inside it, which must also
  // exist.
  EXPECT_NE(vek.find("VEK_CONFDIR=" + conf.string() + "\n"), std::string::npos);
  EXPECT_NE(vek.find("VKB_SHAREDIR=" + conf.string() + "/share\n"), std::string::npos);
  EXPECT_NE(vek.find("VEK_ENABLE_ORN=N\n"), std::string::npos);
  // Every host of the cluster is mapped to a loopback address, the client's own name to 127.0.0.1.
  EXPECT_EQ(read_file(conf / "hosts"),
            "# Written by vek-sim: every host of the simulated cluster is on loopback.\n"
            "127.0.0.1 oldtown-poller\n127.0.20.1 om01\n127.0.20.2 om02\n");
  EXPECT_TRUE(fs::is_directory(conf / "share"));

  // An interrupt stops it as cleanly as SIGTERM (which the other tests use).
  ASSERT_EQ(kill(pid, SIGINT), 0);
  // Polls up to 100 times, 50 ms apart, for the pid file to go.
  for (int i = 0; i < 100 && fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(pid_file));  // removed on a clean stop
}

}  // namespace
