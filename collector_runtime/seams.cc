#include "collector_runtime/seams.h"

#include <fcntl.h>
#include <sqlext.h>
#include <signal.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "collector_runtime/collector_config.h"
#include "collector_runtime/seams_testing.h"
#include "collector_runtime/stop_signal.h"
#include "collector_runtime/vorn_log.h"

namespace {

void real_sleep_ms(unsigned ms) {
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // A stop signal ends the wait: the run is about to leave.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR && vorn_stop_signal() == 0) {
  }
}

time_t real_now() { return time(nullptr); }

int real_kill(pid_t pid, int sig) { return kill(pid, sig); }

std::string_view base_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Reads /proc/<pid>/<name> into buf; the byte count, or -1.
ssize_t read_proc_file(pid_t pid, const char *name, char *buf, size_t size) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return static_cast<ssize_t>(got);
}

// A registration's pid may belong to a run that died (and be reused by any
// process since): only a live tessard collecting the same cluster counts. A
// zombie has an empty command line. The executable is read where the
// process may be inspected; otherwise the program name it was started with
// decides.
int real_is_live_run(pid_t pid, int taskid) {
  static char cmdline[65536];
  ssize_t len = read_proc_file(pid, "cmdline", cmdline, sizeof cmdline);
  if (len <= 0) return 0;
  char exe[4096];
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  ssize_t n = readlink(link, exe, sizeof exe - 1);
  std::string_view program;
  if (n > 0) {
    program = std::string_view(exe, static_cast<size_t>(n));
    constexpr std::string_view deleted = " (deleted)";  // binary replaced on disk
    if (program.ends_with(deleted)) program.remove_suffix(deleted.size());
  } else {
    program = std::string_view(cmdline, strnlen(cmdline, static_cast<size_t>(len)));
  }
  if (base_name(program) != "tessard") return 0;
  // A command line too long to read whole may select the cluster further
  // on: such a run counts as live rather than be taken over unseen.
  if (static_cast<size_t>(len) == sizeof cmdline) return 1;
  return vorn_command_line_clusterid(cmdline, static_cast<size_t>(len)) == taskid ? 1 : 0;
}

void real_syslog_write(int priority, const char *message) {
  openlog("ZEP", LOG_PID | LOG_NDELAY, LOG_SYSLOG);
  syslog(priority, "%s", message);
  closelog();
}

const struct vorn_seams kDefaultSeams = {
    real_now,         real_sleep_ms,     real_kill,
    real_is_live_run, vorn_real_exec,    vorn_real_driver_connect,
    real_syslog_write, "/usr/bin/my_print_defaults",
};

// The record in use; replaced as a whole by tests only.
struct vorn_seams g_seams = kDefaultSeams;

}  // namespace

const struct vorn_seams *vorn_env(void) { return &g_seams; }

const struct vorn_seams *vorn_default_env(void) { return &kDefaultSeams; }

void vorn_set_env(const struct vorn_seams *seams) { g_seams = seams != nullptr ? *seams : kDefaultSeams; }

int vorn_command_line_clusterid(const char *cmdline, size_t len) {
  // The program's own grammar: "name=value" or "name value", names without
  // regard to case, the last -C wins; -L takes a value as well. Arguments
  // end with a NUL (the last one may lack it when the text was cut); the
  // first is the program name.
  enum { kOption, kClusterValue, kOtherValue } expect = kOption;
  int clusterid = 0;
  bool first = true;
  for (size_t at = 0; at < len;) {
    size_t end = at;
    while (end < len && cmdline[end] != '\0') ++end;
    const std::string_view arg(cmdline + at, end - at);
    at = end + 1;
    if (first) {
      first = false;
      continue;
    }
    std::string_view value;
    if (expect != kOption) {
      const bool cluster = expect == kClusterValue;
      expect = kOption;
      if (!cluster) continue;
      value = arg;
    } else {
      const size_t eq = arg.find('=');
      const std::string_view name = arg.substr(0, eq);
      auto is = [name](const char *option) {
        return name.size() == std::strlen(option) && strncasecmp(name.data(), option, name.size()) == 0;
      };
      const bool cluster = is("-C") || is("--clusterid");
      if (!cluster && !is("-L") && !is("--loglevel")) continue;
      if (eq == std::string_view::npos) {
        expect = cluster ? kClusterValue : kOtherValue;
        continue;
      }
      if (!cluster) continue;
      value = arg.substr(eq + 1);
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.*s", static_cast<int>(value.size()), value.data());
    clusterid = parse_int_option(text);
  }
  return clusterid;
}

void vorn_read_diag(SQLSMALLINT type, SQLHANDLE handle, struct db_diag *diag) {
  SQLSMALLINT len = 0;
  std::memset(diag, 0, sizeof *diag);
  diag->rc = SQLGetDiagRec(type, handle, 1, reinterpret_cast<SQLCHAR *>(diag->sqlstate), &diag->native,
                           reinterpret_cast<SQLCHAR *>(diag->message), sizeof diag->message, &len);
  if (!SQL_SUCCEEDED(diag->rc)) {
    diag->sqlstate[0] = '\0';
    diag->message[0] = '\0';
  }
  vorn_printable(diag->message, sizeof diag->message, diag->message);
  vorn_printable(diag->sqlstate, sizeof diag->sqlstate, diag->sqlstate);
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
