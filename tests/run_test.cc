// The tessard program end to end against the throwaway server: the gates of
// a run, their exit statuses and messages, the registration's lifetime and
// read-only runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <iostream>
#include <string>
#include <vector>

#include "batch/wire_writer_test_util.h"
#include "tests/test_db.h"

namespace {

struct RunResult {
  int status;
  std::string out, err;
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const testdb::ServerInfo &s = testdb::server();
    testdb::write_file(dir_.file("vorn.conf"), "# test database\nDB_Host 127.0.0.1;" + s.socket +
                                                   "\nDB_Database " + s.name + "\nDB_User " + s.user +
                                                   "\nDB_Pass " + s.pass + "\nDB_Port " + s.port + "\n");
    for (const char *t : {"settings", "vorn_clusters", "vorn_processes", "vorn_guarantee_pool",
                          "vorn_service_class"})
      check_.exec(std::string("DELETE FROM ") + t);
    setting("vorn_logfile", log_path());
    check_.exec("INSERT INTO vorn_clusters (clusterid, clustername, vek_envdir, max_nonjob_runtime) VALUES "
                "(41, 'east', '" + dir_.path() + "', 300)");
  }
  void setting(const std::string &name, const std::string &value) {
    check_.exec("REPLACE INTO settings (name, value) VALUES ('" + name + "', '" + value + "')");
  }
  std::string log_path() const { return dir_.file("collector.log"); }
  std::string log() const { return testdb::read_file(log_path()); }

  // prefix runs the program through another command (for instance one that
  // drops privileges, or env).
  RunResult run(const std::string &args, const std::string &cwd = "", const std::string &prefix = "",
                const char *binary = TESSARD_BINARY) {
    const std::string where = cwd.empty() ? dir_.path() : cwd;
    std::string cmd = "cd '" + where + "' && exec " + prefix + " " + binary + " " + args + " >'" +
                      dir_.file("out") + "' 2>'" + dir_.file("err") + "'";
    int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, testdb::read_file(dir_.file("out")),
            testdb::read_file(dir_.file("err"))};
  }

  // A fingerprint of every table of the database.
  std::string database_state() {
    std::string state;
    for (const auto &row : check_.query("SHOW TABLES")) {
      const std::string table = row[0].value_or("");
      state += table + ":" + check_.scalar("SELECT COUNT(*) FROM " + table) + ":";
      auto sum = check_.query("CHECKSUM TABLE " + table);
      state += sum.empty() ? "?" : sum[0][1].value_or("null");
      state += "\n";
    }
    return state;
  }

  // The test build of the program, with the master's answers taken from
  // master_ (see answer) and env_ added to its environment.
  RunResult run_with_master(const std::string &args, const std::string &env = "") {
    return run(args, "", "env TESSARD_TEST_MASTER_DIR='" + master_.path() + "' " + env, TESSARD_FAKE_MASTER_BINARY);
  }
  // The master's answer to operation op: answer code, reply version and
  // feature bits, body.
  void answer(unsigned op, int code, const std::vector<char> &body = {}) {
    vkb_wire::Writer w;
    w.i32(code).i32(34).i32(0);
    std::vector<char> bytes = w.bytes();
    bytes.insert(bytes.end(), body.begin(), body.end());
    testdb::write_file(master_.file(std::to_string(op)), std::string(bytes.begin(), bytes.end()));
  }
  static std::vector<char> empty_list() { return vkb_wire::Writer().i32(0).bytes(); }
  // A vek.conf the batch library starts with.
  void write_vek_conf(const std::string &dir) {
    testdb::write_file(dir + "/vek.conf", "# sample cluster\nVEK_ENABLE_ORN=N\nVEK_CONFDIR=" + dir + "\nVKB_SHAREDIR=" +
                                              dir + "\nVEK_MASTER_LIST=\"hosta hostb\"\n");
  }
  // Where each text of want occurs in text, in this order.
  static void expect_in_order(const std::string &text, const std::vector<std::string> &want) {
    size_t at = 0;
    for (const std::string &line : want) {
      SCOPED_TRACE(line);
      const size_t found = text.find(line, at);
      ASSERT_NE(found, std::string::npos) << text.substr(at);
      at = found + line.size();
    }
  }

  testdb::TempDir dir_;
  testdb::TempDir master_;
  testdb::Conn check_;
};

