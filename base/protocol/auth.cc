// Codec of the request credential.
#include "base/protocol/auth.h"

#include <cstdlib>
#include <cstring>

#include "base/protocol/xdr_frame.h"

namespace {

static_assert(sizeof(enum_t) == sizeof(int), "credential kind is carried as an XDR enum");

bool_t xdr_auth_value(XDR *xdrs, void *value, struct ORNHeader *, void *) {
  return xdr_int(xdrs, static_cast<int *>(value));
}

// F(x) of the size bound: x rounded down to a multiple of 4.
int floor4(int x) { return x / 4 * 4; }

}  // namespace

extern "C" {

int vek_auth_has_block(int kind) { return kind == 2 || kind == 3 || kind == 4; }

void free_vek_auth_data(struct vekAuth *auth) {
  if (auth == nullptr || !vek_auth_has_block(auth->kind)) return;
  std::free(auth->k.block.data);
  auth->k.block.data = nullptr;
  auth->k.block.len = 0;
}

bool_t xdr_vekAuth(XDR *xdrs, struct vekAuth *auth, struct ORNHeader *hdr) {
  if (xdrs->x_op == XDR_FREE) {
    free_vek_auth_data(auth);
    return TRUE;
  }
  const bool decoding = xdrs->x_op == XDR_DECODE;
  if (!xdr_int(xdrs, &auth->uid) || !xdr_int(xdrs, &auth->gid)) return FALSE;

  // The field holds 39 bytes and the terminating NUL; a longer name from the
  // wire would not fit, and an unterminated one must not be sent.
  if (!decoding && strnlen(auth->userName, VEK_AUTH_NAME_SIZE) >= VEK_AUTH_NAME_SIZE) return FALSE;
  char *name = auth->userName;
  if (!xdr_string(xdrs, &name, VEK_AUTH_NAME_SIZE - 1)) return FALSE;

  if (!xdr_enum(xdrs, reinterpret_cast<enum_t *>(&auth->kind))) return FALSE;

  if (vek_auth_has_block(auth->kind)) {
    if (decoding) auth->k.block.data = nullptr;
    if (!xdr_int(xdrs, &auth->k.block.len)) return FALSE;
    if (auth->k.block.len < 0) return FALSE;
    if (decoding && !xdr_count_fits(xdrs, auth->k.block.len, 1)) return FALSE;
    u_int count = static_cast<u_int>(auth->k.block.len);
    if (!xdr_bytes(xdrs, &auth->k.block.data, &count, count)) {
      if (decoding) free_vek_auth_data(auth);
      return FALSE;
    }
    if (count != static_cast<u_int>(auth->k.block.len)) {  // the two counts disagree
      if (decoding) free_vek_auth_data(auth);
      return FALSE;
    }
  } else {
    if (!xdr_arrayElement(xdrs, &auth->k.value, hdr, xdr_auth_value, nullptr)) return FALSE;
  }

  if (decoding) {
    if (hdr != nullptr && hdr->version < VEK_VER_AUTH_OPTIONS) {
      auth->options = -1;  // older peers send no options word
      return TRUE;
    }
    if (!xdr_int(xdrs, &auth->options)) {
      free_vek_auth_data(auth);
      return FALSE;
    }
    return TRUE;
  }
  int options = auth->options | 2;
  return xdr_int(xdrs, &options);
}

int xdr_vekAuthSize(struct vekAuth *auth) {
  if (auth == nullptr) return 0;
  const int n = static_cast<int>(strnlen(auth->userName, VEK_AUTH_NAME_SIZE));
  if (vek_auth_has_block(auth->kind)) {
    const int m = auth->k.block.len > 0 ? auth->k.block.len : 0;
    return floor4(n) + 28 + 8 + floor4(m) + 4 + 8;
  }
  return floor4(n) + 28 + 8 + 8;
}

}  // extern "C"
