// Cluster user names: the gate to the five identity operations, the loading
// of the optional identity library, the built-in defaults over the password
// database and the user domains.
#include "base/protocol/identity.h"

#include <dlfcn.h>
#include <errno.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/protocol/auth.h"
#include "base/protocol/conf_params.h"
#include "base/protocol/identity_testing.h"
#include "base/protocol/plugin_lib.h"
#include "base/runtime/vkerrno.h"
#include "base/runtime/vklog.h"

namespace {

// Process-wide identity state, created by the first identity call. A failed
// state (library refused or incomplete) stays failed for the process.
struct IdentityState {
  // Set before any loading step, so initIdLib runs at most once per state, whether the load
  // succeeds or fails.
  bool initialised = false;
  // Once set, gate_open refuses every call; only the testing Reset clears it.
  bool failed = false;
  // The dlopen handle; nothing calls through it, but the testing Reset closes it.
  void *handle = nullptr;
  // The five slots are always set together by set_slots: to the defaults, to the library's
  // symbols, or all to null after a failure.
  getVEKUserFn vekUser = nullptr;
  getVEKUserByNameFn vekUserByName = nullptr;
  getVEKUserByUidFn vekUserByUid = nullptr;
  getOSUserNameFn osUserName = nullptr;
  getOSUidFn osUid = nullptr;
};
IdentityState idState;

// Domain-name mode, switched by setUseDomainName_.
int useDomainName = 0;

// The password lookup by name; replaced only by tests.
vek::identity_testing::PasswdByName passwdByName = getpwnam;

// Size of the copy isUsrInUsrDomain_ takes of a name.
constexpr size_t kDomainNameBuf = 80;

const char *user_domains() { return vekParams[VP_VEK_USER_DOMAIN].value; }

// Copies text into buf (size bytes). Status 0, or VKE_BAD_ARGS when text and
// its terminating byte do not fit.
int copy_out(std::string_view text, char *buf, size_t size) {
  // Text must be shorter than size to leave room for the terminator; for example "joe" needs size
  // 4 or more. A size of 0 is always refused.
  if (buf == nullptr || text.size() >= size) return VKE_BAD_ARGS;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return 0;
}

// In domain mode, when VEK_EXECUTE_DOMAIN names a user domain, the result is "DOMAIN\account";
// otherwise it is the plain account name. For "corp" and "joe", need is 4 + 1 + 3 = 8, so size
// must be at least 9.
int def_getVEKUserByUid(uid_t uid, char *buf, size_t size) {
  const struct passwd *pw = getpwuid(uid);
  if (pw == nullptr) return VKE_BAD_USER;
  const char *domain = getenv("VEK_EXECUTE_DOMAIN");
  if (logclass & LC_AUTH) {
    vk_syslog(LOG_DEBUG, "%s VEK_EXECUTE_DOMAIN=%s", "defGetVEKUser",
              domain != nullptr ? domain : "not defined");
  }
  int status;
  if (useDomainName && domain != nullptr && domainInUsrDomain_(domain)) {
    const size_t need = std::strlen(domain) + 1 + std::strlen(pw->pw_name);
    if (buf == nullptr || need >= size) return VKE_BAD_ARGS;
    std::snprintf(buf, size, "%s\\%s", domain, pw->pw_name);
    status = 0;
  } else {
    status = copy_out(pw->pw_name, buf, size);
  }
  if (status == 0 && (logclass & LC_AUTH)) {
    vk_syslog(LOG_DEBUG, "%s (unix) vekUserName is %s", "defGetVEKUser", buf);
  }
  return status;
}

int def_getVEKUser(char *buf, size_t size) { return def_getVEKUserByUid(getuid(), buf, size); }

int def_getVEKUserByName(const char *name, char *buf, size_t size) {
  if (name == nullptr) return VKE_BAD_ARGS;
  return copy_out(name, buf, size);
}

// A name without a backslash is returned as it is. With a backslash, no configured user domains
// means VKE_BAD_USER; a matching domain is stripped; a domain that does not match leaves the whole
// name, for example "elsewhere\joe".
int def_getOSUserName(const char *vekName, char *buf, size_t size) {
  if (vekName == nullptr) return VKE_BAD_ARGS;
  const char *slash = std::strchr(vekName, '\\');
  if (slash == nullptr) return copy_out(vekName, buf, size);
  if (user_domains() == nullptr) return VKE_BAD_USER;
  if (isUsrInUsrDomain_(vekName)) return copy_out(slash + 1, buf, size);
  return copy_out(vekName, buf, size);
}

// uid is set to -1 first, so every failure after the argument check leaves it at that value. A
// domain is stripped only when it matches; unlike def_getOSUserName, having no user domains is not
// an error here.
int def_getOSUid(const char *vekName, uid_t *uid) {
  if (uid == nullptr || vekName == nullptr) return VKE_BAD_ARGS;
  *uid = static_cast<uid_t>(-1);
  const char *slash = std::strchr(vekName, '\\');
  const char *account = (slash != nullptr && isUsrInUsrDomain_(vekName)) ? slash + 1 : vekName;
  const struct passwd *pw = getpwnamEnforceRetry(account);
  if (pw == nullptr) return VKE_BAD_USER;
  *uid = pw->pw_uid;
  return 0;
}

void set_slots(getVEKUserFn vekUser, getVEKUserByNameFn byName, getVEKUserByUidFn byUid,
               getOSUserNameFn osName, getOSUidFn osUid) {
  idState.vekUser = vekUser;
  idState.vekUserByName = byName;
  idState.vekUserByUid = byUid;
  idState.osUserName = osName;
  idState.osUid = osUid;
}

void install_defaults() {
  set_slots(def_getVEKUser, def_getVEKUserByName, def_getVEKUserByUid, def_getOSUserName,
            def_getOSUid);
}

// Clears the slots as well as setting the flag, so nothing can call a library function after the
// load was abandoned.
void fail_state() {
  idState.failed = true;
  set_slots(nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Logs why the library file described by st may not be loaded and returns
// true, or returns false when it may.
bool refused(const struct stat &st, const char *fn, const char *path) {
  return soFileRefused_(&st, fn, path) != 0;
}

// With no server directory, a path that would not fit, or a library that cannot be opened, the
// defaults are installed. A refused file or a missing symbol instead marks the state failed, with
// no fallback to the defaults.
void initIdLib() {
  static const char kFn[] = "initIdLib";
  idState.initialised = true;
  const char *dir = vekParams[VP_VEK_SERVERDIR].value;
  if (dir == nullptr) {
    vk_syslog(LOG_DEBUG, "%s: No id library found, using defaults", kFn);
    install_defaults();
    return;
  }
  char path[4096];
  // snprintf returns the length it needed, so a value of sizeof path or more means the path was
  // cut short.
  if (std::snprintf(path, sizeof path, "%s/%s", dir, VEK_IDLIB_NAME) >=
      static_cast<int>(sizeof path)) {
    vk_syslog(LOG_DEBUG, "%s: No id library found, using defaults", kFn);
    install_defaults();
    return;
  }

  struct stat st;
  // lstat describes a symbolic link itself rather than its target, so the refusal check can see
  // the link. If lstat fails, only a debug line is logged and loading goes on.
  if (lstat(path, &st) == 0) {
    if (refused(st, kFn, path)) {
      fail_state();
      return;
    }
  } else {
    vk_syslog(LOG_DEBUG, "%s: %s() failed, %m.", kFn, "stat");
  }

  vk_syslog(LOG_DEBUG, "%s: Loading library from path %s", kFn, path);
  void *handle = nullptr;
  // stat follows links; dlopen is tried only when the path resolves, and a missing file ends in
  // the defaults.
  if (stat(path, &st) == 0) handle = dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
  if (handle == nullptr) {
    vk_syslog(LOG_DEBUG, "%s: No id library loaded (%k), using defaults", kFn);
    install_defaults();
    return;
  }
  idState.handle = handle;

  // The order of these names matches the order in which found[] is handed to set_slots.
  static const char *const kSymbols[] = {"getVEKUser_", "getVEKUserByName_", "getVEKUserByUid_",
                                          "getOSUserName_", "getOSUid_"};
  void *found[5] = {};
  for (int i = 0; i < 5; ++i) {
    // The error state is cleared before each lookup, so the message read after a null result
    // belongs to that lookup.
    dlerror();
    found[i] = dlsym(handle, kSymbols[i]);
    if (found[i] == nullptr) {
      const char *why = dlerror();
      vk_syslog(LOG_ERR, "%s: Error loading symbol %s from library %s: %k", kFn, kSymbols[i],
                path);
      if (why != nullptr) vk_syslog(LOG_DEBUG, "%s: %s", kFn, why);
      fail_state();
      return;
    }
  }
  set_slots(reinterpret_cast<getVEKUserFn>(found[0]), reinterpret_cast<getVEKUserByNameFn>(found[1]),
            reinterpret_cast<getVEKUserByUidFn>(found[2]), reinterpret_cast<getOSUserNameFn>(found[3]),
            reinterpret_cast<getOSUidFn>(found[4]));
}

// Every identity operation passes here: load on first use, refuse when the
// library is broken, and turn a status into -1 with vkerrno.
bool gate_open() {
  // The first call of any operation loads the library or the defaults; this is the only step that
  // initialises the state.
  if (!idState.initialised) initIdLib();
  if (idState.failed) {
    vkerrno = VKE_INTERNAL;
    return false;
  }
  return true;
}

// Turns a nonzero status into -1 and stores the status in vkerrno; a status of 0 leaves vkerrno
// alone.
int status_result(int status) {
  if (status == 0) return 0;
  vkerrno = status;
  return -1;
}

}  // namespace

extern "C" {

// Each of the five entry points passes the gate first, so the slot it calls is never null.
int getVEKUser_(char *buf, size_t size) {
  if (!gate_open()) return -1;
  return status_result(idState.vekUser(buf, size));
}

int getVEKUserByName_(const char *name, char *buf, size_t size) {
  if (!gate_open()) return -1;
  return status_result(idState.vekUserByName(name, buf, size));
}

int getVEKUserByUid_(uid_t uid, char *buf, size_t size) {
  if (!gate_open()) return -1;
  return status_result(idState.vekUserByUid(uid, buf, size));
}

int getOSUserName_(const char *vekName, char *buf, size_t size) {
  if (!gate_open()) return -1;
  return status_result(idState.osUserName(vekName, buf, size));
}

int getOSUid_(const char *vekName, uid_t *uid) {
  if (!gate_open()) return -1;
  return status_result(idState.osUid(vekName, uid));
}

int setUseDomainName_(int on) {
  // Values other than 0 and 1 are rejected without changing the mode.
  if (on != 0 && on != 1) return 3;
  const int previous = useDomainName;
  useDomainName = on;
  return previous;
}

struct passwd *getpwvekuser_(const char *vekName) {
  char account[256];
  // Any failure to map the name is reported as VKE_INTERNAL, which replaces the status
  // getOSUserName_ set, for example VKE_BAD_USER from a library.
  if (getOSUserName_(vekName, account, sizeof account) != 0) {
    vkerrno = VKE_INTERNAL;
    return nullptr;
  }
  struct passwd *pw = getpwnamEnforceRetry(account);
  if (pw == nullptr) vkerrno = VKE_BAD_USER;
  return pw;
}

int domainInUsrDomain_(const char *domain) {
  const char *domains = user_domains();
  if (domain == nullptr || domains == nullptr) return 0;
  // strtok_r writes into its input, so the configured value is split on a copy. "LAB:CORP  OTHER"
  // yields LAB, CORP and OTHER; runs of separators give no empty entries, so "" never matches.
  char *copy = strdup(domains);
  if (copy == nullptr) {
    vk_syslog(LOG_ERR, "No enough memory.\n");
    return 0;
  }
  int found = 0;
  char *save = nullptr;
  for (char *word = strtok_r(copy, ": \t", &save); word != nullptr && !found;
       word = strtok_r(nullptr, ": \t", &save)) {
    found = strcasecmp(word, domain) == 0 ? 1 : 0;
  }
  std::free(copy);
  return found;
}

int isUsrInUsrDomain_(const char *name) {
  if (name == nullptr) return 0;
  char domain[kDomainNameBuf];
  // Only the first 79 characters are copied, so a backslash beyond them is not found and the
  // result is 0. "\joe" gives an empty domain, which never matches.
  std::snprintf(domain, sizeof domain, "%s", name);
  char *slash = std::strchr(domain, '\\');
  if (slash == nullptr) return 0;
  *slash = '\0';
  return domainInUsrDomain_(domain);
}

char *stripDomainFromUsrName(char *name) {
  if (name == nullptr) return name;
  char *slash = std::strchr(name, '\\');
  if (slash != nullptr && isUsrInUsrDomain_(name)) return slash + 1;
  return name;
}

struct passwd *getpwnamEnforceRetry(const char *name) {
  if (name == nullptr) return nullptr;
  struct passwd *pw = passwdByName(name);
  // One retry only; a second null is returned to the caller.
  if (pw == nullptr) pw = passwdByName(name);
  return pw;
}

int authWithoutQverify_(struct vekAuth *auth) {
  static const char kFn[] = "authWithoutQverify_";
  if (auth == nullptr) {
    vk_syslog(LOG_ERR, "%s: auth is NULL.", kFn);
    vkerrno = VKE_BAD_ARGS;
    return -1;
  }
  // The whole credential is zeroed first, so on failure uid is the only field set.
  std::memset(auth, 0, sizeof *auth);
  auth->uid = static_cast<int>(getuid());
  if (getVEKUser_(auth->userName, sizeof auth->userName) != 0) {
    // vkerrno holds the cause; the batch caller reports it as a failed
    // library call.
    vk_syslog(LOG_DEBUG, "%s: %s() failed. %M.", kFn, "getVEKUser_");
    return -1;
  }
  auth->gid = static_cast<int>(getgid());
  auth->kind = 0;
  auth->k.value = 0;
  auth->options = 0;
  return 0;
}

}  // extern "C"

namespace vek::identity_testing {

// Closes any loaded library and restores the initial state, so the next identity call loads again
// with the current configuration.
void Reset() {
  if (idState.handle != nullptr) dlclose(idState.handle);
  idState = IdentityState{};
  useDomainName = 0;
  passwdByName = getpwnam;
}

// Passing null restores getpwnam.
void SetPasswdByName(PasswdByName lookup) { passwdByName = lookup != nullptr ? lookup : getpwnam; }

}  // namespace vek::identity_testing
