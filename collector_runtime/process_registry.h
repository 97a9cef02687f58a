#ifndef VORN_PROCESS_REGISTRY_H
#define VORN_PROCESS_REGISTRY_H

#include "collector_runtime/db.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Keeps at most one live run per task name and task id in vorn_processes.
 * Returns 1 when the run may go on (it is registered now; a stale
 * registration of a live collector has been killed), 0 when another run is
 * recent enough to be alive or the registry could not be read. */
int detect_and_correct_running_process(struct db_conn *conn, int taskid, const char *taskname);

/* Writes the current process id into the registration. */
void update_process_entry(struct db_conn *conn, int taskid, const char *taskname);

/* Deletes the registration. */
void remove_process_entry(struct db_conn *conn, int taskid, const char *taskname);

#ifdef __cplusplus
}
#endif

#endif
