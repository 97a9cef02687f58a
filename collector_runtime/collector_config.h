#ifndef VORN_COLLECTOR_CONFIG_H
#define VORN_COLLECTOR_CONFIG_H

#include "collector_runtime/db.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Log destinations (setting "log_destination"); 0 means not configured yet. */
enum { LOGDEST_FILE = 1, LOGDEST_BOTH = 2, LOGDEST_SYSLOG = 3, LOGDEST_STDOUT = 4 };

/* The collector's settings: built-in defaults, then vorn.conf, then the
 * settings table and the cluster row, plus the command-line flags. One
 * process-wide instance, zero at start. Text fields are always terminated;
 * a longer value is cut to the field. */
struct collector_config {
  /* How to reach the database (vorn.conf). */
  char db_host[80]; /* "server" or "server;socket-path" */
  char db_database[80];
  char db_user[80];
  char db_pass[80];
  int db_port;
  char db_pollerid[4];
  int log_fullsql;
  int db_insone;
  char db_pollerids[255];
  char log_file[1024];
  char daemon_user[80];
  int db_version3;

  /* Command line. */
  int log_level; /* 0 unset, 1 low ... 5 debug */
  int stdout_flag;
  int readonly;
  int clusterid;

  /* The settings table. */
  int collection_enabled;
  int system_collection_enabled;
  int log_perror;
  int log_pwarn;
  int pidalarm_enabled;
  int pidalarm_threshold;
  int log_pstats;
  int log_destination;
  int poller_interval;
  int efficiency_window;
  int vk_load_option;
  int thold_resdown_status;

  /* The cluster row of vorn_clusters. */
  int collection_timing;
  int job_major_timing;
  char vek_envdir[1024];
  char hib_timeout[10]; /* the four time-outs hold at most 8 characters */
  char kpd_timeout[10];
  char kpd_job_timeout[10];
  char kpd_job_retries[10];
  int job_minor_timing;
  int max_job_runtime;
  int max_nonjob_runtime;
  char cluster_timezone[256]; /* the cluster's zone, or "SYSTEM" */
  char clustername[256];
  char perfmon_run[3];
  char perfmon_interval[10];

  /* Derived: -1 until the time-zone check ran, then 0 or 1. */
  int remote_poller;

  /* Where vorn.conf is looked for: "" (current directory) and "/etc/". */
  char conf_dirs[2][1024];

  /* vorn.conf "Metrics_File": the run's health figures (run_metrics.h);
   * empty means none are written. */
  char metrics_file[1024];
};

extern struct collector_config collector_config;

/* Host names are stored whole while this is 1, cut at the first "." when 0. */
extern int long_hostname_flag;

/* A keyword table for find_keyword_by_word, ended by an entry with a null or
 * empty word. */
struct keyword_entry {
  const char *word;
  int value;
};

/* Sets the database defaults and the two search directories. */
void config_defaults(void);

/* Reads "key value" lines of a vorn.conf. Returns 0 when the file was read,
 * -1 (after a message on standard output) when it could not be opened. */
int read_database_config(const char *path);

/* Applies the settings and cluster defaults, reads the settings table and the
 * cluster row over a connection of its own and decides whether the poller is
 * remote. Ends the run (exit 255) when the cluster row cannot be read. */
void read_config_options(void);

/* "on"/"yes"/"true"/"1" give 1, "off"/"no"/"false"/"0"/"" give 0, any other
 * text gives dflt. */
int getboolsetting(const char *text, int dflt);

/* A number made only of digits gives its value; otherwise the first keyword
 * equal to text (case ignored) gives its value; otherwise dflt. */
int find_keyword_by_word(const struct keyword_entry *table, const char *text, int dflt);

/* Decides the remote-poller question from the two UTC offsets (seconds) and
 * the cluster's zone name: 1 when they differ by 1800 seconds or more and the
 * zone is neither empty nor "0". */
int is_remote_poller(long poller_offset, long server_offset, const char *timezone);

/* 1 when the cluster row says disabled ("on"), else 0 (also on failure). */
int cluster_enable_check(struct db_conn *conn, int clusterid);

/* Sets long_hostname_flag from the "vorn_short_hostname" setting. */
void check_long_hostname_flag(struct db_conn *conn);

/* A decimal integer option value read like atoi (leading blanks, a sign,
 * digits up to the first other character; text that is no number gives 0),
 * except that a value outside the int range gives 0 instead of wrapping. */
int parse_int_option(const char *text);

/* Cuts host in place at its first "." when long_hostname_flag is 0. Returns
 * host. */
char *truncate_long_hostname(char *host);

#ifdef __cplusplus
}
#endif

#endif
