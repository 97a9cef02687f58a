#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds, tests and benchmarks with.
# Idempotent and quick when everything is already there: apt is only touched
# for packages that are missing.
set -euo pipefail

packages=(
  cmake make g++ pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev
  unixodbc unixodbc-dev odbc-mariadb
  mariadb-server mariadb-client
  libtirpc-dev libmd-dev
  nlohmann-json3-dev
  procps time bc
  groff-base man-db mandoc systemd dpkg-dev lintian
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The server package may start a system instance; the project never uses it.
if command -v systemctl >/dev/null 2>&1; then "${sudo_cmd[@]}" systemctl stop mariadb 2>/dev/null || true; fi
