// Helpers for tests and benchmarks that run against a throwaway MariaDB
// server (scripts/throwaway-db.sh). Under ctest the fixture's state file is
// named by VEK_TEST_DB_STATE.
#ifndef TESTS_SUPPORT_TEST_DB_H
#define TESTS_SUPPORT_TEST_DB_H

#include <sql.h>
#include <sqlext.h>

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testdb {

struct ServerInfo {
  std::string dir, port, socket, name, user, pass, odbcini, state_file;
};

// The coordinates in a throwaway-db.sh state file; also points ODBCINI at
// the server's odbc.ini. Fields the file lacks are empty.
ServerInfo load_server_info(const std::string &state_file);

// The fixture's server (the state file named by VEK_TEST_DB_STATE), loaded
// once. Fails the calling test when the fixture did not run.
const ServerInfo &server();

// Resets collector_config to the built-in defaults, then points it at server
// s (host "127.0.0.1;<socket>") with logging to log_file.
void point_collector_at(const ServerInfo &s, const std::string &log_file);

// point_collector_at(server(), log_file).
void configure_collector(const std::string &log_file = "");

using Cell = std::optional<std::string>;
using Rows = std::vector<std::vector<Cell>>;

// A connection of its own, independent of the collector's database layer,
// for preparing and checking tables. root connects as the server's root user.
class Conn {
 public:
  explicit Conn(bool root = false);
  ~Conn();
  Conn(const Conn &) = delete;
  Conn &operator=(const Conn &) = delete;
  // Runs a statement; fails the test (and returns false) on an error unless
  // allow_error.
  bool exec(const std::string &sql, bool allow_error = false);
  Rows query(const std::string &sql);
  // First column of the first row, or "<none>".
  std::string scalar(const std::string &sql);

 private:
  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
};

// Puts NO_BACKSLASH_ESCAPES into the server's global sql_mode for the
// object's lifetime (sessions opened meanwhile start with it), then restores
// the mode it found.
class ScopedNoBackslashEscapes {
 public:
  ScopedNoBackslashEscapes();
  ~ScopedNoBackslashEscapes();
  ScopedNoBackslashEscapes(const ScopedNoBackslashEscapes &) = delete;
  ScopedNoBackslashEscapes &operator=(const ScopedNoBackslashEscapes &) = delete;

 private:
  Conn root_{true};
  std::string saved_;
};

// Runs scripts/throwaway-db.sh with the given command on the fixture's state.
int run_db_script(const std::string &command);

// A directory removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A stand-in for a live collector run: a copy of the shell named program
// (in dir) that stops itself, with "-C cluster" on its command line. Killed
// and reaped at destruction.
class StandInRun {
 public:
  StandInRun(const TempDir &dir, int cluster, const char *program = "tessard");
  ~StandInRun();
  StandInRun(const StandInRun &) = delete;
  StandInRun &operator=(const StandInRun &) = delete;
  pid_t pid() const { return pid_; }
  // Kills and reaps the process now; returns its wait status.
  int kill_now(int sig);

 private:
  pid_t pid_ = -1;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);

}  // namespace testdb

#endif
