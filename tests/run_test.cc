// The tessard program end to end against the throwaway server: the gates of
// a run, their exit statuses and messages, the registration's lifetime and
// read-only runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/test_db.h"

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
  // drops privileges).
  RunResult run(const std::string &args, const std::string &cwd = "", const std::string &prefix = "") {
    const std::string where = cwd.empty() ? dir_.path() : cwd;
    std::string cmd = "cd '" + where + "' && exec " + prefix + " " TESSARD_BINARY " " + args + " >'" +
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

  testdb::TempDir dir_;
  testdb::Conn check_;
};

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

TEST_F(RunTest, MissingConfigFileIsReportedPerAttempt) {
  testdb::TempDir empty;
  RunResult r = run("-C 41", empty.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out.rfind("ERROR: Could not open config file [vorn.conf]\n"
                        "ERROR: Could not open config file [/etc/vorn.conf]\n",
                        0),
            0u)
      << r.out;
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

}  // namespace
