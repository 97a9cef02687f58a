// Complete tessard runs against the throwaway database and a simulated
// cluster (vek-sim): the whole road from the load information daemon to the
// eight tables, compared row by row with the cluster file the simulator
// serves; the sweep; and how a run ends when the master misbehaves.
//
// The ctest fixture simulator (the small example cluster, VEK_SIM_STATE)
// serves the plain runs; a test that needs another cluster or scripted
// behaviour starts a simulator of its own through scripts/vek-sim-fixture.sh
// and stops it by its pid.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/cluster_rows.h"
#include "tests/support/test_db.h"
#include "tools/cluster_sim/cluster_model.h"

namespace {

using nlohmann::json;

std::string source_dir() {
  const char *s = std::getenv("VEK_SOURCE_DIR");
  return s != nullptr ? s : ".";
}

std::string small_example() { return source_dir() + "/examples/small-cluster.json"; }

json read_json(const std::string &path) { return json::parse(testdb::read_file(path)); }

// A simulated cluster: its client configuration directory, the client's host
// name and the request log, read from a fixture state directory.
struct SimCluster {
  std::string state, envdir, client_host, log;

  static SimCluster from_state(const std::string &state) {
    SimCluster s;
    s.state = state;
    std::istringstream in(testdb::read_file(state + "/env"));
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "SIM_VEK_ENVDIR") s.envdir = value;
      if (key == "SIM_CLIENT_HOST") s.client_host = value;
      if (key == "SIM_LOG") s.log = value;
    }
    return s;
  }

  // The request log as JSON objects, one per request.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::istringstream in(testdb::read_file(log));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  // "host outcome" of every request of operation op, in order.
  std::vector<std::string> outcomes(const std::string &op) const {
    std::vector<std::string> out;
    for (const json &r : requests())
      if (r.value("op", "") == op) out.push_back(r.value("host", "") + " " + r.value("outcome", ""));
    return out;
  }
  void clear_log() const { testdb::write_file(log, ""); }
};

// The simulator of the ctest fixture, serving examples/small-cluster.json.
SimCluster fixture_sim() {
  const char *state = std::getenv("VEK_SIM_STATE");
  EXPECT_NE(state, nullptr) << "VEK_SIM_STATE is not set: run through ctest (fixture simulated_cluster)";
  return SimCluster::from_state(state != nullptr ? state : "/nonexistent");
}

