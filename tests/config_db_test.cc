// Settings, the cluster row and the database-driven checks, read from the
// throwaway server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "collector/tessard.h"
#include "collector_runtime/collector_config.h"
#include "collector_runtime/db.h"
#include "tests/support/test_db.h"

namespace {

// Every test runs the poller in UTC, logs to a file in its own temporary directory and reads
// cluster 31. The settings and vorn_clusters tables start empty, so only the rows a test inserts
// count.
class ConfigDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The poller's own offset is 0 in these tests.
    setenv("TZ", "UTC", 1);
    // tzset makes the C library reread TZ at once, so this process's local-time conversions use
    // UTC on any host.
    tzset();
    testdb::configure_collector(dir_.file("collector.log"));
    collector_config.clusterid = 31;
    check_.exec("DELETE FROM settings");
    check_.exec("DELETE FROM vorn_clusters");
  }
  // Some tests change the server's global time_zone; a root connection sets it back to SYSTEM so
  // later tests see the server's own zone.
  void TearDown() override {
    testdb::Conn root(true);
    root.exec("SET GLOBAL time_zone='SYSTEM'");
  }
  // REPLACE lets a second call with the same name overwrite the row instead of failing on the key.
  // The name and value are pasted into the SQL text, so they must hold no quote.
  void setting(const std::string &name, const std::string &value) {
    check_.exec("REPLACE INTO settings (name, value) VALUES ('" + name + "', '" + value + "')");
  }

  testdb::TempDir dir_;
  testdb::Conn check_;
};

// Each row stores one setting, reads it without a cluster lookup and checks one field through a
// pointer to member. The same word "maybe" gives 1 for collection_enabled but 0 for log_perror, so
// each field reads values its own way. log_destination takes a name or a number, and an unknown or
// empty value falls back to LOGDEST_FILE.
TEST_F(ConfigDbTest, SettingsTableValuesAreApplied) {
  struct Case {
    const char *name, *value;
    int collector_config::*field;
    int want;
  } cases[] = {
      {"vorn_collection_enabled", "off", &collector_config::collection_enabled, 0},
      {"vorn_collection_enabled", "maybe", &collector_config::collection_enabled, 1},
      {"vorn_system_collection_enabled", "No", &collector_config::system_collection_enabled, 0},
      {"log_perror", "yes", &collector_config::log_perror, 1},
      {"log_perror", "maybe", &collector_config::log_perror, 0},
      {"log_pwarn", "TRUE", &collector_config::log_pwarn, 1},
      {"log_pstats", "", &collector_config::log_pstats, 0},
      {"vorn_pidalarm_enabled", "on", &collector_config::pidalarm_enabled, 1},
      {"vorn_pidalarm_threshold", "17", &collector_config::pidalarm_threshold, 17},
      {"log_destination", "syslog", &collector_config::log_destination, LOGDEST_SYSLOG},
      {"log_destination", "2", &collector_config::log_destination, LOGDEST_BOTH},
      {"log_destination", "nowhere", &collector_config::log_destination, LOGDEST_FILE},
      {"log_destination", "", &collector_config::log_destination, LOGDEST_FILE},
      {"poller_interval", "120", &collector_config::poller_interval, 120},
      {"vorn_efficiency_window", "9", &collector_config::efficiency_window, 9},
      {"vorn_vk_load_option", "3", &collector_config::vk_load_option, 3},
      {"vorn_thold_resdown_status", "0", &collector_config::thold_resdown_status, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    check_.exec("DELETE FROM settings");
    setting(c.name, c.value);
    collector_config.clusterid = -1;  // settings only
    read_config_options();
    EXPECT_EQ(collector_config.*c.field, c.want);
  }
}

// With no settings rows and no cluster lookup, every field keeps its default: collection and error
// logging on, file destination, a 300-second interval, remote_poller left at -1, and the log path
// that configure_collector set.
TEST_F(ConfigDbTest, DefaultsWithoutSettingsRows) {
  collector_config.clusterid = -1;
  read_config_options();
  EXPECT_EQ(collector_config.collection_enabled, 1);
  EXPECT_EQ(collector_config.log_perror, 1);
  EXPECT_EQ(collector_config.log_destination, LOGDEST_FILE);
  EXPECT_EQ(collector_config.poller_interval, 300);
  EXPECT_EQ(collector_config.remote_poller, -1);  // no cluster row, no check
  EXPECT_STREQ(collector_config.log_file, dir_.file("collector.log").c_str());
}

// The rows map 2 to 2, 0 to 5 and 5 to 5: a nonzero level from the command line is kept, and only
// 0 lets log_verbosity decide.
TEST_F(ConfigDbTest, LogLevelFromCommandLineWinsOverVerbosity) {
  struct Case {
    int command_line, want;
  } cases[] = {{2, 2}, {0, 5}, {5, 5}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command_line);
    setting("log_verbosity", "5");
    collector_config.log_level = c.command_line;
    collector_config.clusterid = -1;
    read_config_options();
    EXPECT_EQ(collector_config.log_level, c.want);
  }
}

