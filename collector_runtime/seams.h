#ifndef VORN_SEAMS_H
#define VORN_SEAMS_H

/* The collector runtime's contact points with the outside world: the clock,
 * sleeps, signals, the ODBC statement and connect calls and the system log.
 * Production code calls them through vorn_seams; tests swap single entries
 * to inject a lost connection on the Nth statement, a deadlock answer or a
 * retry sleep that does not wait real time, and restore them afterwards. */

#include <sql.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The first diagnostic record of a failed ODBC call. */
struct db_diag {
  SQLRETURN rc; /* result of reading the record */
  char sqlstate[6];
  SQLINTEGER native;
  char message[257];
};

struct vorn_seams {
  void (*sleep_ms)(unsigned ms);
  time_t (*now)(void);
  int (*kill_process)(pid_t pid, int sig);
  /* 1 when pid is a live tessard process that may be killed. */
  int (*is_collector_process)(pid_t pid);
  /* SQLExecDirect on stmt; returns 0, or -1 with diag filled. */
  int (*exec)(SQLHSTMT stmt, const char *sql, struct db_diag *diag);
  /* SQLDriverConnect on dbc without prompting; 0, or -1 with diag filled. */
  int (*driver_connect)(SQLHDBC dbc, const char *connstr, struct db_diag *diag);
  /* One system-log entry (already opened with the collector's identity). */
  void (*syslog_write)(int priority, const char *message);
  /* Program asked for the local server's socket. */
  const char *print_defaults_path;
};

extern struct vorn_seams vorn_seams;

/* The production entries, for tests that wrap them. */
int vorn_real_exec(SQLHSTMT stmt, const char *sql, struct db_diag *diag);
int vorn_real_driver_connect(SQLHDBC dbc, const char *connstr, struct db_diag *diag);

/* Reads the first diagnostic record of handle into diag. */
void vorn_read_diag(SQLSMALLINT type, SQLHANDLE handle, struct db_diag *diag);

#ifdef __cplusplus
}
#endif

#endif
