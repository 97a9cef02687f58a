#!/usr/bin/env bash
# A complete collection on this machine, twice.
#
# Installs what is missing, builds tessard and the cluster simulator, starts a
# throwaway MariaDB (schema only) and a simulated cluster (examples/
# small-cluster.json: a load information daemon on every host and the master
# batch daemon, all on loopback), points one vorn_clusters row at the
# simulator's vek.conf and runs `tessard -C 1`. It shows what the cluster was
# asked, the run's log summary and health figures, and the eight tables.
# Then the cluster shrinks (a smaller cluster file, read again on SIGHUP), the
# collector runs again and the demo lists the rows the sweep removed.
#
# Both servers are stopped by their pids when the script ends, also when it is
# interrupted. KEEP=1 leaves them running and prints how to reach them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-deps.sh

build=${BUILD_DIR:-build-demo}
echo "== building tessard and vek-sim in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEK_BENCH=OFF >/dev/null
cmake --build "$build" --target tessard vek-sim -j"$(nproc)" >/dev/null
tessard=$root/$build/collector/tessard
sim=$root/$build/tools/cluster_sim/vek-sim

run=$root/$build/demo-run
db_state=$run/db.state
sim_state=$run/sim
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ "${KEEP:-0}" = 1 ]; then
    echo "== kept: ODBCINI=${ODBCINI:-} scripts/throwaway-db.sh sql $db_state"
    echo "   stop with: scripts/vek-sim-fixture.sh stop $sim_state; scripts/throwaway-db.sh destroy $db_state"
  else
    scripts/vek-sim-fixture.sh stop "$sim_state" || true
    scripts/throwaway-db.sh destroy "$db_state" || true
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

rm -rf "$run"
mkdir -p "$run"
umask 077
echo "== starting a throwaway MariaDB and the simulated cluster"
scripts/throwaway-db.sh start "$db_state"
# shellcheck disable=SC1090
. "$db_state"
export ODBCINI
# The simulator reads its cluster from a copy, which the second run replaces.
cp examples/small-cluster.json "$run/cluster.json"
scripts/vek-sim-fixture.sh start "$sim_state" "$run/cluster.json" "$sim"
# SIM_VEK_ENVDIR (the simulator's vek.conf and hosts), SIM_CLIENT_HOST, SIM_LOG
# shellcheck disable=SC1091
. "$sim_state/env"
sim_pid=$(cat "$sim_state/pid")

cat >"$run/vorn.conf" <<CONF
# Database access for tessard: the demo's throwaway server.
DB_Host 127.0.0.1;$DB_SOCKET
DB_Port $DB_PORT
DB_Database $DB_NAME
DB_User $DB_USER
DB_Pass $DB_PASS
Metrics_File $run/metrics-%i.prom
CONF

sql() { scripts/throwaway-db.sh sql "$db_state" "$@"; }

# The cluster row: vek_envdir is the directory of the cluster's vek.conf (here
# the one the simulator wrote); short time-outs and two tries per master call.
sql <<SQL
REPLACE INTO vorn_clusters (clusterid, clustername, vek_envdir, hib_timeout, kpd_timeout,
                            kpd_job_timeout, kpd_job_retries, max_nonjob_runtime)
  VALUES (1, 'harbour', '$SIM_VEK_ENVDIR', '3', '5', '5', '2', 600);
REPLACE INTO settings (name, value) VALUES ('vorn_logfile', '$run/tessard.log'), ('log_verbosity', '5');
SQL

