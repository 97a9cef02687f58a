// The running-process registry in vorn_processes against the throwaway
// server, with the clock and the kill seam under test control.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector_runtime/collector_config.h"
#include "collector_runtime/db.h"
#include "collector_runtime/process_registry.h"
#include "collector_runtime/seams_testing.h"
#include "tests/support/test_db.h"

namespace {

// Rows written by add_row carry a heartbeat of kNow minus their age, so with now() pinned here the
// registry sees exactly that age; for example, an age of 10 gives a heartbeat of 1'899'999'990.
constexpr time_t kNow = 1'900'000'000;  // the collector host's clock in these tests
time_t fixed_now() { return kNow; }

std::vector<pid_t> g_killed;
int recording_kill(pid_t pid, int sig) {
  g_killed.push_back(pid);
  return kill(pid, sig);
}

// Statements of the layer, with a hook that runs just before the first
// statement starting with g_race_prefix: another run's move in the middle
// of this run's claim.
std::string g_race_prefix;
std::function<void()> g_race;
int g_fail_calls;  // statements starting with g_fail_prefix fail this often
std::string g_fail_prefix;
const char *g_fail_state = "";
// Replaces the layer's statement runner. The race hook fires before the real statement, and a
// failure answers without ever reaching vorn_real_exec. A negative g_fail_calls means every
// matching statement fails, a positive one counts down, and zero turns failing off.
int hooked_exec(SQLHSTMT stmt, const char *sql, db_diag *diag) {
  const std::string text(sql);
  // rfind(prefix, 0) == 0 is a starts-with test, so only the statement kind named by the prefix
  // triggers the hook.
  if (!g_race_prefix.empty() && text.rfind(g_race_prefix, 0) == 0 && g_race) {
    // The hook is moved out and cleared before it runs, so it fires only once even if the prefix
    // matches again. Tests check that g_race is null to prove it fired.
    auto race = std::move(g_race);
    g_race = nullptr;
    race();
  }
  if (!g_fail_prefix.empty() && text.rfind(g_fail_prefix, 0) == 0 && g_fail_calls != 0) {
    // A negative count is never decremented, so it keeps failing for every retry.
    if (g_fail_calls > 0) --g_fail_calls;
    std::snprintf(diag->sqlstate, sizeof diag->sqlstate, "%s", g_fail_state);
    // Deadlock state 40001 is paired with native code 1213; any other state is reported as native
    // 1142 with a denied message.
    diag->native = std::strcmp(g_fail_state, "40001") == 0 ? 1213 : 1142;
    std::snprintf(diag->message, sizeof diag->message, "%s",
                  std::strcmp(g_fail_state, "40001") == 0 ? "Deadlock found" : "INSERT command denied");
    return -1;
  }
  return vorn_real_exec(stmt, sql, diag);
}
// Any pause between retries is skipped, so the 40001 case, which fails on every attempt, does not
// slow the test.
void no_sleep(unsigned) {}

class RegistryTest : public ::testing::Test {
 protected:
  // The globals are file-scope and outlive each test, so they are reset here. Level 3 is needed
  // for NOTE lines to appear, and the 300-second non-job limit makes a 400-second-old row stale.
  // Seams are installed before connecting so that the connection under test uses them.
  void SetUp() override {
    testdb::configure_collector(dir_.file("collector.log"));
    collector_config.log_level = 3;
    std::snprintf(collector_config.clustername, sizeof collector_config.clustername, "regcluster");
    collector_config.max_nonjob_runtime = 300;
    vorn_seams env = *vorn_default_env();
    env.now = fixed_now;
    env.kill_process = recording_kill;
    env.exec = hooked_exec;
    env.sleep_ms = no_sleep;
    seams_.emplace(env);
    g_killed.clear();
    g_race_prefix.clear();
    g_race = nullptr;
    g_fail_prefix.clear();
    g_fail_calls = 0;
    check_.exec("DELETE FROM vorn_processes");
    db_connect(&conn_);
  }
  // The connection is closed while the test seams are still installed. Children forked by a test
  // are killed and reaped so none linger.
  void TearDown() override {
    dbodbc_close(&conn_);
    seams_.reset();
    for (pid_t p : children_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }
  // Values are spliced into the SQL as text. The heartbeat goes through FROM_UNIXTIME, so the
  // row's age is measured against kNow.
  void add_row(long pid, const char *task, int taskid, long age_seconds) {
    check_.exec("INSERT INTO vorn_processes VALUES (" + std::to_string(pid) + ", '" + task + "', " +
                std::to_string(taskid) + ", FROM_UNIXTIME(" + std::to_string(kNow - age_seconds) + "))");
  }
  std::string row_pid(int taskid, const char *task = "TESSARD") {
    return check_.scalar(std::string("SELECT pid FROM vorn_processes WHERE taskname='") + task +
                         "' AND taskid=" + std::to_string(taskid));
  }
  std::string log() const { return testdb::read_file(dir_.file("collector.log")); }
  // WNOHANG makes waitpid return 0 while the child is still running. This only works for children
  // of this process.
  bool alive(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
  }
  // A stand-in for a live run of cluster, alive until the test ends.
  pid_t spawn_run(int cluster, const char *program_name = "tessard") {
    // The run is owned by the fixture, so it stays alive until the fixture is torn down.
    runs_.push_back(std::make_unique<testdb::StandInRun>(dir_, cluster, program_name));
    return runs_.back()->pid();
  }

  testdb::TempDir dir_;
  testdb::Conn check_;
  // This is the connection under test. check_ is a separate connection used to set up rows and
  // inspect them.
  db_conn conn_{};
  // This is optional so the scoped seams can be built from the fixed-up environment in SetUp and
  // dropped in TearDown.
  std::optional<ScopedVornSeams> seams_;
  std::vector<pid_t> children_;
  std::vector<std::unique_ptr<testdb::StandInRun>> runs_;
};

// Arguments are given as a process command line: each one is followed by a NUL.
TEST(CommandLineClusterId, ReadsTheProgramsOwnGrammar) {
  struct Case {
    std::vector<std::string> args;
    int want;
  } cases[] = {
      {{"tessard", "-C", "5"}, 5},
      {{"tessard", "-C=5"}, 5},
      {{"tessard", "--CLUSTERID", "5"}, 5},
      {{"tessard", "-d", "--clusterid=41", "-S"}, 41},
      {{"tessard", "-C", "5", "-C", "6"}, 6},      // the last one wins
      {{"tessard", "-L", "-C", "7"}, 0},           // "-C" is the value of -L here
      {{"tessard", "-C"}, 0},
      {{"tessard", "-C", "99999999999"}, 0},       // no int: no cluster
      {{"tessard"}, 0},
      {{"tessard", "-R", "-S=1", "-c", "9"}, 9},   // names without regard to case
      {{"tessard", "--loglevel", "3", "-C", "8", "-L=-C", "-S"}, 8},
  };
  // Many arguments before the cluster's.
  Case many{{"tessard"}, 12};
  // 2000 flags before -C check that a cluster id far down the line is still found.
  for (int i = 0; i < 2000; ++i) many.args.push_back("-S");
  many.args.push_back("-C");
  many.args.push_back("12");
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back(many);
  for (const Case &c : all) {
    std::string cmdline;
    // Each argument gets its own trailing NUL, and the size passed includes the last one.
    for (const std::string &a : c.args) cmdline += a + std::string(1, '\0');
    SCOPED_TRACE(cmdline);
    EXPECT_EQ(vorn_command_line_clusterid(cmdline.data(), cmdline.size()), c.want);
  }
  // A command line cut in the middle of the last argument still counts it.
  const char cut[] = "tessard\0-C\0" "123";
  // The literal is split after "\0" so that "\0123" is not read as one octal escape. sizeof - 1
  // drops the terminator, so the last argument has no NUL of its own.
  EXPECT_EQ(vorn_command_line_clusterid(cut, sizeof cut - 1), 123);
}

// This exercises the real is_live_run, not a test seam. A run is live only for the matching
// program name and cluster.
TEST_F(RegistryTest, LiveRunIsRecognisedByProgramAndCluster) {
  const pid_t run7 = spawn_run(7);
  const pid_t other_program = spawn_run(7, "tessard-old");
  const vorn_seams *real = vorn_default_env();
  EXPECT_EQ(real->is_live_run(run7, 7), 1);
  EXPECT_EQ(real->is_live_run(run7, 8), 0);
  EXPECT_EQ(real->is_live_run(other_program, 7), 0);
  // The test binary itself is not a tessard run.
  EXPECT_EQ(real->is_live_run(getpid(), 7), 0);
  kill(run7, SIGKILL);  // a zombie until reaped: not live
  // The signal lands asynchronously, so this polls for up to 500 × 2 ms until the unreaped zombie
  // stops counting as live.
  for (int i = 0; i < 500 && real->is_live_run(run7, 7) != 0; ++i) usleep(2000);
  EXPECT_EQ(real->is_live_run(run7, 7), 0);
  // kill_now reaps the child, so its pid no longer names any process.
  runs_.front()->kill_now(SIGKILL);
  EXPECT_EQ(real->is_live_run(run7, 7), 0);  // no process at all
}

TEST_F(RegistryTest, NoRowRegistersThisRun) {
  EXPECT_EQ(detect_and_correct_running_process(&conn_, 7, "TESSARD"), 1);
  // With no row, the returned 1 goes with a new row holding this process's pid.
  EXPECT_EQ(row_pid(7), std::to_string(getpid()));
  EXPECT_TRUE(g_killed.empty());
}

TEST_F(RegistryTest, FreshRowOfALiveRunStopsThisOne) {
  const pid_t run = spawn_run(7);
  struct Case {
    int level;
    bool note;
  } cases[] = {{3, true}, {2, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.level);
    check_.exec("DELETE FROM vorn_processes");
    collector_config.log_level = c.level;
    // Only the log text written after this point is searched, so a NOTE from an earlier case
    // cannot match.
    std::string before = log();
    add_row(run, "TESSARD", 7, 10);
    EXPECT_EQ(detect_and_correct_running_process(&conn_, 7, "TESSARD"), 0);
    EXPECT_EQ(row_pid(7), std::to_string(run));
    EXPECT_TRUE(g_killed.empty());
    std::string note = "NOTE: Process has run over a polling cycle for ClusterName:'regcluster', ClusterID:'7', "
                       "Process:'TESSARD', PID:'" + std::to_string(run) + "', Exiting";
    EXPECT_EQ(log().substr(before.size()).find(note) != std::string::npos, c.note);
  }
}

// A row is stale only when its age is strictly above the limit. TESSARD uses max_nonjob_runtime,
// while VORNJOBS and VORNPEND use max_job_runtime. For example, age 301 against a limit of 300 is
// killed, while age 300 is not.
TEST_F(RegistryTest, AgeOfALiveRunIsComparedWithTheTaskLimit) {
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
    g_killed.clear();
    collector_config.max_nonjob_runtime = c.nonjob_limit;
    collector_config.max_job_runtime = c.job_limit;
    const pid_t run = spawn_run(8);
    add_row(run, c.task, 8, c.age);
    EXPECT_EQ(detect_and_correct_running_process(&conn_, 8, c.task), c.want);
    // On a takeover the row's pid becomes this process. Otherwise the live run keeps its row.
    EXPECT_EQ(row_pid(8, c.task), c.want ? std::to_string(getpid()) : std::to_string(run));
    EXPECT_EQ(g_killed, c.want ? std::vector<pid_t>{run} : std::vector<pid_t>{});
  }
}

TEST_F(RegistryTest, StaleRowOfALiveRunIsKilledAndTakenOver) {
  const pid_t victim = spawn_run(9);
  // An age of 400 exceeds the 300-second limit set in SetUp.
  add_row(victim, "TESSARD", 9, 400);
  EXPECT_EQ(detect_and_correct_running_process(&conn_, 9, "TESSARD"), 1);
  ASSERT_EQ(g_killed, std::vector<pid_t>{victim});
  // The status shows the SIGKILL that the registry sent.
  const int status = runs_.back()->kill_now(0);  // reaps what the registry's kill left
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(row_pid(9), std::to_string(getpid()));
  // The heartbeat is checked against the database server's own NOW(), not the seam clock.
  EXPECT_EQ(check_.scalar("SELECT UNIX_TIMESTAMP(NOW()) - UNIX_TIMESTAMP(heartbeat) < 60 FROM vorn_processes"), "1");
  EXPECT_NE(log().find("ERROR: Run-On/Abended Process Detected for ClusterName:'regcluster', ClusterID:'9', "
                       "Process:'TESSARD', PID:'" +
                       std::to_string(victim) + "', Attempting to Kill PID"),
            std::string::npos);
}

// A registration whose pid is no live tessard of this cluster cannot be a
// live run: it is taken over at once, however fresh, and nothing is
// signalled.
TEST_F(RegistryTest, DeadRegistrationIsTakenOverAtOnceWithoutKilling) {
  // This child is alive but is no tessard run, so it stands for an unrelated process.
  pid_t unrelated = fork();
  if (unrelated == 0) {
    pause();
    _exit(0);
  }
  children_.push_back(unrelated);
  const pid_t other_cluster = spawn_run(99);
  const pid_t other_program = spawn_run(10, "tessard-old");
  // The list covers a nonexistent pid, this process itself, init, and 0 and -1. For 0 and -1, kill
  // would address process groups or every process, so nothing may be signalled.
  const long pids[] = {unrelated, other_cluster, other_program, 999999, getpid(), 1, 0, -1};
  for (long pid : pids) {
    SCOPED_TRACE(pid);
    check_.exec("DELETE FROM vorn_processes");
    add_row(pid, "TESSARD", 10, 10);
    std::string before = log();
    EXPECT_EQ(detect_and_correct_running_process(&conn_, 10, "TESSARD"), 1);
    EXPECT_TRUE(g_killed.empty());
    EXPECT_EQ(row_pid(10), std::to_string(getpid()));
    EXPECT_NE(log().substr(before.size()).find("WARNING: The registration of ClusterName:'regcluster', "
                                               "ClusterID:'10', Process:'TESSARD', PID:'" + std::to_string(pid) +
                                               "' belongs to no live collector; taking over without killing"),
              std::string::npos);
    EXPECT_EQ(log().find("Attempting to Kill", before.size()), std::string::npos);
  }
  // The unrelated child must survive every case.
  EXPECT_TRUE(alive(unrelated));
}

// Another run's statement lands between this run's read and its write: the
// write changes nothing, and the row is judged again.
TEST_F(RegistryTest, LosingTheRaceForTheRowStopsThisRun) {
  struct Case {
    const char *name;
    long initial_pid;  // 0: no row before
    const char *write;  // this run's write that the other run beats
  } cases[] = {
      {"both find no row", 0, "INSERT IGNORE INTO vorn_processes"},
      {"both judge the same dead row", 999999, "UPDATE vorn_processes SET pid="},
  };
  // Because the winner is a live run of cluster 15, the re-judged row counts as fresh and this run
  // stops.
  const pid_t winner = spawn_run(15);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    check_.exec("DELETE FROM vorn_processes");
    if (c.initial_pid != 0) add_row(c.initial_pid, "TESSARD", 15, 10);
    g_race_prefix = c.write;
    // Through check_, the other run's row is written just before this run's own write.
    g_race = [&] {
      if (c.initial_pid == 0)
        add_row(winner, "TESSARD", 15, 0);
      else
        check_.exec("UPDATE vorn_processes SET pid=" + std::to_string(winner) + ", heartbeat=FROM_UNIXTIME(" +
                    std::to_string(kNow) + ")");
    };
    EXPECT_EQ(detect_and_correct_running_process(&conn_, 15, "TESSARD"), 0);
    EXPECT_EQ(g_race, nullptr) << "the race did not happen";
    EXPECT_EQ(row_pid(15), std::to_string(winner));
    // Losing the race must not leave a second row behind.
    EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_processes"), "1");
    EXPECT_TRUE(g_killed.empty());
  }
}

