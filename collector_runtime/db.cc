#include "collector_runtime/db.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "collector_runtime/collector_config.h"
#include "collector_runtime/db_testing.h"
#include "collector_runtime/run_metrics.h"
#include "collector_runtime/seams.h"
#include "collector_runtime/stop_signal.h"
#include "collector_runtime/vorn_log.h"

namespace {

constexpr const char *kDsn = "kolva";
constexpr const char *kIsolation = "SET SESSION TRANSACTION ISOLATION LEVEL READ UNCOMMITTED;";
// The escaping of dbodbc_real_escape_string relies on backslashes being
// escape characters: a server whose sql_mode has NO_BACKSLASH_ESCAPES would
// read "\'" as a backslash followed by the end of the literal. The session
// drops that mode, keeping every other one.
#define VORN_PLAIN_SQL_MODE \
  "sql_mode=TRIM(BOTH ',' FROM REPLACE(CONCAT(',',@@SESSION.sql_mode,','),',NO_BACKSLASH_ESCAPES,',','))"
constexpr const char *kBackslashEscapes = "SET SESSION " VORN_PLAIN_SQL_MODE;
constexpr int kUnknownTimeZone = 1298;  // server error: unknown or incorrect time zone
constexpr int kUnknownVariable = 1193;  // server error: unknown system variable
constexpr int kMaxLockFailures = 31;
constexpr unsigned kLockRetryMs = 50;
constexpr unsigned kReconnectWaitMs = 5000;
constexpr size_t kSocketPathSize = 255;
constexpr size_t kZoneInitMax = 64;

// Process-wide: the connection string of the last db_connect, which
// db_reconnect needs for every new connection. It holds the database
// password in the clear from db_connect until dbodbc_close or the end of the
// process (both overwrite it with zeros); it is never logged or printed.
// Large enough for every field of collector_config with each "}" doubled.
char g_connstr[4096];
bool g_wipe_registered;
struct db_failure g_insert_failure;
int g_insert_counter;
int g_query_counter;

void wipe_connstr() { explicit_bzero(g_connstr, sizeof g_connstr); }

bool succeeded(SQLRETURN rc) { return SQL_SUCCEEDED(rc); }

// Statement handle that is released on every path unless handed back.
struct Stmt {
  SQLHSTMT h = SQL_NULL_HSTMT;
  Stmt() = default;
  Stmt(const Stmt &) = delete;
  Stmt &operator=(const Stmt &) = delete;
  ~Stmt() { reset(); }
  void reset() {
    if (h != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, h);
    h = SQL_NULL_HSTMT;
  }
  bool alloc(SQLHDBC dbc) {
    reset();
    if (dbc == SQL_NULL_HDBC) return false;
    if (succeeded(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h))) return true;
    h = SQL_NULL_HSTMT;
    return false;
  }
  // Explicit release whose outcome the caller reports.
  SQLRETURN release() {
    SQLRETURN rc = SQLFreeHandle(SQL_HANDLE_STMT, h);
    h = SQL_NULL_HSTMT;
    return rc;
  }
};

void free_dbc(struct db_conn *conn) {
  if (conn->dbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, conn->dbc);
  conn->dbc = SQL_NULL_HDBC;
}

void free_env(struct db_conn *conn) {
  if (conn->env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, conn->env);
  conn->env = SQL_NULL_HENV;
}

// Releases both handles and the kept connection string before a fatal exit.
void release_all(struct db_conn *conn) {
  free_dbc(conn);
  free_env(conn);
  wipe_connstr();
}

