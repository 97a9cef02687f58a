#ifndef VEK_BASE_PROTOCOL_CONF_PARAMS_H
#define VEK_BASE_PROTOCOL_CONF_PARAMS_H

#include "base/protocol/confenv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The keys, in table order: the enum below and the table in the .cc file are
 * both generated from this one list, so they cannot drift apart. */
#define VEK_PARAM_KEYS(X) \
  X(VEK_CONFDIR) \
  X(VEK_SERVERDIR) \
  X(VEK_HIB_DEBUG) \
  X(VEK_KXD_DEBUG) \
  X(VEK_STRIP_DOMAIN) \
  X(VEK_HIB_PORT) \
  X(VEK_KXD_PORT) \
  X(VEK_LOG_MASK) \
  X(VEK_SERVER_HOSTS) \
  X(VEK_AFS_CELLNAME) \
  X(VEK_KRB_SERVICE) \
  X(VEK_KRB_SRVTAB_FILE) \
  X(VEK_AUTH) \
  X(VEK_USE_HOSTEQUIV) \
  X(VEK_ID_PORT) \
  X(VEK_DCE_KEYFILE) \
  X(VEK_DCE_PRINCIPAL) \
  X(VEK_KXD_TIMEOUT) \
  X(VEK_API_CONNTIMEOUT) \
  X(VEK_API_RECVTIMEOUT) \
  X(VEK_AM_OPTIONS) \
  X(VEK_TMPDIR) \
  X(VEK_LOGDIR) \
  X(VEK_CLUSTER_ID) \
  X(VEK_DB_HOST) \
  X(VEK_EVENT_RECEIVER) \
  X(VEK_EVENT_PROGRAM) \
  X(VEK_SECUREDIR) \
  X(VEK_DHCP_ENV) \
  X(VEK_SYMBOLIC_LINK) \
  X(VEK_MASTER_LIST) \
  X(VEK_MLS_LOG) \
  X(VEK_ULDB_DOMAIN) \
  X(VEK_ENABLE_CSA) \
  X(VEK_INTERACTIVE_STDERR) \
  X(VEK_USER_DOMAIN) \
  X(VEK_LOG_MASK_WIN) \
  X(VEK_USE_PWM) \
  X(VEK_MC_NON_PRIVILEGED_PORTS) \
  X(VEK_GET_CONF) \
  X(VEK_GETCONF_MAX) \
  X(VEK_SECURE_COMM) \
  X(VEK_DEBUG_HIB) \
  X(VEK_TIME_HIB) \
  X(VEK_RSH) \
  X(VEK_STRICT_CHECKING) \
  X(VEK_MC_ALLOW_ADDRESS_MAPPING) \
  X(VEK_HOST_NET_FILTER) \
  X(VEK_DT_CLUSTER_WINDOW) \
  X(VEK_DT_CLUSTER_EVALUATE_INTERVAL) \
  X(VEK_NON_PRIVILEGED_PORTS) \
  X(VEK_USE_PWD_WIN) \
  X(VEK_LOGDIR_USE_WIN_REG) \
  X(VEK_SLURM_TMPDIR) \
  X(VEK_HOST_CACHE_DISABLE) \
  X(VEK_SHIFT_JIS_INPUT) \
  X(ORN_CONFDIR) \
  X(ORN_SERVERDIR) \
  X(ORN_HIB_DEBUG) \
  X(ORN_STRIP_DOMAIN) \
  X(ORN_HIB_PORT) \
  X(ORN_LOG_MASK) \
  X(ORN_MASTER_LIST) \
  X(ORN_HIB_CONNTIMEOUT) \
  X(ORN_HIB_RECVTIMEOUT) \
  X(ORN_TMPDIR) \
  X(ORN_LOGDIR) \
  X(ORN_CLUSTER_ID) \
  X(ORN_GET_CONF) \
  X(ORN_GETCONF_MAX) \
  X(ORN_DEBUG_HIB) \
  X(ORN_TIME_HIB) \
  X(ORN_PREFERRED_IP_MASK) \
  X(ORN_VEK_CONFDIR) \
  X(ORN_VEK_ENVDIR) \
  X(ORN_HOST_CACHE_DISABLE) \
  X(ORN_RSH) \
  X(VEK_DUALSTACK_PREFER_IPV6) \
  X(VEK_HOST_CACHE_PTTL) \
  X(VEK_HOST_CACHE_NTTL) \
  X(ORN_DUALSTACK_PREFER_IPV6) \
  X(ORN_HOST_CACHE_PTTL) \
  X(ORN_HOST_CACHE_NTTL) \
  X(VEK_LINUX_LEGACY_ACCT) \
  X(ORN_DHCP_ENV) \
  X(ORN_ENABLE_SUPPORT_IPV6) \
  X(VEK_ENABLE_SUPPORT_IPV6) \
  X(VEK_DT_CLUSTER_DISPATCH_WINDOW_ENH) \
  X(VEK_ORN_ENVDIR) \
  X(VEK_UNIT_FOR_LIMITS) \
  X(SIMU_LARGE_MEMINFO_FILE) \
  X(SIMU_LARGE_PIMINFO_MULTIPLIED_BY) \
  X(VEK_GETPASSWD_RETRY_COUNT) \
  X(ORN_LOGDIR_USE_WIN_REG) \
  X(VEK_LOAD_USER_PROFILE) \
  X(VEK_IO_TIMEOUT) \
  X(VEK_HIB_API_NTRIES) \
  X(ORN_SIMPLIFIED_WEM) \
  X(VEK_QTTY_PORT_RANGE) \
  X(ORN_PREDEFINED_RESOURCES) \
  X(VEK_ENABLE_ORN) \
  X(VEK_STRICT_RESREQ) \
  X(ORN_EXEC_PASSWORD_CIPHER) \
  X(VEK_EXEC_PASSWORD_CIPHER) \
  X(ORN_ENABLE_AUTO_DAEMON_SHUTDOWN) \
  X(DAEMON_SHUTDOWN_DELAY) \
  X(VEK_CRAY_PS_CLIENT) \
  X(ORN_LOGFILE_OWNER) \
  X(VEK_LOGFILE_OWNER) \
  X(ORN_TMPDIR_USE_WIN_REG) \
  X(VEK_TMPDIR_USE_WIN_REG) \
  X(VEK_SIMULATION) \
  X(VEK_JOB_PROC_CHKINTERVAL) \
  X(VEK_SIMU_DISABLE_AUTODNS) \
  X(VKB_UPPERCASE_DOMAIN_NAME) \
  X(VEK_SAVE_OLD_FORMAT_PASSWD) \
  X(VEK_PASSWD_DIR) \
  X(VEK_REMOTE_COPY_CMD) \
  X(VEK_PIM_LINUX_ENHANCE) \
  X(VEK_WINDOWS_HOST_TYPES) \
  X(VEK_PIM_REDHAT_LINUX_ENHANCE) \
  X(VEK_REG_HOSTCACHE) \
  X(VKB_SHAREDIR) \
  X(VEK_NON_SHARED_SERVERS) \
  X(VEK_DC_CONFDIR) \
  X(VEK_TOLMA_INSTALL_DIR) \
  X(VEK_DC_TIMEOUT) \
  X(VEK_PROCESS_TRACKING) \
  X(VEK_LINUX_CGROUP_ACCT) \
  X(VEK_WIN_USE_THREAD_TOKEN) \
  X(VEK_GETPWNAM_RETRY) \
  X(VKB_RESOURCE_ENFORCE) \
  X(VKB_FANOUT_TIMEOUT_PER_LAYER) \
  X(ORN_WORKDIR) \
  X(VKB_CGROUP_MEM_INCLUDE_CACHE) \
  X(VKB_CGROUP_MEMSWAP_USAGE) \
  X(VEK_MC_TCP_KEEPALIVE) \
  X(VEK_REG_FLOAT_HOSTS) \
  X(VEK_ENABLE_TMP_UNIT) \
  X(VEK_CALL_HIB_WITH_TCP) \
  X(VEK_DNS_CACHE_FLUSH_INTERVAL) \
  X(VEK_DNS_CACHE) \
  X(VEK_UDP_PORT_RANGE) \
  X(VEK_EXT_SERVERDIR) \
  X(VEK_MQ_BROKER_HOSTS) \
  X(MQTT_BROKER_HOST) \
  X(MQTT_BROKER_PORT) \
  X(VEK_IMAGE_INFO_EXPIRE_INTERVAL) \
  X(VEK_EXT_DISPLAY_UNROUNDED)

