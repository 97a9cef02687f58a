#ifndef VORN_PROCESS_REGISTRY_H
#define VORN_PROCESS_REGISTRY_H

#include "collector_runtime/db.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Keeps at most one live run per task name and task id in vorn_processes.
 * Returns 1 when the run may go on: it holds the registration now (in
 * read-only mode none is written), after killing a live collector that
 * outlived its time limit or replacing a registration whose pid is no live
 * tessard of this cluster. Returns 0 when another live run holds it or the
 * registry could not be read, and -1 (after an ERROR line) when this run's
 * registration could not be written. Of several runs started at once,
 * exactly one gets 1. */
int detect_and_correct_running_process(struct db_conn *conn, int taskid, const char *taskname);

/* Writes the current process id into the registration, if this process
 * holds it. */
void update_process_entry(struct db_conn *conn, int taskid, const char *taskname);

/* Deletes the registration, if this process holds it. */
void remove_process_entry(struct db_conn *conn, int taskid, const char *taskname);

#ifdef __cplusplus
}
#endif

#endif
