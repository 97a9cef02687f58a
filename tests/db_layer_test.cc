// The ODBC layer against the throwaway server: connection and session
// settings, results, read-only mode, lock conflicts, lost connections and
// failure reporting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "collector_runtime/collector_config.h"
#include "collector_runtime/db.h"
#include "collector_runtime/db_testing.h"
#include "collector_runtime/seams_testing.h"
#include "tests/support/test_db.h"

namespace {

using testdb::Conn;

int count_of(const std::string &haystack, const std::string &needle) {
  int n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// Sleeps are recorded; the five-second reconnect wait is shortened so a test
// does not wait on real time, the short lock and connect waits stay real.
std::vector<unsigned> g_sleeps;
void recording_sleep(unsigned ms) {
  g_sleeps.push_back(ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms > 200 ? 200 : ms));
}

// Fault injection: the listed statement executions (1-based, counting every
// call of the exec seam) answer with a made-up diagnostic instead of running.
struct Fault {
  int call;
  const char *sqlstate;
  int native;
  const char *message;
};
std::vector<Fault> g_faults;
int g_exec_calls;
std::vector<std::string> g_executed;

int faulty_exec(SQLHSTMT stmt, const char *sql, db_diag *diag) {
  ++g_exec_calls;
  for (const Fault &f : g_faults) {
    if (f.call == g_exec_calls || f.call == 0) {
      std::snprintf(diag->sqlstate, sizeof diag->sqlstate, "%s", f.sqlstate);
      diag->native = f.native;
      std::snprintf(diag->message, sizeof diag->message, "%s", f.message);
      return -1;
    }
  }
  g_executed.emplace_back(sql);
  return vorn_real_exec(stmt, sql, diag);
}

// Connection attempts through the seam; the first g_connect_failures of them
// are refused.
int g_connect_calls, g_connect_failures;
int flaky_connect(SQLHDBC dbc, const char *connstr, db_diag *diag) {
  if (++g_connect_calls <= g_connect_failures) {
    std::snprintf(diag->sqlstate, sizeof diag->sqlstate, "HY000");
    diag->native = 2002;
    std::snprintf(diag->message, sizeof diag->message, "Can't connect to server");
    return -1;
  }
  return vorn_real_driver_connect(dbc, connstr, diag);
}

std::vector<unsigned> g_quiet_sleeps;
void quiet_sleep(unsigned ms) { g_quiet_sleeps.push_back(ms); }

constexpr const char *kPlainSqlMode =
    "SET SESSION sql_mode=TRIM(BOTH ',' FROM REPLACE(CONCAT(',',@@SESSION.sql_mode,','),',NO_BACKSLASH_ESCAPES,',','))";

class DbLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testdb::configure_collector(dir_.file("collector.log"));
    collector_config.log_level = 5;
    vorn_seams env = *vorn_default_env();
    env.sleep_ms = recording_sleep;
    env.exec = faulty_exec;
    install(env);
    g_sleeps.clear();
    g_faults.clear();
    g_executed.clear();
    g_exec_calls = 0;
    check_.exec("CREATE TABLE IF NOT EXISTS t_layer (id INT PRIMARY KEY, v VARCHAR(64)) ENGINE=InnoDB");
    check_.exec("DELETE FROM t_layer");
  }
  void TearDown() override {
    dbodbc_close(&conn_);
    seams_.reset();
  }
  // Replaces the seams for the rest of the test.
  void install(const vorn_seams &env) {
    seams_.reset();
    seams_.emplace(env);
  }
  // The seams in use, to change a member and install them again.
  static vorn_seams current() { return *vorn_env(); }
  std::string log() const { return testdb::read_file(dir_.file("collector.log")); }
  // One value of the layer's session, read through the layer.
  std::string session_value(const std::string &expr) {
    db_result *res = db_query(&conn_, ("SELECT " + expr).c_str());
    if (res == nullptr) return "<failed>";
    db_row row = dbodbc_fetch_row(res);
    std::string v = row != nullptr ? row[0] : "<none>";
    dbodbc_free_result(res);
    return v;
  }
  void connect() {
    db_connect(&conn_);
    g_sleeps.clear();
    g_exec_calls = 0;
    g_executed.clear();
  }

  std::optional<ScopedVornSeams> seams_;
  testdb::TempDir dir_;
  Conn check_;
  db_conn conn_{};
};

