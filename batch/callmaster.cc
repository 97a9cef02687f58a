// Calls to the master batch daemon: the choice of host and port (master,
// query proxy or job broker), the retries of unreachable, refusing and busy
// masters, and the concurrent-query retries.
#include "batch/callmaster.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <rpc/xdr.h>
#include <strings.h>
#include <sys/times.h>
#include <syslog.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/protocol/auth.h"
#include "base/protocol/hib_client.h"
#include "base/runtime/channel.h"
#include "base/runtime/func_profile.h"
#include "base/runtime/name_service.h"
#include "base/runtime/vkerrno.h"
#include "base/runtime/vklog.h"
#include "batch/callmaster_testing.h"
#include "batch/errors.h"
#include "batch/init.h"
#include "batch/master_state.h"
#include "batch/params.h"
#include "batch/server_call.h"

namespace {

using vek::master::conn_timeout;
using vek::master::param;
using vek::master::sleep_seconds;

// Replacements installed by tests; null in production.
vkbCallmasterProc callmaster_override = nullptr;
// Test hook: when set, pick_proxy returns its result instead of a random draw.
int (*proxy_pick_override)(int count) = nullptr;

// kpdTries gives this value when VKB_NTRIES is unset, and then callmaster never counts its retries
// down.
constexpr int kNoLimit = INT_MAX;
constexpr int kOpSubmit = 1;
constexpr int kOpDebug = 29;
constexpr int kOpDebugQuery = 18;
constexpr int kOpReconfig = 96;
constexpr int kReplyJbNoKpd = 381;  // the job broker cannot reach the master
constexpr int kHostUnavailable = 0x10000;  // first status word of a host load
constexpr int kProxyLoadOptions = 2080;

// Query codes that always use the query port.
bool always_query_port(int op) {
  return op == 2 || op == 20 || op == 91 || op == 161 || op == 226;
}

// The operation code of an encoded request; false when its header does not
// decode.
bool request_op(char *request, int length, int *op) {
  // Decodes only the header at the start of the buffer. The header is zeroed first, and *op is
  // left untouched when decoding fails.
  XDR x;
  xdrmem_create(&x, request, static_cast<u_int>(length), XDR_DECODE);
  struct ORNHeader hdr;
  std::memset(&hdr, 0, sizeof hdr);
  const bool ok = xdr_VEKHeader(&x, &hdr) != 0;
  XDR_DESTROY(&x);
  if (ok) *op = hdr.opCode;
  return ok;
}

// The operation a debug request carries: the first word of its body, after
// header and credential.
bool debug_request_op(char *request, int length, int *op) {
  // The credential decode can fill auth, and auth is freed whether or not decoding got that far.
  // *op is set only when header, credential and word all decode.
  XDR x;
  xdrmem_create(&x, request, static_cast<u_int>(length), XDR_DECODE);
  struct ORNHeader hdr;
  std::memset(&hdr, 0, sizeof hdr);
  struct vekAuth auth;
  std::memset(&auth, 0, sizeof auth);
  bool ok = xdr_VEKHeader(&x, &hdr) && xdr_vekAuth(&x, &auth, &hdr);
  int inner = 0;
  ok = ok && xdr_int(&x, &inner);
  XDR_DESTROY(&x);
  free_vek_auth_data(&auth);
  if (ok) *op = inner;
  return ok;
}

// The call options of an operation (shared by master and job broker).
int options_for(int op) {
  // Worked cases. With KP_VEK_XL set, submit gets NO_HANDSHAKE|KEEP_ON_FAIL and every other
  // operation gets NO_HANDSHAKE. Without it, reconfig gets NO_HANDSHAKE. Submit gets KEEP_ON_FAIL,
  // plus NO_HANDSHAKE unless VKB_ENABLE_SUB_HANDSHAKE is "y" in any case. Every other operation
  // gets 0.
  int options = 0;
  if (param(KP_VEK_XL) != nullptr) {
    options = CALL_SERVER_NO_HANDSHAKE;
    if (op == kOpSubmit) options |= CALL_SERVER_KEEP_ON_FAIL;
  } else if (op == kOpReconfig) {
    options = CALL_SERVER_NO_HANDSHAKE;
  } else if (op == kOpSubmit) {
    const char *hs = param(KP_VKB_ENABLE_SUB_HANDSHAKE);
    options = (hs != nullptr && strcasecmp(hs, "y") == 0) ? 0 : CALL_SERVER_NO_HANDSHAKE;
    options |= CALL_SERVER_KEEP_ON_FAIL;
  }
  return options;
}

// Leaves *conn at -1, so a second call on the same variable does nothing.
void close_conn(int *conn) {
  if (*conn >= 0) chanClose_(*conn);
  *conn = -1;
}

// Accepts a null reply pointer. It nulls *reply so that a later drop, or the caller's free, does
// not free the same block twice.
void drop_reply(char **reply) {
  if (reply != nullptr) {
    std::free(*reply);
    *reply = nullptr;
  }
}

// The proxy list of one call.
struct Proxies {
  // built makes get_proxy_list run at most once per callkpd call, even when it finds no proxies.
  // The destructor frees the list on every return path.
  struct proxyHost *list = nullptr;
  int count = 0;
  bool built = false;
  ~Proxies() { drop(); }
  void drop() {
    clear_proxylist(list, count);
    list = nullptr;
    count = 0;
  }
  // The next proxy after current that has not failed, wrapping around; -1
  // when every one has.
  int next_after(int current) const {
    // Starts one past current and wraps, so current itself is checked last. With count 3 and
    // current 1 the order is 2, 0, 1. Callers mark current as failed before calling, so it is
    // never chosen again.
    for (int i = 1; i <= count; ++i) {
      const int j = (current + i) % count;
      if (list[j].state != -1) return j;
    }
    return -1;
  }
};

// A proxy chosen at random, failure marks not considered.
int pick_proxy(int count) {
  // Reseeds from times() on each call and throws away the first draw. The next draw is scaled to
  // 0..1000 and then reduced modulo count. For example, 1073741823 scales to 499, and with count 3
  // that gives 1.
  if (proxy_pick_override != nullptr) return proxy_pick_override(count);
  srandom(static_cast<unsigned>(times(nullptr)));
  (void)random();
  const long draw = random();
  return static_cast<int>(draw / 2147483647.0 * 1000.0) % count;
}

// Finds the master of a named cluster into *master; marks *remote when it
// is not the local cluster. Returns 0, or -1 with vkberrno set.
int cluster_master(char *clusterName, int op, std::string *master, bool *remote) {
  // Logs under the caller's name. The cluster must be reported with status bit 1, or the call
  // fails. For a forwarded submit with VEK_SUBMIT_TO_CLUSTER set, the master is pinged first. The
  // cluster is remote when its name differs from the local cluster name.
  static const char kFn[] = "callkpd";
  int count = 0;
  struct clusterInfo *info = vk_clusterinfo(nullptr, &count, &clusterName, 1, 0);
  if (info == nullptr || count < 1) {
    vkberrno = VKBE_BAD_CLUSTER;
    vk_syslog(LOG_DEBUG, "%s: vk_clusterinfo() failed", kFn);
    return -1;
  }
  if (!(info[0].status & 1)) {
    vkberrno = VKBE_BAD_CLUSTER;
    vk_syslog(LOG_DEBUG, "%s: Remote cluster not OK", kFn);
    return -1;
  }
  *master = info[0].masterName;
  if (op == kOpSubmit && std::getenv("VEK_SUBMIT_TO_CLUSTER") != nullptr &&
      isCmdFromMCForwardJob()) {
    pingHib(master->data());
  }
  const char *local = vk_getclustername();
  if (local == nullptr) {
    vk_syslog(LOG_DEBUG, "%s: vk_getclustername() failed", kFn);
    vkberrno = VKBE_BASE_LIB;
    return -1;
  }
  *remote = std::strcmp(local, clusterName) != 0;
  return 0;
}

// The master port for an operation that does not go through a proxy; 0
// with vkberrno set when there is none or the request does not decode.
unsigned short master_port(int op, bool remote, char *request, int length) {
  // A remote cluster always uses the main port. A debug request goes to the query port only when
  // its inner operation is the debug query. Any other query goes to the query port when its code
  // is listed in always_query_port or the query-port enhancement is on.
  if (remote) return get_kpd_port();
  if (op == kOpDebug) {
    int inner = 0;
    if (!debug_request_op(request, length, &inner)) {
      vk_syslog(LOG_ERR, "%s: %s() failed.", "callkpd", "xdr_debugReq");
      vkberrno = VKBE_XDR;
      return 0;
    }
    return inner == kOpDebugQuery ? get_kpd_queryport() : get_kpd_port();
  }
  if (isQueryReq(op)) {
    if (always_query_port(op) || isQueryPortEnh()) return get_kpd_queryport();
  }
  return get_kpd_port();
}

}  // namespace