collect() {
  : >"$run/tessard.log"
  : >"$SIM_LOG"
  echo "\$ VIRTUAL_HOSTNAME=$SIM_CLIENT_HOST tessard -C 1"
  local status=0
  (cd "$run" && VIRTUAL_HOSTNAME=$SIM_CLIENT_HOST "$tessard" -C 1) || status=$?
  echo "exit status $status"
  echo "-- what the cluster was asked (simulator's request log)"
  sed -E 's/.*"op":"([^"]*)","opcode":([0-9]+).*"proto":"([a-z]+)","host":"([^"]*)","outcome":"([^"]*)".*/   \4 \3 op \2 (\1): \5/' "$SIM_LOG"
  echo "-- log summary ($run/tessard.log)"
  awk '
    / - DEBUG: db_insert SQL / {
      n++
      if ($0 ~ /SQL [0-9]+:.UPDATE vorn_/) mark++
      else if ($0 ~ /SQL [0-9]+:.INSERT INTO vorn_/) ins++
      else if ($0 ~ /SQL [0-9]+:.DELETE FROM vorn_[a-z_]+ WHERE present/) sweep++
      next
    }
    / - DEBUG: ODBC db_insert ID .*OK/ { ok++; next }
    / - DEBUG: / { next }
    /records refreshed in the database this pass/ { next }
    { sub(/^[0-9\/]+ [0-9:]+ - /, ""); print "   " $0 }
    END { printf "   statements: %d sent, %d ok (%d marks, %d upserts, %d sweeps)\n", n, ok, mark, ins, sweep }
  ' "$run/tessard.log"
  echo "-- health figures ($run/metrics-1.prom)"
  grep -E '^tessard_(records|statements|run_duration|exit_status)' "$run/metrics-1.prom" | sed 's/^/   /' || true
}

show_tables() {
  sql -t <<'SQL'
SELECT name, poolType, rsrcName, res_select, slots_per_host AS sph, loan_duration AS loan, policies AS pol,
       retain, status, total, free, guar_config, guar_used
  FROM vorn_guarantee_pool WHERE clusterid = 1 ORDER BY name;
SELECT name, GROUP_CONCAT(host ORDER BY host SEPARATOR ' ') AS hosts
  FROM vorn_guarantee_pool_hosts WHERE clusterid = 1 GROUP BY name ORDER BY name;
SELECT name, consumer, alloc, alloc_type, guarantee_config, guarantee_used, total_used
  FROM vorn_guarantee_pool_distribution WHERE clusterid = 1 ORDER BY name, consumer;
SELECT name, queue FROM vorn_guarantee_pool_loan_queues WHERE clusterid = 1 ORDER BY name, queue;
SELECT LEFT(name, 40) AS name, LEFT(description, 44) AS description, priority, consumer, control_action,
       auto_attach, orn_res_req, max_host_idle_time AS idle, throughput
  FROM vorn_service_class WHERE clusterid = 1 ORDER BY name;
SELECT LEFT(name, 40) AS name, goal_seq, goalType, goal_window, status, min_config, goal_config, actual, optimum
  FROM vorn_service_class_goals WHERE clusterid = 1 ORDER BY name, goal_seq;
SELECT LEFT(name, 40) AS name, user_or_group FROM vorn_service_class_groups WHERE clusterid = 1
  ORDER BY name, user_or_group;
SELECT name, acl_type, acl_member FROM vorn_service_class_access_control WHERE clusterid = 1
  ORDER BY name, acl_type, acl_member;
SELECT name, value FROM settings WHERE name = 'vorn_update_time_tessas_1';
SQL
}

# One line per row of the cluster, table first, for comparing two runs.
snapshot() {
  sql -N -B <<'SQL'
SELECT CONCAT('vorn_guarantee_pool  ', name) FROM vorn_guarantee_pool WHERE clusterid = 1
UNION ALL SELECT CONCAT('vorn_guarantee_pool_hosts  ', name, ' ', host) FROM vorn_guarantee_pool_hosts WHERE clusterid = 1
UNION ALL SELECT CONCAT('vorn_guarantee_pool_distribution  ', name, ' ', consumer)
  FROM vorn_guarantee_pool_distribution WHERE clusterid = 1
UNION ALL SELECT CONCAT('vorn_guarantee_pool_loan_queues  ', name, ' ', queue)
  FROM vorn_guarantee_pool_loan_queues WHERE clusterid = 1
UNION ALL SELECT CONCAT('vorn_service_class  ', name) FROM vorn_service_class WHERE clusterid = 1
UNION ALL SELECT CONCAT('vorn_service_class_goals  ', name, ' #', goal_seq) FROM vorn_service_class_goals WHERE clusterid = 1
UNION ALL SELECT CONCAT('vorn_service_class_groups  ', name, ' ', user_or_group)
  FROM vorn_service_class_groups WHERE clusterid = 1
UNION ALL SELECT CONCAT('vorn_service_class_access_control  ', name, ' ', acl_type, ' ', acl_member)
  FROM vorn_service_class_access_control WHERE clusterid = 1
SQL
}

echo
echo "== first run: cluster harbour as in examples/small-cluster.json"
collect
echo "-- the eight tables"
show_tables
snapshot | LC_ALL=C sort >"$run/before.txt"

