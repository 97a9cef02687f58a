// Message header codec, strict-checking decision, reference numbers, and the
// framing and reading of whole messages.
#include "base/protocol/header.h"

#include <strings.h>
#include <unistd.h>

#include "base/protocol/auth.h"
#include "base/protocol/conf_params.h"
#include "base/runtime/vkerrno.h"
#include "base/runtime/vklog.h"

namespace {

// Process-wide decisions, made on first use and kept (-1: not yet decided).
int strict_mode = -1;
// Reference-number counter, seeded on first use.
short ref_counter = 0;
bool ref_seeded = false;

// One implementation for both entry points; only the debug wording differs.
enum class HeaderEntry { orn, vek };

bool_t xdr_header(XDR *xdrs, struct ORNHeader *hdr, HeaderEntry entry) {
  unsigned int w[4];
  if (xdrs->x_op == XDR_ENCODE) {
    hdr->version = VEK_XDR_VERSION;
    encodeHdr(w, hdr);
    for (unsigned int &word : w) {
      if (!xdr_u_int(xdrs, &word)) return FALSE;
    }
    if (isVekSecureDaemon()) {
      crtVekHeaderCheckSum(hdr);
      if (!xdr_u_int(xdrs, &hdr->extra) || !xdr_u_int(xdrs, &hdr->checksum)) return FALSE;
    }
    return TRUE;
  }
  if (xdrs->x_op == XDR_DECODE) {
    for (unsigned int &word : w) {
      if (!xdr_u_int(xdrs, &word)) return FALSE;
    }
    hdr->opCode = static_cast<short>(w[0] >> 16);
    hdr->refCode = static_cast<unsigned short>(w[0] & 0xffff);
    hdr->version = static_cast<unsigned char>(w[1] >> 24);
    hdr->reserved = static_cast<unsigned char>((w[1] >> 16) & 0xff);
    hdr->reserved2 = static_cast<short>(w[1] & 0xffff);
    hdr->length = w[2];
    hdr->flags = w[3];
    if (logclass & LC_XDRVERSION) {
      if (entry == HeaderEntry::orn) {
        vk_syslog(LOG_DEBUG, "XDR Version of the operation(%d) is %d", hdr->opCode, hdr->version);
      } else {
        vk_syslog(LOG_DEBUG, "%s: XDR Version is %d", "xdr_VEKHeader", hdr->version);
      }
    }
    if (isVekSecureDaemon()) {
      if (!xdr_u_int(xdrs, &hdr->extra) || !xdr_u_int(xdrs, &hdr->checksum)) return FALSE;
      // A peer that does not share our strict-checking setting, or a stray
      // connection, shows up here: drop the message.
      if (!validateVekHeaderCheckSum(hdr)) {
        vk_syslog(LOG_ERR,
                  "%s: Decode failed. Checksum validation failed. This occurs when VEK_STRICT_CHECKING "
                  "is not enabled properly or any listen port is scanned by an unexpected program (for "
                  "example, a security scanner).",
                  "xdr_ORNHeader");
        return FALSE;
      }
    }
    return TRUE;
  }
  return TRUE;  // XDR_FREE: the header owns nothing
}

// Reads exactly len bytes unless the source ends or fails first; returns the
// number of bytes read.
int read_fully(int s, char *buf, int len, vekReadProc readFunc) {
  int got = 0;
  while (got < len) {
    int n = readFunc(s, buf + got, len - got);
    if (n <= 0) break;
    got += n;
  }
  return got;
}

}  // namespace

