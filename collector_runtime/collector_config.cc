/*
 * Builds the process-wide collector_config in stages. config_defaults sets the database defaults
 * and the search directories, and read_database_config lays "key value" lines from a vorn.conf
 * over them. read_config_options then opens a connection of its own and applies the settings
 * table; when a cluster id of 1 or more is set, it also applies the cluster row and decides
 * whether the poller is remote. Unknown vorn.conf keys are warned about, with values masked when
 * the key looks like a password, while unknown settings names are ignored. long_hostname_flag is
 * set from the settings table and decides whether truncate_long_hostname cuts a host name at its
 * first dot.
 */
#include "collector_runtime/collector_config.h"
#include "collector_runtime/collector_config_testing.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <ctime>

#include "collector_runtime/db.h"
#include "collector_runtime/seams.h"
#include "collector_runtime/vorn_log.h"

// Zero at start because it has static storage; each reader below overwrites only the fields it
// handles.
struct collector_config collector_config;
// 1 keeps host names whole until check_long_hostname_flag finds the short-hostname setting turned
// on.
int long_hostname_flag = 1;

namespace {

// The system directory searched for vorn.conf after the current one. Only a
// test build of the program moves it (collector_config_testing.h), so a
// machine's own /etc/vorn.conf cannot reach a test run.
const char *g_system_conf_dir = "/etc/";

// Copies at most max_chars characters of value, never more than N - 1, and always terminates
// field, because the snprintf precision stops reading value at that count. Example: a char[10]
// field with max_chars 8 and value "1234567890" ends up holding "12345678".
template <size_t N>
void set_text(char (&field)[N], const char *value, size_t max_chars = N - 1) {
  std::snprintf(field, N, "%.*s", static_cast<int>(max_chars < N - 1 ? max_chars : N - 1), value);
}

// Keeps the default when the column is empty.
template <size_t N>
void set_text_if_given(char (&field)[N], const char *value, size_t max_chars = N - 1) {
  if (value[0] != '\0') set_text(field, value, max_chars);
}

// Cap for the four cluster time-out texts, one below the 9 characters their 10-byte fields could
// hold.
constexpr size_t kTimeoutChars = 8;

// Table for the log_destination setting, ended by the empty word that find_keyword_by_word stops
// at.
const keyword_entry kLogDestinations[] = {
    {"FILE", LOGDEST_FILE}, {"BOTH", LOGDEST_BOTH}, {"SYSLOG", LOGDEST_SYSLOG}, {"STDOUT", LOGDEST_STDOUT}, {"", 0}};

// Matches key without regard to case, first against the text keys and then against the integer
// keys. Text values are copied and cut to their field size, so a 300-character DB_Host keeps 79
// characters. Integer values go through atoi, so text that is not a number stores 0.
void apply_conf_value(const char *key, const char *value, const char *path) {
  struct collector_config &cfg = collector_config;
  struct TextKey {
    const char *key;
    char *field;
    size_t size;
  };
  const TextKey texts[] = {
      {"DB_Host", cfg.db_host, sizeof cfg.db_host},
      {"DB_Database", cfg.db_database, sizeof cfg.db_database},
      {"DB_User", cfg.db_user, sizeof cfg.db_user},
      {"DB_Pass", cfg.db_pass, sizeof cfg.db_pass},
      {"DB_Pollerid", cfg.db_pollerid, sizeof cfg.db_pollerid},
      {"DB_Pollerids", cfg.db_pollerids, sizeof cfg.db_pollerids},
      {"Log_File", cfg.log_file, sizeof cfg.log_file},
      {"Daemon_User", cfg.daemon_user, sizeof cfg.daemon_user},
      {"Metrics_File", cfg.metrics_file, sizeof cfg.metrics_file},
  };
  for (const TextKey &t : texts) {
    if (strcasecmp(key, t.key) == 0) {
      std::snprintf(t.field, t.size, "%s", value);
      return;
    }
  }
  struct IntKey {
    const char *key;
    int *field;
  };
  const IntKey ints[] = {
      {"DB_Port", &cfg.db_port},
      {"Log_FullSQL", &cfg.log_fullsql},
      {"DB_InsOne", &cfg.db_insone},
      {"DB_Version3", &cfg.db_version3},
  };
  for (const IntKey &k : ints) {
    if (strcasecmp(key, k.key) == 0) {
      *k.field = std::atoi(value);
      return;
    }
  }
  // Accepted so that it draws no warning, but its value is not stored.
  if (strcasecmp(key, "DB_Agent") == 0) return;
  // A misspelt password key still holds a password: do not print it.
  const bool secret = strcasestr(key, "pass") != nullptr || strcasestr(key, "pwd") != nullptr;
  // strcasestr matches anywhere in the key and ignores case, so "OldPwd" and "DB_Passage" are
  // masked while "DB_Paste" and "pw" are printed as given.
  std::printf("WARNING: Unrecongized directive: %s=%s in %s\n", key, secret ? "********" : value, path);
}

// Maps one settings-table row onto its field by name, ignoring case; a name not listed here
// changes nothing. Each boolean takes the default written in its own call, so unrecognised text in
// log_perror gives 0 rather than the 1 set by set_option_defaults.
void apply_setting(const char *name, const char *value) {
  struct collector_config &cfg = collector_config;
  if (strcasecmp(name, "vorn_collection_enabled") == 0) {
    cfg.collection_enabled = getboolsetting(value, 1);
  } else if (strcasecmp(name, "vorn_system_collection_enabled") == 0) {
    cfg.system_collection_enabled = getboolsetting(value, 1);
  } else if (strcasecmp(name, "log_verbosity") == 0) {
    // A level given on the command line wins.
    if (cfg.log_level == 0) cfg.log_level = std::atoi(value);
  } else if (strcasecmp(name, "vorn_logfile") == 0) {
    // An empty value keeps the current log file, whether it came from vorn.conf or from the
    // built-in path.
    set_text_if_given(cfg.log_file, value);
  } else if (strcasecmp(name, "log_perror") == 0) {
    cfg.log_perror = getboolsetting(value, 0);
  } else if (strcasecmp(name, "log_pwarn") == 0) {
    cfg.log_pwarn = getboolsetting(value, 0);
  } else if (strcasecmp(name, "vorn_pidalarm_enabled") == 0) {
    cfg.pidalarm_enabled = getboolsetting(value, 0);
  } else if (strcasecmp(name, "vorn_pidalarm_threshold") == 0) {
    cfg.pidalarm_threshold = std::atoi(value);
  } else if (strcasecmp(name, "log_pstats") == 0) {
    cfg.log_pstats = getboolsetting(value, 0);
  } else if (strcasecmp(name, "log_destination") == 0) {
    // An empty value keeps the current destination. Digits are taken as the number itself, and an
    // unknown word falls back to LOGDEST_FILE.
    if (value[0] != '\0') cfg.log_destination = find_keyword_by_word(kLogDestinations, value, LOGDEST_FILE);
  } else if (strcasecmp(name, "poller_interval") == 0) {
    cfg.poller_interval = std::atoi(value);
  } else if (strcasecmp(name, "vorn_efficiency_window") == 0) {
    cfg.efficiency_window = std::atoi(value);
  } else if (strcasecmp(name, "vorn_vk_load_option") == 0) {
    cfg.vk_load_option = std::atoi(value);
  } else if (strcasecmp(name, "vorn_thold_resdown_status") == 0) {
    cfg.thold_resdown_status = std::atoi(value);
  }
}

// Resets every settings-table and cluster-row field before the database is read, so any setting or
// column that is absent leaves these values. log_file is filled only while it is still empty, so a
// Log_File from vorn.conf survives.
void set_option_defaults() {
  struct collector_config &cfg = collector_config;
  cfg.collection_enabled = 1;
  cfg.system_collection_enabled = 1;
  cfg.log_perror = 1;
  cfg.log_pwarn = 1;
  cfg.pidalarm_enabled = 1;
  cfg.pidalarm_threshold = 0;
  cfg.log_pstats = 1;
  cfg.log_destination = LOGDEST_FILE;
  cfg.poller_interval = 300;
  cfg.efficiency_window = 60;
  cfg.vk_load_option = 0;
  cfg.thold_resdown_status = 1;

  cfg.collection_timing = 60;
  cfg.job_major_timing = 60;
  cfg.vek_envdir[0] = '\0';
  set_text(cfg.hib_timeout, "10");
  set_text(cfg.kpd_timeout, "10");
  set_text(cfg.kpd_job_timeout, "1");
  set_text(cfg.kpd_job_retries, "1");
  cfg.job_minor_timing = 15;
  cfg.max_job_runtime = 300;
  cfg.max_nonjob_runtime = 0;
  cfg.cluster_timezone[0] = '\0';
  cfg.perfmon_run[0] = '\0';
  set_text(cfg.perfmon_interval, "60");
  cfg.remote_poller = -1;
  if (cfg.log_file[0] == '\0') set_text(cfg.log_file, "/var/www/html/kolva/log/kolva.log");
}

// Fetches all the listed settings in one query and hands each row to apply_setting in the order
// the database returns them. A failed query leaves the defaults in place, and a result with fewer
// than two columns is freed without reading any row.
void read_settings(db_conn *conn) {
  db_result *res = db_query(conn,
                            "SELECT name, value FROM settings WHERE name IN ('vorn_collection_enabled', "
                            "'vorn_system_collection_enabled', 'log_verbosity', 'vorn_logfile', 'log_perror', "
                            "'log_pwarn', 'vorn_pidalarm_enabled', 'vorn_pidalarm_threshold', 'log_pstats', "
                            "'log_destination', 'poller_interval', 'vorn_efficiency_window', 'vorn_vk_load_option', "
                            "'vorn_thold_resdown_status')");
  if (res == nullptr) return;
  if (res->num_fields >= 2)
    while (db_row row = dbodbc_fetch_row(res)) apply_setting(row[0], row[1]);
  dbodbc_free_result(res);
}

// A failed query ends the run through die. A missing row prints an error and exits with 255.
// Integer columns are always overwritten through atoi, so an empty column gives 0, while an empty
// text column keeps its default.
void read_cluster_row(db_conn *conn) {
  struct collector_config &cfg = collector_config;
  char sql[1024];
  std::snprintf(sql, sizeof sql,
                "SELECT collection_timing, job_major_timing, vek_envdir, hib_timeout, kpd_timeout, kpd_job_timeout, "
                "kpd_job_retries, job_minor_timing, max_job_runtime, max_nonjob_runtime, cluster_timezone, "
                "clustername, perfmon_run, perfmon_interval FROM vorn_clusters WHERE clusterid='%i'",
                cfg.clusterid);
  db_result *res = db_query(conn, sql);
  if (res == nullptr) die("FATAL: Database error. Unable to get cluster result set");
  // A result with fewer than 14 columns is treated like a missing row, so the indexes 0 to 13 used
  // below exist.
  db_row row = res->num_fields >= 14 ? dbodbc_fetch_row(res) : nullptr;
  if (row == nullptr) {
    std::printf("ERROR: Cluster Not Found in Database\n");
    std::fflush(stdout);
    std::exit(255);
  }
  cfg.collection_timing = std::atoi(row[0]);
  cfg.job_major_timing = std::atoi(row[1]);
  set_text_if_given(cfg.vek_envdir, row[2]);
  // The time-outs are cut to kTimeoutChars (8), so "123456789" is stored as "12345678".
  set_text_if_given(cfg.hib_timeout, row[3], kTimeoutChars);
  set_text_if_given(cfg.kpd_timeout, row[4], kTimeoutChars);
  set_text_if_given(cfg.kpd_job_timeout, row[5], kTimeoutChars);
  set_text_if_given(cfg.kpd_job_retries, row[6], kTimeoutChars);
  cfg.job_minor_timing = std::atoi(row[7]);
  cfg.max_job_runtime = std::atoi(row[8]);
  cfg.max_nonjob_runtime = std::atoi(row[9]);
  set_text_if_given(cfg.cluster_timezone, row[10]);
  set_text_if_given(cfg.clustername, row[11]);
  set_text_if_given(cfg.perfmon_run, row[12]);
  set_text_if_given(cfg.perfmon_interval, row[13]);
  dbodbc_free_result(res);

  if (cfg.log_level >= 5) {
    vorn_log("DEBUG: The vorn_base_interval is %i seconds", cfg.collection_timing);
    vorn_log("DEBUG: The vorn_job_major_timing is %i seconds", cfg.job_major_timing);
    vorn_log("DEBUG: The vek_envdir variable is %s", PrintableText(cfg.vek_envdir).c_str());
    vorn_log("DEBUG: The hib_timeout variable is %s", PrintableText(cfg.hib_timeout).c_str());
    vorn_log("DEBUG: The kpd_timeout variable is %s", PrintableText(cfg.kpd_timeout).c_str());
    vorn_log("DEBUG: The kpd_job_timeout variable is %s", PrintableText(cfg.kpd_job_timeout).c_str());
    vorn_log("DEBUG: The kpd_job_retries variable is %s", PrintableText(cfg.kpd_job_retries).c_str());
    vorn_log("DEBUG: The vorn_job_minor_timing is %i seconds", cfg.job_minor_timing);
    vorn_log("DEBUG: The max_job_runtime is %i seconds", cfg.max_job_runtime);
    vorn_log("DEBUG: The max_nonjob_runtime is %i seconds", cfg.max_nonjob_runtime);
    vorn_log("DEBUG: The cluster_timezone is %s", PrintableText(cfg.cluster_timezone).c_str());
    vorn_log("DEBUG: The clustername is %s", PrintableText(cfg.clustername).c_str());
  }
}

// Starts by setting remote_poller to 0. It then compares the poller's UTC offset (tm_gmtoff for
// the current time, or 0 if localtime_r fails) with the server's offset. A remote poller sets
// remote_poller to 1; otherwise the cluster zone is replaced by "SYSTEM". When the query gives no
// row, remote_poller stays 0 and cluster_timezone is left as read.
void check_time_zone(db_conn *conn) {
  struct collector_config &cfg = collector_config;
  time_t now = vorn_env()->now();
  if (cfg.log_level >= 5) vorn_log("Checking for Remote Poller");
  cfg.remote_poller = 0;
  // NOW() minus UTC_TIMESTAMP() in seconds is the server session's offset east of UTC, for example
  // 3600 at UTC+1, the same sign convention as tm_gmtoff.
  db_result *res = db_query(conn, "SELECT TIMESTAMPDIFF(second,UTC_TIMESTAMP(),NOW()) AS timestamp");
  db_row row = res != nullptr && res->num_fields >= 1 ? dbodbc_fetch_row(res) : nullptr;
  if (row != nullptr) {
    struct tm local;
    long poller_offset = localtime_r(&now, &local) != nullptr ? local.tm_gmtoff : 0;
    long server_offset = std::atol(row[0]);
    if (cfg.log_level >= 5)
      vorn_log("Poller UTC Time Offset is '%ld', Server UTC Time Offsetis '%ld'", poller_offset, server_offset);
    // Example: a poller offset of 3600, a server offset of 0 and the zone "Europe/Paris" differ by
    // 3600, which is above 1799, so the poller is remote. With equal offsets the zone becomes
    // "SYSTEM".
    if (is_remote_poller(poller_offset, server_offset, cfg.cluster_timezone))
      cfg.remote_poller = 1;
    else
      set_text(cfg.cluster_timezone, "SYSTEM");
  }
  dbodbc_free_result(res);
}

}  // namespace

