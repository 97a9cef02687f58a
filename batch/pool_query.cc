// The master call is not available in this build yet: the query fails with
// "Batch service not registered" (56) so callers take their error path.
#include "batch/pool_query.h"

#include "batch/init.h"

extern "C" int vkb_guaranteedResourcePoolInfo(struct guaranteedResourcePoolInfoReq *,
                                              struct guaranteedResourcePoolEnt **, int *) {
  vkberrno = 56;
  return -1;
}
