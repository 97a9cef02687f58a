#ifndef VEK_BASE_PROTOCOL_AUTH_H
#define VEK_BASE_PROTOCOL_AUTH_H

#include <rpc/types.h>
#include <rpc/xdr.h>

#include "base/protocol/header.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the user name field: names of up to 39 bytes and their NUL. */
#define VEK_AUTH_NAME_SIZE 40

/* The request credential: who asks. */
struct vekAuth {
  int uid;
  int gid;
  char userName[VEK_AUTH_NAME_SIZE];
  int kind; /* credential kind, an XDR enum on the wire */
  union {
    int value; /* kinds other than 2, 3 and 4 */
    struct {
      int len;
      char *data; /* heap, len bytes; released by free_vek_auth_data */
    } block;      /* kinds 2, 3 and 4 */
  } k;
  int options; /* the encoder adds bit value 2; -1 from peers below version 6 */
};

/* True for the kinds whose data is a byte block. */
int vek_auth_has_block(int kind);

/* Credential on the wire, in order:
 *   uid (int), gid (int), userName (string, at most 39 bytes here),
 *   kind (enum),
 *   kinds 2/3/4: len (int), then opaque bytes with their own count (= len);
 *   other kinds: value (int) framed by xdr_arrayElement,
 *   options (int)                              (version 6 and later)
 * Decoding a block allocates it; on failure nothing stays allocated.
 * Returns 1 or 0. */
bool_t xdr_vekAuth(XDR *xdrs, struct vekAuth *auth, struct ORNHeader *hdr);

/* An upper bound of the encoded size of auth; 0 for a null credential. */
int xdr_vekAuthSize(struct vekAuth *auth);

/* Releases the block of a credential of kind 2, 3 or 4 and clears it. */
void free_vek_auth_data(struct vekAuth *auth);

/* Fills auth with the credential of the calling process for requests that
 * need no external authentication: real user and group id, the cluster user
 * name of getVEKUser_ (identity.h), kind 0 with the value 0, options 0 (the
 * encoder adds its own bit). Returns 0, or -1 with vkerrno set: VKE_BAD_ARGS
 * for a null auth, otherwise the identity failure (the batch library reports
 * that as its "failed in a library call" error). */
int authWithoutQverify_(struct vekAuth *auth);

#ifdef __cplusplus
}
#endif

#endif