// A simulator of the test's own, serving the cluster file written from c.
class OwnSim {
 public:
  explicit OwnSim(const json &c) {
    testdb::write_file(dir_.file("cluster.json"), c.dump(1));
    const std::string cmd = "'" + source_dir() + "/scripts/vek-sim-fixture.sh' start '" + dir_.file("state") +
                            "' '" + dir_.file("cluster.json") + "' '" + VEK_SIM_BINARY + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    sim_ = SimCluster::from_state(dir_.file("state"));
  }
  ~OwnSim() {
    const std::string cmd = "'" + source_dir() + "/scripts/vek-sim-fixture.sh' stop '" + dir_.file("state") + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  OwnSim(const OwnSim &) = delete;
  OwnSim &operator=(const OwnSim &) = delete;
  const SimCluster &sim() const { return sim_; }
  // The model the simulator serves, as its own loader reads it.
  vek_sim::Cluster model() const {
    vek_sim::Cluster c;
    std::string error;
    EXPECT_TRUE(vek_sim::load_cluster_file(dir_.file("cluster.json"), &c, &error)) << error;
    return c;
  }

 private:
  testdb::TempDir dir_;
  SimCluster sim_;
};

vek_sim::Cluster load_model(const std::string &path) {
  vek_sim::Cluster c;
  std::string error;
  EXPECT_TRUE(vek_sim::load_cluster_file(path, &c, &error)) << error;
  return c;
}

struct RunResult {
  int status;
  std::string out, err;
};

class CollectRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const testdb::ServerInfo &s = testdb::server();
    testdb::write_file(dir_.file("vorn.conf"), "# test database\nDB_Host 127.0.0.1;" + s.socket + "\nDB_Database " +
                                                   s.name + "\nDB_User " + s.user + "\nDB_Pass " + s.pass +
                                                   "\nDB_Port " + s.port + "\n");
    for (const char *t : {"settings", "vorn_clusters", "vorn_processes"}) db_.exec(std::string("DELETE FROM ") + t);
    for (const std::string &t : e2e::collection_tables()) db_.exec("DELETE FROM " + t);
    setting("vorn_logfile", dir_.file("collector.log"));
    setting("log_verbosity", "3");
  }

  void setting(const std::string &name, const std::string &value) {
    db_.exec("REPLACE INTO settings (name, value) VALUES ('" + name + "', '" + value + "')");
  }

  // The cluster row of id for sim: short time-outs, so a silent master ends
  // the run within seconds, and `retries` tries per master call.
  void cluster_row(int id, const SimCluster &sim, const std::string &kpd_timeout = "2",
                   const std::string &retries = "2") {
    db_.exec("REPLACE INTO vorn_clusters (clusterid, clustername, vek_envdir, hib_timeout, kpd_timeout, "
             "kpd_job_timeout, kpd_job_retries, max_nonjob_runtime) VALUES (" +
             std::to_string(id) + ", 'harbour', '" + sim.envdir + "', '1', '" + kpd_timeout + "', '2', '" + retries +
             "', 600)");
  }

  // tessard with args, on the cluster's client host name. More than one
  // command line starts that many runs at the same instant.
  std::vector<RunResult> run_together(const SimCluster &sim, const std::vector<std::string> &args) {
    std::string cmd = "cd '" + dir_.path() + "' && export VIRTUAL_HOSTNAME='" + sim.client_host + "' && { ";
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string n = std::to_string(i);
      cmd += "{ '" TESSARD_BINARY "' " + args[i] + " >'" + dir_.file("out" + n) + "' 2>'" + dir_.file("err" + n) +
             "'; echo $? >'" + dir_.file("status" + n) + "'; } & ";
    }
    cmd += "wait; }";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::vector<RunResult> out;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string n = std::to_string(i);
      out.push_back({std::atoi(testdb::read_file(dir_.file("status" + n)).c_str()),
                     testdb::read_file(dir_.file("out" + n)), testdb::read_file(dir_.file("err" + n))});
    }
    return out;
  }
  RunResult run(const SimCluster &sim, const std::string &args) { return run_together(sim, {args})[0]; }

  // Checks every table of cluster id against what the model should give.
  void expect_tables(int id, const vek_sim::Cluster &model) {
    const e2e::TableRows want = e2e::expected_rows(model);
    const e2e::TableRows got = e2e::database_rows(db_, id);
    for (const std::string &t : e2e::collection_tables()) {
      SCOPED_TRACE(t);
      EXPECT_EQ(got.at(t), want.at(t));
    }
  }
  // What a complete run leaves beside the tables: no registration, and the
  // run-time record.
  void expect_complete_run(int id, const RunResult &r) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM vorn_processes"), "0");
    EXPECT_TRUE(std::regex_match(db_.scalar("SELECT value FROM settings WHERE name = 'vorn_update_time_tessas_" +
                                            std::to_string(id) + "'"),
                                 std::regex("EndDate:\\d{4}-\\d\\d-\\d\\d_\\d\\d:\\d\\d:\\d\\d Runtime:\\d+\\.\\d\\d")));
  }

  // One row of cluster id in each table, present, that no cluster record
  // gives: a run that collects removes it, a run that stops keeps it.
  void plant_rows(int id) {
    const std::string v = "(" + std::to_string(id) + ", 'planted', ";
    db_.exec("INSERT INTO vorn_guarantee_pool (clusterid, name, present) VALUES " + v + "1)");
    db_.exec("INSERT INTO vorn_guarantee_pool_hosts (clusterid, name, host, present) VALUES " + v + "'h', 1)");
    db_.exec("INSERT INTO vorn_guarantee_pool_distribution (clusterid, name, consumer, present) VALUES " + v +
             "'c', 1)");
    db_.exec("INSERT INTO vorn_guarantee_pool_loan_queues (clusterid, name, queue, present) VALUES " + v + "'q', 1)");
    db_.exec("INSERT INTO vorn_service_class (clusterid, name, present) VALUES " + v + "1)");
    db_.exec("INSERT INTO vorn_service_class_goals (clusterid, name, goal_seq, present) VALUES " + v + "0, 1)");
    db_.exec("INSERT INTO vorn_service_class_access_control (clusterid, name, acl_type, acl_member, present) "
             "VALUES " + v + "1, 'm', 1)");
    db_.exec("INSERT INTO vorn_service_class_groups (clusterid, name, user_or_group, present) VALUES " + v +
             "'g', 1)");
  }

  testdb::TempDir dir_;
  testdb::Conn db_;
};