bool starts_with(const char *s, const char *prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// The local server's socket as its option files name it, into path (empty
// when unknown).
void local_socket_path(char (&path)[kSocketPathSize]) {
  path[0] = '\0';
  const char *prog = vorn_env()->print_defaults_path;
  char cmd[1100];
  if (access(prog, F_OK) != 0) return;
  if (std::snprintf(cmd, sizeof cmd, "%s mysqld | grep socket", prog) >= static_cast<int>(sizeof cmd)) return;
  FILE *p = popen(cmd, "r");
  if (p == nullptr) return;
  char line[kSocketPathSize] = "";
  bool got = std::fgets(line, sizeof line, p) != nullptr;
  pclose(p);
  const char *eq = got ? std::strchr(line, '=') : nullptr;
  if (eq == nullptr) return;
  const char *ws = " \t\r\n";
  const char *b = eq + 1;
  b += std::strspn(b, ws);
  size_t n = std::strlen(b);
  while (n > 0 && std::strchr(ws, b[n - 1]) != nullptr) --n;
  std::snprintf(path, sizeof path, "%.*s", static_cast<int>(n), b);
}

// The session's zone is the cluster's: a remote poller with a real zone name.
bool uses_cluster_zone() {
  const struct collector_config &cfg = collector_config;
  return cfg.remote_poller == 1 && cfg.cluster_timezone[0] != '\0' &&
         strcasecmp(cfg.cluster_timezone, "SYSTEM") != 0;
}

// The zone for the driver's init statement: only a name made of the
// characters zone names and offsets use, so no quote, brace or semicolon can
// reach the statement or the connection string. Null when the zone is not
// used or not of that form.
const char *zone_for_init() {
  if (!uses_cluster_zone()) return nullptr;
  const char *zone = collector_config.cluster_timezone;
  if (std::strlen(zone) > kZoneInitMax) return nullptr;
  for (const char *c = zone; *c != '\0'; ++c)
    if (!std::isalnum(static_cast<unsigned char>(*c)) && std::strchr("/_+-:.", *c) == nullptr) return nullptr;
  return zone;
}

// Writes "key={value}" pairs into a fixed buffer. Every value is braced, with
// "}" doubled, so a ";" or "}" in a password or path stays inside its value.
class ConnstrWriter {
 public:
  ConnstrWriter(char *buf, size_t size) : buf_(buf), size_(size) { buf_[0] = '\0'; }
  void pair(const char *key, const char *value) {
    if (len_ > 0) put(';');
    for (const char *k = key; *k != '\0'; ++k) put(*k);
    put('=');
    put('{');
    for (const char *v = value; *v != '\0'; ++v) {
      if (*v == '}') put('}');
      put(*v);
    }
    put('}');
  }
  bool ok() const { return ok_; }

 private:
  void put(char c) {
    if (len_ + 1 >= size_) {
      ok_ = false;
      return;
    }
    buf_[len_++] = c;
    buf_[len_] = '\0';
  }
  char *buf_;
  size_t size_;
  size_t len_ = 0;
  bool ok_ = true;
};

// What the driver's init statement sets besides the sql_mode.
struct InitParts {
  bool isolation;    // tx_isolation, a variable name not every server knows
  const char *zone;  // the cluster's zone, or null
};

// Builds the kept connection string. The driver reconnects silently after a
// lost server (the OPTION value asks it to) and runs one init statement on
// every connection it opens: that statement carries the session's settings
// over, the sql_mode without backslash-free literals always.
void build_connstr(const char *server, const char *socket, InitParts parts) {
  const struct collector_config &cfg = collector_config;
  char port[16];
  std::snprintf(port, sizeof port, "%d", cfg.db_port);
  char init[256];
  std::snprintf(init, sizeof init, "SET SESSION %s%s%s%s%s", VORN_PLAIN_SQL_MODE,
                parts.isolation ? ", SESSION tx_isolation='READ-UNCOMMITTED'" : "",
                parts.zone ? ", SESSION time_zone='" : "", parts.zone ? parts.zone : "", parts.zone ? "'" : "");
  ConnstrWriter w(g_connstr, sizeof g_connstr);
  w.pair("DSN", kDsn);
  w.pair("Server", server);
  w.pair("UID", cfg.db_user);
  w.pair("PWD", cfg.db_pass);
  w.pair("Database", cfg.db_database);
  w.pair("Port", port);
  if (socket[0] != '\0') w.pair("Socket", socket);
  w.pair("OPTION", "4196352");
  w.pair("InitStmt", init);
  explicit_bzero(init, sizeof init);
}
static_assert(sizeof g_connstr > 2 * (sizeof collector_config.db_host + sizeof collector_config.db_user +
                                      sizeof collector_config.db_pass + sizeof collector_config.db_database +
                                      kSocketPathSize + 256) + 200,
              "the connection string buffer holds every field with its braces doubled");

// Allocates the environment and connection handles; ends the run on failure.
void allocate_handles(struct db_conn *conn) {
  conn->env = SQL_NULL_HENV;
  conn->dbc = SQL_NULL_HDBC;
  if (!collector_config.db_version3) {
    if (!succeeded(SQLAllocEnv(&conn->env))) {
      conn->env = SQL_NULL_HENV;
      release_all(conn);
      die("FATAL: ODBC unable to allocate memory and therefore can not connect.SQLAllocHandle SQL_HANDLE_ENV \n");
    }
    if (!succeeded(SQLAllocConnect(conn->env, &conn->dbc))) {
      conn->dbc = SQL_NULL_HDBC;
      release_all(conn);
      die("FATAL: ODBC unable to allocate memory and therefore can not connect. SQLAllocHandle SQL_HANDLE_DBC \n");
    }
    return;
  }
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &conn->env);
  if (!succeeded(rc)) {
    conn->env = SQL_NULL_HENV;
    release_all(conn);
    die("FATAL: ODBC unable to allocate memory and therefore can not connect. SQLAllocHandle SQL_HANDLE_ENV %d\n", rc);
  }
  rc = SQLSetEnvAttr(conn->env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!succeeded(rc)) {
    release_all(conn);
    die("FATAL: ODBC options unable to set version value. SQLSetEnvAttr %d\n", rc);
  }
  rc = SQLAllocHandle(SQL_HANDLE_DBC, conn->env, &conn->dbc);
  if (!succeeded(rc)) {
    conn->dbc = SQL_NULL_HDBC;
    release_all(conn);
    die("FATAL: ODBC unable to allocate memory and therefore can not connect. SQLAllocHandle SQL_HANDLE_DBC %d\n", rc);
  }
}

