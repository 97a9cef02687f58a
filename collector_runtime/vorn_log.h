#ifndef VORN_LOG_H
#define VORN_LOG_H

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

#ifdef __cplusplus
}
#endif

#endif
