/*
 * Tests the function profiler through its public calls and testing hooks: configuration parsing,
 * switching on, records and dump lines, threshold and overhead reporting, names, guards, the dump
 * thread, fork and concurrent threads. capture_log stands in for the default log function, so
 * every message goes into a mutex-guarded list that tests drain with take_lines.
 * FuncProfileClockTest swaps the real clock (through the vkEnv) and the CPU clock for values the
 * test moves by hand, so the times in dump lines are exact. Tests switch the profiler on through
 * enable, which parses and applies a configuration and then discards the startup message.
 */
#include "base/runtime/func_profile.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/func_profile_testing.h"
#include "base/runtime/vk_env_testing.h"
#include "base/runtime/vkerrno.h"
#include "base/runtime/vklog.h"

namespace {

// ---- Captured log lines -------------------------------------------------

struct Line {
  int level;
  std::string text;
};

// Function-local statics are built on first call in a thread-safe way, so the dump thread and
// worker threads can log from their first message on.
std::mutex &capture_lock() {
  static std::mutex m;
  return m;
}
std::vector<Line> &captured() {
  static std::vector<Line> lines;
  return lines;
}

// Formats into a fixed buffer, so text past 4095 characters is cut off; formatting runs outside
// the lock, which guards only the push.
void capture_log(int level, const char *format, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::lock_guard<std::mutex> hold(capture_lock());
  captured().push_back(Line{level, buf});
}

// Swaps the list out under the lock, so each call returns only the lines logged since the previous
// call and leaves the list empty.
std::vector<Line> take_lines() {
  std::lock_guard<std::mutex> hold(capture_lock());
  std::vector<Line> out;
  out.swap(captured());
  return out;
}

// Keeps the dump records; rfind from position 0 can only match at the start, so this is a prefix
// test for "PROFILE ".
std::vector<std::string> profile_lines(const std::vector<Line> &lines) {
  std::vector<std::string> out;
  for (const Line &l : lines) {
    if (l.text.rfind("PROFILE ", 0) == 0) out.push_back(l.text);
  }
  return out;
}

// ---- Clocks the test moves by hand -------------------------------------

struct FakeTime {
  // Start of the real clock in microseconds; its whole seconds become the period start and end
  // printed in dump lines.
  long long realUs = 1700000000LL * 1000000;
  long long stepUs = 0;  // added after every reading of the real clock
  long long userUs = 0;
  long long sysUs = 0;
};
FakeTime g_time;

// Arguments are milliseconds, stored as microseconds: advance(1000, 100, 10) adds 1000000, 100000
// and 10000.
void advance(long long realMs, long long userMs = 0, long long sysMs = 0) {
  g_time.realUs += realMs * 1000;
  g_time.userUs += userMs * 1000;
  g_time.sysUs += sysMs * 1000;
}

// Copies the default environment and replaces both real-clock readers with views of g_time; nowTv
// adds stepUs after each read, which lets a test charge time to the profiler's own work.
vkEnv fake_env() {
  vkEnv env = *vk_defaultEnv();
  env.nowTv = [](struct timeval *tv) {
    tv->tv_sec = g_time.realUs / 1000000;
    tv->tv_usec = g_time.realUs % 1000000;
    g_time.realUs += g_time.stepUs;
    return 0;
  };
  env.now = [] { return static_cast<time_t>(g_time.realUs / 1000000); };
  return env;
}

// CPU clock hook: reports g_time's user and system microseconds and never fails.
int fake_cpu(long long *user, long long *sys) {
  *user = g_time.userUs;
  *sys = g_time.sysUs;
  return 0;
}

// Kernel thread id, the value that dump lines print as the thread of a record.
long my_tid() { return static_cast<long>(syscall(SYS_gettid)); }

// Distinct addresses for functions named in the tests.
const char kFnA[] = "a";
// Only the addresses of these arrays serve as function identities; the names in the dump come from
// funcProfile_registerName, not from these bytes.
const char kFnB[] = "b";

// Parses and applies config with capture_log as the log function, then drops the startup message
// so a test sees only what follows. A failing ASSERT here ends only this helper, not the calling
// test.
void enable(const char *config) {
  funcProfileSettings s;
  const char *err = nullptr;
  ASSERT_EQ(funcProfile_parseConfig(config, &s, &err), 0) << config;
  ASSERT_EQ(funcProfile_init(&s, capture_log), 0) << config;
  take_lines();
}

class FuncProfileTest : public ::testing::Test {
 protected:
  // Each test starts after funcProfile_reset_, with an empty capture and the clocks at their start
  // values, so nothing from an earlier test reaches its lines.
  void SetUp() override {
    funcProfile_reset_();
    take_lines();
    g_time = FakeTime{};
  }
  // Also clears the CPU clock hook that FuncProfileClockTest installs.
  void TearDown() override {
    funcProfile_reset_();
    funcProfile_setCpuClock_(nullptr);
  }
};

// The profiler reads the hand-moved clocks.
class FuncProfileClockTest : public FuncProfileTest {
 protected:
  // Names kFnA and kFnB before each test so their records print as "a" and "b".
  void SetUp() override {
    FuncProfileTest::SetUp();
    funcProfile_setCpuClock_(fake_cpu);
    ASSERT_EQ(funcProfile_registerName(kFnA, "a"), 0);
    ASSERT_EQ(funcProfile_registerName(kFnB, "b"), 0);
  }
  // As a member it is built with the fixture, before SetUp runs.
  ScopedVkEnv env_{fake_env()};
};

// ---- Configuration text -------------------------------------------------

TEST(FuncProfileConfig, ParsesValuesAndReportsEachFault) {
  // For error rows only rc and error are checked; the remaining fields of those rows are
  // placeholders.
  struct Case {
    const char *text;
    int rc;
    int enabled;
    unsigned given;
    int timeLevel;
    int interval;
    float threshold;
    int logLevel;
    const char *error;  // null: success
  };
  // Rows cover both letter cases of y and n, bracketed and blank-separated pairs, the 0.0 edge of
  // THRESHOLD, and values that overflow an int, carry a unit, are NaN or have no value.
  const Case cases[] = {
      {"y", 0, 1, 0, 5, 300, 0.01f, LOG_INFO, nullptr},
      {"Y", 0, 1, 0, 5, 300, 0.01f, LOG_INFO, nullptr},
      {"n", 0, 0, 0, 5, 300, 0.01f, LOG_INFO, nullptr},
      {"N", 0, 0, 0, 5, 300, 0.01f, LOG_INFO, nullptr},
      {"TIME_LEVEL[3] INTERVAL[60]", 0, 1, FUNC_PROFILE_TIME_LEVEL | FUNC_PROFILE_INTERVAL, 3, 60, 0.01f,
       LOG_INFO, nullptr},
      {"THRESHOLD[0.5]LOG_LEVEL[LOG_DEBUG2]", 0, 1, FUNC_PROFILE_THRESHOLD | FUNC_PROFILE_LOG_LEVEL, 5, 300,
       0.5f, LOG_DEBUG2, nullptr},
      {" INTERVAL 7\t", 0, 1, FUNC_PROFILE_INTERVAL, 5, 7, 0.01f, LOG_INFO, nullptr},
      {"THRESHOLD[0.0]", 0, 1, FUNC_PROFILE_THRESHOLD, 5, 300, 0.0f, LOG_INFO, nullptr},
      {"INTERVAL[0]", -1, 0, 0, 0, 0, 0, 0, "INTERVAL must be an integer (seconds) greater than 0"},
      {"INTERVAL[1m]", -1, 0, 0, 0, 0, 0, 0, "INTERVAL must be an integer (seconds) greater than 0"},
      {"INTERVAL[99999999999]", -1, 0, 0, 0, 0, 0, 0, "INTERVAL must be an integer (seconds) greater than 0"},
      {"TIME_LEVEL[0]", -1, 0, 0, 0, 0, 0, 0, "TIME_LEVEL must be an integer greater than 0"},
      {"TIME_LEVEL[-2]", -1, 0, 0, 0, 0, 0, 0, "TIME_LEVEL must be an integer greater than 0"},
      {"THRESHOLD[1.0]", -1, 0, 0, 0, 0, 0, 0, "THRESHOLD must be a number less than 1.0, and no less than 0.0"},
      {"THRESHOLD[-0.1]", -1, 0, 0, 0, 0, 0, 0, "THRESHOLD must be a number less than 1.0, and no less than 0.0"},
      {"THRESHOLD[nan]", -1, 0, 0, 0, 0, 0, 0, "THRESHOLD must be a number less than 1.0, and no less than 0.0"},
      {"LOG_LEVEL[LOG_LOUD]", -1, 0, 0, 0, 0, 0, 0, "unknown value for LOG_LEVEL"},
      {"COLOR[red]", -1, 0, 0, 0, 0, 0, 0, "cannot parse this expression"},
      {"INTERVAL", -1, 0, 0, 0, 0, 0, 0, "cannot parse this expression"},
      {"TIME_LEVEL[3] INTERVAL", -1, 0, 0, 0, 0, 0, 0, "cannot parse this expression"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    funcProfileSettings s;
    // A non-null start value shows that success really stores null.
    const char *err = "untouched";
    EXPECT_EQ(funcProfile_parseConfig(c.text, &s, &err), c.rc);
    if (c.error != nullptr) {
      ASSERT_NE(err, nullptr);
      EXPECT_STREQ(err, c.error);
      continue;
    }
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.given, c.given);
    EXPECT_EQ(s.timeLevel, c.timeLevel);
    EXPECT_EQ(s.interval, c.interval);
    EXPECT_FLOAT_EQ(s.threshold, c.threshold);
    EXPECT_EQ(s.logLevel, c.logLevel);
  }
}

// ---- Switching on and off ----------------------------------------------

TEST_F(FuncProfileTest, OffChangesNothingAndDumpFails) {
  // With the profiler off every call below must do nothing, unmatched leaves included; only
  // registerName still checks its arguments and sets vkerrno.
  EXPECT_FALSE(funcProfile_enabled());
  EXPECT_FALSE(funcProfile_trackTime(-100));
  funcProfile_enterFunc(kFnA);
  funcProfile_enterNamed("off-named");
  funcProfile_leaveFunc();
  funcProfile_leaveFunc();
  { VK_PROFILE_SCOPE("off-scope"); }
  funcProfile_clear();
  EXPECT_EQ(funcProfile_dump(), -1);
  EXPECT_TRUE(take_lines().empty());
  vkerrno = VKE_NO_ERR;
  EXPECT_EQ(funcProfile_registerName(nullptr, "x"), -1);
  EXPECT_EQ(vkerrno, VKE_BAD_ARGS);
  EXPECT_EQ(funcProfile_registerName(kFnA, nullptr), -1);

  // Nothing was kept from the calls above: the first dump after switching
  // on, with every stack shown, has no record.
  enable("THRESHOLD[0.0]");
  EXPECT_EQ(funcProfile_dump(), 0);
  EXPECT_TRUE(profile_lines(take_lines()).empty());
}

TEST_F(FuncProfileTest, InitMessagesAndChecks) {
  // Null settings and a switch-off request while off give one message each; the six range faults
  // below give none, as the expected list shows.
  EXPECT_EQ(funcProfile_init(nullptr, capture_log), -1);
  funcProfileSettings off;
  ASSERT_EQ(funcProfile_parseConfig("n", &off, nullptr), 0);
  EXPECT_EQ(funcProfile_init(&off, capture_log), 0);

  // Values out of range, each alone, leave the profiler off.
  funcProfileSettings bad;
  ASSERT_EQ(funcProfile_parseConfig("y", &bad, nullptr), 0);
  const struct {
    unsigned bit;
    int timeLevel, interval;
    float threshold;
    int logLevel;
  } faults[] = {
      {FUNC_PROFILE_TIME_LEVEL, -1, 300, 0.01f, LOG_INFO},
      {FUNC_PROFILE_INTERVAL, 5, -1, 0.01f, LOG_INFO},
      {FUNC_PROFILE_INTERVAL, 5, 0, 0.01f, LOG_INFO},
      {FUNC_PROFILE_THRESHOLD, 5, 300, 1.0f, LOG_INFO},
      {FUNC_PROFILE_THRESHOLD, 5, 300, -0.5f, LOG_INFO},
      {FUNC_PROFILE_LOG_LEVEL, 5, 300, 0.01f, 11},
  };
  // Only the bit of the bad field is given, so each row tests one value alone; every row must fail
  // and leave the profiler off.
  for (const auto &f : faults) {
    bad.given = f.bit;
    bad.timeLevel = f.timeLevel;
    bad.interval = f.interval;
    bad.threshold = f.threshold;
    bad.logLevel = f.logLevel;
    EXPECT_EQ(funcProfile_init(&bad, capture_log), -1) << f.bit;
    EXPECT_FALSE(funcProfile_enabled());
  }

  funcProfileSettings on;
  ASSERT_EQ(funcProfile_parseConfig("TIME_LEVEL[3] INTERVAL[60]", &on, nullptr), 0);
  EXPECT_EQ(funcProfile_init(&on, capture_log), 0);
  EXPECT_TRUE(funcProfile_enabled());
  // TIME_LEVEL 3 tracks only levels below 3: trackTime(2) is true, trackTime(3) false.
  EXPECT_TRUE(funcProfile_trackTime(2));
  EXPECT_FALSE(funcProfile_trackTime(3));

  // A second enabling changes only the values it gives.
  ASSERT_EQ(funcProfile_parseConfig("LOG_LEVEL[LOG_NOTICE] THRESHOLD[0.25]", &on, nullptr), 0);
  EXPECT_EQ(funcProfile_init(&on, capture_log), 0);
  // Switching off a profiler that is on fails, logs a warning and leaves it on.
  EXPECT_EQ(funcProfile_init(&off, capture_log), -1);
  EXPECT_TRUE(funcProfile_enabled());

  const std::vector<Line> lines = take_lines();
  const std::vector<Line> want = {
      {LOG_DEBUG, "funcProfile_init: function called with NULL input"},
      {LOG_INFO, "funcProfile_init: function profiler is not enabled"},
      {LOG_INFO,
       "funcProfile_init: function profiler initialized with TIME_LEVEL=<3>, INTERVAL=<60>, "
       "THRESHOLD=<0.010000>, LOG_LEVEL=<LOG_INFO>"},
      {LOG_INFO,
       "funcProfile_init: function profiler initialized with TIME_LEVEL=<3>, INTERVAL=<60>, "
       "THRESHOLD=<0.250000>, LOG_LEVEL=<LOG_NOTICE>"},
      {LOG_WARNING, "funcProfile_init: You must restart the process to disable function profiling"},
  };
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(lines[i].level, want[i].level) << i;
    EXPECT_EQ(lines[i].text, want[i].text) << i;
  }
}

