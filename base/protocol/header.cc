// The configured strict-checking decision, and the framing and reading of
// whole messages with their credential, over the pure header codec.
#include "base/protocol/header.h"

#include "base/protocol/auth.h"
#include "base/protocol/conf_params.h"
#include "base/protocol/header_testing.h"
#include "base/runtime/strutil.h"
#include "base/runtime/vkerrno.h"
#include "base/runtime/vklog.h"

namespace {

// Process-wide decision, made on first use and kept (-1: not yet decided).
int strict_mode = -1;

}  // namespace

extern "C" {

bool_t xdr_ORNHeader(XDR *xdrs, struct ORNHeader *hdr) {
  return xdr_ORNHeaderWith(xdrs, hdr, isVekSecureDaemon());
}

bool_t xdr_VEKHeader(XDR *xdrs, struct ORNHeader *hdr) {
  return xdr_VEKHeaderWith(xdrs, hdr, isVekSecureDaemon());
}

int isVekSecureDaemon(void) {
  if (strict_mode < 0) {
    // A key written as "VEK_STRICT_CHECKING=" has a value, the empty one,
    // and that value decides (strict mode off): only an absent key leaves
    // the decision to VEK_SECURE_COMM. Peers read the key the same way, and
    // the header length must match theirs.
    const char *v = vekParams[VP_VEK_STRICT_CHECKING].value;
    if (v == nullptr) v = vekParams[VP_VEK_SECURE_COMM].value;
    strict_mode = vk_equalsNoCase(v, "y") ? 1 : 0;
    vk_syslog(LOG_DEBUG, "%s", strict_mode ? "VEK uses strict checking" : "VEK uses normal communication");
  }
  return strict_mode;
}

int getVekHeaderLen(void) { return vekHeaderLenFor(isVekSecureDaemon()); }

bool_t xdr_encodeMsg_ORN(XDR *xdrs, void *body, struct ORNHeader *hdr, vekXdrProc bodyProc,
                         int options, struct vekAuth *auth) {
  const unsigned int hdrLen = static_cast<unsigned int>(getVekHeaderLen());
  if (!XDR_SETPOS(xdrs, hdrLen)) return FALSE;
  hdr->version = VEK_XDR_VERSION;
  if (auth != nullptr && !xdr_vekAuth(xdrs, auth, hdr)) return FALSE;
  if (body != nullptr && bodyProc != nullptr && !bodyProc(xdrs, body, hdr)) return FALSE;
  const unsigned int end = XDR_GETPOS(xdrs);
  if (!(options & VEK_ENCMSG_KEEP_LENGTH)) hdr->length = end - hdrLen;
  if (!XDR_SETPOS(xdrs, 0)) return FALSE;
  if (!xdr_ORNHeader(xdrs, hdr)) return FALSE;
  return XDR_SETPOS(xdrs, end);
}

int readDecodeHdr_(int s, char *buf, vekReadProc readFunc, XDR *xdrs, struct ORNHeader *hdr) {
  return readDecodeHdrWith_(s, buf, readFunc, xdrs, hdr, isVekSecureDaemon());
}

int readDecodeMsg_(int s, char *buf, struct ORNHeader *hdr, vekReadProc readFunc, XDR *xdrs,
                   void *body, vekXdrProc bodyProc, struct vekAuth *auth) {
  // The announced length is read as an int: a header claiming more than that
  // cannot be a message of ours.
  if (hdr->length > 0x7fffffffu) {
    vkerrno = VKE_BAD_XDR;
    return -1;
  }
  const int len = static_cast<int>(hdr->length);
  if (vk_readFully(s, buf, len, readFunc) != len) {
    vkerrno = VKE_MSG_SYS;
    return -2;
  }
  if (auth != nullptr && !xdr_vekAuth(xdrs, auth, hdr)) {
    vkerrno = VKE_BAD_XDR;
    return -1;
  }
  if (bodyProc != nullptr && !bodyProc(xdrs, body, hdr)) {
    vkerrno = VKE_BAD_XDR;
    return -1;
  }
  return 0;
}

void vek_set_strict_checking_for_testing(int mode) { strict_mode = mode < 0 ? -1 : (mode ? 1 : 0); }

}  // extern "C"