extern "C" {

vkbCallmasterProc vkb_set_callmaster_for_testing(vkbCallmasterProc proc) {
  vkbCallmasterProc previous = callmaster_override;
  callmaster_override = proc;
  return previous;
}

// Each configured name is taken once, in configured order. It is kept only if some host load
// matches it by equalHost_ and its first status word lacks the unavailable bit; a load with no
// status words counts as available. The names are split from a copy, so the parameter string is
// not modified.
struct proxyHost *get_proxy_list(int *count) {
  *count = 0;
  const char *hosts = param(KP_VEK_PROXY_HOSTS);
  if (hosts == nullptr || *hosts == '\0') return nullptr;
  int numLoads = 0;
  const struct hostLoad *loads = vk_load(nullptr, &numLoads, kProxyLoadOptions);
  if (loads == nullptr) return nullptr;

  std::vector<std::string> chosen;
  std::string words(hosts);
  for (char *save = nullptr, *w = strtok_r(words.data(), " \t\n", &save); w != nullptr;
       w = strtok_r(nullptr, " \t\n", &save)) {
    bool dup = false;
    for (const std::string &c : chosen) dup = dup || c == w;
    if (dup) continue;
    for (int i = 0; i < numLoads; ++i) {
      const unsigned int status = loads[i].numStatus > 0 ? loads[i].status[0] : 0;
      if (equalHost_(loads[i].hostName, w) && !(status & kHostUnavailable)) {
        chosen.emplace_back(w);
        break;
      }
    }
  }
  if (chosen.empty()) return nullptr;
  auto *list = static_cast<struct proxyHost *>(std::calloc(chosen.size(), sizeof(struct proxyHost)));
  if (list == nullptr) return nullptr;
  // If a strdup fails, the names copied so far and the list are freed, and *count stays 0.
  for (size_t i = 0; i < chosen.size(); ++i) {
    list[i].hostName = strdup(chosen[i].c_str());
    if (list[i].hostName == nullptr) {
      clear_proxylist(list, static_cast<int>(i));
      return nullptr;
    }
  }
  *count = static_cast<int>(chosen.size());
  return list;
}

// Accepts a null list. count must not exceed the number of entries that hold names.
void clear_proxylist(struct proxyHost *list, int count) {
  if (list == nullptr) return;
  for (int i = 0; i < count; ++i) std::free(list[i].hostName);
  std::free(list);
}

// Each pass of the outer loop is one attempt and looks the master up again, since failed attempts
// forget the master name. The inner loop picks the host and port and moves on from failing
// proxies. On success the open connection goes to the caller, or is closed when the caller does
// not want it.
int callkpd(char *clusterName, char *request, int requestLength, char **reply,
            struct ORNHeader *replyHdr, int *connection, vkbPostSendProc postSend,
            void *postSendArg) {
  static const char kFn[] = "callkpd";
  if (logclass & (LC_TRACE | LC_PERFM)) vk_syslog(LOG_DEBUG, "%s: Entering this routine...", kFn);
  const int tries = kpdTries();
  Proxies proxies;
  int conn = -1;
  int carryOptions = 0;  // options kept for the next attempt (reply wait only)
  bool nonVekSeen = false;

  int op = 0;
  // The request is decoded once. Its operation decides proxy use, the port, the call options and
  // the retry handling.
  if (!request_op(request, requestLength, &op)) {
    vk_syslog(LOG_ERR, "%s: %s() failed.", kFn, "xdr_VEKHeader");
    vkberrno = VKBE_XDR;
    return -1;
  }

  for (int attempt = 1;; ++attempt) {
    std::string master;
    bool remote = false;
    if (clusterName != nullptr) {
      if (cluster_master(clusterName, op, &master, &remote) < 0) {
        close_conn(&conn);
        return -1;
      }
    } else {
      const char *name = getMasterName();
      if (name == nullptr) {
        vk_syslog(LOG_DEBUG, "%s: getMasterName() failed", kFn);
        close_conn(&conn);
        return -1;
      }
      master = name;
    }
    if (logclass & LC_TRACE) vk_syslog(LOG_DEBUG, "%s: masterHost=%s", kFn, master.c_str());

    // Options carried over from a submit timeout replace the operation's usual options for one
    // attempt only.
    const int baseOptions = carryOptions != 0 ? carryOptions : options_for(op);
    carryOptions = 0;
    // -1 until the first proxy is picked. It is kept across the inner loop so that failures walk
    // through the list.
    int proxyIdx = -1;
    int rc;
    bool nextAttempt = false;
    for (;;) {  // host and port; proxies that fail fall through to the master
      std::string host = master;
      unsigned short port = 0;
      int options = baseOptions;
      bool viaProxy = false;
      // Proxies serve only queries to the local cluster, and only when the list is not empty and a
      // proxy port exists. Otherwise the master port is used.
      if (isQueryReq(op) && !remote) {
        if (!proxies.built) {
          proxies.built = true;
          proxies.list = get_proxy_list(&proxies.count);
        }
        const unsigned short proxyPort = get_proxy_port();
        if (proxies.count > 0 && proxyPort != 0) {
          if (proxyIdx < 0) proxyIdx = pick_proxy(proxies.count);
          host = proxies.list[proxyIdx].hostName;
          port = proxyPort;
          options |= CALL_SERVER_PROXY;
          viaProxy = true;
        }
      }
      if (!viaProxy) {
        port = master_port(op, remote, request, requestLength);
        if (port == 0) {
          close_conn(&conn);
          return -1;
        }
      }
      if (logclass & LC_TRACE) vk_syslog(LOG_DEBUG, "%s: kpd_port=%d", kFn, ntohs(port));

      // An open connection is reused only when the options say to use the socket, which is the
      // submit reply wait. In every other case the earlier connection is closed before the call.
      if (!(options & CALL_SERVER_USE_SOCKET)) close_conn(&conn);
      rc = call_server(host.data(), port, request, requestLength, reply, replyHdr, conn_timeout(),
                       vkb_settings.recvTimeout, &conn, postSend, postSendArg, options);
      if (logclass & LC_TRACE) {
        vk_syslog(LOG_DEBUG, "call_server: cc=%d vkberrno=%d vkerrno=%d", rc, vkberrno, vkerrno);
      }
      // An answer from the master, success or failure, leaves the inner loop at once. Only proxy
      // results are examined below.
      if (!viaProxy) break;

      // A connect timeout is only logged and then falls through to mark this proxy failed. A reply
      // timeout or a not-connected result starts another attempt while tries remain. When none
      // remain, it returns rc as it stands.
      if (rc >= 0) {
        if (vkberrno == VKBE_CONNECT_TIMEOUT) {
          vk_syslog(LOG_INFO, "%s:connection with proxy host<%s> times out.", kFn, host.c_str());
        } else if (vkberrno == VKBE_KPD_TIMEOUT) {
          vk_syslog(LOG_INFO, "%s:waiting for kpd response times out.", kFn);
          proxies.list[proxyIdx].state = -1;
          if (attempt >= tries) break;  // bounded like every other retry
          drop_reply(reply);
          nextAttempt = true;
          break;
        } else if (vkberrno == VKBE_NOT_CONNECTED) {
          printKpdDownMsg();
          sleep_seconds(conn_timeout());
          if (attempt < tries) {
            drop_reply(reply);
            nextAttempt = true;
          }
          break;
        } else {
          break;  // the proxy's answer
        }
      } else if (vkberrno == VKBE_JOB_QUERY_LIMIT) {
        close_conn(&conn);
        return -1;
      }
      // This proxy failed: the next unmarked one, else the master itself.
      drop_reply(reply);
      proxies.list[proxyIdx].state = -1;
      proxyIdx = proxies.next_after(proxyIdx);
      // When every proxy has failed, the list is dropped, so later passes and attempts go straight
      // to the master. built stays true, so the list is not built again.
      if (proxyIdx < 0) proxies.drop();
    }
    if (nextAttempt) {
      close_conn(&conn);
      continue;
    }

    if (rc >= 0) {
      if (connection != nullptr) {
        *connection = conn;
      } else {
        close_conn(&conn);
      }
      return rc;
    }

    // A result of -1 is final. Only other negative results are classified by vkberrno and retried,
    // and only while attempts remain.
    if (rc == -1 || attempt >= tries) {
      close_conn(&conn);
      return -1;
    }
    switch (vkberrno) {
      case VKBE_CONNECT_TIMEOUT:
        printKpdConnectFailMsg();
        break;
      case VKBE_CONN_REFUSED:
        printKpdDownMsg();
        sleep_seconds(conn_timeout());
        break;
      case VKBE_BASE_LIB:
        if (vkerrno == VKE_TIME_OUT) {
          printKpdBusyMsg();
          if (op == kOpSubmit && conn >= 0) {
            // The request is already with the master: only wait for its
            // reply. The connection was confirmed before, and a handshake
            // now would read that reply as its answer.
            carryOptions =
                CALL_SERVER_ONLY_RECV | CALL_SERVER_USE_SOCKET | CALL_SERVER_NO_HANDSHAKE;
          }
        } else {
          printKpdConnectFailMsg();
        }
        break;
      // The first answer from a host that is not a batch host causes one immediate retry with a
      // freshly looked-up master name. A second such answer ends the call through the default
      // case.
      case VKBE_NON_VEK_HOST:
        if (!nonVekSeen) {
          nonVekSeen = true;
          forgetMasterName_();
          close_conn(&conn);
          continue;
        }
        [[fallthrough]];
      default:
        if (logclass & LC_TRACE) {
          vk_syslog(LOG_DEBUG, "%s: call_server() failed: %s", kFn, vkb_sysmsg());
        }
        close_conn(&conn);
        return -1;
    }
    if (logclass & LC_TRACE) vk_syslog(LOG_DEBUG, "%s: callkpd() failed: %M", kFn);
    // The master name is forgotten, so the next attempt looks it up again. The connection is kept
    // only when the next attempt waits on it for the reply.
    forgetMasterName_();
    if (carryOptions == 0) close_conn(&conn);
  }
}

// One call to the job broker with no retries of its own. The call options come from the request's
// operation, as for the master, and the result is call_server's.
int callJb(char *clusterName, char *request, int requestLength, char **reply,
           struct ORNHeader *replyHdr, int *connection, vkbPostSendProc postSend,
           void *postSendArg) {
  static const char kFn[] = "callJb";
  char *host = getJbHost();
  if (host == nullptr) {
    vk_syslog(LOG_DEBUG, "%s: getJbHost() failed", kFn);
    return -1;
  }
  if (logclass & LC_TRACE) vk_syslog(LOG_DEBUG, "%s: jbHost=%s", kFn, host);
  const unsigned short port = getJbPort();
  if (port == 0) {
    vk_syslog(LOG_DEBUG, "%s: getJbPort() failed", kFn);
    return -1;
  }
  if (logclass & LC_TRACE) vk_syslog(LOG_DEBUG, "%s: jbPort=%d", kFn, ntohs(port));
  int op = 0;
  if (!request_op(request, requestLength, &op)) {
    vkberrno = VKBE_XDR;
    return -1;
  }
  const std::string hostCopy(host);  // the master name may be forgotten meanwhile
  const int rc = call_server(const_cast<char *>(hostCopy.c_str()), port, request, requestLength,
                             reply, replyHdr, conn_timeout(), vkb_settings.recvTimeout,
                             connection, postSend, postSendArg, options_for(op));
  if (logclass & LC_TRACE) {
    vk_syslog(LOG_DEBUG, "%s: rc=%d vkberrno=%d vkerrno=%d", kFn, rc, vkberrno, vkerrno);
  }
  return rc;
}

// A test override, when set, takes the whole call. Otherwise, with no cluster name given and no GB
// job, the job broker is tried JB_NTRIES times when that is a positive integer and the broker has
// a port. A forwarded submit can set a cluster name from VEK_SUBMIT_TO_CLUSTER, and that skips the
// broker.
int callmaster(char *clusterName, char *request, int requestLength, char **reply,
               struct ORNHeader *replyHdr, int *connection, vkbPostSendProc postSend,
               void *postSendArg) {
  VK_PROFILE_SCOPE("callmaster");
  static const char kFn[] = "callmaster";
  if (callmaster_override != nullptr) {
    return callmaster_override(clusterName, request, requestLength, reply, replyHdr, connection,
                               postSend, postSendArg);
  }
  if (logclass & LC_TRACE) vk_syslog(LOG_DEBUG, "%s: Entering this routine...", kFn);
  int op = 0;
  if (!request_op(request, requestLength, &op)) {
    vk_syslog(LOG_ERR, "%s: %s() failed.", kFn, "xdr_VEKHeader");
    vkberrno = VKBE_XDR;
    return -1;
  }

  if (clusterName == nullptr && !isCmdFromGBJob()) {
    if (op == kOpSubmit && isCmdFromMCForwardJob()) clusterName = std::getenv("VEK_SUBMIT_TO_CLUSTER");
    long jbTries = -1;
    if (clusterName == nullptr && getJbPort() != 0 &&
        vek::master::parse_int(std::getenv("JB_NTRIES"), &jbTries) && jbTries > 0) {
      for (long i = 1; i <= jbTries; ++i) {
        // Waiting messages and sleeps happen only before another try. With JB_NTRIES 3 they follow
        // tries 1 and 2, and not try 3.
        const bool more = i < jbTries;
        const int rc = callJb(clusterName, request, requestLength, reply, replyHdr, connection,
                              postSend, postSendArg);
        if (rc != -2) {
          // A result of 0 whose reply opcode says the broker could not reach the master is
          // dropped. vkberrno gets that opcode, so the final -1 reports it.
          if (rc != 0 || replyHdr->opCode != kReplyJbNoKpd) return rc;
          drop_reply(reply);
          vkberrno = kReplyJbNoKpd;
          if (more) {
            std::fputs("jobbroker could not reach the kpdaemon ... still trying\n", stderr);
            sleep_seconds(conn_timeout());
          }
        } else if (vkberrno == VKBE_CONNECT_TIMEOUT ||
                   (vkberrno == VKBE_BASE_LIB && vkerrno != VKE_TIME_OUT)) {
          if (more) std::fputs("Cannot connect to jobbroker. Please wait ...\n", stderr);
        } else if (vkberrno == VKBE_CONN_REFUSED) {
          if (more) {
            std::fputs("jobbroker is down. Please wait ...\n", stderr);
            sleep_seconds(conn_timeout());
          }
        } else if (vkberrno == VKBE_BASE_LIB) {
          if (more) std::fputs("jobbroker is processing your request. Please wait ...\n", stderr);
        } else {
          if (logclass & LC_TRACE) vk_syslog(LOG_DEBUG, "%s: callJb() failed: %s", kFn, vkb_sysmsg());
          return -1;
        }
        forgetMasterName_();
      }
      return -1;
    }
  }

  // Only queries refused by the concurrent-query limit are retried. The refusal is vkberrno on
  // failure or the reply opcode on success. The k-th retry sleeps step x k seconds, so step 2
  // gives 2, 4, 6 seconds.
  int triesLeft = kpdTries();
  const int step = kpdRetrySleep();
  for (int k = 1;; ++k) {
    const int rc = callkpd(clusterName, request, requestLength, reply, replyHdr, connection,
                           postSend, postSendArg);
    if (!isQueryReq(op)) return rc;
    const int answer = rc < 0 ? vkberrno : replyHdr->opCode;
    if (answer != VKBE_JOB_QUERY_LIMIT && answer != VKBE_QUERY_LIMIT) return rc;
    printKpdRetryMsg();
    // With VKB_NTRIES 3 there are three calls in all, and the third refusal is returned. With no
    // limit the count never goes down.
    if (triesLeft != kNoLimit && --triesLeft <= 0) {
      std::fputs("\n", stderr);
      return rc;
    }
    // The connection and reply of the refused call are released before the retry.
    if (connection != nullptr) close_conn(connection);
    drop_reply(reply);
    if (param(KP_VKB_KPD_QUERY_RETRY_MSG) == nullptr) {
      std::fprintf(stderr, "retrying in %d second(s).\n", step * k);
    }
    std::fflush(stderr);
    sleep_seconds(step * k);
  }
}

}  // extern "C"

namespace vek::callmaster_testing {

// Closes the loaded plugin, if any, and resets all master-call state to its defaults.
void ResetMasterCalls() {
  auto &s = vek::master::state;
  if (s.pluginHandle != nullptr) dlclose(s.pluginHandle);
  s = vek::master::State{};
}

// Null restores the random pick.
void SetProxyPick(int (*pick)(int count)) { proxy_pick_override = pick; }

}  // namespace vek::callmaster_testing
