// Start-up of the configuration environment (initenv_) and the values
// derived from the final tables: temporary directory, daemon port, port
// policy, modes, unit for limits.
#include "base/protocol/confenv.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/protocol/confenv_internal.h"
#include "base/protocol/hib_client.h"
#include "base/protocol/header.h"
#include "base/runtime/channel.h"
#include "base/runtime/mbtext.h"
#include "base/runtime/name_service.h"
#include "base/runtime/strutil.h"
#include "base/runtime/vklog.h"

namespace vek::confenv_detail {

// The single ConfEnvState instance: every accessor below caches into it or reads from it, and
// Reset rebuilds it.
ConfEnvState state;

}  // namespace vek::confenv_detail

using namespace vek::confenv_detail;

namespace {

// False for a null, missing or non-directory path, so an unset key can be passed straight in.
bool is_directory(const char *path) {
  struct stat st;
  return path != nullptr && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Turns each double quote into a blank in place, so a quoted host list reads as blank-separated
// names.
void replace_quotes(char *s) {
  if (s == nullptr) return;
  for (; *s != '\0'; ++s) {
    if (*s == '"') *s = ' ';
  }
}

// Case-insensitive position in the list, e.g. "gb" gives 2; null or unknown text gives 0 (KB).
int unit_for_limits(const char *value) {
  static const char *const units[] = {"KB", "MB", "GB", "TB", "PB", "EB", "ZB"};
  if (value == nullptr) return 0;
  for (int i = 0; i < 7; ++i) {
    if (strcasecmp(value, units[i]) == 0) return i;
  }
  return 0;
}

// The value of a key that exists under both prefixes: an ORN daemon prefers
// the ORN_ key and falls back to the VEK_ key, everyone else the reverse.
const char *ns_value(int vekKey, int ornKey) {
  const bool orn = isOrnMode() != 0;
  const char *first = base_value(orn ? ornKey : vekKey);
  // The fallback applies only when the preferred key is unset; an empty value still wins.
  return first != nullptr ? first : base_value(orn ? vekKey : ornKey);
}

// Name-service messages go to the library log.
void ns_log(int level, const char *text) { vk_syslog(level, "%s", text); }

// Hands the configuration to the name service; see initenv_ step 13.
void set_ipv6_support() {
  const char *text = ns_value(VP_VEK_ENABLE_SUPPORT_IPV6, VP_ORN_ENABLE_SUPPORT_IPV6);
  // Only a value starting with y or Y turns support on, so "yes" does too; unset or any other text
  // means off.
  ns_setIPv6Support_(text != nullptr && (text[0] == 'y' || text[0] == 'Y') ? 1 : 0);
}

int init_name_service() {
  const bool ipv6 = ns_getIPv6Support_() != 0;
  const char *hostsDir = base_value(VP_VEK_CONFDIR);
  if (isOrnMode()) {
    char hosts[kPathSize];
    const char *ornConf = base_value(VP_ORN_CONFDIR);
    // In ORN mode, ORN_CONFDIR serves as the hosts directory only when a hosts file exists there;
    // otherwise VEK_CONFDIR stays.
    if (ornConf != nullptr && format_path(hosts, ornConf, "hosts") && file_exists(hosts)) {
      hostsDir = ornConf;
    } else {
      vk_syslog(LOG_NOTICE, "%s: could not find a hosts file in ORN_CONFDIR, using VEK_CONFDIR.", "initenv_");
    }
  }
  struct nsInitParams params = {};
  params.hostsDir = hostsDir;
  params.positiveTtl = ns_value(VP_VEK_HOST_CACHE_PTTL, VP_ORN_HOST_CACHE_PTTL);
  params.negativeTtl = ns_value(VP_VEK_HOST_CACHE_NTTL, VP_ORN_HOST_CACHE_NTTL);
  params.hostCacheDisable = ns_value(VP_VEK_HOST_CACHE_DISABLE, VP_ORN_HOST_CACHE_DISABLE);
  params.dhcp = ns_value(VP_VEK_DHCP_ENV, VP_ORN_DHCP_ENV);
  params.stripDomain = ns_value(VP_VEK_STRIP_DOMAIN, VP_ORN_STRIP_DOMAIN);
  // Passed only when set_ipv6_support has switched IPv6 on, so initenv_ must call that first.
  params.preferIpv6 = ipv6 ? ns_value(VP_VEK_DUALSTACK_PREFER_IPV6, VP_ORN_DUALSTACK_PREFER_IPV6) : nullptr;
  params.preferredNetworks = ns_value(VP_VEK_HOST_NET_FILTER, VP_ORN_PREFERRED_IP_MASK);
  params.logHook = ns_log;
  params.logClass = logclass;
  params.shareDir = base_value(VP_VKB_SHAREDIR);
  params.regHostCache = base_value(VP_VEK_REG_HOSTCACHE);
  params.regFloatHosts = base_value(VP_VEK_REG_FLOAT_HOSTS);
  // Also reconciles the GET_CONF key pair.
  params.confFromDaemon = getConfFromHib();
  params.tempDir = getTempDir_();
  params.dnsCache = vk_equalsNoCase(base_value(VP_VEK_DNS_CACHE), "y") ? 1 : 0;
  return ns_init_(&params);
}

// What the channel table asks of the configuration.
void install_channel_config() {
  // Static, so the pointer given to chanSetConfig_ stays valid for the process; the lookup reads
  // vekParams on each call instead of copying values.
  static const chanConfig config = {
      nonPrivilegedPorts,
      [](const char *key) -> const char * {
        const struct config_param *entry = find_entry(vekParams, key);
        return entry != nullptr ? entry->value : nullptr;
      },
      isVekSecureDaemon,
  };
  chanSetConfig_(&config);
}

}  // namespace

namespace vek::confenv_testing {

void SetSysConfDir(const char *dir) {
  // A null dir restores the built-in default.
  state.sysConfDir = dir != nullptr ? dir : VEK_SYSCONFDIR;
}

void Reset() {
  clear_values(vekParams);
  clear_values(vekStartupParams);
  std::free(state.vekConfPath);
  std::free(state.ornConfPath);
  std::free(state.tempDir);
  std::free(state.hpcExtensions);
  // Copied before the state is rebuilt, since the reset would lose it.
  const std::string dir = state.sysConfDir;
  state = ConfEnvState();
  state.sysConfDir = dir;
}

}  // namespace vek::confenv_testing

extern "C" {

int initenv_(struct config_param *userTable, char *confDir) {
  getOverride_();
  // After the first success only userTable is read; passing null as table1 leaves the base table
  // untouched.
  if (state.initialised) {
    if (userTable == nullptr) return 0;
    state.initenvMode = true;
    if (readconfenv_(nullptr, userTable, confDir) < 0) return -1;
    return doEnvParams_(userTable) < 0 ? -1 : 0;
  }

  state.initenvMode = true;
  if (readconfenv_(vekParams, userTable, confDir) < 0) return -1;
  // Environment variables override base keys only when overriding is allowed (state 1).
  if (state.overrideAllowed == 1 && doEnvParams_(vekParams) < 0) return -1;

  // The user table's error is saved now and reported only after the base setup finishes, because
  // later steps may change vkerrno.
  state.initialised = true;
  const bool userFailed = doEnvParams_(userTable) < 0;
  const int userErr = vkerrno;

  const bool daemon = isOrnMode() != 0;
  const int dirKey = daemon ? VP_ORN_CONFDIR : VP_VEK_CONFDIR;
  const int serverKey = daemon ? VP_ORN_SERVERDIR : VP_VEK_SERVERDIR;
  if (base_value(dirKey) == nullptr || base_value(serverKey) == nullptr) {
    // Leave no half-initialised table behind: the next call reads afresh
    // instead of reporting success over a configuration it refused.
    clear_values(vekParams);
    state.initialised = false;
    vkerrno = daemon ? VKE_BAD_ORN_ENV : VKE_NO_ENV;
    return -1;
  }

  // The start-up files are optional: their result is ignored.
  char startupPath[kPathSize];
  // The start-up file name follows whether the orchestration layer is enabled.
  if (sys_file(startupPath, state.ornEnabled ? "orn.sudoers" : "vek.sudoers")) {
    readconfenv_(vekStartupParams, nullptr, startupPath);
  }

  if (state.ornEnabled) {
    convertToOrnParams();
  } else {
    convertAllToVekParams();
  }

  // Defaults apply only where no value was configured.
  if (base_value(VP_VEK_KRB_SERVICE) == nullptr) base_value(VP_VEK_KRB_SERVICE) = putstr_("vekd");
  if (base_value(VP_VEK_KRB_SRVTAB_FILE) == nullptr) {
    base_value(VP_VEK_KRB_SRVTAB_FILE) = putstr_("/etc/krb-srvtab");
  }
  replace_quotes(base_value(VP_VEK_SERVER_HOSTS));
  replace_quotes(base_value(VP_VEK_MASTER_LIST));

  install_channel_config();
  set_ipv6_support();
  if (ns_setPreferredNetworks_(ns_value(VP_VEK_HOST_NET_FILTER, VP_ORN_PREFERRED_IP_MASK)) < 0) {
    vkerrno = VKE_MALLOC;
    return -1;
  }

  // Decides the temporary directory from the reconciled table before the log environment starts
  // asking for it.
  getTempDir_();
  static const vkLogEnv logEnv = {[]() -> const char * { return getTempDir_(); }, nullptr, isOrnMode,
                                  nullptr};
  vk_setLogEnv(&logEnv);
  if (vk_equalsNoCase(base_value(VP_VEK_SHIFT_JIS_INPUT), "y")) {
    vk_setShiftJisInput(1);
  }

  // Skipped when setDisableDNSCache was called; a vkerrno already set by the name service is kept.
  if (!state.disableDnsCache && init_name_service() < 0) {
    if (vkerrno == 0) vkerrno = VKE_MALLOC;
    return -1;
  }

  state.unitForLimits = unit_for_limits(base_value(VP_VEK_UNIT_FOR_LIMITS));
  // The base configuration stays initialised even when the user table failed.
  if (userFailed) {
    vkerrno = userErr;
    return -1;
  }
  vkerrno = VKE_NO_ERR;
  return 0;
}

int getConfFromHib(void) {
  reconcile(VP_VEK_GET_CONF, VP_ORN_GET_CONF);
  // True only when callHib is on and the reconciled ORN_GET_CONF is "HIB" in any case.
  return (state.callHib && vk_equalsNoCase(base_value(VP_ORN_GET_CONF), "HIB")) ? 1 : 0;
}

void setCallhib(int on) { state.callHib = on != 0; }

char *getTempDir_(void) {
  if (state.tempDir == nullptr) {
    const char *dir = "/tmp";
    const char *env = std::getenv("TMPDIR");
    if (is_directory(base_value(VP_VEK_TMPDIR))) {
      dir = base_value(VP_VEK_TMPDIR);
    } else if (is_directory(env)) {
      dir = env;
    }
    // Cached for the process, so VEK_TMPDIR changes after the first call have no effect.
    state.tempDir = putstr_(dir);
    if (state.tempDir == nullptr) {
      // When the copy cannot be allocated nothing is cached, so the next call tries again.
      static char fallback[] = "/tmp";
      return fallback;
    }
  }
  return state.tempDir;
}

unsigned short getHibPort(void) {
  reconcile(VP_VEK_HIB_PORT, VP_ORN_HIB_PORT);
  // Only a nonzero port is cached; an unset or non-numeric value yields 0 and is looked up afresh
  // each time.
  if (state.hibPort != 0) return state.hibPort;
  const char *value = base_value(VP_ORN_HIB_PORT);
  if (value == nullptr) return 0;
  // E.g. "1234" is stored as htons(1234).
  state.hibPort = htons(static_cast<uint16_t>(std::strtol(value, nullptr, 10)));
  return state.hibPort;
}

int nonPrivilegedPorts(void) {
  // A negative value means the policy is still undecided.
  if (state.nonPrivPorts >= 0) return state.nonPrivPorts;
  static const char kFn[] = "nonPrivilegedPorts";
  const char *value = base_value(VP_VEK_NON_PRIVILEGED_PORTS);
  // An explicit "N" is the only way to get privileged ports: "Y", an unset value and an invalid
  // value all give 1, and only an invalid one logs a warning.
  if (vk_equalsNoCase(base_value(VP_ORN_SIMPLIFIED_WEM), "Y") || vk_equalsNoCase(value, "Y")) {
    vk_syslog(LOG_DEBUG, "%s: VEK will use non-privileged ports to communicate", kFn);
    state.nonPrivPorts = 1;
  } else if (vk_equalsNoCase(value, "N")) {
    vk_syslog(LOG_DEBUG, "%s: VEK will use privileged ports to communicate", kFn);
    state.nonPrivPorts = 0;
  } else {
    if (value != nullptr) {
      vk_syslog(LOG_WARNING, "%s: VEK_NON_PRIVILEGED_PORTS has invalid value.", kFn);
    }
    state.nonPrivPorts = 1;
  }
  return state.nonPrivPorts;
}

// Both the enabled layer and daemon mode are needed.
int isOrnMode(void) { return (state.ornEnabled && state.ornDaemonMode) ? 1 : 0; }

void setOrnMode(void) { state.ornDaemonMode = true; }

void unsetOrnMode(void) { state.ornDaemonMode = false; }

int isOrnEnabled_(void) { return state.ornEnabled ? 1 : 0; }

int isInitenvMode(void) { return state.initenvMode ? 1 : 0; }

void setInitenvMode(int flag) { state.initenvMode = flag != 0; }

void setDisableDNSCache(int disable) { state.disableDnsCache = disable != 0; }

int getUnitForLimits_(void) { return state.unitForLimits; }

void setHpcExtensions_(const char *value) {
  // Null is stored as an empty text.
  replace_value(state.hpcExtensions, value != nullptr ? value : "");
}

const char *getHpcExtensions_(void) {
  return state.hpcExtensions != nullptr ? state.hpcExtensions : "";
}

}  // extern "C"