TEST_F(DbLayerTest, ConnectSetsReadUncommittedAndDatabase) {
  connect();
  db_result *res = db_query(&conn_, "SELECT @@session.tx_isolation, DATABASE()");
  ASSERT_NE(res, nullptr);
  db_row row = dbodbc_fetch_row(res);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "READ-UNCOMMITTED");
  EXPECT_EQ(std::string(row[1]), testdb::server().name);
  dbodbc_free_result(res);
  EXPECT_NE(log().find("ODBC: Connected to ODBC DSN 'kolva' on '127.0.0.1;"), std::string::npos);
}

TEST_F(DbLayerTest, SessionTimeZoneFollowsRemotePollerFlag) {
  struct Case {
    int remote;
    const char *zone;
    const char *want;
  } cases[] = {
      {-1, "+05:00", "SYSTEM"},
      {0, "+05:00", "SYSTEM"},
      {1, "+05:00", "+05:00"},
      {1, "system", "SYSTEM"},
      {1, "", "SYSTEM"},
      // A quote in the zone name stays inside the literal: the SET fails as
      // an unknown zone and the session keeps its zone and its sql_mode.
      {1, "+05:00', sql_mode='ANSI", "SYSTEM"},
      {1, "+05:00};OPTION=0;x={", "SYSTEM"},
      // A zone the server does not know: the connection still comes up.
      {1, "Nowhere/Zone", "SYSTEM"},
  };
  std::string mode_before = check_.scalar("SELECT @@global.sql_mode");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.zone);
    collector_config.remote_poller = c.remote;
    std::snprintf(collector_config.cluster_timezone, sizeof collector_config.cluster_timezone, "%s", c.zone);
    connect();
    db_result *res = db_query(&conn_, "SELECT @@session.time_zone, @@session.sql_mode");
    ASSERT_NE(res, nullptr);
    db_row row = dbodbc_fetch_row(res);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row[0], c.want);
    EXPECT_EQ(std::string(row[1]), mode_before);
    dbodbc_free_result(res);
    EXPECT_EQ(session_value("@@session.tx_isolation"), "READ-UNCOMMITTED");
    dbodbc_close(&conn_);
  }
}

TEST_F(DbLayerTest, QueryTurnsNullsIntoEmptyStrings) {
  connect();
  check_.exec("INSERT INTO t_layer VALUES (1, NULL), (2, ''), (3, 'three')");
  db_result *res = db_query(&conn_, "SELECT id, v, NULL FROM t_layer ORDER BY id");
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(dbodbc_num_rows(res), 3);
  EXPECT_EQ(res->num_fields, 3);
  const char *want[3][3] = {{"1", "", ""}, {"2", "", ""}, {"3", "three", ""}};
  for (auto &w : want) {
    db_row row = dbodbc_fetch_row(res);
    ASSERT_NE(row, nullptr);
    for (int c = 0; c < 3; ++c) {
      ASSERT_NE(row[c], nullptr);
      EXPECT_STREQ(row[c], w[c]);
    }
  }
  EXPECT_EQ(dbodbc_fetch_row(res), nullptr);
  dbodbc_free_result(res);

  res = db_query(&conn_, "SELECT id FROM t_layer WHERE id > 100");
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(dbodbc_num_rows(res), 0);
  EXPECT_EQ(dbodbc_fetch_row(res), nullptr);
  dbodbc_free_result(res);
  EXPECT_EQ(dbodbc_num_rows(nullptr), 0);
  EXPECT_EQ(dbodbc_fetch_row(nullptr), nullptr);
}

TEST_F(DbLayerTest, ReadOnlySkipsEveryStatementAndCountsItDone) {
  collector_config.readonly = 1;
  connect();
  const char *statements[] = {
      "SET SESSION TRANSACTION ISOLATION LEVEL READ UNCOMMITTED;",
      "INSERT INTO t_layer VALUES (7, 'seven')",
      "this is not SQL at all",
  };
  for (const char *s : statements) EXPECT_EQ(db_insert(&conn_, s), 1) << s;
  EXPECT_TRUE(g_executed.empty());
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM t_layer"), "0");
  // Queries still run.
  db_result *res = db_query(&conn_, "SELECT 41 + 1");
  ASSERT_NE(res, nullptr);
  EXPECT_STREQ(dbodbc_fetch_row(res)[0], "42");
  dbodbc_free_result(res);
}

