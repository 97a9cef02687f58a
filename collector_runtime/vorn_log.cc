#include "collector_runtime/vorn_log.h"

#include <sys/time.h>
#include <syslog.h>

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

  FILE *file = to_file ? std::fopen(cfg.log_file, "a") : nullptr;

  char stamp[50] = "";
  time_t now = time(nullptr);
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
    if (file) std::fclose(file);
    std::fputs(line, stdout);
    std::fflush(stdout);
    return 1;
  }

  if (file) {
    std::fputs(line, file);
    std::fclose(file);
  }

  if (dest == LOGDEST_SYSLOG || dest == LOGDEST_BOTH) {
    char short_msg[256];
    size_t short_len = 0;
    append_cut(short_msg, sizeof short_msg, short_len, msg);
    if ((contains(short_msg, "ERROR") || contains(short_msg, "FATAL")) && cfg.log_perror)
      vorn_seams.syslog_write(LOG_CRIT, short_msg);
    if (contains(short_msg, "WARNING") && cfg.log_pwarn) vorn_seams.syslog_write(LOG_WARNING, short_msg);
    if (contains(short_msg, "STATS") && cfg.log_pstats) vorn_seams.syslog_write(LOG_NOTICE, short_msg);
  }

  if (cfg.stdout_flag && cfg.log_level > 0) {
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
  vorn_seams.syslog_write(priority, msg);
}

double get_time_as_double(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}
