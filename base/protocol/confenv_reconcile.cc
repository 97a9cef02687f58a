// Reconciling VEK_ and ORN_ parameters: which side wins, copying values
// across, and the ORN_ keys a VEK configuration may carry.
#include "base/protocol/confenv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/protocol/confenv_internal.h"

using namespace vek::confenv_detail;

namespace {

// A linear scan of the null-terminated allowed list, matching names exactly.
bool allowed_orn_key(const char *key) {
  for (const char *const *k = vekAllowedOrnKeys; *k != nullptr; ++k) {
    if (std::strcmp(*k, key) == 0) return true;
  }
  return false;
}

}  // namespace

namespace vek::confenv_detail {

// One VEK_/ORN_ pair: the ORN_ side wins when the orchestration layer is on.
int reconcile(int vekIndex, int ornIndex) {
  // With ORN on, dst is the VEK_ slot and src the ORN_ slot. A set ORN_ value is copied over VEK_,
  // and if ORN_ is null it learns the VEK_ value instead. With ORN off the roles swap.
  if (state.ornEnabled) {
    return replaceVekByOrn(&base_value(vekIndex), &base_value(ornIndex));
  }
  return replaceVekByOrn(&base_value(ornIndex), &base_value(vekIndex));
}

// Only entries whose names start with "ORN_" and are not on the allowed list are freed. VEK_
// entries and allowed ORN_ keys keep their values.
void discard_foreign_orn_keys(struct config_param *table) {
  if (table == nullptr) return;
  for (struct config_param *p = table; p->name != nullptr; ++p) {
    if (starts_with(p->name, "ORN_") && !allowed_orn_key(p->name)) {
      std::free(p->value);
      p->value = nullptr;
    }
  }
}

}  // namespace vek::confenv_detail

extern "C" {

// Any non-null src wins, including "". With src null, src learns dst. With both null nothing
// changes and the result is 0. -1 means a copy failed with vkerrno VKE_MALLOC. For example, dst
// "old" and src null leave both "old".
int replaceVekByOrn(char **dst, char **src) {
  if (*src != nullptr) return replace_value(*dst, *src) ? 0 : -1;
  if (*dst != nullptr) return replace_value(*src, *dst) ? 0 : -1;
  return 0;
}

// Each pair is {ORN index, VEK index} and is passed as (dst, src), so the VEK_ side wins. An unset
// VEK_ value learns the ORN_ one. The pairs include differently named keys such as
// ORN_PREFERRED_IP_MASK and VEK_HOST_NET_FILTER.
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
  // Copy failures are not reported, and the loop goes on with the remaining pairs.
  for (const auto &pair : pairs) {
    replaceVekByOrn(&base_value(pair[0]), &base_value(pair[1]));
  }
}

// The ORN startup user list becomes the ORN list, a blank, then the VEK list. The VEK list itself
// is never changed.
void convertToOrnParams(void) {
  char *&ornUsers = vekStartupParams[VSP_ORN_STARTUP_USERS].value;
  const char *vekUsers = vekStartupParams[VSP_VEK_STARTUP_USERS].value;
  if (vekUsers != nullptr) {
    if (ornUsers != nullptr) {
      // Two strings, a blank and a terminator. For "bob" and "alice" that is 3 + 1 + 5 + 1 = 10
      // bytes, giving "bob alice".
      const size_t len = std::strlen(ornUsers) + 1 + std::strlen(vekUsers) + 1;
      char *joined = static_cast<char *>(std::malloc(len));
      if (joined != nullptr) {
        std::snprintf(joined, len, "%s %s", ornUsers, vekUsers);
        std::free(ornUsers);
        ornUsers = joined;
      } else {
        // On allocation failure the ORN list keeps its old value.
        vkerrno = VKE_MALLOC;
      }
    } else {
      ornUsers = dup_text(vekUsers);
      if (ornUsers == nullptr) vkerrno = VKE_MALLOC;
    }
  }
  // Here the pairs are {VEK index, ORN index}, so the ORN_ side wins and an unset ORN_ value
  // learns the VEK_ one. LOGDIR, LOG_MASK, TMPDIR, SERVERDIR and the CONFDIR pairs are not in this
  // list.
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
  // For these three keys the ORN_ value is filled from VEK_ only when it is null or empty. A set
  // ORN_ value is kept, and the VEK_ value is never changed. For example, ORN_LOGDIR "" with
  // VEK_LOGDIR "/v" becomes "/v".
  static const int backwards[][2] = {
      {VP_ORN_LOGDIR, VP_VEK_LOGDIR},
      {VP_ORN_LOG_MASK, VP_VEK_LOG_MASK},
      {VP_ORN_TMPDIR, VP_VEK_TMPDIR},
  };
  for (const auto &pair : backwards) {
    char *&orn = base_value(pair[0]);
    const char *vek = base_value(pair[1]);
    // A failed copy leaves the ORN_ slot as it was and is not reported.
    if (!has_value(orn) && vek != nullptr) replace_value(orn, vek);
  }
}

}  // extern "C"
