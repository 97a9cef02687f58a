// Socket address operations, the service's own address lists, and which
// address families the host can use.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/runtime/name_service.h"
#include "base/runtime/name_service_internal.h"
#include "base/runtime/vk_env.h"

namespace {

const struct sockaddr_in *as_in(const struct sockaddr *a) { return reinterpret_cast<const struct sockaddr_in *>(a); }
const struct sockaddr_in6 *as_in6(const struct sockaddr *a) {
  return reinterpret_cast<const struct sockaddr_in6 *>(a);
}

// Family availability: -1 unknown, 0 no, 1 yes.
int g_ipv4 = -1;
// Both stay cached until forget_families sets them back to -1.
int g_ipv6 = -1;

// Counts an address as global unless it is loopback, unspecified, link-local, IPv4-mapped or
// multicast; ipv6enabled tries to bind only such addresses.
bool is_global_v6(const struct in6_addr &a) {
  return !IN6_IS_ADDR_LOOPBACK(&a) && !IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_LINKLOCAL(&a) &&
         !IN6_IS_ADDR_V4MAPPED(&a) && !IN6_IS_ADDR_MULTICAST(&a);
}

}  // namespace

namespace vek::ns {

// Returns one zeroed block holding the addrinfo and room for any address up to sockaddr_storage,
// longer lengths being clamped; ns_freeaddrinfo frees it together with the strdup'ed canonical
// name. A null addr gives family AF_UNSPEC and length 0; SOCK_STREAM sets the protocol to TCP, any
// other socktype to 0.
struct addrinfo *new_addrinfo(const struct sockaddr *addr, socklen_t len, int socktype, const char *canon) {
  // One block holds the element and its address.
  auto *ai = static_cast<struct addrinfo *>(std::calloc(1, sizeof(struct addrinfo) + sizeof(sockaddr_storage)));
  if (ai == nullptr) return nullptr;
  if (len > sizeof(sockaddr_storage)) len = sizeof(sockaddr_storage);
  ai->ai_addr = reinterpret_cast<struct sockaddr *>(ai + 1);
  if (addr != nullptr) {
    std::memcpy(ai->ai_addr, addr, len);
    ai->ai_family = addr->sa_family;
    ai->ai_addrlen = len;
  } else {
    ai->ai_family = AF_UNSPEC;
  }
  ai->ai_socktype = socktype;
  ai->ai_protocol = socktype == SOCK_STREAM ? IPPROTO_TCP : 0;
  if (canon != nullptr) {
    ai->ai_canonname = strdup(canon);
    if (ai->ai_canonname == nullptr) {
      std::free(ai);
      return nullptr;
    }
  }
  return ai;
}

// Copies a list in order, keeping each element's flags, protocol and, for address-less elements,
// family; when any allocation fails the partial copy is freed and null returned. An empty list
// gives null.
struct addrinfo *dup_addrinfo(const struct addrinfo *ai) {
  struct addrinfo *head = nullptr;
  struct addrinfo **tail = &head;
  for (; ai != nullptr; ai = ai->ai_next) {
    struct addrinfo *copy = new_addrinfo(ai->ai_addrlen > 0 ? ai->ai_addr : nullptr, ai->ai_addrlen,
                                         ai->ai_socktype, ai->ai_canonname);
    if (copy == nullptr) {
      ns_freeaddrinfo(head);
      return nullptr;
    }
    copy->ai_flags = ai->ai_flags;
    copy->ai_protocol = ai->ai_protocol;
    if (ai->ai_addrlen == 0) copy->ai_family = ai->ai_family;
    *tail = copy;
    // tail always points at the link to fill next, so appending keeps the source order.
    tail = &copy->ai_next;
  }
  return head;
}

}  // namespace vek::ns

extern "C" {

void ns_freeaddrinfo(struct addrinfo *ai) {
  while (ai != nullptr) {
    struct addrinfo *next = ai->ai_next;
    std::free(ai->ai_canonname);
    std::free(ai);
    ai = next;
  }
}

// IPv4 text is tried first; IPv6 text is accepted only with the ipv6 setting on, so with it off
// "::1" returns -1. Port and other fields are zeroed, and addr needs room for a sockaddr_in6 when
// IPv6 text may come in.
int sockaddr_pton(const char *text, struct sockaddr *addr) {
  if (text == nullptr || addr == nullptr) return -1;
  struct in_addr a4 {};
  if (inet_pton(AF_INET, text, &a4) == 1) {
    auto *sin = reinterpret_cast<struct sockaddr_in *>(addr);
    std::memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    sin->sin_addr = a4;
    return 0;
  }
  struct in6_addr a6 {};
  if (vek::ns::settings().ipv6 && inet_pton(AF_INET6, text, &a6) == 1) {
    auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(addr);
    std::memset(sin6, 0, sizeof *sin6);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = a6;
    return 0;
  }
  return -1;
}

// Returns a static buffer that the next call overwrites, empty for null or a family other than
// IPv4 and IPv6.
const char *sockaddr_ntop_address(const struct sockaddr *addr) {
  static char text[INET6_ADDRSTRLEN];
  text[0] = '\0';
  if (addr == nullptr) return text;
  if (addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &as_in(addr)->sin_addr, text, sizeof text);
  } else if (addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &as_in6(addr)->sin6_addr, text, sizeof text);
  }
  return text;
}

