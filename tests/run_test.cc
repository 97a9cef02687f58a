// The tessard program end to end against the throwaway server: the gates of
// a run, their exit statuses and messages, the registration's lifetime and
// read-only runs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "batch/wire_writer_test_util.h"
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

  // Every name in the run's directory but the log, which only some runs make.
  std::set<std::string> files() const {
    std::set<std::string> names;
    if (DIR *d = ::opendir(dir_.path().c_str())) {
      while (dirent *e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
      ::closedir(d);
    }
    names.erase("collector.log");
    return names;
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

// Runs started in the background, all released at once: each child waits
// until the barrier pipe's write end is closed, then becomes the program.
class BackgroundRuns {
 public:
  BackgroundRuns() { EXPECT_EQ(pipe(barrier_), 0); }
  ~BackgroundRuns() {
    release();
    for (Run &r : runs_)
      if (r.status == kRunning) {
        kill(r.pid, SIGKILL);
        waitpid(r.pid, nullptr, 0);
      }
  }
  BackgroundRuns(const BackgroundRuns &) = delete;
  BackgroundRuns &operator=(const BackgroundRuns &) = delete;

  // Prepares one run of program in directory cwd with the arguments and
  // the extra "NAME=value" environment entries; its standard output and
  // error go to out and err.
  void add(const std::string &cwd, const std::vector<std::string> &args, const std::string &out,
           const std::string &err, const std::string &program = TESSARD_BINARY,
           const std::vector<std::string> &extra_env = {}) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (char **e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (const std::string &e : extra_env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      close(barrier_[1]);
      char c;
      while (read(barrier_[0], &c, 1) < 0 && errno == EINTR) {
      }
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(cwd.c_str()) != 0) _exit(126);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    runs_.push_back({pid, kRunning, out});
  }
  void release() {
    if (barrier_[1] >= 0) close(barrier_[1]);
    if (barrier_[0] >= 0) close(barrier_[0]);
    barrier_[0] = barrier_[1] = -1;
  }
  // Reaps runs that ended; waits until at most `running` are left, for up to
  // a minute. Returns the number still running.
  size_t wait_until_running(size_t running) {
    for (int i = 0; i < 6000 && still_running() > running; ++i) usleep(10000);
    return still_running();
  }
  struct Run {
    pid_t pid;
    int status;  // exit status, or kRunning
    std::string out;
  };
  static constexpr int kRunning = -1;
  const std::vector<Run> &runs() const { return runs_; }

 private:
  size_t still_running() {
    size_t n = 0;
    for (Run &r : runs_) {
      int status = 0;
      if (r.status == kRunning && waitpid(r.pid, &status, WNOHANG) == r.pid)
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      n += r.status == kRunning;
    }
    return n;
  }
  int barrier_[2] = {-1, -1};
  std::vector<Run> runs_;
};

// Holds every run that reaches its registration's update: a trigger makes
// that statement wait for a user lock the test holds, as a long collection
// would keep the run alive. Removed again at destruction.
class HoldAtUpdate {
 public:
  explicit HoldAtUpdate(testdb::Conn &check) : check_(check) {
    check_.exec("DROP TRIGGER IF EXISTS vorn_processes_hold");
    check_.exec("CREATE TRIGGER vorn_processes_hold BEFORE UPDATE ON vorn_processes FOR EACH ROW "
                "SET @held = GET_LOCK('tessard_test_hold', 60)");
  }
  ~HoldAtUpdate() { check_.exec("DROP TRIGGER IF EXISTS vorn_processes_hold"); }
  HoldAtUpdate(const HoldAtUpdate &) = delete;
  HoldAtUpdate &operator=(const HoldAtUpdate &) = delete;
  void hold() { EXPECT_EQ(lock_.scalar("SELECT GET_LOCK('tessard_test_hold', 10)"), "1"); }
  void let_go() { EXPECT_EQ(lock_.scalar("SELECT RELEASE_LOCK('tessard_test_hold')"), "1"); }
  // True once a session waits for the lock.
  bool someone_waits() {
    return lock_.scalar("SELECT COUNT(*) FROM information_schema.processlist WHERE state LIKE '%user lock%'") != "0";
  }

 private:
  testdb::Conn &check_;
  testdb::Conn lock_;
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
  testdb::StandInRun live(dir_, 41);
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
       {"INSERT INTO vorn_processes VALUES (" + std::to_string(live.pid()) + ", 'TESSARD', 41, NOW())"},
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
  testdb::StandInRun live(dir_, 41);
  check_.exec("INSERT INTO vorn_processes VALUES (" + std::to_string(live.pid()) + ", 'TESSARD', 41, NOW())");
  run("-C 41");
  EXPECT_EQ(check_.scalar("SELECT pid FROM vorn_processes"), std::to_string(live.pid()));
}

// A fresh registration whose pid is no live run of this cluster is taken
// over at once; the run goes on and removes its own registration at the end.
TEST_F(RunTest, DeadRegistrationIsTakenOverAtOnce) {
  testdb::StandInRun other_cluster(dir_, 42);
  for (long pid : {999999L, static_cast<long>(other_cluster.pid())}) {
    SCOPED_TRACE(pid);
    SetUp();
    check_.exec("INSERT INTO vorn_processes VALUES (" + std::to_string(pid) + ", 'TESSARD', 41, NOW())");
    RunResult r = run("-C 41");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find(kInitFailure), std::string::npos) << r.out;
    EXPECT_NE(log().find("WARNING: The registration of ClusterName:'east', ClusterID:'41', Process:'TESSARD', PID:'" +
                         std::to_string(pid) + "' belongs to no live collector; taking over without killing"),
              std::string::npos)
        << log();
    EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_processes"), "0");
  }
  EXPECT_EQ(kill(other_cluster.pid(), 0), 0);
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
  size_t reg = r.out.find("INSERT IGNORE INTO vorn_processes (pid, taskname, taskid, heartbeat) VALUES ('");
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
  const size_t reg = r.out.find("INSERT IGNORE INTO vorn_processes (pid, taskname, taskid, heartbeat) VALUES ('");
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

constexpr const char *kRunningDetected = "TESSARD: Can not continue. A running process was detected\n";
constexpr const char *kCollecting = "TESSARD: About to obtain GSLA information";

// Runs for one cluster started at the same instant: exactly one registers
// and collects (its master answers with empty lists, so it marks and sweeps
// both families, records its run time and ends with 0), every other one
// stops with the running-process message before it touches a table. The
// runs are lined up at their first look at the registry (its table is
// locked until all of them wait for it), so they read it at the same
// moment. The winner is then held at its next statement (the cluster table
// is locked meanwhile) until the others are done. The program is the test
// build with canned master answers, under the name tessard.
TEST_F(RunTest, SimultaneousRunsCollectExactlyOnce) {
  write_vek_conf(dir_.path());
  answer(kPoolOp, 0, empty_list());
  answer(kServiceClassOp, 0, empty_list());
  const std::string program = dir_.file("tessard");
  ASSERT_EQ(std::system(("cp '" TESSARD_FAKE_MASTER_BINARY "' '" + program + "'").c_str()), 0);
  constexpr int kRuns = 10;
  const std::string waiting =
      "SELECT COUNT(*) FROM information_schema.processlist WHERE state LIKE 'Waiting for table%'";
  const std::string marks = "UPDATE vorn_guarantee_pool SET present='0' WHERE clusterid = '41';";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    check_.exec("DELETE FROM vorn_processes");
    check_.exec("DELETE FROM settings WHERE name='vorn_update_time_tessas_41'");
    fill_tables(check_, 41);
    testdb::Conn registry_lock, cluster_lock;
    registry_lock.exec("LOCK TABLES vorn_processes WRITE");
    BackgroundRuns runs;
    for (int i = 0; i < kRuns; ++i)
      runs.add(dir_.path(), {"-d", "-C", "41"}, dir_.file("out" + std::to_string(i)),
               dir_.file("err" + std::to_string(i)), program, {"TESSARD_TEST_MASTER_DIR=" + master_.path()});
    runs.release();
    for (int i = 0; i < 6000 && check_.scalar(waiting) != std::to_string(kRuns); ++i) usleep(10000);
    ASSERT_EQ(check_.scalar(waiting), std::to_string(kRuns));
    cluster_lock.exec("LOCK TABLES vorn_clusters WRITE");
    registry_lock.exec("UNLOCK TABLES");
    ASSERT_EQ(runs.wait_until_running(1), 1u);
    pid_t winner = -1;
    for (const auto &r : runs.runs()) {
      if (r.status == BackgroundRuns::kRunning) {
        winner = r.pid;
        continue;
      }
      const std::string out = testdb::read_file(r.out);
      EXPECT_EQ(r.status, 255);
      EXPECT_NE(out.find(kRunningDetected), std::string::npos) << out;
      EXPECT_EQ(out.find(kCollecting), std::string::npos) << out;
      EXPECT_EQ(out.find(marks), std::string::npos) << out;
    }
    EXPECT_EQ(check_.scalar("SELECT pid FROM vorn_processes WHERE taskname='TESSARD' AND taskid=41"),
              std::to_string(winner));
    EXPECT_EQ(row_counts(check_, 41), "1,1,1,1,1,1,1,1");
    cluster_lock.exec("UNLOCK TABLES");
    ASSERT_EQ(runs.wait_until_running(0), 0u);
    int collected = 0;
    for (const auto &r : runs.runs()) {
      const std::string out = testdb::read_file(r.out);
      if (out.find(marks) == std::string::npos) continue;
      ++collected;
      EXPECT_EQ(r.pid, winner);
      EXPECT_EQ(r.status, 0) << out;
    }
    EXPECT_EQ(collected, 1);
    EXPECT_EQ(row_counts(check_, 41), "0,0,0,0,0,0,0,0");
    EXPECT_EQ(check_.scalar("SELECT LEFT(value, 8) FROM settings WHERE name='vorn_update_time_tessas_41'"),
              "EndDate:");
    EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_processes"), "0");
  }
}

// SIGTERM, SIGINT and SIGHUP end a registered run: the registration is
// removed, the log names the signal, the collection does not start.
TEST_F(RunTest, StopSignalsEndTheRunCleanly) {
  HoldAtUpdate gate(check_);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    const std::string name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP";
    SCOPED_TRACE(name);
    SetUp();
    gate.hold();
    BackgroundRuns runs;
    runs.add(dir_.path(), {"-C", "41"}, dir_.file("out"), dir_.file("err"));
    runs.release();
    for (int i = 0; i < 3000 && !gate.someone_waits(); ++i) usleep(10000);
    ASSERT_TRUE(gate.someone_waits());
    ASSERT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_processes"), "1");
    kill(runs.runs()[0].pid, sig);
    gate.let_go();
    ASSERT_EQ(runs.wait_until_running(0), 0u);
    EXPECT_EQ(runs.runs()[0].status, 255);
    EXPECT_NE(log().find("FATAL: TESSARD: " + name + " received, exiting\n"), std::string::npos) << log();
    EXPECT_EQ(log().find("vkb_init"), std::string::npos);
    EXPECT_EQ(testdb::read_file(dir_.file("out")).find("vkb_init"), std::string::npos);
    EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_processes"), "0");
  }
}

