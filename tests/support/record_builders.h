#ifndef TESTS_SUPPORT_RECORD_BUILDERS_H
#define TESTS_SUPPORT_RECORD_BUILDERS_H

// Pool and service class records described field by field (specs) and built
// into the library's structures, with every text and array owned by an
// Arena. For code that hands records to the collector's refresh steps
// (integration tests, the refresh benchmark); the records are never given to
// the library's release functions.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "batch/pool_query.h"
#include "batch/sla_query.h"

namespace vek_records {

// Owner of the texts and arrays of built records; they live as long as it.
class Arena {
 public:
  // A copy of text.
  char *s(const std::string &text);
  // A null-terminated array of copies of items.
  char **list(const std::vector<std::string> &items);
  // n zeroed elements (one when n is 0, so the result is never null).
  template <typename T>
  T *array(size_t n) {
    return static_cast<T *>(zeroed(sizeof(T) * (n ? n : 1)));
  }

 private:
  void *zeroed(size_t bytes);
  std::vector<std::unique_ptr<char[]>> texts_;
  std::vector<std::unique_ptr<char *[]>> lists_;
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
};

struct PoolSpec {
  std::string name;
  int type;
  std::string rsrc, res_select;
  int slots, loan, policies, retain, status, total, free, guar_config, guar_free;
  struct Consumer {
    std::string name;
    int alloc, alloc_type, guar_config, guar_used, total_used;
  };
  std::vector<Consumer> consumers;
  std::vector<std::string> hosts, queues;
};

struct GoalSpec {
  std::string window;
  int type, state, min_config, goal_config, actual, optimum;
};

struct ClassSpec {
  std::string name;
  float priority;
  std::vector<GoalSpec> goals;
  std::string user_groups, description, control_action;
  float throughput;
  bool has_ctrl;
  std::string consumer, res_req;
  int idle;
  std::string access_control;  // empty: none (null)
  int auto_attach;
};

// specs.size() records; fields the specs do not name are zero or null.
guaranteedResourcePoolEnt *build_pools(Arena &arena, const std::vector<PoolSpec> &specs);
// specs.size() records; a class with has_ctrl gets a control entry whose
// slaName is the class name and whose consumer is also the class's consumer.
serviceClass *build_classes(Arena &arena, const std::vector<ClassSpec> &specs);

}  // namespace vek_records

#endif
