#ifndef VEK_BASE_PROTOCOL_HEADER_H
#define VEK_BASE_PROTOCOL_HEADER_H

#include <rpc/types.h>
#include <rpc/xdr.h>

#include "base/runtime/msg_header.h"

#ifdef __cplusplus
extern "C" {
#endif

struct vekAuth;

/* The header record, its words, checksum and reference numbers live in the
 * pure codec (base/runtime/msg_header.h); this layer adds the configured
 * strict-checking decision and the credential. */

/* xdr_ORNHeaderWith / xdr_VEKHeaderWith in the configured layout
 * (isVekSecureDaemon()). Returns 1 or 0. */
bool_t xdr_ORNHeader(XDR *xdrs, struct ORNHeader *hdr);
bool_t xdr_VEKHeader(XDR *xdrs, struct ORNHeader *hdr);

/* 1 when strict checking is configured (VEK_STRICT_CHECKING, else
 * VEK_SECURE_COMM, equal to "y" in any case), else 0; decided once. */
int isVekSecureDaemon(void);
/* 16, or 24 in strict-checking mode; decided once. */
int getVekHeaderLen(void);

/* Frames a message into a memory stream: leaves room for the header, encodes
 * the credential (when given) and the body (when given), sets length (unless
 * options has VEK_ENCMSG_KEEP_LENGTH), writes the header at position 0 and
 * leaves the stream at the end. The stream position is then the number of
 * bytes to send. Returns 1 or 0. */
bool_t xdr_encodeMsg_ORN(XDR *xdrs, void *body, struct ORNHeader *hdr, vekXdrProc bodyProc,
                         int options, struct vekAuth *auth);

/* Reads exactly getVekHeaderLen() bytes into buf through readFunc and decodes
 * them with xdrs (a decode stream over buf). Returns 0; -2 with vkerrno
 * VKE_MSG_SYS on a short read; -1 with vkerrno VKE_BAD_XDR when the header
 * does not decode. */
int readDecodeHdr_(int s, char *buf, vekReadProc readFunc, XDR *xdrs, struct ORNHeader *hdr);

/* Reads exactly hdr->length bytes into buf (which must hold them) and decodes
 * the credential (when auth is given) and then the body (when bodyProc is
 * given) with xdrs, a decode stream over buf. Returns 0; -2 with vkerrno
 * VKE_MSG_SYS on a short read; -1 with vkerrno VKE_BAD_XDR when decoding
 * fails. */
int readDecodeMsg_(int s, char *buf, struct ORNHeader *hdr, vekReadProc readFunc, XDR *xdrs,
                   void *body, vekXdrProc bodyProc, struct vekAuth *auth);

#ifdef __cplusplus
}
#endif

#endif