// ---- Records and the dump ----------------------------------------------

TEST_F(FuncProfileClockTest, NestedCallsGiveOneRecordPerStackWithExactLine) {
  // Taken before enabling; the fake real clock moves only through advance here, so this matches
  // the period start in the dump.
  const time_t start = static_cast<time_t>(g_time.realUs / 1000000);
  enable("THRESHOLD[0.0] LOG_LEVEL[LOG_NOTICE]");
  funcProfile_enterFunc(kFnA);
  // b runs 1, 2 and 3 s real (100, 200, 300 ms user; 10, 20, 30 ms system) under a, so its record
  // reads min 1000, max 3000, average 2000, total 6000.
  for (int k = 1; k <= 3; ++k) {
    funcProfile_enterFunc(kFnB);
    advance(1000 * k, 100 * k, 10 * k);
    funcProfile_leaveFunc();
  }
  // a's single call spans 6000 ms of b plus these 500 ms: 6500 real, 650 user, 65 system. Each
  // time kind prints min, max, average and total, followed by period start, end, thread, depth and
  // the stack joined by '#'.
  advance(500, 50, 5);
  funcProfile_leaveFunc();
  // Time after a leaves counts only toward the period end.
  advance(4000);
  const time_t end = static_cast<time_t>(g_time.realUs / 1000000);

  ASSERT_EQ(funcProfile_dump(), 0);
  const std::vector<Line> lines = take_lines();
  // Every line, records and any overhead line alike, must come at the configured LOG_NOTICE.
  for (const Line &l : lines) EXPECT_EQ(l.level, LOG_NOTICE) << l.text;
  std::vector<std::string> got = profile_lines(lines);
  EXPECT_EQ(got.size(), lines.size()) << "no overhead line: the fake clock stands still inside the profiler";
  std::sort(got.begin(), got.end());
  char a[512], b[512];
  std::snprintf(a, sizeof a, "PROFILE \"a\": 1 6500 6500 6500 6500 650 650 650 650 65 65 65 65 %ld %ld %ld 1 \"a\"",
                static_cast<long>(start), static_cast<long>(end), my_tid());
  std::snprintf(b, sizeof b,
                "PROFILE \"b\": 3 1000 3000 2000 6000 100 300 200 600 10 30 20 60 %ld %ld %ld 2 \"a#b\"",
                static_cast<long>(start), static_cast<long>(end), my_tid());
  EXPECT_EQ(got, (std::vector<std::string>{a, b}));

  // The dump started a new period: nothing is left to report.
  ASSERT_EQ(funcProfile_dump(), 0);
  EXPECT_TRUE(take_lines().empty());
}

