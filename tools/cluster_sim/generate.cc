/*
 * Builds a reproducible cluster file as JSON text from GenerateParams: hosts, service classes with
 * their goals, and pools whose consumers are mostly the guarantee classes. Every random value
 * comes from one Rng seeded with p.seed and drawn in a fixed order, and ordered_json keeps keys in
 * insertion order, so equal params give byte-identical text. Moving, adding or removing any rng
 * call changes every later value for the same seed. The guarantee class names collected in the
 * class loop are reused by the pool loop, so classes must be generated first.
 */
#include "tools/cluster_sim/generate.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace vek_sim {
namespace {

// splitmix64: small, and the same on every platform and standard library
// (the distributions of <random> are not).
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  // Each call adds a fixed step to the state and mixes the sum, so the n-th value depends only on
  // the seed and n.
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform enough in [lo, hi] for test data.
  int in(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1)); }

 private:
  uint64_t s_;
};

// Zero-pads to width digits without cutting longer numbers: ("server", 3, 2) gives "server03",
// ("", 7, 2) gives "07", ("sla", 12345) gives "sla12345".
std::string numbered(const char *prefix, int i, int width = 4) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%0*d", prefix, width, i);
  return buf;
}

}  // namespace

std::string generate_cluster(const GenerateParams &p) {
  using nlohmann::ordered_json;
  Rng rng(p.seed);
  ordered_json doc;
  // Seed 42 gives "gen0042"; seeds that differ by a multiple of 10000 share a name.
  doc["cluster"] = numbered("gen", static_cast<int>(p.seed % 10000));
  // The loader refuses a master that is not a host, so this file loads only when p.servers is at
  // least 1.
  doc["master"] = "server01";
  ordered_json hosts = ordered_json::array();
  for (int i = 1; i <= p.servers; ++i) {
    hosts.push_back({{"name", numbered("server", i, 2)}, {"address", "127.0.1." + std::to_string(i)}});
  }
  doc["hosts"] = hosts;
  doc["client_host"] = "genclient";
  doc["reply"] = {{"version", p.version}, {"reserved2", 2}};

  // Every fourth class is a guarantee class; they are the pools' consumers.
  std::vector<std::string> guarantee;
  ordered_json classes = ordered_json::array();
  static const char *const kGoalTypes[] = {"deadline", "velocity", "throughput"};
  for (int c = 0; c < p.classes; ++c) {
    const std::string name = numbered("sla", c);
    ordered_json cls = {{"name", name}, {"priority", rng.in(1, 100)}};
    ordered_json goals = ordered_json::array();
    // Classes 3, 7, 11 and so on are guarantee classes, each with a single guarantee goal plus
    // control and access fields; the others get p.goals goals whose types cycle by (c + g) % 3.
    const bool guar = c % 4 == 3;
    if (guar) {
      guarantee.push_back(name);
      goals.push_back({{"type", "guarantee"}, {"window", ""}, {"state", 1}, {"config", rng.in(1, 64)}});
    } else {
      for (int g = 0; g < p.goals; ++g) {
        const int config = rng.in(1, 1000);
        // The start hour is 0 to 11 and the end hour 12 to 23, so each window opens before it
        // closes; state is a single bit from 1 to 16, and actual, optimum and min_config never
        // exceed config.
        goals.push_back({{"type", kGoalTypes[(c + g) % 3]},
                         {"window", numbered("", rng.in(0, 11), 2) + ":00-" + numbered("", rng.in(12, 23), 2) + ":00"},
                         {"state", 1 << rng.in(0, 4)},
                         {"config", config},
                         {"actual", rng.in(0, config)},
                         {"optimum", rng.in(0, config)},
                         {"min_config", rng.in(0, config)}});
      }
    }
    cls["goals"] = goals;
    std::string groups;
    // Space-separated, e.g. "ug017 ug403" for two groups; empty when p.groups is 0.
    for (int g = 0; g < p.groups; ++g) groups += (g ? " " : "") + numbered("ug", rng.in(0, 999), 3);
    cls["user_groups"] = groups;
    cls["description"] = "generated class " + std::to_string(c);
    cls["control_action"] = "";
    // A quarter step from 0 to 250, exactly representable in a double, so the dumped text does not
    // vary.
    cls["throughput"] = static_cast<double>(rng.in(0, 1000)) / 4.0;
    ordered_json counters = ordered_json::array();
    for (int k = 0; k < 14; ++k) counters.push_back(rng.in(0, 500));
    cls["counters"] = counters;
    if (guar) {
      cls["control"] = {{"consumer", name}, {"max_host_idle_time", rng.in(0, 3600)}};
      cls["access_control"] = "QUEUES[" + numbered("q", rng.in(0, 99), 2) + "] USERS[" + groups + "]";
      cls["auto_attach"] = rng.in(0, 1);
    }
    classes.push_back(cls);
  }
  doc["service_classes"] = classes;

  static const char *const kPoolTypes[] = {"slots", "hosts", "resource", "package"};
  ordered_json pools = ordered_json::array();
  int node = 0;
  for (int i = 0; i < p.pools; ++i) {
    // Types cycle by pool index: index 2, "resource", is the only one given a resource name, and
    // index 3, "package", the only one given slots per host. total is always a multiple of
    // hosts_per_pool.
    const int type = i % 4;
    const int total = p.hosts_per_pool * rng.in(1, 16);
    const int guar_config = rng.in(0, total);
    ordered_json pool = {{"name", numbered("pool", i)},
                         {"type", kPoolTypes[type]},
                         {"resource", type == 2 ? numbered("lic", i, 2) : ""},
                         {"slots_per_host", type == 3 ? rng.in(1, 8) : 0},
                         {"status", rng.in(0, 9) == 0 ? 1 : 0},
                         {"total", total},
                         {"free", rng.in(0, total)},
                         {"guar_config", guar_config},
                         {"guar_free", rng.in(0, guar_config)}};
    ordered_json consumers = ordered_json::array();
    for (int k = 0; k < p.consumers; ++k) {
      // Guarantee classes first, so that classes do get pool data.
      const std::string name = k < static_cast<int>(guarantee.size())
                                   ? guarantee[static_cast<size_t>((i + k) % static_cast<int>(guarantee.size()))]
                                   : numbered("cons", k, 3);
      const int cfg = rng.in(0, 100);
      ordered_json cons = {{"name", name},         {"alloc", rng.in(0, 100)}, {"alloc_type", rng.in(0, 1)},
                           {"guar_config", cfg},   {"guar_used", rng.in(0, cfg)}, {"total_used", rng.in(0, 200)}};
      // node still holds this pool's first host number here, so the name counts from that host.
      cons["kvs"] = ordered_json::array({ordered_json::array({"allochosts", numbered("node", node + k, 5)})});
      consumers.push_back(cons);
    }
    pool["consumers"] = consumers;
    ordered_json members = ordered_json::array();
    // node runs on across pools, so host names are unique in the cluster: with 5 per pool, pool 0
    // gets node00000 to node00004 and pool 1 starts at node00005.
    for (int h = 0; h < p.hosts_per_pool; ++h) members.push_back(numbered("node", node++, 5));
    pool["hosts"] = members;
    // Loan policy and duration are set only when loan queues are asked for; without queues both
    // stay 0 and no rng value is drawn.
    pool["policies"] = p.loan_queues > 0 ? 1 : 0;
    pool["loan_duration"] = p.loan_queues > 0 ? rng.in(1, 120) : 0;
    ordered_json queues = ordered_json::array();
    // Queue numbers wrap at 100, so names always keep two digits.
    for (int q = 0; q < p.loan_queues; ++q) queues.push_back(numbered("loanq", (i + q) % 100, 2));
    pool["loan_queues"] = queues;
    pool["retain"] = rng.in(0, 10);
    pools.push_back(pool);
  }
  doc["pools"] = pools;
  return doc.dump(2) + "\n";
}

}  // namespace vek_sim
