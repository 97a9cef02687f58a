#ifndef TESSARD_H
#define TESSARD_H

/* The collector's own functions, declared for the tests that drive them
 * directly; the program itself is the single unit tessard.cc. */

#include "collector_runtime/db.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TESSARD_VERSION "10.2.0"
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

/* The whole run; returns only through exit. */
int tessard_main(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
