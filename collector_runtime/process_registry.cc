#include "collector_runtime/process_registry.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "collector_runtime/collector_config.h"
#include "collector_runtime/seams.h"
#include "collector_runtime/vorn_log.h"

// One registration per task name and task id, claimed atomically: a run
// goes on only when its own statement created the row (an INSERT that the
// (taskname, taskid) key refuses while another row exists) or replaced
// exactly the row it judged stale (its pid and heartbeat in the WHERE
// clause). A run that loses either race reads the row again and judges the
// winner like any other registration, so of several runs started at once
// exactly one goes on. Every later statement names the run's own pid: a run
// never changes or removes a registration it does not hold.

namespace {

// Reads, claims and takeovers one run may try before it gives up; each
// failed attempt means another run changed the row in between.
constexpr int kClaimRounds = 5;

struct Registration {
  pid_t pid;
  long long started;  // heartbeat, seconds since the epoch
  char heartbeat[32];  // the heartbeat as the server wrote it, to match it exactly
};

enum class Read { kRow, kNone, kFailed };

Read read_registration(db_conn *conn, int taskid, const char *taskname, Registration &reg) {
  char sql[256];
  std::snprintf(sql, sizeof sql,
                "SELECT pid, taskname, UNIX_TIMESTAMP(heartbeat) AS started FROM vorn_processes WHERE taskname='%s' "
                "AND taskid='%i'",
                taskname, taskid);
  db_result *res = db_query(conn, sql);
  if (res == nullptr) return Read::kFailed;
  db_row row = res->num_fields >= 3 ? dbodbc_fetch_row(res) : nullptr;
  Read result = Read::kNone;
  if (row != nullptr) {
    reg.pid = static_cast<pid_t>(std::atol(row[0]));
    reg.started = std::atoll(row[2]);
    // Digits, a sign and a decimal point only: the text goes back into SQL.
    const size_t n = std::strlen(row[2]);
    const bool plain = n > 0 && n < sizeof reg.heartbeat && std::strspn(row[2], "0123456789.-") == n;
    std::snprintf(reg.heartbeat, sizeof reg.heartbeat, "%s", plain ? row[2] : "");
    result = Read::kRow;
  }
  dbodbc_free_result(res);
  return result;
}

// The outcome of one write: the row is ours, another run's statement came
// first, or the statement failed.
enum class Claim { kHeld, kLost, kFailed };

Claim claim_outcome(db_conn *conn, int done) {
  if (!done) return Claim::kFailed;
  return conn->affected_rows == 1 ? Claim::kHeld : Claim::kLost;
}

Claim claim_free(db_conn *conn, int taskid, const char *taskname) {
  char sql[256];
  std::snprintf(sql, sizeof sql,
                "INSERT IGNORE INTO vorn_processes (pid, taskname, taskid, heartbeat) VALUES ('%i', '%s', '%i', NOW())",
                static_cast<int>(getpid()), taskname, taskid);
  return claim_outcome(conn, db_insert(conn, sql));
}

// Replaces exactly the registration that was read and judged stale.
Claim take_over(db_conn *conn, int taskid, const char *taskname, const Registration &old) {
  if (old.heartbeat[0] == '\0') return Claim::kLost;
  char sql[256];
  std::snprintf(sql, sizeof sql,
                "UPDATE vorn_processes SET pid=%i, heartbeat=NOW() WHERE taskname='%s' AND taskid='%i' AND pid=%i AND "
                "UNIX_TIMESTAMP(heartbeat)='%s'",
                static_cast<int>(getpid()), taskname, taskid, static_cast<int>(old.pid), old.heartbeat);
  return claim_outcome(conn, db_insert(conn, sql));
}

int time_limit(const char *taskname) {
  if (std::strcmp(taskname, "VORNJOBS") == 0 || std::strcmp(taskname, "VORNPEND") == 0)
    return collector_config.max_job_runtime;
  return collector_config.max_nonjob_runtime;
}

void log_running(int taskid, const char *taskname, pid_t pid) {
  if (collector_config.log_level >= 3)
    vorn_log("NOTE: Process has run over a polling cycle for ClusterName:'%s', ClusterID:'%i', Process:'%s', "
             "PID:'%i', Exiting",
             PrintableText(collector_config.clustername).c_str(), taskid, taskname, static_cast<int>(pid));
}

}  // namespace

