#ifndef VORN_LOG_H
#define VORN_LOG_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Stamps a message with the local time and routes it to the log file, the
 * system log and the terminal according to collector_config. Problem
 * messages are those containing "ERROR", "WARNING" or "FATAL"; statistics
 * messages contain "STATS". Always returns 1. */
int vorn_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Ends the run with status 255: a message containing "FATAL" goes through
 * vorn_log, any other is printed on standard output unchanged. Releases and
 * removes nothing. */
[[noreturn]] void die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Formats into 256 bytes and hands the text to the system log at priority. */
void my_syslog(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Seconds since the epoch with microsecond resolution. */
double get_time_as_double(void);

/* Copies text into buf (size bytes; always terminated, cut to fit) with every
 * control character replaced by "?": the bytes below 32, DEL, and the C1
 * controls in UTF-8. Texts that come from the database or the cluster pass
 * through it before they are logged or printed, so a name cannot forge a log
 * line or send escape sequences to a terminal. buf may be text itself. A null
 * text gives the empty string. Returns buf. */
char *vorn_printable(char *buf, size_t size, const char *text);

#ifdef __cplusplus
}

/* vorn_printable into a buffer of its own, for one message's arguments. */
class PrintableText {
 public:
  explicit PrintableText(const char *text) { vorn_printable(buf_, sizeof buf_, text); }
  const char *c_str() const { return buf_; }

 private:
  char buf_[1024];
};
#endif

#endif
