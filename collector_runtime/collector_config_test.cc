/*
 * Tests the configuration readers with GoogleTest. A fixture writes vorn.conf text to a fresh
 * temporary file, runs read_database_config on it and returns whatever was printed. Table-driven
 * tests cover the boolean, keyword, integer, remote-poller and hostname helpers. Before each
 * fixture test the global configuration is zeroed and config_defaults is applied again, so every
 * case starts from the built-in database defaults.
 */
#include "collector_runtime/collector_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

namespace {

class ConfigFileTest : public ::testing::Test {
 protected:
  // mkstemp creates an empty file with a unique name, and its descriptor is closed at once because
  // the tests rewrite the file by path. Zeroing comes first because earlier tests leave values
  // behind and config_defaults sets only some fields.
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-conf-test.XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    path_ = tmpl;
    std::memset(&collector_config, 0, sizeof collector_config);
    config_defaults();
  }
  void TearDown() override { unlink(path_.c_str()); }
  // The temporary ofstream is flushed and closed at the end of the statement, so the file is
  // complete before it is read.
  void write(const std::string &text) { std::ofstream(path_) << text; }
  // Standard output is captured only around read_database_config, so the returned text holds only
  // what that call printed.
  std::string read(const std::string &text) {
    write(text);
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_database_config(path_.c_str()), 0);
    return testing::internal::GetCapturedStdout();
  }
  std::string path_;
};

TEST_F(ConfigFileTest, DefaultsBeforeAnyFile) {
  EXPECT_STREQ(collector_config.db_host, "localhost");
  EXPECT_STREQ(collector_config.db_database, "kolva");
  EXPECT_STREQ(collector_config.db_user, "fsqlftbce");
  EXPECT_STREQ(collector_config.db_pass, VORN_DEFAULT_DB_PASS);
  EXPECT_EQ(collector_config.db_port, 3306);
  EXPECT_STREQ(collector_config.daemon_user, "apache");
  EXPECT_STREQ(collector_config.conf_dirs[0], "");
  EXPECT_STREQ(collector_config.conf_dirs[1], "/etc/");
}

TEST_F(ConfigFileTest, EveryKeyLandsInItsField) {
  std::string out = read(
      "DB_Host dbhost;/run/db.sock\n"
      "db_database monitor\n"
      "DB_USER reader\n"
      "DB_Pass s3cret\n"
      "DB_Port 3307\n"
      "DB_Pollerid 12345\n"
      "Log_FullSQL 1\n"
      "DB_InsOne 1\n"
      "DB_Pollerids 1,2,3\n"
      "Log_File /var/log/kolva.log\n"
      "Daemon_User www\n"
      "DB_Version3 1\n"
      "metrics_file /var/lib/tessard/m-%i.prom\n"
      "DB_Agent ignored\n");
  // Empty output shows that every key was recognised, including the mixed-case spellings and
  // DB_Agent.
  EXPECT_EQ(out, "");
  const struct collector_config &c = collector_config;
  EXPECT_STREQ(c.db_host, "dbhost;/run/db.sock");
  EXPECT_STREQ(c.db_database, "monitor");
  EXPECT_STREQ(c.db_user, "reader");
  EXPECT_STREQ(c.db_pass, "s3cret");
  EXPECT_EQ(c.db_port, 3307);
  EXPECT_STREQ(c.db_pollerid, "123");  // cut to the 4-byte field
  EXPECT_EQ(c.log_fullsql, 1);
  EXPECT_EQ(c.db_insone, 1);
  EXPECT_STREQ(c.db_pollerids, "1,2,3");
  EXPECT_STREQ(c.log_file, "/var/log/kolva.log");
  EXPECT_STREQ(c.daemon_user, "www");
  EXPECT_EQ(c.db_version3, 1);
  // The %i stays as written because the value is copied through a "%s" format, not used as a
  // format itself.
  EXPECT_STREQ(c.metrics_file, "/var/lib/tessard/m-%i.prom");
}