int detect_and_correct_running_process(struct db_conn *conn, int taskid, const char *taskname) {
  const struct collector_config &cfg = collector_config;
  const PrintableText cluster(cfg.clustername);
  const pid_t self = getpid();
  const int limit = time_limit(taskname);
  bool wrote = false;   // this call has written a registration of its own
  int lost_claims = 0;  // claims of a free row that changed nothing
  Registration reg{};
  auto unwritable = [&]() {
    vorn_log("ERROR: Database error. Unable to register ClusterName:'%s', ClusterID:'%i', Process:'%s', PID:'%i'",
             cluster.c_str(), taskid, taskname, static_cast<int>(self));
    return -1;
  };
  for (int round = 0; round < kClaimRounds; ++round) {
    const time_t now = vorn_env()->now();
    switch (read_registration(conn, taskid, taskname, reg)) {
      case Read::kFailed:
        vorn_log("ERROR: Database error. Unable to query for ClusterName:'%s', ClusterID:'%i', Process:'%s', "
                 "PID:'%i'",
                 cluster.c_str(), taskid, taskname, static_cast<int>(self));
        return 0;
      case Read::kNone:
        if (cfg.readonly) return 1;
        wrote = true;
        switch (claim_free(conn, taskid, taskname)) {
          case Claim::kHeld: return 1;
          case Claim::kLost:  // judge the run that came first
            ++lost_claims;
            continue;
          case Claim::kFailed: return unwritable();
        }
        break;
      case Read::kRow:
        break;
    }
    // Our own pid: the row this call wrote (its answer may have been lost to
    // a reconnect), or one left by a dead run that had the same pid.
    if (reg.pid == self && wrote) return 1;
    // Only a live tessard collecting this cluster can hold the registration;
    // any other pid (gone, reused, 0, 1, our own) is not signalled and its
    // registration is stale at once.
    if (reg.pid > 1 && reg.pid != self && vorn_env()->is_live_run(reg.pid, taskid)) {
      if (static_cast<long long>(now) - reg.started <= limit) {
        log_running(taskid, taskname, reg.pid);
        return 0;
      }
      vorn_log("ERROR: Run-On/Abended Process Detected for ClusterName:'%s', ClusterID:'%i', Process:'%s', PID:'%i', "
               "Attempting to Kill PID",
               cluster.c_str(), taskid, taskname, static_cast<int>(reg.pid));
      vorn_env()->kill_process(reg.pid, SIGKILL);
    } else {
      vorn_log("WARNING: The registration of ClusterName:'%s', ClusterID:'%i', Process:'%s', PID:'%i' belongs to no "
               "live collector; taking over without killing",
               cluster.c_str(), taskid, taskname, static_cast<int>(reg.pid));
    }
    if (cfg.readonly) return 1;
    wrote = true;
    switch (take_over(conn, taskid, taskname, reg)) {
      case Claim::kHeld: return 1;
      case Claim::kLost: continue;  // another run changed the row first
      case Claim::kFailed: return unwritable();
    }
  }
  // Claims that changed nothing while no row appeared were not written at
  // all (a server that turned the refusal into a warning).
  if (lost_claims == kClaimRounds) return unwritable();
  // The row kept changing under this run: others are starting; leave it to
  // them.
  log_running(taskid, taskname, reg.pid);
  return 0;
}

void update_process_entry(struct db_conn *conn, int taskid, const char *taskname) {
  const int pid = static_cast<int>(getpid());
  if (collector_config.log_level >= 5)
    vorn_log("Updating process entry for %s taskid: %i : pid=%i", taskname, taskid, pid);
  char sql[256];
  std::snprintf(sql, sizeof sql, "UPDATE vorn_processes SET pid=%i WHERE taskid='%i' AND taskname='%s' AND pid=%i",
                pid, taskid, taskname, pid);
  db_insert(conn, sql);
}

void remove_process_entry(struct db_conn *conn, int taskid, const char *taskname) {
  char sql[256];
  std::snprintf(sql, sizeof sql, "DELETE FROM vorn_processes WHERE taskid='%i' AND taskname='%s' AND pid=%i", taskid,
                taskname, static_cast<int>(getpid()));
  db_insert(conn, sql);
}