TEST_F(DbLayerTest, SyntaxErrorIsReportedWithoutReconnect) {
  // The driver manager reports ODBC 2 states unless the ODBC 3 switch is on.
  struct Case {
    int version3;
    const char *state;
  } cases[] = {{0, "37000"}, {1, "42000"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.state);
    collector_config.db_version3 = c.version3;
    connect();
    std::string before = log();
    EXPECT_EQ(db_insert(&conn_, "INSRT INTO t_layer VALUES (1, 'x')"), 0);
    EXPECT_EQ(db_query(&conn_, "SELEC 1"), nullptr);
    std::string text = log().substr(before.size());
    EXPECT_NE(text.find(std::string("ERROR: A database insert failed! Error:'1064', ODBC:") + c.state +
                        ", SQL Fragment:'INSRT INTO t_layer VALUES (1, 'x')'"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("DEBUG: The Log_FullSQL is 0"), std::string::npos);
    EXPECT_NE(text.find(std::string("ERROR: A database query failed! Error:'1064', ODBC:") + c.state +
                        ", SQL Fragment:'SELEC 1'"),
              std::string::npos);
    EXPECT_EQ(text.find("Retry to connect"), std::string::npos);
    EXPECT_TRUE(g_sleeps.empty());
    // The connection is still usable.
    check_.exec("DELETE FROM t_layer");
    EXPECT_EQ(db_insert(&conn_, "INSERT INTO t_layer VALUES (1, 'x')"), 1);
    EXPECT_EQ(check_.scalar("SELECT v FROM t_layer WHERE id=1"), "x");
    dbodbc_close(&conn_);
  }
}

TEST_F(DbLayerTest, InjectedLockConflictsAreRetried) {
  struct Case {
    const char *name;
    std::vector<Fault> faults;
    int want_result;
    size_t want_sleeps;
    const char *want_log;
  } cases[] = {
      {"deadlock three times", {{1, "40001", 1213, "Deadlock found; try restarting transaction"},
                                {2, "40001", 1213, "Deadlock found; try restarting transaction"},
                                {3, "40001", 1213, "Deadlock found; try restarting transaction"}},
       1, 3, nullptr},
      {"lock wait time-out matches by its text", {{1, "HY000", 1205, "Lock wait timeout exceeded; try restarting"}},
       1, 1, nullptr},
      {"gives up after 31 in a row", {{0, "40001", 1213, "Deadlock found"}}, 0, 30,
       "ERROR: Too many Lock Deadlock found(40001), SQL Fragment(38):'INSERT INTO t_layer VALUES (5, \"five\")'"},
      {"missing record counts as done", {{1, "HY000", 1032, "Can't find record in 't_layer'"}}, 1, 0, nullptr},
  };
  connect();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    check_.exec("DELETE FROM t_layer");
    g_faults = c.faults;
    g_exec_calls = 0;
    g_sleeps.clear();
    g_executed.clear();
    EXPECT_EQ(db_insert(&conn_, "INSERT INTO t_layer VALUES (5, \"five\")"), c.want_result);
    EXPECT_EQ(g_sleeps.size(), c.want_sleeps);
    for (unsigned ms : g_sleeps) EXPECT_EQ(ms, 50u);
    const bool runs = c.want_result == 1 && c.faults[0].native != 1032;
    EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM t_layer"), runs ? "1" : "0");
    if (c.want_log) {
      EXPECT_NE(log().find(c.want_log), std::string::npos) << log();
    }
  }
  EXPECT_EQ(log().find("Retry to connect"), std::string::npos);
}