constexpr unsigned kPoolOp = 135;
constexpr unsigned kServiceClassOp = 97;

// The statements of one step as the debug lines show them.
std::vector<std::string> step_statements(const std::vector<std::string> &tables, int cluster) {
  std::vector<std::string> out;
  const std::string id = std::to_string(cluster);
  for (const std::string &t : tables) out.push_back("UPDATE " + t + " SET present='0' WHERE clusterid = '" + id + "';");
  for (const std::string &t : tables)
    out.push_back("DELETE FROM " + t + " WHERE present='0' AND clusterid = '" + id + "';");
  return out;
}

const std::vector<std::string> kPoolTables = {"vorn_guarantee_pool", "vorn_guarantee_pool_hosts",
                                              "vorn_guarantee_pool_distribution", "vorn_guarantee_pool_loan_queues"};
const std::vector<std::string> kClassTables = {"vorn_service_class", "vorn_service_class_goals",
                                               "vorn_service_class_access_control", "vorn_service_class_groups"};

// One row in each of the eight tables for the cluster.
void fill_tables(testdb::Conn &db, int cluster) {
  const std::string id = std::to_string(cluster);
  for (const std::string &t : kPoolTables) db.exec("DELETE FROM " + t);
  for (const std::string &t : kClassTables) db.exec("DELETE FROM " + t);
  db.exec("INSERT INTO vorn_guarantee_pool (clusterid, name, present) VALUES (" + id + ", 'p', 1)");
  db.exec("INSERT INTO vorn_guarantee_pool_hosts (clusterid, name, host, present) VALUES (" + id + ", 'p', 'h', 1)");
  db.exec("INSERT INTO vorn_guarantee_pool_distribution (clusterid, name, consumer, present) VALUES (" + id +
          ", 'p', 'c', 1)");
  db.exec("INSERT INTO vorn_guarantee_pool_loan_queues (clusterid, name, queue, present) VALUES (" + id +
          ", 'p', 'q', 1)");
  db.exec("INSERT INTO vorn_service_class (clusterid, name, present) VALUES (" + id + ", 's', 1)");
  db.exec("INSERT INTO vorn_service_class_goals (clusterid, name, goal_seq, present) VALUES (" + id + ", 's', 0, 1)");
  db.exec("INSERT INTO vorn_service_class_access_control (clusterid, name, acl_type, acl_member, present) VALUES (" +
          id + ", 's', 1, 'm', 1)");
  db.exec("INSERT INTO vorn_service_class_groups (clusterid, name, user_or_group, present) VALUES (" + id +
          ", 's', 'g', 1)");
}

// Rows of the cluster in each of the eight tables, "n,n,n,n,n,n,n,n".
std::string row_counts(testdb::Conn &db, int cluster) {
  std::string out;
  for (const auto *tables : {&kPoolTables, &kClassTables})
    for (const std::string &t : *tables)
      out += (out.empty() ? "" : ",") + db.scalar("SELECT COUNT(*) FROM " + t + " WHERE clusterid=" +
                                                 std::to_string(cluster));
  return out;
}

constexpr const char *kInitFailure = "TESSARD: vkb_init() failedfor clustername:'east', clusterid:'41', vkerrno:'";

