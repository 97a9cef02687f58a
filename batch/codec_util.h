#ifndef VEK_BATCH_CODEC_UTIL_H
#define VEK_BATCH_CODEC_UTIL_H

// Building blocks shared by the batch reply codecs. Every routine works in
// both directions of a memory stream; decoding never allocates more than the
// bytes left in the stream can justify, and allocates through decode_calloc
// so that an allocation failure is told apart from a malformed reply.

#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstddef>
#include <cstdlib>

#include "base/protocol/xdr_frame.h"
#include "batch/decode_alloc.h"

namespace vkb_codec {

// xdr_int for a field reached by reference.
inline bool_t xdr_int_ref(XDR *xdrs, int &v) { return xdr_int(xdrs, &v); }

// A heap string. Encoding writes a null text as the empty string; decoding
// allocates length + 1 bytes after checking the length against the bytes
// left.
bool_t string(XDR *xdrs, char **text);

// Reads (or writes) a count and, when decoding, allocates a zeroed array of
// that many elements, each of which occupies at least minWire bytes on the
// wire. A count of 0 or less allocates nothing: a negative count from the
// wire is read as 0 and decoding goes on. Only a count the remaining bytes
// cannot hold fails.
template <typename T>
bool_t counted_array(XDR *xdrs, int *count, T **array, unsigned int minWire) {
  if (!xdr_int(xdrs, count)) return FALSE;
  if (xdrs->x_op != XDR_DECODE) return *count < 1 || *array != nullptr;
  *array = nullptr;
  if (*count <= 0) {
    *count = 0;
    return TRUE;
  }
  if (!xdr_count_fits(xdrs, *count, minWire)) return FALSE;
  *array = static_cast<T *>(decode_calloc(static_cast<size_t>(*count), sizeof(T)));
  return *array != nullptr;
}

// Encodes into a heap buffer that grows until the encoding fits. encode is
// called with a fresh encode stream each time and returns true on success.
// Gives 0 with *body (free()) and *bodyLen, or -1 when the encoding fails
// for another reason than space or memory runs out.
template <typename Fn>
int encode_growing(Fn encode, char **body, int *bodyLen) {
  *body = nullptr;
  *bodyLen = 0;
  for (size_t cap = 4096; cap <= (size_t{1} << 31); cap *= 2) {
    char *buf = static_cast<char *>(std::malloc(cap));
    if (buf == nullptr) return -1;
    XDR x;
    xdrmem_create(&x, buf, static_cast<u_int>(cap - 1), XDR_ENCODE);
    if (encode(&x)) {
      *bodyLen = static_cast<int>(XDR_GETPOS(&x));
      *body = buf;
      return 0;
    }
    const unsigned int reached = XDR_GETPOS(&x);
    std::free(buf);
    if (reached < cap / 2) return -1;  // not for lack of space
  }
  return -1;
}

// A count followed by that many strings.
bool_t string_list(XDR *xdrs, int *count, char ***list);

// Releases a string list of count entries and clears it.
void free_string_list(int *count, char ***list);

}  // namespace vkb_codec

#endif
