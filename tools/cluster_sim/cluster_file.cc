// Reading a cluster file: JSON syntax through nlohmann-json, then every field
// checked for presence, type and range. A problem is reported with the
// field's path and the line where the field (or, for a missing one, its
// enclosing object) starts.
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <arpa/inet.h>
#include <nlohmann/json.hpp>

#include "tools/cluster_sim/cluster_model.h"
#include "tools/cluster_sim/json_lines.h"

namespace vek_sim {
namespace {

using nlohmann::json;

// Thrown inside this file only; load_cluster_text turns it into a message.
struct FieldError {
  std::string ptr;   // JSON pointer of the field, for the line lookup
  std::string disp;  // the field as the user reads it: pools[0].name
  // The complaint printed after the field name, such as "missing" or "expected a string".
  std::string what;
};

// A value and where it sits in the file.
struct Node {
  // A reference into the parsed document, so a Node must not outlive the json it came from.
  const json &j;
  std::string ptr;
  std::string disp;

  [[noreturn]] void fail(const std::string &what) const { throw FieldError{ptr, disp, what}; }

  // False for a value that is not an object, so at() on a non-object reports the key as missing
  // and not as a type error.
  bool has(const char *key) const { return j.is_object() && j.contains(key); }

  Node at(const char *key) const {
    // The pointer stays the parent's, since a missing field has no line of its own, while the
    // display name is the child's.
    if (!has(key)) throw FieldError{ptr, join(key), "missing"};
    return Node{j.at(key), ptr + "/" + json_pointer_key(key), join(key)};
  }
  // Callers index only below array().size(); json::at would otherwise throw out_of_range, which
  // load_cluster_text catches as a json::exception.
  Node at(size_t i) const {
    return Node{j.at(i), ptr + "/" + std::to_string(i), disp + "[" + std::to_string(i) + "]"};
  }
  // The root has an empty display name, so paths read "pools", then "pools[0]", then
  // "pools[0].name".
  std::string join(const std::string &key) const { return disp.empty() ? key : disp + "." + key; }

  const json &object() const {
    if (!j.is_object()) fail("expected an object");
    return j;
  }
  const json &array() const {
    if (!j.is_array()) fail("expected an array");
    return j;
  }
  std::string text(size_t max_len = 4095) const {
    if (!j.is_string()) fail("expected a string");
    const std::string &s = j.get_ref<const std::string &>();
    if (s.size() > max_len) fail("longer than " + std::to_string(max_len) + " characters");
    if (s.find('\0') != std::string::npos) fail("holds a NUL character");
    return s;
  }
  // Both limits are inclusive.
  int integer(long lo = std::numeric_limits<int>::min(), long hi = std::numeric_limits<int>::max()) const {
    if (!j.is_number_integer()) fail("expected an integer");
    // The parser stores non-negative integers as unsigned; values above 2^40 are clamped to 2^40
    // first, which is above every hi used here, so 2^63 fails the range check and never wraps to a
    // negative long.
    const long v = j.is_number_unsigned() ? static_cast<long>(std::min<unsigned long>(j.get<unsigned long>(),
                                                                                      1UL << 40))
                                          : j.get<long>();
    if (v < lo || v > hi) fail("must be from " + std::to_string(lo) + " to " + std::to_string(hi));
    return static_cast<int>(v);
  }
  float number() const {
    if (!j.is_number()) fail("expected a number");
    const double v = j.get<double>();
    // Written so that a comparison false for NaN also rejects it; 1e39 fails because it is beyond
    // the largest float.
    if (!(v >= -std::numeric_limits<float>::max() && v <= std::numeric_limits<float>::max())) {
      fail("out of the range of a 32-bit float");
    }
    return static_cast<float>(v);
  }
};

// Rejects keys that the reader does not know, so that a misspelt field is
// reported instead of silently taking its default.
void only_keys(const Node &n, std::initializer_list<const char *> keys) {
  // object() checks the type before the loop starts; j.end() belongs to the same json value.
  for (auto it = n.object().begin(); it != n.j.end(); ++it) {
    bool known = false;
    for (const char *k : keys) known = known || it.key() == k;
    // The error points at the unknown key itself: an extra "nmae" in pools[0] is reported as
    // pools[0].nmae.
    if (!known) throw FieldError{n.ptr + "/" + json_pointer_key(it.key()), n.join(it.key()), "unknown field"};
  }
}

// Absent gives an empty string, but a present value of the wrong type still fails.
std::string opt_text(const Node &n, const char *key, size_t max_len = 4095) {
  return n.has(key) ? n.at(key).text(max_len) : std::string();
}
int opt_int(const Node &n, const char *key, int def, long lo = std::numeric_limits<int>::min(),
            long hi = std::numeric_limits<int>::max()) {
  // def is returned as is when the key is absent, without any range check.
  return n.has(key) ? n.at(key).integer(lo, hi) : def;
}

bool opt_bool(const Node &n, const char *key) {
  if (!n.has(key)) return false;
  const Node b = n.at(key);
  if (!b.j.is_boolean()) b.fail("expected true or false");
  return b.j.get<bool>();
}

std::vector<std::string> text_list(const Node &n, size_t max_len = 4095) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n.array().size(); ++i) out.push_back(n.at(i).text(max_len));
  return out;
}

