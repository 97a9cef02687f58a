// The host cache (short host name -> host records) and the address cache
// (address key -> official name). Both are created on first use and kept
// for the process.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/runtime/name_service_internal.h"
#include "base/runtime/vk_env.h"
#include "base/runtime/vklog.h"

namespace vek::ns {

namespace {

// Both tables start zero-initialized, and ready() builds each one on first use. clear_caches()
// frees them and resets them to this same starting state.
hTab g_hostCache = {};
hTab g_addrCache = {};

// Cleans up a host cache entry: it frees every record's addrinfo chain before deleting the
// HostEntry itself.
void free_entry(void *data) {
  auto *entry = static_cast<HostEntry *>(data);
  for (HostRecord &r : entry->records) ns_freeaddrinfo(r.ai);
  delete entry;
}

// Tries to initialize the table if it is not ready. It returns null if the table is still not
// ready afterwards, so every caller must check for null.
hTab *ready(hTab *tab) {
  if (!h_tabReady_(tab)) h_initTab_(tab, kCacheSize);
  return h_tabReady_(tab) ? tab : nullptr;
}

}  // namespace

hTab *host_cache() { return ready(&g_hostCache); }
hTab *addr_cache() { return ready(&g_addrCache); }

HostEntry *host_entry(const std::string &shortName) {
  hTab *tab = host_cache();
  hEnt *ent = tab != nullptr ? h_addEnt_(tab, shortName.c_str(), nullptr) : nullptr;
  if (ent == nullptr) {
    log(LOG_ERR, "%s: h_addEnt_() failed", "getAi");
    return nullptr;
  }
  // A null entryData marks an entry with no data yet. If the HostEntry cannot be allocated, the
  // entry is removed so that no entry is left without data.
  if (ent->entryData == nullptr) {
    ent->entryData = new (std::nothrow) HostEntry;
    if (ent->entryData == nullptr) {
      log(LOG_ERR, "%s: h_addEnt_() failed", "getAi");
      h_rmEnt_(tab, ent);
      return nullptr;
    }
  }
  return static_cast<HostEntry *>(ent->entryData);
}

void add_file_record(const std::string &name, const struct sockaddr *addr, socklen_t len,
                     const std::string &official, int source) {
  // name is unified already; unifying it again could cut a second suffix.
  const std::string key = name.substr(0, name.find('.'));
  HostEntry *entry = host_entry(key);
  if (entry == nullptr) return;
  // Held here until a record owns it: copying the name below may throw.
  std::unique_ptr<struct addrinfo, void (*)(struct addrinfo *)> ai(
      new_addrinfo(addr, len, SOCK_STREAM, official.c_str()), ns_freeaddrinfo);
  if (ai == nullptr) {
    log(LOG_ERR, "%s: dupAddrinfo() failed", "getAi");
    return;
  }
  // A record takes the new address only if its full name and its source both match. So "n1.a" and
  // "n1.b" share the entry for "n1" but keep separate records.
  for (HostRecord &r : entry->records) {
    if (r.name != name || r.source != source || r.ai == nullptr) continue;
    // A further address of the same name (another line): appended, once.
    struct addrinfo **tail = &r.ai;
    for (; *tail != nullptr; tail = &(*tail)->ai_next) {
      // An address already in the chain is dropped, and ai's deleter frees it on return.
      if (sockaddr_cmpaddr((*tail)->ai_addr, addr) == 0) return;
    }
    // Only the head of a chain keeps a canonical name.
    std::free(ai->ai_canonname);
    ai->ai_canonname = nullptr;
    *tail = ai.release();
    return;
  }
  HostRecord rec;
  rec.name = name;
  rec.stamp = vk_env()->now();
  rec.source = source;
  // The record is moved in before it takes ai, so if push_back throws, ai is still freed by the
  // unique_ptr.
  entry->records.push_back(std::move(rec));
  entry->records.back().ai = ai.release();
}

std::string address_key(const struct sockaddr *addr) {
  char key[96];
  if (addr == nullptr) return "";
  // IPv4 keys use the raw s_addr value. IPv4-mapped IPv6 addresses are turned into the same key,
  // so both forms share one entry. Any other family gives an empty key, which callers treat as no
  // key.
  if (addr->sa_family == AF_INET) {
    std::snprintf(key, sizeof key, "_ADDR_=%u",
                  static_cast<unsigned>(reinterpret_cast<const sockaddr_in *>(addr)->sin_addr.s_addr));
    return key;
  }
  if (addr->sa_family == AF_INET6) {
    const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(addr);
    struct sockaddr_in v4 {};
    if (convertFromIPv4MappedIPv6(sin6, &v4) == 0) return address_key(reinterpret_cast<const sockaddr *>(&v4));
    unsigned w[4];
    std::memcpy(w, &sin6->sin6_addr, sizeof w);
    std::snprintf(key, sizeof key, "_ADDR_=%u %u %u %u", w[0], w[1], w[2], w[3]);
    return key;
  }
  return "";
}

void remember_address(const struct sockaddr *addr, const char *official) {
  hTab *tab = addr_cache();
  const std::string key = address_key(addr);
  if (tab == nullptr || key.empty() || official == nullptr) return;
  hEnt *ent = h_addEnt_(tab, key.c_str(), nullptr);
  if (ent == nullptr) {
    log(LOG_ERR, "%s: h_addEnt_() failed", "getAi");
    return;
  }
  char *copy = strdup(official);
  if (copy == nullptr) return;
  // A later name for the same key replaces the earlier one. If strdup fails, the old name stays.
  std::free(ent->entryData);
  ent->entryData = copy;
}

const char *cached_address_name(const struct sockaddr *addr) {
  // This lookup never builds the table. The returned string belongs to the cache and stays valid
  // until clear_caches or a later remember_address for the same key.
  if (!h_tabReady_(&g_addrCache)) return nullptr;
  const std::string key = address_key(addr);
  hEnt *ent = key.empty() ? nullptr : h_getEnt_(&g_addrCache, key.c_str());
  return ent != nullptr ? static_cast<const char *>(ent->entryData) : nullptr;
}

void clear_caches() {
  if (h_tabReady_(&g_hostCache)) h_freeTab_(&g_hostCache, free_entry);
  if (h_tabReady_(&g_addrCache)) h_freeTab_(&g_addrCache, nullptr);
  g_hostCache = hTab{};
  g_addrCache = hTab{};
}

}  // namespace vek::ns
