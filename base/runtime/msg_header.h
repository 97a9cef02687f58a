#ifndef VEK_BASE_RUNTIME_MSG_HEADER_H
#define VEK_BASE_RUNTIME_MSG_HEADER_H

/* The message header codec. Everything here is pure: the caller says whether
 * the strict-checking layout is in force (base/protocol/header.h decides that
 * from the configuration and wraps these routines under the usual names). */

#include <rpc/types.h>
#include <rpc/xdr.h>

#include "base/runtime/msgcodes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The fixed header in front of every daemon message. On the wire it is four
 * XDR unsigned words (six in strict-checking mode):
 *   W0 = opCode << 16 | refCode
 *   W1 = version << 24 | reserved << 16 | (unsigned 16 bits of reserved2)
 *   W2 = length (body bytes after the header)
 *   W3 = flags
 *   W4 = extra, W5 = checksum        (strict-checking mode only) */
struct ORNHeader {
  short opCode;            /* request operation, or reply status */
  unsigned short refCode;  /* reference number, echoed by the reply */
  unsigned char version;   /* sender's XDR version */
  unsigned char reserved;
  short reserved2;         /* feature bits, see msgcodes.h */
  unsigned int length;
  unsigned int flags;
  unsigned int extra;      /* strict-checking mode only; enters the checksum */
  unsigned int checksum;   /* strict-checking mode only */
};

/* Body routine: encodes or decodes one body per the stream's direction and
 * may consult the header (its version and feature bits). Returns 1 or 0. */
typedef bool_t (*vekXdrProc)(XDR *xdrs, void *body, struct ORNHeader *hdr);

/* Reads up to len bytes from descriptor s into buf; returns the number of
 * bytes read, 0 at end of input, negative on error. */
typedef int (*vekReadProc)(int s, char *buf, int len);

/* Sets refCode, reserved, reserved2, length and flags to 0 and version to
 * VEK_XDR_VERSION; opCode, extra and checksum are left alone. */
void initORNHeader_(struct ORNHeader *hdr);

/* VEK_HDR_LEN_STRICT when strict is non-zero, else VEK_HDR_LEN_NORMAL. */
int vekHeaderLenFor(int strict);

/* Encodes (forcing version to VEK_XDR_VERSION and, when strict, computing the
 * checksum) or decodes a header in the layout strict selects. A strict
 * decode fails when the checksum does not match. The two entries differ only
 * in the wording of their debug lines. Returns 1 or 0. */
bool_t xdr_ORNHeaderWith(XDR *xdrs, struct ORNHeader *hdr, int strict);
bool_t xdr_VEKHeaderWith(XDR *xdrs, struct ORNHeader *hdr, int strict);

/* The four header words W0..W3 as laid out above, written to words[0..3]. */
void encodeHdr(unsigned int *words, const struct ORNHeader *hdr);
/* (W0 ^ W2 ^ extra) | (W1 ^ W3) over the header's current fields. */
unsigned int crtCheckSum(const struct ORNHeader *hdr);
/* Stores crtCheckSum(hdr) into hdr->checksum. */
void crtVekHeaderCheckSum(struct ORNHeader *hdr);
/* True when hdr->checksum equals the recomputed value. */
bool_t validateVekHeaderCheckSum(const struct ORNHeader *hdr);

/* Next request reference number, 1..32759, from a process-wide counter
 * seeded from the process id on first use. */
short getRefNum_(void);

/* Reads exactly len bytes through readFunc unless the source ends or fails
 * first; returns the number of bytes read. */
int vk_readFully(int s, char *buf, int len, vekReadProc readFunc);

/* Reads exactly vekHeaderLenFor(strict) bytes into buf through readFunc and
 * decodes them with xdrs (a decode stream over buf). Returns 0; -2 with
 * vkerrno VKE_MSG_SYS on a short read; -1 with vkerrno VKE_BAD_XDR when the
 * header does not decode. */
int readDecodeHdrWith_(int s, char *buf, vekReadProc readFunc, XDR *xdrs, struct ORNHeader *hdr,
                       int strict);

#ifdef __cplusplus
}
#endif

#endif
