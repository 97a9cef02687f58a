#ifndef VEK_BATCH_PARAMS_H
#define VEK_BATCH_PARAMS_H

#include "base/protocol/confenv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The keys, in table order: the enum below and the table in the .cc file are
 * both generated from this one list, so they cannot drift apart. */
#define VKB_PARAM_KEYS(X) \
  X(VKB_KPD_PORT) \
  X(VKB_QUERY_PORT) \
  X(VKB_QUERY_ENH) \
  X(VKB_QUERY_PORT_ENH) \
  X(VKB_KPD_BUSY_MSG) \
  X(VKB_KPD_DOWN_MSG) \
  X(VKB_KPD_CONNECT_FAIL_MSG) \
  X(VKB_KPD_QUERY_RETRY_MSG) \
  X(VKB_QUERY_RETRY_INTERVAL_STEP) \
  X(VKB_API_VERBOSE) \
  X(VEK_CACHE_MASTER_NAME) \
  X(VEK_LIBDIR) \
  X(VEK_PROXY_HOSTS) \
  X(VEK_PROXY_PORT) \
  X(VEK_PROXY_BYPASS) \
  X(VKB_JOBBROKER_PORT) \
  X(VKB_JOBBROKER_HOST) \
  X(VEK_XL) \
  X(VKB_API_CONNTIMEOUT) \
  X(VKB_API_RECVTIMEOUT) \
  X(VKB_SHAREDIR) \
  X(VKB_MODE) \
  X(VKB_COMM_INTEGRITY_CHECK) \
  X(VKB_DISPLAY_YEAR) \
  X(VKB_DC_DISP_PROVISION_TIME) \
  X(VKB_MAX_ASKED_HOSTS_NUMBER) \
  X(VKB_PACK_MQVET) \
  X(VKB_PACK_SKIP_ERROR) \
  X(VKB_MAX_PACK_JOBS) \
  X(VKB_MC_RECALLED_JOBS_HIDE) \
  X(VKB_DEBUG) \
  X(VKB_TPD_PORT) \
  X(VKB_DEBUG_CMD) \
  X(VKB_TIME_CMD) \
  X(VKB_CMD_LOGDIR) \
  X(VKB_CMD_LOG_MASK) \
  X(VEK_LOG_MASK) \
  X(VEK_SERVERDIR) \
  X(VKB_SHORT_HOSTLIST) \
  X(VEK_INTERACTIVE_STDERR) \
  X(VKB_LONG_MSGLIST) \
  X(VKB_32_PAREN_ESC) \
  X(VKB_SHORT_PROCINFO) \
  X(VKB_API_QUOTE_CMD) \
  X(VEK_HPC_EXTENSIONS) \
  X(VKB_ENABLE_SUB_HANDSHAKE) \
  X(VKB_DISABLE_DEFAULT_SPOOL_DIR) \
  X(VEK_UNIT_FOR_LIMITS) \
  X(VKB_API_QUOTE_CMD_INVALID_CHARS) \
  X(VKB_JOBID_DISP_LENGTH) \
  X(VEK_QTTY_PORT_RANGE) \
  X(VEK_MASTER_LIST) \
  X(VKB_KRB_TGT_FWD) \
  X(VKB_KRB_LIB_PATH) \
  X(VKB_QVERIFY_EACH_SUBPACK) \
  X(VKB_GPD_PORT) \
  X(VKB_GPD_CLUSTER) \
  X(VKB_QVET_METHOD) \
  X(VEK_FORWARD_USER_TGT) \
  X(VEK_INCLUDE_CLUSTERNAME) \
  X(VKB_QVERIFY_DATA_REUSE) \
  X(VKB_SUB_ADDITIONAL_REMOVAL_FROM_PARAMFILE) \
  X(VKB_DATA_SIGNATURE_CMD) \
  X(VKB_SUPPRESS_CUSTOM_REASONS) \
  X(VKB_QVET_SINGLE_QUOTE) \
  X(VKB_RESUME_ONLY_SUSPEND_JOB) \
  X(VKB_HMS_TIME_FORMAT) \
  X(VKB_GPU_NEW_SYNTAX) \
  X(VEK_UGROUP_TRANSFER) \
  X(VKB_STEP_CGROUP_DEFAULT) \
  X(VKB_EASY_PTILE) \
  X(VEK_QUERY_ES_FUNCTIONS) \
  X(VEK_QUERY_ES_SERVERS) \
  X(VKB_ESWITCH_METHOD) \
  X(VEK_DATA_SSH_CMD) \
  X(VEK_DATA_SCP_CMD) \
  X(VKB_DISPLAY_SCHED_PARAMS) \
  X(VKB_ENABLE_HPC_ALLOCATION) \
  X(VKB_PLATFORM_LAUNCHER) \
  X(VKB_PLATFORM_LAUNCH_ARGS) \
  X(VKB_PLATFORM_NODE_FILE) \
  X(VKB_PLATFORM_TOPOLOGY_FILE) \
  X(VKB_PLATFORM_RESOURCE_MAP) \
  X(VKB_PLATFORM_ACCT_HOOK) \
  X(VKB_CMD_DEFAULT_FORMAT) \
  X(VKB_CMD_WIDE_OUTPUT) \
  X(VKB_CMD_NO_HEADER) \
  X(VKB_CMD_DATE_FORMAT) \
  X(VKB_CMD_MAX_JOBS_SHOWN) \
  X(VKB_CMD_SORT_ORDER) \
  X(VKB_CMD_CONFIRM_KILL) \
  X(VKB_CMD_PAGER) \
  X(VKB_CMD_DEFAULT_OUTPUT_DIR) \
  X(VKB_CMD_SUBMIT_DEFAULTS) \
  X(VKB_CMD_STATUS_REFRESH) \
  X(VKB_CMD_UNIT_DISPLAY)

/* Positions in the batch parameter table. The order is fixed; batch library
 * code reaches keys by position. The first group is read by the operations
 * of this library, the second by start-up to derive its settings, the rest
 * serves operations of the batch system that this library does not offer
 * but whose keys must still be read alike from vek.conf (the last twelve
 * configure the batch system's end-user commands). */
enum vkbParamIndex {
#define VKB_PARAM_INDEX(key) KP_##key,
  VKB_PARAM_KEYS(VKB_PARAM_INDEX)
#undef VKB_PARAM_INDEX
  KP_COUNT
};

/* The batch parameter table: KP_COUNT entries and the terminating entry.
 * Owned by the batch library; filled by vkb_init through initenv_ and kept
 * for the life of the process. */
extern struct config_param vkbParams[KP_COUNT + 1];

#ifdef __cplusplus
}
#endif

#endif