// A space and "%s" in the path survive unchanged, so the value is copied, not used as a format.
TEST_F(ConfigDbTest, LogFileSettingIsKeptVerbatim) {
  setting("vorn_logfile", "/tmp/kolva 100%s.log");
  collector_config.clusterid = -1;
  read_config_options();
  EXPECT_STREQ(collector_config.log_file, "/tmp/kolva 100%s.log");
}

// An empty log_file and no vorn_logfile row make read_config_options fall back to its built-in
// path.
TEST_F(ConfigDbTest, DefaultLogFileWhenNoneConfigured) {
  collector_config.log_file[0] = '\0';
  collector_config.clusterid = -1;
  read_config_options();
  EXPECT_STREQ(collector_config.log_file, "/var/www/html/kolva/log/kolva.log");
}

// Cluster 31's row is copied field by field. The empty kpd_timeout column leaves the default "10",
// and the empty zone column leaves remote_poller at 0 and the zone at "SYSTEM".
TEST_F(ConfigDbTest, ClusterRowIsRead) {
  check_.exec(
      "INSERT INTO vorn_clusters (clusterid, clustername, collection_timing, job_major_timing, job_minor_timing, "
      "max_job_runtime, max_nonjob_runtime, vek_envdir, hib_timeout, kpd_timeout, kpd_job_timeout, kpd_job_retries, "
      "cluster_timezone, perfmon_run, perfmon_interval) VALUES (31, 'alpha', 61, 62, 16, 301, 44, '/opt/vek/conf', "
      "'11', '', '3', '4', '', 'Y', '90')");
  read_config_options();
  const struct collector_config &c = collector_config;
  EXPECT_STREQ(c.clustername, "alpha");
  EXPECT_EQ(c.collection_timing, 61);
  EXPECT_EQ(c.job_major_timing, 62);
  EXPECT_EQ(c.job_minor_timing, 16);
  EXPECT_EQ(c.max_job_runtime, 301);
  EXPECT_EQ(c.max_nonjob_runtime, 44);
  EXPECT_STREQ(c.vek_envdir, "/opt/vek/conf");
  EXPECT_STREQ(c.hib_timeout, "11");
  EXPECT_STREQ(c.kpd_timeout, "10");  // empty column keeps the default
  EXPECT_STREQ(c.kpd_job_timeout, "3");
  EXPECT_STREQ(c.kpd_job_retries, "4");
  EXPECT_STREQ(c.perfmon_run, "Y");
  EXPECT_STREQ(c.perfmon_interval, "90");
  EXPECT_EQ(c.remote_poller, 0);
  EXPECT_STREQ(c.cluster_timezone, "SYSTEM");
}