TEST_F(RunTest, GatesStopTheRunWithTheirMessages) {
  struct Case {
    const char *name;
    std::vector<std::string> sql;
    std::string want_out;   // exact standard output
    const char *want_log;   // in the log file, or null
    const char *want_rows;  // vorn_processes rows afterwards
  } cases[] = {
      {"collection disabled",
       {"REPLACE INTO settings VALUES ('vorn_collection_enabled', 'off')"},
       "TESSARD: Data collection is currently disabled! Exiting\n", nullptr, "0"},
      {"system collection disabled, logged at level 3",
       {"REPLACE INTO settings VALUES ('vorn_system_collection_enabled', '0')",
        "REPLACE INTO settings VALUES ('log_verbosity', '3')"},
       "", "TESSARD: Data collection is currently disabled! Exiting\n", "0"},
      {"another run is registered",
       {"INSERT INTO vorn_processes VALUES (4242, 'TESSARD', 41, NOW())"},
       "TESSARD: Can not continue. A running process was detected\n", nullptr, "1"},
      {"cluster disabled",
       {"UPDATE vorn_clusters SET disabled='on' WHERE clusterid=41"},
       "", "FATAL: Your cluster is disabled. Please enable the cluster before proceding.\n", "1"},
      {"cluster row missing", {"DELETE FROM vorn_clusters"}, "ERROR: Cluster Not Found in Database\n", nullptr, "0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const std::string &s : c.sql) check_.exec(s);
    RunResult r = run("-C 41");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.want_out);
    if (c.want_log) {
      EXPECT_NE(log().find(c.want_log), std::string::npos) << log();
    }
    EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_processes"), c.want_rows);
  }
}

TEST_F(RunTest, RegistrationOfAnotherRunIsLeftAlone) {
  check_.exec("INSERT INTO vorn_processes VALUES (4242, 'TESSARD', 41, NOW())");
  run("-C 41");
  EXPECT_EQ(check_.scalar("SELECT pid FROM vorn_processes"), "4242");
}

TEST_F(RunTest, DisabledClusterLeavesTheRunsRegistrationBehind) {
  check_.exec("UPDATE vorn_clusters SET disabled='ON' WHERE clusterid=41");
  RunResult r = run("-C 41");
  EXPECT_EQ(r.status, 255);
  std::string pid = check_.scalar("SELECT pid FROM vorn_processes WHERE taskname='TESSARD' AND taskid=41");
  EXPECT_NE(pid, "<none>");
  EXPECT_NE(pid, std::to_string(getpid()));
}

TEST_F(RunTest, RunRegistersThenDeregistersWhenTheBatchLibraryFails) {
  RunResult r = run("-d -C 41");
  EXPECT_EQ(r.status, 255);
  // The library failure is not a FATAL message: it reaches standard output
  // without a time stamp.
  EXPECT_NE(r.out.find(std::string("\n") + kInitFailure), std::string::npos) << r.out;
  // Registered during the run, with the run's pid, and removed again.
  size_t reg = r.out.find("REPLACE INTO vorn_processes (pid, taskname, taskid, heartbeat) VALUES ('");
  size_t upd = r.out.find("UPDATE vorn_processes SET pid=");
  size_t del = r.out.find("DELETE FROM vorn_processes WHERE taskid='41' AND taskname='TESSARD'");
  ASSERT_NE(reg, std::string::npos);
  ASSERT_NE(upd, std::string::npos);
  ASSERT_NE(del, std::string::npos);
  EXPECT_LT(reg, upd);
  EXPECT_LT(upd, del);
  EXPECT_LT(del, r.out.find(kInitFailure));
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_processes"), "0");
}

