/*
 * Checks how vorn_log routes one message to the log file, the system log, standard output and
 * standard error under the settings in collector_config, and also covers vorn_printable, die and
 * get_time_as_double. Each fixture test starts from a new temporary directory, a zeroed
 * collector_config and seams whose system-log writer records into g_syslog. configure then sets
 * the destination, level, echo flag and system-log switches. A test logs one message and compares
 * the file contents, captured streams and recorded calls with a table of expected results.
 */
#include "collector_runtime/vorn_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "collector_runtime/collector_config.h"
#include "collector_runtime/seams_testing.h"

namespace {

// Each system-log call made through the seam, as priority and text; cleared in SetUp and before
// each table row so a row sees only its own calls.
std::vector<std::pair<int, std::string>> g_syslog;
// Stands in for the seam's syslog_write; the text is copied into a std::string, so it stays
// readable whatever the caller does with its buffer afterwards.
void capture_syslog(int priority, const char *message) { g_syslog.emplace_back(priority, message); }

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class VornLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-log-test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/kolva.log";
    // Zeroing collector_config undoes whatever an earlier test set, leaving destination 0, level 0
    // and an empty log path until configure runs.
    std::memset(&collector_config, 0, sizeof collector_config);
    vorn_seams env = *vorn_default_env();
    env.syslog_write = capture_syslog;
    seams_.emplace(env);
    g_syslog.clear();
  }
  void TearDown() override {
    seams_.reset();
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  // with_path false stores an empty log path. All three system-log switches are set to 1 so the
  // routing rows see every message class; the priority test overrides them afterwards.
  void configure(int dest, int level, int stdout_flag, bool with_path = true) {
    std::snprintf(collector_config.log_file, sizeof collector_config.log_file, "%s", with_path ? path_.c_str() : "");
    collector_config.log_destination = dest;
    collector_config.log_level = level;
    collector_config.stdout_flag = stdout_flag;
    collector_config.log_perror = collector_config.log_pwarn = collector_config.log_pstats = 1;
  }

  std::string dir_, path_;
  std::optional<ScopedVornSeams> seams_;
};

// Where one message goes: file, system log, standard output, standard error.
struct Route {
  bool file, syslog, out, err;
};

struct RouteCase {
  const char *name;
  int dest, level, stdout_flag;
  const char *message;
  Route want;
};

// Worked rows: under LOGDEST_FILE at level 3 with echo on, a NOTE reaches the file and standard
// output while a WARNING reaches the file and standard error. Level 1 drops a NOTE but keeps an
// ERROR, and level 0 turns the echo off. Destination 0 still files an ERROR but not a NOTE, and
// LOGDEST_STDOUT with echo prints the line only once.
TEST_F(VornLogTest, RoutingMatrix) {
  const RouteCase cases[] = {
      {"file, note", LOGDEST_FILE, 3, 0, "NOTE: progress", {true, false, false, false}},
      {"file, level 1 drops a note", LOGDEST_FILE, 1, 0, "NOTE: progress", {false, false, false, false}},
      {"file, level 1 keeps an error", LOGDEST_FILE, 1, 0, "ERROR: broke", {true, false, false, false}},
      {"file, echo of a note", LOGDEST_FILE, 3, 1, "NOTE: progress", {true, false, true, false}},
      {"file, echo of a warning", LOGDEST_FILE, 3, 1, "WARNING: odd", {true, false, false, true}},
      {"file, echo needs a level", LOGDEST_FILE, 0, 1, "ERROR: broke", {true, false, false, false}},
      {"both, error", LOGDEST_BOTH, 3, 0, "ERROR: broke", {true, true, false, false}},
      {"both, note", LOGDEST_BOTH, 3, 0, "NOTE: progress", {true, false, false, false}},
      {"both, stats", LOGDEST_BOTH, 3, 0, "STATS: 5 rows", {true, true, false, false}},
      {"syslog, error", LOGDEST_SYSLOG, 3, 0, "FATAL: gone", {true, true, false, false}},
      {"syslog, record count reaches neither", LOGDEST_SYSLOG, 3, 0,
       "TESSARD: There were '3' records refreshed in the database this pass\n", {false, false, false, false}},
      {"stdout destination prints once", LOGDEST_STDOUT, 3, 1, "ERROR: broke", {false, false, true, false}},
      {"not configured, note", 0, 3, 0, "NOTE: progress", {false, false, false, false}},
      {"not configured, error", 0, 3, 0, "ERROR: broke", {true, false, false, false}},
  };
  // Removing the file and clearing g_syslog on each row keeps an earlier row's output from
  // counting for this one.
  for (const RouteCase &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path_.c_str());
    g_syslog.clear();
    configure(c.dest, c.level, c.stdout_flag);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(vorn_log("%s", c.message), 1);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    std::string file = slurp(path_);
    EXPECT_EQ(file.find(c.message) != std::string::npos, c.want.file) << file;
    EXPECT_EQ(!g_syslog.empty(), c.want.syslog);
    EXPECT_EQ(out.find(c.message) != std::string::npos, c.want.out) << out;
    EXPECT_EQ(err.find(c.message) != std::string::npos, c.want.err) << err;
    if (c.want.out) {
      EXPECT_EQ(out.find(c.message), out.rfind(c.message));  // exactly once
    }
  }
}