// The small example with its reply version replaced (and the feature bits a
// master of that version sends).
json small_cluster_at(int version) {
  json c = read_json(small_example());
  c["reply"] = {{"version", version}, {"reserved2", version >= 34 ? 3 : 0}};
  return c;
}

TEST_F(CollectRunTest, EveryTableHoldsTheClusterAtEachReplyVersion) {
  // 34 is the ctest fixture's cluster; older masters leave out minimum goal
  // values (before 15), control entries (before 17), access control and
  // auto-attach (before 24) and the pools' retain (before 25).
  for (int version : {14, 24, 34}) {
    SCOPED_TRACE("reply version " + std::to_string(version));
    SetUp();
    std::unique_ptr<OwnSim> own;
    SimCluster sim;
    vek_sim::Cluster model;
    if (version == 34) {
      sim = fixture_sim();
      model = load_model(small_example());
    } else {
      own = std::make_unique<OwnSim>(small_cluster_at(version));
      sim = own->sim();
      model = own->model();
    }
    ASSERT_EQ(model.version, version);
    sim.clear_log();
    cluster_row(17, sim);
    const RunResult r = run(sim, "-C 17");
    expect_complete_run(17, r);
    EXPECT_EQ(r.err, "");
    expect_tables(17, model);
    // The road: the master's name from the local daemon, then one connection
    // per query to the master.
    EXPECT_EQ(sim.outcomes("master_name"), std::vector<std::string>{sim.client_host + " ok"});
    EXPECT_EQ(sim.outcomes("pool"), std::vector<std::string>{model.master + " ok"});
    EXPECT_EQ(sim.outcomes("service_class"), std::vector<std::string>{model.master + " ok"});
  }
}

TEST_F(CollectRunTest, SweepRemovesWhatTheClusterDroppedAndLeavesOtherClustersAlone) {
  const SimCluster full = fixture_sim();
  const vek_sim::Cluster full_model = load_model(small_example());
  cluster_row(51, full);
  cluster_row(52, full);
  expect_complete_run(52, run(full, "-C 52"));
  expect_complete_run(51, run(full, "-C 51"));
  expect_tables(51, full_model);

  // The same cluster a while later: classes and pools gone, a class lost a
  // goal and an access-control entry, a pool lost hosts, a consumer and a
  // loan queue.
  json c = read_json(small_example());
  json classes = json::array();
  for (json cls : c["service_classes"]) {
    if (cls["name"] == "interactive") {
      cls["goals"].erase(1);
      classes.push_back(cls);
    } else if (cls["name"] == "chip_design") {
      cls["access_control"] = "QUEUES[normal] USERS[eda]";
      classes.push_back(cls);
    }
  }
  c["service_classes"] = classes;
  json pools = json::array();
  for (json p : c["pools"]) {
    if (p["name"] == "slots_eda") {
      p["hosts"] = {"hc01"};
      p["loan_queues"] = {"night"};
      p["consumers"].erase(1);
      pools.push_back(p);
    } else if (p["name"] == "res_licenses" || p["name"] == "hosts_gpu") {
      pools.push_back(p);
    }
  }
  c["pools"] = pools;
  OwnSim smaller(c);
  cluster_row(51, smaller.sim());
  expect_complete_run(51, run(smaller.sim(), "-C 51"));
  expect_tables(51, smaller.model());
  EXPECT_EQ(e2e::table_rows(db_, "vorn_guarantee_pool_hosts", 51),
            (std::vector<std::string>{"hosts_gpu|gpu01|1", "hosts_gpu|gpu02|1", "hosts_gpu|gpu03|1",
                                      "hosts_gpu|gpu04|1", "slots_eda|hc01|1"}));
  // Cluster 52 kept every row of the full cluster.
  expect_tables(52, full_model);
}

