// The name service: settings, name unification, address ordering and the
// forward and reverse lookups. The caches live in host_cache.cc, the file
// readers in hosts_file.cc, the system resolver in resolver_child.cc.
#include "base/runtime/name_service.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/runtime/name_service_internal.h"
#include "base/runtime/name_service_testing.h"
#include "base/runtime/vk_env.h"
#include "base/runtime/vkerrno.h"
#include "base/runtime/vklog.h"

namespace vek::ns {

namespace {

Settings g_settings;

// The local host's name, resolved once by vk_getmyhostname2.
char g_myHostName[NS_MAXHOSTNAMELEN + 1] = "";

// Only the first character counts: "yes", "Y" and "y2" are on; null, empty and "no" are off.
bool flag_on(const char *text) { return text != nullptr && (text[0] == 'y' || text[0] == 'Y'); }

// A time to live: null restores the default, a text that is not a
// non-negative decimal number keeps the current value.
void set_ttl(int *ttl, const char *text, int dflt) {
  // With the defaults of 86400 and 60, a null text restores them, so ns_init_ with null fields
  // resets the times to live.
  if (text == nullptr) {
    *ttl = dflt;
    return;
  }
  // An empty text counts as not a number and leaves *ttl as it was, like "12x" or a negative sign.
  if (*text == '\0') return;
  long value = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return;
    value = value * 10 + (*p - '0');
    // Checked after each digit, so "2147483648" stops at its last digit and keeps the current
    // value; the bound is INT_MAX, so the cast below cannot overflow.
    if (value > 2147483647L) return;
  }
  *ttl = static_cast<int>(value);
}

// Empty items are skipped: "a.com::b.com:" gives "a.com" and "b.com", and an empty or null text
// gives no suffixes, so unifyOfficialName never matches an empty suffix.
std::vector<std::string> split_strip_domains(const char *text) {
  std::vector<std::string> out;
  if (text == nullptr) return out;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    std::string_view item = rest.substr(0, colon);
    if (!item.empty()) out.emplace_back(item);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// Compares the first bits of two addresses in network byte order. For bits 20: the first 2 bytes
// must match, then the third byte under mask 0xf0. For bits 0 nothing is compared and the result
// is true.
bool same_prefix(const unsigned char *a, const unsigned char *b, int bits) {
  const int bytes = bits / 8;
  if (std::memcmp(a, b, static_cast<size_t>(bytes)) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[bytes] & mask) == (b[bytes] & mask);
}

bool on_preferred_net(const struct sockaddr *addr, const PreferredNet &net) {
  // A family mismatch is a miss, so an IPv4 address never matches an IPv6 network, even in
  // IPv4-mapped form.
  if (addr == nullptr || addr->sa_family != net.addr.ss_family) return false;
  if (addr->sa_family == AF_INET) {
    return same_prefix(reinterpret_cast<const unsigned char *>(&reinterpret_cast<const sockaddr_in *>(addr)->sin_addr),
                       reinterpret_cast<const unsigned char *>(
                           &reinterpret_cast<const sockaddr_in *>(&net.addr)->sin_addr),
                       net.prefix);
  }
  return same_prefix(reinterpret_cast<const unsigned char *>(&reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr),
                     reinterpret_cast<const unsigned char *>(
                         &reinterpret_cast<const sockaddr_in6 *>(&net.addr)->sin6_addr),
                     net.prefix);
}

// When the host can use only one family, that family wins over the preferIpv6 setting. When it can
// use both or neither, the setting decides.
int preferred_family() {
  const bool v4 = ipv4enabled() != 0;
  const bool v6 = ipv6enabled() != 0;
  if (v4 && !v6) return AF_INET;
  if (v6 && !v4) return AF_INET6;
  return g_settings.preferIpv6 ? AF_INET6 : AF_INET;
}

void dump_answer(const char *name, const struct addrinfo *ai) {
  for (; ai != nullptr; ai = ai->ai_next) {
    log(LOG_DEBUG, "%s: <%s> address <%s> canonical name <%s>", "ns_getAddrinfoByNameEx_", name,
        sockaddr_ntop_address(ai->ai_addr), ai->ai_canonname != nullptr ? ai->ai_canonname : "");
  }
}

// Caches an answer (see the lookup below, step 8).
void store_answer(HostEntry *entry, const char *name, const struct addrinfo *ai, int eai, int source) {
  const Settings &s = g_settings;
  if (entry == nullptr) return;
  // A time to live below 1 turns caching off for that kind of answer, positive or negative.
  if (ai != nullptr && s.positiveTtl < 1) return;
  if (ai == nullptr && s.negativeTtl < 1) return;
  HostRecord *rec = nullptr;
  for (HostRecord &r : entry->records) {
    // Matched with equalHost_, so a cached "hosta" record also serves "hosta.x" and the reverse.
    if (equalHost_(r.name.c_str(), name)) {
      rec = &r;
      break;
    }
  }
  if (rec == nullptr) {
    entry->records.emplace_back();
    rec = &entry->records.back();
    rec->name.assign(name, strnlen(name, NS_MAXHOSTNAMELEN));
    rec->source = source;
    // A null ai (a failed lookup) is stored as a record with a null list, which walk_cache later
    // reads as a negative answer.
    rec->ai = dup_addrinfo(ai);
    if (ai != nullptr && rec->ai == nullptr) {
      log(LOG_ERR, "%s: dupAddrinfo() failed", "ns_getAddrinfoByNameEx_");
      entry->records.pop_back();
      return;
    }
  } else if (rec->source == kFromResolver) {
    struct addrinfo *fresh = dup_addrinfo(ai);
    if (ai != nullptr && fresh == nullptr) {
      log(LOG_ERR, "%s: dupAddrinfo() failed", "ns_getAddrinfoByNameEx_");
      return;
    }
    // Each new address keeps the canonical name its position had.
    struct addrinfo *o = rec->ai;
    // Pairs old and new elements by position until either list ends. With old [A(canon "x"), B]
    // and new [C, D, E], C gets "x" and D keeps its own name.
    for (struct addrinfo *n = fresh; n != nullptr && o != nullptr; n = n->ai_next, o = o->ai_next) {
      if (o->ai_canonname == nullptr) continue;
      char *copy = strdup(o->ai_canonname);
      if (copy == nullptr) continue;
      std::free(n->ai_canonname);
      n->ai_canonname = copy;
    }
    ns_freeaddrinfo(rec->ai);
    rec->ai = fresh;
    rec->source = source;
  }
  rec->eai = eai;
  rec->stamp = vk_env()->now();
  // Without an attribute callback the flags are 0 and no placeholder is made.
  rec->flags = s.hostAttr != nullptr ? s.hostAttr(name) : 0;
  if (rec->ai == nullptr && (rec->flags & 0x2) && !(rec->flags & 0x8)) {
    // A placeholder with no address (length 0). walk_cache treats it as a negative answer so it
    // never reaches a caller.
    rec->ai = new_addrinfo(nullptr, 0, SOCK_STREAM, name);
  }
  if (ai != nullptr && ai->ai_addr != nullptr) {
    remember_address(ai->ai_addr, ai->ai_canonname != nullptr ? ai->ai_canonname : name);
  }
}

// Walks the cache entry (step 3). Sets *done when the lookup is answered
// (*result may then be null: a cached negative answer). *skipToRegHosts
// when a registered-hosts record's file changed.
struct addrinfo *walk_cache(HostEntry *entry, const char *name, bool refresh, bool *done,
                            bool *skipToRegHosts) {
  const time_t now = vk_env()->now();
  // The index grows only when a record is kept. A removed record is replaced by the last one,
  // which is examined on the next pass.
  for (size_t i = 0; i < entry->records.size();) {
    HostRecord &r = entry->records[i];
    if (!equalHost_(r.name.c_str(), name)) {
      ++i;
      continue;
    }
    // A changed registered-hosts file makes the whole cache walk give way to a fresh
    // registered-hosts lookup in get_ai.
    if (r.source == kFromRegHosts && reg_hosts_changed()) {
      *skipToRegHosts = true;
      return nullptr;
    }
    long long pttl = g_settings.positiveTtl;
    long long nttl = g_settings.negativeTtl;
    // With DHCP on and these attribute bits, both times to live become 0. Registered-hosts and
    // negative records are then never served from the cache.
    if (g_settings.dhcp && (r.flags & 0x2) && !(r.flags & 0x8)) pttl = nttl = 0;
    // A placeholder without an address counts as a negative answer: it
    // must never reach a caller as a host with no address.
    const bool placeholder = r.ai != nullptr && r.ai->ai_addrlen == 0;
    if (r.ai != nullptr && !placeholder) {
      // Hosts-file records are served even with NS_REFRESH. Resolver records are served without
      // any age check until a refresh. Registered-hosts records are served only while stamp + pttl
      // is still in the future.
      if (r.source == kFromHostsFile || (r.source == kFromResolver && !refresh) ||
          (r.source == kFromRegHosts && !refresh && static_cast<long long>(r.stamp) + pttl > now)) {
        *done = true;
        struct addrinfo *copy = dup_addrinfo(r.ai);
        if (copy == nullptr) log(LOG_ERR, "%s: dupAddrinfo() failed", "ns_getAddrinfoByNameEx_");
        g_settings.lastEai = copy != nullptr ? 0 : EAI_MEMORY;
        return copy;
      }
      if (r.source == kFromResolver && refresh) {
        // Removed by moving the last record into its place.
        ns_freeaddrinfo(r.ai);
        // Moving the last record into slot i keeps the vector dense without shifting. Self-move is
        // avoided when i is already the last slot.
        if (i + 1 != entry->records.size()) r = std::move(entry->records.back());
        entry->records.pop_back();
        continue;
      }
    } else if (!refresh && now < static_cast<long long>(r.stamp) + nttl) {
      *done = true;
      g_settings.lastEai = r.eai;
      return nullptr;
    }
    ++i;
  }
  return nullptr;
}

// An empty hosts directory gives an empty path rather than "/hosts".
std::string hosts_path() { return g_settings.hostsDir.empty() ? std::string() : g_settings.hostsDir + "/hosts"; }

// The forward lookup of a unified name.
struct addrinfo *get_ai(const char *name, int flags) {
  Settings &s = g_settings;
  const bool refresh = (flags & NS_REFRESH) != 0;
  std::string shortName(name, strnlen(name, NS_MAXHOSTNAMELEN));
  // The first label is the cache key: "hosta.example.com" gives "hosta". An undotted name stays
  // whole.
  shortName = shortName.substr(0, shortName.find('.'));

  if (s.regFloatHosts) {
    struct addrinfo *ai = reg_hosts_lookup(shortName.c_str());
    // The short name is tried first, then the full unified name.
    if (ai == nullptr) ai = reg_hosts_lookup(name);
    if (ai != nullptr) {
      s.lastEai = 0;
      return ai;
    }
  }

  HostEntry *entry = nullptr;
  struct addrinfo *ai = nullptr;
  int source = kFromResolver;
  bool skipToRegHosts = false;
  if (!s.cacheDisabled) {
    // The entry is keyed by the short name. Its records are matched per full name by equalHost_ in
    // walk_cache and store_answer.
    entry = host_entry(shortName);
    if (entry == nullptr) {
      s.lastEai = EAI_MEMORY;
      return nullptr;
    }
    bool done = false;
    ai = walk_cache(entry, name, refresh, &done, &skipToRegHosts);
    if (done) return ai;
    if (!skipToRegHosts) {
      // A name inside a range line of the hosts file: answered from the
      // file and kept like any other hosts-file name.
      ai = loaded_range_lookup(name);
      if (ai != nullptr) {
        order_addrinfo(&ai);
        for (const struct addrinfo *p = ai; p != nullptr; p = p->ai_next) {
          // Each address is cached as a hosts-file record under the head's canonical name, set by
          // order_addrinfo. Later lookups of this name are then answered by walk_cache.
          add_file_record(name, p->ai_addr, p->ai_addrlen, ai->ai_canonname != nullptr ? ai->ai_canonname : name,
                          kFromHostsFile);
        }
        s.lastEai = 0;
        return ai;
      }
    }
  } else {
    // With the cache disabled, the hosts file is read again on every lookup.
    ai = hosts_file_lookup(hosts_path(), name);
    if (ai != nullptr) {
      order_addrinfo(&ai);
      s.lastEai = 0;
      return ai;
    }
  }

  if (s.regFloatHosts) {
    ai = reg_hosts_lookup(name);
    // Registered-hosts answers are cached under kFromRegHosts, so they expire with the positive
    // time to live. Resolver answers do not expire.
    if (ai != nullptr) source = kFromRegHosts;
  }
  int eai = 0;
  if (ai == nullptr) {
    ai = system_resolve(name, &eai);
    if (ai != nullptr) {
      order_addrinfo(&ai);
    } else if (log_class() & LC_COMM) {
      log(LOG_DEBUG, "%s: getaddrinfo(%s) failed: %s", "ns_getAddrinfoByNameEx_", name,
          eai == -2 ? "communication timeout" : gai_strerror(eai));
    }
  }
  s.lastEai = ai != nullptr ? 0 : eai;
  // Failures are cached too, as negative answers, unless the cache is disabled.
  if (!s.cacheDisabled) store_answer(entry, name, ai, eai, source);
  return ai;
}

// Copies the parameter record into the settings (see ns_init_).
void take_params(const nsInitParams &p) {
  Settings &s = g_settings;
  s.hostsDir = p.hostsDir != nullptr ? p.hostsDir : "";
  set_ttl(&s.positiveTtl, p.positiveTtl, kDefaultPositiveTtl);
  set_ttl(&s.negativeTtl, p.negativeTtl, kDefaultNegativeTtl);
  s.cacheDisabled = flag_on(p.hostCacheDisable);
  s.dhcp = flag_on(p.dhcp);
  s.stripDomains = split_strip_domains(p.stripDomain);
  s.preferIpv6 = flag_on(p.preferIpv6);
  // parse_preferred_networks has already emptied the list on failure; clearing again keeps the
  // rule visible: an invalid list means no preferred networks.
  if (!parse_preferred_networks(p.preferredNetworks, &s.preferredNets)) s.preferredNets.clear();
  s.logHook = p.logHook;
  setNsLogClass_(p.logClass);
  s.shareDir = p.shareDir != nullptr ? p.shareDir : "";
  s.regHostCache = flag_on(p.regHostCache);
  s.regFloatHosts = flag_on(p.regFloatHosts);
  s.confFromDaemon = p.confFromDaemon != 0;
  s.tempDir = p.tempDir != nullptr ? p.tempDir : "";
  // The parameter is positive: 0 disables the DNS cache file.
  s.dnsCacheDisabled = p.dnsCache == 0;
}

}  // namespace

Settings &settings() { return g_settings; }

void log(int level, const char *format, ...) {
  // Without a hook, nothing is formatted at all.
  if (g_settings.logHook == nullptr) return;
  char text[2048];
  va_list ap;
  va_start(ap, format);
  // Messages longer than 2047 characters are cut off, not split.
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  g_settings.logHook(level, text);
}

unsigned int log_class() { return getNsLogClass_(); }

bool parse_preferred_networks(const char *text, std::vector<PreferredNet> *out) {
  // Emptied first, so any failure below leaves *out empty. A null text means no preferred networks
  // and is not an error.
  out->clear();
  if (text == nullptr) return true;
  std::vector<PreferredNet> nets;
  std::string_view rest(text);
  while (true) {
    const size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \t");
    std::string_view item = rest.substr(0, end);
    rest.remove_prefix(item.size());
    const size_t slash = item.find('/');
    // Each item needs a non-empty address before "/", at most 46 characters long.
    if (slash == std::string_view::npos || slash == 0 || slash > 46) return false;
    PreferredNet net;
    net.address.assign(item.substr(0, slash));
    std::string_view len = item.substr(slash + 1);
    // One to three digits; the limit per family is checked once the address family is known.
    if (len.empty() || len.size() > 3) return false;
    int prefix = 0;
    for (char c : len) {
      if (c < '0' || c > '9') return false;
      prefix = prefix * 10 + (c - '0');
    }
    auto *sin = reinterpret_cast<sockaddr_in *>(&net.addr);
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&net.addr);
    if (inet_pton(AF_INET, net.address.c_str(), &sin->sin_addr) == 1) {
      if (prefix > 32) return false;
      net.addr.ss_family = AF_INET;
    } else if (inet_pton(AF_INET6, net.address.c_str(), &sin6->sin6_addr) == 1) {
      if (prefix > 128) return false;
      net.addr.ss_family = AF_INET6;
    } else {
      return false;
    }
    net.prefix = prefix;
    nets.push_back(std::move(net));
  }
  *out = std::move(nets);
  return true;
}

