#ifndef VEK_BATCH_POOL_QUERY_H
#define VEK_BATCH_POOL_QUERY_H

#ifdef __cplusplus
extern "C" {
#endif

/* Request of the guaranteed resource pool query: all pools when numPools is 0. */
struct guaranteedResourcePoolInfoReq {
  int numPools;
  char **poolNames;
  char *options;
};

struct guaranteedResourcePoolEnt;

/* Asks the master for the pools. Returns 0 when vkberrno is 0 at the end,
 * else -1. *ents and *numEnts are written only when a reply was decoded;
 * the array belongs to the caller. */
int vkb_guaranteedResourcePoolInfo(struct guaranteedResourcePoolInfoReq *req,
                                   struct guaranteedResourcePoolEnt **ents, int *numEnts);

#ifdef __cplusplus
}
#endif

#endif