// What a failed insert ran into, as the refresh code reads it: the values
// (the same statement with other rows may succeed) or anything else. The
// layer speaks ODBC 2 by default, hence 37000 and S0002; the classes 22
// and 23 are the same in both versions.
TEST_F(DbLayerTest, InsertFailureTellsRefusedValuesFromOtherFailures) {
  struct Case {
    const char *name;
    std::string sql;
    std::vector<Fault> faults;
    int want_result, want_kind;
    const char *want_sqlstate;
    int want_native;
  } cases[] = {
      {"stored", "INSERT INTO t_layer VALUES (1, 'one')", {}, 1, DB_FAILURE_NONE, "", 0},
      {"value too long", "INSERT INTO t_layer VALUES (2, '" + std::string(65, 'x') + "')", {}, 0, DB_FAILURE_DATA,
       "22001", 1406},
      {"text for a number", "INSERT INTO t_layer VALUES ('two', 'x')", {}, 0, DB_FAILURE_DATA, "22008", 1366},
      {"duplicate key", "INSERT INTO t_layer VALUES (1, 'again')", {}, 0, DB_FAILURE_DATA, "23000", 1062},
      {"syntax error", "INSERT INTO t_layer VALUE S (3, 'x')", {}, 0, DB_FAILURE_OTHER, "37000", 1064},
      {"missing table", "INSERT INTO t_none VALUES (3)", {}, 0, DB_FAILURE_OTHER, "S0002", 1146},
      {"lock conflicts that do not end", "INSERT INTO t_layer VALUES (4, 'x')",
       {{0, "40001", 1213, "Deadlock found"}}, 0, DB_FAILURE_OTHER, "40001", 1213},
  };
  connect();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_faults = c.faults;
    g_exec_calls = 0;
    EXPECT_EQ(db_insert(&conn_, c.sql.c_str()), c.want_result);
    const db_failure *f = db_last_insert_failure();
    EXPECT_EQ(f->kind, c.want_kind);
    if (c.want_result == 0) {
      EXPECT_STREQ(f->sqlstate, c.want_sqlstate);
      EXPECT_EQ(f->native, c.want_native);
      EXPECT_NE(f->message[0], '\0');
    }
  }
  g_faults.clear();
  // Read-only runs skip statements, which then did not fail.
  collector_config.readonly = 1;
  EXPECT_EQ(db_insert(&conn_, "INSERT INTO t_none VALUES (3)"), 1);
  EXPECT_EQ(db_last_insert_failure()->kind, DB_FAILURE_NONE);
  collector_config.readonly = 0;
}

TEST_F(DbLayerTest, RealDeadlockIsRetriedWithoutReconnect) {
  connect();
  check_.exec("INSERT INTO t_layer VALUES (1, 'a')");
  check_.exec("CREATE TABLE IF NOT EXISTS t_weight (id INT PRIMARY KEY) ENGINE=InnoDB");
  check_.exec("DELETE FROM t_weight");
  check_.exec("INSERT INTO t_weight SELECT seq FROM seq_1_to_2000");

  // The other session holds a shared lock on row 1 and has modified many rows,
  // so when the two wait for each other the server picks our short statement
  // as the deadlock victim.
  Conn other;
  other.exec("SET autocommit=0");
  other.exec("UPDATE t_weight SET id = id + 10000");
  other.exec("SELECT v FROM t_layer WHERE id = 1 LOCK IN SHARE MODE");

  std::atomic<bool> other_done{false};
  std::thread peer([&] {
    Conn watch;
    // Wait until our statement waits for the lock, then close the cycle.
    for (int i = 0; i < 2000; ++i) {
      if (watch.scalar("SELECT COUNT(*) FROM information_schema.innodb_trx WHERE trx_state='LOCK WAIT'") != "0") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    other.exec("UPDATE t_layer SET v = 'other' WHERE id = 1");
    other.exec("COMMIT");
    other_done = true;
  });
  int result = db_insert(&conn_, "UPDATE t_layer SET v = 'ours' WHERE id = 1");
  peer.join();
  EXPECT_TRUE(other_done);
  EXPECT_EQ(result, 1);
  // The deadlock answer was retried after the lock wait, not by reconnecting.
  ASSERT_FALSE(g_sleeps.empty()) << "no deadlock happened";
  for (unsigned ms : g_sleeps) EXPECT_EQ(ms, 50u);
  EXPECT_EQ(log().find("Retry to connect"), std::string::npos);
  EXPECT_EQ(check_.scalar("SELECT v FROM t_layer WHERE id = 1"), "ours");
}

TEST_F(DbLayerTest, InjectedLostConnectionReconnectsAndExecutesOnce) {
  struct Case {
    const char *name;
    std::vector<Fault> faults;
    int want_result;
    const char *want_rows;
  } cases[] = {
      {"server gone", {{1, "08S01", 2006, "Server has gone away"}}, 1, "1"},
      {"timeout state", {{1, "S1T00", 0, "Timeout expired"}}, 1, "1"},
      {"cannot reach the server", {{1, "HY000", 2002, "Can't connect to server"}}, 1, "1"},
      // After one reconnect the layer gives up instead of looping. (Calls 2
      // and 3 are the session set-up of the new connection.)
      {"lost again after the reconnect",
       {{1, "08S01", 2006, "Server has gone away"}, {4, "08S01", 2006, "Server has gone away"}}, 0, "0"},
  };
  connect();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    check_.exec("DELETE FROM t_layer");
    std::string before = log();
    g_faults = c.faults;
    g_exec_calls = 0;
    g_executed.clear();
    EXPECT_EQ(db_insert(&conn_, "INSERT INTO t_layer VALUES (9, 'nine')"), c.want_result);
    g_faults.clear();
    EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM t_layer"), c.want_rows);
    std::string added = log().substr(before.size());
    EXPECT_EQ(count_of(added, "ODBC: Retry to connect to ODBC DSN 'kolva'"), 1);
    EXPECT_EQ(count_of(added, "ODBC: reconnected to ODBC DSN 'kolva'"), 1);
    // The new session is set up again.
    db_result *res = db_query(&conn_, "SELECT @@session.tx_isolation");
    ASSERT_NE(res, nullptr);
    EXPECT_STREQ(dbodbc_fetch_row(res)[0], "READ-UNCOMMITTED");
    dbodbc_free_result(res);
  }
}