// A registration the server refuses stops the run before it touches the
// cluster: exit 255, a message saying so, nothing written.
TEST_F(RunTest, RegistrationThatCannotBeWrittenStopsTheRun) {
  check_.exec("INSERT INTO vorn_guarantee_pool (clusterid, name, present) VALUES (41, 'kept', 1)");
  check_.exec("DROP TRIGGER IF EXISTS vorn_processes_refuse");
  check_.exec("CREATE TRIGGER vorn_processes_refuse BEFORE INSERT ON vorn_processes FOR EACH ROW "
              "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'registration refused'");
  RunResult r = run("-C 41");
  check_.exec("DROP TRIGGER vorn_processes_refuse");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "TESSARD: Can not continue. The running process registration could not be written\n");
  EXPECT_NE(log().find("ERROR: Database error. Unable to register ClusterName:'east', ClusterID:'41', "
                       "Process:'TESSARD', PID:'"),
            std::string::npos)
      << log();
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_processes"), "0");
  EXPECT_EQ(check_.scalar("SELECT present FROM vorn_guarantee_pool WHERE clusterid=41"), "1");
}

// The log file path comes from the settings table: a symbolic link is not
// followed, a FIFO or a missing directory does not block or lose the
// failure, which then reaches standard error.
TEST_F(RunTest, UnusableLogFileSendsFailuresToStandardError) {
  const std::string target = dir_.file("target");
  testdb::write_file(target, "");
  ASSERT_EQ(symlink(target.c_str(), dir_.file("link.log").c_str()), 0);
  ASSERT_EQ(mkfifo(dir_.file("fifo.log").c_str(), 0600), 0);
  const char *fatal = "FATAL: Your cluster is disabled. Please enable the cluster before proceding.\n";
  for (const char *name : {"link.log", "fifo.log", "missing/dir.log"}) {
    SCOPED_TRACE(name);
    SetUp();
    setting("vorn_logfile", dir_.file(name));
    check_.exec("UPDATE vorn_clusters SET disabled='on' WHERE clusterid=41");
    RunResult r = run("-C 41");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(fatal), std::string::npos) << r.err;
    EXPECT_EQ(testdb::read_file(target), "");
  }
  // A usable file keeps the line to itself.
  SetUp();
  check_.exec("UPDATE vorn_clusters SET disabled='on' WHERE clusterid=41");
  RunResult r = run("-C 41");
  EXPECT_NE(log().find(fatal), std::string::npos);
  EXPECT_EQ(r.err, "");
}

