#include "collector_runtime/vorn_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "collector_runtime/collector_config.h"
#include "collector_runtime/seams.h"

namespace {

bool contains(const char *text, const char *word) { return std::strstr(text, word) != nullptr; }

// Appends s to buf (of size bytes, holding len characters), cutting it to fit.
void append_cut(char *buf, size_t size, size_t &len, const char *s) {
  size_t n = strnlen(s, size - 1 - len);
  std::memcpy(buf + len, s, n);
  len += n;
  buf[len] = '\0';
}

bool is_problem(const char *msg) {
  return contains(msg, "ERROR") || contains(msg, "WARNING") || contains(msg, "FATAL");
}

// Opens the shared log file for appending. The path comes from settings
// another program may write: a symbolic link is not followed and only a
// regular file is used (a FIFO or a device would block or swallow the run's
// lines). -1 when the file cannot be used.
int open_log_file(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// One write per line, so lines of concurrent collectors do not interleave.
void write_all(int fd, const char *text, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

// Settings are read at every call: the configuration changes while the run
// starts (vorn.conf sets the path, the settings table the destination).
int vlog(const char *fmt, va_list ap) {
  const struct collector_config &cfg = collector_config;
  char msg[4096];
  std::vsnprintf(msg, sizeof msg, fmt, ap);

  const int dest = cfg.log_destination;
  bool to_file = false;
  if (cfg.log_file[0] != '\0' && dest != LOGDEST_STDOUT) {
    if ((dest == LOGDEST_FILE || dest == LOGDEST_BOTH) && cfg.log_level != 1)
      to_file = true;
    else
      to_file = is_problem(msg);
  }

  const int fd = to_file ? open_log_file(cfg.log_file) : -1;

  char stamp[50] = "";
  time_t now = vorn_env()->now();
  struct tm tm_now;
  if (localtime_r(&now, &tm_now) == nullptr ||
      std::strftime(stamp, sizeof stamp, "%m/%d/%Y %H:%M:%S - ", &tm_now) == 0) {
    std::fputs("ERROR: Could not get string from strftime()\n", stderr);
    stamp[0] = '\0';
  }
  char line[4096];
  size_t len = 0;
  line[0] = '\0';
  append_cut(line, sizeof line, len, stamp);
  append_cut(line, sizeof line, len, msg);
  if (std::strchr(msg, '\n') == nullptr) append_cut(line, sizeof line, len, "\n");

  if (dest == LOGDEST_STDOUT) {
    std::fputs(line, stdout);
    std::fflush(stdout);
    return 1;
  }

  if (fd >= 0) {
    write_all(fd, line, len);
    close(fd);
  }
  const bool echo = cfg.stdout_flag && cfg.log_level > 0;
  // The file lost the line: a failure must still be seen somewhere, unless
  // the terminal echo below already shows it there.
  if (to_file && fd < 0 && (contains(msg, "ERROR") || contains(msg, "FATAL")) && !echo) {
    std::fputs(line, stderr);
    std::fflush(stderr);
  }

  if (dest == LOGDEST_SYSLOG || dest == LOGDEST_BOTH) {
    char short_msg[256];
    size_t short_len = 0;
    append_cut(short_msg, sizeof short_msg, short_len, msg);
    if ((contains(short_msg, "ERROR") || contains(short_msg, "FATAL")) && cfg.log_perror)
      vorn_env()->syslog_write(LOG_CRIT, short_msg);
    if (contains(short_msg, "WARNING") && cfg.log_pwarn) vorn_env()->syslog_write(LOG_WARNING, short_msg);
    if (contains(short_msg, "STATS") && cfg.log_pstats) vorn_env()->syslog_write(LOG_NOTICE, short_msg);
  }

  if (echo) {
    FILE *out = is_problem(line) ? stderr : stdout;
    std::fputs(line, out);
    std::fflush(out);
  }
  return 1;
}

}  // namespace

int vorn_log(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vlog(fmt, ap);
  va_end(ap);
  return r;
}

void die(const char *fmt, ...) {
  char msg[1025];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, 1024, fmt, ap);
  va_end(ap);
  if (!std::strchr(msg, '\n')) std::strcat(msg, "\n");
  if (std::strstr(msg, "FATAL")) {
    vorn_log("%s", msg);
  } else {
    std::fputs(msg, stdout);
  }
  std::fflush(stdout);
  std::exit(255);
}

void my_syslog(int priority, const char *fmt, ...) {
  char msg[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  vorn_env()->syslog_write(priority, msg);
}

char *vorn_printable(char *buf, size_t size, const char *text) {
  if (size == 0) return buf;
  const unsigned char *in = reinterpret_cast<const unsigned char *>(text != nullptr ? text : "");
  size_t out = 0;
  // Writing never runs ahead of reading, so buf may be text itself.
  while (*in != '\0' && out + 1 < size) {
    if (in[0] == 0xC2 && in[1] >= 0x80 && in[1] <= 0x9F) {
      buf[out++] = '?';  // a C1 control in UTF-8 (a terminal may obey it)
      in += 2;
      continue;
    }
    buf[out++] = (*in < 0x20 || *in == 0x7F) ? '?' : static_cast<char>(*in);
    ++in;
  }
  buf[out] = '\0';
  return buf;
}

double get_time_as_double(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}
