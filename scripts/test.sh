#!/usr/bin/env bash
# Checks that includes point downward, installs what the project needs,
# checks that gcc builds it without warnings and that the Debian package made
# from that build is sound, runs the profiler's tests under ThreadSanitizer,
# builds it with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang, warnings as errors, fuzz targets on) and
# runs every test: unit tests, fuzz targets for a few seconds each, and the
# integration tests against throwaway MariaDB servers they start themselves.
set -euo pipefail
cd "$(dirname "$0")/.."

# Includes must point downward (collector -> collector_runtime; batch ->
# base/protocol -> base/runtime) before anything is built.
scripts/check-layering.sh

scripts/install-deps.sh

# The code must stay warning-free under gcc as well: build it once there
# (no sanitizers, benchmarks included) before the instrumented build runs.
gcc_build=${GCC_BUILD_DIR:-build-test-gcc}
CC=gcc CXX=g++ cmake -S . -B "$gcc_build" -DCMAKE_BUILD_TYPE=Release \
  -DVEK_WERROR=ON -DVEK_BENCH=ON >/dev/null
cmake --build "$gcc_build" -j"$(nproc)"
# The Debian package is made from this build (no sanitizers): lintian, then
# the package unpacked into a scratch root.
scripts/check-dist.sh package "$gcc_build"

# The function profiler runs a thread beside the caller: its tests run once
# more under ThreadSanitizer, in a small build of their own (it cannot share a
# build with AddressSanitizer).
tsan_build=${TSAN_BUILD_DIR:-build-test-tsan}
CC=clang CXX=clang++ cmake -S . -B "$tsan_build" -DCMAKE_BUILD_TYPE=Debug \
  -DVEK_TSAN=ON -DVEK_WERROR=ON -DVEK_BENCH=OFF >/dev/null
cmake --build "$tsan_build" -j"$(nproc)" --target func_profile_tsan_tests
TSAN_OPTIONS=halt_on_error=1 "$tsan_build/base/runtime/func_profile_tsan_tests"

build=${BUILD_DIR:-build-test}
export CC=clang CXX=clang++
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug \
  -DVEK_SANITIZE=ON -DVEK_FUZZ=ON -DVEK_WERROR=ON -DVEK_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
