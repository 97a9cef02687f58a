#!/usr/bin/env bash
# Runs one libFuzzer target for a few seconds. New inputs go to a scratch
# directory; the seed corpus in the repository is only read. A crashing input
# is kept in the working directory (the build tree) for reproduction.
set -euo pipefail
fuzzer=$1 seeds=$2 seconds=${3:-10}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
args=("$scratch")
[ -d "$seeds" ] && args+=("$seeds")
"$fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$PWD/$(basename "$fuzzer")-" "${args[@]}"
