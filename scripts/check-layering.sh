#!/usr/bin/env bash
# Fails when an #include points upward. The layers, lowest first:
#   base/runtime < base/protocol < batch < collector_runtime < collector
# A file may include its own layer and the ones below it. The libraries
# (base/, batch/) therefore never include collector code. tests/, tools/ and
# bench/ may include anything; test code inside a layer (*_test.cc,
# *_fuzz.cc, *_test_util.h) may also include the shared test support in
# tests/support/.
set -euo pipefail
cd "$(dirname "$0")/.."

rank() {
  case "$1" in
    base/runtime/*) echo 1 ;;
    base/protocol/*) echo 2 ;;
    batch/*) echo 3 ;;
    collector_runtime/*) echo 4 ;;
    collector/*) echo 5 ;;
    tests/* | tools/* | bench/*) echo 9 ;;
    *) echo 0 ;;
  esac
}

is_test_code() {
  case "$1" in
    *_test.cc | *_fuzz.cc | *_test_util.h) return 0 ;;
    *) return 1 ;;
  esac
}

status=0
while IFS= read -r file; do
  from=$(rank "$file")
  [ "$from" -ge 9 ] && continue
  while IFS=: read -r line target; do
    to=$(rank "$target")
    [ "$to" -eq 0 ] && continue  # system or generated header
    if [ "$to" -le "$from" ]; then continue; fi
    if [ "$to" -eq 9 ] && is_test_code "$file" && [[ "$target" == tests/support/* ]]; then continue; fi
    echo "$file:$line: includes $target from a higher layer" >&2
    status=1
  done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
           sed -E 's/^([0-9]+):[^"]*"([^"]*)".*/\1:\2/' || true)
done < <(find base batch collector_runtime collector -type f \( -name '*.h' -o -name '*.cc' \) | sort)

if [ "$status" -ne 0 ]; then
  echo "check-layering: includes must point downward" >&2
fi
exit "$status"
