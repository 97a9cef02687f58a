// Batch library start-up, the exception table and the cluster-role
// predicates.
#include "batch/init.h"

#include <strings.h>
#include <syslog.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/protocol/confenv.h"
#include "base/protocol/hib_client.h"
#include "base/runtime/hash_table.h"
#include "base/runtime/strutil.h"
#include "base/runtime/vklog.h"
#include "base/runtime/vkerrno.h"
#include "batch/errors.h"
#include "batch/init_testing.h"
#include "batch/messages.h"
#include "batch/params.h"

namespace {


// Defaults in vkbSettings field order: derive_settings starts from them before applying
// parameters, vkb_settings begins with them, and ResetInit restores them.
constexpr vkbSettings kInitialSettings = {10, 0, 1, 0, 0, 0, 512, 1, 0, 0, 0};

// Commands of the batch system that must not run inside a job forwarded to
// an execution cluster: administration, job history, accounting and limit
// display.
constexpr std::string_view kRestrictedCommands[] = {"vkadmin", "vkhist", "vkacct", "vklimits"};
// Data-staging commands: without VKB_CMD_LOG_MASK they open the log with no
// mask rather than falling back to VEK_LOG_MASK.
constexpr std::string_view kStagingCommands[] = {"vkstage_in", "vkstage_out"};
// Task-launching and data-management programs that open their own log.
constexpr std::string_view kOwnLogPrograms[] = {"vktaskrun", "vktaskstarter", "vkdata",
                                                "vkdatacache"};

// One registered exception: a private copy of the name and its handler.
struct ExceptionRecord {
  // A heap copy made with strdup, freed together with the record by free_exception.
  char *name;
  vkbExceptionHandler handler;
};

// Process-wide start-up state, owned by this file. The exception table maps
// a name to its ExceptionRecord; it is created by vkb_init and kept for the
// process.
bool started = false;
// The table stays zero-initialised, which h_tabReady_ reports as not ready, until vkb_init creates
// it; before that, lookups find nothing and vkb_catch fails.
hTab exceptions = {};

// Null when the table has not been created yet or the name was never registered.
ExceptionRecord *find_exception(const char *name) {
  if (!h_tabReady_(&exceptions)) return nullptr;
  hEnt *ent = h_getEnt_(&exceptions, name);
  return ent != nullptr ? static_cast<ExceptionRecord *>(ent->entryData) : nullptr;
}

void free_exception(void *data) {
  auto *record = static_cast<ExceptionRecord *>(data);
  std::free(record->name);
  std::free(record);
}

// After freeing, the table is set back to a zero hTab so that h_tabReady_ reports it as not ready
// and the next vkb_init creates it again.
void free_exceptions() {
  if (h_tabReady_(&exceptions)) h_freeTab_(&exceptions, free_exception);
  exceptions = hTab{};
}

// The value that initenv_ read for the parameter, or null when it is unset.
const char *param(int index) { return vkbParams[index].value; }

// Only strings that isint_ accepts are converted; otherwise out is left untouched, so the caller
// keeps its current value.
bool is_int(const char *s, long *out) {
  if (s == nullptr || !isint_(s)) return false;
  *out = std::strtol(s, nullptr, 10);
  return true;
}

// The value as a decimal integer, reading leading digits and ignoring the
// rest ("abc" is 0), clamped to the int range.
int leading_int(const char *s) {
  // strtol saturates at the long limits, and the clamp brings an input such as "99999999999" down
  // to INT_MAX.
  const long v = std::strtol(s, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

bool in_list(std::string_view name, const std::string_view *begin, const std::string_view *end) {
  for (auto *p = begin; p != end; ++p) {
    if (*p == name) return true;
  }
  return false;
}

template <size_t N>
bool in_list(std::string_view name, const std::string_view (&list)[N]) {
  return in_list(name, list, list + N);
}

// The text after the last slash: "/usr/bin/vkadmin" gives "vkadmin", and a path with no slash is
// returned whole.
std::string_view base_name(const char *path) {
  std::string_view p(path);
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Works on a fresh copy of the defaults on each call, so a parameter missing from this reading
// falls back to its default rather than keeping an earlier value; vkb_settings is assigned once,
// at the end.
void derive_settings() {
  vkbSettings s = kInitialSettings;
  if (const char *v = param(KP_VKB_API_CONNTIMEOUT)) {
    s.connTimeout = leading_int(v);
    // A negative connect timeout such as "-5" becomes 10 and a negative receive timeout becomes 0;
    // "abc" reads as 0 and is kept.
    if (s.connTimeout < 0) s.connTimeout = 10;
  }
  if (const char *v = param(KP_VKB_API_RECVTIMEOUT)) {
    s.recvTimeout = leading_int(v);
    if (s.recvTimeout < 0) s.recvTimeout = 0;
  }
  // Any other VKB_MODE value, or none, keeps the initial mode.
  if (vk_equalsNoCase(param(KP_VKB_MODE), "js")) {
    s.mode = 2;
  } else if (vk_equalsNoCase(param(KP_VKB_MODE), "batch_js")) {
    s.mode = 3;
  }
  if (vk_equalsNoCase(param(KP_VKB_COMM_INTEGRITY_CHECK), "y") ||
      vk_equalsNoCase(param(KP_VKB_COMM_INTEGRITY_CHECK), "yes")) {
    s.commIntegrity = 1;
  }
  s.displayYear = vk_equalsNoCase(param(KP_VKB_DISPLAY_YEAR), "y") ? 1 : 0;
  s.provisionTime = vk_equalsNoCase(param(KP_VKB_DC_DISP_PROVISION_TIME), "y") ? 1 : 0;
  long n = 0;
  if (is_int(param(KP_VKB_MAX_ASKED_HOSTS_NUMBER), &n)) {
    // A value of 0 or below gives 512; a non-integer value keeps the initial one.
    s.maxAskedHosts = n > 0 ? static_cast<int>(n) : 512;
  }
  if (vk_equalsNoCase(param(KP_VKB_PACK_MQVET), "N")) s.packMqvet = 0;
  if (vk_equalsNoCase(param(KP_VKB_PACK_SKIP_ERROR), "Y")) s.packSkipError = 1;
  if (param(KP_VKB_MAX_PACK_JOBS) != nullptr) {
    // Once the parameter is set it decides the result: a positive integer is taken, and anything
    // else, including "0" or "abc", gives 0.
    s.maxPackJobs = is_int(param(KP_VKB_MAX_PACK_JOBS), &n) && n > 0 ? static_cast<int>(n) : 0;
  }
  s.recalledJobsHide = vk_equalsNoCase(param(KP_VKB_MC_RECALLED_JOBS_HIDE), "y") ? 1 : 0;
  vkb_settings = s;
}

// Job submission is not offered by this library, so its usage text is empty.
int print_sub_usage(void *) { return 0; }

// vkbParams ends at the entry with a null name; every value is freed and nulled so the reader sees
// an empty table.
void clear_batch_params() {
  for (auto *p = vkbParams; p->name != nullptr; ++p) {
    std::free(p->value);
    p->value = nullptr;
  }
}

const char *local_cluster_name() { return vk_getclustername(); }

}  // namespace

namespace vek::batch_testing {
// Puts the library back to its state before start-up, so that the next vkb_init reads the
// configuration again and rebuilds the exception table.
void ResetInit() {
  vk_resetlog_();
  started = false;
  free_exceptions();
  clear_batch_params();
  vkb_settings = kInitialSettings;
}
}  // namespace vek::batch_testing

extern "C" {

struct vkbSettings vkb_settings = kInitialSettings;

int vkb_init(char *appName) {
  static const char kFn[] = "vkb_init";
  // Once a start has succeeded, later calls do nothing and return 0; a failure before started is
  // set lets the next call try again.
  if (started) return 0;

  // A failed earlier attempt may have left values behind; the reader only
  // fills empty tables, so each attempt starts from an empty one.
  clear_batch_params();
  // The variable is present only while initenv_ runs and is removed again whether the read
  // succeeds or fails.
  setenv("VKB_INTERNAL_DISABLE_PACK_ENV", "Y", 1);
  const int rc = initenv_(vkbParams, nullptr);
  // vkerrno is captured right after the read so that nothing between then and the return can
  // change it; it is restored on failure.
  const int readErr = vkerrno;
  unsetenv("VKB_INTERNAL_DISABLE_PACK_ENV");
  if (rc < 0) {
    vkerrno = readErr;
    // Only a missing configuration file is logged: the log is opened first, and errno is set to
    // the read's failure so that %m prints its description.
    if (readErr == VKE_NO_FILE || readErr == VKE_NO_ORN_FILE) {
      _vk_openlog(appName != nullptr ? appName : "vkbcmd", nullptr, 1, nullptr);
      errno = getConfFailErrno_();
      vk_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", kFn, "initenv_:fopen",
                      getConfFailPath_());
    }
    vkberrno = VKBE_BASE_LIB;
    return -1;
  }

  derive_settings();
  // Without VKB_SHAREDIR the start fails with 57 and started stays false.
  if (param(KP_VKB_SHAREDIR) == nullptr) {
    vkberrno = VKBE_NO_SHAREDIR;
    return -1;
  }
  started = true;

  // Inside a job forwarded to an execution cluster, the four restricted commands, matched by base
  // name, are refused with 473.
  if (appName != nullptr && isServerVornExecutionCluster() == 1 &&
      in_list(base_name(appName), kRestrictedCommands) && std::getenv("VEK_XL_CLUSTER") != nullptr) {
    vkberrno = VKBE_FORWARDED_CMD_DENIED;
    return -1;
  }

  const char *cmdMask = param(KP_VKB_CMD_LOG_MASK);
  // VKB_CMD_LOG_MASK takes precedence over VEK_LOG_MASK; staging commands use no mask at all when
  // VKB_CMD_LOG_MASK is unset.
  const char *mask = cmdMask != nullptr ? cmdMask : param(KP_VEK_LOG_MASK);
  const char *logDir = param(KP_VKB_CMD_LOGDIR);
  if (appName == nullptr) {
    _vk_openlog("bcmd", logDir, logDir == nullptr ? 1 : 0, mask);
  } else {
    const std::string_view prog = base_name(appName);
    if (in_list(prog, kStagingCommands) && cmdMask == nullptr) mask = nullptr;
    // No log is opened here for the programs in kOwnLogPrograms.
    if (!in_list(prog, kOwnLogPrograms)) {
      _vk_openlog(appName, logDir, logDir == nullptr ? 1 : 0, mask);
    }
  }

  getLogClass_(param(KP_VKB_DEBUG_CMD), param(KP_VKB_TIME_CMD));
  setHpcExtensions_(param(KP_VEK_HPC_EXTENSIONS));

  if (!h_tabReady_(&exceptions)) {
    h_initTab_(&exceptions, 8);
    // The second h_tabReady_ check is how a failed creation is detected here.
    if (!h_tabReady_(&exceptions)) {
      vkberrno = VKBE_LIB_INTERNAL;
      return -1;
    }
  }
  // vkb_catch has already set vkberrno when this registration fails.
  if (vkb_catch(VKB_SUB_USAGE_EXCEPTION, print_sub_usage) < 0) return -1;

  if (logclass & LC_TRACE) {
    vk_syslog(LOG_DEBUG, "%s: VEK_UNIT_FOR_LIMITS=<%d>", kFn, getUnitForLimits_());
  }
  // Both error numbers are cleared only when every step has succeeded.
  vkberrno = VKBE_NO_ERROR;
  vkerrno = VKE_NO_ERR;
  return 0;
}

// Registering a name again replaces its handler and keeps the existing record. A new name gets a
// record holding a private copy of the name; if either allocation fails, the new entry is removed
// so that no entry is left without data, and 52 is returned. Before vkb_init has created the
// table, 53 is returned.
int vkb_catch(const char *name, vkbExceptionHandler handler) {
  if (name == nullptr || name[0] == '\0') {
    vkberrno = VKBE_BAD_ARG;
    return -1;
  }
  if (!h_tabReady_(&exceptions)) {
    vkberrno = VKBE_BASE_LIB;
    return -1;
  }
  int isNew = 0;
  hEnt *ent = h_addEnt_(&exceptions, name, &isNew);
  if (ent != nullptr && ent->entryData == nullptr) {
    auto *fresh = static_cast<ExceptionRecord *>(std::calloc(1, sizeof(ExceptionRecord)));
    char *copy = fresh != nullptr ? strdup(name) : nullptr;
    if (copy == nullptr) {
      std::free(fresh);
      fresh = nullptr;
    } else {
      fresh->name = copy;
      ent->entryData = fresh;
    }
  }
  if (ent == nullptr || ent->entryData == nullptr) {
    if (ent != nullptr) h_rmEnt_(&exceptions, ent);
    std::fprintf(stderr, "%s: failed to create a exception for key %s\n", "vkb_catch()", name);
    vkberrno = VKBE_LIB_INTERNAL;
    return -1;
  }
  ExceptionRecord *record = static_cast<ExceptionRecord *>(ent->entryData);
  record->handler = handler;
  return 0;
}

// Null for a null name, before the table exists, for an unregistered name, or when the registered
// handler is itself null.
vkbExceptionHandler vkb_getExceptionHandler_(const char *name) {
  if (name == nullptr) return nullptr;
  const ExceptionRecord *record = find_exception(name);
  return record != nullptr ? record->handler : nullptr;
}

// With VEK_XL unset this gives 0, and -1 when VEK_XL is set but the local cluster has no name;
// otherwise a local "east" against VEK_XL "hub" gives 1, and a match gives 0.
int isServerVornExecutionCluster(void) {
  const char *xl = param(KP_VEK_XL);
  if (xl == nullptr) return 0;
  const char *cluster = local_cluster_name();
  if (cluster == nullptr) return -1;
  return std::strcmp(cluster, xl) != 0 ? 1 : 0;
}

// True only on an execution cluster whose VEK_XL_CLUSTER environment variable equals VEK_XL.
int isCmdFromGBJob(void) {
  const char *xl = param(KP_VEK_XL);
  const char *env = std::getenv("VEK_XL_CLUSTER");
  return isServerVornExecutionCluster() == 1 && env != nullptr && xl != nullptr &&
         std::strcmp(env, xl) == 0;
}

int isServerVornBroker(void) {
  const char *xl = param(KP_VEK_XL);
  if (xl == nullptr) return 0;
  // A command from such a job counts as run on the broker even though the local cluster differs;
  // otherwise the local name must equal VEK_XL.
  if (isCmdFromGBJob()) return 1;
  const char *cluster = local_cluster_name();
  if (cluster == nullptr) return -1;
  return std::strcmp(cluster, xl) == 0 ? 1 : 0;
}

int isCmdFromMCForwardJob(void) {
  // Requires VKB_SUB_CLUSTER to be set and the result above to be exactly 0, so the -1 case gives
  // false.
  return std::getenv("VKB_SUB_CLUSTER") != nullptr && isServerVornExecutionCluster() == 0;
}

int HPC_Allocation_configured(void) {
  // Only "Y" in either case enables it; "yes" does not.
  return vk_equalsNoCase(param(KP_VKB_ENABLE_HPC_ALLOCATION), "Y");
}

}  // extern "C"
