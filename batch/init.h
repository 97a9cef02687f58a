#ifndef VEK_BATCH_INIT_H
#define VEK_BATCH_INIT_H

#include "batch/errors.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Settings derived from the batch parameter table by vkb_init. Owned by the
 * batch library; set by each start-up attempt and kept for the process. */
struct vkbSettings {
  int connTimeout;        /* VKB_API_CONNTIMEOUT, seconds (10) */
  int recvTimeout;        /* VKB_API_RECVTIMEOUT, seconds (0) */
  int mode;               /* VKB_MODE: 1, 2 for "js", 3 for "batch_js" */
  int commIntegrity;      /* VKB_COMM_INTEGRITY_CHECK "y"/"yes" (0) */
  int displayYear;        /* VKB_DISPLAY_YEAR "y" */
  int provisionTime;      /* VKB_DC_DISP_PROVISION_TIME "y" */
  int maxAskedHosts;      /* VKB_MAX_ASKED_HOSTS_NUMBER (512) */
  int packMqvet;          /* VKB_PACK_MQVET, 0 for "N" (1) */
  int packSkipError;      /* VKB_PACK_SKIP_ERROR, 1 for "Y" (0) */
  int maxPackJobs;        /* VKB_MAX_PACK_JOBS (0) */
  int recalledJobsHide;   /* VKB_MC_RECALLED_JOBS_HIDE "y" */
};
extern struct vkbSettings vkb_settings;

/* Prepares the batch library once per process: reads the configuration
 * into the batch parameter table, derives vkb_settings, opens the library
 * log and creates the exception table. appName is the program's name or
 * path, or null. Returns 0 (vkberrno and vkerrno then 0), or -1 with
 * vkberrno set: 53 configuration unreadable (cause in vkerrno), 57
 * VKB_SHAREDIR missing, 473 restricted command in a forwarded job, 52
 * exception table not created. A failure before the derived settings were
 * accepted leaves the library uninitialised, so a later call tries again. */
int vkb_init(char *appName);

/* A handler of a named exception; receives one argument record. */
typedef int (*vkbExceptionHandler)(void *arg);

/* Registers or replaces the handler of an exception name. Returns 0, or -1
 * with vkberrno 35 (no name), 53 (no exception table yet) or 52 (no
 * memory). */
int vkb_catch(const char *name, vkbExceptionHandler handler);

/* The handler registered for name, or null. */
vkbExceptionHandler vkb_getExceptionHandler_(const char *name);

/* The name under which vkb_init registers the job submission usage. */
#define VKB_SUB_USAGE_EXCEPTION "vkb_sub_usage"

/* Cluster roles, from VEK_XL in the batch parameter table and the local
 * cluster's name. See each function for its results. */
int isServerVornExecutionCluster(void); /* 1, 0, or -1 (no cluster name) */
int isServerVornBroker(void);           /* 1, 0, or -1 (no cluster name) */
int isCmdFromGBJob(void);               /* true/false */
int isCmdFromMCForwardJob(void);        /* true/false */
int HPC_Allocation_configured(void);    /* true/false */

#ifdef __cplusplus
}
#endif

#endif
