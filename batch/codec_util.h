#ifndef VEK_BATCH_CODEC_UTIL_H
#define VEK_BATCH_CODEC_UTIL_H

// Building blocks shared by the batch reply codecs. Every routine works in
// both directions of a memory stream; decoding never allocates more than the
// bytes left in the stream can justify, and allocates through decode_calloc
// so that an allocation failure is told apart from a malformed reply.

#include <rpc/types.h>
#include <rpc/xdr.h>

#include "base/protocol/xdr_frame.h"
#include "batch/decode_alloc.h"

namespace vkb_codec {

// A heap string. Encoding writes a null text as the empty string; decoding
// allocates length + 1 bytes after checking the length against the bytes
// left.
bool_t string(XDR *xdrs, char **text);

// Reads (or writes) a count and, when decoding, allocates a zeroed array of
// that many elements, each of which occupies at least minWire bytes on the
// wire. A count below 1 gives no array. Negative counts and counts the
// remaining bytes cannot hold fail.
template <typename T>
bool_t counted_array(XDR *xdrs, int *count, T **array, unsigned int minWire) {
  if (!xdr_int(xdrs, count)) return FALSE;
  if (xdrs->x_op != XDR_DECODE) return *count < 1 || *array != nullptr;
  *array = nullptr;
  if (*count < 0) return FALSE;
  if (*count == 0) return TRUE;
  if (!xdr_count_fits(xdrs, *count, minWire)) return FALSE;
  *array = static_cast<T *>(decode_calloc(static_cast<size_t>(*count), sizeof(T)));
  return *array != nullptr;
}

// A count followed by that many strings.
bool_t string_list(XDR *xdrs, int *count, char ***list);

// Releases a string list of count entries and clears it.
void free_string_list(int *count, char ***list);

}  // namespace vkb_codec

#endif
