#ifndef VORN_DB_H
#define VORN_DB_H

#include <sql.h>
#include <sqlext.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One open database connection; owned by the caller (usually a local). */
struct db_conn {
  SQLHENV env; /* made by db_connect, released by dbodbc_close */
  SQLHDBC dbc; /* null while disconnected */
  /* Rows the last db_insert changed as the server counts them (an UPDATE
   * that leaves a row as it was does not count it; an INSERT IGNORE that
   * meets the key counts 0); -1 when unknown, after a failure and in
   * read-only mode. */
  long long affected_rows;
};

/* A row of a result: column-count terminated strings, never null cells. */
typedef char **db_row;

/* A fully fetched query result, independent of the connection once made. */
struct db_result {
  long long row_count;
  int num_fields;
  db_row *rows; /* row_count + 1 entries, the last one null */
  long long cursor; /* next row dbodbc_fetch_row hands out */
};

/* Connects to the data source "kolva" with the values of collector_config.
 * Every value of the connection string is braced, so a ";" in a password
 * stays in it. The session reads backslashes in literals as escapes whatever
 * the server's sql_mode says, also after the driver's silent reconnect.
 * Ends the run (exit 255) when the connection cannot be made. Keeps the
 * connection string, password included, for db_reconnect until dbodbc_close
 * or the end of the process. */
void db_connect(struct db_conn *conn);

/* Replaces the connection handle by a fresh connection; retries every five
 * seconds until the server answers. Returns 0, or -1 when no working copy of
 * the host could be made or a stop signal (stop_signal.h) has arrived. */
int db_reconnect(struct db_conn *conn);

/* Executes a statement that returns no rows, retrying lock conflicts and
 * reconnecting after a lost connection. Returns 1 when done (or skipped in
 * read-only mode), 0 after a logged failure. */
int db_insert(struct db_conn *conn, const char *sql);

/* Why the last db_insert call failed. A data failure is one the server
 * reported for the values of the statement (SQLSTATE class 22, data
 * exception, or 23, integrity constraint) while the connection stayed
 * usable; the same statement with other rows may well succeed. Every other
 * failure (a lost connection, lock conflicts that did not end, a statement
 * the server refuses whatever its values) is DB_FAILURE_OTHER. */
enum { DB_FAILURE_NONE = 0, DB_FAILURE_DATA = 1, DB_FAILURE_OTHER = 2 };
struct db_failure {
  int kind;
  char sqlstate[6];
  int native;
  char message[257]; /* the diagnostic text, driver and server prefixes included */
};

/* The failure of the last db_insert call; kind DB_FAILURE_NONE after one that
 * returned 1. The record is process-wide and overwritten by the next call. */
const struct db_failure *db_last_insert_failure(void);

/* Runs a query and fetches all its rows. Returns a result the caller releases
 * with dbodbc_free_result, or null after a logged failure. */
struct db_result *db_query(struct db_conn *conn, const char *sql);

/* The next row of res, or null at the end or for a null res. */
db_row dbodbc_fetch_row(struct db_result *res);

/* The row count of res, 0 for a null res. */
long long dbodbc_num_rows(struct db_result *res);

/* Releases res and all its strings; accepts null. */
void dbodbc_free_result(struct db_result *res);

/* Disconnects and releases the connection handle. */
void db_disconnect(struct db_conn *conn);

/* db_disconnect, then releases the environment handle; overwrites the kept
 * connection string. */
void dbodbc_close(struct db_conn *conn);

/* Writes from (up to its terminator) into to with the quote, double quote,
 * backslash, newline, carriage return and control-Z escaped for an SQL
 * string literal, and terminates to. to must hold 2*length+1 bytes. Returns
 * the number of characters written, or -1 when the output would pass
 * 2*length characters (to is then terminated where writing stopped). conn is
 * not used. */
long dbodbc_real_escape_string(struct db_conn *conn, char *to, const char *from,
                               unsigned long length);

/* Hooks kept for callers that expect them; they do nothing. */
void dbodbc_thread_init(void);
void dbodbc_thread_end(void);

#ifdef __cplusplus
}
#endif

#endif
