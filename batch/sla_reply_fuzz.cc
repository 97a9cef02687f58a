// Fuzzes the service class reply decoder. Input: version byte, feature-bits
// byte, then the reply body. A body that decodes must encode again at the
// same version, and that encoding must decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tests/support/reply_samples.h"
#include "batch/sla_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  ORNHeader h = vkb_samples::reply_header(data[0], data[1] & 3);
  std::vector<char> body(data + 2, data + size);
  serviceClass *c = nullptr;
  int n = 0;
  if (decode_service_class_reply(body.data(), static_cast<int>(body.size()), &h, &c, &n) != 0) {
    if (c != nullptr || n != 0) std::abort();
    return 0;
  }
  ORNHeader h2 = h;
  char *again = nullptr;
  int len = 0;
  if (encode_service_class_reply(&h2, c, n, nullptr, &again, &len) != 0) std::abort();
  serviceClass *c2 = nullptr;
  int n2 = 0;
  if (decode_service_class_reply(again, len, &h2, &c2, &n2) != 0 || n2 != n) std::abort();
  free_service_class_array(c2, n2);
  std::free(again);
  free_service_class_array(c, n);
  return 0;
}
