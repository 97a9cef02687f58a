#!/usr/bin/env bash
# Scale benchmark of whole runs: `tessard -C` against a simulated cluster
# (vek-sim) and a throwaway MariaDB server, at the large benchmark cluster's
# size and at ten times it, with innodb_flush_log_at_trx_commit 1 and 2,
# next to the limit for the same rows (mark, LOAD DATA LOCAL INFILE ...
# REPLACE from files of the rows the run wrote, sweep).
#
#   bench/scale_run.sh BUILD_DIR [SCALES] [ROUNDS]     e.g. bench/scale_run.sh build "1 10" 2
#
# BUILD_DIR holds collector/tessard and tools/cluster_sim/vek-sim. Prints, per
# size and flush mode: seconds, rows/s, the ratio to the limit, the server's
# CPU seconds (from /proc), statements sent, tessard's peak RSS and the
# bytes it read (the two replies and little else), sampled from /proc while
# it runs. bench/scale_bench measures the refresh part alone, without a
# master, for a fixed record shape.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: scale_run.sh BUILD_DIR [SCALES] [ROUNDS]}" && pwd)
scales=${2:-"1 10"}
rounds=${3:-2}
tessard=$build/collector/tessard
sim=$build/tools/cluster_sim/vek-sim
for bin in "$tessard" "$sim"; do
  [ -x "$bin" ] || { echo "scale_run: $bin is missing" >&2; exit 1; }
done

work=$(mktemp -d /tmp/tessard-scale-run.XXXXXX)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill -TERM "$sim_pid" 2>/dev/null || true; fi
  "$here/scripts/throwaway-db.sh" destroy "$work/db.state" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# The tenfold cluster's rows and indexes stay in the buffer pool.
DB_EXTRA_OPTS='--innodb-buffer-pool-size=2G --innodb-log-file-size=512M' \
  "$here/scripts/throwaway-db.sh" start "$work/db.state" >/dev/null
# shellcheck disable=SC1091
. "$work/db.state"
export ODBCINI MYSQL_PWD=$DB_PASS
sql() { mariadb --no-defaults -u"$DB_USER" --socket="$DB_SOCKET" "$DB_NAME" "$@"; }
root_sql() { env -u MYSQL_PWD mariadb --no-defaults -uroot --socket="$DB_SOCKET" "$DB_NAME" "$@"; }
server_cpu() {
  # utime + stime of the server, in seconds.
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / hz }' "/proc/$(cat "$DB_DIR/mysqld.pid")/stat"
}
tables=(vorn_guarantee_pool vorn_guarantee_pool_hosts vorn_guarantee_pool_distribution vorn_guarantee_pool_loan_queues
        vorn_service_class vorn_service_class_goals vorn_service_class_access_control vorn_service_class_groups)

mkdir -p "$work/run"
cat >"$work/run/vorn.conf" <<CONF
DB_Host 127.0.0.1;$DB_SOCKET
DB_Database $DB_NAME
DB_User $DB_USER
DB_Pass $DB_PASS
DB_Port $DB_PORT
CONF
chmod 600 "$work/run/vorn.conf"
sql -e "REPLACE INTO settings (name, value) VALUES ('vorn_logfile', '$work/run/tessard.log')"

printf '%-5s %-5s %9s %8s %8s %8s %6s %7s %7s %10s %8s %8s %7s\n' scale flush rows seconds rows/s limit_s ratio \
  srv_cpu lim_cpu statements peak_MB read_MB rss/read >"$work/table"