TEST_F(DbLayerTest, ReconnectKeepsTryingAndLogsEveryTwelfthAttempt) {
  connect();
  vorn_seams env = current();
  env.sleep_ms = quiet_sleep;
  env.driver_connect = flaky_connect;
  install(env);
  g_quiet_sleeps.clear();
  g_connect_calls = 0;
  g_connect_failures = 13;
  g_faults = {{1, "08S01", 2006, "Server has gone away"}};
  std::string before = log();
  EXPECT_EQ(db_insert(&conn_, "INSERT INTO t_layer VALUES (31, 'late')"), 1);
  std::string added = log().substr(before.size());
  // Attempts 0 to 13: the retry line on attempts 0 and 12, a five-second
  // pause before each, and one failure line per refused attempt.
  EXPECT_EQ(count_of(added, "ODBC: Retry to connect to ODBC DSN 'kolva' on '127.0.0.1;"), 2);
  EXPECT_EQ(count_of(added, "ERROR:ODBC reconnection Failed: HY000 Can't connect to server\n"), 13);
  EXPECT_EQ(count_of(added, "ODBC: reconnected to ODBC DSN 'kolva'"), 1);
  EXPECT_EQ(g_quiet_sleeps, std::vector<unsigned>(14, 5000u));
  EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM t_layer WHERE id = 31"), "1");
}

TEST_F(DbLayerTest, StatementSentWhileServerIsDownRunsOnceAfterItReturns) {
  connect();
  ASSERT_EQ(testdb::run_db_script("stop"), 0);
  std::thread restarter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(testdb::run_db_script("start"), 0);
  });
  int result = db_insert(&conn_, "INSERT INTO t_layer VALUES (11, 'after restart')");
  restarter.join();
  EXPECT_EQ(result, 1);
  Conn fresh;
  EXPECT_EQ(fresh.scalar("SELECT COUNT(*) FROM t_layer WHERE id = 11"), "1");
  std::string text = log();
  EXPECT_GE(count_of(text, "ODBC: Retry to connect to ODBC DSN 'kolva'"), 1);
  EXPECT_EQ(count_of(text, "ODBC: reconnected to ODBC DSN 'kolva'"), 1);
  // Every wait of the reconnect loop is the five-second pause.
  for (unsigned ms : g_sleeps) EXPECT_EQ(ms, 5000u);
}

