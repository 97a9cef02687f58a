#ifndef VORN_STOP_SIGNAL_H
#define VORN_STOP_SIGNAL_H

/* SIGTERM, SIGINT and SIGHUP end a run cleanly rather than at once: the
 * handler only records the signal, and the run checks for it between its
 * steps and in the database layer's waits, then removes its registration and
 * exits. Nothing else is done inside the handler. */

#ifdef __cplusplus
extern "C" {
#endif

/* Installs the recording handler for the three signals (without SA_RESTART,
 * so a blocking call returns early). */
void vorn_catch_stop_signals(void);

/* The first stop signal received, or 0. */
int vorn_stop_signal(void);

/* "SIGTERM", "SIGINT", "SIGHUP", or "signal" for any other number. */
const char *vorn_signal_name(int sig);

#ifdef __cplusplus
}
#endif

#endif
