#ifndef VEK_TOOLS_CLUSTER_SIM_WIRE_RECORDS_H
#define VEK_TOOLS_CLUSTER_SIM_WIRE_RECORDS_H

// The library's record types filled from a cluster model, so that replies
// are encoded by the library's own encoders. The records point into storage
// owned by this object; it is neither copied nor moved once built.

#include <memory>
#include <string>
#include <vector>

#include "batch/pool_query.h"
#include "batch/sla_query.h"
#include "tools/cluster_sim/cluster_model.h"

namespace vek_sim {

class WireRecords {
 public:
  explicit WireRecords(const Cluster &c);
  WireRecords(const WireRecords &) = delete;
  WireRecords &operator=(const WireRecords &) = delete;

  const serviceClass *classes() const { return classes_.data(); }
  int class_count() const { return static_cast<int>(classes_.size()); }
  // Every pool of the cluster.
  const guaranteedResourcePoolInfoReply &pools() const { return pools_; }
  // Copies of the pool records named in names (all when names is empty), in
  // cluster order; a name matching no pool is left out. The copies point
  // into this object's storage.
  std::vector<guaranteedResourcePoolEnt> select_pools(const std::vector<std::string> &names) const;

 private:
  char *keep(const std::string &s);

  std::vector<std::unique_ptr<char[]>> strings_;
  std::vector<std::vector<slaGoal>> goals_;
  std::vector<std::unique_ptr<slaControl>> ctrls_;
  std::vector<std::unique_ptr<slaControlExt>> exts_;
  std::vector<serviceClass> classes_;
  std::vector<std::vector<guarConsumer>> consumers_;
  std::vector<std::vector<keyVal>> kvs_;
  std::vector<std::vector<char *>> lists_;
  std::vector<std::vector<guarHost>> guar_hosts_;
  std::vector<std::vector<int>> pair_values_;
  std::vector<std::unique_ptr<gpoolExtraInfo>> infos_;
  std::vector<guaranteedResourcePoolEnt> ents_;
  guaranteedResourcePoolInfoReply pools_{};
};

}  // namespace vek_sim

#endif
