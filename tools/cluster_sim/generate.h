#ifndef VEK_TOOLS_CLUSTER_SIM_GENERATE_H
#define VEK_TOOLS_CLUSTER_SIM_GENERATE_H

// A large synthetic cluster file from a few numbers. The same numbers and
// seed always give the same text, byte for byte.

#include <cstdint>
#include <string>

namespace vek_sim {

struct GenerateParams {
  int pools = 10;
  int hosts_per_pool = 20;
  int consumers = 5;    // per pool
  int loan_queues = 2;  // per pool
  int classes = 20;
  int goals = 2;        // per class (guarantee classes always have one)
  int groups = 3;       // user groups per class
  int servers = 3;      // simulated server hosts, the first one the master
  int version = 34;
  uint64_t seed = 1;
};

// The cluster file text (JSON, ending in a newline).
std::string generate_cluster(const GenerateParams &p);

}  // namespace vek_sim

#endif
