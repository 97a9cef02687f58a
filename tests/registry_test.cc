// The running-process registry in vorn_processes against the throwaway
// server, with the clock and the kill seam under test control.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "collector_runtime/collector_config.h"
#include "collector_runtime/db.h"
#include "collector_runtime/process_registry.h"
#include "collector_runtime/seams.h"
#include "tests/support/test_db.h"

namespace {

constexpr time_t kNow = 1'900'000'000;  // the collector host's clock in these tests
time_t fixed_now() { return kNow; }

std::vector<pid_t> g_killed;
int recording_kill(pid_t pid, int sig) {
  g_killed.push_back(pid);
  return kill(pid, sig);
}

// A child process whose executable is named tessard (a copy of sleep).
pid_t spawn_named(const std::string &exe) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(exe.c_str(), "tessard", "300", static_cast<char *>(nullptr));
    _exit(127);
  }
  return pid;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = vorn_seams;
    testdb::configure_collector(dir_.file("collector.log"));
    collector_config.log_level = 3;
    std::snprintf(collector_config.clustername, sizeof collector_config.clustername, "regcluster");
    collector_config.max_nonjob_runtime = 300;
    vorn_seams.now = fixed_now;
    vorn_seams.kill_process = recording_kill;
    g_killed.clear();
    check_.exec("DELETE FROM vorn_processes");
    db_connect(&conn_);
  }
  void TearDown() override {
    dbodbc_close(&conn_);
    vorn_seams = saved_;
    for (pid_t p : children_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }
  void add_row(long pid, const char *task, int taskid, long age_seconds) {
    check_.exec("INSERT INTO vorn_processes VALUES (" + std::to_string(pid) + ", '" + task + "', " +
                std::to_string(taskid) + ", FROM_UNIXTIME(" + std::to_string(kNow - age_seconds) + "))");
  }
  std::string row_pid(int taskid) {
    return check_.scalar("SELECT pid FROM vorn_processes WHERE taskname='TESSARD' AND taskid=" +
                         std::to_string(taskid));
  }
  std::string log() const { return testdb::read_file(dir_.file("collector.log")); }
  bool alive(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
  }

  struct vorn_seams saved_{};
  testdb::TempDir dir_;
  testdb::Conn check_;
  db_conn conn_{};
  std::vector<pid_t> children_;
};

TEST_F(RegistryTest, NoRowRegistersThisRun) {
  EXPECT_EQ(detect_and_correct_running_process(&conn_, 7, "TESSARD"), 1);
  EXPECT_EQ(row_pid(7), std::to_string(getpid()));
  EXPECT_TRUE(g_killed.empty());
}

TEST_F(RegistryTest, FreshRowOfALiveRunStopsThisOne) {
  struct Case {
    int level;
    bool note;
  } cases[] = {{3, true}, {2, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.level);
    check_.exec("DELETE FROM vorn_processes");
    collector_config.log_level = c.level;
    std::string before = log();
    add_row(4242, "TESSARD", 7, 10);
    EXPECT_EQ(detect_and_correct_running_process(&conn_, 7, "TESSARD"), 0);
    EXPECT_EQ(row_pid(7), "4242");
    EXPECT_TRUE(g_killed.empty());
    std::string note =
        "NOTE: Process has run over a polling cycle for ClusterName:'regcluster', ClusterID:'7', Process:'TESSARD', "
        "PID:'4242', Exiting";
    EXPECT_EQ(log().substr(before.size()).find(note) != std::string::npos, c.note);
  }
}

TEST_F(RegistryTest, AgeIsComparedWithTheTaskLimit) {
  struct Case {
    const char *task;
    int nonjob_limit, job_limit;
    long age;
    int want;
  } cases[] = {
      {"TESSARD", 300, 5, 300, 0},   // equal to the limit: not stale yet
      {"TESSARD", 300, 5, 301, 1},
      {"TESSARD", 0, 900, 1, 1},     // limit 0: one second is stale
      {"TESSARD", 0, 900, 0, 0},
      {"VORNJOBS", 0, 900, 500, 0},  // job collectors use the job limit
      {"VORNPEND", 0, 900, 901, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.task) + " age " + std::to_string(c.age));
    check_.exec("DELETE FROM vorn_processes");
    collector_config.max_nonjob_runtime = c.nonjob_limit;
    collector_config.max_job_runtime = c.job_limit;
    // A pid that belongs to no process: a takeover never signals it.
    add_row(999999, c.task, 8, c.age);
    EXPECT_EQ(detect_and_correct_running_process(&conn_, 8, c.task), c.want);
    std::string pid = check_.scalar(std::string("SELECT pid FROM vorn_processes WHERE taskname='") + c.task + "'");
    EXPECT_EQ(pid, c.want ? std::to_string(getpid()) : "999999");
    EXPECT_TRUE(g_killed.empty());
  }
}

