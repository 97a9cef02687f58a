// Fuzzes the header decoder. The first input byte selects strict-checking
// mode (bit 0); the rest is the header. A header that decodes must give back
// the same four words when its fields are laid out again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/runtime/msg_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const int strict = data[0] & 1;
  std::vector<char> buf(data + 1, data + size);
  XDR x;
  xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
  ORNHeader h{};
  if (xdr_ORNHeaderWith(&x, &h, strict)) {
    unsigned int w[4];
    encodeHdr(w, &h);
    for (int i = 0; i < 4; ++i) {
      const auto *p = reinterpret_cast<const unsigned char *>(buf.data()) + 4 * i;
      const unsigned int want = (unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | p[3];
      if (w[i] != want) std::abort();
    }
    if (strict && !validateVekHeaderCheckSum(&h)) std::abort();
  }
  xdr_destroy(&x);
  return 0;
}
