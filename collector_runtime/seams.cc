#include "collector_runtime/seams.h"

#include <sqlext.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void real_sleep_ms(unsigned ms) {
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

time_t real_now() { return time(nullptr); }

int real_kill(pid_t pid, int sig) { return kill(pid, sig); }

// A registration's pid may be stale and reused by any process: only a
// process whose executable is named tessard counts as a collector.
int real_is_collector_process(pid_t pid) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  char target[4096];
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  std::string_view path(target, static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";  // binary replaced on disk
  if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return base == "tessard" ? 1 : 0;
}

void real_syslog_write(int priority, const char *message) {
  openlog("ZEP", LOG_PID | LOG_NDELAY, LOG_SYSLOG);
  syslog(priority, "%s", message);
  closelog();
}

}  // namespace

void vorn_read_diag(SQLSMALLINT type, SQLHANDLE handle, struct db_diag *diag) {
  SQLSMALLINT len = 0;
  std::memset(diag, 0, sizeof *diag);
  diag->rc = SQLGetDiagRec(type, handle, 1, reinterpret_cast<SQLCHAR *>(diag->sqlstate), &diag->native,
                           reinterpret_cast<SQLCHAR *>(diag->message), sizeof diag->message, &len);
  if (!SQL_SUCCEEDED(diag->rc)) {
    diag->sqlstate[0] = '\0';
    diag->message[0] = '\0';
  }
}

int vorn_real_exec(SQLHSTMT stmt, const char *sql, struct db_diag *diag) {
  SQLRETURN rc = SQLExecDirect(stmt, reinterpret_cast<SQLCHAR *>(const_cast<char *>(sql)), SQL_NTS);
  // SQL_NO_DATA: a searched UPDATE or DELETE that matched no row.
  if (SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) return 0;
  vorn_read_diag(SQL_HANDLE_STMT, stmt, diag);
  return -1;
}

int vorn_real_driver_connect(SQLHDBC dbc, const char *connstr, struct db_diag *diag) {
  SQLCHAR out[1024];
  SQLSMALLINT outlen = 0;
  SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR *>(const_cast<char *>(connstr)),
                                  SQL_NTS, out, sizeof out, &outlen, SQL_DRIVER_NOPROMPT);
  // The completed string echoes the password: wipe it.
  explicit_bzero(out, sizeof out);
  if (SQL_SUCCEEDED(rc)) return 0;
  vorn_read_diag(SQL_HANDLE_DBC, dbc, diag);
  return -1;
}

struct vorn_seams vorn_seams = {
    real_sleep_ms,   real_now,          real_kill,
    real_is_collector_process,          vorn_real_exec,
    vorn_real_driver_connect,           real_syslog_write,
    "/usr/bin/my_print_defaults",
};
