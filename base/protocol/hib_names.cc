// Lookups built on the daemon client: the cluster and master names, the
// cluster list and cluster information, ping, and load information.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/protocol/confenv.h"
#include "base/protocol/hib_client.h"
#include "base/protocol/hib_client_testing.h"
#include "base/protocol/hib_state.h"
#include "base/runtime/name_service.h"
#include "base/runtime/vkerrno.h"
#include "base/runtime/vklog.h"

namespace {

using vek::hib::state;

// Results kept for the process or until the next call of their function.
char clusterName[HIB_CLUSTERNAME_BUF];
// Set only after a successful lookup, so a failed lookup is retried on the next vk_getclustername
// call.
bool clusterNameKnown = false;
// Rewritten by every vk_getmastername call; the master name has no cached flag.
char masterName[HIB_HOSTNAME_MAX + 1];
// Once set, the cluster list is not fetched again until ResetNames.
bool clusterListKnown = false;
struct hibClusterList clusterList {};
// vk_clusterinfo and vk_loadinfo return pointers into these vectors. The next call of the same
// function reassigns the vector and invalidates the earlier pointer.
std::vector<struct clusterInfo> clusterInfos;
std::vector<struct hostLoad> hostLoads;

// Operation 5: learn the master, remember its addresses and copy its name.
int get_master(char *buffer, int size) {
  struct masterInfo info {};
  // Sends no request body and uses HIB_OPT_LOCAL. The reply is decoded by xdr_masterInfo, and a
  // failure keeps callHib_'s vkerrno.
  if (callHib_(HIB_OP_MASTER_INFO, nullptr, nullptr, &info, xdr_masterInfo, nullptr, HIB_OPT_LOCAL,
               nullptr) < 0) {
    return -1;
  }
  struct sockaddr_storage addr;
  // The address is resolved from the host name with the client's HIB port, allowing cached
  // answers. The reply's addr field is not used here.
  if (vek::hib::resolve(info.hostName, &addr, state.port, false) != 0) {
    vkerrno = VKE_MASTR_UNKNW;
    return -1;
  }
  // The reply's portno becomes the port of the TCP slot.
  vek::hib::set_master(addr, info.portno);
  state.masterKnown = true;
  if (logclass & LC_COMM) vk_syslog(LOG_DEBUG, "%s: master is <%s>", "getname_", info.hostName);
  // A name longer than size - 1 is cut to fit, whereas the cluster-name path refuses such a
  // buffer.
  std::snprintf(buffer, static_cast<size_t>(size), "%s", info.hostName);
  return 0;
}

}  // namespace

