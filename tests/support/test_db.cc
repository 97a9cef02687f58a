/*
 * Connects tests to a throwaway database server whose coordinates come from a shell-style state
 * file. parse_state reads its KEY=value lines, load_server_info maps them into a ServerInfo and
 * exports ODBCINI, and server() loads that once per process from VEK_TEST_DB_STATE.
 * point_collector_at writes the coordinates into the global collector_config, while Conn opens its
 * own ODBC connection for setup and checks. Errors are reported as gtest failures, not thrown. The
 * rest holds scoped side effects: a global sql_mode change, a temporary directory, and a stopped
 * child process standing in for a collector run.
 */
#include "tests/support/test_db.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "collector_runtime/collector_config.h"

namespace testdb {

namespace {

std::map<std::string, std::string> parse_state(const std::string &path) {
  std::map<std::string, std::string> vars;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    // One pair of surrounding single quotes is stripped: DB_NAME='vek' gives vek.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    // Lines without '=' are skipped, and a key that appears again replaces its earlier value.
    vars[line.substr(0, eq)] = value;
  }
  return vars;
}

std::string diag(SQLSMALLINT type, SQLHANDLE h) {
  SQLCHAR state[6] = "", msg[512] = "";
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  // Only the first diagnostic record is read; a longer message is cut to the buffer size.
  SQLGetDiagRec(type, h, 1, state, &native, msg, sizeof msg, &len);
  return std::string(reinterpret_cast<char *>(state)) + " " + reinterpret_cast<char *>(msg);
}

}  // namespace

ServerInfo load_server_info(const std::string &state_file) {
  auto vars = parse_state(state_file);
  ServerInfo s;
  s.state_file = state_file;
  s.dir = vars["DB_DIR"];
  s.port = vars["DB_PORT"];
  s.socket = vars["DB_SOCKET"];
  s.name = vars["DB_NAME"];
  s.user = vars["DB_USER"];
  s.pass = vars["DB_PASS"];
  s.odbcini = vars["ODBCINI"];
  // Overwrites any inherited ODBCINI; Conn calls server() before allocating its ODBC handles, so
  // the driver manager sees this value.
  if (!s.odbcini.empty()) setenv("ODBCINI", s.odbcini.c_str(), 1);
  return s;
}

const ServerInfo &server() {
  // A function-local static, so the state file is parsed only once; with the variable unset, every
  // field stays empty.
  static ServerInfo info = [] {
    const char *state = std::getenv("VEK_TEST_DB_STATE");
    return state != nullptr ? load_server_info(state) : ServerInfo();
  }();
  // Checked on every call, so each test that uses server() fails on its own when the fixture did
  // not run.
  EXPECT_FALSE(info.socket.empty()) << "VEK_TEST_DB_STATE does not name a throwaway server state file";
  return info;
}

void point_collector_at(const ServerInfo &s, const std::string &log_file) {
  // Zero first, then apply the defaults, then override the database and log fields; changing this
  // order would lose either the defaults or the overrides.
  std::memset(&collector_config, 0, sizeof collector_config);
  config_defaults();
  std::snprintf(collector_config.db_host, sizeof collector_config.db_host, "127.0.0.1;%s", s.socket.c_str());
  std::snprintf(collector_config.db_database, sizeof collector_config.db_database, "%s", s.name.c_str());
  std::snprintf(collector_config.db_user, sizeof collector_config.db_user, "%s", s.user.c_str());
  std::snprintf(collector_config.db_pass, sizeof collector_config.db_pass, "%s", s.pass.c_str());
  // atoi yields 0 for an empty or non-numeric port.
  collector_config.db_port = std::atoi(s.port.c_str());
  std::snprintf(collector_config.log_file, sizeof collector_config.log_file, "%s", log_file.c_str());
  collector_config.log_destination = LOGDEST_FILE;
  collector_config.remote_poller = -1;
  long_hostname_flag = 1;
}

void configure_collector(const std::string &log_file) { point_collector_at(server(), log_file); }

Conn::Conn(bool root) {
  const ServerInfo &s = server();
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
  SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
  std::string cs = "DSN=kolva;Database=" + s.name + ";Socket=" + s.socket + ";";
  // The root user connects with an empty password.
  cs += root ? "UID=root;PWD=;" : "UID=" + s.user + ";PWD=" + s.pass + ";";
  SQLRETURN rc = SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR *>(cs.data()), SQL_NTS, nullptr, 0,
                                  nullptr, SQL_DRIVER_NOPROMPT);
  // A failed connect is recorded but construction goes on, so later exec and query calls on this
  // object fail and report as well.
  EXPECT_TRUE(SQL_SUCCEEDED(rc)) << "test connection: " << diag(SQL_HANDLE_DBC, dbc_);
}

Conn::~Conn() {
  SQLDisconnect(dbc_);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  SQLFreeHandle(SQL_HANDLE_ENV, env_);
}