// A name from a fixed list, or its number.
int enum_value(const Node &n, const std::vector<std::string> &names, int first) {
  // Names map to first plus their index, and integers are accepted in [first, first + size); pool
  // types start at 1, so "resource" gives 3, 4 gives 4, and 5 is refused.
  if (n.j.is_string()) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (n.j.get_ref<const std::string &>() == names[i]) return first + static_cast<int>(i);
    }
  } else if (n.j.is_number_integer()) {
    const long v = n.j.get<long>();
    if (v >= first && v < first + static_cast<long>(names.size())) return static_cast<int>(v);
  }
  std::string all;
  for (const auto &s : names) all += (all.empty() ? "" : ", ") + s;
  // The message lists every name and the numeric range; fail never returns, so no return follows
  // it.
  n.fail("expected one of " + all + " (or " + std::to_string(first) + " to " +
         std::to_string(first + static_cast<int>(names.size()) - 1) + ")");
}

Goal read_goal(const Node &n) {
  only_keys(n, {"type", "window", "state", "config", "actual", "optimum", "min_config"});
  Goal g;
  g.type = enum_value(n.at("type"), {"deadline", "velocity", "throughput", "guarantee"}, 0);
  g.window = opt_text(n, "window");
  // state defaults to 1 and must be from 0 to 31.
  g.state = opt_int(n, "state", 1, 0, 31);
  g.config = opt_int(n, "config", 0);
  g.actual = opt_int(n, "actual", 0);
  g.optimum = opt_int(n, "optimum", 0);
  g.min_config = opt_int(n, "min_config", 0);
  return g;
}

Control read_control(const Node &n) {
  only_keys(n, {"consumer", "max_host_idle_time", "int1", "int2", "orn_res_req", "ext"});
  Control c;
  c.consumer = n.at("consumer").text();
  c.max_host_idle_time = opt_int(n, "max_host_idle_time", 0);
  c.int1 = opt_int(n, "int1", 0);
  c.int2 = opt_int(n, "int2", 0);
  c.orn_res_req = opt_text(n, "orn_res_req");
  if (n.has("ext")) {
    const Node e = n.at("ext");
    only_keys(e, {"int1", "int2", "text"});
    c.ext_int1 = opt_int(e, "int1", 0);
    c.ext_int2 = opt_int(e, "int2", 0);
    c.ext_text = opt_text(e, "text");
  }
  return c;
}