TEST_F(CollectRunTest, HowARunEndsWhenTheMasterMisbehaves) {
  constexpr int kId = 61;
  const std::string busy_wait = "Batch system concurrent query limit exceeded ... retrying in 1 second(s).\n";
  struct Case {
    const char *name;
    json rules;
    const char *kpd_timeout;
    int status;
    std::string want_out;                  // standard output, exactly
    std::vector<std::string> want_err;     // found in standard error, in this order
    bool pools_collected, classes_collected;
    std::map<std::string, std::vector<std::string>> want_requests;  // op -> "host outcome" in order
  } cases[] = {
      {"busy answers are retried after the wait",
       json::parse(R"([{"op": "pool", "action": "busy", "code": 628, "times": 1},
                       {"op": "service_class", "action": "busy", "code": 230, "times": 1}])"),
       "2", 0, "", {busy_wait, busy_wait}, true, true,
       {{"pool", {"hm01 busy 628", "hm01 ok"}}, {"service_class", {"hm01 busy 230", "hm01 ok"}}}},
      {"refused handshake, two tries",
       json::parse(R"([{"op": "handshake", "action": "refuse", "code": 65}])"), "2", 255,
       "TESSARD: vkb_guaranteedResourcePoolInfo() failedfor clustername:'harbour', clusterid:'61', vkerrno:'0' "
       "(Error 0), vkberrno:'65' (Connection refused by server)\n",
       {"VEK is down. Please wait ..."}, false, false,
       {{"handshake", {"hm01 refused 65", "hm01 refused 65"}}, {"pool", {}}}},
      {"silent master, short receive time-out",
       json::parse(R"([{"op": "pool", "action": "silent"}])"), "1", 255,
       "TESSARD: vkb_guaranteedResourcePoolInfo() failedfor clustername:'harbour', clusterid:'61', vkerrno:'12' "
       "(Communication time out), vkberrno:'53' (Failed in an VEK library call: Communication time out)\n",
       {}, false, false, {{"pool", {"hm01 silent"}}, {"service_class", {}}}},
      {"service class reply cut mid-body",
       json::parse(R"([{"op": "service_class", "action": "cut", "bytes": 60}])"), "2", 255,
       "TESSARD: vkb_serviceClassInfo() failed for clustername:'harbour', clusterid:'61', vkerrno:'2' (Failed in "
       "sending/receiving a message: Connection reset by peer), vkberrno:'53' (Failed in an VEK library call: "
       "Failed in sending/receiving a message: Connection reset by peer)\n",
       {}, true, false, {{"pool", {"hm01 ok"}}, {"service_class", {"hm01 cut after 60 bytes"}}}},
      {"the local daemon names another host as master",
       json::parse(R"([{"op": "master_name", "action": "wrong_master", "to": "hm02", "times": 1}])"), "2", 0, "",
       {}, true, true,
       {{"master_name", {"harbour-poller wrong master hm02", "hm02 ok"}},
        {"pool", {"hm01 ok"}}, {"service_class", {"hm01 ok"}}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    json cluster = read_json(small_example());
    cluster["behaviour"] = c.rules;
    OwnSim own(cluster);
    const vek_sim::Cluster model = own.model();
    cluster_row(kId, own.sim(), c.kpd_timeout, "2");
    plant_rows(kId);
    const e2e::TableRows before = e2e::database_rows(db_, kId);

    const RunResult r = run(own.sim(), "-C " + std::to_string(kId));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.out, c.want_out);
    size_t at = 0;
    for (const std::string &text : c.want_err) {
      const size_t found = r.err.find(text, at);
      EXPECT_NE(found, std::string::npos) << "missing \"" << text << "\" in: " << r.err.substr(at);
      if (found != std::string::npos) at = found + text.size();
    }
    EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM vorn_processes"), "0") << "registration left behind";

    const e2e::TableRows want = e2e::expected_rows(model);
    const e2e::TableRows got = e2e::database_rows(db_, kId);
    for (size_t i = 0; i < e2e::collection_tables().size(); ++i) {
      const std::string &t = e2e::collection_tables()[i];
      SCOPED_TRACE(t);
      const bool collected = i < 4 ? c.pools_collected : c.classes_collected;
      EXPECT_EQ(got.at(t), collected ? want.at(t) : before.at(t));
    }
    if (c.status == 0) expect_complete_run(kId, r);
    for (const auto &[op, outcomes] : c.want_requests) EXPECT_EQ(own.sim().outcomes(op), outcomes) << op;
  }
}