// The driver reconnects by itself when the server restarted between two
// statements; the session it opens must carry the run's settings all the
// same: isolation level, the sql_mode without NO_BACKSLASH_ESCAPES (the
// restarted server has it in its global mode) and the cluster's zone for a
// remote poller. A value escaped for that session is stored verbatim.
TEST_F(DbLayerTest, RestartBetweenStatementsIsAbsorbedWithTheSessionSettings) {
  struct Case {
    int remote;
    const char *zone;
    const char *want_zone;
  } cases[] = {
      {-1, "", "SYSTEM"},
      {1, "+05:00", "+05:00"},
      {1, "-03:30", "-03:30"},
  };
  const char *hostile = "it\\'s; DELETE FROM t_layer; --";
  char escaped[128];
  ASSERT_GE(dbodbc_real_escape_string(nullptr, escaped, hostile, std::strlen(hostile)), 0);
  // Restarts in this test bring the server up with NO_BACKSLASH_ESCAPES in its
  // global mode; at the end (also after a failed assertion) it is restarted
  // as the other tests expect it.
  struct PlainServerAtEnd {
    PlainServerAtEnd() { setenv("DB_EXTRA_OPTS", "--sql-mode=NO_BACKSLASH_ESCAPES,STRICT_TRANS_TABLES", 1); }
    ~PlainServerAtEnd() {
      unsetenv("DB_EXTRA_OPTS");
      EXPECT_EQ(testdb::run_db_script("stop"), 0);
      EXPECT_EQ(testdb::run_db_script("start"), 0);
    }
  } plain_server_at_end;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.zone);
    Conn(false).exec("DELETE FROM t_layer");  // the fixture's connection died with the last restart
    collector_config.remote_poller = c.remote;
    std::snprintf(collector_config.cluster_timezone, sizeof collector_config.cluster_timezone, "%s", c.zone);
    connect();
    const std::string before = log();
    EXPECT_EQ(db_insert(&conn_, "INSERT INTO t_layer VALUES (21, 'before')"), 1);
    const std::string first_id = session_value("CONNECTION_ID()");
    ASSERT_EQ(testdb::run_db_script("stop"), 0);
    ASSERT_EQ(testdb::run_db_script("start"), 0);
    EXPECT_EQ(db_insert(&conn_, (std::string("INSERT INTO t_layer VALUES (22, '") + escaped + "')").c_str()), 1);
    Conn fresh;
    EXPECT_NE(fresh.scalar("SELECT @@global.sql_mode").find("NO_BACKSLASH_ESCAPES"), std::string::npos);
    EXPECT_EQ(fresh.scalar("SELECT GROUP_CONCAT(id ORDER BY id) FROM t_layer"), "21,22");
    EXPECT_EQ(fresh.scalar("SELECT v FROM t_layer WHERE id=22"), hostile);
    // A new session without the layer's reconnect.
    EXPECT_NE(session_value("CONNECTION_ID()"), first_id);
    EXPECT_EQ(log().find("Retry to connect", before.size()), std::string::npos);
    EXPECT_EQ(session_value("@@session.time_zone"), c.want_zone);
    EXPECT_EQ(session_value("@@session.tx_isolation"), "READ-UNCOMMITTED");
    EXPECT_EQ(session_value("@@session.sql_mode"), "STRICT_TRANS_TABLES");
    dbodbc_close(&conn_);
  }
}

// After the layer's own reconnect the session is set up again: isolation
// level, and the cluster's zone for a remote poller (the registration's
// heartbeat and the run-time record are written in it).
TEST_F(DbLayerTest, LayerReconnectSetsTheSessionUpAgain) {
  struct Case {
    int remote;
    const char *zone;
    bool want_zone_statement;
    const char *want_zone;
  } cases[] = {
      {0, "SYSTEM", false, "SYSTEM"},
      {1, "+05:00", true, "+05:00"},
      {1, "+09:30", true, "+09:30"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.zone);
    collector_config.remote_poller = c.remote;
    std::snprintf(collector_config.cluster_timezone, sizeof collector_config.cluster_timezone, "%s", c.zone);
    connect();
    g_faults = {{1, "08S01", 2006, "Server has gone away"}};
    EXPECT_EQ(db_insert(&conn_, "DELETE FROM t_layer"), 1);
    g_faults.clear();
    const std::string zone_sql = std::string("SET time_zone='") + c.zone + "';";
    std::vector<std::string> want = {"SET SESSION TRANSACTION ISOLATION LEVEL READ UNCOMMITTED;", kPlainSqlMode};
    if (c.want_zone_statement) want.push_back(zone_sql);
    want.push_back("DELETE FROM t_layer");
    EXPECT_EQ(g_executed, want);
    EXPECT_EQ(session_value("@@session.time_zone"), c.want_zone);
    EXPECT_EQ(session_value("@@session.tx_isolation"), "READ-UNCOMMITTED");
    dbodbc_close(&conn_);
  }
}

