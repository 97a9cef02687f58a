#!/usr/bin/env bash
# A private MariaDB server for tests and the demo.
#
#   throwaway-db.sh start STATE    bootstrap (first time) or restart the server
#   throwaway-db.sh stop STATE     stop the server, keep its data
#   throwaway-db.sh destroy STATE  stop the server and remove everything
#   throwaway-db.sh sql STATE      run the mariadb client as the database user
#
# STATE is a small shell file this script writes: the data directory (a fresh
# mktemp directory, so its socket path stays short), the TCP port on
# 127.0.0.1, the socket, the database user and its random password, and the
# private odbc.ini holding the data source "kolva". Point ODBCINI at that file
# to use it. Nothing outside the data directory is touched and the server is
# stopped by its own PID, never by name.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cmd=${1:?usage: throwaway-db.sh start|stop|destroy|sql STATE}
state=${2:?usage: throwaway-db.sh start|stop|destroy|sql STATE}

server_pid() {
  # The server removes its pid file while it shuts down: no file, no pid.
  cat "$DB_DIR/mysqld.pid" 2>/dev/null || true
}

running() {
  local pid
  pid=$(server_pid)
  [ -n "$pid" ] || return 1
  local stat
  stat=$(ps -o stat= -p "$pid" 2>/dev/null || true)
  [ -n "$stat" ] && [[ "$stat" != Z* ]]
}

stop_server() {
  local pid
  pid=$(server_pid)
  if [ -n "$pid" ] && running; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 600); do
      running || break
      sleep 0.05
    done
  fi
  rm -f "$DB_DIR/mysqld.pid"
}

port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

start_server() {
  local user_opt=()
  if [ "$(id -u)" -eq 0 ]; then user_opt=(--user=root); fi
  : >"$DB_DIR/error.log"
  # setsid: the server must not die with the shell or test that started it.
  setsid mariadbd --no-defaults "${user_opt[@]}" --datadir="$DB_DIR/data" \
    --socket="$DB_SOCKET" --port="$DB_PORT" --bind-address=127.0.0.1 \
    --pid-file="$DB_DIR/mysqld.pid" --log-error="$DB_DIR/error.log" \
    --skip-name-resolve --skip-log-bin --innodb-flush-log-at-trx-commit=2 \
    --innodb-buffer-pool-size=64M ${DB_EXTRA_OPTS:-} </dev/null >/dev/null 2>&1 &
  for _ in $(seq 1 400); do
    if mariadb-admin --no-defaults -uroot --socket="$DB_SOCKET" ping >/dev/null 2>&1; then
      return 0
    fi
    if grep -q "Do you already have another server running" "$DB_DIR/error.log" 2>/dev/null; then
      return 1
    fi
    sleep 0.05
  done
  return 1
}

write_state() {
  umask 077
  cat >"$state" <<STATE
DB_DIR='$DB_DIR'
DB_PORT='$DB_PORT'
DB_SOCKET='$DB_SOCKET'
DB_NAME='$DB_NAME'
DB_USER='$DB_USER'
DB_PASS='$DB_PASS'
ODBCINI='$DB_DIR/odbc.ini'
DB_READY='${1:-0}'
STATE
}

driver_library() {
  local lib
  for lib in /usr/lib/*/odbc/libmaodbc.so /usr/lib/odbc/libmaodbc.so /usr/lib64/libmaodbc.so; do
    [ -f "$lib" ] && { echo "$lib"; return; }
  done
  echo "MariaDB Unicode"
}

bootstrap() {
  DB_DIR=$(mktemp -d /tmp/tessard-db.XXXXXX)
  DB_SOCKET=$DB_DIR/mysqld.sock
  DB_NAME=kolva
  DB_USER=tessard
  DB_PASS=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  DB_PORT=
  # The state is on disk from here on, so that `destroy` finds the directory
  # (and any server already started) when the bootstrap is interrupted.
  write_state
  local user_opt=()
  if [ "$(id -u)" -eq 0 ]; then user_opt=(--user=root); fi
  mariadb-install-db --no-defaults "${user_opt[@]}" --datadir="$DB_DIR/data" \
    --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve \
    >"$DB_DIR/install.log" 2>&1
  local tries=0
  while :; do
    DB_PORT=$((20000 + RANDOM % 40000))
    write_state
    if ! port_in_use "$DB_PORT" && start_server; then break; fi
    stop_server
    tries=$((tries + 1))
    if [ $tries -ge 8 ]; then
      echo "throwaway-db: the server did not start; see $DB_DIR/error.log" >&2
      exit 1
    fi
  done
  mariadb --no-defaults -uroot --socket="$DB_SOCKET" <<SQL
CREATE DATABASE $DB_NAME CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE USER '$DB_USER'@'%' IDENTIFIED BY '$DB_PASS';
GRANT ALL ON $DB_NAME.* TO '$DB_USER'@'%';
GRANT PROCESS ON *.* TO '$DB_USER'@'%';
SQL
  mariadb --no-defaults -uroot --socket="$DB_SOCKET" "$DB_NAME" <"$here/db/schema.sql"
  cat >"$DB_DIR/odbc.ini" <<INI
[kolva]
Driver=$(driver_library)
Server=127.0.0.1
Port=$DB_PORT
Database=$DB_NAME
INI
  write_state 1
}

case "$cmd" in
  start)
    if [ -f "$state" ]; then
      # shellcheck disable=SC1090
      . "$state"
      if [ "${DB_READY:-1}" = 1 ] && [ -d "$DB_DIR/data" ]; then
        running || start_server || { echo "throwaway-db: restart failed; see $DB_DIR/error.log" >&2; exit 1; }
        exit 0
      fi
      # An interrupted bootstrap: remove what it left, then start afresh.
      stop_server
      case "$DB_DIR" in /tmp/tessard-db.*) rm -rf "$DB_DIR" ;; esac
    fi
    bootstrap
    ;;
  stop)
    [ -f "$state" ] || exit 0
    # shellcheck disable=SC1090
    . "$state"
    stop_server
    ;;
  destroy)
    [ -f "$state" ] || exit 0
    # shellcheck disable=SC1090
    . "$state"
    stop_server
    case "$DB_DIR" in /tmp/tessard-db.*) rm -rf "$DB_DIR" ;; esac
    rm -f "$state"
    ;;
  sql)
    # shellcheck disable=SC1090
    . "$state"
    shift 2
    MYSQL_PWD=$DB_PASS exec mariadb --no-defaults -u"$DB_USER" --socket="$DB_SOCKET" "$DB_NAME" "$@"
    ;;
  *)
    echo "usage: throwaway-db.sh start|stop|destroy|sql STATE" >&2
    exit 2
    ;;
esac
