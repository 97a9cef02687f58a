#ifndef VORN_SEAMS_H
#define VORN_SEAMS_H

/* The collector runtime's contact points with the outside world, in one
 * record: the clock and sleeps, processes, the ODBC statement and connect
 * calls, the system log and the program asked for the local server's socket.
 * Production code reaches them only through vorn_env(); tests install a whole
 * replacement with vorn_set_env (see seams_testing.h), usually a copy of
 * vorn_default_env() with a few members changed, to inject a lost connection
 * on the Nth statement, a deadlock answer or a retry sleep that does not wait
 * real time. Every member of the installed record must be non-null.
 *
 * The record is process-wide and read on every call, never cached. */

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
  /* ---- clock and sleeps ---- */
  /* Seconds since the epoch (time()). */
  time_t (*now)(void);
  /* Sleeps ms milliseconds. */
  void (*sleep_ms)(unsigned ms);

  /* ---- processes ---- */
  int (*kill_process)(pid_t pid, int sig);
  /* 1 when pid is a live tessard process whose command line selects the
   * cluster taskid, else 0 (no such process, a zombie, another program or
   * another cluster). */
  int (*is_live_run)(pid_t pid, int taskid);

  /* ---- ODBC ---- */
  /* SQLExecDirect on stmt; returns 0, or -1 with diag filled. */
  int (*exec)(SQLHSTMT stmt, const char *sql, struct db_diag *diag);
  /* SQLDriverConnect on dbc without prompting; 0, or -1 with diag filled. */
  int (*driver_connect)(SQLHDBC dbc, const char *connstr, struct db_diag *diag);

  /* ---- system log ---- */
  /* One entry, opened and closed with the collector's identity. */
  void (*syslog_write)(int priority, const char *message);

  /* ---- programs ---- */
  /* Asked for the local server's socket. */
  const char *print_defaults_path;
};

/* The record in use. Never null. */
const struct vorn_seams *vorn_env(void);

/* The production record. */
const struct vorn_seams *vorn_default_env(void);

/* Reads the first diagnostic record of handle into diag. Control characters
 * of the server's message are replaced (the text ends up in log lines). */
void vorn_read_diag(SQLSMALLINT type, SQLHANDLE handle, struct db_diag *diag);

#ifdef __cplusplus
}
#endif

#endif