TEST_F(DbLayerTest, LongFailedInsertIsLoggedInPiecesWithFullSql) {
  collector_config.log_fullsql = 1;
  connect();
  std::string sql = "INSERT INTO no_such_table VALUES ('";
  sql += std::string(5000 - sql.size() - 2, 'x');
  sql += "')";
  ASSERT_EQ(sql.size(), 5000u);
  EXPECT_EQ(db_insert(&conn_, sql.c_str()), 0);
  std::string text = log();
  EXPECT_EQ(count_of(text, "ERROR: A database insert failed! Error:'1146', ODBC:S0002, SQL Fragment:'"), 1);
  EXPECT_EQ(count_of(text, "ERROR: A database insert failed! Error:'1146', SQL Fragment:'"), 4);
  EXPECT_NE(text.find("SQL Fragment:'" + sql.substr(4092) + "'"), std::string::npos);
}

// Also against a server whose global sql_mode has NO_BACKSLASH_ESCAPES: the
// layer's session drops it.
TEST_F(DbLayerTest, EscapedTextIsStoredVerbatim) {
  const char *values[] = {"it's", "back\\slash", "quote\"d", "new\nline", "cr\rhere", "ctrl\032z",
                          "'); DELETE FROM t_layer; --", "\\'); DELETE FROM t_layer; --"};
  for (bool no_backslash_escapes : {false, true}) {
    SCOPED_TRACE(no_backslash_escapes ? "NO_BACKSLASH_ESCAPES" : "default sql_mode");
    std::optional<testdb::ScopedNoBackslashEscapes> mode;
    if (no_backslash_escapes) mode.emplace();
    check_.exec("DELETE FROM t_layer");
    connect();
    EXPECT_EQ(session_value("@@session.sql_mode").find("NO_BACKSLASH_ESCAPES"), std::string::npos);
    int id = 100;
    for (const char *v : values) {
      char esc[128];
      ASSERT_GE(dbodbc_real_escape_string(&conn_, esc, v, std::strlen(v)), 0);
      std::string sql = "INSERT INTO t_layer VALUES (" + std::to_string(++id) + ", '" + esc + "')";
      EXPECT_EQ(db_insert(&conn_, sql.c_str()), 1) << v;
      EXPECT_EQ(check_.scalar("SELECT v FROM t_layer WHERE id=" + std::to_string(id)), v);
    }
    EXPECT_EQ(check_.scalar("SELECT COUNT(*) FROM t_layer"), std::to_string(std::size(values)));
    dbodbc_close(&conn_);
  }
}

TEST_F(DbLayerTest, PasswordNeverReachesMessagesOrLog) {
  const std::string out = dir_.file("stdout.txt");
  const std::string secret = testdb::server().pass;
  std::snprintf(collector_config.db_pass, sizeof collector_config.db_pass, "Wr0ngSecretPw");
  collector_config.stdout_flag = 1;
  EXPECT_EXIT(
      {
        std::freopen(out.c_str(), "w", stdout);
        db_conn c{};
        db_connect(&c);
      },
      ::testing::ExitedWithCode(255), "FATAL: Connection Failed: 28000");
  std::string printed = testdb::read_file(out);
  EXPECT_EQ(count_of(printed, "ODBC: Connection Failed:"), 5);
  EXPECT_EQ(printed.find("Wr0ngSecretPw"), std::string::npos);
  EXPECT_EQ(log().find("Wr0ngSecretPw"), std::string::npos);
  EXPECT_NE(log().find("FATAL: Connection Failed:"), std::string::npos);

  // A successful connection at debug level does not show it either.
  std::snprintf(collector_config.db_pass, sizeof collector_config.db_pass, "%s", secret.c_str());
  collector_config.stdout_flag = 0;
  connect();
  EXPECT_EQ(log().find(secret), std::string::npos);
}