TEST_F(CollectRunTest, ReadOnlyRunQueriesTheClusterAndWritesNothing) {
  const SimCluster sim = fixture_sim();
  cluster_row(71, sim);
  plant_rows(71);
  auto whole_database = [this] {
    std::string state;
    for (const auto &row : db_.query("SHOW TABLES")) {
      const std::string table = row[0].value_or("");
      const auto sum = db_.query("CHECKSUM TABLE " + table);
      state += table + ":" + db_.scalar("SELECT COUNT(*) FROM " + table) + ":" +
               (sum.empty() ? "?" : sum[0][1].value_or("null")) + "\n";
    }
    return state;
  };
  const std::string before = whole_database();
  sim.clear_log();
  for (const char *flag : {"-R", "--read-only"}) {
    SCOPED_TRACE(flag);
    const RunResult r = run(sim, std::string("-C 71 ") + flag);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(whole_database(), before);
  }
  // Both runs asked the master for both sets.
  EXPECT_EQ(sim.outcomes("pool"), (std::vector<std::string>{"hm01 ok", "hm01 ok"}));
  EXPECT_EQ(sim.outcomes("service_class"), (std::vector<std::string>{"hm01 ok", "hm01 ok"}));
}

TEST_F(CollectRunTest, OfTwoRunsStartedTogetherExactlyOneCollects) {
  // The pool reply comes late, so the first run to register is still busy
  // when the other one checks the registry.
  json c = read_json(small_example());
  c["behaviour"] = json::parse(R"([{"op": "pool", "action": "delay", "ms": 1500}])");
  OwnSim own(c);
  cluster_row(81, own.sim());
  const std::vector<RunResult> r = run_together(own.sim(), {"-C 81", "-C 81"});
  ASSERT_EQ(r.size(), 2u);
  const int winner = r[0].status == 0 ? 0 : 1;
  const RunResult &won = r[winner], &lost = r[1 - winner];
  expect_complete_run(81, won);
  EXPECT_EQ(lost.status, 255) << lost.out << lost.err;
  EXPECT_EQ(lost.out, "TESSARD: Can not continue. A running process was detected\n");
  EXPECT_EQ(own.sim().outcomes("pool").size(), 1u);
  EXPECT_EQ(own.sim().outcomes("service_class").size(), 1u);
  expect_tables(81, own.model());
}

TEST_F(CollectRunTest, ThousandsOfLongWindowGoalsGoOutInSeveralStatementsEach) {
  // Three classes of 1,000 goals with windows of 120 characters: each class's
  // goals take several statements of the batched insert.
  json c = read_json(small_example());
  json classes = json::array();
  for (int k = 0; k < 3; ++k) {
    json goals = json::array();
    for (int i = 0; i < 1000; ++i) {
      std::string window = "window-" + std::to_string(k) + "-" + std::to_string(i) + "-";
      window += std::string(120 - window.size(), 'w');
      goals.push_back({{"type", "velocity"}, {"window", window}, {"state", 1 | (i % 2 ? 4 : 8)},
                       {"config", i}, {"actual", i / 2}, {"optimum", i + 1}, {"min_config", i % 7}});
    }
    classes.push_back({{"name", "wide_" + std::to_string(k)}, {"priority", 10 + k}, {"user_groups", "all"},
                       {"description", "many goals"}, {"goals", goals}});
  }
  c["service_classes"] = classes;
  OwnSim own(c);
  cluster_row(91, own.sim());
  setting("log_verbosity", "5");
  const RunResult r = run(own.sim(), "-C 91");
  expect_complete_run(91, r);
  expect_tables(91, own.model());
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM vorn_service_class_goals WHERE clusterid = 91"), "3000");

  // Count the goal statements per class in the debug log.
  std::map<std::string, int> statements;
  std::istringstream log(testdb::read_file(dir_.file("collector.log")));
  const std::regex goal_statement("db_insert SQL \\d+:'INSERT INTO vorn_service_class_goals .*? VALUES  \\('91', '(wide_\\d)'");
  for (std::string line; std::getline(log, line);) {
    std::smatch m;
    if (std::regex_search(line, m, goal_statement)) ++statements[m[1]];
  }
  for (const char *name : {"wide_0", "wide_1", "wide_2"}) {
    SCOPED_TRACE(name);
    // 1,000 rows of about 190 characters: at least 190,000 / 49,152 statements.
    EXPECT_GE(statements[name], 4);
  }
}

}  // namespace
