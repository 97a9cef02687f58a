// The configuration environment: finding vek.conf/orn.conf, reading them
// into parameter tables, overrides, start-up files and key reconciliation.
#include "base/protocol/confenv.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include <arpa/inet.h>

#include "base/protocol/conf_params.h"
#include "base/protocol/confenv_testing.h"
#include "base/protocol/confenv_runtime.h"
#include "base/protocol/hib.h"
#include "base/protocol/header.h"
#include "base/runtime/channel.h"
#include "base/runtime/name_service.h"
#include "base/runtime/strutil.h"
#include "base/runtime/vkerrno.h"

#ifndef VEK_SYSCONFDIR
// The system configuration directory that holds the root-controlled vek.conf
// and the start-up files. A build may point it elsewhere with
// -DVEK_SYSCONFDIR="..."; tests move it at run time through
// vek::confenv_testing::SetSysConfDir so that they never read or write the
// machine's own files.
#define VEK_SYSCONFDIR "/etc"
#endif

namespace {

constexpr size_t kPathSize = 256;     // every formatted configuration path
constexpr size_t kMaxLine = 4095;     // a line this long or longer is refused
constexpr size_t kWordBuf = 4096;     // static key and value buffers
constexpr int kDefaultGetConfMax = 90;
constexpr int kHibConfOp = 19;
constexpr int kHibOptTcp = 4;

// Process-wide state of the configuration environment. Owned by this file;
// created with the process, changed only by the functions below and by the
// test seam's Reset. No locking: the library is initialised from one thread.
struct ConfEnvState {
  bool ornEnabled = true;       // cleared when vek.conf says VEK_ENABLE_ORN=n
  bool ornDaemonMode = false;   // set only by an embedding ORN daemon
  int overrideAllowed = -1;     // -1 unknown, then 1 yes / 0 no
  bool initialised = false;     // first complete initenv_
  bool initenvMode = false;     // set by initenv_, consumed by readconfenv_
  bool publicReader = false;    // inside vk_readconfenv
  bool callHib = true;          // setCallhib
  bool disableDnsCache = false; // setDisableDNSCache
  int firstErrLine = 0;
  char *vekConfPath = nullptr;  // heap, resolved once
  char *ornConfPath = nullptr;  // heap, resolved once
  char *tempDir = nullptr;      // heap, decided once
  uint16_t hibPort = 0;         // network order, 0 until known
  int nonPrivPorts = -1;        // -1 unknown
  char failedPath[kPathSize] = "";
  int failedErrno = 0;
  int getConfMax = kDefaultGetConfMax;
  int unitForLimits = 0;
  char *hpcExtensions = nullptr;
  std::string sysConfDir = VEK_SYSCONFDIR;
};

ConfEnvState state;

// The outside world of readhibconfenv, replaceable by the test seam only.
vek::confenv_testing::HibCall hibCall = callHib_;
vek::confenv_testing::Sleeper sleeper = confenv_rt::sleep_seconds;

bool starts_with(const char *s, std::string_view prefix) {
  return s != nullptr && std::string_view(s).substr(0, prefix.size()) == prefix;
}

bool has_value(const char *s) { return s != nullptr && s[0] != '\0'; }

char *&base_value(int index) { return vekParams[index].value; }

// Formats "<dir>/<file>" into out; false when it does not fit, so that a cut
// path can never name a different file.
bool format_path(char (&out)[kPathSize], const char *dir, const char *file) {
  const int n = std::snprintf(out, kPathSize, "%s/%s", dir, file);
  return n > 0 && static_cast<size_t>(n) < kPathSize;
}

bool file_exists(const char *path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

bool is_directory(const char *path) {
  struct stat st;
  return path != nullptr && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string sys_file(const char *name) { return state.sysConfDir + "/" + name; }

bool is_startup_file(const char *path) {
  return path != nullptr &&
         (sys_file("orn.sudoers") == path || sys_file("vek.sudoers") == path);
}

char *dup_text(const char *s) {
  const size_t len = std::strlen(s);
  char *copy = static_cast<char *>(std::malloc(len + 1));
  if (copy != nullptr) std::memcpy(copy, s, len + 1);
  return copy;
}

void keep_failed_path(const char *path) {
  std::snprintf(state.failedPath, sizeof state.failedPath, "%s", path);
}

struct config_param *find_entry(struct config_param *table, const char *key) {
  if (table == nullptr || key == nullptr) return nullptr;
  for (struct config_param *p = table; p->name != nullptr; ++p) {
    if (std::strcmp(p->name, key) == 0) return p;
  }
  return nullptr;
}

void clear_values(struct config_param *table) {
  if (table == nullptr) return;
  for (struct config_param *p = table; p->name != nullptr; ++p) {
    std::free(p->value);
    p->value = nullptr;
  }
}

bool all_null(const struct config_param *table) {
  if (table == nullptr) return true;
  for (const struct config_param *p = table; p->name != nullptr; ++p) {
    if (p->value != nullptr) return false;
  }
  return true;
}

bool allowed_orn_key(const char *key) {
  for (const char *const *k = vekAllowedOrnKeys; *k != nullptr; ++k) {
    if (std::strcmp(*k, key) == 0) return true;
  }
  return false;
}

void discard_foreign_orn_keys(struct config_param *table) {
  if (table == nullptr) return;
  for (struct config_param *p = table; p->name != nullptr; ++p) {
    if (starts_with(p->name, "ORN_") && !allowed_orn_key(p->name)) {
      std::free(p->value);
      p->value = nullptr;
    }
  }
}

// One VEK_/ORN_ pair: the ORN_ side wins when the orchestration layer is on.
int reconcile(int vekIndex, int ornIndex) {
  if (state.ornEnabled) {
    return replaceVekByOrn(&base_value(vekIndex), &base_value(ornIndex));
  }
  return replaceVekByOrn(&base_value(ornIndex), &base_value(vekIndex));
}

// Parses the lines of one configuration text, file or memory, into the
// tables. next_line yields the logical lines (null at the end) and advances
// lineNum. store decides how a value enters a table; observe sees every
// well-formed line, whether or not a table holds its key. Returns 0, or -1 with
// vkerrno set: the first bad line's code after all lines were applied, or
// 23 at once when a value cannot be stored.
template <typename NextLine, typename Store, typename Observe>
int read_lines(struct config_param *table1, struct config_param *table2,
               const char *skipPrefix, NextLine next_line, Store store,
               Observe observe) {
  int lineNum = 0;
  int firstErr = 0;
  state.firstErrLine = 0;
  vkerrno = VKE_NO_ERR;
  for (;;) {
    char *line = next_line(&lineNum);
    if (line == nullptr) {
      if (vkerrno == VKE_MALLOC) return -1;
      break;
    }
    char *key = nullptr;
    char *value = nullptr;
    if (parseLine(line, &key, &value) < 0) {
      if (firstErr == 0) {
        firstErr = vkerrno;
        state.firstErrLine = lineNum;
      }
      continue;
    }
    observe(key, value);
    if (skipPrefix != nullptr && starts_with(key, skipPrefix)) continue;
    const bool in1 = matchEnv(key, table1) != 0;
    const bool in2 = matchEnv(key, table2) != 0;
    if (!in1 && !in2) continue;
    if ((in1 && !store(key, value, table1)) || (in2 && !store(key, value, table2))) {
      return -1;
    }
  }
  if (firstErr != 0) {
    vkerrno = firstErr;
    return -1;
  }
  return 0;
}

void open_hib_log() {
  reconcile(VP_VEK_DEBUG_HIB, VP_ORN_DEBUG_HIB);
  reconcile(VP_VEK_TIME_HIB, VP_ORN_TIME_HIB);
  reconcile(VP_VEK_HIB_DEBUG, VP_ORN_HIB_DEBUG);
  confenv_rt::set_log_class(base_value(VP_ORN_DEBUG_HIB), base_value(VP_ORN_TIME_HIB));
  const bool daemon = isOrnMode() != 0;
  const int dirKey = daemon ? VP_ORN_LOGDIR : VP_VEK_LOGDIR;
  const int maskKey = daemon ? VP_ORN_LOG_MASK : VP_VEK_LOG_MASK;
  const char *envDir = std::getenv(daemon ? "ORN_LOGDIR" : "VEK_LOGDIR");
  if (envDir != nullptr) {
    char *copy = dup_text(envDir);
    if (copy != nullptr) {
      std::free(base_value(dirKey));
      base_value(dirKey) = copy;
    }
    const char *hibDebug = base_value(VP_ORN_HIB_DEBUG);
    confenv_rt::open_log("hib", envDir,
                         hibDebug != nullptr && std::strcmp(hibDebug, "2") == 0,
                         base_value(maskKey));
  } else {
    confenv_rt::open_log("hib", base_value(dirKey), true, base_value(maskKey));
  }
}

int read_startup_files(struct config_param *table1, struct config_param *table2,
                       const char *confPath) {
  const std::string vekSudoers = sys_file("vek.sudoers");
  if (vekSudoers == confPath) {
    return readfileconfenv(table1, table2, confPath, "ORN_");
  }
  int ornResult = -1;
  if (state.ornEnabled) {
    ornResult = readfileconfenv(table1, table2, confPath, "VEK_");
  }
  const int vekResult = readfileconfenv(table1, table2, vekSudoers.c_str(), "ORN_");
  return (ornResult == 0 || vekResult == 0) ? 0 : -1;
}

// Reads orn.conf after vek.conf; see readconfenv_.
int read_orn_conf(struct config_param *table1, struct config_param *table2,
                  const char *confPath, bool initMode) {
  char direct[kPathSize];
  char *path = nullptr;
  if (!initMode && confPath != nullptr && isOrnMode()) {
    if (!format_path(direct, confPath, "orn.conf")) {
      keep_failed_path(confPath);
      vkerrno = VKE_NO_ORN_FILE;
      return -1;
    }
    path = direct;
  } else if (getOrnConfPath_(confPath, &path) < 0) {
    return -1;
  }
  if (readfileconfenv(table1, table2, path, "VEK_") < 0) {
    switch (vkerrno) {
      case VKE_NO_FILE:
        vkerrno = VKE_NO_ORN_FILE;
        keep_failed_path(path);
        break;
      case VKE_NO_ENV:
        vkerrno = VKE_BAD_ORN_ENV;
        break;
      case VKE_CONF_SYNTAX:
        vkerrno = VKE_ORN_CONF_SYNTAX;
        break;
      default:
        break;
    }
    return -1;
  }
  state.failedErrno = 0;
  return 0;
}

// The path of file, resolved once into cache: in the first of dirs (null
// entries are passed over) where the file exists, else in the system
// configuration directory. Later calls return the cache whatever dirs they
// give. Returns 0, or -1 with vkerrno failCode (no path fits) or 23.
int resolve_conf_path(char *&cache, std::initializer_list<const char *> dirs, const char *file,
                      int failCode, char **path) {
  if (cache == nullptr) {
    char candidate[kPathSize];
    bool found = false;
    for (const char *dir : dirs) {
      if (dir != nullptr && format_path(candidate, dir, file) && file_exists(candidate)) {
        found = true;
        break;
      }
    }
    if (!found && !format_path(candidate, state.sysConfDir.c_str(), file)) {
      vkerrno = failCode;
      return -1;
    }
    cache = dup_text(candidate);
    if (cache == nullptr) {
      vkerrno = VKE_MALLOC;
      return -1;
    }
  }
  *path = cache;
  return 0;
}

void replace_quotes(char *s) {
  if (s == nullptr) return;
  for (; *s != '\0'; ++s) {
    if (*s == '"') *s = ' ';
  }
}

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
  return first != nullptr ? first : base_value(orn ? vekKey : ornKey);
}

// Name-service messages go to the library log.
void ns_log(int level, const char *text) { confenv_rt::log(level, "%s", text); }

// Hands the configuration to the name service; see initenv_ step 13.
void set_ipv6_support() {
  const char *text = ns_value(VP_VEK_ENABLE_SUPPORT_IPV6, VP_ORN_ENABLE_SUPPORT_IPV6);
  ns_setIPv6Support_(text != nullptr && (text[0] == 'y' || text[0] == 'Y') ? 1 : 0);
}

int init_name_service() {
  const bool ipv6 = ns_getIPv6Support_() != 0;
  const char *hostsDir = base_value(VP_VEK_CONFDIR);
  if (isOrnMode()) {
    char hosts[kPathSize];
    const char *ornConf = base_value(VP_ORN_CONFDIR);
    if (ornConf != nullptr && format_path(hosts, ornConf, "hosts") && file_exists(hosts)) {
      hostsDir = ornConf;
    } else {
      confenv_rt::log(LOG_NOTICE, "%s: could not find a hosts file in ORN_CONFDIR, using VEK_CONFDIR.",
                      "initenv_");
    }
  }
  struct nsInitParams params = {};
  params.hostsDir = hostsDir;
  params.positiveTtl = ns_value(VP_VEK_HOST_CACHE_PTTL, VP_ORN_HOST_CACHE_PTTL);
  params.negativeTtl = ns_value(VP_VEK_HOST_CACHE_NTTL, VP_ORN_HOST_CACHE_NTTL);
  params.hostCacheDisable = ns_value(VP_VEK_HOST_CACHE_DISABLE, VP_ORN_HOST_CACHE_DISABLE);
  params.dhcp = ns_value(VP_VEK_DHCP_ENV, VP_ORN_DHCP_ENV);
  params.stripDomain = ns_value(VP_VEK_STRIP_DOMAIN, VP_ORN_STRIP_DOMAIN);
  params.preferIpv6 = ipv6 ? ns_value(VP_VEK_DUALSTACK_PREFER_IPV6, VP_ORN_DUALSTACK_PREFER_IPV6) : nullptr;
  params.preferredNetworks = ns_value(VP_VEK_HOST_NET_FILTER, VP_ORN_PREFERRED_IP_MASK);
  params.logHook = ns_log;
  params.logClass = confenv_rt::log_class();
  params.shareDir = base_value(VP_VKB_SHAREDIR);
  params.regHostCache = base_value(VP_VEK_REG_HOSTCACHE);
  params.regFloatHosts = base_value(VP_VEK_REG_FLOAT_HOSTS);
  params.confFromDaemon = getConfFromHib();
  params.tempDir = getTempDir_();
  params.dnsCache = vk_equalsNoCase(base_value(VP_VEK_DNS_CACHE), "y") ? 1 : 0;
  return ns_init_(&params);
}

// What the channel table asks of the configuration.
void install_channel_config() {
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
  state.sysConfDir = dir != nullptr ? dir : VEK_SYSCONFDIR;
}

void SetHibCall(HibCall call) { hibCall = call != nullptr ? call : callHib_; }

void SetSleeper(Sleeper s) { sleeper = s != nullptr ? s : confenv_rt::sleep_seconds; }

void Reset() {
  SetHibCall(nullptr);
  SetSleeper(nullptr);
  clear_values(vekParams);
  clear_values(vekStartupParams);
  std::free(state.vekConfPath);
  std::free(state.ornConfPath);
  std::free(state.tempDir);
  std::free(state.hpcExtensions);
  const std::string dir = state.sysConfDir;
  state = ConfEnvState();
  state.sysConfDir = dir;
}

}  // namespace vek::confenv_testing

extern "C" {

int parseLine(char *line, char **key, char **value) {
  static char keyBuf[kWordBuf];
  static char valueBuf[kWordBuf];
  if (line == nullptr || key == nullptr || value == nullptr) {
    vkerrno = VKE_BAD_ARGS;
    return -1;
  }
  if (std::strlen(line) >= kMaxLine) {
    vkerrno = VKE_NO_ENV;
    return -1;
  }
  char *cursor = line;
  const char *word = confenv_rt::next_word(&cursor);
  if (word == nullptr) {
    vkerrno = VKE_CONF_SYNTAX;
    return -1;
  }
  std::snprintf(keyBuf, sizeof keyBuf, "%s", word);
  char *eq = confenv_rt::find_char(keyBuf, '=');
  if (eq == nullptr) {
    vkerrno = VKE_CONF_SYNTAX;
    return -1;
  }
  *eq = '\0';
  // The same "=" in the line itself: the word starts at the first character
  // that is not white space (the word reader's definition).
  char *start = line;
  while (*start != '\0' && std::strchr(" \t\n\v\f\r", *start) != nullptr) ++start;
  char *after = start + (eq - keyBuf) + 1;
  if (*after == ' ' || *after == '\t') {
    vkerrno = VKE_CONF_SYNTAX;
    return -1;
  }
  if (*after == '\0') {
    valueBuf[0] = '\0';
  } else {
    cursor = after;
    const char *read = confenv_rt::next_value_quoted(&cursor, '"', '"');
    if (read == nullptr) {
      if (vkerrno == 0) vkerrno = VKE_CONF_SYNTAX;
      return -1;
    }
    std::snprintf(valueBuf, sizeof valueBuf, "%s", read);
    if (confenv_rt::next_word(&cursor) != nullptr) {
      vkerrno = VKE_CONF_SYNTAX;
      return -1;
    }
  }
  *key = keyBuf;
  *value = valueBuf;
  return 0;
}

int matchEnv(const char *key, struct config_param *table) {
  return find_entry(table, key) != nullptr ? 1 : 0;
}

int setConfEnvOv(const char *key, const char *value, struct config_param *table,
                 int overwrite) {
  struct config_param *entry = find_entry(table, key);
  if (entry == nullptr) return 1;
  if (entry->value != nullptr && overwrite == 0) return 1;
  char *copy = dup_text(value != nullptr ? value : "");
  if (copy == nullptr) {
    vkerrno = VKE_MALLOC;
    return 0;
  }
  std::free(entry->value);
  entry->value = copy;
  return 1;
}

int setConfEnv(const char *key, const char *value, struct config_param *table) {
  return setConfEnvOv(key, value, table, 1);
}

int readfileconfenv(struct config_param *table1, struct config_param *table2,
                    const char *path, const char *skipPrefix) {
  if (path == nullptr) {
    vkerrno = VKE_BAD_ARGS;
    return -1;
  }
  FILE *fp = std::fopen(path, "r");
  const int openErrno = fp == nullptr ? errno : 0;  // before anything else runs
  if (is_startup_file(path)) {
    struct stat st;
    if (fp == nullptr || ::fstat(fileno(fp), &st) != 0) {
      if (fp != nullptr) std::fclose(fp);
      vkerrno = VKE_NO_SUDOERS;
      return -1;
    }
    if (st.st_uid != 0 || (st.st_mode & 077) != 0) {
      std::fclose(fp);
      vkerrno = VKE_SUDOERS_PERM;
      return -1;
    }
  } else if (fp == nullptr) {
    state.failedErrno = openErrno;
    vkerrno = VKE_NO_FILE;
    return -1;
  }
  const int rc = read_lines(
      table1, table2, skipPrefix,
      [fp](int *lineNum) { return confenv_rt::next_file_line(fp, lineNum); },
      [](const char *k, const char *v, struct config_param *t) {
        return setConfEnv(k, v, t) != 0;
      },
      [](const char *, const char *) {});
  std::fclose(fp);
  return rc;
}

int readconfenv_(struct config_param *table1, struct config_param *table2,
                 char *confPath) {
  const bool initMode = state.initenvMode;
  state.initenvMode = false;
  if (!all_null(table1) || !all_null(table2)) {
    vkerrno = VKE_BAD_ARGS;
    return -1;
  }
  if (is_startup_file(confPath)) {
    return read_startup_files(table1, table2, confPath);
  }

  char direct[kPathSize];
  char *path = nullptr;
  if (!initMode && confPath != nullptr) {
    if (!format_path(direct, confPath, "vek.conf")) {
      keep_failed_path(confPath);
      vkerrno = VKE_NO_FILE;
      return -1;
    }
    path = direct;
  } else if (getVekConfPath_(confPath, &path) < 0) {
    return -1;
  }
  const int rc = readfileconfenv(table1, table2, path, nullptr);
  const int readErr = vkerrno;

  // The public reader keeps VEK_ENABLE_ORN in its private table (table1);
  // every other reader finds it in the base parameter table.
  const struct config_param *ownEntry =
      state.publicReader ? find_entry(table1, "VEK_ENABLE_ORN") : nullptr;
  const char *enableOrn = state.publicReader
                              ? (ownEntry != nullptr ? ownEntry->value : nullptr)
                              : base_value(VP_VEK_ENABLE_ORN);
  if (vk_equalsNoCase(enableOrn, "n")) state.ornEnabled = false;

  discard_foreign_orn_keys(table1);
  discard_foreign_orn_keys(table2);

  if (rc < 0) {
    vkerrno = readErr;
    if (readErr == VKE_NO_FILE) keep_failed_path(path);
    if (!(readErr == VKE_NO_FILE && isOrnMode())) return -1;
  }
  if (state.ornEnabled) {
    if (read_orn_conf(table1, table2, confPath, initMode) < 0) return -1;
  }
  // An ORN daemon gets here without vek.conf: orn.conf alone configures it.

  // An empty VEK_SERVER_HOSTS still asks the daemon: readhibconfenv then
  // looks for any non-empty host list.
  if (!getConfFromHib() || base_value(VP_VEK_SERVER_HOSTS) == nullptr) {
    return 0;
  }
  open_hib_log();
  return readhibconfenv(table1, table2);
}

int getOverride_(void) {
  if (state.overrideAllowed >= 0) return 1;
  struct config_param table[] = {{"VEK_ENV_OVERRIDE", nullptr}, {nullptr, nullptr}};
  const bool savedOrn = state.ornEnabled;
  state.ornEnabled = false;
  state.initenvMode = false;
  std::string dir = state.sysConfDir;
  const int rc = readconfenv_(table, nullptr, dir.data());
  const int err = vkerrno;
  state.ornEnabled = savedOrn;
  int result = 1;
  if (rc < 0 && err == VKE_NO_FILE) {
    state.overrideAllowed = 1;
    result = -1;
  } else {
    state.overrideAllowed = vk_equalsNoCase(table[0].value, "N") ? 0 : 1;
  }
  std::free(table[0].value);
  vkerrno = err;
  return result;
}

int getAllowOverride(void) {
  if (state.overrideAllowed < 0) getOverride_();
  return state.overrideAllowed;
}

int getVekConfPath_(const char *confDir, char **path) {
  getOverride_();
  const bool allowed = state.overrideAllowed == 1;
  return resolve_conf_path(state.vekConfPath,
                           {allowed ? std::getenv("VEK_ENVDIR") : nullptr,
                            allowed ? confDir : nullptr},
                           "vek.conf", VKE_NO_FILE, path);
}

int getOrnConfPath_(const char *confDir, char **path) {
  return resolve_conf_path(state.ornConfPath,
                           {std::getenv("ORN_ENVDIR"), std::getenv("ORN_CONFDIR"),
                            base_value(VP_VEK_ORN_ENVDIR), confDir},
                           "orn.conf", VKE_NO_ORN_FILE, path);
}

int doEnvParams_(struct config_param *table) {
  if (table == nullptr) return 0;
  const char *noPack = std::getenv("VKB_INTERNAL_DISABLE_PACK_ENV");
  const bool skipPack = noPack != nullptr && noPack[0] != '\0';
  for (struct config_param *p = table; p->name != nullptr; ++p) {
    if (!state.ornEnabled && starts_with(p->name, "ORN_")) continue;
    if (skipPack && (std::strcmp(p->name, "VKB_PACK_MQVET") == 0 ||
                     std::strcmp(p->name, "VKB_MAX_PACK_JOBS") == 0 ||
                     std::strcmp(p->name, "VKB_PACK_SKIP_ERROR") == 0)) {
      continue;
    }
    const char *env = std::getenv(p->name);
    if (env == nullptr) continue;
    char *copy = dup_text(env);
    if (copy == nullptr) {
      vkerrno = VKE_MALLOC;
      return -1;
    }
    std::free(p->value);
    p->value = copy;
  }
  return 0;
}

int replaceVekByOrn(char **dst, char **src) {
  if (*src != nullptr) {
    char *copy = dup_text(*src);
    if (copy == nullptr) {
      vkerrno = VKE_MALLOC;
      return -1;
    }
    std::free(*dst);
    *dst = copy;
  } else if (*dst != nullptr) {
    *src = dup_text(*dst);
    if (*src == nullptr) {
      vkerrno = VKE_MALLOC;
      return -1;
    }
  }
  return 0;
}

void convertAllToVekParams(void) {
  static const int pairs[][2] = {
      {VP_ORN_CLUSTER_ID, VP_VEK_CLUSTER_ID},
      {VP_ORN_DEBUG_HIB, VP_VEK_DEBUG_HIB},
      {VP_ORN_DHCP_ENV, VP_VEK_DHCP_ENV},
      {VP_ORN_DUALSTACK_PREFER_IPV6, VP_VEK_DUALSTACK_PREFER_IPV6},
      {VP_ORN_GETCONF_MAX, VP_VEK_GETCONF_MAX},
      {VP_ORN_GET_CONF, VP_VEK_GET_CONF},
      {VP_ORN_HOST_CACHE_DISABLE, VP_VEK_HOST_CACHE_DISABLE},
      {VP_ORN_HOST_CACHE_NTTL, VP_VEK_HOST_CACHE_NTTL},
      {VP_ORN_HOST_CACHE_PTTL, VP_VEK_HOST_CACHE_PTTL},
      {VP_ORN_HIB_CONNTIMEOUT, VP_VEK_API_CONNTIMEOUT},
      {VP_ORN_HIB_RECVTIMEOUT, VP_VEK_API_RECVTIMEOUT},
      {VP_ORN_MASTER_LIST, VP_VEK_MASTER_LIST},
      {VP_ORN_PREFERRED_IP_MASK, VP_VEK_HOST_NET_FILTER},
      {VP_ORN_RSH, VP_VEK_RSH},
      {VP_ORN_TIME_HIB, VP_VEK_TIME_HIB},
      {VP_ORN_HIB_DEBUG, VP_VEK_HIB_DEBUG},
      {VP_ORN_HIB_PORT, VP_VEK_HIB_PORT},
      {VP_ORN_STRIP_DOMAIN, VP_VEK_STRIP_DOMAIN},
      {VP_ORN_CONFDIR, VP_VEK_ORN_ENVDIR},
      {VP_ORN_LOG_MASK, VP_VEK_LOG_MASK},
      {VP_ORN_LOGDIR, VP_VEK_LOGDIR},
      {VP_ORN_SERVERDIR, VP_VEK_SERVERDIR},
      {VP_ORN_TMPDIR, VP_VEK_TMPDIR},
      {VP_ORN_VEK_CONFDIR, VP_VEK_CONFDIR},
      {VP_ORN_ENABLE_SUPPORT_IPV6, VP_VEK_ENABLE_SUPPORT_IPV6},
      {VP_ORN_LOGDIR_USE_WIN_REG, VP_VEK_LOGDIR_USE_WIN_REG},
      {VP_ORN_TMPDIR_USE_WIN_REG, VP_VEK_TMPDIR_USE_WIN_REG},
  };
  for (const auto &pair : pairs) {
    replaceVekByOrn(&base_value(pair[0]), &base_value(pair[1]));
  }
}

void convertToOrnParams(void) {
  char *&ornUsers = vekStartupParams[VSP_ORN_STARTUP_USERS].value;
  const char *vekUsers = vekStartupParams[VSP_VEK_STARTUP_USERS].value;
  if (vekUsers != nullptr) {
    if (ornUsers != nullptr) {
      const size_t len = std::strlen(ornUsers) + 1 + std::strlen(vekUsers) + 1;
      char *joined = static_cast<char *>(std::malloc(len));
      if (joined != nullptr) {
        std::snprintf(joined, len, "%s %s", ornUsers, vekUsers);
        std::free(ornUsers);
        ornUsers = joined;
      } else {
        vkerrno = VKE_MALLOC;
      }
    } else {
      ornUsers = dup_text(vekUsers);
      if (ornUsers == nullptr) vkerrno = VKE_MALLOC;
    }
  }
  static const int pairs[][2] = {
      {VP_VEK_HIB_DEBUG, VP_ORN_HIB_DEBUG},
      {VP_VEK_STRIP_DOMAIN, VP_ORN_STRIP_DOMAIN},
      {VP_VEK_HIB_PORT, VP_ORN_HIB_PORT},
      {VP_VEK_MASTER_LIST, VP_ORN_MASTER_LIST},
      {VP_VEK_API_CONNTIMEOUT, VP_ORN_HIB_CONNTIMEOUT},
      {VP_VEK_API_RECVTIMEOUT, VP_ORN_HIB_RECVTIMEOUT},
      {VP_VEK_CLUSTER_ID, VP_ORN_CLUSTER_ID},
      {VP_VEK_GET_CONF, VP_ORN_GET_CONF},
      {VP_VEK_GETCONF_MAX, VP_ORN_GETCONF_MAX},
      {VP_VEK_DEBUG_HIB, VP_ORN_DEBUG_HIB},
      {VP_VEK_TIME_HIB, VP_ORN_TIME_HIB},
      {VP_VEK_HOST_CACHE_DISABLE, VP_ORN_HOST_CACHE_DISABLE},
      {VP_VEK_RSH, VP_ORN_RSH},
      {VP_VEK_DUALSTACK_PREFER_IPV6, VP_ORN_DUALSTACK_PREFER_IPV6},
      {VP_VEK_HOST_CACHE_PTTL, VP_ORN_HOST_CACHE_PTTL},
      {VP_VEK_HOST_CACHE_NTTL, VP_ORN_HOST_CACHE_NTTL},
      {VP_VEK_DHCP_ENV, VP_ORN_DHCP_ENV},
      {VP_VEK_HOST_NET_FILTER, VP_ORN_PREFERRED_IP_MASK},
      {VP_VEK_ENABLE_SUPPORT_IPV6, VP_ORN_ENABLE_SUPPORT_IPV6},
  };
  for (const auto &pair : pairs) {
    replaceVekByOrn(&base_value(pair[0]), &base_value(pair[1]));
  }
  static const int backwards[][2] = {
      {VP_ORN_LOGDIR, VP_VEK_LOGDIR},
      {VP_ORN_LOG_MASK, VP_VEK_LOG_MASK},
      {VP_ORN_TMPDIR, VP_VEK_TMPDIR},
  };
  for (const auto &pair : backwards) {
    char *&orn = base_value(pair[0]);
    const char *vek = base_value(pair[1]);
    if (has_value(orn) || vek == nullptr) continue;
    char *copy = dup_text(vek);
    if (copy == nullptr) {
      vkerrno = VKE_MALLOC;
      continue;
    }
    std::free(orn);
    orn = copy;
  }
}

int initenv_(struct config_param *userTable, char *confDir) {
  confenv_rt::init_name_service_data();
  getOverride_();
  if (state.initialised) {
    if (userTable == nullptr) return 0;
    state.initenvMode = true;
    if (readconfenv_(nullptr, userTable, confDir) < 0) return -1;
    return doEnvParams_(userTable) < 0 ? -1 : 0;
  }

  state.initenvMode = true;
  if (readconfenv_(vekParams, userTable, confDir) < 0) return -1;
  if (state.overrideAllowed == 1 && doEnvParams_(vekParams) < 0) return -1;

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
  std::string startupPath = sys_file(state.ornEnabled ? "orn.sudoers" : "vek.sudoers");
  readconfenv_(vekStartupParams, nullptr, startupPath.data());

  if (state.ornEnabled) {
    convertToOrnParams();
  } else {
    convertAllToVekParams();
  }

  if (base_value(VP_VEK_KRB_SERVICE) == nullptr) base_value(VP_VEK_KRB_SERVICE) = dup_text("vekd");
  if (base_value(VP_VEK_KRB_SRVTAB_FILE) == nullptr) {
    base_value(VP_VEK_KRB_SRVTAB_FILE) = dup_text("/etc/krb-srvtab");
  }
  replace_quotes(base_value(VP_VEK_SERVER_HOSTS));
  replace_quotes(base_value(VP_VEK_MASTER_LIST));

  install_channel_config();
  set_ipv6_support();
  if (ns_setPreferredNetworks_(ns_value(VP_VEK_HOST_NET_FILTER, VP_ORN_PREFERRED_IP_MASK)) < 0) {
    vkerrno = VKE_MALLOC;
    return -1;
  }

  getTempDir_();
  confenv_rt::install_log_env([]() -> const char * { return getTempDir_(); }, isOrnMode);
  if (vk_equalsNoCase(base_value(VP_VEK_SHIFT_JIS_INPUT), "y")) {
    confenv_rt::set_shift_jis(1);
  }

  if (!state.disableDnsCache && init_name_service() < 0) {
    if (vkerrno == 0) vkerrno = VKE_MALLOC;
    return -1;
  }

  state.unitForLimits = unit_for_limits(base_value(VP_VEK_UNIT_FOR_LIMITS));
  if (userFailed) {
    vkerrno = userErr;
    return -1;
  }
  vkerrno = VKE_NO_ERR;
  return 0;
}

int vk_readconfenv(struct config_param *table, char *confDir) {
  // Refused before anything is read: the fallback below empties the table
  // it was given, which must never cost a caller values it passed in.
  if (!all_null(table)) {
    vkerrno = VKE_BAD_ARGS;
    return -1;
  }
  state.publicReader = true;
  getOverride_();
  struct config_param own[] = {{"VEK_ENABLE_ORN", nullptr}, {nullptr, nullptr}};
  int rc = -1;
  if (state.overrideAllowed == 1) {
    rc = readconfenv_(own, table, confDir);
  }
  if (state.overrideAllowed != 1 || rc < 0) {
    // Whatever the first read left behind would make the second refuse
    // its tables; the system file is read into empty ones.
    const int err = vkerrno;
    clear_values(own);
    clear_values(table);
    std::string dir = state.sysConfDir;
    rc = readconfenv_(own, table, dir.data());
    if (rc < 0 && state.overrideAllowed == 1 && vkerrno == VKE_NO_FILE && err != VKE_NO_FILE) {
      // Report why the given directory failed, not that the fallback is absent.
      vkerrno = err;
    }
  }
  state.publicReader = false;
  clear_values(own);
  return rc;
}

int getConfFromHib(void) {
  reconcile(VP_VEK_GET_CONF, VP_ORN_GET_CONF);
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
    state.tempDir = dup_text(dir);
    if (state.tempDir == nullptr) {
      static char fallback[] = "/tmp";
      return fallback;
    }
  }
  return state.tempDir;
}

unsigned short getHibPort(void) {
  reconcile(VP_VEK_HIB_PORT, VP_ORN_HIB_PORT);
  if (state.hibPort != 0) return state.hibPort;
  const char *value = base_value(VP_ORN_HIB_PORT);
  if (value == nullptr) return 0;
  state.hibPort = htons(static_cast<uint16_t>(std::strtol(value, nullptr, 10)));
  return state.hibPort;
}

int nonPrivilegedPorts(void) {
  if (state.nonPrivPorts >= 0) return state.nonPrivPorts;
  static const char kFn[] = "nonPrivilegedPorts";
  const char *value = base_value(VP_VEK_NON_PRIVILEGED_PORTS);
  if (vk_equalsNoCase(base_value(VP_ORN_SIMPLIFIED_WEM), "Y") || vk_equalsNoCase(value, "Y")) {
    confenv_rt::log(LOG_DEBUG, "%s: VEK will use non-privileged ports to communicate", kFn);
    state.nonPrivPorts = 1;
  } else if (vk_equalsNoCase(value, "N")) {
    confenv_rt::log(LOG_DEBUG, "%s: VEK will use privileged ports to communicate", kFn);
    state.nonPrivPorts = 0;
  } else {
    if (value != nullptr) {
      confenv_rt::log(LOG_WARNING, "%s: VEK_NON_PRIVILEGED_PORTS has invalid value.", kFn);
    }
    state.nonPrivPorts = 1;
  }
  return state.nonPrivPorts;
}

int isOrnMode(void) { return (state.ornEnabled && state.ornDaemonMode) ? 1 : 0; }
void setOrnMode(void) { state.ornDaemonMode = true; }
void unsetOrnMode(void) { state.ornDaemonMode = false; }
int isOrnEnabled_(void) { return state.ornEnabled ? 1 : 0; }
int isInitenvMode(void) { return state.initenvMode ? 1 : 0; }
void setInitenvMode(int flag) { state.initenvMode = flag != 0; }
void setDisableDNSCache(int disable) { state.disableDnsCache = disable != 0; }

int getConfParam(const char *key, char *buffer, int size) {
  const struct config_param *entry = find_entry(vekParams, key);
  if (entry == nullptr) return 0;
  if (buffer != nullptr && size > 0) {
    std::snprintf(buffer, static_cast<size_t>(size), "%s",
                  entry->value != nullptr ? entry->value : "");
  }
  return 1;
}

int setConfParam(const char *key, const char *value) {
  struct config_param *entry = find_entry(vekParams, key);
  if (entry == nullptr) {
    vkerrno = VKE_BAD_ARGS;
    return -1;
  }
  char *copy = nullptr;
  if (value != nullptr) {
    copy = dup_text(value);
    if (copy == nullptr) {
      vkerrno = VKE_MALLOC;
      return -1;
    }
  }
  std::free(entry->value);
  entry->value = copy;
  return 0;
}

int readhibconfenv(struct config_param *table1, struct config_param *table2) {
  const int failCode = isOrnMode() ? VKE_ORN_CONF_FROM_HIB : VKE_CONF_FROM_HIB;
  if (!has_value(base_value(VP_VEK_MASTER_LIST)) && !has_value(base_value(VP_ORN_MASTER_LIST)) &&
      !has_value(base_value(VP_VEK_SERVER_HOSTS))) {
    vkerrno = failCode;
    return -1;
  }
  confenv_rt::init_name_service_data();

  struct hibConfRequest request = {};
  std::snprintf(request.fileName, sizeof request.fileName, "%s",
                state.ornEnabled ? "orn.conf" : "vek.conf");
  struct hibConfReply reply = {};

  reconcile(VP_VEK_GETCONF_MAX, VP_ORN_GETCONF_MAX);
  const char *maxText = base_value(VP_ORN_GETCONF_MAX);
  if (maxText != nullptr && isint_(maxText) && std::atoi(maxText) > 0) {
    state.getConfMax = std::atoi(maxText);
  }

  int rc = hibCall(kHibConfOp, &request, xdr_hibConfRequest, &reply, xdr_hibConfReply,
                    nullptr, 0, nullptr);
  for (int retry = 1; rc < 0 && retry <= state.getConfMax; ++retry) {
    confenv_rt::log(LOG_DEBUG, "readhibconfenv: fails to get conf from master: retry in 10 seconds");
    sleeper(10);
    // A failed decode may have left a buffer behind, which the decoder
    // would reuse whatever its size.
    freeHibConfReply(&reply);
    const int options =
        (retry >= 2 && vk_equalsNoCase(base_value(VP_VEK_CALL_HIB_WITH_TCP), "y")) ? kHibOptTcp : 0;
    rc = hibCall(kHibConfOp, &request, xdr_hibConfRequest, &reply, xdr_hibConfReply, nullptr,
                  options, nullptr);
  }
  if (rc < 0) {
    freeHibConfReply(&reply);
    vkerrno = failCode;
    return -1;
  }
  if (reply.contents == nullptr || reply.contents[0] == '\0') {
    freeHibConfReply(&reply);
    vkerrno = VKE_INTERNAL;
    return -1;
  }

  bool masterOrnDisabled = false;
  char *cursor = reply.contents;
  const int parsed = read_lines(
      table1, table2, nullptr,
      [&cursor](int *lineNum) { return confenv_rt::next_buffer_line(&cursor, lineNum); },
      [](const char *k, const char *v, struct config_param *t) {
        return setConfEnvOv(k, v, t, 0) != 0;
      },
      [&masterOrnDisabled](const char *k, const char *v) {
        if (std::strcmp(k, "VEK_ENABLE_ORN") == 0 && vk_equalsNoCase(v, "N")) {
          masterOrnDisabled = true;
        }
      });
  freeHibConfReply(&reply);
  if (parsed < 0) return -1;

  const bool masterOrn = !masterOrnDisabled;
  if (masterOrn != state.ornEnabled) {
    confenv_rt::log(LOG_ERR,
                    "readhibconfenv(): The administrator has %s ORN for this cluster. You cannot "
                    "%s ORN on a compute host only. Modify VEK_ENABLE_ORN in vek.conf on this "
                    "host to match what is set on the master host for this cluster "
                    "(VEK_ENABLE_ORN=%s).",
                    masterOrn ? "enabled" : "disabled", state.ornEnabled ? "enable" : "disable",
                    masterOrn ? "Y" : "N");
    vkerrno = failCode;
    return -1;
  }
  return 0;
}

const char *getConfFailPath_(void) { return state.failedPath; }
int getConfFailErrno_(void) { return state.failedErrno; }
int getConfErrLine_(void) { return state.firstErrLine; }
int getUnitForLimits_(void) { return state.unitForLimits; }

void setHpcExtensions_(const char *value) {
  char *copy = dup_text(value != nullptr ? value : "");
  if (copy == nullptr) {
    vkerrno = VKE_MALLOC;
    return;
  }
  std::free(state.hpcExtensions);
  state.hpcExtensions = copy;
}

const char *getHpcExtensions_(void) {
  return state.hpcExtensions != nullptr ? state.hpcExtensions : "";
}

}  // extern "C"
