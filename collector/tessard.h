#ifndef TESSARD_H
#define TESSARD_H

/* The collector's own functions, declared for the tests that drive them
 * directly; the program itself is the single unit tessard.cc. */

#include "batch/pool_query.h"
#include "batch/sla_query.h"
#include "collector_runtime/db.h"
#include "vek_version.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TESSARD_VERSION VEK_VERSION
#define TESSARD_TASKNAME "TESSARD"

/* Applies the command line to collector_config. Exits with 0 after the help
 * or version text, with 255 for an unknown argument, a missing value or a
 * missing cluster id. */
void parse_command_line(int argc, char **argv);

/* The help and version texts, on standard output. */
void display_help(void);
void display_version(void);

/* Exports the cluster row's time-outs and directories for the client
 * libraries. */
void vorn_init(void);

/* Writes the run's end time and run time into the settings table. */
void write_runtime_record(struct db_conn *conn, double runtime_seconds);

/* Service classes into vorn_service_class and its three detail tables
 * (upserts with present=1; no deletes). Statement failures are logged by the
 * database layer; a statement refused for its values is sent again row by
 * row (see refresh_rejected_rows), any other failure counts in
 * refresh_failures. */
void refresh_slalist(struct db_conn *conn, struct serviceClass *classes, int count);
void refresh_sla_goallist(struct db_conn *conn, const char *name, struct slaGoal *goals, int numGoals,
                          int guarantee);
void refresh_sla_uglist(struct db_conn *conn, const char *name, const char *userGroups);
void refresh_sla_aclist(struct db_conn *conn, const char *name, const char *accessControl);

/* Goal type word and goal status words; valid until the next call. */
const char *getGoalType(const struct slaGoal *goal);
const char *pstate(const struct slaGoal *goal);

/* Access-control type number of a type word (case ignored), 0 if unknown. */
int acl_type_number(const char *word);

/* Guaranteed resource pools into vorn_guarantee_pool and its three detail
 * tables. refresh_poolhosts may cut the host names in place. */
void refresh_poollist(struct db_conn *conn, struct guaranteedResourcePoolEnt *pools, int count);
void refresh_pooldistris(struct db_conn *conn, const char *name, struct guarConsumer *consumers, int count);
void refresh_loanqueues(struct db_conn *conn, const char *name, char **queues, int count);
void refresh_poolhosts(struct db_conn *conn, const char *name, char **hosts, int count);

/* A class's priority column: the float truncated toward zero, pinned to the
 * int range, 0 for a value that is not a number. */
int class_priority(float priority);

/* Pool type word and pool status words (static texts). */
const char *pool_type_word(int type);
const char *pool_status_words(int status);

/* The guarantee in use: -1 when either number is negative, else
 * guarConfig - guarFree and at least 0. */
int pool_guarantee_used(int guarConfig, int guarFree);

/* Since the start of the current step: statements of refresh functions that
 * failed for another reason than the values of their rows, and rows the
 * database refused when sent on their own (each logged with its key). */
extern int refresh_failures;
extern int refresh_rejected_rows;

/* Mark, refresh and sweep of one collection for the configured cluster. The
 * sweep is skipped (with an ERROR line) when a refresh statement failed for
 * another reason than single refused rows, so rows of pools or classes that
 * still exist are not deleted. */
void run_pool_step(struct db_conn *conn, struct guaranteedResourcePoolEnt *pools, int count);
void run_service_class_step(struct db_conn *conn, struct serviceClass *classes, int count);

/* The whole run; returns only through exit. */
int tessard_main(int argc, char **argv);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

/* The longest prefix of text of at most max_bytes bytes that ends on a
 * character boundary, with every byte that starts no well-formed UTF-8
 * character replaced by "?" (so the result is valid UTF-8 and never longer
 * than the input). Free texts pass through it before they are stored. */
std::string utf8_prefix(std::string_view text, size_t max_bytes);
#endif

#endif