ServiceClass read_class(const Node &n) {
  only_keys(n, {"name", "priority", "goals", "user_groups", "description", "control_action", "throughput",
                "counters", "control", "access_control", "auto_attach"});
  ServiceClass c;
  // A class name is required, at most 1023 characters long and not empty.
  c.name = n.at("name").text(1023);
  if (c.name.empty()) n.at("name").fail("must not be empty");
  c.priority = n.has("priority") ? n.at("priority").number() : 0;
  if (n.has("goals")) {
    const Node g = n.at("goals");
    for (size_t i = 0; i < g.array().size(); ++i) c.goals.push_back(read_goal(g.at(i)));
  }
  c.user_groups = opt_text(n, "user_groups");
  c.description = opt_text(n, "description");
  c.control_action = opt_text(n, "control_action");
  c.throughput = n.has("throughput") ? n.at("throughput").number() : 0;
  if (n.has("counters")) {
    const Node k = n.at("counters");
    // A shorter list fills only the first counters and leaves the rest as ServiceClass initializes
    // them.
    if (k.array().size() > c.counters.size()) k.fail("at most 14 counters");
    for (size_t i = 0; i < k.j.size(); ++i) c.counters[i] = k.at(i).integer();
  }
  if (n.has("control")) c.control = read_control(n.at("control"));
  c.access_control = opt_text(n, "access_control");
  c.auto_attach = opt_int(n, "auto_attach", 0);
  return c;
}

Consumer read_consumer(const Node &n) {
  only_keys(n, {"name", "alloc", "alloc_type", "guar_config", "guar_used", "total_used", "kvs"});
  Consumer c;
  c.name = n.at("name").text(1023);
  c.alloc = opt_int(n, "alloc", 0);
  c.alloc_type = opt_int(n, "alloc_type", 0);
  c.guar_config = opt_int(n, "guar_config", 0);
  c.guar_used = opt_int(n, "guar_used", 0);
  c.total_used = opt_int(n, "total_used", 0);
  if (n.has("kvs")) {
    // A list of [key, value] pairs: keys may repeat, and order matters.
    const Node kv = n.at("kvs");
    for (size_t i = 0; i < kv.array().size(); ++i) {
      const Node p = kv.at(i);
      if (p.array().size() != 2) p.fail("expected a [key, value] pair");
      // size_t{0} is needed because a plain 0 is also a null pointer constant, which would make
      // the call ambiguous with at(const char *); 1 has no such problem.
      c.kvs.emplace_back(p.at(size_t{0}).text(), p.at(1).text());
    }
  }
  return c;
}

std::vector<unsigned char> read_hex(const Node &n) {
  const std::string s = n.text(1 << 20);
  // Eight hex digits make a 4-byte word, so "0a0b0c0d" gives 4 bytes and a 6-digit string is
  // refused.
  if (s.size() % 8 != 0) n.fail("expected hexadecimal digits for whole 4-byte words");
  std::vector<unsigned char> out;
  // Two digits per byte with the high nibble first: "a0" gives 160; either letter case is
  // accepted.
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    for (size_t k = i; k < i + 2; ++k) {
      const char c = s[k];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        n.fail("expected hexadecimal digits for whole 4-byte words");
      }
    }
    out.push_back(static_cast<unsigned char>(v));
  }
  return out;
}