// The cluster directory holds a vek.conf that the batch library accepts: the
// run gets past the library start-up and the configuration check and stops
// at the first master call. Unusable files stop it at the start-up instead.
// Either way the run's registration is gone afterwards and the collection
// tables are untouched (no mark ran).
TEST_F(RunTest, ClusterConfigurationDecidesHowFarTheRunGets) {
  const std::string valid = "# sample cluster\nVEK_ENABLE_ORN=N\nVEK_CONFDIR=" + dir_.path() +
                            "\nVKB_SHAREDIR=" + dir_.path() + "\nVEK_MASTER_LIST=\"hosta hostb\"\n";
  std::string no_share_dir;
  for (const char *line : {"VEK_ENABLE_ORN=N\n", "VEK_CONFDIR=/tmp\n", "VEK_MASTER_LIST=\"hosta\"\n"})
    no_share_dir += line;
  // Root reads a file of mode 000 anyway; the run then goes without the
  // capabilities that let it (where this machine allows dropping them).
  const std::string drop_read_override =
      geteuid() == 0 ? "setpriv --bounding-set=-dac_override,-dac_read_search" : "";
  const bool can_make_unreadable =
      drop_read_override.empty() || std::system((drop_read_override + " true >/dev/null 2>&1").c_str()) == 0;
  const std::string pool_failure =
      "TESSARD: vkb_guaranteedResourcePoolInfo() failedfor clustername:'east', clusterid:'41', vkerrno:'";
  struct Case {
    const char *name;
    std::string content;
    mode_t mode;
    std::string prefix;
    std::string want_start;  // standard output begins with it
  } cases[] = {
      {"valid", valid, 0600, "", pool_failure},
      {"unreadable", valid, 0000, drop_read_override,
       "TESSARD: vkb_init() failedfor clustername:'east', clusterid:'41', vkerrno:'24' (Unable to open file "
       "vek.conf), vkberrno:'53' (Failed in an VEK library call: Unable to open file vek.conf)\n"},
      {"no share directory", no_share_dir, 0600, "",
       "TESSARD: vkb_init() failedfor clustername:'east', clusterid:'41', vkerrno:'0' (Error 0), vkberrno:'57' "
       "(VKB_SHAREDIR not defined)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode == 0000 && !can_make_unreadable) {
      std::cerr << "unreadable vek.conf not checked: root cannot drop its read capabilities here\n";
      continue;
    }
    SetUp();
    check_.exec("INSERT INTO vorn_guarantee_pool (clusterid, name, present) VALUES (41, 'kept', 1)");
    const std::string conf = dir_.file("vek.conf");
    ::unlink(conf.c_str());
    testdb::write_file(conf, c.content);
    ASSERT_EQ(::chmod(conf.c_str(), c.mode), 0);
    RunResult r = run("-C 41", "", c.prefix);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out.rfind(c.want_start, 0), 0u) << r.out << r.err;
    EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_processes"), "0");
    EXPECT_EQ(check_.scalar("SELECT present FROM vorn_guarantee_pool WHERE clusterid=41"), "1");
    ::chmod(conf.c_str(), 0600);
  }
  // With debug lines: registered, both library calls passed, then removed
  // before the pool query's message.
  SetUp();
  testdb::write_file(dir_.file("vek.conf"), valid);
  RunResult r = run("-d -C 41");
  EXPECT_EQ(r.status, 255);
  const size_t reg = r.out.find("REPLACE INTO vorn_processes (pid, taskname, taskid, heartbeat) VALUES ('");
  const size_t query = r.out.find("TESSARD: query guaranteed ResourcePool Info");
  const size_t del = r.out.find("DELETE FROM vorn_processes WHERE taskid='41' AND taskname='TESSARD'");
  const size_t failure = r.out.find("\n" + pool_failure);
  ASSERT_NE(reg, std::string::npos) << r.out;
  ASSERT_NE(query, std::string::npos) << r.out;
  ASSERT_NE(del, std::string::npos) << r.out;
  ASSERT_NE(failure, std::string::npos) << r.out;
  EXPECT_LT(reg, query);
  EXPECT_LT(query, del);
  EXPECT_LT(del, failure);
  EXPECT_EQ(r.out.find("Unable to read VEK config file"), std::string::npos);
  EXPECT_EQ(r.out.find("UPDATE vorn_guarantee_pool"), std::string::npos);

  // The debug lines of the configuration, the connection and the gates, in
  // the order the run reaches them (the cluster row leaves every column but
  // the name, the directory and max_nonjob_runtime at its default).
  const std::string expected[] = {
      "DEBUG: The Log_FullSQL is 0\n",
      "DEBUG: version3 '0'\n",
      "ODBC: Connected to ODBC DSN 'kolva' on '127.0.0.1;",
      "DEBUG: The Kolva poller_interval is 300 seconds\n",
      "DEBUG: The vorn_path_logfile is " + log_path() + "\n",
      "DEBUG: The vorn_base_interval is 60 seconds\n",
      "DEBUG: The vorn_job_major_timing is 60 seconds\n",
      "DEBUG: The vek_envdir variable is " + dir_.path() + "\n",
      "DEBUG: The hib_timeout variable is 10\n",
      "DEBUG: The kpd_timeout variable is 10\n",
      "DEBUG: The kpd_job_timeout variable is 1\n",
      "DEBUG: The kpd_job_retries variable is 1\n",
      "DEBUG: The vorn_job_minor_timing is 15 seconds\n",
      "DEBUG: The max_job_runtime is 300 seconds\n",
      "DEBUG: The max_nonjob_runtime is 300 seconds\n",
      "DEBUG: The cluster_timezone is \n",
      "DEBUG: The clustername is east\n",
      "Checking for Remote Poller\n",
      "Poller UTC Time Offset is '",
      "DEBUG: NOT Adjusting TimeZone as Server and Client Match\n",
      "SELECT disabled FROM vorn_clusters WHERE clusterid = 41",
      "Updating process entry for TESSARD taskid: 41 : pid=",
      "SELECT value FROM settings WHERE name='vorn_short_hostname' and value='on'",
      "TESSARD: About to obtain GSLA information\n",
      "TESSARD: query guaranteed ResourcePool Info\n",
  };
  size_t at = 0;
  for (const std::string &line : expected) {
    SCOPED_TRACE(line);
    const size_t found = r.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << r.out.substr(at);
    at = found + line.size();
  }
}

