// Finding the master host: the remembered name, the optional master-name
// plug-in, else the load information daemon, retried while it is only
// unreachable; and the client cache file that a new master makes stale.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <md5.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/protocol/confenv.h"
#include "base/protocol/hib_client.h"
#include "base/protocol/plugin_lib.h"
#include "base/runtime/name_service.h"
#include "base/runtime/vkerrno.h"
#include "base/runtime/vklog.h"
#include "batch/callmaster.h"
#include "batch/errors.h"
#include "batch/master_state.h"
#include "batch/params.h"

namespace {

using vek::master::param;
using vek::master::state;

constexpr char kPluginName[] = "libvkbmname.so";
constexpr char kPluginRoutine[] = "vkb_get_master_name";

// The directory of the configuration file in use, found once: the path cut
// before its last "/" ("/" itself for a file in the root); none for a path
// without "/".
const char *effective_conf_dir() {
  if (!state.confDirKnown) {
    state.confDirKnown = true;
    char *path = nullptr;
    if (getVekConfPath_(nullptr, &path) == 0 && path != nullptr) {
      const char *slash = std::strrchr(path, '/');
      if (slash != nullptr) {
        state.confDir.assign(path, slash == path ? 1 : static_cast<size_t>(slash - path));
        state.confDirSet = true;
      }
    }
  }
  return state.confDirSet ? state.confDir.c_str() : nullptr;
}

// The master-name plug-in's answer, or null when there is no plug-in or it
// knows no master. The library is looked for once.
const char *plugin_master() {
  static const char kFn[] = "getMasterName";
  if (!state.pluginEnabled) return nullptr;
  if (!state.pluginTried) {
    state.pluginTried = true;
    const char *dir = param(KP_VEK_LIBDIR);
    if (dir != nullptr && *dir != '\0') {
      const std::string path = std::string(dir) + "/" + kPluginName;
      state.pluginHandle = soOpen_(path.c_str());
      if (state.pluginHandle != nullptr) {
        state.pluginLookup =
            reinterpret_cast<char *(*)()>(dlsym(state.pluginHandle, kPluginRoutine));
        if (logclass & LC_COMM) {
          vk_syslog(LOG_DEBUG, "%s: Lib %s found", kPluginRoutine, path.c_str());
        }
      } else {
        state.pluginEnabled = false;
        vk_syslog(LOG_DEBUG, "%s: No %s found, default to master hib host.", kFn, path.c_str());
        return nullptr;
      }
    }
  }
  return state.pluginLookup != nullptr ? state.pluginLookup() : nullptr;
}

void remove_if_exists(const char *path) {
  struct stat st;
  if (stat(path, &st) == 0) unlink(path);
}

// Asks the load information daemon while it is only unreachable or busy,
// up to the tries limit.
const char *daemon_master() {
  const int tries = kpdTries();
  for (int attempt = 1;; ++attempt) {
    const char *name = vk_getmastername();
    if (name != nullptr) return name;
    const bool transient =
        vkerrno == VKE_TIME_OUT || vkerrno == VKE_HIB_DOWN || vkerrno == VKE_MASTR_UNKNW;
    if (attempt >= tries || !transient) {
      vkberrno = VKBE_BASE_LIB;
      return nullptr;
    }
    const char *verbose = param(KP_VKB_API_VERBOSE);
    if (verbose == nullptr || strcasecmp(verbose, "n") != 0) {
      std::fputs("VEK daemon (HIB) not responding ... still trying\n", stderr);
      std::fflush(stderr);
    }
    vek::master::sleep_seconds(vek::master::conn_timeout());
  }
}

}  // namespace

extern "C" {

int getClientCacheFileName_(char *buf, int size) {
  const char *dir = effective_conf_dir();
  const char *host = vk_getmyhostname2();
  if (dir == nullptr || host == nullptr || buf == nullptr || size <= 0) return -1;
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<const unsigned char *>(dir), std::strlen(dir) + 1);
  unsigned char digest[16];
  MD5Final(digest, &ctx);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  const int n = std::snprintf(buf, static_cast<size_t>(size), "%s/.%d.%d.%s.clientCache.%s",
                              getTempDir_(), static_cast<int>(geteuid()), ntohs(getHibPort()),
                              host, hex);
  return (n < 0 || n >= size) ? -1 : 0;
}

void forgetMasterName_(void) {
  state.remembered.clear();
  if (state.caching) state.cached.clear();
}

int setMasterNameCaching_(int on) {
  const int previous = state.caching ? 1 : 0;
  state.caching = on != 0;
  return previous;
}

char *getMasterName(void) {
  if (state.caching && !state.cached.empty()) return state.cached.data();
  if (!state.remembered.empty()) return state.remembered.data();

  const char *name = plugin_master();
  if (name == nullptr) name = daemon_master();
  if (name == nullptr) return nullptr;

  if (state.caching) {
    state.cached = name;
    char old[4096];
    const int n = std::snprintf(old, sizeof old, "%s/.%d.%d.%s.clientCache", getTempDir_(),
                                static_cast<int>(geteuid()), ntohs(getHibPort()),
                                vk_getmyhostname2() != nullptr ? vk_getmyhostname2() : "");
    char path[4096];
    if (getClientCacheFileName_(path, sizeof path) == 0) {
      if (n > 0 && n < static_cast<int>(sizeof old)) remove_if_exists(old);
      remove_if_exists(path);
    }
  }
  // The name is always remembered: every call of this library may reuse
  // it until a retry forgets it.
  state.remembered = name;
  return state.remembered.data();
}

char *getJbHost(void) {
  const char *host = param(KP_VKB_JOBBROKER_HOST);
  if (host != nullptr && *host != '\0') return const_cast<char *>(host);
  return getMasterName();
}

}  // extern "C"