TEST_F(RegistryTest, StaleRowOfACollectorIsKilledAndTakenOver) {
  const std::string exe = dir_.file("tessard");
  ASSERT_EQ(std::system(("cp /bin/sleep '" + exe + "'").c_str()), 0);
  pid_t victim = spawn_named(exe);
  ASSERT_GT(victim, 0);
  children_.push_back(victim);
  // Wait until the child runs the copied program.
  for (int i = 0; i < 500 && vorn_seams.is_collector_process(victim) == 0; ++i) usleep(2000);
  ASSERT_EQ(saved_.is_collector_process(victim), 1);

  add_row(victim, "TESSARD", 9, 400);
  EXPECT_EQ(detect_and_correct_running_process(&conn_, 9, "TESSARD"), 1);
  ASSERT_EQ(g_killed, std::vector<pid_t>{victim});
  int status = 0;
  ASSERT_EQ(waitpid(victim, &status, 0), victim);
  children_.clear();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(row_pid(9), std::to_string(getpid()));
  EXPECT_EQ(check_.scalar("SELECT UNIX_TIMESTAMP(NOW()) - UNIX_TIMESTAMP(heartbeat) < 60 FROM vorn_processes"), "1");
  EXPECT_NE(log().find("ERROR: Run-On/Abended Process Detected for ClusterName:'regcluster', ClusterID:'9', "
                       "Process:'TESSARD', PID:'" +
                       std::to_string(victim) + "', Attempting to Kill PID"),
            std::string::npos);
}

TEST_F(RegistryTest, StaleRowOfAnythingElseIsTakenOverWithoutKilling) {
  pid_t unrelated = fork();
  if (unrelated == 0) {
    pause();
    _exit(0);
  }
  children_.push_back(unrelated);
  const long pids[] = {unrelated, getpid(), 1, 0, -1};
  for (long pid : pids) {
    SCOPED_TRACE(pid);
    check_.exec("DELETE FROM vorn_processes");
    add_row(pid, "TESSARD", 10, 1000);
    std::string before = log();
    EXPECT_EQ(detect_and_correct_running_process(&conn_, 10, "TESSARD"), 1);
    EXPECT_TRUE(g_killed.empty());
    EXPECT_EQ(row_pid(10), std::to_string(getpid()));
    EXPECT_NE(log().substr(before.size()).find("PID:'" + std::to_string(pid) +
                                               "' belongs to no live collector; taking over without killing"),
              std::string::npos);
  }
  EXPECT_TRUE(alive(unrelated));
}

TEST_F(RegistryTest, UpdateAndRemoveTouchOnlyTheirOwnRow) {
  add_row(1111, "TESSARD", 11, 5);
  add_row(2222, "TESSARD", 12, 5);
  add_row(3333, "OTHERTASK", 11, 5);
  update_process_entry(&conn_, 11, "TESSARD");
  EXPECT_EQ(row_pid(11), std::to_string(getpid()));
  EXPECT_EQ(row_pid(12), "2222");
  remove_process_entry(&conn_, 11, "TESSARD");
  EXPECT_EQ(row_pid(11), "<none>");
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_processes"), "2");
}

TEST_F(RegistryTest, ReadOnlyWritesNoRegistration) {
  collector_config.readonly = 1;
  EXPECT_EQ(detect_and_correct_running_process(&conn_, 13, "TESSARD"), 1);
  update_process_entry(&conn_, 13, "TESSARD");
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_processes"), "0");
  // A live registration of another run still stops a read-only run.
  add_row(5555, "TESSARD", 13, 10);
  EXPECT_EQ(detect_and_correct_running_process(&conn_, 13, "TESSARD"), 0);
  remove_process_entry(&conn_, 13, "TESSARD");
  EXPECT_EQ(row_pid(13), "5555");
}

TEST_F(RegistryTest, FailedRegistryQueryStopsTheRun) {
  check_.exec("RENAME TABLE vorn_processes TO vorn_processes_away");
  int result = detect_and_correct_running_process(&conn_, 14, "TESSARD");
  check_.exec("RENAME TABLE vorn_processes_away TO vorn_processes");
  EXPECT_EQ(result, 0);
  EXPECT_NE(log().find("ERROR: Database error. Unable to query for ClusterName:'regcluster', ClusterID:'14', "
                       "Process:'TESSARD', PID:'" +
                       std::to_string(getpid()) + "'"),
            std::string::npos);
}

}  // namespace