// Texts from the database reach the log and the terminal with their control
// characters replaced: a cluster name cannot forge a line or an escape
// sequence.
TEST_F(RunTest, ControlCharactersFromTheDatabaseAreReplaced) {
  check_.exec("UPDATE vorn_clusters SET clustername='ea\\nst\\r\\Z\x1b[31m' WHERE clusterid=41");
  RunResult r = run("-d -C 41");
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("DEBUG: The clustername is ea?st???[31m\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("TESSARD: vkb_init() failedfor clustername:'ea?st???[31m', clusterid:'41'"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(log().find('\x1b'), std::string::npos);
  EXPECT_EQ(log().find("\nst"), std::string::npos);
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
  // Keys that name a password keep their value off the terminal.
  testdb::write_file(dir_.file("vorn.conf"), testdb::read_file(dir_.file("vorn.conf")) +
                                                 "Bogus_Key 12\nDB_Password s3cret\nold_PWD s3cret\nDB_Passwd s3cret\n");
  RunResult r = run("-S -C 41");
  EXPECT_EQ(r.out.rfind("VORN: Using database config file [vorn.conf]\n"
                        "WARNING: Unrecongized directive: Bogus_Key=12 in vorn.conf\n"
                        "WARNING: Unrecongized directive: DB_Password=******** in vorn.conf\n"
                        "WARNING: Unrecongized directive: old_PWD=******** in vorn.conf\n"
                        "WARNING: Unrecongized directive: DB_Passwd=******** in vorn.conf\n",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
  EXPECT_NE(r.out.find(kInitFailure), std::string::npos);
}

// The value of one series (name and labels) in a metrics file's text, or ""
// when the file has no such line.
std::string sample(const std::string &text, const std::string &series) {
  const std::string lines = "\n" + text;
  size_t at = lines.find("\n" + series + " ");
  if (at == std::string::npos) return "";
  at += series.size() + 2;
  return lines.substr(at, lines.find('\n', at) - at);
}

// Metrics_File: every end of a run that read its vorn.conf rewrites the
// cluster's file, whatever stopped it; a complete run's success time survives
// the failures after it.
TEST_F(RunTest, MetricsFileRecordsHowEachRunEnded) {
  const std::string valid_vek = "VEK_ENABLE_ORN=N\nVEK_CONFDIR=" + dir_.path() + "\nVKB_SHAREDIR=" + dir_.path() + "\n";
  const std::string earlier = "tessard_last_success_timestamp_seconds{cluster=\"41\"} 1700000000.250\n";
  struct Case {
    const char *name;
    std::vector<std::string> sql;
    std::string previous;  // the file a former run left, or empty
    const char *want_success;  // sample value, or "" for none
    bool writes;  // the run got far enough to register itself
  } cases[] = {
      {"collection disabled", {"REPLACE INTO settings VALUES ('vorn_collection_enabled', 'off')"}, "", "", false},
      {"cluster row missing", {"DELETE FROM vorn_clusters"}, earlier, "1700000000.250", false},
      {"pool query fails after a complete run", {}, earlier, "1700000000.250", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    testdb::write_file(dir_.file("vek.conf"), valid_vek);
    testdb::write_file(dir_.file("vorn.conf"),
                       testdb::read_file(dir_.file("vorn.conf")) + "Metrics_File " + dir_.path() + "/m-%i.prom\n");
    const std::string path = dir_.file("m-41.prom");
    ::unlink(path.c_str());
    if (!c.previous.empty()) testdb::write_file(path, c.previous);
    for (const std::string &q : c.sql) check_.exec(q);
    const double before = static_cast<double>(::time(nullptr));
    RunResult r = run("-C 41");
    const double after = static_cast<double>(::time(nullptr)) + 1;
    EXPECT_EQ(r.status, 255);

    const std::string text = testdb::read_file(path);
    auto value = [&](const std::string &metric) { return sample(text, metric + "{cluster=\"41\"}"); };
    EXPECT_EQ(value("tessard_exit_status"), "255") << text;
    EXPECT_EQ(value("tessard_last_success_timestamp_seconds"), c.want_success) << text;
    const double ended = std::atof(value("tessard_last_run_timestamp_seconds").c_str());
    EXPECT_GE(ended, before);
    EXPECT_LE(ended, after);
    EXPECT_GE(std::atof(value("tessard_run_duration_seconds").c_str()), 0.0);
    // Every run reads its settings; only a registered run writes, and none
    // of these runs reaches a collection step.
    EXPECT_GE(std::atoi(value("tessard_statements").c_str()), c.writes ? 5 : 1) << text;
    EXPECT_EQ(value("tessard_statements_failed"), "0");
    EXPECT_EQ(text.find("tessard_records{"), std::string::npos);
    EXPECT_EQ(log().find("metrics file"), std::string::npos) << log();
    // No temporary file is left beside it.
    EXPECT_EQ(files(), (std::set<std::string>{"err", "m-41.prom", "out", "vek.conf", "vorn.conf"}));
  }
}

// Without the key no file appears; a file that cannot be written is a
// warning in the log and changes nothing else about the run.
TEST_F(RunTest, MetricsFileIsOptionalAndItsFailureOnlyWarns) {
  const std::string conf = testdb::read_file(dir_.file("vorn.conf"));
  RunResult plain = run("-C 41");
  EXPECT_EQ(plain.status, 255);
  EXPECT_EQ(files(), (std::set<std::string>{"err", "out", "vorn.conf"}));
  EXPECT_EQ(log().find("metrics file"), std::string::npos);

  testdb::write_file(dir_.file("vorn.conf"), conf + "Metrics_File " + dir_.path() + "/missing/m.prom\n");
  RunResult r = run("-C 41");
  EXPECT_EQ(r.status, plain.status);
  EXPECT_EQ(r.out, plain.out);
  EXPECT_NE(log().find("WARNING: TESSARD: Unable to write the metrics file [" + dir_.path() +
                       "/missing/m.prom]: No such file or directory\n"),
            std::string::npos)
      << log();
}

// The systemd service makes the whole file system read-only but the run's
// directories (ProtectSystem=strict). A complete run in a mount namespace
// whose root is read-only, with only its own directory writable, writes its
// log and metrics file there and everything else to the database.
TEST_F(RunTest, CompleteRunWritesOnlyItsOwnDirectory) {
  if (std::system("unshare -m --propagation private true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no mount namespaces here";
  write_vek_conf(dir_.path());
  testdb::write_file(dir_.file("vorn.conf"),
                     testdb::read_file(dir_.file("vorn.conf")) + "Metrics_File " + dir_.path() + "/m.prom\n");
  setting("log_verbosity", "5");
  answer(kPoolOp, 0, empty_list());
  answer(kServiceClassOp, 0, empty_list());
  const std::string read_only_root = "unshare -m --propagation private sh -c 'mount --bind " + dir_.path() + " " +
                                     dir_.path() + " && mount -o remount,bind,ro / && exec \"$0\" \"$@\"'";
  RunResult r = run("-C 41", "", read_only_root + " env TESSARD_TEST_MASTER_DIR='" + master_.path() + "'",
                    TESSARD_FAKE_MASTER_BINARY);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("Read-only"), std::string::npos) << r.err;
  EXPECT_NE(log().find("TESSARD: query Service Class Info\n"), std::string::npos) << log();
  EXPECT_EQ(sample(testdb::read_file(dir_.file("m.prom")), "tessard_exit_status{cluster=\"41\"}"), "0");
  EXPECT_EQ(check_.scalar("SELECT LEFT(value, 8) FROM settings WHERE name='vorn_update_time_tessas_41'"),
            "EndDate:");
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_processes"), "0");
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
  expect_in_order(r.out, {"INSERT IGNORE INTO vorn_processes (pid, taskname, taskid, heartbeat) VALUES ('",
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

// A run in the middle of its pool refresh holds the cluster: a second run
// stops with the running-process message and leaves the registration alone.
// Killed with SIGKILL, the run leaves its registration and half-refreshed
// tables; the next run takes the dead registration over at once and leaves
// the tables equal to the cluster.
TEST_F(RunTest, RunKilledInTheMiddleOfARefreshIsTakenOver) {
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
  // Only a program named tessard counts as a live run: a copy of the test
  // build under that name.
  const std::string program = dir_.file("tessard");
  ASSERT_EQ(std::system(("cp '" TESSARD_FAKE_MASTER_BINARY "' '" + program + "'").c_str()), 0);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child becomes the run; its output is kept out of the test's own.
    if (chdir(dir_.path().c_str()) != 0) _exit(127);
    setenv("TESSARD_TEST_MASTER_DIR", master_.path().c_str(), 1);
    const int out = open(dir_.file("killed.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execl(program.c_str(), program.c_str(), "-C", "41", static_cast<char *>(nullptr));
    _exit(127);
  }
  // Wait until some, not all, host rows are in, then hold the run there.
  const std::string hosts_in =
      "SELECT COUNT(*) FROM vorn_guarantee_pool_hosts WHERE clusterid=41 AND present=1 AND name LIKE 'pool%'";
  bool caught = false;
  for (int i = 0; i < 6000 && !caught; ++i) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the run ended before it could be stopped: "
                                                 << testdb::read_file(dir_.file("killed.out"));
    const long n = std::atol(check_.scalar(hosts_in).c_str());
    if (n > 0 && n < kPools * kHosts) {
      ASSERT_EQ(kill(pid, SIGSTOP), 0);
      caught = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!caught) kill(pid, SIGKILL);
  ASSERT_TRUE(caught) << "the refresh never started";
  const std::string registration = "SELECT pid FROM vorn_processes WHERE taskname='TESSARD' AND taskid='41'";
  EXPECT_EQ(check_.scalar(registration), std::to_string(pid));

  // While it lives: refused, the registration untouched.
  const std::string log_before = log();
  RunResult refused = run_with_master("-L 3 -C 41");
  EXPECT_EQ(refused.status, 255);
  EXPECT_EQ(refused.out, "TESSARD: Can not continue. A running process was detected\n") << refused.err;
  EXPECT_NE(log().find("NOTE: Process has run over a polling cycle for ClusterName:'east', ClusterID:'41', "
                       "Process:'TESSARD', PID:'" + std::to_string(pid) + "', Exiting",
                       log_before.size()),
            std::string::npos);
  EXPECT_EQ(check_.scalar(registration), std::to_string(pid));

  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  const long half = std::atol(check_.scalar(hosts_in).c_str());
  EXPECT_GT(half, 0);
  EXPECT_LT(half, kPools * kHosts);

  // Dead: taken over at once, and the run completes.
  RunResult takeover = run_with_master("-L 3 -C 41");
  EXPECT_EQ(takeover.status, 0) << takeover.out << takeover.err;
  EXPECT_NE(log().find("WARNING: The registration of ClusterName:'east', ClusterID:'41', Process:'TESSARD', PID:'" +
                       std::to_string(pid) + "' belongs to no live collector; taking over without killing"),
            std::string::npos);
  EXPECT_EQ(row_counts(check_, 41), std::to_string(kPools) + "," + std::to_string(kPools * kHosts) + ",0,0,0,0,0,0");
  EXPECT_EQ(check_.scalar("SELECT MIN(present) FROM vorn_guarantee_pool_hosts WHERE clusterid=41"), "1");
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_guarantee_pool WHERE clusterid=41 AND name='p'"), "0");
  EXPECT_EQ(check_.scalar("SELECT host FROM vorn_guarantee_pool_hosts WHERE clusterid=41 AND name='pool1499' "
                          "ORDER BY host LIMIT 1"),
            "node0.rack1499");
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_processes"), "0");
}

// A complete run writes its end as the success time, exit status 0 and the
// rows it collected for each table, which are the rows the tables then hold
// for the cluster; a refused run after it keeps that success time.
TEST_F(RunTest, MetricsFileAfterACompleteRunAndARefusedOne) {
  write_vek_conf(dir_.path());
  testdb::write_file(dir_.file("vorn.conf"),
                     testdb::read_file(dir_.file("vorn.conf")) + "Metrics_File " + dir_.path() + "/m-%i.prom\n");
  vkb_wire::Writer pools;
  pools.i32(1).open();
  pools.str("gp").str("").i32(1).str("slots").i32(0).i32(0).i32(5).i32(2).i32(4).i32(1);
  pools.i32(0).str("").str("select[mem>1]").i32(2).str("h1").str("h2").i32(0).i32(0).i32(0);
  pools.i32(0).i32(0).i32(0);
  pools.close();
  answer(kPoolOp, 0, pools.bytes());
  answer(kServiceClassOp, 0, empty_list());
  RunResult r = run_with_master("-C 41");
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::string first = testdb::read_file(dir_.file("m-41.prom"));
  const std::string cluster = "{cluster=\"41\"}";
  EXPECT_EQ(sample(first, "tessard_exit_status" + cluster), "0") << first;
  const std::string success = sample(first, "tessard_last_success_timestamp_seconds" + cluster);
  EXPECT_NE(success, "");
  EXPECT_EQ(success, sample(first, "tessard_last_run_timestamp_seconds" + cluster));
  for (const std::vector<std::string> *tables : {&kPoolTables, &kClassTables})
    for (const std::string &t : *tables)
      EXPECT_EQ(sample(first, "tessard_records{cluster=\"41\",table=\"" + t + "\"}"),
                check_.scalar("SELECT COUNT(*) FROM " + t + " WHERE clusterid=41"))
          << t << "\n" << first;
  EXPECT_EQ(sample(first, "tessard_records{cluster=\"41\",table=\"vorn_guarantee_pool_hosts\"}"), "2");
  EXPECT_EQ(sample(first, "tessard_statements_failed" + cluster), "0");

  answer(kServiceClassOp, 628);
  r = run_with_master("-C 41");
  EXPECT_EQ(r.status, 255);
  const std::string second = testdb::read_file(dir_.file("m-41.prom"));
  EXPECT_EQ(sample(second, "tessard_exit_status" + cluster), "255") << second;
  EXPECT_EQ(sample(second, "tessard_last_success_timestamp_seconds" + cluster), success);
  // The refused step collected nothing: only the pool tables are listed.
  EXPECT_EQ(sample(second, "tessard_records{cluster=\"41\",table=\"vorn_guarantee_pool\"}"), "1");
  EXPECT_EQ(sample(second, "tessard_records{cluster=\"41\",table=\"vorn_service_class\"}"), "");
}

// Whole runs of the program against the cluster simulator (vek-sim) whose
// master misbehaves in one scripted way during the pool query. A failure
// ends the run with the pool query's message and status 255 before any
// table is marked, and removes the registration; a fault the library gets
// past leaves the tables equal to the cluster.
class SimulatedClusterRunTest : public RunTest {
 protected:
  void TearDown() override {
    if (started_) std::system(("'" + script() + "' stop '" + sim_.path() + "/sim' >/dev/null").c_str());
    RunTest::TearDown();
  }
  // The source tree (ctest sets VEK_SOURCE_DIR).
  static std::string source_dir() {
    const char *dir = std::getenv("VEK_SOURCE_DIR");
    return dir != nullptr ? dir : ".";
  }
  static std::string script() { return source_dir() + "/scripts/vek-sim-fixture.sh"; }

  // Starts the simulator on the small example cluster with behaviour (a
  // JSON list of rules), in strict-checking mode when strict, and points
  // cluster 41 at it with a master time-out of timeout seconds.
  void start_cluster(const std::string &behaviour, int timeout, bool strict = false) {
    if (started_) std::system(("'" + script() + "' stop '" + sim_.path() + "/sim' >/dev/null").c_str());
    std::string cluster = testdb::read_file(source_dir() + "/examples/small-cluster.json");
    ASSERT_EQ(cluster.rfind("{\n", 0), 0u);
    cluster.insert(2, "  \"behaviour\": " + behaviour + ",\n" + (strict ? "  \"strict_checking\": true,\n" : ""));
    testdb::write_file(sim_.file("cluster.json"), cluster);
    ASSERT_EQ(std::system(("'" + script() + "' start '" + sim_.path() + "/sim' '" + sim_.file("cluster.json") +
                           "' '" VEK_SIM_BINARY "' >/dev/null")
                              .c_str()),
              0);
    started_ = true;
    const std::string env = testdb::read_file(sim_.path() + "/sim/env");
    auto value = [&](const std::string &key) {
      const size_t at = env.find(key + "=");
      return env.substr(at + key.size() + 1, env.find('\n', at) - at - key.size() - 1);
    };
    client_host_ = value("SIM_CLIENT_HOST");
    const std::string t = std::to_string(timeout);
    check_.exec("UPDATE vorn_clusters SET vek_envdir='" + value("SIM_VEK_ENVDIR") + "', kpd_timeout='" + t +
                "', hib_timeout='" + t + "', kpd_job_retries='3' WHERE clusterid=41");
  }
  RunResult run_against_cluster() { return run("-C 41", "", "env VIRTUAL_HOSTNAME='" + client_host_ + "'"); }

  testdb::TempDir sim_;
  std::string client_host_;
  bool started_ = false;
};

TEST_F(SimulatedClusterRunTest, MasterFaultsDuringThePoolQuery) {
  // The rows of an undisturbed run.
  start_cluster("[]", 5);
  RunResult clean = run_against_cluster();
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
  const std::string complete = row_counts(check_, 41);
  ASSERT_NE(complete, "0,0,0,0,0,0,0,0");

  const std::string failed = "TESSARD: vkb_guaranteedResourcePoolInfo() failedfor clustername:'east', clusterid:'41', ";
  const std::string lost = failed +
                           "vkerrno:'2' (Failed in sending/receiving a message: Connection reset by peer), vkberrno:'53' "
                           "(Failed in an VEK library call: Failed in sending/receiving a message: Connection reset "
                           "by peer)\n";
  const std::string timed_out = failed +
                                "vkerrno:'12' (Communication time out), vkberrno:'53' (Failed in an VEK library call: "
                                "Communication time out)\n";
  struct Case {
    const char *what;
    std::string behaviour;
    int timeout;
    int status;
    std::string out;  // empty: a complete run
    std::string err = "";  // text standard error must hold
    bool strict = false;   // a strict-checking cluster
  } cases[] = {
      {"silent master", R"([{"op": "pool", "action": "silent"}])", 2, 255, timed_out},
      {"slower than the receive time-out", R"([{"op": "pool", "action": "delay", "ms": 3000}])", 1, 255, timed_out},
      {"cut in the middle of the body", R"([{"op": "pool", "action": "cut", "bytes": 100}])", 5, 255, lost},
      {"garbage header announcing an impossible length", R"([{"op": "pool", "action": "garbage_header"}])", 5, 255,
       lost},
      {"refused handshake", R"([{"op": "handshake", "action": "refuse", "code": 65}])", 5, 255,
       failed + "vkerrno:'0' (Error 0), vkberrno:'65' (Connection refused by server)\n"},
      {"reply header failing the checksum", R"([{"op": "pool", "action": "bad_checksum"}])", 5, 255,
       failed + "vkerrno:'1' (XDR operation error), vkberrno:'53' (Failed in an VEK library call: XDR operation "
                "error)\n",
       "", true},
      {"wrong refCode first", R"([{"op": "pool", "action": "wrong_refcode", "times": 1}])", 5, 0, ""},
      {"busy twice, then the answer", R"([{"op": "pool", "action": "busy", "code": 230, "times": 2}])", 5, 0, "",
       "Batch system concurrent query limit exceeded ... retrying in 1 second(s).\n"
       "Batch system concurrent query limit exceeded ... retrying in 2 second(s).\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fill_tables(check_, 41);
    start_cluster(c.behaviour, c.timeout, c.strict);
    RunResult r = run_against_cluster();
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_processes"), "0");
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(row_counts(check_, 41), complete);
      EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_guarantee_pool WHERE clusterid=41 AND name='p'"), "0");
    } else {
      EXPECT_EQ(r.out, c.out) << r.err;
      // Nothing marked or written: the one row per table is still present.
      EXPECT_EQ(row_counts(check_, 41), "1,1,1,1,1,1,1,1");
      for (const auto *tables : {&kPoolTables, &kClassTables})
        for (const std::string &t : *tables)
          EXPECT_EQ(check_.scalar("SELECT MIN(present) FROM " + t + " WHERE clusterid=41"), "1") << t;
    }
  }
}

}  // namespace