// An empty log path means no file is opened, yet at level 5 the echo still prints the formatted
// line, with %d filled in and a newline added.
TEST_F(VornLogTest, NoPathMeansNoFileButEchoStillWorks) {
  configure(LOGDEST_FILE, 5, 1, false);
  testing::internal::CaptureStdout();
  vorn_log("DEBUG: value %d", 7);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("DEBUG: value 7\n"), std::string::npos);
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

// ERROR maps to LOG_CRIT under log_perror, WARNING to LOG_WARNING under log_pwarn and STATS to
// LOG_NOTICE under log_pstats; a switch at 0 silences its class, and FATAL falls under log_perror.
// A message holding both ERROR: and WARNING: makes two calls, critical first, each with the full
// text.
TEST_F(VornLogTest, SyslogPrioritiesPerClassAndSwitch) {
  struct Case {
    const char *message;
    int perror, pwarn, pstats;
    std::vector<int> want;
  } cases[] = {
      {"ERROR: a", 1, 1, 1, {LOG_CRIT}},
      {"FATAL: a", 0, 1, 1, {}},
      {"WARNING: a", 1, 1, 1, {LOG_WARNING}},
      {"WARNING: a", 1, 0, 1, {}},
      {"STATS: a", 1, 1, 1, {LOG_NOTICE}},
      {"ERROR: WARNING: twice", 1, 1, 0, {LOG_CRIT, LOG_WARNING}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    g_syslog.clear();
    configure(LOGDEST_SYSLOG, 3, 0);
    collector_config.log_perror = c.perror;
    collector_config.log_pwarn = c.pwarn;
    collector_config.log_pstats = c.pstats;
    vorn_log("%s", c.message);
    std::vector<int> got;
    for (auto &[prio, text] : g_syslog) {
      got.push_back(prio);
      EXPECT_EQ(text, c.message);
    }
    EXPECT_EQ(got, c.want);
  }
}

// The system log receives the first 255 characters of a 412-character message, and its percent
// sign comes through unchanged.
TEST_F(VornLogTest, SyslogCopyIsCutAndKeepsPercentSigns) {
  configure(LOGDEST_SYSLOG, 3, 0);
  std::string long_message = "ERROR: 100% " + std::string(400, 'x');
  vorn_log("%s", long_message.c_str());
  ASSERT_EQ(g_syslog.size(), 1u);
  EXPECT_EQ(g_syslog[0].second, long_message.substr(0, 255));
}

// A newline is appended only when the message does not already end with one; an inner newline is
// kept, so "NOTE: mid\nline" is written with no final newline.
TEST_F(VornLogTest, LineFormat) {
  struct Case {
    const char *message;
    const char *want_tail;
  } cases[] = {
      {"NOTE: plain", "NOTE: plain\n"},
      {"NOTE: ends\n", "NOTE: ends\n"},
      {"NOTE: mid\nline", "NOTE: mid\nline"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    unlink(path_.c_str());
    configure(LOGDEST_FILE, 3, 0);
    vorn_log("%s", c.message);
    std::string file = slurp(path_);
    // "%m/%d/%Y %H:%M:%S - " is 22 characters.
    ASSERT_EQ(file.size(), 22 + std::strlen(c.want_tail));
    // The stamp is checked by position: slashes at offsets 2 and 5 after the two-digit month and
    // day, and " - " at 19 to 21, right after the 19-character date and time.
    EXPECT_EQ(file.substr(22), c.want_tail);
    EXPECT_EQ(file.substr(2, 1), "/");
    EXPECT_EQ(file.substr(5, 1), "/");
    EXPECT_EQ(file.substr(19, 3), " - ");
  }
}

// The stamp is the local time of the seam's clock.
TEST_F(VornLogTest, StampFollowsTheClockSeam) {
  vorn_seams env = *vorn_env();
  env.now = [] { return static_cast<time_t>(1'234'567'890); };
  ScopedVornSeams clock(env);
  configure(LOGDEST_FILE, 3, 0);
  vorn_log("NOTE: stamped");
  const time_t t = 1'234'567'890;
  struct tm local;
  // The expected stamp is built independently with localtime_r and the same format, so the test
  // holds in any local zone.
  ASSERT_NE(localtime_r(&t, &local), nullptr);
  char want[64];
  std::strftime(want, sizeof want, "%m/%d/%Y %H:%M:%S - NOTE: stamped\n", &local);
  EXPECT_EQ(slurp(path_), want);
}

// A log path that is not a regular file of its own (a symbolic link, a FIFO,
// a directory) or cannot be opened loses the line: problem lines then reach
// standard error, once, also when the terminal echo is on.
TEST_F(VornLogTest, UnusableFileSendsFailuresToStandardError) {
  // Four unusable paths are tried: a symbolic link to a regular file, a FIFO, a directory, and
  // missing/log, whose parent does not exist.
  const std::string target = dir_ + "/target";
  std::ofstream(target) << "";
  ASSERT_EQ(symlink(target.c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
  struct Case {
    const char *message;
    int stdout_flag;
    bool err;
  } messages[] = {{"ERROR: broke", 0, true}, {"FATAL: gone", 0, true}, {"WARNING: odd", 0, false},
                  {"NOTE: progress", 0, false}, {"ERROR: echoed", 1, true}};
  for (const char *name : {"link", "fifo", "sub", "missing/log"}) {
    for (const Case &m : messages) {
      SCOPED_TRACE(std::string(name) + ": " + m.message);
      configure(LOGDEST_FILE, 3, m.stdout_flag);
      std::snprintf(collector_config.log_file, sizeof collector_config.log_file, "%s/%s", dir_.c_str(), name);
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      vorn_log("%s", m.message);
      testing::internal::GetCapturedStdout();
      std::string err = testing::internal::GetCapturedStderr();
      if (m.err) {
        EXPECT_NE(err.find(std::string(m.message) + "\n"), std::string::npos) << err;
        EXPECT_EQ(err.find(m.message), err.rfind(m.message));
      } else {
        EXPECT_EQ(err.find(m.message), std::string::npos) << err;
      }
      // The target stays empty, so no line was written through the symbolic link.
      EXPECT_EQ(slurp(target), "");
    }
  }
  unlink((dir_ + "/link").c_str());
  unlink((dir_ + "/fifo").c_str());
  unlink(target.c_str());
  rmdir((dir_ + "/sub").c_str());
}

// vorn_printable copies src into a buffer of the given size and turns each control character,
// including DEL and the two-byte C1 form, into one "?", while printable multi-byte UTF-8 passes
// through. The copy is cut to size minus one bytes and terminated, so "long text" in 5 bytes gives
// "long". It returns the buffer, works in place and gives "" for a null source.
TEST(VornPrintable, ReplacesControlCharacters) {
  struct Case {
    std::string text;
    size_t size;
    std::string want;
  } cases[] = {
      {"plain text", 64, "plain text"},
      {"a\nb\rc\td", 64, "a?b?c?d"},
      {"esc\x1b[31mred", 64, "esc?[31mred"},
      {"del\x7f", 64, "del?"},
      {"c1 \xc2\x9b" "31m", 64, "c1 ?31m"},       // CSI as a UTF-8 C1 control
      {"utf8 \xc3\xa9\xc2\xa0", 64, "utf8 \xc3\xa9\xc2\xa0"},  // printable UTF-8 stays
      {"long text", 5, "long"},
      {"", 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<char> buf(c.size, 'x');
    EXPECT_EQ(vorn_printable(buf.data(), buf.size(), c.text.c_str()), buf.data());
    EXPECT_EQ(std::string(buf.data()), c.want);
  }
  char in_place[] = "a\nb";
  EXPECT_STREQ(vorn_printable(in_place, sizeof in_place, in_place), "a?b");
  char out[4];
  EXPECT_STREQ(vorn_printable(out, sizeof out, nullptr), "");
  EXPECT_STREQ(PrintableText("x\ny").c_str(), "x?y");
}

TEST_F(VornLogTest, FileIsAppended) {
  configure(LOGDEST_FILE, 3, 0);
  vorn_log("NOTE: one");
  vorn_log("NOTE: two");
  std::string file = slurp(path_);
  EXPECT_LT(file.find("NOTE: one\n"), file.find("NOTE: two\n"));
}

// A message without FATAL: is printed by die as plain text with no stamp, and the process exits
// with 255 without creating the log file. dup2 in the death-test child points standard output at
// standard error, the only stream EXPECT_EXIT matches.
TEST_F(VornLogTest, DieWithoutFatalPrintsPlainTextOnStdout) {
  configure(LOGDEST_FILE, 3, 0);
  EXPECT_EXIT(
      {
        dup2(2, 1);
        die("TESSARD: stop %d", 5);
      },
      ::testing::ExitedWithCode(255), "^TESSARD: stop 5\n$");
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

// With FATAL:, die goes through vorn_log: the stamped line reaches standard error through the
// echo, and the file the child appended to is still there for the parent to read.
TEST_F(VornLogTest, DieWithFatalGoesThroughTheLog) {
  configure(LOGDEST_FILE, 3, 1);
  EXPECT_EXIT(die("FATAL: broken %s", "here"), ::testing::ExitedWithCode(255),
              "[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9:]{8} - FATAL: broken here\n");
  EXPECT_NE(slurp(path_).find("FATAL: broken here\n"), std::string::npos);
}

// The result must fall between two time() readings; the +1.0 leaves room for the fractional part
// of the later second.
TEST(GetTimeAsDouble, FollowsTheClock) {
  time_t before = time(nullptr);
  double now = get_time_as_double();
  time_t after = time(nullptr);
  EXPECT_GE(now, static_cast<double>(before));
  EXPECT_LT(now, static_cast<double>(after) + 1.0);
}

}  // namespace