void order_addrinfo(struct addrinfo **list) {
  if (list == nullptr || *list == nullptr) return;
  // Preferred networks: the first address on any of them goes to the front.
  bool moved = false;
  // Each element is checked against every preferred network. The walk stops at the first match, so
  // at most one element moves.
  for (struct addrinfo **pp = list; *pp != nullptr && !moved;) {
    for (const PreferredNet &net : g_settings.preferredNets) {
      if (!on_preferred_net((*pp)->ai_addr, net)) continue;
      struct addrinfo *hit = *pp;
      if (hit != *list) {
        *pp = hit->ai_next;
        hit->ai_next = *list;
        *list = hit;
      }
      moved = true;
      break;
    }
    if (!moved) pp = &(*pp)->ai_next;
  }
  // Family: the preferred one first, then the other, then the rest, each in
  // list order.
  const int first = preferred_family();
  const int second = first == AF_INET ? AF_INET6 : AF_INET;
  struct addrinfo *heads[3] = {};
  struct addrinfo **tails[3] = {&heads[0], &heads[1], &heads[2]};
  for (struct addrinfo *p = *list; p != nullptr;) {
    struct addrinfo *next = p->ai_next;
    // Buckets are filled in list order, so the partition is stable. A front element that came from
    // a preferred network may still fall behind the preferred family: with IPv6 preferred, [v4 on
    // a preferred net, v6] becomes [v6, v4].
    const int k = p->ai_family == first ? 0 : p->ai_family == second ? 1 : 2;
    p->ai_next = nullptr;
    *tails[k] = p;
    tails[k] = &p->ai_next;
    p = next;
  }
  *tails[0] = heads[1];
  *(heads[1] != nullptr ? tails[1] : tails[0]) = heads[2];
  *list = heads[0] != nullptr ? heads[0] : heads[1] != nullptr ? heads[1] : heads[2];
  // The first canonical name moves to the head, unified.
  struct addrinfo *head = *list;
  for (struct addrinfo *p = head; p != nullptr; p = p->ai_next) {
    if (p->ai_canonname == nullptr) continue;
    char *unified = unifyOfficialName(p->ai_canonname);
    if (unified == nullptr) break;
    std::free(p->ai_canonname);
    p->ai_canonname = nullptr;
    // When the named element is the head, its name was already freed and cleared, so this frees
    // null.
    std::free(head->ai_canonname);
    head->ai_canonname = unified;
    break;
  }
}

}  // namespace vek::ns


