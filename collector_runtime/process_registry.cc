#include "collector_runtime/process_registry.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "collector_runtime/collector_config.h"
#include "collector_runtime/seams.h"
#include "collector_runtime/vorn_log.h"

namespace {

void register_process(db_conn *conn, int taskid, const char *taskname) {
  char sql[256];
  std::snprintf(sql, sizeof sql,
                "REPLACE INTO vorn_processes (pid, taskname, taskid, heartbeat) VALUES ('%i', '%s', '%i', NOW())",
                static_cast<int>(getpid()), taskname, taskid);
  db_insert(conn, sql);
}

int time_limit(const char *taskname) {
  if (std::strcmp(taskname, "VORNJOBS") == 0 || std::strcmp(taskname, "VORNPEND") == 0)
    return collector_config.max_job_runtime;
  return collector_config.max_nonjob_runtime;
}

// The pid comes from a database row: signal it only when it is a plausible
// target. 0 and -1 would reach our process group or every process, 1 is
// init, our own pid would end this run, and a pid reused by an unrelated
// process must not be killed.
void kill_stale_run(pid_t pid, int taskid, const char *taskname) {
  if (pid > 1 && pid != getpid() && vorn_seams.is_collector_process(pid)) {
    vorn_seams.kill_process(pid, SIGKILL);
    return;
  }
  vorn_log("WARNING: The registration of ClusterName:'%s', ClusterID:'%i', Process:'%s', PID:'%i' belongs to no live "
           "collector; taking over without killing",
           collector_config.clustername, taskid, taskname, static_cast<int>(pid));
}

}  // namespace

int detect_and_correct_running_process(struct db_conn *conn, int taskid, const char *taskname) {
  const struct collector_config &cfg = collector_config;
  time_t now = vorn_seams.now();
  char sql[256];
  std::snprintf(sql, sizeof sql,
                "SELECT pid, taskname, UNIX_TIMESTAMP(heartbeat) AS started FROM vorn_processes WHERE taskname='%s' "
                "AND taskid='%i'",
                taskname, taskid);
  db_result *res = db_query(conn, sql);
  if (res == nullptr) {
    vorn_log("ERROR: Database error. Unable to query for ClusterName:'%s', ClusterID:'%i', Process:'%s', PID:'%i'",
             cfg.clustername, taskid, taskname, static_cast<int>(getpid()));
    return 0;
  }
  const int limit = time_limit(taskname);
  db_row row = res->num_fields >= 3 ? dbodbc_fetch_row(res) : nullptr;
  if (row == nullptr) {
    dbodbc_free_result(res);
    register_process(conn, taskid, taskname);
    return 1;
  }
  const pid_t pid = static_cast<pid_t>(std::atol(row[0]));
  const long long started = std::atoll(row[2]);
  dbodbc_free_result(res);

  if (static_cast<long long>(now) - started > limit) {
    vorn_log("ERROR: Run-On/Abended Process Detected for ClusterName:'%s', ClusterID:'%i', Process:'%s', PID:'%i', "
             "Attempting to Kill PID",
             cfg.clustername, taskid, taskname, static_cast<int>(pid));
    kill_stale_run(pid, taskid, taskname);
    register_process(conn, taskid, taskname);
    return 1;
  }
  if (cfg.log_level >= 3)
    vorn_log("NOTE: Process has run over a polling cycle for ClusterName:'%s', ClusterID:'%i', Process:'%s', "
             "PID:'%i', Exiting",
             cfg.clustername, taskid, taskname, static_cast<int>(pid));
  return 0;
}

void update_process_entry(struct db_conn *conn, int taskid, const char *taskname) {
  const int pid = static_cast<int>(getpid());
  if (collector_config.log_level >= 5)
    vorn_log("Updating process entry for %s taskid: %i : pid=%i", taskname, taskid, pid);
  char sql[256];
  std::snprintf(sql, sizeof sql, "UPDATE vorn_processes SET pid=%i WHERE taskid='%i' AND taskname='%s'", pid, taskid,
                taskname);
  db_insert(conn, sql);
}

void remove_process_entry(struct db_conn *conn, int taskid, const char *taskname) {
  char sql[256];
  std::snprintf(sql, sizeof sql, "DELETE FROM vorn_processes WHERE taskid='%i' AND taskname='%s'", taskid, taskname);
  db_insert(conn, sql);
}