// Sets the login time-out; ends the run on failure. Returns the call's result
// (the connect failure line prints it).
SQLRETURN set_login_timeout(struct db_conn *conn) {
  SQLRETURN rc =
      SQLSetConnectAttr(conn->dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(30)), 0);
  if (!succeeded(rc)) {
    db_diag d;
    vorn_read_diag(SQL_HANDLE_DBC, conn->dbc, &d);
    release_all(conn);
    die("FATAL: ODBC options unable to set timeout value. %s %s\n", d.sqlstate, d.message);
  }
  return rc;
}

// Up to five attempts; ends the run after the fifth failure. A server that
// does not know the cluster's zone refuses the init statement: the string is
// then rebuilt without the zone (not counted as an attempt), the time-zone
// statement of the session set-up fails and is logged like any failed query,
// and the session keeps the server's zone. A server without the variable
// tx_isolation gets the statement without it; the session set-up sets the
// isolation level all the same, only a silent reconnect then loses it.
void connect_with_retries(struct db_conn *conn, SQLRETURN timeout_rc, const char *server, const char *socket) {
  InitParts parts{true, zone_for_init()};
  build_connstr(server, socket, parts);
  db_diag d{};
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (vorn_env()->driver_connect(conn->dbc, g_connstr, &d) == 0) return;
    const bool drop_zone = d.native == kUnknownTimeZone && parts.zone != nullptr;
    const bool drop_isolation = d.native == kUnknownVariable && parts.isolation;
    if (drop_zone || drop_isolation) {
      if (drop_zone) parts.zone = nullptr;
      if (drop_isolation) parts.isolation = false;
      build_connstr(server, socket, parts);
      --attempt;
      continue;
    }
    std::printf("ODBC: Connection Failed:%d %d %s %d %s\n", d.rc, timeout_rc, d.sqlstate, static_cast<int>(d.native),
                d.message);
    std::fflush(stdout);
    vorn_env()->sleep_ms(2);
  }
  release_all(conn);
  die("FATAL: Connection Failed: %s  %s\n", d.sqlstate, d.message);
}

// Sets the session's time zone to the cluster's when the run uses it.
void apply_session_zone(struct db_conn *conn) {
  const struct collector_config &cfg = collector_config;
  if (!uses_cluster_zone()) return;
  char zone[2 * sizeof cfg.cluster_timezone + 1];
  if (cfg.log_level >= 5) vorn_log("DEBUG: Adjusting TimeZone to '%s'", PrintableText(cfg.cluster_timezone).c_str());
  // The zone name comes from the database: escaped, a quote in it stays text.
  dbodbc_real_escape_string(conn, zone, cfg.cluster_timezone, std::strlen(cfg.cluster_timezone));
  char sql[1024];
  std::snprintf(sql, sizeof sql, "SET time_zone='%s';", zone);
  dbodbc_free_result(db_query(conn, sql));
}

// The session settings every new connection of the layer gets. The sql_mode
// statement is a query so that it runs in read-only mode too.
void set_up_session(struct db_conn *conn) {
  db_insert(conn, kIsolation);
  dbodbc_free_result(db_query(conn, kBackslashEscapes));
}