/* Positions in the base parameter table. The order is fixed: the library
 * reaches individual keys by position, and configuration files are read
 * alike whatever subset of keys a program consumes. */
enum vekParamIndex {
#define VEK_PARAM_INDEX(key) VP_##key,
  VEK_PARAM_KEYS(VEK_PARAM_INDEX)
#undef VEK_PARAM_INDEX
  VP_COUNT
};

/* The base parameter table: VP_COUNT entries and the terminating entry.
 * Owned by the configuration environment; filled once by the first complete
 * initenv_ and kept for the life of the process. Values are heap copies. */
extern struct config_param vekParams[VP_COUNT + 1];

/* The keys, in table order: the enum below and the table in the .cc file are
 * both generated from this one list, so they cannot drift apart. */
#define VEK_STARTUP_PARAM_KEYS(X) \
  X(VEK_STARTUP_USERS) \
  X(VEK_STARTUP_PATH) \
  X(VKB_PRE_POST_EXEC_USER) \
  X(VEK_QLAUNCH_USER) \
  X(VEK_QVERIFY_USER) \
  X(VEK_QVERIFY_KEY) \
  X(VEK_LOAD_PLUGINS) \
  X(VKB_PRE_POST_EXEC_LABEL) \
  X(ORN_STARTUP_USERS) \
  X(ORN_STARTUP_PATH) \
  X(VEK_AUDIT_ENABLE) \
  X(VEK_AUDIT_DIR) \
  X(VEK_ORN_ADMIN_USER) \
  X(VEK_ORN_ADMIN_PASSWD) \
  X(ORN_STARTUP_ALTERNATE_PATHS)

/* Positions in the start-up parameter table, whose keys are read only from
 * the root-owned start-up files. */
enum vekStartupIndex {
#define VEK_STARTUP_PARAM_INDEX(key) VSP_##key,
  VEK_STARTUP_PARAM_KEYS(VEK_STARTUP_PARAM_INDEX)
#undef VEK_STARTUP_PARAM_INDEX
  VSP_COUNT
};

/* The start-up parameter table: VSP_COUNT entries and the terminating entry.
 * Filled by initenv_ from the start-up file; kept for the process. */
extern struct config_param vekStartupParams[VSP_COUNT + 1];

/* The ORN_ keys that vek.conf may set; every other ORN_ key found there is
 * discarded once the file has been read. Ends with a null pointer. */
extern const char *const vekAllowedOrnKeys[];

#ifdef __cplusplus
}
#endif

#endif