TEST_F(ConfigFileTest, CommentsBlankLinesAndIndentedLinesAreSkipped) {
  std::string out = read(
      "# DB_User commented\n"
      "\n"
      " DB_User indented\n"
      "\tDB_Database tabbed\n"
      "DB_Port 4000");  // last line without a newline is read
  // The commented line and the space-indented DB_User line both leave the default user.
  EXPECT_STREQ(collector_config.db_user, "fsqlftbce");
  EXPECT_EQ(collector_config.db_port, 4000);
  // A tab is not one of the skip characters: the line is read.
  EXPECT_STREQ(collector_config.db_database, "tabbed");
  EXPECT_EQ(out, "");
}

TEST_F(ConfigFileTest, UnknownKeyIsWarnedAndSkipped) {
  std::string out = read("Bogus value1\nDB_User kept\n");
  EXPECT_EQ(out, "WARNING: Unrecongized directive: Bogus=value1 in " + path_ + "\n");
  EXPECT_STREQ(collector_config.db_user, "kept");
}

TEST_F(ConfigFileTest, KeysNamingAPasswordHideTheirValue) {
  struct Case {
    const char *key;
    bool hidden;
  } cases[] = {{"DB_Password", true}, {"db_pass2", true}, {"OldPwd", true}, {"MY_PASSWD", true},
               {"DB_Passage", true}, {"DB_Paste", false}, {"pw", false}};
  // A case is hidden when its key holds "pass" or "pwd" anywhere, so "DB_Passage" is hidden while
  // "pw" and "DB_Paste" are shown.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    std::string out = read(std::string(c.key) + " s3cret\n");
    EXPECT_EQ(out, std::string("WARNING: Unrecongized directive: ") + c.key + "=" +
                       (c.hidden ? "********" : "s3cret") + " in " + path_ + "\n");
  }
}

// A NUL byte ends the text of its own line; the next line is read as usual.
TEST_F(ConfigFileTest, NulByteEndsOnlyItsOwnLine) {
  // The second line is cut at its NUL, so DB_Host becomes "db". The fourth line starts with its
  // NUL and is skipped, which keeps port 3306. The lines after each NUL are still read.
  std::string text = "DB_User reader\n";
  text += std::string("DB_Host db", 10) + '\0' + "junk\n";
  text += "DB_Database monitor\n";
  text += std::string(1, '\0') + "DB_Port 1\n";  // a line that is empty up to its NUL
  text += "DB_Pass s3cret\n";
  std::string out = read(text);
  EXPECT_EQ(out, "");
  EXPECT_STREQ(collector_config.db_user, "reader");
  EXPECT_STREQ(collector_config.db_host, "db");
  EXPECT_STREQ(collector_config.db_database, "monitor");
  EXPECT_EQ(collector_config.db_port, 3306);
  EXPECT_STREQ(collector_config.db_pass, "s3cret");
}

// -2147483647 - 1 spells INT_MIN without overflowing a literal. The texts past the int range must
// give 0, whether strtol reports ERANGE or the range check rejects them.
TEST(ParseIntOption, LikeAtoiWithoutWrapping) {
  struct Case {
    const char *text;
    int want;
  } cases[] = {{"5", 5},   {"-3", -3},         {" 42", 42},          {"5abc", 5},          {"abc", 0},
               {"", 0},    {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}, {"2147483648", 0},
               {"99999999999", 0}, {"-99999999999", 0}, {"99999999999999999999999", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_int_option(c.text), c.want);
  }
}

// sscanf fills only the key, so the empty value clears the field.
TEST_F(ConfigFileTest, KeyWithoutValueGivesEmptyValue) {
  read("DB_User\n");
  EXPECT_STREQ(collector_config.db_user, "");
}