// A lock conflict answer, worth repeating the statement for.
bool is_lock_conflict(const db_diag &d) {
  return std::strcmp(d.sqlstate, "40001") == 0 || std::strstr(d.message, "try restart") != nullptr;
}

// The client could not reach the server at all (2002 over the socket, 2003
// over TCP): the statement was never sent, so it must be sent again after a
// reconnect. Probing with "select 1" instead would let the driver's silent
// reconnect answer for a server that came back in between, and the
// statement would be reported failed without ever having run.
bool is_connection_lost(const db_diag &d) {
  if (std::strcmp(d.sqlstate, "08S01") == 0 || std::strcmp(d.sqlstate, "S1T00") == 0) return true;
  return d.native == 2002 || d.native == 2003;
}

enum class Alloc { kOk, kReconnectFailed, kFailedAfterReconnect };

// A statement handle for one call: on failure the line every caller logs,
// a reconnect and one more try. The caller reports the two failures with its
// own texts.
Alloc allocate_statement(struct db_conn *conn, Stmt &stmt, const char *frag) {
  if (stmt.alloc(conn->dbc)) return Alloc::kOk;
  vorn_log("ERROR: unable to allocate ODBC handle, SQL Fragment:'%s'\n", frag);
  if (db_reconnect(conn) != 0) return Alloc::kReconnectFailed;
  return stmt.alloc(conn->dbc) ? Alloc::kOk : Alloc::kFailedAfterReconnect;
}

// The server refused the statement's values, not the statement or the
// connection: data exception (22) or integrity constraint (23).
bool is_data_error(const db_diag &d) {
  return std::strncmp(d.sqlstate, "22", 2) == 0 || std::strncmp(d.sqlstate, "23", 2) == 0;
}

void note_insert_failure(int kind, const db_diag &d) {
  g_insert_failure.kind = kind;
  std::snprintf(g_insert_failure.sqlstate, sizeof g_insert_failure.sqlstate, "%s", d.sqlstate);
  g_insert_failure.native = static_cast<int>(d.native);
  std::snprintf(g_insert_failure.message, sizeof g_insert_failure.message, "%s", d.message);
}

enum class Outcome { kDone, kFailed, kTooManyLocks, kReconnectFailed, kAllocAfterReconnect, kAttrAfterReconnect };

// Executes sql on stmt, retrying lock conflicts and reconnecting once after a
// lost connection. On return diag holds the last failure.
Outcome execute(struct db_conn *conn, Stmt &stmt, const char *sql, bool is_insert, bool static_cursor,
                db_diag &diag) {
  int lock_failures = 0;
  bool reconnected = false;
  for (;;) {
    std::memset(&diag, 0, sizeof diag);
    if (vorn_env()->exec(stmt.h, sql, &diag) == 0) return Outcome::kDone;
    if (is_lock_conflict(diag)) {
      if (++lock_failures >= kMaxLockFailures) return Outcome::kTooManyLocks;
      vorn_env()->sleep_ms(kLockRetryMs);
      continue;
    }
    lock_failures = 0;
    if (is_insert && (std::strcmp(diag.sqlstate, "HY000") == 0 || std::strcmp(diag.sqlstate, "S1000") == 0) &&
        std::strstr(diag.message, "Can't find record") != nullptr)
      return Outcome::kDone;
    if (reconnected) return Outcome::kFailed;
    if (!is_connection_lost(diag)) {
      db_diag probe;
      if (vorn_env()->exec(stmt.h, "select 1", &probe) == 0) return Outcome::kFailed;
    }
    stmt.reset();
    if (db_reconnect(conn) != 0) return Outcome::kReconnectFailed;
    if (!stmt.alloc(conn->dbc)) return Outcome::kAllocAfterReconnect;
    if (static_cursor &&
        !succeeded(SQLSetStmtAttr(stmt.h, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC), 0)))
      return Outcome::kAttrAfterReconnect;
    reconnected = true;
  }
}

// The statement's first 1023 characters for messages. Statements carry names
// from the cluster: control characters are replaced.
void fragment_of(const char *sql, char (&frag)[1024]) { vorn_printable(frag, sizeof frag, sql); }

