#ifndef VORN_SEAMS_TESTING_H
#define VORN_SEAMS_TESTING_H

/* Test-only: replace the collector runtime's seams as a whole. */

#include "collector_runtime/seams.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Installs seams (copied; every member must be non-null). A null argument
 * restores the production record. */
void vorn_set_env(const struct vorn_seams *seams);

/* The production ODBC entries, for test seams that wrap them. */
int vorn_real_exec(SQLHSTMT stmt, const char *sql, struct db_diag *diag);
int vorn_real_driver_connect(SQLHDBC dbc, const char *connstr, struct db_diag *diag);

/* The cluster id a tessard command line selects: cmdline holds the
 * arguments as /proc/<pid>/cmdline does (each ended by a NUL, len bytes in
 * all, the program name first). 0 when none is selected. */
int vorn_command_line_clusterid(const char *cmdline, size_t len);

#ifdef __cplusplus
}

/* Installs a record for the lifetime of the object and restores the one that
 * was in place before. */
class ScopedVornSeams {
 public:
  explicit ScopedVornSeams(const vorn_seams &seams) : saved_(*vorn_env()) { vorn_set_env(&seams); }
  ~ScopedVornSeams() { vorn_set_env(&saved_); }
  ScopedVornSeams(const ScopedVornSeams &) = delete;
  ScopedVornSeams &operator=(const ScopedVornSeams &) = delete;

 private:
  vorn_seams saved_;
};
#endif

#endif
