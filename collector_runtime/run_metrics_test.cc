// The metrics file: its exposition text, the success time carried over a
// failed run, and how it is replaced in its directory.
#include "collector_runtime/run_metrics.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "collector_runtime/run_metrics_testing.h"

namespace {

namespace rm = vorn::run_metrics_testing;

// Each test gets its own directory under /tmp, removed in TearDown; Reset runs on both sides
// because the counters and the armed path are process-wide and would otherwise carry rows and
// statements from one test into the next.
class RunMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/run_metrics_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    rm::Reset();
  }
  void TearDown() override {
    std::system(("rm -rf '" + dir_ + "'").c_str());
    rm::Reset();
  }
  std::string file(const std::string &name) const { return dir_ + "/" + name; }
  static std::string read(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const std::string &path, const std::string &text) { std::ofstream(path) << text; }
  // Names in the test directory other than "." and "..", used to show that Write leaves no
  // temporary file behind; a directory that cannot be opened gives the empty set.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    DIR *d = ::opendir(dir_.c_str());
    while (dirent *e = d ? ::readdir(d) : nullptr)
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    if (d) ::closedir(d);
    return names;
  }
  // The sample line of a metric for cluster 41, or "" when the file has none.
  static std::string sample(const std::string &text, const std::string &metric) {
    // The key includes the cluster label, so a sample of another cluster or a HELP line never
    // matches; since it must follow a newline, a sample on the text's first line is missed, and a
    // last line without a newline is taken to its end.
    const std::string key = metric + "{cluster=\"41\"} ";
    size_t pos = text.find("\n" + key);
    if (pos == std::string::npos) return "";
    pos += 1 + key.size();
    return text.substr(pos, text.find('\n', pos) - pos);
  }

  std::string dir_;
};