TEST_F(FuncProfileClockTest, ThresholdHidesShortStacks) {
  // 1% of a 100-second period: stacks with less than 1000 ms in total are
  // not shown; the hidden record does not carry over into the next period.
  enable("THRESHOLD[0.01]");
  static const char kQuick[] = "quick", kEdge[] = "edge", kSlow[] = "slow";
  // quick totals 999 ms and is hidden; edge at exactly 1000 ms is shown, so the limit is not
  // strict; slow is shown by its total of 1100 ms, though each of its calls alone stays under
  // 1000.
  const struct {
    const char *fn;
    long long ms;
  } calls[] = {{kQuick, 999}, {kEdge, 1000}, {kSlow, 400}, {kSlow, 700}};
  for (const auto &c : calls) {
    funcProfile_registerName(c.fn, c.fn);
    funcProfile_enterFunc(c.fn);
    advance(c.ms);
    funcProfile_leaveFunc();
  }
  // The calls took 3099 ms; this fills the period to exactly 100000 ms.
  advance(100000 - 3099);
  ASSERT_EQ(funcProfile_dump(), 0);
  std::vector<std::string> shown;
  for (const std::string &l : profile_lines(take_lines())) shown.push_back(l.substr(0, l.find(':')));
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"PROFILE \"edge\"", "PROFILE \"slow\""}));

  advance(1000);
  // THRESHOLD 0 shows every record that still exists, so the empty dump below proves the check.
  enable("THRESHOLD[0.0]");
  ASSERT_EQ(funcProfile_dump(), 0);
  EXPECT_TRUE(profile_lines(take_lines()).empty());
}

