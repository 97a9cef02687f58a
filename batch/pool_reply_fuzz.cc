// Fuzzes the pool reply decoder. Input: version byte, feature-bits byte,
// then the reply body. A body that decodes must encode again at the same
// version and decode to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "batch/pool_query.h"
#include "tests/support/reply_samples.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  ORNHeader h = vkb_samples::reply_header(data[0], data[1] & 3);
  std::vector<char> body(data + 2, data + size);
  guaranteedResourcePoolInfoReply r{};
  if (decode_guar_pool_reply(body.data(), static_cast<int>(body.size()), &h, &r) != 0) {
    if (r.ents != nullptr || r.numEnts != 0) std::abort();
    return 0;
  }
  // At version 34 and later the encoder always sends the extension block, so
  // only a reply that announced it can be compared after a round trip. The
  // block goes out byte for byte, whatever its size.
  const bool comparable = h.version < 34 || (h.reserved2 & 1);
  if (comparable) {
    ORNHeader h2 = h;
    char *again = nullptr;
    int len = 0;
    if (encode_guar_pool_reply(&h2, &r, &again, &len) != 0) std::abort();
    guaranteedResourcePoolInfoReply r2{};
    if (decode_guar_pool_reply(again, len, &h2, &r2) != 0) std::abort();
    if (vkb_samples::describe(r.ents, r.numEnts) != vkb_samples::describe(r2.ents, r2.numEnts)) std::abort();
    vkb_freeGuaranteedResourcePoolEntArray(r2.ents, r2.numEnts);
    std::free(again);
  }
  vkb_freeGuaranteedResourcePoolEntArray(r.ents, r.numEnts);
  return 0;
}
