// What the profiler's instrumentation costs. With the profiler off (the state
// every run of tessard is in) an instrumented call must cost no more than the
// plain call plus one flag test on entry and one on exit; the figure to read
// is BM_InstrumentedCallOff minus BM_PlainCall, per call (one enter/leave
// pair). BM_InstrumentedCallOn shows the price of a pair while profiling.
#include <benchmark/benchmark.h>

#include "base/runtime/func_profile.h"
#include "base/runtime/func_profile_testing.h"

namespace {

__attribute__((noinline)) int plain(int x) {
  benchmark::DoNotOptimize(x);
  return x + 1;
}

__attribute__((noinline)) int instrumented(int x) {
  VK_PROFILE_SCOPE("instrumented");
  benchmark::DoNotOptimize(x);
  return x + 1;
}

void BM_PlainCall(benchmark::State &state) {
  int x = 0;
  for (auto _ : state) x = plain(x);
  benchmark::DoNotOptimize(x);
}
BENCHMARK(BM_PlainCall);

void BM_InstrumentedCallOff(benchmark::State &state) {
  funcProfile_reset_();
  int x = 0;
  for (auto _ : state) x = instrumented(x);
  benchmark::DoNotOptimize(x);
}
BENCHMARK(BM_InstrumentedCallOff);

void quiet(int, const char *, ...) {}

void BM_InstrumentedCallOn(benchmark::State &state) {
  funcProfileSettings settings;
  if (funcProfile_parseConfig("y", &settings, nullptr) != 0 || funcProfile_init(&settings, quiet) != 0) {
    state.SkipWithError("the profiler does not switch on");
    return;
  }
  int x = 0;
  for (auto _ : state) x = instrumented(x);
  benchmark::DoNotOptimize(x);
  funcProfile_reset_();
}
BENCHMARK(BM_InstrumentedCallOn);

}  // namespace

BENCHMARK_MAIN();