TEST_F(RegistryTest, RegistrationThatCannotBeWrittenIsReported) {
  struct Case {
    const char *name;
    long initial_pid;
    const char *write;
    const char *state;  // the failure the write meets every time
  } cases[] = {
      {"claim refused", 0, "INSERT IGNORE INTO vorn_processes", "42000"},
      {"claim keeps meeting locks", 0, "INSERT IGNORE INTO vorn_processes", "40001"},
      {"takeover refused", 999999, "UPDATE vorn_processes SET pid=", "42000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    check_.exec("DELETE FROM vorn_processes");
    if (c.initial_pid != 0) add_row(c.initial_pid, "TESSARD", 16, 10);
    g_fail_prefix = c.write;
    g_fail_state = c.state;
    // A value of -1 makes the write fail on every attempt, including the retries that follow
    // deadlock state 40001.
    g_fail_calls = -1;
    std::string before = log();
    EXPECT_EQ(detect_and_correct_running_process(&conn_, 16, "TESSARD"), -1);
    g_fail_prefix.clear();
    // A failed takeover leaves the old registration unchanged, and a failed claim leaves no row at
    // all.
    EXPECT_EQ(row_pid(16), c.initial_pid ? std::to_string(c.initial_pid) : "<none>");
    EXPECT_NE(log().find("ERROR: Database error. Unable to register ClusterName:'regcluster', ClusterID:'16', "
                         "Process:'TESSARD', PID:'" + std::to_string(getpid()) + "'",
                         before.size()),
              std::string::npos);
  }
}

TEST_F(RegistryTest, UpdateAndRemoveTouchOnlyTheirOwnRow) {
  // This process now owns the row for taskid 11.
  ASSERT_EQ(detect_and_correct_running_process(&conn_, 11, "TESSARD"), 1);
  add_row(2222, "TESSARD", 12, 5);    // another run's registration for another cluster
  add_row(3333, "OTHERTASK", 11, 5);  // another task for the same cluster
  // A run that lost its registration to another run changes nothing.
  for (int taskid : {11, 12}) {
    // These calls run against each pairing of cluster and task. Only the row owned by this process
    // may be touched.
    update_process_entry(&conn_, taskid, "TESSARD");
    update_process_entry(&conn_, taskid, "OTHERTASK");
  }
  EXPECT_EQ(row_pid(11), std::to_string(getpid()));
  EXPECT_EQ(row_pid(12), "2222");
  EXPECT_EQ(row_pid(11, "OTHERTASK"), "3333");
  // Removing rows owned by other pids deletes nothing, so all three rows remain.
  for (int taskid : {12, 11}) remove_process_entry(&conn_, taskid, "OTHERTASK");
  remove_process_entry(&conn_, 12, "TESSARD");
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_processes"), "3");
  remove_process_entry(&conn_, 11, "TESSARD");
  EXPECT_EQ(row_pid(11), "<none>");
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_processes"), "2");
}

TEST_F(RegistryTest, ReadOnlyWritesNoRegistration) {
  // A read-only run is allowed to proceed (returns 1) but writes no row.
  collector_config.readonly = 1;
  EXPECT_EQ(detect_and_correct_running_process(&conn_, 13, "TESSARD"), 1);
  update_process_entry(&conn_, 13, "TESSARD");
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM vorn_processes"), "0");
  // A live registration of another run still stops a read-only run.
  const pid_t run = spawn_run(13);
  add_row(run, "TESSARD", 13, 10);
  EXPECT_EQ(detect_and_correct_running_process(&conn_, 13, "TESSARD"), 0);
  // A read-only run's remove must not delete another run's live row.
  remove_process_entry(&conn_, 13, "TESSARD");
  EXPECT_EQ(row_pid(13), std::to_string(run));
}

TEST_F(RegistryTest, FailedRegistryQueryStopsTheRun) {
  // Renaming the table away makes the registry query fail.
  check_.exec("RENAME TABLE vorn_processes TO vorn_processes_away");
  int result = detect_and_correct_running_process(&conn_, 14, "TESSARD");
  // The table is restored before any expectation, so later tests find it.
  check_.exec("RENAME TABLE vorn_processes_away TO vorn_processes");
  // A failed query stops the run with 0 rather than -1.
  EXPECT_EQ(result, 0);
  EXPECT_NE(log().find("ERROR: Database error. Unable to query for ClusterName:'regcluster', ClusterID:'14', "
                       "Process:'TESSARD', PID:'" +
                       std::to_string(getpid()) + "'"),
            std::string::npos);
}

}  // namespace