Pool read_pool(const Node &n) {
  only_keys(n, {"name", "extra_text1", "type", "resource", "slots_per_host", "status", "total", "free",
                "guar_config", "guar_free", "consumers", "extra_text2", "res_select", "hosts", "policies",
                "loan_duration", "loan_queues", "guar_hosts", "extra_pairs", "retain", "extension"});
  Pool p;
  p.name = n.at("name").text(1023);
  if (p.name.empty()) n.at("name").fail("must not be empty");
  p.extra_text1 = opt_text(n, "extra_text1");
  // Pool type names are numbered from 1, unlike goal types, which start at 0.
  p.type = enum_value(n.at("type"), {"slots", "hosts", "resource", "package"}, 1);
  p.resource = opt_text(n, "resource");
  p.slots_per_host = opt_int(n, "slots_per_host", 0);
  p.status = opt_int(n, "status", 0, 0, 7);
  p.total = opt_int(n, "total", 0);
  p.free = opt_int(n, "free", 0);
  p.guar_config = opt_int(n, "guar_config", 0);
  p.guar_free = opt_int(n, "guar_free", 0);
  if (n.has("consumers")) {
    const Node c = n.at("consumers");
    for (size_t i = 0; i < c.array().size(); ++i) p.consumers.push_back(read_consumer(c.at(i)));
  }
  p.extra_text2 = opt_text(n, "extra_text2");
  p.res_select = opt_text(n, "res_select");
  if (n.has("hosts")) p.hosts = text_list(n.at("hosts"), 1023);
  p.policies = opt_int(n, "policies", 0);
  p.loan_duration = opt_int(n, "loan_duration", 0);
  if (n.has("loan_queues")) p.loan_queues = text_list(n.at("loan_queues"), 1023);
  if (n.has("guar_hosts")) {
    const Node g = n.at("guar_hosts");
    for (size_t i = 0; i < g.array().size(); ++i) {
      const Node h = g.at(i);
      only_keys(h, {"host", "ints"});
      GuarHost gh;
      gh.host = h.at("host").text(1023);
      if (h.has("ints")) {
        const Node v = h.at("ints");
        if (v.array().size() > gh.ints.size()) v.fail("at most 5 numbers");
        // A shorter list leaves the remaining ints as GuarHost initializes them.
        for (size_t k = 0; k < v.j.size(); ++k) gh.ints[k] = v.at(k).integer();
      }
      p.guar_hosts.push_back(gh);
    }
  }
  if (n.has("extra_pairs")) {
    const Node e = n.at("extra_pairs");
    for (size_t i = 0; i < e.array().size(); ++i) {
      const Node pr = e.at(i);
      if (pr.array().size() != 2) pr.fail("expected a [name, number] pair");
      p.extra_pairs.emplace_back(pr.at(size_t{0}).text(), pr.at(1).integer());
    }
  }
  p.retain = opt_int(n, "retain", 0);
  if (n.has("extension")) p.extension = read_hex(n.at("extension"));
  return p;
}

Action action_of(const Node &n) {
  static const std::vector<std::pair<std::string, Action>> names = {
      {"busy", Action::busy},       {"refuse", Action::refuse},
      {"delay", Action::delay},     {"cut", Action::cut},
      {"silent", Action::silent},   {"wrong_refcode", Action::wrong_refcode},
      {"garbage_header", Action::garbage_header}, {"bad_checksum", Action::bad_checksum},
      {"wrong_master", Action::wrong_master}};
  const std::string s = n.text();
  for (const auto &[name, a] : names) {
    if (s == name) return a;
  }
  // fail never returns, so no return follows the loop.
  n.fail("unknown action (busy, refuse, delay, cut, silent, wrong_refcode, garbage_header, bad_checksum, wrong_master)");
}

// Only these three count as master operations; wrong_master refuses them and busy allows only the
// last two.
bool is_master_op(const std::string &op) { return op == "handshake" || op == "service_class" || op == "pool"; }

