#!/usr/bin/env bash
# One collection run on this machine: installs what is missing, builds
# tessard, starts a throwaway MariaDB with the schema and a sample cluster
# row, runs `tessard -C 1` against it and shows what the run did (its output,
# exit status, log file and the tables it touches). The server is removed at
# the end; KEEP_DB=1 keeps it running and prints how to reach it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-deps.sh

build=${BUILD_DIR:-build-demo}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEK_BENCH=OFF >/dev/null
cmake --build "$build" --target tessard -j"$(nproc)" >/dev/null

state=$root/$build/demo-db.state
scripts/throwaway-db.sh start "$state"
if [ "${KEEP_DB:-0}" != 1 ]; then trap 'scripts/throwaway-db.sh destroy "$state"' EXIT; fi
# shellcheck disable=SC1090
. "$state"
export ODBCINI

run=$root/$build/demo-run
mkdir -p "$run/vek"
umask 077
cat >"$run/vorn.conf" <<CONF
# Database access for tessard (the throwaway server of the demo).
DB_Host 127.0.0.1;$DB_SOCKET
DB_Port $DB_PORT
DB_Database $DB_NAME
DB_User $DB_USER
DB_Pass $DB_PASS
CONF
: >"$run/tessard.log"

scripts/throwaway-db.sh sql "$state" <<SQL
REPLACE INTO vorn_clusters (clusterid, clustername, vek_envdir, max_nonjob_runtime)
  VALUES (1, 'demo', '$run/vek', 600);
REPLACE INTO settings (name, value) VALUES ('vorn_logfile', '$run/tessard.log'), ('log_verbosity', '5');
SQL

echo "== tessard -C 1 (in $run)"
set +e
(cd "$run" && "$root/$build/collector/tessard" -C 1)
status=$?
set -e
echo "== exit status: $status"
echo "== log file $run/tessard.log"
cat "$run/tessard.log"
echo "== database afterwards"
scripts/throwaway-db.sh sql "$state" -t <<'SQL'
SELECT * FROM vorn_processes;
SELECT name, value FROM settings WHERE name LIKE 'vorn_update_time_%';
SELECT 'vorn_guarantee_pool' AS tbl, COUNT(*) AS row_count FROM vorn_guarantee_pool
UNION ALL SELECT 'vorn_service_class', COUNT(*) FROM vorn_service_class;
SQL
if [ "${KEEP_DB:-0}" = 1 ]; then
  echo "== server kept: ODBCINI=$ODBCINI; scripts/throwaway-db.sh sql $state; stop with: scripts/throwaway-db.sh destroy $state"
fi
