/*
 * Translates the cluster model's service classes and pools into the library's C record structs,
 * which point at one another through raw pointers. keep copies every string into a heap buffer
 * owned by strings_. Nested arrays live in vectors of vectors, and each inner vector is filled
 * completely before its data() pointer is stored in a record. Optional control, extension and
 * extra-info records are held by unique_ptr, so their addresses stay fixed. pools_ is pointed at
 * ents_ only after every entry has been added.
 */
#include "tools/cluster_sim/wire_records.h"

#include <cstring>

namespace vek_sim {

char *WireRecords::keep(const std::string &s) {
  // Copies the terminating NUL as well; growing strings_ moves only the unique_ptr, so the
  // returned address stays valid.
  auto p = std::make_unique<char[]>(s.size() + 1);
  std::memcpy(p.get(), s.c_str(), s.size() + 1);
  strings_.push_back(std::move(p));
  return strings_.back().get();
}

WireRecords::WireRecords(const Cluster &c) {
  // Every inner vector is sized before pointers into it are taken.
  goals_.reserve(c.classes.size());
  classes_.reserve(c.classes.size());
  for (const ServiceClass &m : c.classes) {
    serviceClass s{};
    s.name = keep(m.name);
    s.priority = m.priority;
    // Every class gets an inner vector, even with no goals, so goals_.back() always belongs to the
    // current class.
    goals_.emplace_back();
    for (const Goal &g : m.goals) {
      slaGoal w{};
      w.window = keep(g.window);
      w.goalType = g.type;
      w.state = g.state;
      w.goalConfig = g.config;
      w.actual = g.actual;
      w.optimum = g.optimum;
      w.minConfig = g.min_config;
      goals_.back().push_back(w);
    }
    s.numGoals = static_cast<int>(m.goals.size());
    // An empty list is passed as nullptr with a count of 0 instead of as a pointer into an empty
    // vector; the pool arrays below follow the same rule.
    s.goals = goals_.back().empty() ? nullptr : goals_.back().data();
    s.userGroups = keep(m.user_groups);
    s.description = keep(m.description);
    s.controlAction = keep(m.control_action);
    s.throughput = m.throughput;
    // Copies exactly sizeof s.counters bytes, so the model's counters array must be at least that
    // large.
    std::memcpy(s.counters, m.counters.data(), sizeof s.counters);
    // Classes without a control keep ctrl, consumer and ctrlExt null from value-initialization.
    if (m.control) {
      auto ctrl = std::make_unique<slaControl>();
      // slaName and s.consumer reuse the buffers already kept for the class name and the control
      // consumer.
      ctrl->slaName = s.name;
      ctrl->consumer = keep(m.control->consumer);
      ctrl->maxHostIdleTime = m.control->max_host_idle_time;
      ctrl->ctrlInt1 = m.control->int1;
      ctrl->ctrlInt2 = m.control->int2;
      ctrl->ornResReq = keep(m.control->orn_res_req);
      auto ext = std::make_unique<slaControlExt>();
      ext->extInt1 = m.control->ext_int1;
      ext->extInt2 = m.control->ext_int2;
      ext->extText = keep(m.control->ext_text);
      // The raw pointers are taken before the unique_ptrs move into ctrls_ and exts_; the move
      // transfers ownership without changing the address.
      s.ctrl = ctrl.get();
      s.consumer = ctrl->consumer;
      s.ctrlExt = ext.get();
      ctrls_.push_back(std::move(ctrl));
      exts_.push_back(std::move(ext));
    }
    s.accessControl = keep(m.access_control);
    s.autoAttach = m.auto_attach;
    classes_.push_back(s);
  }

  const size_t n = c.pools.size();
  consumers_.reserve(n);
  lists_.reserve(2 * n);
  guar_hosts_.reserve(n);
  pair_values_.reserve(n);
  size_t consumer_count = 0;
  // kvs_ gets one inner vector per consumer across all pools, so its reservation uses the total
  // consumer count.
  for (const Pool &p : c.pools) consumer_count += p.consumers.size();
  kvs_.reserve(consumer_count);
  for (const Pool &p : c.pools) {
    guaranteedResourcePoolEnt e{};
    e.name = keep(p.name);
    e.extraText1 = keep(p.extra_text1);
    e.type = p.type;
    e.rsrcName = keep(p.resource);
    e.slotsPerHost = p.slots_per_host;
    e.status = p.status;
    e.total = p.total;
    e.free = p.free;
    e.guarConfig = p.guar_config;
    e.guarFree = p.guar_free;
    consumers_.emplace_back();
    for (const Consumer &m : p.consumers) {
      guarConsumer w{};
      w.name = keep(m.name);
      w.alloc = m.alloc;
      w.allocType = m.alloc_type;
      w.guarConfig = m.guar_config;
      w.guarUsed = m.guar_used;
      w.totalUsed = m.total_used;
      kvs_.emplace_back();
      for (const auto &[k, v] : m.kvs) kvs_.back().push_back(keyVal{keep(k), keep(v)});
      w.numkvs = static_cast<int>(m.kvs.size());
      w.kvs = kvs_.back().empty() ? nullptr : kvs_.back().data();
      consumers_.back().push_back(w);
    }
    e.numConsumers = static_cast<int>(p.consumers.size());
    e.consumers = consumers_.back().empty() ? nullptr : consumers_.back().data();
    e.extraText2 = keep(p.extra_text2);
    e.resSelect = keep(p.res_select);
    // Each call appends one lists_ entry of kept strings and stores its count and pointer in the
    // record. It is used for hosts, loan queues and extra-pair names.
    auto list = [&](const std::vector<std::string> &items, int *count, char ***out) {
      lists_.emplace_back();
      for (const auto &s : items) lists_.back().push_back(keep(s));
      *count = static_cast<int>(items.size());
      *out = lists_.back().empty() ? nullptr : lists_.back().data();
    };
    list(p.hosts, &e.numHosts, &e.hosts);
    e.policies = p.policies;
    e.loanDuration = p.loan_duration;
    list(p.loan_queues, &e.numLoanQueues, &e.loanQueues);
    guar_hosts_.emplace_back();
    for (const GuarHost &g : p.guar_hosts) {
      guar_hosts_.back().push_back(
          guarHost{keep(g.host), g.ints[0], g.ints[1], g.ints[2], g.ints[3], g.ints[4]});
    }
    e.numGuarHosts = static_cast<int>(p.guar_hosts.size());
    e.guarHosts = guar_hosts_.back().empty() ? nullptr : guar_hosts_.back().data();
    // Extra pairs are split into two parallel arrays that share indices. For {a:1, b:2}, the names
    // are ["a","b"] and the values are [1,2].
    std::vector<std::string> pair_names;
    pair_values_.emplace_back();
    for (const auto &[k, v] : p.extra_pairs) {
      pair_names.push_back(k);
      pair_values_.back().push_back(v);
    }
    list(pair_names, &e.numExtraPairs, &e.extraPairNames);
    e.extraPairValues = pair_values_.back().empty() ? nullptr : pair_values_.back().data();
    e.retain = p.retain;
    if (!p.extension.empty()) {
      auto info = std::make_unique<gpoolExtraInfo>();
      info->len = static_cast<int>(p.extension.size());
      // The extension bytes pass through keep, which adds a trailing NUL that len does not count.
      // For example, 3 bytes give len 3 in a 4-byte buffer.
      info->data = keep(std::string(p.extension.begin(), p.extension.end()));
      e.extraInfo = info.get();
      infos_.push_back(std::move(info));
    }
    ents_.push_back(e);
  }
  pools_.numEnts = static_cast<int>(ents_.size());
  pools_.ents = ents_.empty() ? nullptr : ents_.data();
}

std::vector<guaranteedResourcePoolEnt> WireRecords::select_pools(const std::vector<std::string> &names) const {
  std::vector<guaranteedResourcePoolEnt> chosen;
  for (const auto &e : ents_) {
    // An empty names list selects every pool. A pool appears at most once even if it is named
    // twice, and the order follows ents_, not names.
    bool wanted = names.empty();
    for (const auto &want : names) wanted = wanted || want == e.name;
    if (wanted) chosen.push_back(e);
  }
  return chosen;
}

}  // namespace vek_sim