socklen_t sockaddr_size(const struct sockaddr *addr) {
  if (addr == nullptr) return 0;
  if (addr->sa_family == AF_INET) return sizeof(struct sockaddr_in);
  if (addr->sa_family == AF_INET6) return sizeof(struct sockaddr_in6);
  return 0;
}

unsigned short sockaddr_getport(const struct sockaddr *addr) {
  if (addr == nullptr) return 0;
  if (addr->sa_family == AF_INET) return ntohs(as_in(addr)->sin_port);
  if (addr->sa_family == AF_INET6) return ntohs(as_in6(addr)->sin6_port);
  return 0;
}

void sockaddr_setport(struct sockaddr *addr, unsigned short port) {
  if (addr == nullptr) return;
  if (addr->sa_family == AF_INET) reinterpret_cast<struct sockaddr_in *>(addr)->sin_port = htons(port);
  if (addr->sa_family == AF_INET6) reinterpret_cast<struct sockaddr_in6 *>(addr)->sin6_port = htons(port);
}

// 0 when the ports match, 1 otherwise; addresses and families are not compared, and a null address
// counts as port 0.
int sockaddr_cmpport(const struct sockaddr *a, const struct sockaddr *b) {
  return sockaddr_getport(a) == sockaddr_getport(b) ? 0 : 1;
}

// 0 only for two non-null addresses of the same family, IPv4 or IPv6, with equal addresses; ports
// are ignored.
int sockaddr_cmpaddr(const struct sockaddr *a, const struct sockaddr *b) {
  if (a == nullptr || b == nullptr || a->sa_family != b->sa_family) return 1;
  if (a->sa_family == AF_INET) return as_in(a)->sin_addr.s_addr == as_in(b)->sin_addr.s_addr ? 0 : 1;
  if (a->sa_family == AF_INET6) {
    return std::memcmp(&as_in6(a)->sin6_addr, &as_in6(b)->sin6_addr, sizeof(struct in6_addr)) == 0 ? 0 : 1;
  }
  return 1;
}

int sockaddr_cmpaddr2(const struct sockaddr *a, const struct sockaddr *b) {
  if (a == nullptr || b == nullptr) return 1;
  struct sockaddr_in va {};
  struct sockaddr_in vb {};
  if (a->sa_family == AF_INET6 && convertFromIPv4MappedIPv6(as_in6(a), &va) == 0) {
    a = reinterpret_cast<const struct sockaddr *>(&va);
  }
  if (b->sa_family == AF_INET6 && convertFromIPv4MappedIPv6(as_in6(b), &vb) == 0) {
    b = reinterpret_cast<const struct sockaddr *>(&vb);
  }
  return sockaddr_cmpaddr(a, b);
}

int sockaddr_isaddrspecial(const struct sockaddr *addr, int kind) {
  if (addr == nullptr) return 0;
  if (addr->sa_family == AF_INET) {
    const in_addr_t a = ntohl(as_in(addr)->sin_addr.s_addr);
    return kind == SOCKADDR_LOOPBACK ? a == INADDR_LOOPBACK : kind == SOCKADDR_ANY && a == INADDR_ANY;
  }
  if (addr->sa_family == AF_INET6) {
    const struct in6_addr &a = as_in6(addr)->sin6_addr;
    if (kind == SOCKADDR_LOOPBACK) {
      if (IN6_IS_ADDR_LOOPBACK(&a)) return 1;
      struct sockaddr_in v4 {};
      return convertFromIPv4MappedIPv6(as_in6(addr), &v4) == 0 && ntohl(v4.sin_addr.s_addr) == INADDR_LOOPBACK;
    }
    return kind == SOCKADDR_ANY && IN6_IS_ADDR_UNSPECIFIED(&a);
  }
  return 0;
}