TEST_F(FuncProfileClockTest, OverheadIsReportedAboveThresholdAndReset) {
  // Every reading of the real clock moves it by 1 ms: entering costs 1 ms
  // and leaving 1 ms of profiler time, and the call itself lasts 1 ms.
  enable("THRESHOLD[0.0]");
  g_time.stepUs = 1000;
  funcProfile_enterFunc(kFnA);
  funcProfile_leaveFunc();
  g_time.stepUs = 0;
  // Lengthens the period past both the 2 ms overhead and the 1 ms call; the overhead line comes
  // first, then a's record with 1 ms real and no CPU time.
  advance(10000);
  ASSERT_EQ(funcProfile_dump(), 0);
  const std::vector<Line> lines = take_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "funcProfile_dump: profiling overhead: count=1 rtime=2.000000 utime=0.000000 stime=0.000000");
  EXPECT_EQ(lines[1].text.rfind("PROFILE \"a\": 1 1 1 1 1 0 0 0 0 0 0 0 0 ", 0), 0u) << lines[1].text;

  // A second period with no calls writes neither a record nor an overhead line: the overhead
  // account starts over with each period.
  advance(10000);
  ASSERT_EQ(funcProfile_dump(), 0);
  EXPECT_TRUE(take_lines().empty());
}

