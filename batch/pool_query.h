#ifndef VEK_BATCH_POOL_QUERY_H
#define VEK_BATCH_POOL_QUERY_H

#include <rpc/types.h>
#include <rpc/xdr.h>

#include "base/protocol/header.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Request of the guaranteed resource pool query: all pools when numPools is
 * 0. options null is sent as the empty string. */
struct guaranteedResourcePoolInfoReq {
  int numPools;
  char **poolNames;
  char *options;
};

/* One key-value pair of a consumer entry ("allochosts" is the one used). */
struct keyVal {
  char *key;
  char *value;
};

/* One consumer of a pool's guarantee. numkvs/kvs only when the reply header
 * carries VEK_FEAT_CONSUMER_KVS; otherwise 0 and null. */
struct guarConsumer {
  char *name;
  int alloc;
  int allocType;
  int guarConfig;
  int guarUsed;
  int totalUsed;
  int numkvs;
  struct keyVal *kvs;
};

/* Per-host entry of a pool (version 25 and later); the numbers are carried. */
struct guarHost {
  char *host;
  int hostInt1;
  int hostInt2;
  int hostInt3;
  int hostInt4;
  int hostInt5;
};

/* The pool extension block, kept as the raw bytes of its frame: no part of
 * this system interprets it, and keeping the bytes lets a reply be encoded
 * again unchanged. */
struct gpoolExtraInfo {
  int len;
  char *data;
};

/* One guaranteed resource pool. Every pointer is owned by the record. */
struct guaranteedResourcePoolEnt {
  char *name;
  char *extraText1;
  int type; /* 1 slots, 2 hosts, 3 resource, 4 package */
  char *rsrcName;
  int slotsPerHost;
  int status; /* 1 overcommitted, 4 close loans */
  int total;
  int free;
  int guarConfig;
  int guarFree;
  int numConsumers;
  struct guarConsumer *consumers;
  char *extraText2;
  char *resSelect;
  int numHosts;
  char **hosts;
  int policies;
  int loanDuration;
  int numLoanQueues;
  char **loanQueues;
  int numGuarHosts; /* version 25 and later from here */
  struct guarHost *guarHosts;
  int numExtraPairs;
  char **extraPairNames;
  int *extraPairValues;
  int retain;
  struct gpoolExtraInfo *extraInfo; /* version 34 with VEK_FEAT_POOL_EXTINFO */
};

struct guaranteedResourcePoolInfoReply {
  int numEnts;
  struct guaranteedResourcePoolEnt *ents; /* null when numEnts < 1 */
};

/* Asks the master for the pools named in req (all when none). Returns 0 when
 * vkberrno is 0 at the end, else -1. *ents and *numEnts are written only
 * when a reply body was decoded (count 0 gives null); the array belongs to
 * the caller, who releases it with vkb_freeGuaranteedResourcePoolEntArray.
 * Errors: vkberrno 35 for a missing argument, 61 for an encode or decode
 * failure, the master's answer code, or what the master call left;
 * vkerrno 23 when the request buffer cannot be allocated. */
int vkb_guaranteedResourcePoolInfo(struct guaranteedResourcePoolInfoReq *req,
                                   struct guaranteedResourcePoolEnt **ents, int *numEnts);

/* Releases an array of numEnts pools and everything reachable from it.
 * Nothing happens for a null array or a count below 1. */
void vkb_freeGuaranteedResourcePoolEntArray(struct guaranteedResourcePoolEnt *ents, int numEnts);

/* Releases a pool's extension block and clears the pointer. */
void vkb_free_extrainfo_gpoolent(struct guaranteedResourcePoolEnt *ent);

/* Request body, both directions:
 *   numPools (int), numPools strings,
 *   options (string)                (decoded from version 26 on, else null) */
bool_t xdr_guaranteedResourcePoolInfoReq(XDR *xdrs, struct guaranteedResourcePoolInfoReq *req,
                                         struct ORNHeader *hdr);

/* Upper bound of the encoded request body. */
int guar_pool_req_size(const struct guaranteedResourcePoolInfoReq *req);

/* Reply body, both directions: count, then count framed pool entries. A
 * failed decode releases everything and leaves reply empty. */
bool_t xdr_guaranteedResourcePoolInfoReply(XDR *xdrs, struct guaranteedResourcePoolInfoReply *reply,
                                           struct ORNHeader *hdr);

/* The element routines of the reply (extra is unused). */
bool_t xdr_guaranteedResourcePoolEnt(XDR *xdrs, void *ent, struct ORNHeader *hdr, void *extra);
bool_t xdr_guarConsumer(XDR *xdrs, void *consumer, struct ORNHeader *hdr, void *extra);
bool_t xdr_guarHost(XDR *xdrs, void *host, struct ORNHeader *hdr, void *extra);

/* Encodes a reply body as a peer of version hdr->version with the feature
 * bits of hdr->reserved2 would send it. At version 34 and later the pool
 * extension bit is set in hdr->reserved2 (every entry then carries the
 * block). hdr->length receives the body length. *body is heap (free()).
 * Returns 0, or -1 when encoding fails. */
int encode_guar_pool_reply(struct ORNHeader *hdr, const struct guaranteedResourcePoolInfoReply *reply,
                           char **body, int *bodyLen);

/* Decodes a reply body of len bytes per hdr. Returns 0, or -1 with reply
 * empty and nothing left allocated; vkerrno 23 when the entry array or a
 * consumer array could not be allocated. */
int decode_guar_pool_reply(char *body, int len, struct ORNHeader *hdr,
                           struct guaranteedResourcePoolInfoReply *reply);

#ifdef __cplusplus
}
#endif

#endif
