// The request engine of the load information daemon client: socket set-up,
// one call with its retries, the UDP exchange with target selection,
// multicast to the master candidates and wrong-master redirection, the
// fallback to VEK_SERVER_HOSTS, and the TCP exchange.
#include "base/protocol/hib_client.h"

#include <errno.h>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/protocol/conf_params.h"
#include "base/protocol/confenv.h"
#include "base/protocol/errors.h"
#include "base/protocol/hib_client_testing.h"
#include "base/protocol/hib_state.h"
#include "base/runtime/channel.h"
#include "base/runtime/hash_table.h"
#include "base/runtime/name_service.h"
#include "base/runtime/vk_env.h"
#include "base/runtime/vklog.h"

namespace vek::hib {

// Holds everything the calls share: the four slot addresses and their channels, the HIB port and
// address family, the time-outs in seconds, the cached candidate list and the mode flags. It is
// filled by initHibSock_ and changed by set_master and close_slot.
State state;

namespace {

// Host names whose addresses were looked up again after a failure; each host
// is refreshed at most once per process.
hTab refreshedHosts;
// The table is set up lazily by the first refresh_host and freed by Reset.
bool refreshedReady = false;

// The retry count, decided once (0 while undecided).
int retryNum = 0;

// Set while a TCP call learns the master: that lookup itself goes over UDP,
// or a TCP call without a known master would ask itself for ever.
bool learningMaster = false;

// Wrong-master replies followed within one request at most; a pair of
// daemons naming each other cannot keep a call going for ever.
constexpr int kMaxRedirects = 8;

// The configured text of a parameter, which may be null or empty.
const char *param(int index) { return vekParams[index].value; }
bool has_value(const char *v) { return v != nullptr && *v != '\0'; }

// Which side is copied into which depends on isOrnEnabled_, so the VEK_ and ORN_ spellings of a
// parameter end up agreeing.
void reconcile(int vekIndex, int ornIndex) {
  if (isOrnEnabled_()) {
    replaceVekByOrn(&vekParams[vekIndex].value, &vekParams[ornIndex].value);
  } else {
    replaceVekByOrn(&vekParams[ornIndex].value, &vekParams[vekIndex].value);
  }
}

// Debug logging in this file happens only while the LC_COMM bit is set in logclass.
bool debug_on() { return (logclass & LC_COMM) != 0; }

// A whole decimal number in [lo, hi], or false.
bool parse_int(const char *text, long lo, long hi, long *out) {
  if (!has_value(text)) return false;
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

int timeout_param(int index, int fallback) {
  long v = 0;
  // The upper bound 0x7fffffff/1000 = 2147483 keeps seconds * 1000 within an int when callers
  // convert to milliseconds.
  if (!parse_int(param(index), 1, 0x7fffffff / 1000, &v)) return fallback;
  return static_cast<int>(v);
}

// The words of a blank-separated list.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// The master candidate list: VEK_SERVER_HOSTS, else ORN_MASTER_LIST with its
// first host moved to the end (the local daemon usually answers for the
// first candidate already). Read once.
const std::string &candidates() {
  if (!state.candidatesRead) {
    state.candidatesRead = true;
    const char *server = param(VP_VEK_SERVER_HOSTS);
    const char *masters = param(VP_ORN_MASTER_LIST);
    if (has_value(server)) {
      state.candidates = server;
    } else if (has_value(masters)) {
      std::vector<std::string> list = words(masters);
      std::string text;
      for (size_t i = 1; i < list.size(); ++i) text += list[i] + " ";
      if (!list.empty()) text += list[0];
      state.candidates = text;
    }
  }
  return state.candidates;
}

// Only the presence of the variable matters, not its value.
bool virtual_host_mode() { return getenv("VIRTUAL_HOSTNAME") != nullptr; }

// The resolvable part of a host text: before a ':' in virtual-host mode.
std::string host_part(const char *host) {
  std::string_view h(host);
  if (virtual_host_mode()) {
    const size_t colon = h.find(':');
    if (colon != std::string_view::npos) h = h.substr(0, colon);
  }
  return std::string(h);
}

// The daemon port of a named host: its own port in virtual-host mode when
// the text names one, else the HIB port.
in_port_t host_port(const char *host) {
  if (virtual_host_mode()) {
    const int p = Getportbyhost_(host, 0);
    if (p > 0 && p <= 0xffff) return htons(static_cast<uint16_t>(p));
  }
  return state.port;
}

// Looks host up again, once per process. True when it was refreshed now.
bool refresh_host(const char *host, struct sockaddr_storage *addr) {
  if (!refreshedReady) {
    h_initTab_(&refreshedHosts, 30);
    refreshedReady = true;
  }
  int isNew = 0;
  if (h_addEnt_(&refreshedHosts, host, &isNew) == nullptr || !isNew) return false;
  struct sockaddr_storage fresh;
  if (resolve(host_part(host).c_str(), &fresh, host_port(host), true) != 0) return false;
  *addr = fresh;
  return true;
}

// Opens the channel of a UDP slot when closed: PRIMARY and MASTER are
// connected to their slot's address, UNBOUND is not.
int open_slot(int slot) {
  if (state.chan[slot] >= 0) return 0;
  const struct sockaddr *to =
      slot == HIB_SLOT_UNBOUND ? nullptr : reinterpret_cast<const struct sockaddr *>(&state.slot[slot]);
  const int ch = createHibSock_(to);
  if (ch < 0) return -1;
  state.chan[slot] = ch;
  if (slot == HIB_SLOT_MASTER && debug_on()) {
    vk_syslog(LOG_DEBUG, "%s: hibchans_[MASTER] created", "callHibUdp_");
  }
  return 0;
}

// The destination is passed only for UNBOUND. On connected slots `to` is ignored and the datagram
// goes to the connected address.
int send_on(int slot, const char *buf, int len, const struct sockaddr_storage *to) {
  if (open_slot(slot) < 0) return -1;
  const struct sockaddr *dest =
      slot == HIB_SLOT_UNBOUND ? reinterpret_cast<const struct sockaddr *>(to) : nullptr;
  return chanSendDgramExt_(state.chan[slot], buf, len, dest) < 0 ? -1 : 0;
}

// Sends with the recovery steps of a failed send: a named host not yet
// refreshed is looked up again; a send failure reopens the channel once.
int send_request(int slot, const char *buf, int len, const char *host,
                 struct sockaddr_storage *to) {
  if (send_on(slot, buf, len, to) == 0) return 0;
  if (host != nullptr && refresh_host(host, to)) {
    if (send_on(slot, buf, len, to) == 0) return 0;
  }
  if (vkerrno == VKE_MSG_SYS) {
    close_slot(slot);
    if (send_on(slot, buf, len, to) == 0) return 0;
  }
  return -1;
}

// Decodes the header of a received datagram of n bytes. 0, or -1 with
// VKE_BAD_XDR.
int decode_header(char *buf, int n, struct ORNHeader *hdr) {
  XDR x;
  xdrmem_create(&x, buf, static_cast<u_int>(n), XDR_DECODE);
  const bool ok = xdr_ORNHeader(&x, hdr) != 0;
  xdr_destroy(&x);
  if (!ok) {
    vkerrno = VKE_BAD_XDR;
    return -1;
  }
  return 0;
}

// The body of a reply that holds n bytes: the header's length, which must
// not claim more than arrived. Null with VKE_BAD_XDR when it does.
bool body_window(const struct ORNHeader &hdr, int n, unsigned int *len) {
  const int hlen = getVekHeaderLen();
  if (n < hlen || hdr.length > static_cast<unsigned int>(n - hlen)) {
    vkerrno = VKE_BAD_XDR;
    return false;
  }
  *len = hdr.length;
  return true;
}

// Decodes the masterInfo of a wrong-master reply body.
bool decode_master(char *body, unsigned int len, struct masterInfo *info) {
  XDR x;
  xdrmem_create(&x, body, len, XDR_DECODE);
  struct ORNHeader hdr{};
  const bool ok = xdr_masterInfo(&x, info, &hdr) != 0;
  xdr_destroy(&x);
  return ok;
}

// Follows a wrong-master reply: the new master's address goes into the
// MASTER and TCP slots. 0, or -1 with VKE_MASTR_UNKNW (the name does not
// resolve or the body does not decode) or VKE_TIME_OUT (the master already
// in use while its channel is open: it does not answer for itself).
int follow_wrong_master(char *body, unsigned int len, const char *fn) {
  struct masterInfo info{};
  if (!decode_master(body, len, &info)) {
    vkerrno = VKE_BAD_XDR;
    return -1;
  }
  struct sockaddr_storage addr;
  if (resolve(info.hostName, &addr, state.port, false) != 0) {
    vkerrno = VKE_MASTR_UNKNW;
    return -1;
  }
  // Being redirected to the master whose channel is already open would only send the same request
  // to the same silent daemon again.
  if (state.chan[HIB_SLOT_MASTER] >= 0 && same_address(addr, state.slot[HIB_SLOT_MASTER])) {
    vkerrno = VKE_TIME_OUT;
    return -1;
  }
  vk_syslog(LOG_DEBUG, "%s: got reply HIBE_WRONG_MASTER and tried to contact to new master <%s>",
            fn, info.hostName);
  set_master(addr, info.portno);
  return 0;
}

// Where one UDP request goes.
enum class Target { kPrimary, kMaster, kNamed, kMulticast };

// Sends the request to the local host and then to each candidate in turn,
// waiting HIB_MULTICAST_WAIT_MS on the UNBOUND channel after each, and
// after the last for the receive time-out. Returns the length of the first
// reply whose refCode matches, or -1.
int multicast(char *sbuf, char *rbuf, int slen, int rsize, const struct ORNHeader &reqHdr,
              struct ORNHeader *reply) {
  static const char kFn[] = "callHibUdp_";
  std::vector<std::string> targets;
  if (const char *me = vk_getmyhostname2()) targets.emplace_back(me);
  for (auto &w : words(candidates())) targets.push_back(w);
  if (open_slot(HIB_SLOT_UNBOUND) < 0) return -1;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (debug_on()) {
      if (i == 0 && vk_getmyhostname2() != nullptr) {
        vk_syslog(LOG_DEBUG, "%s: Multicasting, calling hib on localhost, reqCode <%d>", kFn,
                  reqHdr.opCode);
      } else {
        vk_syslog(LOG_DEBUG, "%s: Multicasting, calling hib on host <%s>, reqCode <%d>", kFn,
                  targets[i].c_str(), reqHdr.opCode);
      }
    }
    struct sockaddr_storage to;
    if (resolve(host_part(targets[i].c_str()).c_str(), &to, host_port(targets[i].c_str()),
                false) == 0) {
      send_request(HIB_SLOT_UNBOUND, sbuf, slen, targets[i].c_str(), &to);
    }
    const bool last = i + 1 == targets.size();
    const long long waitMs = last ? state.recvTimeout * 1000LL : HIB_MULTICAST_WAIT_MS;
    const long long deadline = vk_env()->monotonicMs() + waitMs;
    for (;;) {
      const long long left = deadline - vk_env()->monotonicMs();
      if (left <= 0) break;
      const int n = chanRcvDgramExt_(state.chan[HIB_SLOT_UNBOUND], rbuf, rsize + 1, nullptr,
                                     static_cast<int>(left));
      if (n < 0) {
        if (vkerrno == VKE_TIME_OUT) break;
        // A refusal from one host says nothing about the others.
        if (vkerrno == VKE_HIB_DOWN) continue;
        return -1;
      }
      // The receive asks for rsize+1 bytes, so a reply that fills the extra byte is larger than
      // the buffer allows.
      if (n > rsize) {
        vkerrno = VKE_BAD_XDR;
        return -1;
      }
      if (decode_header(rbuf, n, reply) < 0) return -1;
      if (reply->refCode == reqHdr.refCode) return n;
    }
  }
  vkerrno = VKE_TIME_OUT;
  return -1;
}

// HIBE_NO_MASTER maps to VKE_MASTR_UNKNW, and every other status maps to VKE_CONF_NOT_READY. The
// result is always -1.
int translate_status(int status) {
  if (status == HIBE_NO_MASTER) {
    vkerrno = VKE_MASTR_UNKNW;
  } else {
    vkerrno = VKE_CONF_NOT_READY;
  }
  return -1;
}

void log_calling(Target target, const char *host, int opCode) {
  if (!debug_on()) return;
  static const char kFn[] = "callHibUdp_";
  switch (target) {
    case Target::kPrimary:
      if (host != nullptr) {
        vk_syslog(LOG_DEBUG, " %s: Calling hib on host <%s> using PRIMARY socket, reqCode <%d>",
                  kFn, host, opCode);
      } else {
        vk_syslog(LOG_DEBUG, "%s: Calling hib using PRIMARY socket, reqCode <%d>", kFn, opCode);
      }
      break;
    case Target::kNamed:
      vk_syslog(LOG_DEBUG, "%s: Calling hib on host <%s> using UNBOUND socket, reqCode <%d>", kFn,
                host, opCode);
      break;
    case Target::kMaster:
      vk_syslog(LOG_DEBUG, "%s: Calling master hib, reqCode <%d>", kFn, opCode);
      break;
    case Target::kMulticast:
      break;
  }
}

// True when the local host is one of the master candidates.
bool local_is_candidate() {
  const char *me = vk_getmyhostname2();
  if (me == nullptr) return false;
  for (auto &w : words(candidates())) {
    if (equalHost_(w.c_str(), me)) return true;
  }
  return false;
}

}  // namespace

// The first address of the chosen family wins. With IPv6 and no IPv6 address, the first IPv4
// address is converted to a v4-mapped one. The port arrives in network order and is converted for
// sockaddr_setport. On failure *out may be left zeroed.
int resolve(const char *name, struct sockaddr_storage *out, in_port_t port, bool refresh) {
  struct addrinfo *list = ns_getAddrinfoByNameEx_(name, refresh ? NS_REFRESH : 0);
  if (list == nullptr) return -1;
  const struct addrinfo *pick = nullptr;
  for (const struct addrinfo *ai = list; ai != nullptr && pick == nullptr; ai = ai->ai_next) {
    if (ai->ai_family == state.family) pick = ai;
  }
  std::memset(out, 0, sizeof *out);
  int rc = -1;
  if (pick != nullptr && pick->ai_addrlen <= sizeof *out) {
    std::memcpy(out, pick->ai_addr, pick->ai_addrlen);
    rc = 0;
  } else if (state.family == AF_INET6) {
    for (const struct addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET) continue;
      rc = convertToIPv4MappedIPv6(reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr),
                                   reinterpret_cast<struct sockaddr_in6 *>(out));
      break;
    }
  }
  ns_freeaddrinfo(list);
  if (rc == 0) sockaddr_setport(reinterpret_cast<struct sockaddr *>(out), ntohs(port));
  return rc;
}