TEST_F(RunMetricsTest, CompleteRunWritesEveryFigure) {
  run_metrics_count_table("vorn_guarantee_pool");
  run_metrics_count_table("vorn_guarantee_pool_hosts");
  run_metrics_count_row("vorn_guarantee_pool");
  run_metrics_count_row("vorn_guarantee_pool");
  // A table seen only through its rows is listed too, after the others.
  run_metrics_count_row("vorn_service_class");
  // Four statements with the third failed: the file shows 4 sent and 1 failed.
  for (int ok : {1, 1, 0, 1}) run_metrics_count_statement(ok);

  // Status 0 with start 1000.0 and end 1002.25: both timestamps become 1002.250 and the duration
  // 2.250, printed with three decimals.
  ASSERT_EQ(rm::Write(file("tessard.prom"), 41, 0, 1000.0, 1002.25), 0);
  EXPECT_EQ(read(file("tessard.prom")),
            "# HELP tessard_last_success_timestamp_seconds End of the last complete run (exit status 0), in seconds "
            "since the epoch.\n"
            "# TYPE tessard_last_success_timestamp_seconds gauge\n"
            "tessard_last_success_timestamp_seconds{cluster=\"41\"} 1002.250\n"
            "# HELP tessard_last_run_timestamp_seconds End of the last run, complete or not.\n"
            "# TYPE tessard_last_run_timestamp_seconds gauge\n"
            "tessard_last_run_timestamp_seconds{cluster=\"41\"} 1002.250\n"
            "# HELP tessard_run_duration_seconds Duration of the last run.\n"
            "# TYPE tessard_run_duration_seconds gauge\n"
            "tessard_run_duration_seconds{cluster=\"41\"} 2.250\n"
            "# HELP tessard_exit_status Exit status of the last run: 0 complete, 255 refused or failed.\n"
            "# TYPE tessard_exit_status gauge\n"
            "tessard_exit_status{cluster=\"41\"} 0\n"
            "# HELP tessard_records Rows the last run collected, by table.\n"
            "# TYPE tessard_records gauge\n"
            "tessard_records{cluster=\"41\",table=\"vorn_guarantee_pool\"} 2\n"
            "tessard_records{cluster=\"41\",table=\"vorn_guarantee_pool_hosts\"} 0\n"
            "tessard_records{cluster=\"41\",table=\"vorn_service_class\"} 1\n"
            "# HELP tessard_statements Statements the last run sent to the database.\n"
            "# TYPE tessard_statements gauge\n"
            "tessard_statements{cluster=\"41\"} 4\n"
            "# HELP tessard_statements_failed Statements of the last run that failed after the database layer's "
            "retries.\n"
            "# TYPE tessard_statements_failed gauge\n"
            "tessard_statements_failed{cluster=\"41\"} 1\n");
  struct stat st{};
  ASSERT_EQ(::stat(file("tessard.prom").c_str(), &st), 0);
  // Only the permission bits are compared, masking off the file type.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(RunMetricsTest, FailedRunKeepsTheLastSuccessOfItsCluster) {
  const std::string ours = "tessard_last_success_timestamp_seconds{cluster=\"41\"} 1500.125\n";
  const std::string other = "tessard_last_success_timestamp_seconds{cluster=\"42\"} 1600.000\n";
  // Each case gives the file a previous run left; the failing run (status 255) must carry over
  // only a numeric, finite success time labelled with cluster 41, and a successful run replaces it
  // with its own end time.
  struct Case {
    const char *name;
    std::string previous;  // empty: no file
    int status;
    std::string want;  // sample value, "" for no sample line
  } cases[] = {
      {"first run fails", "", 255, ""},
      {"failure after a success", "# HELP x\n" + ours, 255, "1500.125"},
      {"file of another cluster", other, 255, ""},
      {"value that is not a number", "tessard_last_success_timestamp_seconds{cluster=\"41\"} soon\n", 255, ""},
      {"value out of range", "tessard_last_success_timestamp_seconds{cluster=\"41\"} 1e400\n", 255, ""},
      {"success replaces the time", ours, 0, "2000.500"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file("m.prom");
    ::unlink(path.c_str());
    if (!c.previous.empty()) write(path, c.previous);
    // End time 2000.5 is the last-run time of every case and the success time when the status is
    // 0.
    ASSERT_EQ(rm::Write(path, 41, c.status, 1999.0, 2000.5), 0);
    const std::string text = read(path);
    EXPECT_EQ(sample(text, "tessard_last_success_timestamp_seconds"), c.want) << text;
    EXPECT_EQ(sample(text, "tessard_exit_status"), std::to_string(c.status));
    EXPECT_EQ(sample(text, "tessard_last_run_timestamp_seconds"), "2000.500");
  }
}

// A symbolic link at the path is replaced by the file, never written or read
// through, whatever the run's umask.
TEST_F(RunMetricsTest, SymbolicLinkAtThePathIsReplacedNotFollowed) {
  // The victim holds a success time of 1234 for cluster 41; it must neither be carried into the
  // new file nor be overwritten.
  const std::string victim = file("victim");
  const std::string planted = "tessard_last_success_timestamp_seconds{cluster=\"41\"} 1234.000\n";
  write(victim, planted);
  ASSERT_EQ(::symlink(victim.c_str(), file("m.prom").c_str()), 0);
  // Umask 077 would make a newly created file 0600; the expected 0644 shows the mode is set
  // whatever the umask, and the old mask is restored before any assertion can return.
  const mode_t old_mask = ::umask(077);
  const int rc = rm::Write(file("m.prom"), 41, 255, 1.0, 2.0);
  ::umask(old_mask);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(read(victim), planted);
  struct stat st{};
  // lstat, not stat, so the check would see the link itself had it survived.
  ASSERT_EQ(::lstat(file("m.prom").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(sample(read(file("m.prom")), "tessard_last_success_timestamp_seconds"), "");
  // Exactly these two names: no temporary file is left beside the result.
  EXPECT_EQ(entries(), (std::set<std::string>{"m.prom", "victim"}));
}

TEST_F(RunMetricsTest, FailuresLeaveNoTemporaryFile) {
  // A non-empty directory named taken serves as the path in two cases; afterwards the directory
  // must still hold only taken.
  ASSERT_EQ(::mkdir(file("taken").c_str(), 0755), 0);
  write(file("taken/inside"), "x");
  struct Case {
    const char *name;
    std::string path;
    int want_errno;
  } cases[] = {
      {"missing directory", file("absent/m.prom"), ENOENT},
      {"path names a directory", file("taken/"), EISDIR},
      {"a directory at the path", file("taken"), EISDIR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so an errno left by an earlier call cannot pass for the one Write saves.
    errno = 0;
    EXPECT_EQ(rm::Write(c.path, 41, 255, 1.0, 2.0), -1);
    EXPECT_EQ(errno, c.want_errno);
    EXPECT_EQ(entries(), std::set<std::string>{"taken"});
  }
}

// %i becomes the cluster id, with its sign when negative, and %% a single percent sign; any other
// sequence after a percent sign, and a percent sign at the end, are kept as written.
TEST(RunMetricsPathTest, ClusterIdAndPercentSigns) {
  struct Case {
    const char *pattern;
    int clusterid;
    const char *want;
  } cases[] = {
      {"/var/lib/tessard/tessard.prom", 7, "/var/lib/tessard/tessard.prom"},
      {"/var/lib/tessard/tessard-%i.prom", 7, "/var/lib/tessard/tessard-7.prom"},
      {"/m/%i/%i.prom", -3, "/m/-3/-3.prom"},
      {"/m/100%%-%i", 12, "/m/100%-12"},
      {"/m/%d%", 12, "/m/%d%"},
  };
  for (const Case &c : cases) EXPECT_EQ(rm::ExpandPath(c.pattern, c.clusterid), c.want) << c.pattern;
}

}  // namespace