// Every value of the connection string is braced with "}" doubled: a user
// name or password holding ";", "{", "}" or "=" reaches the server whole.
// The kept string holds the password while the connection is open and is
// overwritten when it is closed.
TEST_F(DbLayerTest, ConnectionStringValuesAreBraced) {
  struct Case {
    const char *user, *pass, *kept;  // kept: the password as the kept string carries it
  } cases[] = {
      {"h;u}x", "p;w}d{x=y}", "PWD={p;w}}d{x=y}}}"},
      {"plain_user", "Socket=/nowhere;UID=root", "PWD={Socket=/nowhere;UID=root}"},
      {"u{v", "}}", "PWD={}}}}}"},
  };
  Conn root(true);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.user);
    const std::string account = "'" + std::string(c.user) + "'@'%'";
    root.exec("DROP USER IF EXISTS " + account);
    root.exec("CREATE USER " + account + " IDENTIFIED BY '" + c.pass + "'");
    root.exec("GRANT ALL ON " + testdb::server().name + ".* TO " + account);
    std::snprintf(collector_config.db_user, sizeof collector_config.db_user, "%s", c.user);
    std::snprintf(collector_config.db_pass, sizeof collector_config.db_pass, "%s", c.pass);
    connect();
    EXPECT_EQ(session_value("CURRENT_USER()"), std::string(c.user) + "@%");
    EXPECT_NE(std::string(db_kept_connection_string()).find(c.kept), std::string::npos);
    dbodbc_close(&conn_);
    EXPECT_STREQ(db_kept_connection_string(), "");
    root.exec("DROP USER " + account);
  }
}

// A server that does not know the variable tx_isolation refuses the
// driver's init statement; the connection is made without that part, and
// the session set-up still sets the isolation level and the sql_mode.
int g_refused_isolation;
int refuse_isolation(SQLHDBC dbc, const char *connstr, db_diag *diag) {
  if (std::strstr(connstr, "tx_isolation") != nullptr) {
    ++g_refused_isolation;
    std::snprintf(diag->sqlstate, sizeof diag->sqlstate, "HY000");
    diag->native = 1193;
    std::snprintf(diag->message, sizeof diag->message, "Unknown system variable 'tx_isolation'");
    return -1;
  }
  return vorn_real_driver_connect(dbc, connstr, diag);
}

TEST_F(DbLayerTest, InitStatementWithoutAnUnknownVariable) {
  vorn_seams env = current();
  env.driver_connect = refuse_isolation;
  install(env);
  g_refused_isolation = 0;
  collector_config.remote_poller = 1;
  std::snprintf(collector_config.cluster_timezone, sizeof collector_config.cluster_timezone, "+04:00");
  testing::internal::CaptureStdout();
  connect();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no failed attempt is reported
  EXPECT_EQ(g_refused_isolation, 1);
  const std::string kept = db_kept_connection_string();
  EXPECT_NE(kept.find("InitStmt={SET SESSION sql_mode="), std::string::npos) << kept;
  EXPECT_NE(kept.find(", SESSION time_zone='+04:00'}"), std::string::npos) << kept;
  EXPECT_EQ(session_value("@@session.tx_isolation"), "READ-UNCOMMITTED");
  EXPECT_EQ(session_value("@@session.time_zone"), "+04:00");
}

TEST_F(DbLayerTest, LoopbackHostAsksForTheLocalSocket) {
  const std::string marker = dir_.file("asked");
  const std::string fake = dir_.file("print_defaults");
  testdb::write_file(fake, "#!/bin/sh\ntouch '" + marker + "'\necho '--port=1'\necho '--socket= \t" +
                               testdb::server().socket + " \t'\n");
  chmod(fake.c_str(), 0755);
  vorn_seams env = current();
  env.print_defaults_path = fake.c_str();
  install(env);

  // A plain loopback name: the socket comes from the lookup.
  std::snprintf(collector_config.db_host, sizeof collector_config.db_host, "localhost");
  connect();
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
  db_result *res = db_query(&conn_, "SELECT 1");
  EXPECT_NE(res, nullptr);
  dbodbc_free_result(res);
  dbodbc_close(&conn_);
  unlink(marker.c_str());

  // A host with its own socket never asks.
  std::snprintf(collector_config.db_host, sizeof collector_config.db_host, "localhost;%s",
                testdb::server().socket.c_str());
  connect();
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  dbodbc_close(&conn_);

  // Neither does a host that is not a loopback name (it cannot connect here).
  std::snprintf(collector_config.db_host, sizeof collector_config.db_host, "127.0.0.2");
  EXPECT_EXIT(
      {
        std::freopen("/dev/null", "w", stdout);
        db_conn c{};
        db_connect(&c);
      },
      ::testing::ExitedWithCode(255), "");
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

}  // namespace