TEST_F(FuncProfileClockTest, UnnamedFunctionsClearAndGuards) {
  enable("THRESHOLD[0.0]");
  // Two distinct static addresses: unnamed is never named, and namedLate is named only after its
  // record is made.
  static const int unnamed = 0, namedLate = 0;
  funcProfile_enterFunc(kFnA);
  funcProfile_enterFunc(&unnamed);
  funcProfile_leaveFunc();
  funcProfile_leaveFunc();
  funcProfile_clear();
  ASSERT_EQ(funcProfile_dump(), 0);
  EXPECT_TRUE(take_lines().empty()) << "clear discards the records";

  funcProfile_enterFunc(kFnA);
  funcProfile_enterFunc(&unnamed);
  funcProfile_enterFunc(&namedLate);
  funcProfile_leaveFunc();
  funcProfile_leaveFunc();
  {
    // Both guards nest under a, which is still on the stack, giving a#outer and a#outer#inner.
    VK_PROFILE_SCOPE("outer");
    { VK_PROFILE_SCOPE("inner"); }
  }
  // Pops a; the stack is empty after this.
  funcProfile_leaveFunc();
  funcProfile_leaveFunc();  // one leave too many: ignored
  // Names are looked up when the lines are written.
  ASSERT_EQ(funcProfile_registerName(&namedLate, "late"), 0);
  ASSERT_EQ(funcProfile_dump(), 0);
  std::vector<std::string> stacks;
  for (const std::string &l : profile_lines(take_lines())) {
    const size_t name = l.find(':');
    // Keeps the function name and the last field, the '#'-joined stack.
    stacks.push_back(l.substr(0, name) + " " + l.substr(l.rfind(' ') + 1));
  }
  std::sort(stacks.begin(), stacks.end());
  EXPECT_EQ(stacks, (std::vector<std::string>{
                        "PROFILE \"<?>\" \"a#<?>\"",
                        "PROFILE \"a\" \"a\"",
                        "PROFILE \"inner\" \"a#outer#inner\"",
                        "PROFILE \"late\" \"a#<?>#late\"",
                        "PROFILE \"outer\" \"a#outer\"",
                    }));
}