// Only the address changes; family and port stay. -1 for null, another kind or a family other than
// IPv4 and IPv6.
int sockaddr_setaddrspecial(struct sockaddr *addr, int kind) {
  if (addr == nullptr || (kind != SOCKADDR_LOOPBACK && kind != SOCKADDR_ANY)) return -1;
  if (addr->sa_family == AF_INET) {
    reinterpret_cast<struct sockaddr_in *>(addr)->sin_addr.s_addr =
        htonl(kind == SOCKADDR_LOOPBACK ? INADDR_LOOPBACK : INADDR_ANY);
    return 0;
  }
  if (addr->sa_family == AF_INET6) {
    reinterpret_cast<struct sockaddr_in6 *>(addr)->sin6_addr =
        kind == SOCKADDR_LOOPBACK ? in6addr_loopback : in6addr_any;
    return 0;
  }
  return -1;
}

// Builds ::ffff:a.b.c.d: ten zero bytes, two 0xff bytes, then the four IPv4 bytes; the port is
// copied still in network order.
int convertToIPv4MappedIPv6(const struct sockaddr_in *in, struct sockaddr_in6 *out) {
  if (in == nullptr || out == nullptr || in->sin_family != AF_INET) return -1;
  std::memset(out, 0, sizeof *out);
  out->sin6_family = AF_INET6;
  out->sin6_port = in->sin_port;
  out->sin6_addr.s6_addr[10] = 0xff;
  out->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&out->sin6_addr.s6_addr[12], &in->sin_addr, 4);
  return 0;
}

// Returns -1 and leaves out untouched unless in holds an IPv4-mapped IPv6 address.
int convertFromIPv4MappedIPv6(const struct sockaddr_in6 *in, struct sockaddr_in *out) {
  if (in == nullptr || out == nullptr || in->sin6_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&in->sin6_addr)) {
    return -1;
  }
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = in->sin6_port;
  std::memcpy(&out->sin_addr, &in->sin6_addr.s6_addr[12], 4);
  return 0;
}

int straddr_isIPv4(const char *text) {
  struct in_addr a {};
  return text != nullptr && inet_pton(AF_INET, text, &a) == 1 ? 1 : 0;
}

// Unlike sockaddr_pton, accepts IPv6 text whatever the ipv6 setting.
int straddr_isIPv6(const char *text) {
  struct in6_addr a {};
  return text != nullptr && inet_pton(AF_INET6, text, &a) == 1 ? 1 : 0;
}

// Caches the first clear answer: a socket that opens means yes, EAFNOSUPPORT means no; any other
// failure is not cached and reports 1.
int ipv4enabled(void) {
  if (g_ipv4 >= 0) return g_ipv4;
  const vkEnv *env = vk_env();
  const int fd = env->socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0) {
    env->close(fd);
    g_ipv4 = 1;
    return 1;
  }
  if (errno == EAFNOSUPPORT) {
    g_ipv4 = 0;
    return 0;
  }
  return 1;  // unknown: asked again next time; assume the usual case
}

int ipv6enabled(void) {
  // With the ipv6 setting off, IPv6 counts as unavailable without probing or caching.
  if (!vek::ns::settings().ipv6) return 0;
  if (g_ipv6 >= 0) return g_ipv6;
  const vkEnv *env = vk_env();
  char host[NS_MAXHOSTNAMELEN + 1] = "";
  // A failed gethostname returns 0 uncached, so the next call probes again; sizeof host - 1 keeps
  // the last byte as the zero it started with.
  if (env->gethostname(host, sizeof host - 1) != 0) return 0;
  struct addrinfo hints {};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo *res = nullptr;
  if (env->getaddrinfo(host, nullptr, &hints, &res) != 0) {
    g_ipv6 = 0;  // the local name has no IPv6 address: no for good
    return 0;
  }
  // Yes only when some global IPv6 address of the local name binds on a datagram socket; the loop
  // stops at the first success.
  for (struct addrinfo *p = res; p != nullptr && g_ipv6 < 0; p = p->ai_next) {
    if (p->ai_family != AF_INET6 || !is_global_v6(as_in6(p->ai_addr)->sin6_addr)) continue;
    const int fd = env->socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) continue;
    struct sockaddr_in6 a = *as_in6(p->ai_addr);
    a.sin6_port = 0;
    if (env->bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0) g_ipv6 = 1;
    env->close(fd);
  }
  env->freeaddrinfo(res);
  // When no address binds, g_ipv6 stays -1, so 0 is returned now and the probe runs again on the
  // next call.
  return g_ipv6 == 1 ? 1 : 0;
}

}  // extern "C"

namespace vek::ns {

// Makes the next ipv4enabled and ipv6enabled calls probe afresh.
void forget_families() {
  g_ipv4 = -1;
  g_ipv6 = -1;
}

}  // namespace vek::ns