// Only the connection fields and the search directories are set here; the settings defaults come
// from set_option_defaults. conf_dirs[1] copies g_system_conf_dir at call time, so a testing
// override takes effect only if it is made before this call.
void config_defaults(void) {
  struct collector_config &cfg = collector_config;
  set_text(cfg.db_host, "localhost");
  set_text(cfg.db_database, "kolva");
  set_text(cfg.db_user, "fsqlftbce");
  set_text(cfg.db_pass, VORN_DEFAULT_DB_PASS);
  cfg.db_port = 3306;
  set_text(cfg.daemon_user, "apache");
  cfg.conf_dirs[0][0] = '\0';
  set_text(cfg.conf_dirs[1], g_system_conf_dir);
}

// Opens path for reading; on failure it prints an error and returns -1.
int read_database_config(const char *path) {
  FILE *f = std::fopen(path, "r");
  if (f == nullptr) {
    std::printf("ERROR: Could not open config file [%s]\n", path);
    std::fflush(stdout);
    return -1;
  }
  if (collector_config.stdout_flag) std::printf("VORN: Using database config file [%s]\n", path);
  // Whole lines, whatever bytes they hold: a NUL ends the text of its own
  // line and nothing else. Only the first 1023 characters of a line count.
  char *buf = nullptr;
  size_t cap = 0;
  ssize_t got;
  while ((got = getline(&buf, &cap, f)) != -1) {
    char line[1024];
    std::snprintf(line, sizeof line, "%s", buf);
    // A tab is not in this list, so a tab-indented line is still read, and sscanf skips the tab.
    if (line[0] == '#' || line[0] == ' ' || line[0] == '\n' || line[0] == '\0') continue;
    // A key keeps at most 15 characters and a value at most 255 non-blank characters; any text
    // after the value is ignored. A key alone leaves value empty, which clears a text field or
    // stores 0 in an integer field.
    char key[16] = "", value[256] = "";
    // sscanf matches nothing only when the line holds no non-blank text, for example a line of
    // tabs.
    if (std::sscanf(line, "%15s %255s", key, value) < 1) continue;
    apply_conf_value(key, value, path);
  }
  std::free(buf);
  std::fclose(f);
  std::fflush(stdout);
  if (collector_config.log_level >= 5) vorn_log("DEBUG: The Log_FullSQL is %i", collector_config.log_fullsql);
  return 0;
}

