// readhibconfenv, which fetches vek.conf or orn.conf from the load
// information daemon (operation 19; the codec is in hib_xdr.cc) and fills the
// parameter tables from it.
#include "base/protocol/hib_client.h"
#include "base/protocol/hib_xdr.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/protocol/confenv.h"
#include "base/protocol/confenv_internal.h"
#include "base/runtime/line_reader.h"
#include "base/runtime/strutil.h"
#include "base/runtime/vk_env.h"
#include "base/runtime/vklog.h"

namespace {
// Operation number of the configuration-file request.
constexpr int kHibConfOp = 19;
// Same bit as HIB_OPT_TCP.
constexpr int kHibOptTcp = 4;
}  // namespace

namespace vek::confenv_detail {

// Each VEK_/ORN_ pair is reconciled first, because everything below reads the ORN_ entries. The
// "hib" log then opens in the directory and mask of the current mode.
void open_hib_log() {
  reconcile(VP_VEK_DEBUG_HIB, VP_ORN_DEBUG_HIB);
  reconcile(VP_VEK_TIME_HIB, VP_ORN_TIME_HIB);
  reconcile(VP_VEK_HIB_DEBUG, VP_ORN_HIB_DEBUG);
  getLogClass_(base_value(VP_ORN_DEBUG_HIB), base_value(VP_ORN_TIME_HIB));
  const bool daemon = isOrnMode() != 0;
  const int dirKey = daemon ? VP_ORN_LOGDIR : VP_VEK_LOGDIR;
  const int maskKey = daemon ? VP_ORN_LOG_MASK : VP_VEK_LOG_MASK;
  const char *envDir = std::getenv(daemon ? "ORN_LOGDIR" : "VEK_LOGDIR");
  // A directory from the environment wins and is stored in the table. Its third log argument is 1
  // only when ORN_HIB_DEBUG is "2", whereas the configured directory always gets 1.
  if (envDir != nullptr) {
    char *copy = dup_text(envDir);
    // If the copy fails, the old table value stays, but the log still opens in envDir.
    if (copy != nullptr) {
      std::free(base_value(dirKey));
      base_value(dirKey) = copy;
    }
    const char *hibDebug = base_value(VP_ORN_HIB_DEBUG);
    _vk_openlog("hib", envDir,
                         (hibDebug != nullptr && std::strcmp(hibDebug, "2") == 0) ? 1 : 0,
                         base_value(maskKey));
  } else {
    _vk_openlog("hib", base_value(dirKey), 1, base_value(maskKey));
  }
}

}  // namespace vek::confenv_detail

using namespace vek::confenv_detail;

extern "C" {


int readhibconfenv(struct config_param *table1, struct config_param *table2) {
  const int failCode = isOrnMode() ? VKE_ORN_CONF_FROM_HIB : VKE_CONF_FROM_HIB;
  // Without a master list or server hosts there is nowhere to ask, so the call fails at once.
  if (!has_value(base_value(VP_VEK_MASTER_LIST)) && !has_value(base_value(VP_ORN_MASTER_LIST)) &&
      !has_value(base_value(VP_VEK_SERVER_HOSTS))) {
    vkerrno = failCode;
    return -1;
  }

  struct hibConfRequest request = {};
  std::snprintf(request.fileName, sizeof request.fileName, "%s",
                state.ornEnabled ? "orn.conf" : "vek.conf");
  struct hibConfReply reply = {};

  reconcile(VP_VEK_GETCONF_MAX, VP_ORN_GETCONF_MAX);
  const char *maxText = base_value(VP_ORN_GETCONF_MAX);
  // Only a positive integer replaces the retry limit. "0", "-2" or "abc" leave state.getConfMax as
  // it was.
  if (maxText != nullptr && isint_(maxText) && std::atoi(maxText) > 0) {
    state.getConfMax = std::atoi(maxText);
  }

  int rc = hibCall(kHibConfOp, &request, xdr_hibConfRequest, &reply, xdr_hibConfReply,
                    nullptr, 0, nullptr);
  // One first call plus up to getConfMax retries. With a limit of 3: first call and retry 1 over
  // UDP, retries 2 and 3 over TCP when VEK_CALL_HIB_WITH_TCP is y.
  for (int retry = 1; rc < 0 && retry <= state.getConfMax; ++retry) {
    vk_syslog(LOG_DEBUG, "readhibconfenv: fails to get conf from master: retry in 10 seconds");
    vk_env()->sleepMs(10 * 1000);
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
  // A reply with no text counts as an internal error, not as an empty configuration.
  if (reply.contents == nullptr || reply.contents[0] == '\0') {
    freeHibConfReply(&reply);
    vkerrno = VKE_INTERNAL;
    return -1;
  }

  bool masterOrnDisabled = false;
  char *cursor = reply.contents;
  const int parsed = read_lines(
      table1, table2, nullptr,
      [&cursor](int *lineNum) { return getBufNextLineC_(&cursor, lineNum, 1); },
      [](const char *k, const char *v, struct config_param *t) {
        return setConfEnvOv(k, v, t, 0) != 0;
      },
      [&masterOrnDisabled](const char *k, const char *v) {
        if (std::strcmp(k, "VEK_ENABLE_ORN") == 0 && vk_equalsNoCase(v, "N")) {
          masterOrnDisabled = true;
        }
      });
  // Freed before the parse result is checked, so both outcomes release the reply.
  freeHibConfReply(&reply);
  if (parsed < 0) return -1;

  const bool masterOrn = !masterOrnDisabled;
  // The master's ORN setting must match the local one. For example, the master enabled and this
  // host disabled logs the error and fails with failCode.
  if (masterOrn != state.ornEnabled) {
    vk_syslog(LOG_ERR,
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

}  // extern "C"