echo
echo "== the cluster shrinks: two service classes and three pools left, slots_eda lost hosts and a loan queue"
cat >"$run/smaller-cluster.json" <<'JSON'
{
  "comment": "The small example after a reorganisation: same hosts, fewer classes and pools.",
  "cluster": "harbour",
  "master": "hm01",
  "hosts": [
    {"name": "hm01", "address": "127.0.10.1"},
    {"name": "hm02", "address": "127.0.10.2"},
    {"name": "hc01", "address": "127.0.10.3", "status": 65536}
  ],
  "client_host": "harbour-poller",
  "other_clusters": ["lighthouse"],
  "reply": {"version": 34, "reserved2": 3},
  "conf": {"VEK_API_RECVTIMEOUT": "10"},
  "service_classes": [
    {"name": "interactive", "priority": 55, "user_groups": "all", "description": "Keep interactive work moving",
     "throughput": 14.25,
     "goals": [{"type": "velocity", "window": "08:00-18:00", "state": 5, "config": 40, "actual": 39, "optimum": 40,
                "min_config": 10}]},
    {"name": "chip_design", "priority": 80, "user_groups": "eda",
     "description": "Guaranteed slots for the chip design group",
     "goals": [{"type": "guarantee", "window": "", "state": 1, "config": 64}],
     "control": {"consumer": "chip_design", "max_host_idle_time": 120},
     "access_control": "USERS[eda]", "auto_attach": 1}
  ],
  "pools": [
    {"name": "slots_eda", "type": "slots", "total": 96, "free": 10, "guar_config": 64, "guar_free": 4,
     "consumers": [{"name": "chip_design", "alloc": 64, "guar_config": 64, "guar_used": 60, "total_used": 80}],
     "hosts": ["hc01", "node001"], "policies": 1, "loan_duration": 30, "loan_queues": ["short"]},
    {"name": "hosts_gpu", "type": "hosts", "total": 4, "free": 1, "guar_config": 2, "guar_free": 0,
     "hosts": ["gpu01", "gpu02", "gpu03", "gpu04"]},
    {"name": "res_licenses", "type": "resource", "resource": "verilog_lic", "total": 50, "free": 2,
     "guar_config": 40, "guar_free": 0,
     "consumers": [{"name": "chip_design", "alloc": 40, "guar_config": 40, "guar_used": 40, "total_used": 48}]}
  ]
}
JSON
cp "$run/smaller-cluster.json" "$run/cluster.json"
: >"$SIM_LOG"
kill -HUP "$sim_pid"
for _ in $(seq 1 100); do
  grep -q '"op":"reload"' "$SIM_LOG" && break
  sleep 0.05
done
grep '"op":"reload"' "$SIM_LOG" | sed -E 's/.*"outcome":"([^"]*)".*/   simulator: \1/'

echo
echo "== second run"
collect
snapshot | LC_ALL=C sort >"$run/after.txt"
echo "-- rows the sweep removed"
LC_ALL=C comm -23 "$run/before.txt" "$run/after.txt" | sed 's/^/   /'
echo "-- rows per table now"
sql -t <<'SQL'
SELECT 'vorn_guarantee_pool' AS tbl, COUNT(*) AS row_count FROM vorn_guarantee_pool WHERE clusterid = 1
UNION ALL SELECT 'vorn_guarantee_pool_hosts', COUNT(*) FROM vorn_guarantee_pool_hosts WHERE clusterid = 1
UNION ALL SELECT 'vorn_guarantee_pool_distribution', COUNT(*) FROM vorn_guarantee_pool_distribution WHERE clusterid = 1
UNION ALL SELECT 'vorn_guarantee_pool_loan_queues', COUNT(*) FROM vorn_guarantee_pool_loan_queues WHERE clusterid = 1
UNION ALL SELECT 'vorn_service_class', COUNT(*) FROM vorn_service_class WHERE clusterid = 1
UNION ALL SELECT 'vorn_service_class_goals', COUNT(*) FROM vorn_service_class_goals WHERE clusterid = 1
UNION ALL SELECT 'vorn_service_class_groups', COUNT(*) FROM vorn_service_class_groups WHERE clusterid = 1
UNION ALL SELECT 'vorn_service_class_access_control', COUNT(*) FROM vorn_service_class_access_control WHERE clusterid = 1;
SQL