TEST_F(RunTest, ReadOnlyRunWritesNothing) {
  // A stale registration of no live collector: a normal run would replace it.
  check_.exec("INSERT INTO vorn_processes VALUES (999999, 'TESSARD', 41, NOW() - INTERVAL 1 DAY)");
  check_.exec("INSERT INTO vorn_guarantee_pool (clusterid, name, present) VALUES (41, 'p', 1)");
  std::string before = database_state();
  RunResult r = run("-R -C 41");
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find(kInitFailure), std::string::npos) << r.out;
  EXPECT_EQ(database_state(), before);
  EXPECT_EQ(check_.scalar("SELECT pid FROM vorn_processes"), "999999");
}

// The test build searches a directory of the test's instead of /etc, so a
// machine's own /etc/vorn.conf cannot change the outcome; the program itself
// is checked against /etc only where that file does not exist.
TEST_F(RunTest, MissingConfigFileIsReportedPerAttempt) {
  testdb::TempDir empty, system_dir;
  struct Case {
    const char *name;
    const char *binary;
    std::string prefix, system_file;
  } cases[] = {
      {"test build", TESSARD_FAKE_MASTER_BINARY,
       "env TESSARD_TEST_SYSTEM_CONF_DIR='" + system_dir.path() + "/' TESSARD_TEST_MASTER_DIR='" + master_.path() +
           "'",
       system_dir.file("vorn.conf")},
      {"program", TESSARD_BINARY, "", "/etc/vorn.conf"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.binary == std::string(TESSARD_BINARY) && ::access("/etc/vorn.conf", F_OK) == 0) {
      std::cerr << "the program's /etc/vorn.conf attempt not checked: this machine has that file\n";
      continue;
    }
    RunResult r = run("-C 41", empty.path(), c.prefix, c.binary);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out.rfind("ERROR: Could not open config file [vorn.conf]\n"
                          "ERROR: Could not open config file [" + c.system_file + "]\n",
                          0),
              0u)
        << r.out;
  }
}