extern "C" {

// Accepts only operations 4 and 5, a non-null buffer and a positive size. The configuration is
// loaded through initenv_ before any daemon call.
int getname_(int opCode, char *buffer, int size) {
  if (buffer == nullptr || size <= 0 ||
      (opCode != HIB_OP_CLUSTER_NAME && opCode != HIB_OP_MASTER_INFO)) {
    vkerrno = VKE_BAD_ARGS;
    return -1;
  }
  if (initenv_(nullptr, nullptr) < 0) return -1;
  if (opCode == HIB_OP_MASTER_INFO) return get_master(buffer, size);

  // The buffer is zeroed and receives at most 39 characters, so it is always terminated.
  char name[HIB_CLUSTERNAME_BUF] = {};
  if (callHib_(HIB_OP_CLUSTER_NAME, nullptr, nullptr, name, xdr_hibClusterName, nullptr,
               HIB_OPT_LOCAL, nullptr) < 0) {
    return -1;
  }
  // A 10-character name needs a size of 11 or more. With size 10 the call fails with VKE_BAD_ARGS
  // and leaves buffer unchanged.
  if (std::strlen(name) >= static_cast<size_t>(size)) {
    vkerrno = VKE_BAD_ARGS;
    return -1;
  }
  std::strcpy(buffer, name);
  if (logclass & LC_COMM) vk_syslog(LOG_DEBUG, "%s: cluster name is <%s>", "getname_", name);
  return 0;
}

char *vk_getclustername(void) {
  if (clusterNameKnown) return clusterName;
  if (getname_(HIB_OP_CLUSTER_NAME, clusterName, sizeof clusterName) < 0) return nullptr;
  clusterNameKnown = true;
  return clusterName;
}

// Each call asks the daemon. With udpOptimize set, multicast is forced for this one call, and the
// previous setting is restored whether or not the call succeeds.
char *vk_getmastername(void) {
  const bool saved = state.enforceMulticast;
  if (state.udpOptimize) state.enforceMulticast = true;
  const int rc = getname_(HIB_OP_MASTER_INFO, masterName, sizeof masterName);
  state.enforceMulticast = saved;
  return rc < 0 ? nullptr : masterName;
}

// Sends operation 10 to the named host with no bodies and no options. Unlike the other lookups, it
// does not call initenv_ first.
int pingHib(char *host) {
  return callHib_(HIB_OP_PING, nullptr, nullptr, nullptr, nullptr, host, 0, nullptr);
}

// Returns 1 for a listed name, 0 for an unlisted or null one, and -1 when the list cannot be
// fetched. The comparison is exact and case-sensitive.
int vk_isclustername(const char *name) {
  if (name == nullptr) return 0;
  if (!clusterListKnown) {
    struct hibClusterList list {};
    if (callHib_(HIB_OP_CLUSTER_LIST, nullptr, nullptr, &list, xdr_hibClusterList, nullptr, 0,
                 nullptr) < 0) {
      return -1;
    }
    // The cache takes the decoded heap array by shallow copy, and ResetNames frees it.
    clusterList = list;
    clusterListKnown = true;
  }
  for (int i = 0; i < clusterList.count; ++i) {
    if (std::strcmp(clusterList.names[i], name) == 0) return 1;
  }
  return 0;
}

struct clusterInfo *vk_clusterinfo(char *resourceRequirement, int *count, char **clusterNames,
                                   int nameCount, int options) {
  if (count == nullptr || nameCount < 0 || (nameCount > 0 && clusterNames == nullptr)) {
    vkerrno = VKE_BAD_ARGS;
    return nullptr;
  }
  if (initenv_(nullptr, nullptr) < 0) return nullptr;
  // Every requested name must be in the cluster list before operation 9 is sent; an unknown name
  // gives VKE_BAD_CLUSTER.
  for (int i = 0; i < nameCount; ++i) {
    const int known = vk_isclustername(clusterNames[i]);
    if (known < 0) return nullptr;
    if (known == 0) {
      vkerrno = VKE_BAD_CLUSTER;
      return nullptr;
    }
  }
  char empty[1] = {'\0'};
  struct hibClusterInfoReq req {};
  // A null requirement is sent as an empty string; empty lives until the call returns.
  req.resReq = resourceRequirement != nullptr ? resourceRequirement : empty;
  req.numClusters = nameCount;
  req.options = options;
  req.clusterNames = clusterNames;
  struct hibClusterInfoReply reply {};
  if (callHib_(HIB_OP_CLUSTER_INFO, &req, xdr_hibClusterInfoReq, &reply, xdr_hibClusterInfoReply,
               nullptr, HIB_OPT_TCP, nullptr) < 0) {
    return nullptr;
  }
  // The resources part of the reply is dropped. The records are copied so the reply can be freed
  // at once.
  clusterInfos.assign(reply.clusters, reply.clusters + reply.count);
  *count = reply.count;
  freeHibClusterInfoReply(&reply);
  // An empty reply returns null with *count 0, and this function sets no vkerrno, unlike
  // vk_loadinfo.
  return clusterInfos.empty() ? nullptr : clusterInfos.data();
}

struct hostLoad *vk_loadinfo(char *resourceRequirement, int *count, int options, char **hostList,
                             int listSize) {
  if (count == nullptr || listSize < 0 || (listSize > 0 && hostList == nullptr)) {
    vkerrno = VKE_BAD_ARGS;
    return nullptr;
  }
  if (initenv_(nullptr, nullptr) < 0) return nullptr;
  struct hibLoadReq req {};
  req.options = options;
  req.resReq = resourceRequirement;
  req.numHosts = listSize;
  req.hostNames = hostList;
  const char *me = vk_getmyhostname2();
  // The call goes by HIB_OPT_LOCAL only when TCP is not forced and there is exactly one host equal
  // to this host. For example, {"me"} on host "me" qualifies, while {"me","other"} or an empty
  // list goes by TCP.
  const bool onlyLocal = !state.loadinfoUseTcp && listSize == 1 && me != nullptr &&
                         equalHost_(hostList[0], me);
  int callOptions = HIB_OPT_TCP;
  bool saved = state.enforceMulticast;
  if (onlyLocal) {
    callOptions = HIB_OPT_LOCAL;
    if (state.udpOptimize) state.enforceMulticast = true;
  }
  struct hibLoadReply reply {};
  // hibLoadReqSize bounds the encoded request so the call can size its buffer.
  const int rc = callHibVarXdrSize_(HIB_OP_LOAD, &req, xdr_hibLoadReq, hibLoadReqSize, &reply,
                                    xdr_hibLoadReply, nullptr, callOptions, nullptr);
  // Restored before the result is checked, so a failed call also leaves the setting as it was.
  state.enforceMulticast = saved;
  if (rc < 0) return nullptr;
  hostLoads.assign(reply.hosts, reply.hosts + reply.numHosts);
  *count = reply.numHosts;
  freeHibLoadReply(&reply);
  // *count is already 0 here; an empty load reply is treated as an error.
  if (hostLoads.empty()) {
    vkerrno = VKE_NO_HOST;
    return nullptr;
  }
  return hostLoads.data();
}

struct hostLoad *vk_load(char *resourceRequirement, int *count, int options) {
  // A list size of 0 asks for every host, which always goes over TCP.
  return vk_loadinfo(resourceRequirement, count, options, nullptr, 0);
}

}  // extern "C"

namespace vek::hib_testing {

// Empties every cache so the next lookups ask the daemon again.
void ResetNames() {
  clusterNameKnown = false;
  clusterName[0] = '\0';
  masterName[0] = '\0';
  freeHibClusterList(&clusterList);
  clusterListKnown = false;
  clusterInfos.clear();
  hostLoads.clear();
}

}  // namespace vek::hib_testing