TEST_F(FuncProfileTest, GuardBuiltWhileOffLeavesNothingBehind) {
  funcProfile_registerName(kFnA, "a");
  funcProfile_registerName(kFnB, "b");
  {
    VK_PROFILE_SCOPE("before");
    // The guard above read the flag while the profiler was off, so it holds entered false even
    // though the profiler is now on.
    enable("THRESHOLD[0.0]");
    funcProfile_enterFunc(kFnA);
  }  // the guard did not enter, so it must not pop a
  funcProfile_enterFunc(kFnB);
  funcProfile_leaveFunc();
  funcProfile_leaveFunc();
  ASSERT_EQ(funcProfile_dump(), 0);
  std::vector<std::string> stacks;
  for (const std::string &l : profile_lines(take_lines())) stacks.push_back(l.substr(l.rfind(' ') + 1));
  std::sort(stacks.begin(), stacks.end());
  EXPECT_EQ(stacks, (std::vector<std::string>{"\"a\"", "\"a#b\""}));
}

TEST_F(FuncProfileTest, DumpThreadWritesEveryInterval) {
  // Real clocks here; the loop waits up to about 5 s, in 10 ms steps, for the first PROFILE line
  // the dump thread writes.
  enable("INTERVAL[1] THRESHOLD[0.0]");
  funcProfile_registerName(kFnA, "a");
  funcProfile_enterFunc(kFnA);
  funcProfile_leaveFunc();
  std::vector<std::string> seen;
  for (int i = 0; i < 500 && seen.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = profile_lines(take_lines());
  }
  ASSERT_EQ(seen.size(), 1u);
  // Only the prefix is checked: real times vary, but the count of 1 is exact.
  EXPECT_EQ(seen[0].substr(0, 15), "PROFILE \"a\": 1 ");
}

