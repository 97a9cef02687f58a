// The channel table: slots, client sockets, connections, queues and the
// diagnostic dump. Transfers and waits live in channel_io.cc.
#include "base/runtime/channel.h"

#include <arpa/inet.h>
#include <rpc/xdr.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/runtime/channel_internal.h"
#include "base/runtime/channel_testing.h"
#include "base/runtime/msg_header.h"
#include "base/runtime/name_service.h"
#include "base/runtime/strutil.h"
#include "base/runtime/vk_env.h"
#include "base/runtime/vkerrno.h"
#include "base/runtime/vklog.h"

namespace {

// The table has one slot per allowed descriptor, capped at kMaxTable; kUnknownLimit is used when
// getrlimit fails or yields less than 1.
constexpr int kMaxTable = 65535;     // upper bound of the table size
constexpr int kUnknownLimit = 256;   // size when the descriptor limit is unknown
// 512 attempts visit each port from 1023 down to 512 exactly once.
constexpr int kBindAttempts = 512;   // bind attempts of one client socket
constexpr int kTopPrivileged = 1023; // privileged ports run 1023 .. 512
constexpr int kLowPrivileged = 512;

// The process-wide table, built by chanInit_ and kept until exit. freeStack
// holds released numbers, most recent on top; highWater counts the slots
// ever handed out.
struct ChanTable {
  // calloc'd array of size slots, each reset to the free state by chanInit_.
  chanData *slots = nullptr;
  // Same capacity as slots; a number is pushed only when chanClose_ frees a slot that was in use,
  // and the scan runs only with the stack empty, so it never holds a number twice.
  int *freeStack = nullptr;
  int freeTop = 0;
  int size = 0;
  int highWater = 0;
};
ChanTable g_table;

// Copied by chanSetConfig_; a null callback in it means that setting is absent.
chanConfig g_config = {};
// Set by chanSetPortOverride_: keeps privileged ports even when the configuration asks for
// non-privileged ones.
bool g_portOverride = false;
bool g_udpDaemonMode = false;
// Shared across sockets, so successive privileged binds start from different ports.
int g_nextPrivilegedPort = kTopPrivileged;

// A free slot has handle -1 and state CH_FREE; the queue pointers are nulled without being freed,
// so a caller frees them first, as chanClose_ does.
void reset_slot(chanData &c) {
  c.handle = -1;
  c.type = CH_TYPE_UDP;
  c.state = CH_FREE;
  c.prestate = CH_FREE;
  c.chanerr = 0;
  c.send = nullptr;
  c.recv = nullptr;
  c.revents2 = 0;
  c.flag = 0;
}

// False before chanInit_ builds the table, whatever chfd is.
bool in_table(int chfd) { return g_table.slots != nullptr && chfd >= 0 && chfd < g_table.size; }

// The slot chfd names when it holds an unconnected socket that may be
// connected to addr; null with vkerrno set otherwise.
chanData *connectable_slot(int chfd, const struct sockaddr *addr) {
  if (!in_table(chfd)) {
    vkerrno = VKE_BAD_CHAN;
    return nullptr;
  }
  chanData &c = g_table.slots[chfd];
  // CH_DISC with a handle is what chanClientSocketExt_ leaves behind, so only a fresh, unconnected
  // socket passes.
  if (c.state != CH_DISC || c.handle < 0 || addr == nullptr) {
    vkerrno = VKE_INTERNAL;
    return nullptr;
  }
  return &c;
}

// A free channel number, or -1 when the table is full.
int find_free_channel() {
  int n;
  // Numbers released by chanClose_ come back first, most recent first.
  if (g_table.freeTop > 0) {
    n = g_table.freeStack[--g_table.freeTop];
  } else {
    for (n = 0; n < g_table.highWater; ++n) {
      if (g_table.slots[n].handle == -1 && g_table.slots[n].state == CH_FREE) break;
    }
    // No free slot below highWater leaves n equal to highWater, which then becomes a new slot;
    // with size 4 and highWater already 4, n stays 4 and the call returns -1.
    if (n == g_table.highWater && n < g_table.size) ++g_table.highWater;
  }
  if (n >= g_table.size) return -1;
  reset_slot(g_table.slots[n]);
  return n;
}

// The queue is a circular list whose head is a sentinel: each buffer goes to chanFreeBuf_, then
// the head to free, and the caller's pointer is nulled so a second call does nothing.
void free_queue(Buffer *&head) {
  if (head == nullptr) return;
  for (Buffer *b = head->forw; b != head;) {
    Buffer *next = b->forw;
    chanFreeBuf_(b);
    b = next;
  }
  std::free(head);
  head = nullptr;
}

// Existing queues are kept; if only one allocation succeeds it stays on the slot and chanClose_
// frees it.
bool create_queues(chanData &c) {
  if (c.send == nullptr) c.send = newBuf();
  if (c.recv == nullptr) c.recv = newBuf();
  return c.send != nullptr && c.recv != nullptr;
}

const char *config_param(const char *key) {
  return g_config.param != nullptr ? g_config.param(key) : nullptr;
}

// "low-high" with 1024 <= low <= high < 65536.
bool udp_port_range(int *low, int *high) {
  const char *text = config_param("VEK_UDP_PORT_RANGE");
  if (text == nullptr) return false;
  char *end = nullptr;
  errno = 0;
  long lo = std::strtol(text, &end, 10);
  if (end == text || *end != '-' || errno != 0) return false;
  const char *second = end + 1;
  long hi = std::strtol(second, &end, 10);
  if (end == second || *end != '\0' || errno != 0) return false;
  if (lo < 1024 || lo > hi || hi >= 65536) return false;
  *low = static_cast<int>(lo);
  *high = static_cast<int>(hi);
  return true;
}

// Binds the wildcard address of family; port 0 lets the kernel choose.
int bind_port(int fd, int family, int port) {
  struct sockaddr_storage ss {};
  ss.ss_family = static_cast<sa_family_t>(family);
  auto *sa = reinterpret_cast<struct sockaddr *>(&ss);
  sockaddr_setaddrspecial(sa, SOCKADDR_ANY);
  sockaddr_setport(sa, static_cast<unsigned short>(port));
  return vk_env()->bind(fd, sa, sockaddr_size(sa));
}

// Binds fd per the rules of chanClientSocketExt_. 0, or -1 with errno.
int bind_client_socket(int fd, int family, bool privileged, bool datagram) {
  const vkEnv *env = vk_env();
  int low = 0;
  int high = 0;
  if (privileged) {
    for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
      const int port = g_nextPrivilegedPort--;
      if (g_nextPrivilegedPort < kLowPrivileged) g_nextPrivilegedPort = kTopPrivileged;
      if (bind_port(fd, family, port) == 0) return 0;
      // Only port-in-use errors move on to the next port; any other bind error ends the attempt
      // with that errno.
      if (errno != EADDRINUSE && errno != EADDRNOTAVAIL) return -1;
    }
    if (logclass & LC_COMM) vk_syslog(LOG_DEBUG, "%s: Failed: all ports are in use", "chanClientSocketExt_");
    errno = EADDRINUSE;
    return -1;
  }
  // Datagram sockets of a daemon with a valid range take the lowest free port in it; an invalid or
  // absent range falls through to the ephemeral bind.
  if (datagram && g_udpDaemonMode && udp_port_range(&low, &high)) {
    for (int port = low; port <= high; ++port) {
      if (bind_port(fd, family, port) == 0) return 0;
    }
    // errno of the last bind is kept across the log call for the caller.
    const int saved = errno;
    vk_syslog(LOG_ERR,
              "%s: All ports in the range <%d-%d> are in use. Set a different port range with "
              "the VEK_UDP_PORT_RANGE parameter in the vek.conf file.",
              "chanClientSocketExt_", low, high);
    errno = saved;
    return -1;
  }
  if (bind_port(fd, family, 0) == 0) return 0;
  if (errno != EADDRINUSE) return -1;
  const int attempts = 1;
  // Fallback port from (time - 1) | pid in 16 bits, lifted above the privileged range: a value of
  // 261 becomes 1285.
  long port = ((static_cast<long>(env->now()) - attempts) | env->getpid()) & 0xffff;
  if (port < 1024) port += 1024;
  return bind_port(fd, family, static_cast<int>(port));
}