// Looks hosts and strict_checking up in c, so read_cluster must fill both before it reads any
// rule.
Rule read_rule(const Node &n, const Cluster &c) {
  only_keys(n, {"op", "host", "action", "code", "ms", "bytes", "to", "times"});
  Rule r;
  const Node op = n.at("op");
  r.op = op.text();
  bool known = false;
  for (const auto &name : operation_names()) known = known || name == r.op;
  if (!known) op.fail("unknown operation");
  r.host = opt_text(n, "host");
  // An empty or absent host is accepted without a lookup.
  if (!r.host.empty() && find_host(c, r.host) == nullptr) n.at("host").fail("not a host of the cluster");
  const Node act = n.at("action");
  r.action = action_of(act);
  // Defaults to -1, the smallest value accepted.
  r.times = opt_int(n, "times", -1, -1);
  switch (r.action) {
    case Action::busy:
      if (!is_master_op(r.op) || r.op == "handshake") act.fail("busy applies to service_class and pool");
      // Defaults to 230, and only 230 or 628 is accepted.
      r.code = opt_int(n, "code", 230);
      if (r.code != 230 && r.code != 628) n.at("code").fail("a busy answer is 230 or 628");
      break;
    case Action::refuse:
      r.code = n.at("code").integer(-32768, 32767);
      if (r.op == "handshake" && r.code == 1023) n.at("code").fail("1023 accepts the handshake");
      break;
    case Action::delay:
      // At most 600000 ms, which is ten minutes.
      r.ms = n.at("ms").integer(0, 600000);
      break;
    case Action::cut:
      r.bytes = n.at("bytes").integer(0);
      break;
    case Action::bad_checksum:
      if (!c.strict_checking) act.fail("bad_checksum needs strict_checking (only strict headers carry a checksum)");
      break;
    case Action::wrong_master:
      if (is_master_op(r.op)) act.fail("wrong_master applies to load information daemon operations");
      r.to = n.at("to").text();
      if (find_host(c, r.to) == nullptr) n.at("to").fail("not a host of the cluster");
      break;
    // The other actions read no extra fields, so keys such as code given with them pass only_keys
    // and are ignored.
    default:
      break;
  }
  return r;
}