// The steps run in a fixed order: defaults first, then the settings table, then the cluster row,
// whose cluster_timezone is then used by check_time_zone. A clusterid below 1 skips both cluster
// steps, leaving remote_poller at -1.
void read_config_options(void) {
  struct collector_config &cfg = collector_config;
  set_option_defaults();
  db_conn conn{};
  db_connect(&conn);
  read_settings(&conn);
  if (cfg.log_level >= 5) {
    vorn_log("DEBUG: The Kolva poller_interval is %i seconds", cfg.poller_interval);
    vorn_log("DEBUG: The vorn_path_logfile is %s", PrintableText(cfg.log_file).c_str());
  }
  if (cfg.clusterid >= 1) {
    read_cluster_row(&conn);
    check_time_zone(&conn);
  }
  dbodbc_close(&conn);
}

// A word must match whole, with case ignored. Surrounding blanks make it unrecognised, so " on"
// gives dflt.
int getboolsetting(const char *text, int dflt) {
  for (const char *t : {"on", "yes", "true", "1"})
    if (strcasecmp(text, t) == 0) return 1;
  for (const char *f : {"off", "no", "false", "0", ""})
    if (strcasecmp(text, f) == 0) return 0;
  return dflt;
}

int find_keyword_by_word(const struct keyword_entry *table, const char *text, int dflt) {
  // Text made only of digits returns its atoi value, even a value no table entry has, such as
  // "17". A sign or a trailing letter, as in "-1" or "2x", sends the text on to the word search.
  if (text[0] != '\0' && std::strspn(text, "0123456789") == std::strlen(text)) return std::atoi(text);
  // Stops at the first entry whose word is null or empty, so the end marker is never matched.
  for (const keyword_entry *e = table; e->word != nullptr && e->word[0] != '\0'; ++e)
    if (strcasecmp(e->word, text) == 0) return e->value;
  return dflt;
}