constexpr unsigned kLargeReply = 1048576;      // logged under the debug classes
constexpr int kFirstBodyChunk = 65536;         // initial body buffer
// Caps read-loop iterations, EINTR retries included, so a peer trickling bytes cannot hold the
// reader forever.
constexpr int kBodyCalls = 3000;               // read calls for one body
constexpr int kBodyCallsLarge = 300000;        // for bodies above kLargeBody
constexpr int kLargeBody = 3072000;

// Reads exactly len bytes of a reply into a buffer that grows with the
// bytes that actually arrive, so an announced length costs no memory before
// the peer sends it. Every read waits at most timeoutMs (when positive).
// Returns the malloc'd buffer, or null with vkerrno VKE_MSG_SYS (short or
// stalled body; errno ECONNRESET for a peer that closed, ETIMEDOUT for one
// that went quiet, else the read's or the wait's) or VKE_MALLOC.
char *read_body(int fd, int len, int timeoutMs) {
  const vkEnv *env = vk_env();
  // Growth trace for len 200000: 65536, then 131072, then, as that exceeds half of len, exactly
  // 200000.
  int capacity = len < kFirstBodyChunk ? len : kFirstBodyChunk;
  char *buf = static_cast<char *>(std::malloc(static_cast<size_t>(capacity)));
  if (buf == nullptr) {
    vkerrno = VKE_MALLOC;
    return nullptr;
  }
  const int maxCalls = len > kLargeBody ? kBodyCallsLarge : kBodyCalls;
  int got = 0;
  for (int calls = 0; got < len && calls < maxCalls; ++calls) {
    if (got == capacity) {
      const int grown = capacity > len / 2 ? len : capacity * 2;
      char *bigger = static_cast<char *>(std::realloc(buf, static_cast<size_t>(grown)));
      if (bigger == nullptr) {
        std::free(buf);
        vkerrno = VKE_MALLOC;
        return nullptr;
      }
      buf = bigger;
      capacity = grown;
    }
    if (timeoutMs > 0) {
      // 0 means the wait timed out, negative means it failed with errno set by the wait.
      const int ready = vek::chan::wait_readable(fd, timeoutMs);
      if (ready == 0) errno = ETIMEDOUT;
      if (ready <= 0) break;
    }
    const ssize_t n = env->read(fd, buf + got, static_cast<size_t>(capacity - got));
    // continue still advances calls, so interrupts count toward maxCalls.
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ECONNRESET;  // the peer closed mid-message
    if (n <= 0) break;
    got += static_cast<int>(n);
  }
  // Any break or an exhausted call budget ends here with got short of len.
  if (got < len) {
    std::free(buf);
    vkerrno = VKE_MSG_SYS;
    return nullptr;
  }
  return buf;
}

}  // namespace

