// Feeds arbitrary bytes, as the metrics file an earlier run left, to the
// reader of its success time: the answer is a finite time or "none", never a
// read past the text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collector_runtime/run_metrics_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  for (int clusterid : {41, -1}) {
    const double t = vorn::run_metrics_testing::SuccessIn(text, clusterid);
    if (!(t == -1 || (std::isfinite(t) && t >= 0))) __builtin_trap();
  }
  return 0;
}
