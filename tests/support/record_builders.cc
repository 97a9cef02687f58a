/*
 * Builds C-style pool and service-class record arrays for tests from spec structs, with every
 * string, pointer list and array owned by an Arena. Arena::s copies text, Arena::list builds
 * null-terminated char* arrays on top of s, and build_pools and build_classes fill each record
 * from its spec. The returned pointers stay valid only while the arena that built them lives.
 */
#include "tests/support/record_builders.h"

#include <cstring>

namespace vek_records {

// Copies text with its terminating NUL into a heap buffer held by unique_ptr, so the returned
// pointer survives later growth of texts_.
char *Arena::s(const std::string &text) {
  texts_.push_back(std::make_unique<char[]>(text.size() + 1));
  std::memcpy(texts_.back().get(), text.c_str(), text.size() + 1);
  return texts_.back().get();
}

char **Arena::list(const std::vector<std::string> &items) {
  // The extra slot is value-initialised to nullptr, so the list is null-terminated; an empty
  // vector yields a one-entry list holding only nullptr.
  lists_.push_back(std::make_unique<char *[]>(items.size() + 1));
  for (size_t i = 0; i < items.size(); ++i) lists_.back()[i] = s(items[i]);
  return lists_.back().get();
}

void *Arena::zeroed(size_t bytes) {
  blocks_.push_back(std::make_unique<unsigned char[]>(bytes));  // value-initialised: zero
  return blocks_.back().get();
}

guaranteedResourcePoolEnt *build_pools(Arena &arena, const std::vector<PoolSpec> &specs) {
  auto *out = arena.array<guaranteedResourcePoolEnt>(specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    const PoolSpec &p = specs[i];
    guaranteedResourcePoolEnt &e = out[i];
    e.name = arena.s(p.name);
    e.type = p.type;
    e.rsrcName = arena.s(p.rsrc);
    e.resSelect = arena.s(p.res_select);
    e.slotsPerHost = p.slots;
    e.loanDuration = p.loan;
    e.policies = p.policies;
    e.retain = p.retain;
    e.status = p.status;
    e.total = p.total;
    e.free = p.free;
    e.guarConfig = p.guar_config;
    e.guarFree = p.guar_free;
    e.numConsumers = static_cast<int>(p.consumers.size());
    // consumers is assigned only for a non-empty list; numConsumers of 0 marks the empty case.
    if (!p.consumers.empty()) {
      e.consumers = arena.array<guarConsumer>(p.consumers.size());
      for (size_t k = 0; k < p.consumers.size(); ++k) {
        const auto &c = p.consumers[k];
        // The trailing 0 and nullptr fill the last two guarConsumer fields, which ConsumerSpec
        // does not supply.
        e.consumers[k] = {arena.s(c.name), c.alloc, c.alloc_type, c.guar_config, c.guar_used, c.total_used, 0,
                          nullptr};
      }
    }
    e.numHosts = static_cast<int>(p.hosts.size());
    // hosts and loanQueues are always allocated, even when empty, so they are never null.
    e.hosts = arena.list(p.hosts);
    e.numLoanQueues = static_cast<int>(p.queues.size());
    e.loanQueues = arena.list(p.queues);
  }
  return out;
}

serviceClass *build_classes(Arena &arena, const std::vector<ClassSpec> &specs) {
  auto *out = arena.array<serviceClass>(specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    const ClassSpec &c = specs[i];
    serviceClass &e = out[i];
    e.name = arena.s(c.name);
    e.priority = c.priority;
    e.numGoals = static_cast<int>(c.goals.size());
    e.goals = arena.array<slaGoal>(c.goals.size());
    for (size_t k = 0; k < c.goals.size(); ++k) {
      const GoalSpec &g = c.goals[k];
      e.goals[k] = {arena.s(g.window), g.type, g.state, g.goal_config, g.actual, g.optimum, g.min_config};
    }
    e.userGroups = arena.s(c.user_groups);
    e.description = arena.s(c.description);
    e.controlAction = arena.s(c.control_action);
    e.throughput = c.throughput;
    // ctrl is allocated only when has_ctrl is set; slaName reuses the class name pointer, and
    // e.consumer aliases ctrl->consumer rather than holding a second copy.
    if (c.has_ctrl) {
      e.ctrl = arena.array<slaControl>(1);
      e.ctrl->slaName = e.name;
      e.ctrl->consumer = arena.s(c.consumer);
      e.ctrl->ornResReq = arena.s(c.res_req);
      e.ctrl->maxHostIdleTime = c.idle;
      e.consumer = e.ctrl->consumer;
    }
    // An empty access_control string becomes nullptr rather than an empty C string.
    e.accessControl = c.access_control.empty() ? nullptr : arena.s(c.access_control);
    e.autoAttach = c.auto_attach;
  }
  return out;
}

}  // namespace vek_records