namespace vek::chan {

// In range, not free and holding a descriptor; used by calls that need a live socket.
chanData *open_slot(int chfd) {
  if (!in_table(chfd) || g_table.slots[chfd].state == CH_FREE || g_table.slots[chfd].handle < 0) {
    vkerrno = VKE_BAD_CHAN;
    return nullptr;
  }
  return &g_table.slots[chfd];
}

}  // namespace vek::chan

extern "C" {

// Null clears every callback, turning off parameters, port policy and strict headers.
void chanSetConfig_(const struct chanConfig *cfg) { g_config = cfg != nullptr ? *cfg : chanConfig{}; }

void chanSetPortOverride_(int on) { g_portOverride = on != 0; }

void chanSetUdpDaemonMode_(int on) { g_udpDaemonMode = on != 0; }

// Returns at once when the table already exists; both arrays are set up together or not at all.
int chanInit_(void) {
  if (g_table.slots != nullptr) return 0;
  struct rlimit rl {};
  long size = kUnknownLimit;
  if (vk_env()->getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    // RLIM_INFINITY or a limit above 65535 gives 65535 slots; a soft limit of 1024 gives 1024.
    size = rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > kMaxTable ? kMaxTable
                                                                    : static_cast<long>(rl.rlim_cur);
  }
  if (size < 1) size = kUnknownLimit;
  auto *slots = static_cast<chanData *>(std::calloc(static_cast<size_t>(size), sizeof(chanData)));
  auto *stack = static_cast<int *>(std::calloc(static_cast<size_t>(size), sizeof(int)));
  if (slots == nullptr || stack == nullptr) {
    std::free(slots);
    std::free(stack);
    vkerrno = VKE_MALLOC;
    return -1;
  }
  for (long i = 0; i < size; ++i) reset_slot(slots[i]);
  g_table.slots = slots;
  g_table.freeStack = stack;
  g_table.freeTop = 0;
  g_table.size = static_cast<int>(size);
  g_table.highWater = 0;
  return 0;
}

int chanTableSize_(void) { return g_table.size; }

const struct chanData *chanGetData_(int chfd) { return in_table(chfd) ? &g_table.slots[chfd] : nullptr; }

// Steps run in order: check family, build the table, take a slot, apply the port policy, create
// the socket, set keepalive, move it off 0-2, bind, set close-on-exec. Any failure closes the
// descriptor, frees the slot and sets VKE_SOCK_SYS with errno of the failing step.
int chanClientSocketExt_(int family, int socketType, int protocol, int options) {
  if (family != AF_INET && family != AF_INET6) {
    vkerrno = VKE_INTERNAL;
    return -1;
  }
  if (chanInit_() < 0) return -1;
  const int chfd = find_free_channel();
  if (chfd < 0) {
    vkerrno = VKE_NO_CHAN;
    return -1;
  }
  chanData &c = g_table.slots[chfd];
  // Flags are stripped so SOCK_STREAM | SOCK_NONBLOCK still counts as TCP.
  const int baseType = socketType & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
  c.type = baseType == SOCK_STREAM ? CH_TYPE_TCP : CH_TYPE_UDP;
  // 1 drops the privileged option unless overridden, 0 forces it, any other value leaves options
  // as given.
  if (g_config.nonPrivilegedPorts != nullptr) {
    const int nonPrivileged = g_config.nonPrivilegedPorts();
    if (nonPrivileged == 1 && !g_portOverride) options &= ~CHAN_OPT_PRIVILEGED;
    if (nonPrivileged == 0) options |= CHAN_OPT_PRIVILEGED;
  }

  const vkEnv *env = vk_env();
  int fd = env->socket(family, socketType, protocol);
  int saved = errno;
  bool ok = fd >= 0;
  if (ok && c.type == CH_TYPE_TCP) {
    // Keepalive is on unless the parameter reads "n" (case ignored).
    const char *keep = config_param("VEK_MC_TCP_KEEPALIVE");
    if (!vk_equalsNoCase(keep, "n")) {
      const int on = 1;
      ok = env->setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
      saved = errno;
    }
  }
  if (ok) {
    // The handle is stored only on success, so a failed slot never holds a descriptor.
    c.state = CH_DISC;
    c.chanerr = 0;
    if (fd < 3) {
      // Standard input, output and error are never used for sockets.
      const int moved = env->fcntl(fd, F_DUPFD, 3);
      saved = errno;
      env->close(fd);
      fd = moved;
      ok = fd >= 0;
    }
  }
  if (ok) {
    ok = bind_client_socket(fd, family, (options & CHAN_OPT_PRIVILEGED) != 0, c.type == CH_TYPE_UDP) == 0;
    saved = errno;
  }
  if (ok) {
    ok = env->fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
    saved = errno;
  }
  if (!ok) {
    if (fd >= 0) env->close(fd);
    reset_slot(c);
    vkerrno = VKE_SOCK_SYS;
    errno = saved;
    return -1;
  }
  c.handle = fd;
  return chfd;
}

// UDP connect only fixes the default peer. A TCP call with a negative timeout returns 0 without
// connecting and leaves the slot CH_DISC. Otherwise b_connect_ gets whole seconds: 2500 ms becomes
// 2, 999 ms becomes 0.
int chanConnectExt_(int chfd, const struct sockaddr *addr, int timeoutMs) {
  chanData *slot = connectable_slot(chfd, addr);
  if (slot == nullptr) return -1;
  chanData &c = *slot;
  const socklen_t len = sockaddr_size(addr);
  if (c.type == CH_TYPE_UDP) {
    if (vk_env()->connect(c.handle, addr, len) < 0) {
      vkerrno = VKE_CONN_SYS;
      return -1;
    }
  } else {
    if (timeoutMs < 0) return 0;
    if (b_connect_(c.handle, addr, len, timeoutMs / 1000) < 0) {
      vkerrno = errno == ETIMEDOUT ? VKE_TIME_OUT : VKE_CONN_SYS;
      return -1;
    }
  }
  c.prestate = c.state;
  c.state = CH_CONN;
  return 0;
}

// Nonblocking connect: chfd when connected at once (queues created), 0 while in progress
// (CH_PRECONN), -1 on failure with the socket closed and the handle -1 while the slot keeps its
// state, so chanClose_ still releases it.
int chanOpen2Ext_(int chfd, const struct sockaddr *addr) {
  chanData *slot = connectable_slot(chfd, addr);
  if (slot == nullptr) return -1;
  chanData &c = *slot;
  const vkEnv *env = vk_env();
  if (io_nonblock_(c.handle) < 0) {
    vkerrno = VKE_SOCK_SYS;
    return -1;
  }
  if (env->connect(c.handle, addr, sockaddr_size(addr)) == 0) {
    if (!create_queues(c)) {
      vkerrno = VKE_MALLOC;
      return -1;
    }
    c.prestate = c.state;
    c.state = CH_CONN;
    return chfd;
  }
  if (errno == EINPROGRESS) {
    c.prestate = c.state;
    c.state = CH_PRECONN;
    return 0;
  }
  const int saved = errno;
  env->close(c.handle);
  c.handle = -1;
  vkerrno = VKE_CONN_SYS;
  errno = saved;
  return -1;
}

// Returns -1 for a slot in range that holds no socket, without setting vkerrno.
int chanSock_(int chfd) {
  if (!in_table(chfd)) {
    vkerrno = VKE_BAD_CHAN;
    return -1;
  }
  return g_table.slots[chfd].handle;
}

// Blocking is applied before nonblocking, so with both bits set the socket ends nonblocking; steps
// stop at the first failure and earlier ones stay applied.
int chanSetMode_(int chfd, int mode) {
  chanData *slot = vek::chan::open_slot(chfd);
  if (slot == nullptr) return -1;
  chanData &c = *slot;
  if ((mode & CHAN_MODE_BLOCK) && io_block_(c.handle) < 0) {
    vkerrno = VKE_SOCK_SYS;
    return -1;
  }
  if (mode & CHAN_MODE_NONBLOCK) {
    if (io_nonblock_(c.handle) < 0) {
      vkerrno = VKE_SOCK_SYS;
      return -1;
    }
    if (!create_queues(c)) {
      vkerrno = VKE_MALLOC;
      return -1;
    }
  }
  if (mode & CHAN_MODE_NODELAY) {
    const int on = 1;
    if (vk_env()->setsockopt(c.handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0) {
      vkerrno = VKE_SOCK_SYS;
      return -1;
    }
  }
  return 0;
}

// Sends the request and an optional second part behind its own 4-byte network-order length, then
// reads a header whose size the strict setting picks, and then the body. On success reply->data is
// a malloc'd buffer the caller frees.
int chanRpc_(int chfd, struct chanMsgBuf *req, struct chanMsgBuf *reply, struct ORNHeader *replyHdr,
             int timeoutMs) {
  const chanData *slot = vek::chan::open_slot(chfd);
  if (slot == nullptr) return -1;
  const chanData &c = *slot;
  if (req != nullptr) {
    if (chanWrite_(chfd, req->data, req->len) != req->len) return -1;
    if (req->next != nullptr) {
      const uint32_t wireLen = htonl(static_cast<uint32_t>(req->next->len));
      if (chanWrite_(chfd, reinterpret_cast<const char *>(&wireLen), 4) != 4) return -1;
      if (chanWrite_(chfd, req->next->data, req->next->len) != req->next->len) return -1;
    }
  }
  if (reply == nullptr) return 0;
  // Cleared before any wait, so every failure below leaves the reply empty.
  reply->data = nullptr;
  reply->len = 0;

  if (vek::chan::await_reply(c.handle, timeoutMs) < 0) return -1;

  const int strict = g_config.strictHeader != nullptr ? g_config.strictHeader() : 0;
  const int hdrLen = vekHeaderLenFor(strict);
  char *hdrBuf = read_body(c.handle, hdrLen, timeoutMs);
  if (hdrBuf == nullptr) return -1;
  XDR xdrs;
  xdrmem_create(&xdrs, hdrBuf, static_cast<u_int>(hdrLen), XDR_DECODE);
  struct ORNHeader hdr {};
  const bool decoded = xdr_ORNHeaderWith(&xdrs, &hdr, strict) != 0;
  xdr_destroy(&xdrs);
  std::free(hdrBuf);
  if (!decoded) {
    vkerrno = VKE_BAD_XDR;
    return -1;
  }
  if (replyHdr != nullptr) *replyHdr = hdr;

  if (hdr.length > kLargeReply && (logclass & (LC_COMM | LC_PERFM))) {
    vk_syslog(LOG_DEBUG, "%s: reply of %u bytes on channel %d", "chanRpc_", hdr.length, chfd);
  }
  // Non-TCP replies above CHAN_MAX_DGRAM_REPLY are refused before any body byte is read.
  if (hdr.length > static_cast<unsigned>(CHAN_MAX_DGRAM_REPLY) && c.type != CH_TYPE_TCP) {
    vkerrno = VKE_PROTOCOL;
    return -1;
  }
  if (hdr.length > static_cast<unsigned>(INT_MAX)) {
    // A body the record's signed length cannot describe.
    vkerrno = VKE_PROTOCOL;
    return -1;
  }
  // A zero length leaves the reply null with length 0.
  if (hdr.length >= 1) {
    char *body = read_body(c.handle, static_cast<int>(hdr.length), timeoutMs);
    if (body == nullptr) return -1;
    reply->data = body;
    reply->len = static_cast<int>(hdr.length);
  }
  return 0;
}

// Out of range gives VKE_INTERNAL, a free slot VKE_BAD_CHAN; a foreign descriptor is left open,
// the queues are freed and the number is pushed for reuse.
int chanClose_(int chfd) {
  if (!in_table(chfd)) {
    vkerrno = VKE_INTERNAL;
    return -1;
  }
  chanData &c = g_table.slots[chfd];
  if (c.state == CH_FREE) {
    vkerrno = VKE_BAD_CHAN;
    return -1;
  }
  if (c.handle >= 0 && (c.flag & CHAN_FLAG_FOREIGN_FD) == 0) vk_env()->close(c.handle);
  free_queue(c.send);
  free_queue(c.recv);
  reset_slot(c);
  g_table.freeStack[g_table.freeTop++] = chfd;
  return 0;
}

}  // extern "C"

namespace vek::channel_testing {

// Frees the queues of slots below highWater (no others were handed out) and both arrays, closes no
// descriptors and restores every setting, so the next chanInit_ builds a fresh table.
void Reset() {
  if (g_table.slots != nullptr) {
    for (int i = 0; i < g_table.highWater; ++i) {
      free_queue(g_table.slots[i].send);
      free_queue(g_table.slots[i].recv);
    }
  }
  std::free(g_table.slots);
  std::free(g_table.freeStack);
  g_table = ChanTable();
  g_config = chanConfig{};
  g_portOverride = false;
  g_udpDaemonMode = false;
  g_nextPrivilegedPort = kTopPrivileged;
}

// The next privileged bind tries this port, and later ones count down from it.
void SetNextPrivilegedPort(int port) { g_nextPrivilegedPort = port; }

int NextPrivilegedPort() { return g_nextPrivilegedPort; }

}  // namespace vek::channel_testing