// SetUp emptied vorn_clusters, so cluster 31 is not found and the run exits with 255; dup2 sends
// standard output to standard error, the stream EXPECT_EXIT matches.
TEST_F(ConfigDbTest, MissingClusterRowEndsTheRun) {
  EXPECT_EXIT(
      {
        dup2(2, 1);
        read_config_options();
      },
      ::testing::ExitedWithCode(255), "ERROR: Cluster Not Found in Database\n");
}

// remote_poller becomes 1 only where the cluster names a zone and the server's offset is at least
// 30 minutes from the poller's 0. +00:30 passes and +00:29 does not, and -03:00 shows that the
// distance counts in both directions. A cluster zone of "0" or "" gives 0 and SYSTEM.
TEST_F(ConfigDbTest, RemotePollerFollowsServerOffsetAndZone) {
  struct Case {
    const char *server_zone, *cluster_zone;
    int want_remote;
    const char *want_zone;
  } cases[] = {
      {"+05:00", "+05:00", 1, "+05:00"},
      {"+05:00", "0", 0, "SYSTEM"},
      {"+05:00", "", 0, "SYSTEM"},
      {"+00:30", "+00:30", 1, "+00:30"},  // exactly 1800 seconds
      {"+00:29", "+00:29", 0, "SYSTEM"},
      {"-03:00", "-03:00", 1, "-03:00"},
  };
  testdb::Conn root(true);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.server_zone) + " / " + c.cluster_zone);
    root.exec(std::string("SET GLOBAL time_zone='") + c.server_zone + "'");
    check_.exec("DELETE FROM vorn_clusters");
    check_.exec(std::string("INSERT INTO vorn_clusters (clusterid, clustername, cluster_timezone) VALUES (31, 'r', '") +
                c.cluster_zone + "')");
    read_config_options();
    EXPECT_EQ(collector_config.remote_poller, c.want_remote);
    EXPECT_STREQ(collector_config.cluster_timezone, c.want_zone);

    // The run's connection works in the cluster's zone and the run-time
    // record converts back to the server's.
    db_conn conn{};
    // The connection is opened after read_config_options, so its session set-up uses the zone and
    // flag just read.
    db_connect(&conn);
    db_result *res = db_query(&conn, "SELECT @@session.time_zone");
    ASSERT_NE(res, nullptr);
    // Without the flag the session keeps the server's zone.
    EXPECT_STREQ(dbodbc_fetch_row(res)[0], c.want_remote ? c.cluster_zone : c.server_zone);
    dbodbc_free_result(res);
    write_runtime_record(&conn, 12.345);
    dbodbc_close(&conn);
    std::string value = check_.scalar("SELECT value FROM settings WHERE name='vorn_update_time_tessas_31'");
    // Remote: the cluster's time converted to the server's system zone;
    // otherwise the server's own time.
    testdb::Conn fresh;
    std::string now = fresh.scalar(c.want_remote ? "SELECT REPLACE(CONVERT_TZ(UTC_TIMESTAMP(), '+00:00', 'SYSTEM'), ' ', '_')"
                                                 : "SELECT REPLACE(NOW(), ' ', '_')");
    // The value starts with the 8 characters "EndDate:". substr(8, 13) takes the date, underscore
    // and hour, the same 13 characters as the server time with its space turned into an
    // underscore.
    EXPECT_EQ(value.rfind("EndDate:", 0), 0u) << value;
    EXPECT_EQ(value.substr(value.size() - 14), " Runtime:12.35") << value;
    // Same date and hour as the server's own clock (the test does not run
    // across an hour boundary in practice; minutes are not compared).
    EXPECT_EQ(value.substr(8, 13), now.substr(0, 13)) << value << " vs " << now;
  }
}