TEST_F(FuncProfileTest, ForkedChildSeesProfilerOff) {
  enable("TIME_LEVEL[9]");
  ASSERT_TRUE(funcProfile_trackTime(0));
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  // The child reports each wrong answer as one bit of its exit status, because a failed
  // expectation inside the forked child would not reach the parent's result; _exit skips the
  // parent's exit handlers.
  if (child == 0) {
    int faults = 0;
    if (funcProfile_enabled()) faults |= 1;
    if (funcProfile_trackTime(0)) faults |= 2;
    // With the profiler off in the child these two calls must do nothing.
    funcProfile_enterFunc(kFnA);
    funcProfile_leaveFunc();
    if (funcProfile_dump() != -1) faults |= 4;
    if (funcProfile_on_()) faults |= 8;
    _exit(faults);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 enabled, 2 trackTime, 4 dump, 8 guard flag";
  EXPECT_TRUE(funcProfile_enabled()) << "the parent keeps it";
}

// ---- Several threads ----------------------------------------------------

// Two threads profile a -> b while the main thread dumps beside them: every
// call lands in exactly one dump, each thread under its own id. Built also
// with ThreadSanitizer (VEK_TSAN).
TEST_F(FuncProfileTest, ThreadsProfileWhileDumpsRun) {
  enable("THRESHOLD[0.0]");
  funcProfile_registerName(kFnA, "a");
  funcProfile_registerName(kFnB, "b");
  constexpr int kCalls = 2000;
  std::atomic<int> running{2};
  std::vector<long> tids(2);
  // Each worker records kCalls calls each of a, a#c (through a guard) and a#b, under its own
  // thread id.
  auto worker = [&](int index) {
    tids[static_cast<size_t>(index)] = my_tid();
    for (int i = 0; i < kCalls; ++i) {
      funcProfile_enterFunc(kFnA);
      { VK_PROFILE_SCOPE("c"); }
      funcProfile_enterFunc(kFnB);
      funcProfile_leaveFunc();
      funcProfile_leaveFunc();
    }
    running.fetch_sub(1);
  };
  std::thread t1(worker, 0), t2(worker, 1);
  int dumps = 0;
  // Dumps back to back while the workers run, so periods end in the middle of their calls.
  while (running.load() > 0) {
    ASSERT_EQ(funcProfile_dump(), 0);
    ++dumps;
  }
  t1.join();
  t2.join();
  // A final dump after the join collects whatever the last concurrent dump did not.
  ASSERT_EQ(funcProfile_dump(), 0);

  // Sum the calls per (stack, thread) over all dumps.
  std::map<std::pair<std::string, long>, long> calls;
  for (const std::string &l : profile_lines(take_lines())) {
    char name[64];
    int n = 0, depth = 0;
    // Fifteen numbers: twelve times, then period start, period end and the thread id in f[14].
    long f[15];
    char stack[128];
    ASSERT_EQ(std::sscanf(l.c_str(),
                          "PROFILE \"%63[^\"]\": %d %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %d "
                          "\"%127[^\"]\"",
                          name, &n, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &f[8], &f[9], &f[10],
                          &f[11], &f[12], &f[13], &f[14], &depth, stack),
              19)
        << l;
    // Counts are summed over all dumps, so a call counted twice or lost would change the totals.
    calls[{stack, f[14]}] += n;
  }
  std::map<std::pair<std::string, long>, long> want;
  for (long tid : tids) {
    want[{"a", tid}] = kCalls;
    want[{"a#b", tid}] = kCalls;
    want[{"a#c", tid}] = kCalls;
  }
  EXPECT_EQ(calls, want) << "after " << dumps << " dumps";
}

}  // namespace