bool valid_loopback(const std::string &addr) {
  in_addr a{};
  if (inet_pton(AF_INET, addr.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

Cluster read_cluster(const Node &root) {
  only_keys(root, {"cluster", "master", "hosts", "client_host", "other_clusters", "reply", "service_classes",
                   "pools", "conf", "behaviour", "strict_checking", "query_port", "comment"});
  Cluster c;
  c.name = root.at("cluster").text(39);
  if (c.name.empty()) root.at("cluster").fail("must not be empty");
  const Node hosts = root.at("hosts");
  if (hosts.array().empty()) hosts.fail("at least one server host");
  std::set<std::string> names, addrs;
  for (size_t i = 0; i < hosts.j.size(); ++i) {
    const Node h = hosts.at(i);
    only_keys(h, {"name", "address", "status", "proxy"});
    SimHost sh;
    sh.name = h.at("name").text(63);
    // Names must be non-empty and free of blanks, '#' and ':'.
    if (sh.name.empty() || sh.name.find_first_of(" \t\n#:") != std::string::npos) {
      h.at("name").fail("a host name without blanks, '#' or ':'");
    }
    sh.address = h.at("address").text();
    if (!valid_loopback(sh.address)) h.at("address").fail("an IPv4 address inside 127.0.0.0/8");
    if (sh.address == "127.0.0.1") h.at("address").fail("127.0.0.1 is the client's own host");
    sh.status = opt_int(h, "status", 0);
    sh.proxy = opt_bool(h, "proxy");
    // Duplicates are checked after the other host checks, and the error points at the second
    // occurrence.
    if (!names.insert(sh.name).second) h.at("name").fail("host named twice");
    if (!addrs.insert(sh.address).second) h.at("address").fail("address used twice");
    c.hosts.push_back(sh);
  }
  // Hosts are read first, so the master can be looked up among them.
  c.master = root.at("master").text();
  if (find_host(c, c.master) == nullptr) root.at("master").fail("not one of the hosts");
  // Defaults to "simclient" and must not match any server host name.
  c.client_host = root.has("client_host") ? root.at("client_host").text(63) : "simclient";
  if (names.count(c.client_host)) root.at("client_host").fail("also a server host");
  if (root.has("other_clusters")) c.other_clusters = text_list(root.at("other_clusters"), 39);
  if (root.has("reply")) {
    const Node r = root.at("reply");
    only_keys(r, {"version", "reserved2"});
    // Applied only when "reply" is present: version defaults to 34 within 14 to 34, and reserved2
    // defaults to 2 within 0 to 3; otherwise Cluster keeps its own values.
    c.version = opt_int(r, "version", 34, 14, 34);
    c.reserved2 = opt_int(r, "reserved2", 2, 0, 3);
  }
  c.strict_checking = opt_bool(root, "strict_checking");
  c.query_port = opt_bool(root, "query_port");
  if (root.has("service_classes")) {
    const Node s = root.at("service_classes");
    std::set<std::string> seen;
    for (size_t i = 0; i < s.array().size(); ++i) {
      c.classes.push_back(read_class(s.at(i)));
      if (!seen.insert(c.classes.back().name).second) s.at(i).at("name").fail("class named twice");
    }
  }
  if (root.has("pools")) {
    const Node p = root.at("pools");
    for (size_t i = 0; i < p.array().size(); ++i) c.pools.push_back(read_pool(p.at(i)));
  }
  if (root.has("conf")) {
    const Node k = root.at("conf");
    for (auto it = k.object().begin(); it != k.j.end(); ++it) {
      // Keys here are free-form, so each member gets its own Node for error paths; nlohmann::json
      // keeps object members sorted by key, and c.conf receives them in that order.
      const Node v{it.value(), k.ptr + "/" + json_pointer_key(it.key()), k.join(it.key())};
      if (it.key().empty() || it.key().find_first_of("= \t\n") != std::string::npos) v.fail("not a key name");
      const std::string val = v.text();
      if (val.find('\n') != std::string::npos) v.fail("a value is one line");
      c.conf.emplace_back(it.key(), val);
    }
  }
  if (root.has("behaviour")) {
    const Node b = root.at("behaviour");
    // Rules are read last, after the hosts and strict_checking that read_rule checks against.
    for (size_t i = 0; i < b.array().size(); ++i) c.rules.push_back(read_rule(b.at(i), c));
  }
  return c;
}

int line_of(const std::map<std::string, int> &lines, std::string ptr) {
  // A missing field has no line of its own: use its nearest enclosing value.
  for (;;) {
    auto it = lines.find(ptr);
    if (it != lines.end()) return it->second;
    if (ptr.empty()) return 1;
    // Every non-empty pointer built here starts with '/', so rfind always finds one; "/pools"
    // shortens to "".
    ptr.erase(ptr.rfind('/'));
  }
}

}  // namespace

const std::vector<std::string> &operation_names() {
  static const std::vector<std::string> names = {"handshake", "service_class", "pool",  "load",
                                                 "cluster_name", "master_name",  "cluster_info", "ping",
                                                 "cluster_list", "conf"};
  return names;
}

// Linear search by name; the returned pointer points into c.hosts and is valid only while that
// vector is unchanged.
const SimHost *find_host(const Cluster &c, const std::string &name) {
  for (const auto &h : c.hosts) {
    if (h.name == name) return &h;
  }
  return nullptr;
}

// *out is assigned only on success and *error only on failure.
bool load_cluster_text(const std::string &text, const std::string &name, Cluster *out, std::string *error) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception &e) {
    // A syntax error's message carries "line L, column C"; keep it whole. A
    // number too large for a double is refused by the parser too, with an
    // out_of_range error of its own.
    *error = name + ": " + e.what();
    return false;
  }
  try {
    *out = read_cluster(Node{doc, "", ""});
    return true;
  } catch (const FieldError &e) {
    // The line index is built only when a field error needs a line number.
    const auto lines = index_json_lines(text);
    *error = name + ":" + std::to_string(line_of(lines, e.ptr)) + ": field " + (e.disp.empty() ? "(top)" : e.disp) +
             ": " + e.what;
    return false;
  } catch (const json::exception &e) {
    *error = name + ": " + e.what();
    return false;
  }
}

bool load_cluster_file(const std::string &path, Cluster *out, std::string *error) {
  // Binary mode reads the file byte for byte, so the line numbers match the file as stored.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot open the cluster file";
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  return load_cluster_text(s.str(), path, out, error);
}

}  // namespace vek_sim