// errno is cleared first because strtol sets it only on overflow. Both an ERANGE and a long value
// outside the int range give 0. end is not checked, so trailing text is ignored, as with atoi.
int parse_int_option(const char *text) {
  errno = 0;
  char *end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno == ERANGE || value > INT_MAX || value < INT_MIN) return 0;
  return static_cast<int>(value);
}

// Example: offsets 0 and 1800 differ by 1800, which is above 1799, so the zone "+00:30" gives 1; a
// difference of 1799 gives 0. A zone of "" or "0" always gives 0.
int is_remote_poller(long poller_offset, long server_offset, const char *timezone) {
  long diff = poller_offset - server_offset;
  if (diff < 0) diff = -diff;
  return diff > 1799 && timezone[0] != '\0' && strcasecmp(timezone, "0") != 0;
}

// Every returned row is checked, so a single "on" among several rows marks the cluster disabled.
// No row at all gives 0.
int cluster_enable_check(struct db_conn *conn, int clusterid) {
  char sql[256];
  std::snprintf(sql, sizeof sql, "SELECT disabled FROM vorn_clusters WHERE clusterid = %d", clusterid);
  db_result *res = db_query(conn, sql);
  int disabled = 0;
  if (res != nullptr && res->num_fields >= 1)
    while (db_row row = dbodbc_fetch_row(res))
      if (strcasecmp(row[0], "on") == 0) disabled = 1;
  dbodbc_free_result(res);
  return disabled;
}

// Resets the flag to 1 before querying, so a failed query or no matching row keeps host names
// whole.
void check_long_hostname_flag(struct db_conn *conn) {
  long_hostname_flag = 1;
  db_result *res = db_query(conn, "SELECT value FROM settings WHERE name='vorn_short_hostname' and value='on'");
  if (res == nullptr) return;
  if (dbodbc_num_rows(res) > 0) {
    if (collector_config.log_level >= 3) vorn_log("NOTE: short hostname Collection enabled\n");
    long_hostname_flag = 0;
  }
  dbodbc_free_result(res);
}

// Writes a NUL over the first dot, which changes the caller's buffer, so a name that starts with a
// dot becomes empty. A null host is returned as it is.
char *truncate_long_hostname(char *host) {
  if (host != nullptr && long_hostname_flag == 0) {
    if (char *dot = std::strchr(host, '.')) *dot = '\0';
  }
  return host;
}

// A null dir restores "/etc/". The pointer itself is stored, not the text, and the next
// config_defaults call reads it.
void vorn_set_system_conf_dir_for_testing(const char *dir) { g_system_conf_dir = dir != nullptr ? dir : "/etc/"; }
