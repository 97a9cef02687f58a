// Allocation failures behind the collector's C entry points: whichever
// allocation fails, a refresh function ends the run with its own allocation
// message (or that of the detail function it was calling) and exit status
// 255, and the metrics figures turn the metrics file off with a warning;
// never does an exception escape into C callers (which would abort). The
// global operator new of this test binary can be told to fail.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "collector/tessard.h"
#include "collector_runtime/collector_config.h"
#include "collector_runtime/run_metrics.h"
#include "collector_runtime/vorn_log.h"

namespace {
// Allocations left before operator new throws; negative: never.
long g_allocations_left = -1;
}  // namespace

void *operator new(std::size_t n) {
  if (g_allocations_left == 0) throw std::bad_alloc();
  if (g_allocations_left > 0) --g_allocations_left;
  void *p = std::malloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

// Runs call in a child with the allocation after `allowed` ones failing.
// Returns the exit status (or 128 + signal) and what the child wrote on
// standard error.
int run_failing_after(long allowed, const std::function<void()> &call, std::string &err, bool exit_normally = false) {
  char path[] = "/tmp/refresh-alloc-test.XXXXXX";
  const int fd = mkstemp(path);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 2);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);  // the screen headers
    g_allocations_left = allowed;
    call();
    if (exit_normally) std::exit(0);  // with the exit handlers, still failing
    g_allocations_left = -1;
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(fd);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  err = ss.str();
  unlink(path);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

char kName[] = "pool-with-a-long-name";
char kHost[] = "host-with-a-long-name.example";
char kQueue[] = "queue-with-a-long-name";
char kConsumer[] = "consumer-with-a-long-name";
char kText[] = "a text longer than the small-string buffer";
char kWindow[] = "window-with-a-long-name";
char kGroups[] = "group-one-long group-two-long";
char kAcl[] = "[USERS member-one-long member-two-long] [QUEUES queue-one-long]";

TEST(RefreshAllocation, EveryFailingAllocationEndsWithTheFunctionsMessage) {
  static char *hosts[] = {kHost};
  static char *queues[] = {kQueue};
  static guarConsumer consumer{};
  consumer.name = kConsumer;
  static guaranteedResourcePoolEnt pool{};
  pool.name = kName;
  pool.type = 1;
  pool.rsrcName = kText;
  pool.resSelect = kText;
  pool.policies = 1;
  pool.numConsumers = 1;
  pool.consumers = &consumer;
  pool.numHosts = 1;
  pool.hosts = hosts;
  pool.numLoanQueues = 1;
  pool.loanQueues = queues;
  static slaGoal goal{};
  goal.goalType = SLA_GOAL_VELOCITY;
  goal.window = kWindow;
  static serviceClass sc{};
  sc.name = kName;
  sc.description = kText;
  sc.controlAction = kText;
  sc.userGroups = kGroups;
  sc.numGoals = 1;
  sc.goals = &goal;
  static db_conn conn{};

  // The message names the function whose allocation failed: the called one
  // or a detail function it calls.
  auto message = [](const char *function) {
    return std::string("FATAL: Fatal malloc error: tessard:") + function + " out_query!\n";
  };
  struct Case {
    const char *name;
    std::function<void()> call;
    std::vector<const char *> functions;
  } cases[] = {
      {"refresh_poollist", [] { refresh_poollist(&conn, &pool, 1); },
       {"refresh_poollist", "refresh_pooldistris", "refresh_loanqueues", "refresh_poolhosts"}},
      {"refresh_pooldistris", [] { refresh_pooldistris(&conn, kName, &consumer, 1); }, {"refresh_pooldistris"}},
      {"refresh_loanqueues", [] { refresh_loanqueues(&conn, kName, queues, 1); }, {"refresh_loanqueues"}},
      {"refresh_poolhosts", [] { refresh_poolhosts(&conn, kName, hosts, 1); }, {"refresh_poolhosts"}},
      {"refresh_slalist", [] { refresh_slalist(&conn, &sc, 1); }, {"refresh_slalist", "refresh_sla_goallist"}},
      // The three detail functions of a class share one message.
      {"refresh_sla_goallist", [] { refresh_sla_goallist(&conn, kName, &goal, 1, 0); }, {"refresh_sla_goallist"}},
      {"refresh_sla_uglist", [] { refresh_sla_uglist(&conn, kName, kGroups); }, {"refresh_sla_goallist"}},
      {"refresh_sla_aclist", [] { refresh_sla_aclist(&conn, kName, kAcl); }, {"refresh_sla_goallist"}},
  };
  // Read-only: the statements and the registration's removal are skipped,
  // so no database is needed. Problem lines are echoed on standard error.
  std::memset(&collector_config, 0, sizeof collector_config);
  collector_config.readonly = 1;
  collector_config.clusterid = 3;
  collector_config.stdout_flag = 1;
  collector_config.log_level = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int failures = 0;
    std::vector<int> seen(c.functions.size(), 0);
    for (long allowed = 0; allowed < 10000; ++allowed) {
      std::string err;
      const int status = run_failing_after(allowed, c.call, err);
      if (status == 0) break;  // no allocation left to fail
      ++failures;
      ASSERT_EQ(status, 255) << "allocation " << allowed << ": " << err;
      size_t matched = 0;
      for (size_t f = 0; f < c.functions.size(); ++f)
        if (err.find(message(c.functions[f])) != std::string::npos) {
          ++seen[f];
          ++matched;
        }
      EXPECT_EQ(matched, 1u) << "allocation " << allowed << ": " << err;
    }
    EXPECT_GT(failures, 0);  // the function allocates at all
    for (size_t f = 0; f < c.functions.size(); ++f) EXPECT_GT(seen[f], 0) << c.functions[f];
  }
}

// The metrics file's figures and writer: an allocation failing anywhere,
// also in the exit-time write, leaves the file alone with a warning; the run
// itself ends as it would have.
TEST(MetricsAllocation, FailingAllocationOnlyWarns) {
  char dir[] = "/tmp/metrics-alloc-test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/tessard-%i.prom";
  const std::string written = std::string(dir) + "/tessard-3.prom";
  std::memset(&collector_config, 0, sizeof collector_config);
  collector_config.clusterid = 3;
  collector_config.stdout_flag = 1;
  collector_config.log_level = 1;
  std::snprintf(collector_config.metrics_file, sizeof collector_config.metrics_file, "%s", path.c_str());
  auto run = [] {
    run_metrics_start(get_time_as_double());
    run_metrics_count_table("vorn_guarantee_pool_with_a_long_name");
    run_metrics_count_row("vorn_guarantee_pool_with_a_long_name");
    run_metrics_count_statement(1);
  };
  int failures = 0;
  for (long allowed = 0; allowed < 10000; ++allowed) {
    SCOPED_TRACE(allowed);
    unlink(written.c_str());
    std::string err;
    ASSERT_EQ(run_failing_after(allowed, run, err, true), 0) << err;
    const bool file = access(written.c_str(), F_OK) == 0;
    if (file) break;  // no allocation left to fail
    ++failures;
    EXPECT_NE(err.find("WARNING: TESSARD: Unable to"), std::string::npos) << err;
  }
  EXPECT_GT(failures, 0);
  EXPECT_EQ(access(written.c_str(), F_OK), 0);
  unlink(written.c_str());
  rmdir(dir);
}

}  // namespace
