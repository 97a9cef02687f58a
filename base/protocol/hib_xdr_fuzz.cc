// Fuzzes the decoders of the load information daemon's replies. The first
// input byte selects the decoder; the rest is the reply body. A body that
// decodes must encode again and decode to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/protocol/hib_xdr.h"

namespace {

// Pairs a decode routine with the function that frees what it allocated; the entry is null for
// records decoded into fixed storage, which have nothing to free.
struct Decoder {
  vekXdrProc proc;
  void (*release)(void *);
};

const Decoder kDecoders[] = {
    {xdr_hibClusterName, nullptr},
    {xdr_masterInfo, nullptr},
    {xdr_hibClusterInfoReply,
     [](void *p) { freeHibClusterInfoReply(static_cast<hibClusterInfoReply *>(p)); }},
    {xdr_hibClusterList, [](void *p) { freeHibClusterList(static_cast<hibClusterList *>(p)); }},
    {xdr_hibLoadReply, [](void *p) { freeHibLoadReply(static_cast<hibLoadReply *>(p)); }},
    {xdr_hibConfReply, [](void *p) { freeHibConfReply(static_cast<hibConfReply *>(p)); }},
};

// One object large enough for any of the six records, so whichever decoder the first byte picks
// can decode into it.
union Body {
  char name[HIB_CLUSTERNAME_BUF];
  masterInfo master;
  hibClusterInfoReply info;
  hibClusterList list;
  hibLoadReply load;
  hibConfReply conf;
};

// Runs proc once over n bytes in direction op with a zeroed header and stores the stream position
// in used even when proc fails; for encoding that position is the number of bytes written.
bool Run(vekXdrProc proc, char *bytes, size_t n, Body *out, xdr_op op, size_t *used) {
  XDR x;
  xdrmem_create(&x, bytes, static_cast<u_int>(n), op);
  ORNHeader hdr{};
  const bool ok = proc(&x, out, &hdr) != 0;
  *used = XDR_GETPOS(&x);
  xdr_destroy(&x);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // The selector byte is taken modulo the six entries; for example 7 picks entry 1,
  // xdr_masterInfo.
  const Decoder &d = kDecoders[data[0] % (sizeof kDecoders / sizeof kDecoders[0])];
  std::vector<char> in(data + 1, data + size);
  Body first{};
  size_t used = 0;
  if (!Run(d.proc, in.data(), in.size(), &first, XDR_DECODE, &used)) return 0;

  // From here a record that decoded must encode, decode and encode again, so every failure aborts;
  // the encode buffer gets 64 bytes of room beyond the input size.
  std::vector<char> again(in.size() + 64);
  size_t encoded = 0;
  if (!Run(d.proc, again.data(), again.size(), &first, XDR_ENCODE, &encoded)) std::abort();
  Body second{};
  // Only the bytes actually encoded are decoded, so trailing buffer space cannot be read.
  if (!Run(d.proc, again.data(), encoded, &second, XDR_DECODE, &used)) std::abort();
  std::vector<char> third(encoded + 64);
  size_t encoded2 = 0;
  if (!Run(d.proc, third.data(), third.size(), &second, XDR_ENCODE, &encoded2)) std::abort();
  // Both encodings must have the same length and the same bytes.
  if (encoded2 != encoded || std::memcmp(again.data(), third.data(), encoded) != 0) std::abort();
  // Both records are freed only after their encodings are compared.
  if (d.release != nullptr) {
    d.release(&first);
    d.release(&second);
  }
  return 0;
}
