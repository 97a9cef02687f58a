// Small XDR building blocks shared by the message codecs: the
// length-prefixed element, the self-sizing string, addresses and ports, and
// the bounds checks every decoder applies to counts from the wire.
//
// All decode streams of this library are XDR memory streams; for those the
// stream's x_handy is the number of bytes left and x_private the read
// position, which is what the bounds checks and the element window use.
#include "base/protocol/xdr_frame.h"

#include <cstdlib>
#include <cstring>

extern "C" {

unsigned int xdr_bytes_left(XDR *xdrs) { return xdrs->x_handy; }

int xdr_count_fits(XDR *xdrs, int count, unsigned int minBytes) {
  if (count < 0) return 0;
  return static_cast<unsigned long long>(count) * minBytes <= xdr_bytes_left(xdrs) ? 1 : 0;
}

bool_t xdr_arrayElement(XDR *xdrs, void *data, struct ORNHeader *hdr, vekXdrElemProc elemProc,
                        void *extra) {
  if (xdrs->x_op == XDR_ENCODE) {
    const unsigned int start = XDR_GETPOS(xdrs);
    if (!XDR_SETPOS(xdrs, start + 4)) return FALSE;
    if (!elemProc(xdrs, data, hdr, extra)) return FALSE;
    const unsigned int end = XDR_GETPOS(xdrs);
    int len = static_cast<int>(end - start);  // counts the length word itself
    if (!XDR_SETPOS(xdrs, start) || !xdr_int(xdrs, &len)) return FALSE;
    return XDR_SETPOS(xdrs, end);
  }
  if (xdrs->x_op == XDR_DECODE) {
    int len = 0;
    if (!xdr_int(xdrs, &len)) return FALSE;
    if (len < 4 || static_cast<unsigned int>(len - 4) > xdr_bytes_left(xdrs)) return FALSE;
    const unsigned int inner = static_cast<unsigned int>(len - 4);
    // Decode the element from a window of exactly its own bytes: the element
    // routine cannot run past the frame, and whatever it leaves unread
    // (fields of a newer peer) is skipped when the outer stream moves on.
    char *window = static_cast<char *>(xdrs->x_private);
    const unsigned int after = XDR_GETPOS(xdrs) + inner;
    XDR sub;
    xdrmem_create(&sub, window, inner, XDR_DECODE);
    const bool_t ok = elemProc(&sub, data, hdr, extra);
    XDR_DESTROY(&sub);
    if (!ok) return FALSE;
    return XDR_SETPOS(xdrs, after);
  }
  return elemProc(xdrs, data, hdr, extra);
}

bool_t xdr_var_string(XDR *xdrs, char **text) {
  switch (xdrs->x_op) {
    case XDR_ENCODE: {
      if (*text == nullptr) return FALSE;
      const size_t n = std::strlen(*text);
      if (n > 0xfffffff0u) return FALSE;
      return xdr_string(xdrs, text, static_cast<u_int>(n));
    }
    case XDR_DECODE: {
      *text = nullptr;
      unsigned int n = 0;
      if (!xdr_u_int(xdrs, &n)) return FALSE;
      if (n > xdr_bytes_left(xdrs)) return FALSE;  // never allocate beyond the message
      char *buf = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
      if (buf == nullptr) return FALSE;
      if (!xdr_opaque(xdrs, buf, n)) {
        std::free(buf);
        return FALSE;
      }
      buf[n] = '\0';
      *text = buf;
      return TRUE;
    }
    case XDR_FREE:
      std::free(*text);
      *text = nullptr;
      return TRUE;
  }
  return FALSE;
}

bool_t xdr_address(XDR *xdrs, struct in_addr *addr) {
  if (xdrs->x_op == XDR_DECODE) std::memset(addr, 0, sizeof *addr);
  return xdr_opaque(xdrs, reinterpret_cast<char *>(&addr->s_addr), 4);
}

bool_t xdr_portno(XDR *xdrs, in_port_t *port) {
  if (xdrs->x_op == XDR_DECODE) *port = 0;
  return xdr_opaque(xdrs, reinterpret_cast<char *>(port), 2);
}

}  // extern "C"
