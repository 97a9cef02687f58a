#ifndef VEK_TOOLS_CLUSTER_SIM_CLUSTER_MODEL_H
#define VEK_TOOLS_CLUSTER_SIM_CLUSTER_MODEL_H

// The simulated cluster as read from its JSON file: names and hosts, the
// records the master hands out, the protocol version it speaks, and the
// scripted misbehaviour of its daemons. Plain values; the wire records are
// built from it by wire_records.h.

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vek_sim {

struct SimHost {
  std::string name;
  std::string address;  // IPv4 text inside 127.0.0.0/8
  int status = 0;       // first load status word (0x10000: unavailable as a proxy)
  bool proxy = false;   // runs a query proxy that answers like the master
};

struct Goal {
  int type = 0;  // 0 deadline, 1 velocity, 2 throughput, 3 guarantee
  std::string window;
  int state = 1;
  int config = 0;
  int actual = 0;
  int optimum = 0;
  int min_config = 0;
};

struct Control {
  std::string consumer;
  int max_host_idle_time = 0;
  int int1 = 0;
  int int2 = 0;
  std::string orn_res_req;
  int ext_int1 = 0;
  int ext_int2 = 0;
  std::string ext_text;
};

struct ServiceClass {
  std::string name;
  float priority = 0;
  std::vector<Goal> goals;
  std::string user_groups;
  std::string description;
  std::string control_action;
  float throughput = 0;
  std::array<int, 14> counters{};
  std::optional<Control> control;
  std::string access_control;
  int auto_attach = 0;
};

struct Consumer {
  std::string name;
  int alloc = 0;
  int alloc_type = 0;
  int guar_config = 0;
  int guar_used = 0;
  int total_used = 0;
  std::vector<std::pair<std::string, std::string>> kvs;
};

struct GuarHost {
  std::string host;
  std::array<int, 5> ints{};
};

struct Pool {
  std::string name;
  std::string extra_text1;
  int type = 1;  // 1 slots, 2 hosts, 3 resource, 4 package
  std::string resource;
  int slots_per_host = 0;
  int status = 0;
  int total = 0;
  int free = 0;
  int guar_config = 0;
  int guar_free = 0;
  std::vector<Consumer> consumers;
  std::string extra_text2;
  std::string res_select;
  std::vector<std::string> hosts;
  int policies = 0;
  int loan_duration = 0;
  std::vector<std::string> loan_queues;
  std::vector<GuarHost> guar_hosts;
  std::vector<std::pair<std::string, int>> extra_pairs;
  int retain = 0;
  std::vector<unsigned char> extension;  // raw bytes of the extension block
};

// What a daemon does instead of answering normally. A rule matches an
// operation (and, when host is set, only the daemon of that host); it is
// used for `times` requests (-1: every request), and of the rules matching a
// request the first one in file order that still has uses left applies.
enum class Action { busy, refuse, delay, cut, silent, wrong_refcode, garbage_header, bad_checksum, wrong_master };

struct Rule {
  std::string op;    // operation name, see operation_names()
  std::string host;  // empty: every host
  Action action = Action::busy;
  int code = 0;      // busy: 230 or 628; refuse: the answer code
  int ms = 0;        // delay
  int bytes = 0;     // cut: bytes sent before the connection is closed
  std::string to;    // wrong_master: the host named as the real master
  int times = -1;
};

struct Cluster {
  std::string name;
  std::string master;       // one of hosts
  std::vector<SimHost> hosts;
  std::string client_host;  // the name the client runs under (127.0.0.1)
  std::vector<std::string> other_clusters;  // besides name, for the cluster list
  int version = 34;         // reply version, 14 to 34
  int reserved2 = 2;        // reply feature bits
  bool strict_checking = false;  // 24-byte headers with a checksum, both ways
  bool query_port = false;       // the master also listens on a query port
  std::vector<ServiceClass> classes;
  std::vector<Pool> pools;
  std::vector<std::pair<std::string, std::string>> conf;  // vek.conf keys handed out by op 19
  std::vector<Rule> rules;
};

// Operation names usable in rules: "handshake", "service_class" (97),
// "pool" (135) for the master; "load" (2), "cluster_name" (4),
// "master_name" (5), "cluster_info" (9), "ping" (10), "cluster_list" (12)
// and "conf" (19) for the load information daemon.
const std::vector<std::string> &operation_names();

// Reads and checks a cluster file. Returns true and fills *out, or false
// with *error a one-line message "FILE:LINE: field PATH: problem".
bool load_cluster_file(const std::string &path, Cluster *out, std::string *error);
// Same for text already in memory; name is used in messages.
bool load_cluster_text(const std::string &text, const std::string &name, Cluster *out,
                       std::string *error);

// The host record of a name, or null.
const SimHost *find_host(const Cluster &c, const std::string &name);

}  // namespace vek_sim

#endif