extern "C" {

void initORNHeader_(struct ORNHeader *hdr) {
  hdr->refCode = 0;
  hdr->reserved = 0;
  hdr->reserved2 = 0;
  hdr->length = 0;
  hdr->flags = 0;
  hdr->version = VEK_XDR_VERSION;
}

bool_t xdr_ORNHeader(XDR *xdrs, struct ORNHeader *hdr) { return xdr_header(xdrs, hdr, HeaderEntry::orn); }

bool_t xdr_VEKHeader(XDR *xdrs, struct ORNHeader *hdr) { return xdr_header(xdrs, hdr, HeaderEntry::vek); }

int isVekSecureDaemon(void) {
  if (strict_mode < 0) {
    // A key written as "VEK_STRICT_CHECKING=" has a value, the empty one,
    // and that value decides (strict mode off): only an absent key leaves
    // the decision to VEK_SECURE_COMM. Peers read the key the same way, and
    // the header length must match theirs.
    const char *v = vekParams[VP_VEK_STRICT_CHECKING].value;
    if (v == nullptr) v = vekParams[VP_VEK_SECURE_COMM].value;
    strict_mode = (v != nullptr && strcasecmp(v, "y") == 0) ? 1 : 0;
    vk_syslog(LOG_DEBUG, "%s", strict_mode ? "VEK uses strict checking" : "VEK uses normal communication");
  }
  return strict_mode;
}

int getVekHeaderLen(void) { return isVekSecureDaemon() ? VEK_HDR_LEN_STRICT : VEK_HDR_LEN_NORMAL; }

void encodeHdr(unsigned int *words, const struct ORNHeader *hdr) {
  words[0] = (static_cast<unsigned int>(static_cast<unsigned short>(hdr->opCode)) << 16) |
             hdr->refCode;
  words[1] = (static_cast<unsigned int>(hdr->version) << 24) |
             (static_cast<unsigned int>(hdr->reserved) << 16) |
             static_cast<unsigned short>(hdr->reserved2);
  words[2] = hdr->length;
  words[3] = hdr->flags;
}

unsigned int crtCheckSum(const struct ORNHeader *hdr) {
  unsigned int w[4];
  encodeHdr(w, hdr);
  return (w[0] ^ w[2] ^ hdr->extra) | (w[1] ^ w[3]);
}

void crtVekHeaderCheckSum(struct ORNHeader *hdr) { hdr->checksum = crtCheckSum(hdr); }

bool_t validateVekHeaderCheckSum(const struct ORNHeader *hdr) {
  return hdr->checksum == crtCheckSum(hdr) ? TRUE : FALSE;
}

short getRefNum_(void) {
  if (!ref_seeded) {
    ref_counter = static_cast<short>((getpid() % 1638) * 20);
    ref_seeded = true;
  }
  int next = ref_counter + 1;
  if (next >= 32760) next = 1;
  ref_counter = static_cast<short>(next);
  return ref_counter;
}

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
  const int hdrLen = getVekHeaderLen();
  const int got = read_fully(s, buf, hdrLen, readFunc);
  if (got != hdrLen) {
    vk_syslog(LOG_DEBUG, "%s: read only %d bytes", "readDecodeHdr_", got);
    vkerrno = 2;
    return -2;
  }
  if (!XDR_SETPOS(xdrs, 0) || !xdr_ORNHeader(xdrs, hdr)) {
    vkerrno = 1;
    return -1;
  }
  return 0;
}

int readDecodeMsg_(int s, char *buf, struct ORNHeader *hdr, vekReadProc readFunc, XDR *xdrs,
                   void *body, vekXdrProc bodyProc, struct vekAuth *auth) {
  // The announced length is read as an int: a header claiming more than that
  // cannot be a message of ours.
  if (hdr->length > 0x7fffffffu) {
    vkerrno = 1;
    return -1;
  }
  const int len = static_cast<int>(hdr->length);
  if (read_fully(s, buf, len, readFunc) != len) {
    vkerrno = 2;
    return -2;
  }
  if (auth != nullptr && !xdr_vekAuth(xdrs, auth, hdr)) {
    vkerrno = 1;
    return -1;
  }
  if (bodyProc != nullptr && !bodyProc(xdrs, body, hdr)) {
    vkerrno = 1;
    return -1;
  }
  return 0;
}

void vek_set_strict_checking_for_testing(int mode) { strict_mode = mode < 0 ? -1 : (mode ? 1 : 0); }

void vek_set_refnum_for_testing(short v) {
  ref_counter = v < 0 ? 0 : v;
  ref_seeded = v >= 0;
}

}  // extern "C"