// Without a known zone (a negative cluster id skips the time-zone check; a
// failed offset query leaves the row's empty zone) the record is still
// written, in the server's time.
TEST_F(ConfigDbTest, RuntimeRecordWithoutAZoneUsesTheServersTime) {
  // The record name uses the id as given, so cluster -7 is stored under a name ending in "_-7".
  for (int cluster : {-7, 34}) {
    SCOPED_TRACE(cluster);
    collector_config.clusterid = cluster;
    collector_config.cluster_timezone[0] = '\0';
    db_conn conn{};
    db_connect(&conn);
    write_runtime_record(&conn, 3.5);
    dbodbc_close(&conn);
    const std::string value = check_.scalar("SELECT value FROM settings WHERE name='vorn_update_time_tessas_" +
                                            std::to_string(cluster) + "'");
    const std::string now = check_.scalar("SELECT REPLACE(NOW(), ' ', '_')");
    ASSERT_EQ(value.rfind("EndDate:", 0), 0u) << value;
    EXPECT_EQ(value.substr(value.size() - 13), " Runtime:3.50") << value;
    EXPECT_EQ(value.substr(8, 13), now.substr(0, 13)) << value << " vs " << now;
  }
}

// The zone holds a quote and a second statement. Afterwards keep_me still reads 1 and the table
// holds one row, so the DELETE inside the zone text did not run.
TEST_F(ConfigDbTest, RuntimeRecordEscapesTheZone) {
  collector_config.clusterid = 32;
  std::snprintf(collector_config.cluster_timezone, sizeof collector_config.cluster_timezone,
                "SYSTEM'), 'x')); DELETE FROM settings; --");
  setting("keep_me", "1");
  db_conn conn{};
  db_connect(&conn);
  write_runtime_record(&conn, 1.0);
  dbodbc_close(&conn);
  // CONVERT_TZ gives NULL for the unknown zone: the record holds no value,
  // but nothing else happened.
  EXPECT_EQ(check_.scalar("SELECT value FROM settings WHERE name='keep_me'"), "1");
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM settings"), "1");
}

// Only the word "on", in any case, counts as disabled: "off", an empty value, the number 1 and a
// missing row all give 0.
TEST_F(ConfigDbTest, ClusterDisabledCheck) {
  struct Case {
    const char *disabled;
    int want;
  } cases[] = {{"on", 1}, {"ON", 1}, {"off", 0}, {"", 0}, {"1", 0}, {nullptr, 0}};
  db_conn conn{};
  db_connect(&conn);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.disabled ? c.disabled : "no row");
    check_.exec("DELETE FROM vorn_clusters");
    if (c.disabled)
      check_.exec(std::string("INSERT INTO vorn_clusters (clusterid, disabled) VALUES (31, '") + c.disabled + "')");
    EXPECT_EQ(cluster_enable_check(&conn, 31), c.want);
  }
  dbodbc_close(&conn);
}

// Setting vorn_short_hostname to on sets long_hostname_flag to 0 and logs a note; off, or no row,
// sets it to 1 with no note. Presetting the flag to 7 shows that each row writes it.
TEST_F(ConfigDbTest, ShortHostnameSetting) {
  struct Case {
    const char *value;
    int want_flag;
    bool note;
  } cases[] = {{"on", 0, true}, {"off", 1, false}, {nullptr, 1, false}};
  collector_config.log_level = 3;
  db_conn conn{};
  db_connect(&conn);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    check_.exec("DELETE FROM settings");
    if (c.value) setting("vorn_short_hostname", c.value);
    // Only the tail this row adds is searched, so a note from an earlier row cannot match; this
    // relies on the file only growing.
    std::string before = testdb::read_file(dir_.file("collector.log"));
    long_hostname_flag = 7;
    check_long_hostname_flag(&conn);
    EXPECT_EQ(long_hostname_flag, c.want_flag);
    std::string added = testdb::read_file(dir_.file("collector.log")).substr(before.size());
    EXPECT_EQ(added.find("NOTE: short hostname Collection enabled\n") != std::string::npos, c.note);
  }
  dbodbc_close(&conn);
}

}  // namespace