TEST_F(ConfigFileTest, LongValuesAreCutToTheirFields) {
  std::string long_host(300, 'h');
  read("DB_Host " + long_host + "\n");
  // 79 characters fit the 80-byte field along with its terminator.
  EXPECT_EQ(std::string(collector_config.db_host), long_host.substr(0, 79));
}

TEST_F(ConfigFileTest, StdoutFlagAnnouncesTheFile) {
  collector_config.stdout_flag = 1;
  std::string out = read("DB_User x\n");
  EXPECT_EQ(out, "VORN: Using database config file [" + path_ + "]\n");
}

TEST_F(ConfigFileTest, MissingFileIsReported) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(read_database_config("/nonexistent/vorn.conf"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: Could not open config file [/nonexistent/vorn.conf]\n");
  // A failed open leaves the configuration untouched.
  EXPECT_STREQ(collector_config.db_host, "localhost");
}

TEST(GetBoolSetting, Words) {
  struct Case {
    const char *text;
    int dflt, want;
  } cases[] = {
      {"on", 0, 1},    {"YES", 0, 1},  {"True", 0, 1}, {"1", 0, 1},    {"off", 1, 0},  {"No", 1, 0},
      {"FALSE", 1, 0}, {"0", 1, 0},    {"", 1, 0},     {"maybe", 1, 1}, {"maybe", 0, 0}, {"2", 0, 0},
      {"2", 1, 1},     {" on", 0, 0},
  };
  // Unrecognised text such as "maybe" or "2" returns whichever default is given, and a leading
  // blank makes "on" unrecognised.
  for (const Case &c : cases) EXPECT_EQ(getboolsetting(c.text, c.dflt), c.want) << c.text << " default " << c.dflt;
}

TEST(FindKeywordByWord, NumbersKeywordsAndDefault) {
  // Ends with the empty-word entry that find_keyword_by_word needs as its end marker.
  const keyword_entry table[] = {{"FILE", 1}, {"BOTH", 2}, {"SYSLOG", 3}, {"STDOUT", 4}, {"", 0}};
  struct Case {
    const char *text;
    int want;
  } cases[] = {
      {"syslog", 3}, {"Both", 2}, {"STDOUT", 4}, {"2", 2}, {"17", 17}, {"0", 0},
      {"nowhere", 9}, {"", 9},   {"2x", 9},     {"-1", 9},
  };
  // 9 is the default, so it shows which texts fall through, including a signed number and digits
  // followed by a letter.
  for (const Case &c : cases) EXPECT_EQ(find_keyword_by_word(table, c.text, 9), c.want) << c.text;
}

TEST(IsRemotePoller, OffsetsAndZone) {
  struct Case {
    long poller, server;
    const char *zone;
    int want;
  } cases[] = {
      {0, 1800, "+00:30", 1}, {0, 1799, "+00:30", 0}, {0, -1800, "x", 1}, {3600, 0, "Europe/Paris", 1},
      {0, 18000, "", 0},      {0, 18000, "0", 0},      {7200, 7200, "UTC", 0},
  };
  // The 1800-second boundary is tested on both sides, with the difference in both directions.
  for (const Case &c : cases)
    EXPECT_EQ(is_remote_poller(c.poller, c.server, c.zone), c.want) << c.poller << " " << c.server << " " << c.zone;
}

TEST(TruncateLongHostname, FollowsTheFlag) {
  struct Case {
    int flag;
    const char *host, *want;
  } cases[] = {
      {0, "node1.example.com", "node1"}, {1, "node1.example.com", "node1.example.com"},
      {0, "node2", "node2"},             {0, ".hidden", ""},
  };
  for (const Case &c : cases) {
    // The flag is global, so it is set for each case and restored to 1 afterwards for later tests.
    long_hostname_flag = c.flag;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s", c.host);
    // Also checks that the same pointer comes back, since the cut is made in place.
    EXPECT_EQ(truncate_long_hostname(buf), buf);
    EXPECT_STREQ(buf, c.want);
  }
  long_hostname_flag = 1;
}

}  // namespace