// Safe to call on a closed slot; the slot always ends at -1.
void close_slot(int slot) {
  if (state.chan[slot] >= 0) chanClose_(state.chan[slot]);
  state.chan[slot] = -1;
}

bool same_address(const struct sockaddr_storage &a, const struct sockaddr_storage &b) {
  return sockaddr_cmpaddr2(reinterpret_cast<const struct sockaddr *>(&a),
                           reinterpret_cast<const struct sockaddr *>(&b)) == 0;
}

// The channels are kept only when the address is unchanged and the TCP address was already known.
// The MASTER slot keeps its previous UDP port, while the TCP slot takes the reported tcpPort. This
// call is the one that makes tcpAddrKnown true.
void set_master(const struct sockaddr_storage &addr, in_port_t tcpPort) {
  if (!same_address(addr, state.slot[HIB_SLOT_MASTER]) || !state.tcpAddrKnown) {
    close_slot(HIB_SLOT_MASTER);
    close_slot(HIB_SLOT_TCP);
  }
  const unsigned short masterPort =
      sockaddr_getport(reinterpret_cast<const struct sockaddr *>(&state.slot[HIB_SLOT_MASTER]));
  state.slot[HIB_SLOT_MASTER] = addr;
  sockaddr_setport(reinterpret_cast<struct sockaddr *>(&state.slot[HIB_SLOT_MASTER]), masterPort);
  state.slot[HIB_SLOT_TCP] = addr;
  sockaddr_setport(reinterpret_cast<struct sockaddr *>(&state.slot[HIB_SLOT_TCP]), ntohs(tcpPort));
  state.tcpAddrKnown = true;
}

}  // namespace vek::hib

