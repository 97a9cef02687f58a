// The cluster's hosts file, the DNS cache file (same format), name ranges
// such as "node[1-100]", and the registered-hosts cache file.
//
// Hosts format: lines of at most 1023 characters; "#" starts a comment;
// blank- or tab-separated fields: an address, the official name, aliases.
#include <netdb.h>
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/runtime/name_service_internal.h"
#include "base/runtime/vklog.h"

namespace vek::ns {

namespace {

// Lines are read into a kMaxLine + 2 buffer, which holds a full line, its newline and the
// terminating NUL.
constexpr size_t kMaxLine = 1023;

// Lets File close the stream on every return path of the readers.
struct FileCloser {
  void operator()(FILE *fp) const { std::fclose(fp); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// One line of a hosts-format file, split.
struct HostsLine {
  struct sockaddr_storage addr {};
  socklen_t len = 0;
  std::vector<std::string> names;  // official name first
};

// A range line of the loaded hosts file.
struct RangeLine {
  // Holds the range parsed by parse_range, together with the address of its line.
  NameRange range;
  struct sockaddr_storage addr {};
  socklen_t len = 0;
};
// Filled by load_hosts_file and searched by loaded_range_lookup; emptied only by clear_files.
std::vector<RangeLine> g_rangeLines;

// The registered-hosts map and the modification time it was read at.
struct RegHosts {
  // loaded is false until the path has been chosen once. clear_files resets it, so the next
  // refresh chooses the path again.
  bool loaded = false;
  std::string path;
  // A zero mtime means nothing has been read yet, or the file was missing at the last check.
  struct timespec mtime {};
  std::vector<std::pair<std::string, std::string>> entries;  // unified name, "address\tthird"
};
RegHosts g_regHosts;

// Accepts only numeric address text and sets *len from the parsed address family.
bool numeric_address(const std::string &text, struct sockaddr_storage *out, socklen_t *len) {
  auto *addr = reinterpret_cast<struct sockaddr *>(out);
  if (sockaddr_pton(text.c_str(), addr) != 0) return false;
  *len = sockaddr_size(addr);
  return true;
}

// Cuts the text at the first '#' or newline and splits it on blanks, tabs and carriage returns.
// The buffer is modified in place.
std::vector<std::string> fields_of(char *line) {
  std::vector<std::string> out;
  line[std::strcspn(line, "#\n")] = '\0';
  for (char *save = nullptr, *tok = strtok_r(line, " \t\r", &save); tok != nullptr;
       tok = strtok_r(nullptr, " \t\r", &save)) {
    out.emplace_back(tok);
  }
  return out;
}

// Reads the next line of at most kMaxLine characters; the rest of a longer
// line is dropped. False at end of file.
bool next_line(FILE *fp, char *buf, size_t size) {
  // A line longer than the buffer comes back truncated. The rest of it is read and dropped, so the
  // next call starts on a new line.
  if (std::fgets(buf, static_cast<int>(size), fp) == nullptr) return false;
  // At end of file there is nothing left to drain, so a last line without a newline is returned as
  // it stands.
  if (std::strchr(buf, '\n') == nullptr && !std::feof(fp)) {
    int c;
    while ((c = std::fgetc(fp)) != EOF && c != '\n') {
    }
  }
  return true;
}

// Calls f for every usable line of a hosts-format file.
template <typename F>
void for_each_line(const std::string &path, F f) {
  // An empty path reads nothing.
  if (path.empty()) return;
  File fp(std::fopen(path.c_str(), "r"));
  if (!fp) {
    if (log_class() & LC_COMM) log(LOG_DEBUG, "%s: cannot open <%s>: %m", "ns_readHostsFile", path.c_str());
    return;
  }
  char buf[kMaxLine + 2];
  while (next_line(fp.get(), buf, sizeof buf)) {
    std::vector<std::string> fields = fields_of(buf);
    // Lines with fewer than two fields, or with a first field that is not a numeric address, are
    // skipped silently.
    if (fields.size() < 2) continue;
    HostsLine line;
    if (!numeric_address(fields[0], &line.addr, &line.len)) continue;
    line.names.assign(fields.begin() + 1, fields.end());
    for (std::string &n : line.names) {
      // Each name is stored in its unified form. If unification fails, the rest of the file is
      // abandoned.
      char *u = unifyOfficialName(n.c_str());
      if (u == nullptr) return;
      n = u;
      std::free(u);
    }
    // f returns false to stop reading early.
    if (!f(line)) return;
  }
}

const sockaddr *sa(const sockaddr_storage &ss) { return reinterpret_cast<const sockaddr *>(&ss); }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Value of a decimal text of at most 18 digits after leading zeros.
bool number_of(std::string_view s, unsigned long long *v) {
  // Leading zeros are dropped before the length check, so "0000000000000000000007" gives 7.
  // Eighteen digits stay below 10^18, which fits an unsigned long long.
  if (!all_digits(s)) return false;
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  if (s.size() > 18) return false;
  *v = 0;
  for (char c : s) *v = *v * 10 + static_cast<unsigned>(c - '0');
  return true;
}

// The first matching case wins. With floating hosts and an existing share directory, the cache is
// directly in that directory. With the host cache on, floating hosts off and a registered-hosts
// name set, it is under that name's "orn" subdirectory. Otherwise, with either option on, it is
// beside the hosts directory. With both options off, the path stays empty and lookups find
// nothing.
void load_reg_hosts_path() {
  const Settings &s = settings();
  g_regHosts.path.clear();
  struct stat st {};
  if (s.regFloatHosts && !s.shareDir.empty() && stat(s.shareDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    g_regHosts.path = s.shareDir + "/" + "reghostscache";
  } else if (s.regHostCache && !s.regFloatHosts && !s.p4RegHostsName.empty()) {
    g_regHosts.path = s.shareDir + "/" + s.p4RegHostsName + "/" + "orn" + "/" + "reghostscache";
  } else if (s.regHostCache || s.regFloatHosts) {
    g_regHosts.path = s.hostsDir + "/" + ".." + "/" + "reghostscache";
  }
}

// Re-reads the registered-hosts file when its modification time changed.
void refresh_reg_hosts() {
  if (!g_regHosts.loaded) {
    load_reg_hosts_path();
    g_regHosts.loaded = true;
  }
  if (g_regHosts.path.empty()) return;
  struct stat st {};
  // A missing file empties the map and zeroes mtime, so reg_hosts_changed reports no change until
  // the file appears again.
  if (stat(g_regHosts.path.c_str(), &st) != 0) {
    g_regHosts.entries.clear();
    g_regHosts.mtime = {};
    return;
  }
  // The file is re-read only when its modification time differs in seconds or nanoseconds.
  if (st.st_mtim.tv_sec == g_regHosts.mtime.tv_sec && st.st_mtim.tv_nsec == g_regHosts.mtime.tv_nsec) return;
  g_regHosts.mtime = st.st_mtim;
  g_regHosts.entries.clear();
  File fp(std::fopen(g_regHosts.path.c_str(), "r"));
  if (!fp) return;
  char buf[kMaxLine + 2];
  while (next_line(fp.get(), buf, sizeof buf)) {
    std::vector<std::string> f = fields_of(buf);
    if (f.size() < 2) continue;
    char *u = unifyOfficialName(f[0].c_str());
    if (u == nullptr) return;
    std::string data = f[1];
    // The second field is the address, and a third field is kept after a tab. reg_hosts_lookup
    // reads the address back as the text before that tab.
    if (f.size() > 2) data += "\t" + f[2];
    g_regHosts.entries.emplace_back(u, std::move(data));
    std::free(u);
  }
}

}  // namespace

// The name must be a non-empty prefix followed by one bracketed list that ends the name. The
// list's items are separated by commas, and each item is a number, a letter, or a lo-hi pair of
// either kind. Only errors are logged when logErrors is set; the missing-bracket case is logged
// only under the trace class as well. On success the prefix and the list text are stored, and the
// list is not expanded.
bool parse_range(std::string_view name, NameRange *range, bool logErrors) {
  const std::string text(name);
  const size_t open = name.find('[');
  if (open == std::string_view::npos) {
    if (logErrors && (log_class() & LC_TRACE)) {
      log(LOG_DEBUG, "%s: %s does not contain [, skip the syntax check.", "isValidRange", text.c_str());
    }
    return false;
  }
  if (open == 0) {
    if (logErrors) log(LOG_ERR, "%s: %s does not contain a name", "isValidRange", text.c_str());
    return false;
  }
  const size_t close = name.find(']', open);
  // The first ']' after the '[' must be the last character, with no second '[' and no ']' in the
  // prefix: "n[1]x" and "n[1][2]" both fail.
  if (close == std::string_view::npos || close != name.size() - 1 ||
      name.find('[', open + 1) != std::string_view::npos || name.substr(0, open).find(']') != std::string_view::npos) {
    if (logErrors) log(LOG_ERR, "%s: [] do not match in %s", "isValidRange", text.c_str());
    return false;
  }
  std::string_view items = name.substr(open + 1, close - open - 1);
  if (items.empty()) {
    if (logErrors) log(LOG_ERR, "%s: %s contains NULL range specification", "isValidRange", text.c_str());
    return false;
  }
  bool digits = false;
  bool letters = false;
  std::string_view rest = items;
  while (true) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    const size_t dash = item.find('-');
    std::string_view lo = item.substr(0, dash);
    std::string_view hi = dash == std::string_view::npos ? lo : item.substr(dash + 1);
    unsigned long long a = 0;
    unsigned long long b = 0;
    if (number_of(lo, &a) && number_of(hi, &b)) {
      digits = true;
    } else if (lo.size() == 1 && hi.size() == 1 && std::isalpha(static_cast<unsigned char>(lo[0])) &&
               std::isalpha(static_cast<unsigned char>(hi[0]))) {
      letters = true;
    } else if (all_digits(lo) != all_digits(hi) && !lo.empty() && !hi.empty()) {
      digits = letters = true;
    } else {
      if (logErrors) log(LOG_ERR, "%s: [] do not match in %s", "isValidRange", text.c_str());
      return false;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (digits && letters) {
    if (logErrors) log(LOG_ERR, "%s: %s Cannot mix digital and alphabetical indices", "isValidRange", text.c_str());
    return false;
  }
  range->prefix.assign(name.substr(0, open));
  range->items.assign(items);
  return true;
}

// The name must be longer than the prefix and start with it, compared without regard to case. What
// follows must be one number or a single letter. With range prefix "node" and items "1-3,x",
// "NODE02" matches because 2 lies within 1 to 3. "node" alone does not match, and neither does
// "node4".
bool range_contains(const NameRange &range, std::string_view name) {
  if (name.size() <= range.prefix.size() || strncasecmp(name.data(), range.prefix.c_str(), range.prefix.size()) != 0) {
    return false;
  }
  std::string_view rest = name.substr(range.prefix.size());
  unsigned long long value = 0;
  const bool numeric = number_of(rest, &value);
  const bool letter = rest.size() == 1 && std::isalpha(static_cast<unsigned char>(rest[0]));
  if (!numeric && !letter) return false;
  std::string_view items = range.items;
  while (true) {
    const size_t comma = items.find(',');
    std::string_view item = items.substr(0, comma);
    const size_t dash = item.find('-');
    std::string_view lo = item.substr(0, dash);
    std::string_view hi = dash == std::string_view::npos ? lo : item.substr(dash + 1);
    unsigned long long a = 0;
    unsigned long long b = 0;
    if (numeric && number_of(lo, &a) && number_of(hi, &b) && a <= value && value <= b) return true;
    if (letter && lo.size() == 1 && hi.size() == 1) {
      // Letters are compared in lower case, so "nodeB" lies within a "node[a-c]" range.
      const int c = std::tolower(static_cast<unsigned char>(rest[0]));
      if (std::tolower(static_cast<unsigned char>(lo[0])) <= c && c <= std::tolower(static_cast<unsigned char>(hi[0]))) {
        return true;
      }
    }
    if (comma == std::string_view::npos) return false;
    items.remove_prefix(comma + 1);
  }
}

// Each name of a line is stored as a file record pointing at the line's official name. A bracketed
// name is kept as a range only for the hosts file proper and is otherwise dropped. The address is
// remembered under the official name unless that name is itself a range.
void load_hosts_file(const std::string &path, int source) {
  for_each_line(path, [source](const HostsLine &line) {
    const std::string &official = line.names.front();
    for (const std::string &name : line.names) {
      NameRange range;
      if (name.find('[') != std::string::npos) {
        // Ranges are matched at lookup time instead of being expanded: a
        // line such as "n[1-99999999]" must not fill the memory.
        if (source == kFromHostsFile && parse_range(name, &range, true)) {
          RangeLine r;
          r.range = std::move(range);
          r.addr = line.addr;
          r.len = line.len;
          g_rangeLines.push_back(std::move(r));
        }
        continue;
      }
      add_file_record(name, sa(line.addr), line.len, official, source);
    }
    if (official.find('[') == std::string::npos) remember_address(sa(line.addr), official.c_str());
    return true;
  });
}

// Every loaded range that contains the name adds one node, in load order. The queried name is the
// canonical name of the first node only. An allocation failure stops the search and returns the
// nodes built so far.
struct addrinfo *loaded_range_lookup(const char *name) {
  struct addrinfo *head = nullptr;
  struct addrinfo **tail = &head;
  for (const RangeLine &r : g_rangeLines) {
    if (!range_contains(r.range, name)) continue;
    struct addrinfo *ai = new_addrinfo(sa(r.addr), r.len, SOCK_STREAM, head == nullptr ? name : nullptr);
    if (ai == nullptr) break;
    *tail = ai;
    tail = &ai->ai_next;
  }
  return head;
}

// Reads the file again on each call, with no cache. Each line matches on its first name that is
// either a range containing the queried name or equal to it. A range match, or a plain match on a
// line whose official name is a range, gives the queried name as the canonical name; any other
// match gives the official name. If a node cannot be made, everything built so far is freed and
// null is returned.
struct addrinfo *hosts_file_lookup(const std::string &path, const char *name) {
  struct addrinfo *head = nullptr;
  struct addrinfo **tail = &head;
  bool failed = false;
  for_each_line(path, [&](const HostsLine &line) {
    const char *canon = nullptr;
    std::string generated;
    for (const std::string &n : line.names) {
      NameRange range;
      if (n.find('[') != std::string::npos) {
        if (parse_range(n, &range, false) && range_contains(range, name)) {
          generated = name;
          canon = generated.c_str();
          break;
        }
      } else if (equalHost_(n.c_str(), name)) {
        canon = line.names.front().c_str();
        if (line.names.front().find('[') != std::string::npos) canon = name;
        break;
      }
    }
    if (canon == nullptr) return true;
    struct addrinfo *ai = new_addrinfo(sa(line.addr), line.len, SOCK_STREAM, head == nullptr ? canon : nullptr);
    if (ai == nullptr) {
      failed = true;
      return false;
    }
    *tail = ai;
    tail = &ai->ai_next;
    return true;
  });
  if (failed) {
    log(LOG_ERR, "%s: dupAddrinfo() failed", "getAi");
    ns_freeaddrinfo(head);
    return nullptr;
  }
  return head;
}

// Returns the official name of the first line whose address equals addr, skipping lines whose
// official name is a range. The result is an empty string when no line matches.
std::string hosts_file_reverse(const std::string &path, const struct sockaddr *addr) {
  std::string found;
  for_each_line(path, [&](const HostsLine &line) {
    if (sockaddr_cmpaddr2(sa(line.addr), addr) != 0 || line.names.front().find('[') != std::string::npos) return true;
    found = line.names.front();
    return false;
  });
  return found;
}

// Refreshes the map first, then looks for an exact match on the stored unified name. The first
// match decides, and an address that does not parse yields null without trying later entries.
struct addrinfo *reg_hosts_lookup(const char *name) {
  refresh_reg_hosts();
  for (const auto &[host, data] : g_regHosts.entries) {
    if (host != name) continue;
    struct sockaddr_storage ss {};
    socklen_t len = 0;
    if (!numeric_address(data.substr(0, data.find('\t')), &ss, &len)) return nullptr;
    return new_addrinfo(sa(ss), len, SOCK_STREAM, host.c_str());
  }
  return nullptr;
}

// Checks the file without reading it. A missing file counts as a change only if an mtime was
// recorded before. The path is empty until refresh_reg_hosts has chosen it once, so before that
// this returns false.
bool reg_hosts_changed() {
  if (g_regHosts.path.empty()) return false;
  struct stat st {};
  if (stat(g_regHosts.path.c_str(), &st) != 0) return g_regHosts.mtime.tv_sec != 0;
  return st.st_mtim.tv_sec != g_regHosts.mtime.tv_sec || st.st_mtim.tv_nsec != g_regHosts.mtime.tv_nsec;
}

// Also forgets the chosen registered-hosts path, so the settings are consulted again on the next
// lookup.
void clear_files() {
  g_rangeLines.clear();
  g_regHosts = RegHosts();
}

}  // namespace vek::ns