extern "C" {

int ns_init_(const struct nsInitParams *p) {
  vek::ns::Settings &s = vek::ns::settings();
  // Only the first call counts, even when it failed while loading the hosts file.
  if (s.initialised) return 0;
  try {
    // take_params runs before initialised is set, so running out of memory there lets a later
    // ns_init_ try again.
    if (p != nullptr) vek::ns::take_params(*p);
    s.initialised = true;
    if (!s.cacheDisabled && !s.hostsDir.empty()) {
      if (vek::ns::host_cache() == nullptr) {
        vkerrno = VKE_MALLOC;
        return -1;
      }
      vek::ns::load_hosts_file(s.hostsDir + "/hosts", vek::ns::kFromHostsFile);
    }
    if (s.daemon && !s.dnsCacheDisabled) {
      // When the configuration came from the daemon, the DNS cache file is read from the temporary
      // directory, otherwise from the hosts directory. Its entries are loaded as resolver answers.
      const std::string &dir = s.confFromDaemon ? s.tempDir : s.hostsDir;
      if (!dir.empty()) vek::ns::load_hosts_file(dir + "/.hosts.dnscache", vek::ns::kFromResolver);
    }
  } catch (const std::bad_alloc &) {
    vkerrno = VKE_MALLOC;
    return -1;
  }
  return 0;
}

int ns_setPreferredNetworks_(const char *text) {
  try {
    std::vector<vek::ns::PreferredNet> nets;
    // A null or blank text parses as valid and empties the list.
    if (vek::ns::parse_preferred_networks(text, &nets)) {
      vek::ns::settings().preferredNets = std::move(nets);
    } else {
      vek::ns::settings().preferredNets.clear();
    }
  } catch (const std::bad_alloc &) {
    vkerrno = VKE_MALLOC;
    return -1;
  }
  return 0;
}

void ns_setIPv6Support_(int on) { vek::ns::settings().ipv6 = on != 0; }
int ns_getIPv6Support_(void) { return vek::ns::settings().ipv6 ? 1 : 0; }
void ns_setDaemonMode_(int on) { vek::ns::settings().daemon = on != 0; }

void ns_setLookupTimeout_(int timeoutMs) {
  vek::ns::settings().lookupTimeoutMs = timeoutMs;
  // The new value is stored first, so a negative time-out also keeps a new child from being used.
  if (timeoutMs < 0) vek::ns::stop_resolver_child();
}

void ns_setIgnoreHostNameCheck_(int on) { vek::ns::settings().ignoreHostNameCheck = on != 0; }

void ns_setP4RegHostsCache(const char *name) { vek::ns::settings().p4RegHostsName = name != nullptr ? name : ""; }

void ns_setGetHostAttribFuncPointer_(int (*func)(const char *hostName)) { vek::ns::settings().hostAttr = func; }

struct addrinfo *ns_getAddrinfoByName_(const char *name) { return ns_getAddrinfoByNameEx_(name, 0); }

struct addrinfo *ns_getAddrinfoByNameEx_(const char *name, int flags) {
  if (name == nullptr || *name == '\0') return nullptr;
  // Lookups always see the unified name: lower-case, with a strip-domain suffix removed. Cache
  // keys and hosts-file matches rely on this.
  char *unified = unifyOfficialName(name);
  if (unified == nullptr) {
    vek::ns::settings().lastEai = EAI_MEMORY;
    return nullptr;
  }
  struct addrinfo *ai = nullptr;
  try {
    ai = vek::ns::get_ai(unified, flags);
  } catch (const std::bad_alloc &) {
    vek::ns::log(LOG_ERR, "%s: h_addEnt_() failed", "ns_getAddrinfoByNameEx_");
    vek::ns::settings().lastEai = EAI_MEMORY;
    ai = nullptr;
  }
  // Debug output only for non-empty answers and only with the communication log class on.
  if (ai != nullptr && (vek::ns::log_class() & LC_COMM)) vek::ns::dump_answer(unified, ai);
  std::free(unified);
  return ai;
}

char *ns_getHostNameByName_(const char *name, char *buf, int bufLen) {
  if (name == nullptr || *name == '\0' || buf == nullptr || bufLen <= 0) return nullptr;
  if (vek::ns::settings().ignoreHostNameCheck) {
    std::snprintf(buf, static_cast<size_t>(bufLen), "%s", name);
    return buf;
  }
  struct addrinfo *ai = ns_getAddrinfoByName_(name);
  if (ai == nullptr) return nullptr;
  // The head carries the unified canonical name from order_addrinfo when any element had one.
  // Otherwise the caller's name is unified here.
  if (ai->ai_canonname != nullptr) {
    std::snprintf(buf, static_cast<size_t>(bufLen), "%s", ai->ai_canonname);
  } else {
    char *unified = unifyOfficialName(name);
    std::snprintf(buf, static_cast<size_t>(bufLen), "%s", unified != nullptr ? unified : name);
    std::free(unified);
  }
  ns_freeaddrinfo(ai);
  return buf;
}

char *ns_getHostNameBySockaddr_(const struct sockaddr *addr, char *buf, int bufLen) {
  if (addr == nullptr || buf == nullptr || bufLen <= 0) return nullptr;
  if (addr->sa_family != AF_INET && addr->sa_family != AF_INET6) return nullptr;
  try {
    std::string name;
    // Cached and hosts-file names are used as stored. Only a resolver name is unified here.
    if (const char *cached = vek::ns::cached_address_name(addr)) name = cached;
    if (name.empty()) name = vek::ns::hosts_file_reverse(vek::ns::hosts_path(), addr);
    if (name.empty()) {
      name = vek::ns::system_reverse(addr);
      if (name.empty()) return nullptr;
      char *unified = unifyOfficialName(name.c_str());
      if (unified == nullptr) return nullptr;
      name = unified;
      std::free(unified);
      // Only resolver answers are remembered, so the next reverse lookup of this address is served
      // from the address cache.
      if (!vek::ns::settings().cacheDisabled) vek::ns::remember_address(addr, name.c_str());
    }
    std::snprintf(buf, static_cast<size_t>(bufLen), "%s", name.c_str());
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  return buf;
}

struct addrinfo *ns_getAddrinfoBySockaddr_(const struct sockaddr *addr) {
  char name[NS_MAXHOSTNAMELEN + 1];
  // The buffer holds the longest stored name plus the terminator.
  if (ns_getHostNameBySockaddr_(addr, name, sizeof name) == nullptr) return nullptr;
  return vek::ns::new_addrinfo(addr, sockaddr_size(addr), SOCK_STREAM, name);
}

const char *vk_getmyhostname2(void) {
  static char virtualName[NS_MAXHOSTNAMELEN + 1];
  // Read on every call and never remembered, so changing the variable takes effect at once.
  if (const char *v = std::getenv("VIRTUAL_HOSTNAME"); v != nullptr && *v != '\0') {
    std::snprintf(virtualName, sizeof virtualName, "%s", v);
    return virtualName;
  }
  if (vek::ns::g_myHostName[0] != '\0') return vek::ns::g_myHostName;
  char system[NS_MAXHOSTNAMELEN + 1] = "";
  // One byte short of the buffer, so the zero-filled last byte keeps the name terminated even when
  // gethostname truncates.
  if (vk_env()->gethostname(system, sizeof system - 1) != 0 || system[0] == '\0') return nullptr;
  if (ns_getHostNameByName_(system, vek::ns::g_myHostName, sizeof vek::ns::g_myHostName) == nullptr) {
    // A failed resolution is not remembered; the next call tries again.
    vek::ns::g_myHostName[0] = '\0';
    return nullptr;
  }
  return vek::ns::g_myHostName;
}

int ns_getLastEAI_(void) { return vek::ns::settings().lastEai; }

int equalHost_(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return 0;
  const size_t la = std::strlen(a);
  const size_t lb = std::strlen(b);
  const size_t n = la < lb ? la : lb;
  if (strncasecmp(a, b, n) != 0) return 0;
  // The shorter name must end where the longer one has "." or also ends. "host" against "hostA"
  // sees 'A' and fails; "hostA" against "HOSTA.example.com" sees '.' and matches; equal lengths
  // compare b[n], which is '\0'.
  const char next = la > lb ? a[n] : b[n];
  return next == '\0' || next == '.' ? 1 : 0;
}

char *unifyOfficialName(const char *name) {
  if (name == nullptr) return nullptr;
  size_t len = std::strlen(name);
  for (const std::string &suffix : vek::ns::settings().stripDomains) {
    // Suffixes are tried in configured order and only the first match is cut. A name no longer
    // than the suffix is kept whole, so len stays above 0 after cutting.
    if (len <= suffix.size() || strcasecmp(name + len - suffix.size(), suffix.c_str()) != 0) continue;
    len -= suffix.size();
    // With suffix "example.com", "HostA.Example.COM" (17 characters) drops to 6 and then to 5
    // here, giving "hosta".
    if (name[len - 1] == '.') --len;
    break;
  }
  char *out = static_cast<char *>(std::malloc(len + 1));
  if (out == nullptr) return nullptr;
  for (size_t i = 0; i < len; ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  out[len] = '\0';
  return out;
}

}  // extern "C"

namespace vek::ns_testing {

void Reset() {
  // The resolver child is stopped before the caches and files go, and the settings are rebuilt
  // last. Replacing them also clears initialised, so ns_init_ takes parameters again.
  vek::ns::stop_resolver_child();
  vek::ns::clear_caches();
  vek::ns::clear_files();
  vek::ns::forget_families();
  vek::ns::settings() = vek::ns::Settings();
  vek::ns::g_myHostName[0] = '\0';
  setNsLogClass_(0);
}

}  // namespace vek::ns_testing
