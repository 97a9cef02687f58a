#ifndef VEK_BATCH_SLA_QUERY_H
#define VEK_BATCH_SLA_QUERY_H

#include <rpc/types.h>
#include <rpc/xdr.h>

#include "base/protocol/header.h"
#include "batch/pool_query.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SLA_NUM_COUNTERS 14
#define SLA_NUM_BASE_COUNTERS 8

/* goalType values. */
#define SLA_GOAL_DEADLINE 0
#define SLA_GOAL_VELOCITY 1
#define SLA_GOAL_THROUGHPUT 2
#define SLA_GOAL_GUARANTEE 3

struct slaGoal {
  char *window;
  int goalType;   /* SLA_GOAL_* */
  int state;      /* 1 active, 2 inactive, 4 on time, 8 delayed, 16 disabled */
  int goalConfig;
  int actual;
  int optimum;
  int minConfig;  /* velocity and throughput goals from version 15; else 0 */
};

struct slaControl {
  char *slaName;
  char *consumer;
  int maxHostIdleTime;
  int ctrlInt1;
  int ctrlInt2;
  char *ornResReq;
};

struct slaControlExt {
  int extInt1; /* version 18 and later */
  int extInt2; /* version 18 and later */
  char *extText; /* version 30 and later */
};

/* A pool in which a guarantee class is a consumer; built locally. */
struct slaGuarPool {
  char *poolName;
  int poolType;
  char *rsrcName;
  int guarConfig;
  int totalUsed;
  int guarUsed;
  char *allocHosts; /* value of the consumer's last "allochosts" pair */
};

struct serviceClass {
  char *name;
  float priority;
  int numGoals;
  struct slaGoal *goals;
  char *userGroups;
  char *description;
  char *controlAction;
  float throughput;
  int counters[SLA_NUM_COUNTERS]; /* last 6 from version 19; else 0 */
  char *consumer;        /* the same string as ctrl->consumer, not a copy */
  struct slaControl *ctrl;
  struct slaControlExt *ctrlExt;
  char *accessControl;   /* version 24 and later */
  int autoAttach;        /* version 24 and later */
  int numGuarPools;
  struct slaGuarPool *guarPools;
};

/* Asks the master for every service class. Returns the first record, or
 * null with *count 0: with vkberrno 0 the master has none, otherwise the
 * call failed (55 allocation, 61 encode/decode, 53 master call, or the
 * master's answer code). The records belong to the library and stay valid
 * until the next call, which releases them first. */
struct serviceClass *vkb_serviceClassInfo(int *count);

/* Releases count classes and everything they own, then the array. */
void free_service_class_array(struct serviceClass *classes, int count);

/* Encodes a service class reply body as a peer of version hdr->version with
 * the feature bits of hdr->reserved2 would send it: the class list, the
 * control section (from version 17: one entry for every class with ctrl, in
 * list order, carrying ctrl->slaName) and, when pools is given, the pool
 * section. hdr->length receives the body length; *body is heap (free()).
 * Returns 0, or -1 when encoding fails. */
int encode_service_class_reply(struct ORNHeader *hdr, const struct serviceClass *classes, int count,
                               const struct guaranteedResourcePoolInfoReply *pools, char **body,
                               int *bodyLen);

/* Decodes a service class reply body of len bytes per hdr, attaching pool
 * data to guarantee classes. Returns 0 with the caller owning *classes
 * (null when *count is 0), or -1 with nothing allocated and vkberrno 61, or
 * 55 when an allocation failed. */
int decode_service_class_reply(char *body, int len, struct ORNHeader *hdr,
                               struct serviceClass **classes, int *count);

#ifdef __cplusplus
}
#endif

#endif