char *dup_cstr(const char *s, size_t n) {
  char *p = static_cast<char *>(std::malloc(n + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

void free_rows(struct db_result *res) {
  if (res->rows == nullptr) return;
  for (long long r = 0; res->rows[r] != nullptr; ++r) {
    for (int c = 0; c < res->num_fields; ++c) std::free(res->rows[r][c]);
    std::free(res->rows[r]);
  }
  std::free(res->rows);
  res->rows = nullptr;
}

// Reads one column as text: the empty string for NULL or an unreadable
// length, null only when memory ran out.
char *fetch_cell(SQLHSTMT stmt, SQLUSMALLINT col) {
  char dummy[1];
  SQLLEN len = 0;
  SQLRETURN rc = SQLGetData(stmt, col, SQL_C_CHAR, dummy, 0, &len);
  if (!succeeded(rc) || len == SQL_NO_TOTAL || (len < 0 && len != SQL_NULL_DATA)) {
    vorn_log("ERROR: get the column length failed!\n");
    return dup_cstr("", 0);
  }
  if (len == SQL_NULL_DATA || len == 0) return dup_cstr("", 0);
  char *cell = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
  if (cell == nullptr) return nullptr;
  SQLLEN got = 0;
  rc = SQLGetData(stmt, col, SQL_C_CHAR, cell, len + 1, &got);
  if (!succeeded(rc)) cell[0] = '\0';
  cell[len] = '\0';
  return cell;
}

int fetch_all_data(SQLHSTMT stmt, struct db_result *res) {
  long long n = res->row_count > 0 ? res->row_count : 0;
  res->rows = static_cast<db_row *>(std::calloc(static_cast<size_t>(n) + 1, sizeof(db_row)));
  if (res->rows == nullptr) {
    vorn_log("ERROR: malloc memory error for fetch.");
    return -1;
  }
  auto fail = [res]() {
    free_rows(res);
    res->row_count = 0;
    res->rows = static_cast<db_row *>(std::calloc(1, sizeof(db_row)));
    return -1;
  };
  for (long long r = 0; r < n; ++r) {
    if (!succeeded(SQLFetchScroll(stmt, SQL_FETCH_NEXT, 0))) return fail();
    db_row row = static_cast<db_row>(std::calloc(static_cast<size_t>(res->num_fields) + 1, sizeof(char *)));
    if (row == nullptr) {
      vorn_log("ERROR: malloc memory error for fetch(first).");
      return fail();
    }
    res->rows[r] = row;
    for (int c = 0; c < res->num_fields; ++c) {
      row[c] = fetch_cell(stmt, static_cast<SQLUSMALLINT>(c + 1));
      if (row[c] == nullptr) {
        vorn_log("ERROR: malloc memory error for fetch(third).");
        return fail();
      }
    }
  }
  res->cursor = 0;
  return 0;
}

}  // namespace

const char *db_kept_connection_string(void) { return g_connstr; }

void dbodbc_thread_init(void) {}
void dbodbc_thread_end(void) {}

void db_connect(struct db_conn *conn) {
  const struct collector_config &cfg = collector_config;
  // The host as "server" or "server;socket-path".
  std::unique_ptr<char, decltype(&std::free)> host(strdup(cfg.db_host), &std::free);
  if (host == nullptr) die("FATAL: malloc(): strdup() failed");
  char socket[kSocketPathSize] = "";
  if (char *semi = std::strchr(host.get(), ';')) {
    *semi = '\0';
    std::snprintf(socket, sizeof socket, "%s", semi + 1);
  } else if (starts_with(host.get(), "localhost") || starts_with(host.get(), "127.0.0.1") ||
             starts_with(host.get(), "::1")) {
    local_socket_path(socket);
  }
  if (!g_wipe_registered) g_wipe_registered = std::atexit(wipe_connstr) == 0;

  if (cfg.log_level >= 5) vorn_log("DEBUG: version3 '%d'", cfg.db_version3);
  allocate_handles(conn);
  conn->affected_rows = -1;
  const SQLRETURN timeout_rc = set_login_timeout(conn);
  connect_with_retries(conn, timeout_rc, host.get(), socket);

  if (cfg.log_level >= 5) vorn_log("ODBC: Connected to ODBC DSN '%s' on '%s'...\n", kDsn, cfg.db_host);
  set_up_session(conn);
  vorn_env()->sleep_ms(2);
  if (cfg.remote_poller == 0) {
    if (cfg.log_level >= 5) vorn_log("DEBUG: NOT Adjusting TimeZone as Server and Client Match");
  } else {
    apply_session_zone(conn);
  }
}

int db_reconnect(struct db_conn *conn) {
  const struct collector_config &cfg = collector_config;
  std::unique_ptr<char, decltype(&std::free)> host(strdup(cfg.db_host), &std::free);
  if (host == nullptr) {
    vorn_log("FATAL: malloc(): strdup() failed");
    return -1;
  }
  for (long attempt = 0;; ++attempt) {
    // A run asked to stop does not wait for the server.
    if (int sig = vorn_stop_signal()) {
      vorn_log("ERROR: ODBC reconnect abandoned: %s received", vorn_signal_name(sig));
      return -1;
    }
    if (attempt % 12 == 0) vorn_log("ODBC: Retry to connect to ODBC DSN '%s' on '%s'...\n", kDsn, host.get());
    vorn_env()->sleep_ms(kReconnectWaitMs);
    if (conn->dbc != SQL_NULL_HDBC) {
      SQLDisconnect(conn->dbc);
      free_dbc(conn);
    }
    if (!succeeded(SQLAllocHandle(SQL_HANDLE_DBC, conn->env, &conn->dbc))) {
      conn->dbc = SQL_NULL_HDBC;
      vorn_log("ERROR: ODBC reconnect Failed.");
      continue;
    }
    if (!succeeded(SQLSetConnectAttr(conn->dbc, SQL_ATTR_LOGIN_TIMEOUT,
                                     reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(20)), 0))) {
      db_diag d;
      vorn_read_diag(SQL_HANDLE_DBC, conn->dbc, &d);
      free_dbc(conn);
      vorn_log("ERROR: ODBC reconnect options unable to set timeout value. %s %s\n", d.sqlstate, d.message);
      continue;
    }
    db_diag d{};
    if (vorn_env()->driver_connect(conn->dbc, g_connstr, &d) != 0) {
      vorn_log("ERROR:ODBC reconnection Failed: %s %s\n", d.sqlstate, d.message);
      free_dbc(conn);
      continue;
    }
    break;
  }
  vorn_log("ODBC: reconnected to ODBC DSN '%s' on '%s'...\n", kDsn, host.get());
  host.reset();
  set_up_session(conn);
  // A new session starts in the server's zone; a remote poller's statements
  // (the registration's heartbeat, the run-time record) expect the cluster's.
  apply_session_zone(conn);
  return 0;
}

static int send_insert(struct db_conn *conn, const char *sql) {
  const struct collector_config &cfg = collector_config;
  char frag[1024];
  fragment_of(sql, frag);
  const size_t full_len = std::strlen(sql);
  ++g_insert_counter;
  if (cfg.log_level >= 5) vorn_log("DEBUG: db_insert SQL %d:'%s'", g_insert_counter, frag);
  conn->affected_rows = -1;
  // Every return below 1 is a failure of another kind unless the server
  // said it was the data.
  g_insert_failure = db_failure{};
  g_insert_failure.kind = DB_FAILURE_OTHER;
  if (cfg.readonly) {
    g_insert_failure.kind = DB_FAILURE_NONE;
    return 1;
  }

  Stmt stmt;
  switch (allocate_statement(conn, stmt, frag)) {
    case Alloc::kOk:
      break;
    case Alloc::kReconnectFailed:
      vorn_log("FATAL: reconnection Failed after allocate memory.\n");
      return 0;
    case Alloc::kFailedAfterReconnect:
      vorn_log("ERROR: unable to allocate memory after reconnectted, SQL Fragment:'%s'\n", frag);
      return 0;
  }

  db_diag d{};
  switch (execute(conn, stmt, sql, true, false, d)) {
    case Outcome::kDone: {
      SQLLEN rows = -1;
      if (stmt.h != SQL_NULL_HSTMT && succeeded(SQLRowCount(stmt.h, &rows))) conn->affected_rows = rows;
      SQLRETURN rc = stmt.release();
      if (!succeeded(rc)) {
        db_diag fd;
        vorn_read_diag(SQL_HANDLE_DBC, conn->dbc, &fd);
        vorn_log("ERROR: free memory failed (%s), SQL Fragment:'%s'\n", fd.sqlstate, frag);
      }
      if (cfg.log_level >= 5) vorn_log("DEBUG: ODBC db_insert ID '%d': OK\n", g_insert_counter);
      g_insert_failure.kind = DB_FAILURE_NONE;
      return 1;
    }
    case Outcome::kTooManyLocks:
      note_insert_failure(DB_FAILURE_OTHER, d);
      vorn_log("ERROR: Too many Lock %s(%s), SQL Fragment(%d):'%s'\n", d.message, d.sqlstate,
               static_cast<int>(full_len), frag);
      return 0;
    case Outcome::kReconnectFailed:
      vorn_log("FATAL: reconnection Failed!\n");
      return 0;
    case Outcome::kAllocAfterReconnect:
    case Outcome::kAttrAfterReconnect:
      vorn_log("ERROR: unable to allocate memory (08S01) after, SQL Fragment:'%s'\n", frag);
      return 0;
    case Outcome::kFailed:
      note_insert_failure(is_data_error(d) ? DB_FAILURE_DATA : DB_FAILURE_OTHER, d);
      break;
  }

  vorn_log("ERROR: A database insert failed! Error:'%d', ODBC:%s, SQL Fragment:'%s'\n", static_cast<int>(d.native),
           d.sqlstate, frag);
  vorn_log("DEBUG: The Log_FullSQL is %i", cfg.log_fullsql);
  if (cfg.log_fullsql && full_len > 1024) {
    for (size_t off = 1023; off < full_len; off += 1023) {
      char piece[1024];
      vorn_printable(piece, sizeof piece, sql + off);
      vorn_log("ERROR: A database insert failed! Error:'%d', SQL Fragment:'%s'\n", static_cast<int>(d.native), piece);
    }
  }
  return 0;
}

int db_insert(struct db_conn *conn, const char *sql) {
  const int done = send_insert(conn, sql);
  if (!collector_config.readonly) run_metrics_count_statement(done);
  return done;
}

static struct db_result *send_query(struct db_conn *conn, const char *sql) {
  const struct collector_config &cfg = collector_config;
  char frag[1024];
  fragment_of(sql, frag);
  ++g_query_counter;
  if (cfg.log_level >= 5) vorn_log("DEBUG: db_query SQL %d:'%s'", g_query_counter, frag);
  if (conn == nullptr || conn->dbc == SQL_NULL_HDBC) {
    vorn_log("ERROR: the handle of connection is NULL when query database.");
    return nullptr;
  }
  auto *res = static_cast<struct db_result *>(std::calloc(1, sizeof(struct db_result)));
  if (res == nullptr) {
    vorn_log("ERROR: malloc memory failed when query database.");
    return nullptr;
  }
  auto fail = [res]() -> struct db_result * {
    dbodbc_free_result(res);
    return nullptr;
  };

  Stmt stmt;
  switch (allocate_statement(conn, stmt, frag)) {
    case Alloc::kOk:
      break;
    case Alloc::kReconnectFailed:
      vorn_log("FATAL: reconnection Failed when query database.\n");
      return fail();
    case Alloc::kFailedAfterReconnect:
      vorn_log("ERROR: unable to allocate memory, SQL Fragment:'%s'\n", frag);
      return fail();
  }

  db_diag d{};
  switch (execute(conn, stmt, sql, false, true, d)) {
    case Outcome::kDone:
      break;
    case Outcome::kTooManyLocks:
      vorn_log("ERROR: Too many Lock (%s), SQL Fragment:'%s'\n", d.sqlstate, frag);
      return fail();
    case Outcome::kReconnectFailed:
      vorn_log("FATAL: reconnection Failed when query database.\n");
      return fail();
    case Outcome::kAllocAfterReconnect:
      vorn_log("ERROR: unable to allocate memory after reconnectted, SQL Fragment:'%s'\n", frag);
      return fail();
    case Outcome::kAttrAfterReconnect: {
      db_diag ad;
      vorn_read_diag(SQL_HANDLE_STMT, stmt.h, &ad);
      vorn_log("ERROR: set attribute failed after reconnectted(%s), SQL Fragment:'%s'\n", ad.sqlstate, frag);
      return fail();
    }
    case Outcome::kFailed:
      vorn_log("ERROR: A database query failed! Error:'%d', ODBC:%s, SQL Fragment:'%s'\n", static_cast<int>(d.native),
               d.sqlstate, frag);
      return fail();
  }

  SQLSMALLINT cols = 0;
  if (!succeeded(SQLNumResultCols(stmt.h, &cols))) {
    db_diag cd;
    vorn_read_diag(SQL_HANDLE_STMT, stmt.h, &cd);
    vorn_log("ERROR: get number of columns failed!(%s), SQL Fragment:'%s'\n", cd.sqlstate, frag);
    return fail();
  }
  SQLLEN rows = 0;
  if (!succeeded(SQLRowCount(stmt.h, &rows))) {
    db_diag rd;
    vorn_read_diag(SQL_HANDLE_STMT, stmt.h, &rd);
    vorn_log("ERROR: get number of rows failed!(%s), SQL Fragment:'%s'\n", rd.sqlstate, frag);
    return fail();
  }
  res->num_fields = cols;
  // A statement without a result set reports affected rows, not rows to fetch.
  res->row_count = cols > 0 ? static_cast<long long>(rows) : 0;
  if (fetch_all_data(stmt.h, res) == 0 && cfg.log_level >= 5)
    vorn_log("DEBUG: ODBC db_query ID '%d': OK\n", g_query_counter);
  if (res->rows == nullptr) return fail();  // not even the empty row table
  if (!succeeded(stmt.release())) {
    db_diag fd;
    vorn_read_diag(SQL_HANDLE_DBC, conn->dbc, &fd);
    vorn_log("ERROR: free memory failed (%s), SQL Fragment:'%s'\n", fd.sqlstate, frag);
  }
  res->cursor = 0;
  return res;
}

struct db_result *db_query(struct db_conn *conn, const char *sql) {
  struct db_result *res = send_query(conn, sql);
  run_metrics_count_statement(res != nullptr);
  return res;
}

const struct db_failure *db_last_insert_failure(void) { return &g_insert_failure; }

db_row dbodbc_fetch_row(struct db_result *res) {
  if (res == nullptr || res->rows == nullptr || res->cursor >= res->row_count) return nullptr;
  return res->rows[res->cursor++];
}

long long dbodbc_num_rows(struct db_result *res) { return res == nullptr ? 0 : res->row_count; }

void dbodbc_free_result(struct db_result *res) {
  if (res == nullptr) return;
  free_rows(res);
  std::free(res);
}

void db_disconnect(struct db_conn *conn) {
  if (conn == nullptr || conn->dbc == SQL_NULL_HDBC) return;
  SQLRETURN rc = SQLDisconnect(conn->dbc);
  if (!succeeded(rc)) {
    db_diag d;
    vorn_read_diag(SQL_HANDLE_DBC, conn->dbc, &d);
    vorn_log("ERROR: database Disconnect Failed: %s %s\n", d.sqlstate, d.message);
  }
  rc = SQLFreeHandle(SQL_HANDLE_DBC, conn->dbc);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    db_diag d;
    vorn_read_diag(SQL_HANDLE_DBC, conn->dbc, &d);
    vorn_log("ERROR: free memory Failed when disconnect database: %s  %s\n", d.sqlstate, d.message);
  }
  conn->dbc = SQL_NULL_HDBC;
}