bool Conn::exec(const std::string &sql, bool allow_error) {
  SQLHSTMT st = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st);
  SQLRETURN rc = SQLExecDirect(st, reinterpret_cast<SQLCHAR *>(const_cast<char *>(sql.c_str())), SQL_NTS);
  // SQL_NO_DATA counts as success, as for an UPDATE or DELETE that matches no rows.
  bool ok = SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA;
  if (!ok && !allow_error) ADD_FAILURE() << sql << ": " << diag(SQL_HANDLE_STMT, st);
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  return ok;
}

Rows Conn::query(const std::string &sql) {
  Rows rows;
  SQLHSTMT st = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st);
  SQLRETURN rc = SQLExecDirect(st, reinterpret_cast<SQLCHAR *>(const_cast<char *>(sql.c_str())), SQL_NTS);
  if (!SQL_SUCCEEDED(rc)) {
    ADD_FAILURE() << sql << ": " << diag(SQL_HANDLE_STMT, st);
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return rows;
  }
  SQLSMALLINT cols = 0;
  SQLNumResultCols(st, &cols);
  while (SQL_SUCCEEDED(SQLFetch(st))) {
    std::vector<Cell> row;
    for (SQLSMALLINT c = 1; c <= cols; ++c) {
      // Each cell is read through a fresh 64 KiB buffer, so a longer value is truncated to what
      // fits.
      std::vector<char> buf(1 << 16);
      SQLLEN len = 0;
      SQLGetData(st, static_cast<SQLUSMALLINT>(c), SQL_C_CHAR, buf.data(), static_cast<SQLLEN>(buf.size()), &len);
      // SQL NULL becomes nullopt, which keeps it distinct from an empty string.
      if (len == SQL_NULL_DATA)
        row.emplace_back(std::nullopt);
      else
        row.emplace_back(std::string(buf.data()));
    }
    rows.push_back(std::move(row));
  }
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  return rows;
}

std::string Conn::scalar(const std::string &sql) {
  Rows rows = query(sql);
  if (rows.empty() || rows[0].empty()) return "<none>";
  return rows[0][0].value_or("<null>");
}

// root_ is declared before saved_, so it is connected by the time this initializer queries it.
ScopedNoBackslashEscapes::ScopedNoBackslashEscapes() : saved_(root_.scalar("SELECT @@global.sql_mode")) {
  // NULLIF turns an empty mode into NULL, which CONCAT_WS skips, so an empty mode becomes just
  // NO_BACKSLASH_ESCAPES with no leading comma.
  root_.exec("SET GLOBAL sql_mode=CONCAT_WS(',', NULLIF(@@global.sql_mode, ''), 'NO_BACKSLASH_ESCAPES')");
}

ScopedNoBackslashEscapes::~ScopedNoBackslashEscapes() { root_.exec("SET GLOBAL sql_mode='" + saved_ + "'"); }

int run_db_script(const std::string &command) {
  const char *src = std::getenv("VEK_SOURCE_DIR");
  // Falls back to the current directory when VEK_SOURCE_DIR is unset.
  std::string cmd = std::string(src ? src : ".") + "/scripts/throwaway-db.sh " + command + " '" +
                    server().state_file + "'";
  return std::system(cmd.c_str());
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/tessard-test.XXXXXX";
  const char *p = mkdtemp(tmpl);
  EXPECT_NE(p, nullptr);
  // When mkdtemp fails, the path falls back to /tmp itself.
  path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
  // Removal is limited to paths with the mkdtemp prefix, so the /tmp fallback is left in place.
  if (path_.rfind("/tmp/tessard-test.", 0) == 0) std::system(("rm -rf '" + path_ + "'").c_str());
}

StandInRun::StandInRun(const TempDir &dir, int cluster, const char *program) {
  const std::string exe = dir.file(program);
  if (access(exe.c_str(), X_OK) != 0) {
    // An executable already there is reused; otherwise /bin/sh is copied under the program's name.
    EXPECT_EQ(std::system(("cp /bin/sh '" + exe + "'").c_str()), 0);
  }
  const std::string id = std::to_string(cluster);
  pid_ = fork();
  if (pid_ == 0) {
    // The shell runs "kill -STOP $$" with $0 set to program and "-C <cluster>" as its positional
    // arguments, so those words show on its command line while it sits stopped.
    execl(exe.c_str(), program, "-c", "kill -STOP $$", program, "-C", id.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  EXPECT_GT(pid_, 0);
  // Wait until the child runs the copy and has stopped itself.
  for (int i = 0; i < 2500; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WUNTRACED | WNOHANG) == pid_ && WIFSTOPPED(status)) return;
    usleep(2000);
  }
  ADD_FAILURE() << "the stand-in run did not start";
}

StandInRun::~StandInRun() {
  if (pid_ > 0) kill_now(SIGKILL);
}

int StandInRun::kill_now(int sig) {
  int status = 0;
  kill(pid_, sig);
  // SIGCONT follows the signal so a stopped child can act on signals other than SIGKILL; the
  // blocking waitpid then reaps it.
  kill(pid_, SIGCONT);
  waitpid(pid_, &status, 0);
  // Clearing the pid keeps the destructor from signalling a reaped process.
  pid_ = -1;
  return status;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  // A missing file reads as an empty string.
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path);
  out << content;
}

}  // namespace testdb
