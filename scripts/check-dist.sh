#!/usr/bin/env bash
# Checks what an administrator gets from a build directory.
#
#   scripts/check-dist.sh install BUILD_DIR
#     cmake --install into a scratch DESTDIR (prefix /usr): the files and their
#     modes, configuration kept on a second install, manual pages and units.
#   scripts/check-dist.sh package BUILD_DIR
#     cpack -G DEB (use a build without sanitizers), lintian without errors,
#     the control data, then the package unpacked into a scratch root: the
#     program answers -V with the project's version, manual pages and units.
#
# Manual pages must render without warnings (groff -ww, mandoc -Tlint,
# man -l); the units must pass systemd-analyze verify without a message.
set -euo pipefail

mode=${1:?usage: check-dist.sh install|package BUILD_DIR}
build=$(cd "${2:?usage: check-dist.sh install|package BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project(tessard VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")

scratch=$(mktemp -d /tmp/tessard-dist.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "check-dist: $*" >&2
  exit 1
}

# The mode and type of a path, as "stat -c %A" shows them.
expect_mode() {
  local path=$1 want=$2 got
  [ -e "$path" ] || fail "missing: ${path#"$root"}"
  got=$(stat -c %A "$path")
  [ "$got" = "$want" ] || fail "${path#"$root"}: mode $got, want $want"
}

# Manual pages of an installed tree render without a single warning.
check_manpages() {
  local page text msgs
  for page in "$root/usr/share/man/man1/tessard.1.gz" "$root/usr/share/man/man5/vorn.conf.5.gz"; do
    expect_mode "$page" -rw-r--r--
    msgs=$(zcat "$page" | groff -ww -man -z 2>&1) || fail "groff failed on $page"
    [ -z "$msgs" ] || fail "groff warns on ${page#"$root"}: $msgs"
    msgs=$(zcat "$page" | mandoc -Tlint 2>&1) || fail "mandoc -Tlint on ${page#"$root"}: $msgs"
    msgs=$(MANWIDTH=80 man -l --warnings=w "$page" 2>&1 >/dev/null) || fail "man -l failed on $page"
    [ -z "$msgs" ] || fail "man -l warns on ${page#"$root"}: $msgs"
    text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
    grep -q 'EXIT STATUS\|KEYS' <<<"$text" || fail "${page#"$root"} renders without its sections"
  done
}

# The units verify cleanly; ExecStart points at the installed tree's program
# (systemd-analyze checks that it is executable), and the man: links resolve
# against the tree's manual pages.
check_units() {
  local unitdir=$root/lib/systemd/system v=$scratch/verify msgs
  expect_mode "$unitdir/tessard@.service" -rw-r--r--
  expect_mode "$unitdir/tessard@.timer" -rw-r--r--
  grep -qx 'ExecStart=/usr/bin/tessard -C %i' "$unitdir/tessard@.service" || fail "ExecStart does not run /usr/bin/tessard"
  mkdir -p "$v"
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unitdir/tessard@.service" >"$v/tessard@.service"
  cp "$unitdir/tessard@.timer" "$v/"
  msgs=$(cd "$v" && MANPATH=$root/usr/share/man systemd-analyze verify ./tessard@.service ./tessard@.timer 2>&1) ||
    fail "systemd-analyze verify: $msgs"
  [ -z "$msgs" ] || fail "systemd-analyze verify: $msgs"
}

check_tree() {
  expect_mode "$root/usr/bin/tessard" -rwxr-xr-x
  expect_mode "$root/etc/vorn.conf" -rw-------
  expect_mode "$root/etc/tessard/vek.conf" -rw-r--r--
  expect_mode "$root/etc/logrotate.d/tessard" -rw-r--r--
  local doc
  for doc in README.md operations.md schema.sql grants.sql copyright changelog.gz; do
    expect_mode "$root/usr/share/doc/tessard/$doc" -rw-r--r--
  done
  # The cluster simulator and the example cluster files, where the tree has them.
  if [ -n "$(find "$build/tools" -name vek-sim -type f -perm -u+x 2>/dev/null)" ]; then
    expect_mode "$root/usr/bin/vek-sim" -rwxr-xr-x
  fi
  if [ -d "$here/examples" ]; then
    [ -d "$root/usr/share/doc/tessard/examples" ] || fail "examples/ is not installed"
  fi
  out=$("$root/usr/bin/tessard" -V) || fail "tessard -V failed"
  grep -q "^Tessard $version " <<<"$out" || fail "tessard -V does not name version $version: $out"
  check_manpages
  check_units
}

# The files the installation copies must be current.
cmake --build "$build" --target tessard tessard_dist_files >/dev/null

case "$mode" in
  install)
    root=$scratch/root
    DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
    check_tree
    # A second install keeps the administrator's configuration.
    echo "DB_Host db.example.org" >>"$root/etc/vorn.conf"
    echo "VEK_CONFDIR=/srv/cluster" >>"$root/etc/tessard/vek.conf"
    DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
    grep -qx 'DB_Host db.example.org' "$root/etc/vorn.conf" || fail "a second install replaced /etc/vorn.conf"
    grep -qx 'VEK_CONFDIR=/srv/cluster' "$root/etc/tessard/vek.conf" || fail "a second install replaced vek.conf"
    ;;
  package)
    (cd "$build" && cpack -G DEB -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1) || {
      cat "$scratch/cpack.log" >&2
      fail "cpack failed"
    }
    deb=$(ls "$scratch"/pkg/tessard_"$version"_*.deb)
    lintian --fail-on error "$deb" >"$scratch/lintian.log" 2>&1 || {
      cat "$scratch/lintian.log" >&2
      fail "lintian reports errors"
    }
    # Depends names the package of every shared library the program loads
    # (the ODBC driver manager, libtirpc, libmd when linked, ...), the
    # MariaDB ODBC driver the driver manager loads, and adduser for postinst.
    depends=$(dpkg-deb -f "$deb" Depends)
    needed=$(readelf -d "$build/collector/tessard" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
      while read -r soname; do dpkg -S "*/$soname" | head -n1 | cut -d: -f1; done | sort -u)
    [ -n "$needed" ] || fail "no library packages found for the program"
    for dep in $needed odbc-mariadb adduser libodbc2 libtirpc3; do
      grep -q "\b$dep\b" <<<"$depends" || fail "Depends lacks $dep: $depends"
    done
    dpkg-deb -e "$deb" "$scratch/control"
    for f in /etc/vorn.conf /etc/tessard/vek.conf /etc/logrotate.d/tessard; do
      grep -qx "$f" "$scratch/control/conffiles" || fail "$f is not a conffile"
    done
    for script in postinst prerm postrm; do
      expect_mode "$scratch/control/$script" -rwxr-xr-x
      sh -n "$scratch/control/$script" || fail "$script does not parse"
    done
    grep -q 'adduser --system' "$scratch/control/postinst" || fail "postinst creates no system user"
    # Owners in the archive are root; postinst hands vorn.conf to tessard.
    dpkg-deb -c "$deb" | awk '$2 != "root/root" { bad = 1; print } END { exit bad }' ||
      fail "files not owned by root in the archive"
    root=$scratch/root
    dpkg -x "$deb" "$root"
    check_tree
    echo "check-dist: $(basename "$deb") is lintian clean of errors; $(grep -c . "$scratch/lintian.log" || true) lintian notes"
    ;;
  *)
    fail "unknown mode $mode"
    ;;
esac
echo "check-dist: $mode checks passed"