TEST_F(RunTest, UnknownDirectiveIsWarnedAndSkipped) {
  testdb::write_file(dir_.file("vorn.conf"), testdb::read_file(dir_.file("vorn.conf")) + "Bogus_Key 12\n");
  RunResult r = run("-S -C 41");
  EXPECT_EQ(r.out.rfind("VORN: Using database config file [vorn.conf]\n"
                        "WARNING: Unrecongized directive: Bogus_Key=12 in vorn.conf\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find(kInitFailure), std::string::npos);
}

// A master with no pools and no classes (both error numbers 0): the run
// says so, still marks and sweeps both families for its cluster, records
// its time and ends with 0. Another cluster's rows stay.
TEST_F(RunTest, MasterWithNothingEmptiesTheClustersTables) {
  write_vek_conf(dir_.path());
  fill_tables(check_, 41);
  check_.exec("INSERT INTO vorn_guarantee_pool (clusterid, name, present) VALUES (99, 'other', 1)");
  answer(kPoolOp, 0, empty_list());
  answer(kServiceClassOp, 0, empty_list());
  RunResult r = run_with_master("-d -C 41");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> want = {"TESSARD: query guaranteed ResourcePool Info\n",
                                   "TESSARD: No Guaranteed Resource Pool found\n",
                                   "TESSARD: pre-stage records for Guarantee Resource Pool deletion\n"};
  for (const std::string &st : step_statements(kPoolTables, 41)) want.push_back(st);
  want.push_back("TESSARD: query Service Class Info\n");
  want.push_back("TESSARD: No Service Class found\n");
  want.push_back("TESSARD: pre-stage records for Service Classes deletion\n");
  for (const std::string &st : step_statements(kClassTables, 41)) want.push_back(st);
  want.push_back("REPLACE INTO settings (name,value) VALUES ('vorn_update_time_tessas_41',CONCAT('EndDate:', "
                 "REPLACE(CONVERT_TZ(NOW(), 'SYSTEM', 'SYSTEM'), ' ', '_'), ' Runtime:");
  want.push_back("DELETE FROM vorn_processes WHERE taskid='41' AND taskname='TESSARD'");
  expect_in_order(r.out, want);
  EXPECT_EQ(r.out.find("Update guaranteed"), std::string::npos);
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  EXPECT_EQ(row_counts(check_, 41), "0,0,0,0,0,0,0,0");
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_guarantee_pool WHERE clusterid=99"), "1");
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_processes"), "0");
  EXPECT_EQ(check_.scalar("SELECT LEFT(value, 8) FROM settings WHERE name='vorn_update_time_tessas_41'"),
            "EndDate:");
}

// A pool reported as a resource pool (type 3) gets no host rows, so the
// host rows of its earlier type go in the sweep.
TEST_F(RunTest, PoolThatBecameAResourcePoolLosesItsHostRows) {
  write_vek_conf(dir_.path());
  fill_tables(check_, 41);
  check_.exec("INSERT INTO vorn_guarantee_pool (clusterid, name, poolType, present) VALUES (41, 'gp', 'slots', 1)");
  check_.exec("INSERT INTO vorn_guarantee_pool_hosts (clusterid, name, host, present) VALUES (41, 'gp', 'h1', 1), "
              "(41, 'gp', 'h2', 1)");
  vkb_wire::Writer pools;
  pools.i32(1).open();
  pools.str("gp").str("").i32(3).str("lic").i32(0).i32(0).i32(5).i32(2).i32(4).i32(1);
  pools.i32(0).str("").str("rusage[lic=1]").i32(2).str("h1").str("h2").i32(0).i32(0).i32(0);
  pools.i32(0).i32(0).i32(0);  // no per-host entries, no pairs, retain
  pools.close();
  answer(kPoolOp, 0, pools.bytes());
  answer(kServiceClassOp, 0, empty_list());
  RunResult r = run_with_master("-C 41");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(check_.scalar("SELECT CONCAT(name, '|', poolType, '|', res_select, '|', guar_used) FROM "
                          "vorn_guarantee_pool WHERE clusterid=41"),
            "gp|resource|rusage[lic=1]|3");
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_guarantee_pool_hosts WHERE clusterid=41"), "0");
  EXPECT_EQ(row_counts(check_, 41), "1,0,0,0,0,0,0,0");
}

// A refused service class query ends the run with its message after the
// pool step is complete; the service class tables are not marked.
TEST_F(RunTest, RefusedServiceClassQueryEndsTheRun) {
  write_vek_conf(dir_.path());
  fill_tables(check_, 41);
  answer(kPoolOp, 0, empty_list());
  answer(kServiceClassOp, 628);
  RunResult r = run_with_master("-C 41");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out,
            "TESSARD: vkb_serviceClassInfo() failed for clustername:'east', clusterid:'41', vkerrno:'0' (Error 0), "
            "vkberrno:'628' (System concurrent query exceeded. Try again later.)\n")
      << r.err;
  EXPECT_EQ(row_counts(check_, 41), "0,0,0,0,1,1,1,1");
  EXPECT_EQ(check_.scalar("SELECT MIN(present) FROM vorn_service_class WHERE clusterid=41"), "1");
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_processes"), "0");
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM settings WHERE name LIKE 'vorn_update_time_tessas_%'"), "0");
}

// The batch library starts from the environment's VEK_ENVDIR, but the
// configuration check reads the cluster's own directory. A negative cluster
// id reads no cluster row and exports no directories, so the check looks
// at an empty directory name ("/vek.conf") and the run ends there, after
// deregistering and before any table is marked.
TEST_F(RunTest, FailedConfigurationCheckEndsTheRun) {
  if (::access("/vek.conf", F_OK) == 0) GTEST_SKIP() << "this machine has a /vek.conf";
  write_vek_conf(dir_.path());
  fill_tables(check_, -7);
  answer(kPoolOp, 0, empty_list());
  answer(kServiceClassOp, 0, empty_list());
  RunResult r = run_with_master("-d -C -7", "VEK_ENVDIR='" + dir_.path() + "' VEK_SERVERDIR='" + dir_.path() + "'");
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  expect_in_order(r.out, {"REPLACE INTO vorn_processes (pid, taskname, taskid, heartbeat) VALUES ('",
                          "DELETE FROM vorn_processes WHERE taskid='-7' AND taskname='TESSARD'"});
  // Problem lines go to standard error on the terminal, and to the log.
  EXPECT_NE(r.err.find(" - TESSARD: ERROR: Unable to read VEK config file.\n"), std::string::npos) << r.err;
  EXPECT_NE(log().find(" - TESSARD: ERROR: Unable to read VEK config file.\n"), std::string::npos) << log();
  EXPECT_EQ(r.out.find("TESSARD: query guaranteed ResourcePool Info"), std::string::npos);
  EXPECT_EQ(row_counts(check_, -7), "1,1,1,1,1,1,1,1");
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_processes"), "0");
}

// A cluster row with an empty vek_envdir exports an empty VEK_ENVDIR; the
// libraries then look for the system's /etc/vek.conf.
TEST_F(RunTest, EmptyClusterDirectoryFallsBackToTheSystemConfiguration) {
  if (::access("/etc/vek.conf", F_OK) == 0) GTEST_SKIP() << "this machine has its own /etc/vek.conf";
  check_.exec("UPDATE vorn_clusters SET vek_envdir='' WHERE clusterid=41");
  answer(kPoolOp, 0, empty_list());
  answer(kServiceClassOp, 0, empty_list());
  RunResult r = run_with_master("-C 41", "VEK_ENVDIR='" + dir_.path() + "'");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out,
            "TESSARD: vkb_init() failedfor clustername:'east', clusterid:'41', vkerrno:'24' (Unable to open file "
            "vek.conf), vkberrno:'53' (Failed in an VEK library call: Unable to open file vek.conf)\n")
      << r.err;
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_processes"), "0");
}

