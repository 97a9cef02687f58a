#ifndef VEK_BASE_RUNTIME_NAME_SERVICE_INTERNAL_H
#define VEK_BASE_RUNTIME_NAME_SERVICE_INTERNAL_H

// Pieces shared by the files of the name service (name_service.cc,
// host_cache.cc, hosts_file.cc, resolver_child.cc, sockaddr.cc). Not part of
// the library's interface.

#include <netdb.h>
#include <sys/socket.h>
#include <time.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/hash_table.h"
#include "base/runtime/name_service.h"

namespace vek::ns {

constexpr int kDefaultPositiveTtl = 86400;
constexpr int kDefaultNegativeTtl = 60;
constexpr int kCacheSize = 5120;  // requested size of both hash tables

// Source of a host record.
enum Source { kFromResolver = 0, kFromHostsFile = 1, kFromRegHosts = 2 };

struct PreferredNet {
  std::string address;  // text before the "/", at most 46 characters
  int prefix = 0;
  struct sockaddr_storage addr {};
};

// The process-wide settings, filled by ns_init_ and the ns_set* switches.
struct Settings {
  bool initialised = false;
  std::string hostsDir;
  int positiveTtl = kDefaultPositiveTtl;
  int negativeTtl = kDefaultNegativeTtl;
  bool cacheDisabled = false;
  bool dhcp = false;
  std::vector<std::string> stripDomains;
  bool preferIpv6 = false;
  std::vector<PreferredNet> preferredNets;
  nsLogHook logHook = nullptr;
  std::string shareDir;
  bool regHostCache = false;
  bool regFloatHosts = false;
  bool confFromDaemon = false;
  std::string tempDir;
  bool dnsCacheDisabled = true;
  bool ipv6 = false;
  bool daemon = false;
  int lookupTimeoutMs = -1;
  bool ignoreHostNameCheck = false;
  std::string p4RegHostsName;
  int (*hostAttr)(const char *name) = nullptr;
  int lastEai = 0;
};
Settings &settings();

// Logs through the settings' hook (nothing without one).
void log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The service's debug class word (LC_* bits).
unsigned int log_class();

// ---- address lists (the service's own allocation) ----
// One element: the address (len bytes) and a copy of canon (may be null).
struct addrinfo *new_addrinfo(const struct sockaddr *addr, socklen_t len, int socktype,
                              const char *canon);
// A copy of a whole list; null when memory runs out (nothing leaks).
struct addrinfo *dup_addrinfo(const struct addrinfo *ai);
// Orders a list (preferred networks, then family) and moves the first
// canonical name to the head, unified.
void order_addrinfo(struct addrinfo **ai);
// Parses "addr/prefix" items; false (and nothing kept) when one is invalid.
bool parse_preferred_networks(const char *text, std::vector<PreferredNet> *out);

// ---- host cache (host_cache.cc) ----
struct HostRecord {
  std::string name;
  time_t stamp = 0;
  struct addrinfo *ai = nullptr;  // null for a negative record
  int flags = 0;
  int eai = 0;
  int source = kFromResolver;
};
struct HostEntry {
  std::vector<HostRecord> records;
};
// The host cache and the address cache; created on first use (null when
// memory ran out).
hTab *host_cache();
hTab *addr_cache();
// The entry for a short name, created when missing; null on memory failure
// (logged).
HostEntry *host_entry(const std::string &shortName);
// Adds addr under name (unified) as a hosts-file (or DNS cache file) record.
void add_file_record(const std::string &name, const struct sockaddr *addr, socklen_t len,
                     const std::string &official, int source);
// Stores the official name of an address in the address cache.
void remember_address(const struct sockaddr *addr, const char *official);
// The address cache's official name for addr, or null.
const char *cached_address_name(const struct sockaddr *addr);
// Address cache key ("_ADDR_=..."), "" for other families.
std::string address_key(const struct sockaddr *addr);
// Drops both caches and their contents.
void clear_caches();

// ---- files (hosts_file.cc) ----
// A parsed name range "prefix[items]".
struct NameRange {
  std::string prefix;
  std::string items;  // text between the brackets
};
// Checks and splits a range name; false for a plain or malformed name
// (malformed ones are logged).
bool parse_range(std::string_view name, NameRange *range, bool logErrors);
// Whether name lies in the range.
bool range_contains(const NameRange &range, std::string_view name);
// Loads a hosts-format file into the host cache with the given source.
void load_hosts_file(const std::string &path, int source);
// Looks name up directly in the hosts file (cache disabled, or a range line).
struct addrinfo *hosts_file_lookup(const std::string &path, const char *name);
// A range line of the loaded hosts file containing name, as an address list.
struct addrinfo *loaded_range_lookup(const char *name);
// The official name of an address in the hosts file, or "".
std::string hosts_file_reverse(const std::string &path, const struct sockaddr *addr);
// Registered-hosts cache file: a list for name, or null; whether the file
// changed since it was last read.
struct addrinfo *reg_hosts_lookup(const char *name);
bool reg_hosts_changed();
void clear_files();

// ---- resolver (resolver_child.cc) ----
// Resolves name with the system resolver (through the child when a time-out
// is set). Sets *eai. The list is the service's own.
struct addrinfo *system_resolve(const char *name, int *eai);
// The name of an address from the system resolver, or "".
std::string system_reverse(const struct sockaddr *addr);
void stop_resolver_child();

// Forgets the family availability answers (sockaddr.cc).
void forget_families();

}  // namespace vek::ns

#endif
