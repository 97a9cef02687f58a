// Message header codec: the header words, the checksum, the two decode
// entries, reference numbers and the reading of a header from a descriptor.
#include "base/runtime/msg_header.h"

#include <unistd.h>

#include <cerrno>

#include "base/runtime/msg_header_testing.h"
#include "base/runtime/vk_env.h"
#include "base/runtime/vkerrno.h"
#include "base/runtime/vklog.h"

namespace {

// Reference-number counter, seeded on first use; owned by getRefNum_.
short ref_counter = 0;
// Stays false until the first getRefNum_ call seeds ref_counter; vek_set_refnum_for_testing sets
// it true for a non-negative value and false for a negative one.
bool ref_seeded = false;

// One implementation for both entry points; only the debug wording differs.
enum class HeaderEntry { orn, vek };

// Shared body of both header entries. Encoding forces version, lays out W0..W3 with encodeHdr and,
// when strict, appends extra and a fresh checksum. Decoding reads four words, splits them back
// into fields and, when strict, reads extra and checksum and rejects a mismatch. Any failed word
// read returns FALSE at once.
bool_t xdr_header(XDR *xdrs, struct ORNHeader *hdr, int strict, HeaderEntry entry) {
  unsigned int w[4];
  if (xdrs->x_op == XDR_ENCODE) {
    // Set before encodeHdr and the checksum, so both the sent W1 and the checksum carry
    // VEK_XDR_VERSION whatever the caller put in version.
    hdr->version = VEK_XDR_VERSION;
    encodeHdr(w, hdr);
    for (unsigned int &word : w) {
      if (!xdr_u_int(xdrs, &word)) return FALSE;
    }
    if (strict) {
      crtVekHeaderCheckSum(hdr);
      if (!xdr_u_int(xdrs, &hdr->extra) || !xdr_u_int(xdrs, &hdr->checksum)) return FALSE;
    }
    return TRUE;
  }
  if (xdrs->x_op == XDR_DECODE) {
    for (unsigned int &word : w) {
      if (!xdr_u_int(xdrs, &word)) return FALSE;
    }
    // The split undoes encodeHdr exactly, so a strict checksum recomputed from these fields
    // matches one computed by the sender over the same words.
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
    if (strict) {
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

int vekHeaderLenFor(int strict) { return strict ? VEK_HDR_LEN_STRICT : VEK_HDR_LEN_NORMAL; }

bool_t xdr_ORNHeaderWith(XDR *xdrs, struct ORNHeader *hdr, int strict) {
  return xdr_header(xdrs, hdr, strict, HeaderEntry::orn);
}

bool_t xdr_VEKHeaderWith(XDR *xdrs, struct ORNHeader *hdr, int strict) {
  return xdr_header(xdrs, hdr, strict, HeaderEntry::vek);
}

void encodeHdr(unsigned int *words, const struct ORNHeader *hdr) {
  // The casts to unsigned short keep a negative opCode or reserved2 from sign-extending into the
  // upper half; for example reserved2 -32765 (0x8003) lands as 0x8003 in the low 16 bits only.
  words[0] = (static_cast<unsigned int>(static_cast<unsigned short>(hdr->opCode)) << 16) |
             hdr->refCode;
  words[1] = (static_cast<unsigned int>(hdr->version) << 24) |
             (static_cast<unsigned int>(hdr->reserved) << 16) |
             static_cast<unsigned short>(hdr->reserved2);
  words[2] = hdr->length;
  words[3] = hdr->flags;
}

// Worked example: W0 0x00010007, W1 0x22000000, W2 0x0C, W3 0 and extra 0 give 0x0001000B |
// 0x22000000 = 0x2201000B.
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
    // The seed (pid mod 1638) x 20 is at most 32740, so it fits a short and lies below the wrap
    // limit; pid 5000 seeds 1720 and yields 1721 first.
    ref_counter = static_cast<short>((vk_env()->getpid() % 1638) * 20);
    ref_seeded = true;
  }
  // Computed in int so stepping past 32759 cannot overflow the short; 32759 wraps to 1, and 0 is
  // never returned.
  int next = ref_counter + 1;
  if (next >= 32760) next = 1;
  ref_counter = static_cast<short>(next);
  return ref_counter;
}

int vk_readFully(int s, char *buf, int len, vekReadProc readFunc) {
  int got = 0;
  while (got < len) {
    int n = readFunc(s, buf + got, len - got);
    // A read of 0 bytes before len ends the loop with errno ECONNRESET; a negative result ends it
    // with errno as readFunc left it.
    if (n == 0) errno = ECONNRESET;  // end of stream inside the message
    if (n <= 0) break;
    got += n;
  }
  return got;
}

int readDecodeHdrWith_(int s, char *buf, vekReadProc readFunc, XDR *xdrs, struct ORNHeader *hdr,
                       int strict) {
  const int hdrLen = vekHeaderLenFor(strict);
  const int got = vk_readFully(s, buf, hdrLen, readFunc);
  if (got != hdrLen) {
    vk_syslog(LOG_DEBUG, "%s: read only %d bytes", "readDecodeHdr_", got);
    vkerrno = VKE_MSG_SYS;
    return -2;
  }
  // Rewinds xdrs so each call decodes buf from its start.
  if (!XDR_SETPOS(xdrs, 0) || !xdr_ORNHeaderWith(xdrs, hdr, strict)) {
    vkerrno = VKE_BAD_XDR;
    return -1;
  }
  return 0;
}

void vek_set_refnum_for_testing(short v) {
  // A negative value clears the counter and unseeds it, so the next getRefNum_ reseeds from the
  // process id.
  ref_counter = v < 0 ? 0 : v;
  ref_seeded = v >= 0;
}

}  // extern "C"