// A run killed with SIGKILL in the middle of its pool refresh leaves its
// registration and half-refreshed tables. The next run within the time
// limit stops with the running-process message and touches nothing; once
// the registration is older than the limit, a run takes over and leaves the
// tables equal to the cluster.
TEST_F(RunTest, RunKilledInTheMiddleOfARefreshIsTakenOverAfterTheLimit) {
  constexpr int kPools = 1500, kHosts = 40;
  write_vek_conf(dir_.path());
  fill_tables(check_, 41);
  vkb_wire::Writer pools;
  pools.i32(kPools);
  for (int i = 0; i < kPools; ++i) {
    pools.open();
    pools.str("pool" + std::to_string(i)).str("").i32(1).str("slots").i32(4).i32(0).i32(40).i32(10).i32(8).i32(2);
    pools.i32(0).str("").str("select[mem>" + std::to_string(i) + "]").i32(kHosts);
    for (int h = 0; h < kHosts; ++h) pools.str("node" + std::to_string(h) + ".rack" + std::to_string(i));
    pools.i32(0).i32(0).i32(0).i32(0).i32(0).i32(0);  // policies, loan, queues, per-host, pairs, retain
    pools.close();
  }
  answer(kPoolOp, 0, pools.bytes());
  answer(kServiceClassOp, 0, empty_list());

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child becomes the test build of the program; its output is kept
    // out of the test's own.
    if (chdir(dir_.path().c_str()) != 0) _exit(127);
    setenv("TESSARD_TEST_MASTER_DIR", master_.path().c_str(), 1);
    const int out = open(dir_.file("killed.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execl(TESSARD_FAKE_MASTER_BINARY, TESSARD_FAKE_MASTER_BINARY, "-C", "41", static_cast<char *>(nullptr));
    _exit(127);
  }
  // Wait until some, not all, host rows are in, then kill the run.
  const std::string hosts_in =
      "SELECT COUNT(*) FROM vorn_guarantee_pool_hosts WHERE clusterid=41 AND present=1 AND name LIKE 'pool%'";
  bool caught = false;
  for (int i = 0; i < 6000 && !caught; ++i) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the run ended before it could be killed: "
                                                 << testdb::read_file(dir_.file("killed.out"));
    const long n = std::atol(check_.scalar(hosts_in).c_str());
    if (n > 0 && n < kPools * kHosts) {
      ASSERT_EQ(kill(pid, SIGKILL), 0);
      caught = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(caught) << "the refresh never started";
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  const long half = std::atol(check_.scalar(hosts_in).c_str());
  EXPECT_GT(half, 0);
  EXPECT_LT(half, kPools * kHosts);
  EXPECT_EQ(check_.scalar("SELECT pid FROM vorn_processes WHERE taskname='TESSARD' AND taskid='41'"),
            std::to_string(pid));

  // Within the limit (300 s): refused, nothing written.
  const std::string before = database_state();
  RunResult refused = run_with_master("-L 3 -C 41");
  EXPECT_EQ(refused.status, 255);
  EXPECT_EQ(refused.out, "TESSARD: Can not continue. A running process was detected\n") << refused.err;
  EXPECT_NE(log().find("NOTE: Process has run over a polling cycle for ClusterName:'east', ClusterID:'41', "
                       "Process:'TESSARD', PID:'" + std::to_string(pid) + "', Exiting"),
            std::string::npos);
  EXPECT_EQ(database_state(), before);

  // Past the limit: taken over (the dead pid is not signalled) and complete.
  check_.exec("UPDATE vorn_processes SET heartbeat = NOW() - INTERVAL 301 SECOND WHERE taskid='41'");
  RunResult takeover = run_with_master("-L 3 -C 41");
  EXPECT_EQ(takeover.status, 0) << takeover.out << takeover.err;
  const std::string text = log();
  EXPECT_NE(text.find("ERROR: Run-On/Abended Process Detected for ClusterName:'east', ClusterID:'41', "
                      "Process:'TESSARD', PID:'" + std::to_string(pid) + "', Attempting to Kill PID"),
            std::string::npos);
  EXPECT_NE(text.find("belongs to no live collector; taking over without killing"), std::string::npos);
  EXPECT_EQ(row_counts(check_, 41), std::to_string(kPools) + "," + std::to_string(kPools * kHosts) + ",0,0,0,0,0,0");
  EXPECT_EQ(check_.scalar("SELECT MIN(present) FROM vorn_guarantee_pool_hosts WHERE clusterid=41"), "1");
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_guarantee_pool WHERE clusterid=41 AND name='p'"), "0");
  EXPECT_EQ(check_.scalar("SELECT host FROM vorn_guarantee_pool_hosts WHERE clusterid=41 AND name='pool1499' "
                          "ORDER BY host LIMIT 1"),
            "node0.rack1499");
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_processes"), "0");
}

}  // namespace
