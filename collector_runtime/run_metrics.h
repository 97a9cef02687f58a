#ifndef VORN_RUN_METRICS_H
#define VORN_RUN_METRICS_H

/* Health figures of one run for monitoring systems. When vorn.conf names a
 * Metrics_File, the run rewrites that file as it exits, in the Prometheus
 * text exposition format: end time of the last complete run, the run's
 * duration and exit status, the rows collected per table and the statements
 * sent to the database and failed, each labelled with the cluster id.
 *
 * The counters are always kept (they cost a few additions); the file is
 * written only after run_metrics_start found a path. */

#ifdef __cplusplus
extern "C" {
#endif

/* Arms the exit-time write when collector_config.metrics_file is not empty.
 * "%i" in the path stands for the cluster id and "%%" for a percent sign, so
 * one vorn.conf serves every cluster of the host with a file each. The exit
 * status handed to exit() is the status recorded; a run that is killed
 * writes nothing, and the file keeps the previous run's figures. */
void run_metrics_start(double start_time);

/* One statement that reached the database: ok is 0 when it failed for good
 * (after the database layer's own retries). */
void run_metrics_count_statement(int ok);

/* Lists table with 0 rows, so a step that collected nothing still shows
 * each of its tables. */
void run_metrics_count_table(const char *table);

/* One row collected for table. */
void run_metrics_count_row(const char *table);

#ifdef __cplusplus
}
#endif

#endif
