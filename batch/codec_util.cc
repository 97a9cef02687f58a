/*
 * Implements the shared string helpers: encoding writes a null text as empty, XDR_FREE releases
 * and clears it, and decoding checks the length against the bytes left before allocating it plus a
 * terminator.
 */
#include "batch/codec_util.h"

#include <cstdlib>
#include <cstring>

namespace vkb_codec {

bool_t string(XDR *xdrs, char **text) {
  if (xdrs->x_op == XDR_ENCODE) {
    char empty[] = "";
    char *p = *text != nullptr ? *text : empty;
    return xdr_string(xdrs, &p, static_cast<u_int>(std::strlen(p)));
  }
  if (xdrs->x_op == XDR_FREE) {
    std::free(*text);
    *text = nullptr;
    return TRUE;
  }
  *text = nullptr;
  u_int n = 0;
  if (!xdr_u_int(xdrs, &n)) return FALSE;
  // Rejects a length the stream cannot hold before any allocation.
  if (n > xdr_bytes_left(xdrs)) return FALSE;
  char *buf = static_cast<char *>(decode_calloc(static_cast<size_t>(n) + 1, 1));
  if (buf == nullptr) return FALSE;
  if (!xdr_opaque(xdrs, buf, n)) {
    std::free(buf);
    return FALSE;
  }
  *text = buf;
  return TRUE;
}

bool_t string_list(XDR *xdrs, int *count, char ***list) {
  // Four bytes minimum per entry: each string carries its length word.
  if (!counted_array(xdrs, count, list, 4)) return FALSE;
  for (int i = 0; i < *count; ++i) {
    if (!string(xdrs, &(*list)[i])) return FALSE;
  }
  return TRUE;
}

void free_string_list(int *count, char ***list) {
  if (*list != nullptr) {
    for (int i = 0; i < *count; ++i) std::free((*list)[i]);
    std::free(*list);
  }
  *list = nullptr;
  *count = 0;
}

}  // namespace vkb_codec