void dbodbc_close(struct db_conn *conn) {
  if (conn == nullptr) return;
  wipe_connstr();
  db_disconnect(conn);
  if (conn->env != SQL_NULL_HENV) {
    SQLRETURN rc = SQLFreeHandle(SQL_HANDLE_ENV, conn->env);
    if (!succeeded(rc)) {
      db_diag d;
      vorn_read_diag(SQL_HANDLE_ENV, conn->env, &d);
      vorn_log("ERROR: free memory Failed when close connect database: %s  %s\n", d.sqlstate, d.message);
    }
    conn->env = SQL_NULL_HENV;
  }
}

long dbodbc_real_escape_string(struct db_conn *, char *to, const char *from, unsigned long length) {
  const unsigned long limit = 2 * length;
  unsigned long written = 0;
  for (const char *p = from; *p != '\0'; ++p) {
    char esc = 0;
    switch (*p) {
      case '\n': esc = 'n'; break;
      case '\r': esc = 'r'; break;
      case '\032': esc = 'Z'; break;
      case '"': esc = '"'; break;
      case '\'': esc = '\''; break;
      case '\\': esc = '\\'; break;
      default: break;
    }
    const unsigned long need = esc ? 2 : 1;
    if (written + need > limit) {
      to[written] = '\0';
      return -1;
    }
    if (esc) {
      to[written++] = '\\';
      to[written++] = esc;
    } else {
      to[written++] = *p;
    }
  }
  to[written] = '\0';
  return static_cast<long>(written);
}
