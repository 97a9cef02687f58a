// The cluster file reader on arbitrary text: it must accept or refuse with a
// message, never crash, and the line index must cope with text that is not
// JSON at all.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/cluster_sim/cluster_model.h"
#include "tools/cluster_sim/json_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  vek_sim::Cluster c;
  std::string error;
  if (!vek_sim::load_cluster_text(text, "fuzz", &c, &error) && error.empty()) __builtin_trap();
  vek_sim::index_json_lines(text);
  return 0;
}
