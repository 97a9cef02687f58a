#ifndef VEK_BASE_PROTOCOL_HEADER_H
#define VEK_BASE_PROTOCOL_HEADER_H

#include <rpc/types.h>
#include <rpc/xdr.h>

#include "base/protocol/msgcodes.h"

#ifdef __cplusplus
extern "C" {
#endif

struct vekAuth;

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

/* Encodes (forcing version to VEK_XDR_VERSION and, in strict-checking mode,
 * computing the checksum) or decodes a header. Decoding in strict-checking
 * mode fails when the checksum does not match. Returns 1 or 0. */
bool_t xdr_ORNHeader(XDR *xdrs, struct ORNHeader *hdr);
/* Same wire format and rules as xdr_ORNHeader; used for batch daemon calls. */
bool_t xdr_VEKHeader(XDR *xdrs, struct ORNHeader *hdr);

/* 1 when strict checking is configured (VEK_STRICT_CHECKING, else
 * VEK_SECURE_COMM, equal to "y" in any case), else 0; decided once. */
int isVekSecureDaemon(void);
/* 16, or 24 in strict-checking mode; decided once. */
int getVekHeaderLen(void);

/* The four header words W0..W3 as laid out above, written to words[0..3]. */
void encodeHdr(unsigned int *words, const struct ORNHeader *hdr);
/* (W0 ^ W2 ^ extra) | (W1 ^ W3) over the header's current fields. */
unsigned int crtCheckSum(const struct ORNHeader *hdr);
/* Stores crtCheckSum(hdr) into hdr->checksum. */
void crtVekHeaderCheckSum(struct ORNHeader *hdr);
/* True when hdr->checksum equals the recomputed value. */
bool_t validateVekHeaderCheckSum(const struct ORNHeader *hdr);

/* Next request reference number, 1..32759, from a process-wide counter. */
short getRefNum_(void);

/* Frames a message into a memory stream: leaves room for the header, encodes
 * the credential (when given) and the body (when given), sets length (unless
 * options has VEK_ENCMSG_KEEP_LENGTH), writes the header at position 0 and
 * leaves the stream at the end. The stream position is then the number of
 * bytes to send. Returns 1 or 0. */
bool_t xdr_encodeMsg_ORN(XDR *xdrs, void *body, struct ORNHeader *hdr, vekXdrProc bodyProc,
                         int options, struct vekAuth *auth);

/* Reads exactly getVekHeaderLen() bytes into buf through readFunc and decodes
 * them with xdrs (a decode stream over buf). Returns 0; -2 with vkerrno 2 on a
 * short read; -1 with vkerrno 1 when the header does not decode. */
int readDecodeHdr_(int s, char *buf, vekReadProc readFunc, XDR *xdrs, struct ORNHeader *hdr);

/* Reads exactly hdr->length bytes into buf (which must hold them) and decodes
 * the credential (when auth is given) and then the body (when bodyProc is
 * given) with xdrs, a decode stream over buf. Returns 0; -2 with vkerrno 2 on
 * a short read; -1 with vkerrno 1 when decoding fails. */
int readDecodeMsg_(int s, char *buf, struct ORNHeader *hdr, vekReadProc readFunc, XDR *xdrs,
                   void *body, vekXdrProc bodyProc, struct vekAuth *auth);

/* Test seams. vek_set_strict_checking_for_testing(-1) forgets the decision
 * so that the next call reads the configuration again; 0 or 1 forces it.
 * vek_set_refnum_for_testing sets the counter as if it had just returned v;
 * a negative v forgets it, so that the next call seeds it again. */
void vek_set_strict_checking_for_testing(int mode);
void vek_set_refnum_for_testing(short v);

#ifdef __cplusplus
}
#endif

#endif