for scale in $scales; do
  pools=$((2000 * scale)) classes=$((5000 * scale))
  "$sim" generate --pools "$pools" --hosts-per-pool 100 --consumers 10 --loan-queues 5 \
    --classes "$classes" --goals 3 --groups 5 --out "$work/cluster.$scale.json"
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" && sleep 0.5
  rm -rf "$work/conf" && mkdir -p "$work/conf"
  "$sim" serve --cluster "$work/cluster.$scale.json" --ports-file "$work/ports" --log "$work/sim.log" \
    --write-vek-conf "$work/conf" --daemon --pid-file "$work/sim.pid"
  sim_pid=$(cat "$work/sim.pid")
  VIRTUAL_HOSTNAME=$(sed -n 's/^client_host=//p' "$work/ports")
  export VIRTUAL_HOSTNAME
  sql -e "DELETE FROM vorn_clusters; DELETE FROM vorn_processes;
          INSERT INTO vorn_clusters (clusterid, clustername, vek_envdir, max_nonjob_runtime)
          VALUES (1, 'scale', '$work/conf', 3600)"
  for t in "${tables[@]}"; do sql -e "DELETE FROM $t"; done

  # A first run fills the tables (the steady state of repeated runs); its
  # rows become the limit's files, and a debug run counts the statements.
  root_sql -e "SET GLOBAL innodb_flush_log_at_trx_commit=2"
  (cd "$work/run" && "$tessard" -C 1) || { echo "scale_run: tessard failed, see $work/run/tessard.log" >&2; exit 1; }
  (cd "$work/run" && "$tessard" -L 5 -C 1 >/dev/null)
  statements=$(grep -c "DEBUG: db_insert SQL " "$work/run/tessard.log" || true)
  # Rows per pass: what the cluster's generator made of the numbers (guarantee
  # classes have access-control rows instead of groups, pools without
  # policies no loan queues).
  rows=0
  for t in "${tables[@]}"; do rows=$((rows + $(sql -N -B -e "SELECT COUNT(*) FROM $t WHERE clusterid=1"))); done
  : >"$work/run/tessard.log"
  limit="$work/limit.sql"
  : >"$limit"
  for step in 0 4; do
    for t in "${tables[@]:$step:4}"; do echo "UPDATE $t SET present='0' WHERE clusterid = '1';" >>"$limit"; done
    for t in "${tables[@]:$step:4}"; do
      sql -N -B -e "SELECT * FROM $t WHERE clusterid=1" >"$work/$t.tsv"
      echo "LOAD DATA LOCAL INFILE '$work/$t.tsv' REPLACE INTO TABLE $t;" >>"$limit"
    done
    for t in "${tables[@]:$step:4}"; do echo "DELETE FROM $t WHERE present='0' AND clusterid = '1';" >>"$limit"; done
  done

  for flush in 1 2; do
    root_sql -e "SET GLOBAL innodb_flush_log_at_trx_commit=$flush"
    best="" lbest="" cpu="" lcpu="" rss="" received=""
    for _ in $(seq 1 "$rounds"); do
      c0=$(server_cpu)
      t0=$(date +%s.%N)
      (cd "$work/run" && exec "$tessard" -C 1) &
      run_pid=$!
      # Peak RSS (VmHWM) and bytes read (rchar: the two replies, plus a few
      # KB of configuration files and the server's short answers), sampled
      # until the run ends; both only grow.
      kb=0 got=0
      while [ -r "/proc/$run_pid/status" ]; do
        v=$(awk '/^VmHWM:/ { print $2 }' "/proc/$run_pid/status" 2>/dev/null || true)
        r=$(awk '/^rchar:/ { print $2 }' "/proc/$run_pid/io" 2>/dev/null || true)
        [ -n "$v" ] && kb=$v
        [ -n "$r" ] && got=$r
        sleep 0.02
      done
      wait "$run_pid" || { echo "scale_run: tessard failed, see $work/run/tessard.log" >&2; exit 1; }
      t1=$(date +%s.%N)
      c1=$(server_cpu)
      secs=$(echo "$t1 - $t0" | bc)
      t0=$(date +%s.%N)
      sql --local-infile=1 <"$limit"
      t1=$(date +%s.%N)
      c2=$(server_cpu)
      lsecs=$(echo "$t1 - $t0" | bc)
      if [ -z "$best" ] || [ "$(echo "$secs < $best" | bc)" = 1 ]; then
        best=$secs cpu=$(echo "$c1 - $c0" | bc) rss=$kb received=$got
      fi
      if [ -z "$lbest" ] || [ "$(echo "$lsecs < $lbest" | bc)" = 1 ]; then lbest=$lsecs lcpu=$(echo "$c2 - $c1" | bc); fi
    done
    awk -v s="$scale" -v f="$flush" -v r="$rows" -v t="$best" -v l="$lbest" -v c="$cpu" -v lc="$lcpu" \
        -v n="$statements" -v m="$rss" -v b="$received" \
        'BEGIN { printf "%-5s %-5s %9d %8.2f %8.0f %8.2f %6.2f %7.2f %7.2f %10d %8.1f %8.1f %7.2f\n",
                 s, f, r, t, r / t, l, t / l, c, lc, n, m / 1024, b / 1048576, m * 1024 / b }' \
        >>"$work/table"
  done
done
cat "$work/table"
