/*
 * Exercises the collector's command-line parsing, its help, version and refusal exits, vorn_init's
 * environment exports, the word and number helpers, and utf8_prefix. The CommandLine and VornInit
 * tests call the functions in-process and zero the global collector_config before each case,
 * because those functions read and write it. The Program tests run TESSARD_BINARY through the
 * shell in a fresh directory and compare its exit status, standard output and standard error.
 * Every test walks a table of cases, and SCOPED_TRACE or a streamed value names the failing case.
 */
#include "collector/tessard.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "collector_runtime/collector_config.h"

namespace {

// Zeroing the shared global makes each case start with cluster id, log level and both flags at 0;
// without it, a value left by an earlier case could satisfy the expectations.
void reset_config() { std::memset(&collector_config, 0, sizeof collector_config); }

// Builds a C-style argv: the program name goes in as argv[0], then pointers into the strings of
// args, then a trailing null. argc excludes the null, so {"-C", "5"} gives argc 3. The pointers
// stay valid because args is this call's own copy.
void parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tessard");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  parse_command_line(static_cast<int>(args.size()), argv.data());
}

// Long names match in any case, and a value comes after "=" or as the next argument. A later
// option overrides an earlier one ("-C 5 -C 6" gives 6), and a flag ignores "=value" ("-R=0" still
// sets read-only). -d sets stdout and level 5 unless a later -L changes the level. A level that is
// not an int leaves 0.
TEST(CommandLine, OptionForms) {
  struct Case {
    std::vector<std::string> args;
    int clusterid, level, stdout_flag, readonly;
  } cases[] = {
      {{"-C=5"}, 5, 0, 0, 0},
      {{"-C", "5"}, 5, 0, 0, 0},
      {{"--clusterid=5"}, 5, 0, 0, 0},
      {{"--CLUSTERID", "5"}, 5, 0, 0, 0},
      {{"-c", "5"}, 5, 0, 0, 0},
      {{"-C", "-3"}, -3, 0, 0, 0},  // negative ids pass the check
      {{"-C", "5", "-C", "6"}, 6, 0, 0, 0},
      {{"-C", "5", "-R"}, 5, 0, 0, 1},
      {{"-C", "5", "--readonly"}, 5, 0, 0, 1},
      {{"-C", "5", "--Read-Only"}, 5, 0, 0, 1},
      {{"-C", "5", "-S"}, 5, 0, 1, 0},
      {{"-C", "5", "--stdout"}, 5, 0, 1, 0},
      {{"-C", "5", "-S=1"}, 5, 0, 1, 0},
      {{"-C", "5", "-R=0"}, 5, 0, 0, 1},
      {{"-C", "5", "-L", "4"}, 5, 4, 0, 0},
      {{"-C", "5", "--loglevel=2"}, 5, 2, 0, 0},
      {{"-C", "5", "-L", "abc"}, 5, 0, 0, 0},
      {{"-C", "5", "-L", "99"}, 5, 99, 0, 0},  // no range check
      {{"-C", "5", "-d"}, 5, 5, 1, 0},
      {{"-d", "-L", "3", "-C", "5"}, 5, 3, 1, 0},
      {{"-L", "3", "-d", "-C", "5"}, 5, 5, 1, 0},
      {{"-C=5=6"}, 5, 0, 0, 0},  // the value is everything after the first "="
      {{"-C", "5", "-L", "99999999999"}, 5, 0, 0, 0},  // outside the int range: no number
  };
  // The joined arguments, such as "-C 5 -R ", name the case in a failure message.
  for (const Case &c : cases) {
    std::string joined;
    for (const std::string &a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    reset_config();
    parse(c.args);
    EXPECT_EQ(collector_config.clusterid, c.clusterid);
    EXPECT_EQ(collector_config.log_level, c.level);
    EXPECT_EQ(collector_config.stdout_flag, c.stdout_flag);
    EXPECT_EQ(collector_config.readonly, c.readonly);
  }
}

// status is -1 when the program did not exit normally.
struct ProgramResult {
  int status;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string, so a missing output file looks like no
// output.
std::string slurp(const std::string &path) {
  std::string text;
  if (FILE *f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// args is pasted unquoted, so the shell splits "-C 5 -h" into three arguments. exec makes the
// program's own exit status the shell's. Outputs go to files in a new temporary directory, which
// is removed after they are read.
ProgramResult run_program(const std::string &args) {
  char tmpl[] = "/tmp/tessard-cli.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // Run where no vorn.conf exists; these exits come before any file is read.
  std::string cmd = "cd '" + dir + "' && exec " TESSARD_BINARY " " + args + " >out 2>err";
  int rc = std::system(cmd.c_str());
  // A run ended by a signal gives -1, which never matches an expected 0 or 255.
  ProgramResult r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(dir + "/out"), slurp(dir + "/err")};
  std::system(("rm -rf '" + dir + "'").c_str());
  return r;
}

// Expected verbatim at the end of every help text.
const char kUsage[] =
    "Usage: tessard [options]\n"
    "\n"
    "Options:\n"
    "\n"
    "  -h/--help          Show this brief help listing\n"
    "  -C/--clusterid=n   Use the clusterid from the database\n"
    "                     This setting is used to obtain configuration\n"
    "                     directories and timeout values for polling\n"
    "                     the VEK Cluster.\n"
    "  -S/--stdout        Output records to the screen for viewing\n"
    "  -L/--loglevel      Change the log level to the following (1-5) 1-Low, 5-Debug\n"
    "  -R/--readonly      This Kolvad run is readonly with respect to the database\n"
    "  -d                 Enable debug mode. This is the same as -S -L 5\n"
    "  -V/--version       Prints the product version\n"
    "\n"
    "Tessard requires a configuration file vorn.conf.  It searches for it\n"
    "in either /etc or the current directory.\n"
    "\n";

// The help text: banner, notice lines, then the fixed usage block at the end.
void expect_help(const std::string &text) {
  // rfind from position 0 can only match at the start, so this checks the banner is a prefix.
  EXPECT_EQ(text.rfind("Tessard 10.2.0  \n", 0), 0u) << text;
  // Guards the substr below, which would throw if the text were shorter than the usage block.
  ASSERT_GE(text.size(), std::strlen(kUsage));
  EXPECT_EQ(text.substr(text.size() - std::strlen(kUsage)), kUsage);
}

// Help given after a valid cluster id still exits 0, and no help or version run writes anything to
// standard error.
TEST(Program, HelpAndVersionExitZero) {
  for (const char *arg : {"-h", "--help", "--HELP", "-C 5 -h"}) {
    SCOPED_TRACE(arg);
    ProgramResult r = run_program(arg);
    EXPECT_EQ(r.status, 0);
    expect_help(r.out);
    EXPECT_EQ(r.err, "");
  }
  for (const char *arg : {"-V", "--version"}) {
    SCOPED_TRACE(arg);
    ProgramResult r = run_program(arg);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("10.2.0"), std::string::npos);
    // At least 33 bytes, so the 31-byte last line can be cut out below without substr throwing.
    ASSERT_GE(r.out.size(), 33u);
    EXPECT_EQ(r.out.substr(r.out.size() - 31), "  binary type: linux-ppc64-el7\n");
  }
}

// Every refused line exits 255. A zero or non-numeric cluster id counts as missing, and so does
// one outside the int range: 4294967337 would be 41 if wrapped to 32 bits, yet it is refused. A
// value missing at the end prints nothing on standard output; its FATAL line reaches standard
// error only when an earlier -d turned on terminal echo.
TEST(Program, RefusedCommandLines) {
  struct Case {
    const char *args;
    std::string first;  // what precedes the help text on standard output
    bool help;
    const char *err;  // terminal echo of a FATAL message, if any
  } cases[] = {
      {"-x", "-x is an unknown command line parameter\n", true, ""},
      {"--bogus=7 -C 5", "--bogus is an unknown command line parameter\n", true, ""},
      {"", "FATAL: You must specify a Clusterid in order to proceed\n\n", true, ""},
      {"-C abc", "FATAL: You must specify a Clusterid in order to proceed\n\n", true, ""},
      {"-C 0", "FATAL: You must specify a Clusterid in order to proceed\n\n", true, ""},
      // Outside the int range: no cluster id, not a wrapped one.
      {"-C 99999999999", "FATAL: You must specify a Clusterid in order to proceed\n\n", true, ""},
      {"-C=-99999999999", "FATAL: You must specify a Clusterid in order to proceed\n\n", true, ""},
      {"-C 4294967337", "FATAL: You must specify a Clusterid in order to proceed\n\n", true, ""},
      // A value missing at the end: nothing is configured yet, so the message
      // is seen only through terminal echo.
      {"-C", "", false, ""},
      {"-d -C", "", false, "FATAL: option -C requires a parameter\n"},
      {"-d --LogLevel", "", false, "FATAL: option --LogLevel requires a parameter\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    ProgramResult r = run_program(c.args);
    EXPECT_EQ(r.status, 255);
    if (c.help) {
      EXPECT_EQ(r.out.rfind(c.first, 0), 0u) << r.out;
      expect_help(r.out.substr(c.first.size()));
    } else {
      EXPECT_EQ(r.out, "");
    }
    if (c.err[0] != '\0') {
      ASSERT_GE(r.err.size(), 22u);
      // Only the text after the first 22 bytes of standard error is compared, so that prefix is
      // not pinned.
      EXPECT_EQ(r.err.substr(22), c.err) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
}

// Cluster 3 gets the timeouts and the directory variables; cluster -2 gets only the timeouts.
// hib_timeout feeds both VEK_API variables, kpd_timeout feeds three, and the job time-out and
// retries feed one each.
TEST(VornInit, ExportsTheClusterRow) {
  struct Case {
    int clusterid;
    bool dirs;
  } cases[] = {{3, true}, {-2, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.clusterid);
    reset_config();
    // Cleared first so that a value left by the previous case or by the environment cannot pass
    // the absence checks for cluster -2.
    for (const char *v : {"VEK_ENVDIR", "ORN_CONFDIR", "ORN_ENVDIR", "VEK_SERVERDIR", "ORN_SERVERDIR"}) unsetenv(v);
    collector_config.clusterid = c.clusterid;
    std::snprintf(collector_config.hib_timeout, sizeof collector_config.hib_timeout, "11");
    std::snprintf(collector_config.kpd_timeout, sizeof collector_config.kpd_timeout, "12");
    std::snprintf(collector_config.kpd_job_timeout, sizeof collector_config.kpd_job_timeout, "13");
    std::snprintf(collector_config.kpd_job_retries, sizeof collector_config.kpd_job_retries, "14");
    std::snprintf(collector_config.vek_envdir, sizeof collector_config.vek_envdir, "/opt/vek/conf");
    vorn_init();
    struct Want {
      const char *name, *value;
    } always[] = {{"VEK_API_CONNTIMEOUT", "11"}, {"VEK_API_RECVTIMEOUT", "11"}, {"VKB_API_CONNTIMEOUT", "12"},
                  {"VKB_API_RECVTIMEOUT", "12"}, {"SUB_TRY_INTERVAL", "12"},    {"VKB_BLOCK_JOBINFO_TIMEOUT", "13"},
                  {"VKB_NTRIES", "14"}};
    for (const Want &w : always) {
      ASSERT_NE(getenv(w.name), nullptr) << w.name;
      EXPECT_STREQ(getenv(w.name), w.value) << w.name;
    }
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Derived from the test's working directory; a cwd of /build expects /build/../etc.
    const std::string serverdir = std::string(cwd) + "/../etc";
    Want dirs[] = {{"VEK_ENVDIR", "/opt/vek/conf"},
                   {"ORN_CONFDIR", "/opt/vek/conf"},
                   {"ORN_ENVDIR", "/opt/vek/conf"},
                   {"VEK_SERVERDIR", serverdir.c_str()},
                   {"ORN_SERVERDIR", serverdir.c_str()}};
    for (const Want &w : dirs) {
      if (c.dirs) {
        ASSERT_NE(getenv(w.name), nullptr) << w.name;
        EXPECT_STREQ(getenv(w.name), w.value) << w.name;
      } else {
        EXPECT_EQ(getenv(w.name), nullptr) << w.name;
      }
    }
  }
}

}  // namespace

namespace {

// Types 0 to 2 have their own words; any other value, negative included, reads as GUARANTEE.
TEST(Words, GoalType) {
  struct Case {
    int type;
    const char *want;
  } cases[] = {{0, "DEADLINE"}, {1, "VELOCITY"}, {2, "THROUGHPUT"}, {3, "GUARANTEE"}, {7, "GUARANTEE"},
               {-1, "GUARANTEE"}};
  for (const Case &c : cases) {
    slaGoal g{};
    g.goalType = c.type;
    EXPECT_STREQ(getGoalType(&g), c.want) << c.type;
  }
}

// State is a bit set. Bit 1 gives "Active:", followed by "On time" for bit 4 or "Delayed" for bit
// 8, and bit 4 wins when both are set. Bit 2 gives "Inactive" unless bit 1 is set, bit 16 alone
// gives "Disabled", and 0 or bit 4 alone gives the empty string.
TEST(Words, GoalState) {
  struct Case {
    int state;
    const char *want;
  } cases[] = {
      {1 | 4, "Active:On time"}, {1 | 8, "Active:Delayed"}, {1 | 4 | 8, "Active:On time"}, {1, "Active:"},
      {2, "Inactive"},           {2 | 16, "Inactive"},     {16, "Disabled"},              {0, ""},
      {4, ""},                   {1 | 2, "Active:"},
  };
  for (const Case &c : cases) {
    slaGoal g{};
    g.state = c.state;
    EXPECT_STREQ(pstate(&g), c.want) << c.state;
  }
}

// The whole word must match, ignoring case: the prefix "QUEUE" and the empty word give 0.
TEST(Words, AccessControlType) {
  struct Case {
    const char *word;
    int want;
  } cases[] = {{"QUEUES", 1}, {"users", 2}, {"Fairshare_Groups", 3}, {"APPS", 4}, {"PROJECTS", 5},
               {"lic_projects", 6}, {"OTHERS", 0}, {"", 0}, {"QUEUE", 0}};
  for (const Case &c : cases) EXPECT_EQ(acl_type_number(c.word), c.want) << c.word;
}

// Status bits 1 and 4 combine with two spaces between the words (5). Any other bit, and any
// negative value, gives "unknown", even when mixed with known bits (3).
TEST(Words, PoolTypeAndStatus) {
  struct TypeCase {
    int type;
    const char *want;
  } types[] = {{1, "slots"}, {2, "hosts"}, {3, "resource"}, {4, "package"}, {0, "unknown"}, {5, "unknown"}};
  for (const TypeCase &c : types) EXPECT_STREQ(pool_type_word(c.type), c.want) << c.type;
  struct StatusCase {
    int status;
    const char *want;
  } statuses[] = {{0, "ok"},      {1, "overcommitted"}, {4, "close_loans"}, {5, "overcommitted  close_loans"},
                  {2, "unknown"}, {3, "unknown"},       {8, "unknown"},     {-1, "unknown"}};
  for (const StatusCase &c : statuses) EXPECT_STREQ(pool_status_words(c.status), c.want) << c.status;
}

// 7.9 and -7.9 truncate toward zero. Infinities and values beyond the int range pin to INT_MAX or
// INT_MIN, and NaN gives 0.
TEST(Words, ClassPriority) {
  struct Case {
    float priority;
    int want;
  } cases[] = {{0.0f, 0},
               {7.9f, 7},
               {-7.9f, -7},
               {1e20f, INT_MAX},
               {-1e20f, INT_MIN},
               {std::numeric_limits<float>::infinity(), INT_MAX},
               {-std::numeric_limits<float>::infinity(), INT_MIN},
               {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const Case &c : cases) EXPECT_EQ(class_priority(c.priority), c.want) << c.priority;
}

// 10 configured with 4 free uses 6, 4 with 10 clamps to 0, and a negative in either place gives
// -1.
TEST(Words, GuaranteeUsed) {
  struct Case {
    int config, free, want;
  } cases[] = {{10, 4, 6}, {4, 10, 0}, {10, -1, -1}, {-1, 4, -1}, {0, 0, 0}, {7, 7, 0}};
  for (const Case &c : cases) EXPECT_EQ(pool_guarantee_used(c.config, c.free), c.want) << c.config << " " << c.free;
}

// Well-formed characters are kept whole or not at all; every byte that
// starts no character becomes one "?".
TEST(FreeText, Utf8PrefixCutsOnCharacterBoundaries) {
  // max counts bytes. A character that crosses the limit is dropped whole: "ab" plus a two-byte
  // character with max 3 keeps "ab". A replaced byte costs one byte of the limit, so "ab" plus two
  // invalid bytes with max 3 gives "ab?".
  struct Case {
    const char *name;
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"short ASCII", "abc", 5, "abc"},
      {"ASCII cut", "abcdef", 4, "abcd"},
      {"two-byte character fits", "a\xC3\xA9", 3, "a\xC3\xA9"},
      {"two-byte character straddles", "ab\xC3\xA9", 3, "ab"},
      {"three-byte character straddles", "a\xE2\x82\xAC", 3, "a"},
      {"four-byte character fits", "\xF0\x9F\x98\x80z", 4, "\xF0\x9F\x98\x80"},
      {"four-byte character straddles", "abc\xF0\x9F\x98\x80", 6, "abc"},
      {"stray continuation byte", "a\x80" "b", 9, "a?b"},
      {"lead byte without its tail", "a\xC3", 9, "a?"},
      {"lead byte before ASCII", "\xE2(x", 9, "?(x"},
      {"overlong slash", "\xC0\xAF", 9, "?" "?"},
      {"overlong three-byte", "\xE0\x80\xAF", 9, "?" "?" "?"},
      {"surrogate", "\xED\xA0\x80", 9, "?" "?" "?"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 9, "?" "?" "?" "?"},
      {"highest character", "\xF4\x8F\xBF\xBF", 9, "\xF4\x8F\xBF\xBF"},
      {"invalid byte at the limit", "ab\xFF\xFF", 3, "ab?"},
      {"nothing allowed", "abc", 0, ""},
      {"empty", "", 9, ""},
  };
  for (const Case &c : cases) EXPECT_EQ(utf8_prefix(c.text, c.max), c.want) << c.name;
}

}  // namespace
