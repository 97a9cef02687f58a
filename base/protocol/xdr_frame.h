#ifndef VEK_BASE_PROTOCOL_XDR_FRAME_H
#define VEK_BASE_PROTOCOL_XDR_FRAME_H

#include <netinet/in.h>
#include <rpc/types.h>
#include <rpc/xdr.h>

#include "base/protocol/header.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Element routine for xdr_arrayElement: (stream, element, header, extra). */
typedef bool_t (*vekXdrElemProc)(XDR *xdrs, void *elem, struct ORNHeader *hdr, void *extra);

/* Length-prefixed element: a 4-byte length L (counting itself) followed by
 * what elemProc writes. Decoding runs elemProc over exactly the L - 4 bytes of
 * the element, so an element routine can neither read past its frame nor
 * leave the stream misaligned, and bytes it does not consume (fields added
 * by a newer peer) are skipped. Returns 1 or 0. */
bool_t xdr_arrayElement(XDR *xdrs, void *data, struct ORNHeader *hdr, vekXdrElemProc elemProc,
                        void *extra);

/* A heap string sized by its own length. Encoding needs a non-null text.
 * Decoding allocates length + 1 bytes (the length is checked against the
 * bytes left first) and sets *text, or leaves it null on failure. XDR_FREE
 * releases the text and sets it to null. Returns 1 or 0. */
bool_t xdr_var_string(XDR *xdrs, char **text);

/* An IPv4 address as 4 opaque bytes, network order as held in memory. */
bool_t xdr_address(XDR *xdrs, struct in_addr *addr);
/* A port as 2 opaque bytes (padded to 4 on the wire), network order. */
bool_t xdr_portno(XDR *xdrs, in_port_t *port);

/* Bytes that remain to be read in a memory decode stream. Every count from
 * the wire is checked against this before anything is allocated. */
unsigned int xdr_bytes_left(XDR *xdrs);

/* True when a count read from the wire is usable for elements that each
 * occupy at least minBytes on the wire: not negative and not more than the
 * remaining bytes can hold. */
int xdr_count_fits(XDR *xdrs, int count, unsigned int minBytes);

#ifdef __cplusplus
}
#endif

#endif