using vek::hib::state;
namespace hib = vek::hib;

extern "C" {

// 0 in retryNum means undecided, so the value is parsed and logged once. A missing parameter gives
// 1, and an invalid one is logged and also gives 1.
int getRetryNum(void) {
  if (hib::retryNum > 0) return hib::retryNum;
  const char *text = vekParams[VP_VEK_HIB_API_NTRIES].value;
  long v = 1;
  if (text != nullptr && !hib::parse_int(text, 1, 65535, &v)) {
    vk_syslog(LOG_ERR,
              "%s: The value you set for VEK_HIB_API_NTRIES <%s> is not valid. Valid values are "
              "between 1 and 65535. The default value of 1 is being applied instead",
              "getRetryNum", text);
    v = 1;
  }
  hib::retryNum = static_cast<int>(v);
  vk_syslog(LOG_DEBUG, "VEK_HIB_API_NTRIES is %d", hib::retryNum);
  return hib::retryNum;
}

// The port is the number after the first ':' plus the service id. For example, "h:6881" with id 2
// gives 6883. An id outside 0..3 is logged and the base port is returned. Text after the ':' that
// is not a number gives 0.
int Getportbyhost_(const char *host, int serviceId) {
  if (host == nullptr) return -1;
  const char *colon = std::strchr(host, ':');
  if (colon == nullptr) return -1;
  const int port = static_cast<int>(std::strtol(colon + 1, nullptr, 10));
  if (serviceId < 0 || serviceId > 3) {
    vk_syslog(LOG_ERR, "%s: Invalid service ID %d", "Getportbyhost_()", serviceId);
    return port;
  }
  return port + serviceId;
}

// Runs once per process, or again after Reset. It decides the port, then the address family, then
// fills the slots; every address below depends on the family chosen here.
int initHibSock_(void) {
  if (state.sockInit) return 0;
  hib::reconcile(VP_VEK_HIB_PORT, VP_ORN_HIB_PORT);
  hib::reconcile(VP_VEK_HIB_DEBUG, VP_ORN_HIB_DEBUG);
  if (!hib::has_value(hib::param(VP_ORN_HIB_PORT))) {
    // When no port is configured, initenv_ is run and the reconciling is repeated, so the values
    // it loads are mirrored under both spellings.
    if (initenv_(nullptr, nullptr) < 0) return -1;
    hib::reconcile(VP_VEK_HIB_PORT, VP_ORN_HIB_PORT);
    hib::reconcile(VP_VEK_HIB_DEBUG, VP_ORN_HIB_DEBUG);
  }

  in_port_t port = 0;
  if (const char *text = hib::param(VP_ORN_HIB_PORT); hib::has_value(text)) {
    const long v = std::strtol(text, nullptr, 10);
    // Only the low 16 bits are kept, so "70000" gives 4464, and a value whose low bits are 0 is
    // refused.
    port = htons(static_cast<uint16_t>(v & 0xffff));
    if ((v & 0xffff) == 0) {
      vkerrno = VKE_HIB_NOT_SERVICE;
      return -1;
    }
  } else if (!hib::has_value(hib::param(VP_ORN_HIB_DEBUG))) {
    const struct servent *sv = getservbyname("hib", "udp");
    if (sv == nullptr) {
      vkerrno = VKE_HIB_NOT_SERVICE;
      return -1;
    }
    port = static_cast<in_port_t>(sv->s_port);
  } else {
    port = htons(HIB_DEBUG_PORT);
  }

  hib::reconcile(VP_VEK_DUALSTACK_PREFER_IPV6, VP_ORN_DUALSTACK_PREFER_IPV6);
  const bool v4 = ipv4enabled() != 0;
  const bool v6 = ns_getIPv6Support_() != 0 && ipv6enabled() != 0;
  if (v4 && v6) {
    const char *prefer = hib::param(VP_ORN_DUALSTACK_PREFER_IPV6);
    state.family = (prefer != nullptr && strcasecmp(prefer, "y") == 0) ? AF_INET6 : AF_INET;
  } else if (v4 || v6) {
    state.family = v4 ? AF_INET : AF_INET6;
  } else {
    vkerrno = VKE_SOCK_SYS;
    return -1;
  }

  state.port = port;
  // The three UDP slots start at loopback on the HIB port. The TCP slot holds only the family
  // until set_master fills it.
  for (int s = 0; s < 4; ++s) {
    std::memset(&state.slot[s], 0, sizeof state.slot[s]);
    auto *sa = reinterpret_cast<struct sockaddr *>(&state.slot[s]);
    sa->sa_family = static_cast<sa_family_t>(state.family);
    if (s != HIB_SLOT_TCP) {
      sockaddr_setaddrspecial(sa, SOCKADDR_LOOPBACK);
      sockaddr_setport(sa, ntohs(port));
    }
    state.chan[s] = -1;
  }
  state.tcpAddrKnown = false;
  // Defaults are 5 seconds to connect and 20 seconds to wait for a reply.
  state.connTimeout = hib::timeout_param(VP_VEK_API_CONNTIMEOUT, 5);
  state.recvTimeout = hib::timeout_param(VP_VEK_API_RECVTIMEOUT, 20);
  state.sockInit = true;
  return 0;
}

// Root processes ask for the privileged client option. When the connect fails, vkerrno is saved
// across chanClose_ so the caller sees the connect error.
int createHibSock_(const struct sockaddr *address) {
  if (chanInit_() < 0) return -1;
  const int ch = chanClientSocketExt_(state.family, SOCK_DGRAM, 0,
                                      geteuid() == 0 ? CHAN_OPT_PRIVILEGED : 0);
  if (ch < 0) return -1;
  if (address != nullptr && chanConnectExt_(ch, address, 0) < 0) {
    const int saved = vkerrno;
    chanClose_(ch);
    vkerrno = saved;
    return -1;
  }
  return ch;
}

// recvTimeout is kept in seconds, and the channel wants milliseconds.
int rcvreply_(int channel, char *buffer, int size) {
  return chanRcvDgramExt_(channel, buffer, size, nullptr, state.recvTimeout * 1000);
}

// Returns the reply length, 0 for a send-only request, or -1 with vkerrno set. Replies are matched
// to the request by refCode.
int callHibUdp_(char *sbuf, char *rbuf, int slen, int rsize, struct ORNHeader *reqHdr, char *host,
                int options) {
  using hib::Target;
  const bool haveCandidates = !hib::candidates().empty();
  Target target;
  int slot;
  // This default is the loopback address at the HIB port. It matters only when the chosen slot is
  // UNBOUND.
  struct sockaddr_storage to = state.slot[HIB_SLOT_UNBOUND];
  const char *named = nullptr;  // the host whose address may be refreshed

  // With no candidates, a local request goes to the loopback daemon.
  if ((options & HIB_OPT_LOCAL) && !haveCandidates) {
    target = Target::kPrimary;
    slot = HIB_SLOT_PRIMARY;
    // For example, in virtual-host mode "h:7001" with a HIB port of 7000 sends from the
    // unconnected channel to loopback port 7001.
    if (host != nullptr && hib::virtual_host_mode() && hib::host_port(host) != state.port) {
      // Another daemon on this machine: the loopback address, its own port.
      slot = HIB_SLOT_UNBOUND;
      to = state.slot[HIB_SLOT_PRIMARY];
      sockaddr_setport(reinterpret_cast<struct sockaddr *>(&to), ntohs(hib::host_port(host)));
    }
  } else if (host != nullptr) {
    if (hib::resolve(hib::host_part(host).c_str(), &to, hib::host_port(host), false) != 0) {
      vkerrno = VKE_BAD_HOSTNAME;
      return -1;
    }
    named = host;
    // A named host that resolves to the PRIMARY slot's address at the same port reuses the
    // connected loopback channel.
    if (hib::same_address(to, state.slot[HIB_SLOT_PRIMARY]) &&
        hib::host_port(host) == state.port) {
      target = Target::kPrimary;
      slot = HIB_SLOT_PRIMARY;
    } else {
      target = Target::kNamed;
      slot = HIB_SLOT_UNBOUND;
    }
  } else if ((state.chan[HIB_SLOT_MASTER] < 0 || state.enforceMulticast) && haveCandidates) {
    target = Target::kMulticast;
    slot = HIB_SLOT_UNBOUND;
  } else {
    target = Target::kMaster;
    slot = HIB_SLOT_MASTER;
  }

  struct ORNHeader reply{};
  int n = -1;
  if (target == Target::kMulticast) {
    // In send-only mode the local host is not sent to, and 0 is returned whatever the sends did.
    if (options & HIB_OPT_SEND_ONLY) {
      // Nothing to wait for: one datagram to each candidate.
      for (auto &w : hib::words(hib::candidates())) {
        struct sockaddr_storage dest;
        if (hib::resolve(hib::host_part(w.c_str()).c_str(), &dest, hib::host_port(w.c_str()),
                         false) == 0) {
          hib::send_request(HIB_SLOT_UNBOUND, sbuf, slen, w.c_str(), &dest);
        }
      }
      return 0;
    }
    n = hib::multicast(sbuf, rbuf, slen, rsize, *reqHdr, &reply);
    if (n < 0) return -1;
  } else {
    hib::log_calling(target, host, reqHdr->opCode);
    if (hib::send_request(slot, sbuf, slen, named, &to) < 0) return -1;
    if (options & HIB_OPT_SEND_ONLY) return 0;
  }

  int timeouts = 0;
  int redirects = 0;
  // Stray replies (other refCodes) do not extend the wait for ours: each
  // send opens one receive time-out.
  const vkEnv *env = vk_env();
  long long deadline = env->monotonicMs() + state.recvTimeout * 1000LL;
  for (;;) {
    // n is already set only after multicast has received a matching reply; otherwise a reply is
    // still awaited.
    if (n < 0) {
      const long long left = deadline - env->monotonicMs();
      if (left > 0) {
        n = chanRcvDgramExt_(state.chan[slot], rbuf, rsize + 1, nullptr, static_cast<int>(left));
      } else {
        vkerrno = VKE_TIME_OUT;
      }
      if (n < 0) {
        // Each time-out starts a fresh wait for the resend.
        deadline = env->monotonicMs() + state.recvTimeout * 1000LL;
        if (vkerrno != VKE_TIME_OUT) return -1;
        ++timeouts;
        // A named host gets one resend after a fresh lookup. A second time-out, or an already used
        // refresh, fails with VKE_TIME_OUT.
        if (named != nullptr) {
          if (hib::refresh_host(named, &to)) {
            if (hib::send_request(slot, sbuf, slen, named, &to) < 0) return -1;
            continue;
          }
          return -1;
        }
        // The local daemon gets two waits before it is reported down. With a 20-second time-out
        // that is about 40 seconds.
        if (target == Target::kPrimary) {
          if (timeouts >= 2) {
            vkerrno = VKE_HIB_DOWN;
            return -1;
          }
        } else if (timeouts >= 2) {
          // The master stays silent: forget its channel so that the next try
          // asks the candidates again.
          hib::close_slot(HIB_SLOT_MASTER);
          vkerrno = VKE_TIME_OUT;
          return -1;
        }
        // This is the single resend after the first time-out, for the PRIMARY, MASTER and
        // multicast targets.
        if (hib::send_request(slot, sbuf, slen, nullptr, &to) < 0) return -1;
        continue;
      }
      if (n > rsize) {
        vkerrno = VKE_BAD_XDR;
        return -1;
      }
      if (hib::decode_header(rbuf, n, &reply) < 0) return -1;
      // A reply to an earlier request does not count and does not end the wait.
      if (reply.refCode != reqHdr->refCode) {
        n = -1;
        continue;
      }
    }

    switch (reply.opCode) {
      case HIBE_NO_ERR:
        return n;
      case HIBE_NO_MASTER:
      case HIBE_CONF_NOT_READY:
        return hib::translate_status(reply.opCode);
      // The length is checked before the body is read. The request is then resent to the named
      // master on the MASTER slot, whose channel open_slot reconnects to the new address.
      case HIBE_WRONG_MASTER: {
        unsigned int len = 0;
        if (!hib::body_window(reply, n, &len)) return -1;
        // Redirects 1 to 8 are followed, and the ninth fails.
        if (++redirects > hib::kMaxRedirects) {
          vkerrno = VKE_MASTR_UNKNW;
          return -1;
        }
        if (hib::follow_wrong_master(rbuf + getVekHeaderLen(), len, "callHibUdp_") < 0) {
          return -1;
        }
        target = Target::kMaster;
        slot = HIB_SLOT_MASTER;
        named = nullptr;
        timeouts = 0;
        if (hib::send_request(slot, sbuf, slen, nullptr, &to) < 0) return -1;
        deadline = env->monotonicMs() + state.recvTimeout * 1000LL;
        n = -1;
        continue;
      }
      // Other statuses are returned with the length, and callHibVarXdrSize_ reports them through
      // err_return_.
      default:
        return n;  // the caller translates the status
    }
  }
}

// Each VEK_SERVER_HOSTS host is tried in turn and waited on for HIB_SERVER_HOSTS_WAIT_MS. A
// time-out, or a NO_MASTER or CONF_NOT_READY status, moves on to the next host. A wrong-master
// reply ends the call. When every host fails, the error is the last status seen, or VKE_TIME_OUT
// when none was seen.
int callHibServerHosts(char *sbuf, char *rbuf, int slen, int rsize, struct ORNHeader *reqHdr,
                       int options) {
  static const char kFn[] = "callHibServerHosts";
  vk_syslog(LOG_DEBUG, "%s: Entering ...", kFn);
  const char *list = hib::param(VP_VEK_SERVER_HOSTS);
  if (hib::open_slot(HIB_SLOT_UNBOUND) < 0) return -1;
  int lastCode = VKE_TIME_OUT;
  for (auto &h : hib::words(list != nullptr ? list : "")) {
    struct sockaddr_storage to;
    if (hib::resolve(hib::host_part(h.c_str()).c_str(), &to, hib::host_port(h.c_str()), false) !=
        0) {
      continue;
    }
    if (hib::send_request(HIB_SLOT_UNBOUND, sbuf, slen, h.c_str(), &to) < 0) continue;
    if (options & HIB_OPT_SEND_ONLY) continue;
    const long long deadline = vk_env()->monotonicMs() + HIB_SERVER_HOSTS_WAIT_MS;
    for (;;) {
      const long long left = deadline - vk_env()->monotonicMs();
      int n = -1;
      if (left > 0) {
        n = chanRcvDgramExt_(state.chan[HIB_SLOT_UNBOUND], rbuf, rsize + 1, nullptr,
                             static_cast<int>(left));
      } else {
        vkerrno = VKE_TIME_OUT;
      }
      if (n < 0) {
        if (vkerrno == VKE_HIB_DOWN) continue;  // a refusal from an earlier host
        vk_syslog(LOG_DEBUG, "%s: timeout ...", kFn);
        break;
      }
      struct ORNHeader reply{};
      if (n > rsize || hib::decode_header(rbuf, n, &reply) < 0) {
        vkerrno = VKE_BAD_XDR;
        return -1;
      }
      if (reply.refCode != reqHdr->refCode) continue;
      if (reply.opCode == HIBE_WRONG_MASTER) {
        vkerrno = VKE_MASTR_UNKNW;
        return -1;
      }
      if (reply.opCode == HIBE_NO_MASTER || reply.opCode == HIBE_CONF_NOT_READY) {
        hib::translate_status(reply.opCode);
        lastCode = vkerrno;
        break;
      }
      return n;
    }
  }
  if (options & HIB_OPT_SEND_ONLY) return 0;
  vk_syslog(LOG_DEBUG,
            "%s: Communication with all servers defined in VEK_SERVER_HOSTS (%s) timed out", kFn,
            list != nullptr ? list : "");
  vkerrno = lastCode;
  return -1;
}

// Returns 0 with the reply header in *replyHdr and a heap body in *replyBody, which the caller
// frees. Otherwise it returns -1 with *replyBody null.
int callHibTcp_(char *sbuf, int slen, char *host, struct ORNHeader *replyHdr, char **replyBody) {
  static const char kFn[] = "callHibTcp_";
  *replyBody = nullptr;
  struct sockaddr_storage to;
  if (host != nullptr) {
    if (hib::resolve(hib::host_part(host).c_str(), &to, hib::host_port(host), false) != 0) {
      vkerrno = VKE_BAD_HOSTNAME;
      return -1;
    }
    vk_syslog(LOG_DEBUG, "%s: Trying host (%s) use tcp", kFn, host);
  } else {
    if (!state.tcpAddrKnown) {
      // While the flag is set, callHibVarXdrSize_ does not force TCP, and the TCP address counts
      // as known only once set_master has run during the lookup.
      hib::learningMaster = true;
      const char *master = vk_getmastername();
      hib::learningMaster = false;
      if (master == nullptr || !state.tcpAddrKnown) {
        vkerrno = VKE_MASTR_UNKNW;
        return -1;
      }
    }
    to = state.slot[HIB_SLOT_TCP];
  }

  // Each attempt opens a new stream connection, and the channel is closed again after every
  // exchange.
  for (int redirects = 0;; ++redirects) {
    hib::close_slot(HIB_SLOT_TCP);
    if (chanInit_() < 0) return -1;
    const int ch = chanClientSocketExt_(state.family, SOCK_STREAM, 0, 0);
    if (ch < 0) return -1;
    state.chan[HIB_SLOT_TCP] = ch;
    if (chanConnectExt_(ch, reinterpret_cast<const struct sockaddr *>(&to),
                        state.connTimeout * 1000) < 0) {
      const int saved = errno;
      vk_syslog(LOG_DEBUG, "%s: == failed in connecting to hibChans_[TCP]=<%d> <%s>", kFn, ch,
                sockaddr_ntop_address(reinterpret_cast<const struct sockaddr *>(&to)));
      hib::close_slot(HIB_SLOT_TCP);
      // A refused connection marks the master daemon down, unless the local host is itself a
      // master candidate.
      if (saved == ECONNREFUSED && !hib::local_is_candidate()) setMasterHibDown_(1);
      vkerrno = VKE_HIB_DOWN;
      return -1;
    }
    struct chanMsgBuf req{sbuf, slen, nullptr};
    struct chanMsgBuf rep{nullptr, 0, nullptr};
    const int rc = chanRpc_(ch, &req, &rep, replyHdr, state.recvTimeout * 1000);
    hib::close_slot(HIB_SLOT_TCP);
    if (rc < 0) {
      std::free(rep.data);
      return -1;
    }
    // The body must be exactly as long as the header says.
    if (rep.len < 0 || static_cast<unsigned int>(rep.len) != replyHdr->length) {
      std::free(rep.data);
      vkerrno = VKE_BAD_XDR;
      return -1;
    }
    if (replyHdr->opCode != HIBE_WRONG_MASTER) {
      *replyBody = rep.data;
      return 0;
    }
    // Wrong master: learn the real one and ask it.
    const int followed = redirects < hib::kMaxRedirects
                             ? hib::follow_wrong_master(rep.data, static_cast<unsigned int>(rep.len), kFn)
                             : -1;
    std::free(rep.data);
    if (followed < 0) {
      vkerrno = VKE_MASTR_UNKNW;
      return -1;
    }
    // set_master has just put the new master's TCP address here.
    to = state.slot[HIB_SLOT_TCP];
  }
}

// The request buffer is sized from sizeFunction when given, else fixed. Each call encodes a fresh
// header with a new refCode, then takes either the TCP or the UDP path with retries, and finally
// decodes the reply body with replyRoutine.
int callHibVarXdrSize_(int opCode, void *request, vekXdrProc requestRoutine,
                       hibXdrSizeProc sizeFunction, void *reply, vekXdrProc replyRoutine,
                       char *host, int options, struct ORNHeader *replyHeader) {
  static const char kFn[] = "callHib_";
  // For example, a sizeFunction result of 100 gives 100 + HIB_REQ_BUF_EXTRA. The sum is taken in
  // long long, so the range check below sees any overflow.
  const long long reqSize =
      sizeFunction != nullptr ? sizeFunction(request) + 0LL + HIB_REQ_BUF_EXTRA : HIB_REQ_BUF_SIZE;
  if (reqSize <= 0 || reqSize > 0x7fffffff) {
    vkerrno = VKE_BAD_ARGS;
    return -1;
  }
  std::unique_ptr<char, decltype(&std::free)> sbuf(
      static_cast<char *>(std::malloc(static_cast<size_t>(reqSize))), std::free);
  if (!sbuf) {
    vk_syslog(LOG_ERR, "%s: %s(%s) failed.", kFn, "malloc", "sbuf");
    vkerrno = VKE_MALLOC;
    return -1;
  }
  // One byte more than the largest reply, so that a larger one shows.
  std::unique_ptr<char, decltype(&std::free)> rbuf(
      static_cast<char *>(std::malloc(HIB_REPLY_BUF_SIZE + 1)), std::free);
  if (!rbuf) {
    vk_syslog(LOG_ERR, "%s: %s(%s) failed.", kFn, "malloc", "rbuf");
    vkerrno = VKE_MALLOC;
    return -1;
  }
  // The master-down mark is cleared at the start of every call.
  setMasterHibDown_(0);
  if (initHibSock_() < 0) return -1;

  struct ORNHeader hdr;
  initORNHeader_(&hdr);
  hdr.opCode = static_cast<short>(opCode);
  // This refCode is what every receive loop compares replies against.
  hdr.refCode = static_cast<unsigned short>(getRefNum_());
  hdr.flags = 0;
  XDR x;
  xdrmem_create(&x, sbuf.get(), static_cast<u_int>(reqSize), XDR_ENCODE);
  const bool encoded = xdr_encodeMsg_ORN(&x, request, &hdr, requestRoutine, 0, nullptr) != 0;
  // The request length is the encoder's position after encoding, not the buffer size.
  const int slen = static_cast<int>(XDR_GETPOS(&x));
  xdr_destroy(&x);
  if (!encoded) {
    vkerrno = VKE_BAD_XDR;
    return -1;
  }

  const char *withTcp = vekParams[VP_VEK_CALL_HIB_WITH_TCP].value;
  const bool tcpNamed = withTcp != nullptr && strcasecmp(withTcp, "y") == 0;
  // VEK_CALL_HIB_WITH_TCP set to "y" (any case) forces TCP, except during a master lookup started
  // by callHibTcp_.
  if (tcpNamed && !hib::learningMaster) options |= HIB_OPT_TCP;
  // Between tries there is a 1-second sleep, so 3 tries take at least 2 seconds of waiting.
  const int tries = getRetryNum();

  struct ORNHeader rhdr{};
  char *body = nullptr;  // TCP: the reply body, heap
  unsigned int bodyLen = 0;
  int rc = -1;
  if (options & HIB_OPT_TCP) {
    for (int t = 0; t < tries && rc < 0; ++t) {
      if (t > 0) {
        vk_syslog(LOG_DEBUG, "VEK daemon (HIB) not responding ... still trying");
        vk_env()->sleepMs(1000);
      }
      // The caller's host is passed only when TCP is configured. A TCP request by option alone
      // goes to the master.
      rc = callHibTcp_(sbuf.get(), slen, tcpNamed ? host : nullptr, &rhdr, &body);
    }
    if (rc < 0) return -1;
    bodyLen = rhdr.length;
  } else {
    const char *serverHosts = vekParams[VP_VEK_SERVER_HOSTS].value;
    for (int t = 0; t < tries && rc < 0; ++t) {
      if (t > 0) {
        vk_syslog(LOG_DEBUG, "VEK daemon (HIB) not responding ... still trying");
        vk_env()->sleepMs(1000);
      }
      rc = callHibUdp_(sbuf.get(), rbuf.get(), slen, HIB_REPLY_BUF_SIZE, &hdr, host, options);
      // The fallback is used only for master-level failures, only for requests not sent to a named
      // host, and never for HIB_OP_LOAD.
      if (rc < 0 && (vkerrno == VKE_MASTR_UNKNW || vkerrno == VKE_CONF_NOT_READY) &&
          hib::has_value(serverHosts) && opCode != HIB_OP_LOAD && host == nullptr) {
        rc = callHibServerHosts(sbuf.get(), rbuf.get(), slen, HIB_REPLY_BUF_SIZE, &hdr, options);
      }
    }
    if (rc < 0) return -1;
    if (options & HIB_OPT_SEND_ONLY) return 0;
    // rc is the reply length returned by the UDP path.
    if (hib::decode_header(rbuf.get(), rc, &rhdr) < 0) return -1;
    if (!hib::body_window(rhdr, rc, &bodyLen)) return -1;
  }
  // From here on the TCP body is freed on every return.
  std::unique_ptr<char, decltype(&std::free)> tcpBody(body, std::free);
  if (options & HIB_OPT_SEND_ONLY) return 0;

  // A non-success status is turned into vkerrno by err_return_.
  if (rhdr.opCode != HIBE_NO_ERR) {
    err_return_(rhdr.opCode);
    return -1;
  }
  if (replyRoutine != nullptr) {
    // A TCP body arrives without its header. A UDP body sits after the header in rbuf.
    char *start = body != nullptr ? body : rbuf.get() + ((options & HIB_OPT_TCP) ? 0 : getVekHeaderLen());
    XDR rx;
    xdrmem_create(&rx, start, bodyLen, XDR_DECODE);
    const bool ok = replyRoutine(&rx, reply, &rhdr) != 0;
    xdr_destroy(&rx);
    if (!ok) {
      vkerrno = VKE_BAD_XDR;
      return -1;
    }
  }
  if (replyHeader != nullptr) *replyHeader = rhdr;
  return 0;
}

int callHib_(int opCode, void *request, vekXdrProc requestRoutine, void *reply,
             vekXdrProc replyRoutine, char *host, int options, struct ORNHeader *replyHeader) {
  return callHibVarXdrSize_(opCode, request, requestRoutine, nullptr, reply, replyRoutine, host,
                            options, replyHeader);
}

// While set, callHibUdp_ multicasts to the candidates even when a master channel is open.
void callHibUdpEnforceMulticast_(int on) { state.enforceMulticast = on != 0; }
void vk_callHibUdpOptimize(int on) { state.udpOptimize = on != 0; }
void set_loadinfo_UseTcp(int on) { state.loadinfoUseTcp = on != 0; }

}  // extern "C"

namespace vek::hib_testing {

// Closes all four channels and returns the shared state, the retry count, the learning flag, the
// refresh table and the cached names to their start, so the next call initialises again.
void Reset() {
  for (int s = 0; s < 4; ++s) hib::close_slot(s);
  state = hib::State{};
  hib::retryNum = 0;
  hib::learningMaster = false;
  if (hib::refreshedReady) h_freeTab_(&hib::refreshedHosts, nullptr);
  hib::refreshedReady = false;
  ResetNames();
}

}  // namespace vek::hib_testing
