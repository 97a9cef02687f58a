#!/usr/bin/env bash
# A simulated cluster for tests and the demo, run in the background.
#
#   vek-sim-fixture.sh start STATE CLUSTER.json VEK_SIM   start the simulator
#   vek-sim-fixture.sh stop STATE                         stop it and remove STATE
#
# STATE is a directory this script creates and owns:
#   pid            the simulator's process id (removed by a clean stop)
#   ports          hib_port=, kpd_port=, master=, master_address=, client_host=
#   requests.log   one JSON line per request received
#   conf/          vek.conf and hosts for the client; use it as VEK_ENVDIR
#                  (the cluster row's vek_envdir)
#   env            the same facts as shell assignments, for sourcing:
#                  SIM_VEK_ENVDIR, SIM_CLIENT_HOST (set VIRTUAL_HOSTNAME to
#                  it), SIM_HIB_PORT, SIM_KPD_PORT, SIM_LOG
# The simulator is stopped by its own pid, never by name.
set -euo pipefail

cmd=${1:?usage: vek-sim-fixture.sh start STATE CLUSTER.json VEK_SIM | stop STATE}
state=${2:?usage: vek-sim-fixture.sh start STATE CLUSTER.json VEK_SIM | stop STATE}

stop_sim() {
  local pid
  pid=$(cat "$state/pid" 2>/dev/null || true)
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "vek-sim-fixture: simulator $pid did not stop in 10 seconds" >&2
      return 1
    fi
  fi
}

case "$cmd" in
  start)
    cluster=${3:?usage: vek-sim-fixture.sh start STATE CLUSTER.json VEK_SIM}
    sim=${4:?usage: vek-sim-fixture.sh start STATE CLUSTER.json VEK_SIM}
    if [ -d "$state" ]; then stop_sim; rm -rf "$state"; fi
    mkdir -p "$state"
    state=$(cd "$state" && pwd)
    "$sim" serve --cluster "$cluster" --daemon --pid-file "$state/pid" --ports-file "$state/ports" \
      --log "$state/requests.log" --write-vek-conf "$state/conf"
    # shellcheck disable=SC1091
    . "$state/ports"
    {
      echo "SIM_VEK_ENVDIR=$state/conf"
      echo "SIM_CLIENT_HOST=$client_host"
      echo "SIM_HIB_PORT=$hib_port"
      echo "SIM_KPD_PORT=$kpd_port"
      echo "SIM_LOG=$state/requests.log"
    } >"$state/env"
    ;;
  stop)
    stop_sim
    rm -rf "$state"
    ;;
  *)
    echo "vek-sim-fixture: unknown command $cmd" >&2
    exit 2
    ;;
esac
