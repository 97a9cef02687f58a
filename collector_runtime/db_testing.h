#ifndef VORN_DB_TESTING_H
#define VORN_DB_TESTING_H

/* Test-only: what the database layer keeps between calls. */

#ifdef __cplusplus
extern "C" {
#endif

/* The connection string kept for db_reconnect (empty once wiped). */
const char *db_kept_connection_string(void);

#ifdef __cplusplus
}
#endif

#endif
