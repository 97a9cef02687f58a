// Service class query: request, reply codec (both directions), control-entry
// matching, pool attachment to guarantee classes, and the result slot.
//
// Reply body (version = reply header's version):
//   int numClasses; 0 ends the reply
//   numClasses x class:
//     string name, float priority, string userGroups, string description,
//     string controlAction, int counters[0..7], int numGoals,
//     float throughput,
//     numGoals x goal:
//       int state, int goalType, string window, int goalConfig, int actual,
//       int optimum,
//       [version >= 15 and goalType 1 or 2]  int minConfig
//     [version >= 19]  int counters[8..13]
//     [version >= 24]  string accessControl, int autoAttach
//   [version >= 17] control section:
//     int n,
//     n x (string slaName, string consumer, int maxHostIdleTime,
//          int ctrlInt1, int ctrlInt2, string ornResReq),
//     n x element (xdr_arrayElement) holding the control extension:
//       [version >= 18] int extInt1, int extInt2
//       [version >= 30] string extText
//   pool section: a guaranteed resource pool reply, same header (optional:
//     a reply may end before it)
#include "batch/sla_query.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/protocol/header.h"
#include "base/runtime/vkerrno.h"
#include "base/runtime/vklog.h"
#include "batch/codec_util.h"
#include "batch/errors.h"
#include "batch/init.h"
#include "batch/query_call.h"

using vkb_codec::counted_array;
using vkb_codec::encode_growing;
using vkb_codec::string;
using vkb_codec::xdr_int_ref;

namespace {

// The result of the last successful query; owned by the library, released at
// the start of the next query and by every failed decode.
struct ResultSlot {
  struct serviceClass *classes = nullptr;
  int count = 0;
};
ResultSlot result_slot;

constexpr unsigned int kMinClassWire = 5 * 4 + 8 * 4 + 4 + 4;
constexpr unsigned int kMinGoalWire = 6 * 4;
constexpr unsigned int kMinControlWire = 6 * 4 + 4;  // entry plus its extension frame

bool goal_has_min_config(int goalType) {
  return goalType == SLA_GOAL_VELOCITY || goalType == SLA_GOAL_THROUGHPUT;
}

bool_t xdr_slaGoal(XDR *xdrs, struct slaGoal *g, struct ORNHeader *hdr) {
  if (!xdr_int_ref(xdrs, g->state) || !xdr_int_ref(xdrs, g->goalType) || !string(xdrs, &g->window) ||
      !xdr_int_ref(xdrs, g->goalConfig) || !xdr_int_ref(xdrs, g->actual) ||
      !xdr_int_ref(xdrs, g->optimum)) {
    return FALSE;
  }
  if (hdr->version >= VEK_VER_SLA_MINCONFIG && goal_has_min_config(g->goalType)) {
    return xdr_int_ref(xdrs, g->minConfig);
  }
  if (xdrs->x_op == XDR_DECODE) g->minConfig = 0;
  return TRUE;
}

bool_t xdr_serviceClass(XDR *xdrs, struct serviceClass *c, struct ORNHeader *hdr) {
  if (!string(xdrs, &c->name) || !xdr_float(xdrs, &c->priority) || !string(xdrs, &c->userGroups) ||
      !string(xdrs, &c->description) || !string(xdrs, &c->controlAction)) {
    return FALSE;
  }
  for (int k = 0; k < SLA_NUM_BASE_COUNTERS; ++k) {
    if (!xdr_int_ref(xdrs, c->counters[k])) return FALSE;
  }
  if (!counted_array(xdrs, &c->numGoals, &c->goals, kMinGoalWire)) return FALSE;
  if (!xdr_float(xdrs, &c->throughput)) return FALSE;
  for (int g = 0; g < c->numGoals; ++g) {
    if (!xdr_slaGoal(xdrs, &c->goals[g], hdr)) return FALSE;
  }
  if (hdr->version >= VEK_VER_SLA_MORE_COUNTERS) {
    for (int k = SLA_NUM_BASE_COUNTERS; k < SLA_NUM_COUNTERS; ++k) {
      if (!xdr_int_ref(xdrs, c->counters[k])) return FALSE;
    }
  }
  if (hdr->version >= VEK_VER_SLA_ACCESS) {
    if (!string(xdrs, &c->accessControl) || !xdr_int_ref(xdrs, c->autoAttach)) return FALSE;
  }
  return TRUE;
}

// The fields of a control entry after its two strings.
bool_t xdr_control_rest(XDR *xdrs, struct slaControl *ctrl) {
  return xdr_int_ref(xdrs, ctrl->maxHostIdleTime) && xdr_int_ref(xdrs, ctrl->ctrlInt1) &&
         xdr_int_ref(xdrs, ctrl->ctrlInt2) && string(xdrs, &ctrl->ornResReq);
}

bool_t xdr_slaControlExt(XDR *xdrs, void *p, struct ORNHeader *hdr, void *) {
  auto *ext = static_cast<struct slaControlExt *>(p);
  if (hdr->version >= VEK_VER_SLA_CTRLEXT_INTS) {
    if (!xdr_int_ref(xdrs, ext->extInt1) || !xdr_int_ref(xdrs, ext->extInt2)) return FALSE;
  }
  if (hdr->version >= VEK_VER_SLA_CTRLEXT_TEXT && !string(xdrs, &ext->extText)) return FALSE;
  return TRUE;
}

void free_control(struct slaControl *ctrl) {
  if (ctrl == nullptr) return;
  std::free(ctrl->slaName);
  std::free(ctrl->consumer);
  std::free(ctrl->ornResReq);
  std::free(ctrl);
}

void free_control_ext(struct slaControlExt *ext) {
  if (ext == nullptr) return;
  std::free(ext->extText);
  std::free(ext);
}

void free_class(struct serviceClass *c) {
  std::free(c->name);
  if (c->goals != nullptr) {
    for (int g = 0; g < c->numGoals; ++g) std::free(c->goals[g].window);
    std::free(c->goals);
  }
  std::free(c->userGroups);
  std::free(c->description);
  std::free(c->controlAction);
  free_control(c->ctrl);  // c->consumer is ctrl's string
  free_control_ext(c->ctrlExt);
  std::free(c->accessControl);
  if (c->guarPools != nullptr) {
    for (int p = 0; p < c->numGuarPools; ++p) {
      std::free(c->guarPools[p].poolName);
      std::free(c->guarPools[p].rsrcName);
      std::free(c->guarPools[p].allocHosts);
    }
    std::free(c->guarPools);
  }
}

// Finds the class of a control entry: the first class with the entry's name
// at position from or later. The master sends the entries in class-list
// order, so the class is normally a few places on and a short forward scan
// finds it. Past that, a name index (built on first need) answers by binary
// search, so entries that name no class never cost a scan of the whole list
// and the control section stays linear in the reply size.
class ClassFinder {
 public:
  ClassFinder(const struct serviceClass *classes, int count) : classes_(classes), count_(count) {}
  ~ClassFinder() { std::free(order_); }
  ClassFinder(const ClassFinder &) = delete;
  ClassFinder &operator=(const ClassFinder &) = delete;

  // The class's position, -1 for none, -2 when the index cannot be allocated.
  int find(const char *name, int from) {
    constexpr int kScanAhead = 16;
    int k = from;
    for (; k < count_ && k < from + kScanAhead; ++k) {
      if (std::strcmp(classes_[k].name, name) == 0) return k;
    }
    if (k >= count_) return -1;
    if (order_ == nullptr && !build_index()) return -2;
    int *end = order_ + count_;
    int *it = std::lower_bound(order_, end, k, [this, name](int c, int pos) {
      const int cmp = std::strcmp(classes_[c].name, name);
      return cmp != 0 ? cmp < 0 : c < pos;
    });
    return it != end && std::strcmp(classes_[*it].name, name) == 0 ? *it : -1;
  }

 private:
  // Positions ordered by name and then by position (decoded names are never
  // null).
  bool build_index() {
    order_ = static_cast<int *>(decode_calloc(static_cast<size_t>(count_), sizeof(int)));
    if (order_ == nullptr) return false;
    std::iota(order_, order_ + count_, 0);
    std::sort(order_, order_ + count_, [this](int a, int b) {
      const int cmp = std::strcmp(classes_[a].name, classes_[b].name);
      return cmp != 0 ? cmp < 0 : a < b;
    });
    return true;
  }

  const struct serviceClass *classes_;
  int count_;
  int *order_ = nullptr;
};

// Control section, decode direction. An entry that names no class from the
// previous entry's class onward is read completely and dropped, with its
// extension: the other classes keep their control data.
bool_t decode_control_section(XDR *xdrs, struct serviceClass *classes, int count, struct ORNHeader *hdr) {
  int n = 0;
  if (!xdr_int(xdrs, &n)) return FALSE;
  if (n <= 0) return TRUE;  // a negative count reads as no entries
  if (!xdr_count_fits(xdrs, n, kMinControlWire)) return FALSE;
  auto *owner = static_cast<struct serviceClass **>(decode_calloc(static_cast<size_t>(n), sizeof(struct serviceClass *)));
  if (owner == nullptr) return FALSE;
  ClassFinder finder(classes, count);
  bool_t ok = TRUE;
  int from = 0;
  for (int i = 0; ok && i < n; ++i) {
    char *slaName = nullptr;
    char *consumer = nullptr;
    if (!string(xdrs, &slaName) || !string(xdrs, &consumer)) {
      std::free(slaName);
      ok = FALSE;
      break;
    }
    const int match = finder.find(slaName, from);
    auto *ctrl = match == -2 ? nullptr : static_cast<struct slaControl *>(decode_calloc(1, sizeof(struct slaControl)));
    if (ctrl == nullptr) {
      std::free(slaName);
      std::free(consumer);
      ok = FALSE;
      break;
    }
    ctrl->slaName = slaName;
    ctrl->consumer = consumer;
    ok = xdr_control_rest(xdrs, ctrl);
    if (!ok || match < 0) {
      free_control(ctrl);
      continue;
    }
    from = match;
    struct serviceClass *c = &classes[match];
    free_control(c->ctrl);  // a repeated entry replaces the earlier one
    c->ctrl = ctrl;
    c->consumer = ctrl->consumer;
    owner[i] = c;
  }
  for (int i = 0; ok && i < n; ++i) {
    auto *ext = static_cast<struct slaControlExt *>(decode_calloc(1, sizeof(struct slaControlExt)));
    if (ext == nullptr) {
      ok = FALSE;
      break;
    }
    if (owner[i] == nullptr) {
      ok = xdr_arrayElement(xdrs, ext, hdr, xdr_slaControlExt, nullptr);
      free_control_ext(ext);
      continue;
    }
    free_control_ext(owner[i]->ctrlExt);
    owner[i]->ctrlExt = ext;  // owned by the class from here on, also on failure
    ok = xdr_arrayElement(xdrs, ext, hdr, xdr_slaControlExt, nullptr);
  }
  std::free(owner);
  return ok;
}

bool_t encode_control_section(XDR *xdrs, const struct serviceClass *classes, int count,
                              struct ORNHeader *hdr) {
  int n = 0;
  for (int k = 0; k < count; ++k) n += classes[k].ctrl != nullptr;
  if (!xdr_int(xdrs, &n)) return FALSE;
  for (int k = 0; k < count; ++k) {
    struct slaControl *ctrl = classes[k].ctrl;
    if (ctrl == nullptr) continue;
    if (!string(xdrs, &ctrl->slaName) || !string(xdrs, &ctrl->consumer) || !xdr_control_rest(xdrs, ctrl)) {
      return FALSE;
    }
  }
  for (int k = 0; k < count; ++k) {
    if (classes[k].ctrl == nullptr) continue;
    struct slaControlExt none = {0, 0, nullptr};
    struct slaControlExt *ext = classes[k].ctrlExt != nullptr ? classes[k].ctrlExt : &none;
    if (!xdr_arrayElement(xdrs, ext, hdr, xdr_slaControlExt, nullptr)) return FALSE;
  }
  return TRUE;
}

char *copy_or_null(const char *s) { return s != nullptr ? strdup(s) : nullptr; }

// Adds, to every class with exactly one goal of type guarantee, one record
// per consumer entry that names it, in pool order and consumer order within
// a pool. Classes are found through a name index, so the cost is linear in
// classes plus consumers. A record that cannot be added is skipped.
void attach_pools(struct serviceClass *classes, int count, const struct guaranteedResourcePoolInfoReply &pools) {
  std::unordered_map<std::string_view, std::vector<int>> guarantee;
  guarantee.reserve(static_cast<size_t>(count));
  for (int k = 0; k < count; ++k) {
    const struct serviceClass &c = classes[k];
    if (c.name != nullptr && c.numGoals == 1 && c.goals != nullptr && c.goals[0].goalType == SLA_GOAL_GUARANTEE) {
      guarantee[c.name].push_back(k);
    }
  }
  if (guarantee.empty()) return;
  std::vector<int> capacity(static_cast<size_t>(count), 0);
  for (int p = 0; p < pools.numEnts; ++p) {
    const struct guaranteedResourcePoolEnt &pool = pools.ents[p];
    for (int j = 0; pool.consumers != nullptr && j < pool.numConsumers; ++j) {
      const struct guarConsumer &cons = pool.consumers[j];
      if (cons.name == nullptr) continue;
      auto it = guarantee.find(cons.name);
      if (it == guarantee.end()) continue;
      for (int k : it->second) {
        struct serviceClass &c = classes[k];
        if (c.numGuarPools == capacity[k]) {
          const int grown = capacity[k] == 0 ? 4 : capacity[k] * 2;
          void *p2 = std::realloc(c.guarPools, static_cast<size_t>(grown) * sizeof(struct slaGuarPool));
          if (p2 == nullptr) continue;
          c.guarPools = static_cast<struct slaGuarPool *>(p2);
          capacity[k] = grown;
        }
        struct slaGuarPool g = {};
        g.poolName = copy_or_null(pool.name);
        g.poolType = pool.type;
        g.rsrcName = copy_or_null(pool.rsrcName);
        g.guarConfig = cons.guarConfig;
        g.totalUsed = cons.totalUsed;
        g.guarUsed = cons.guarUsed;
        const char *alloc = nullptr;
        for (int v = 0; cons.kvs != nullptr && v < cons.numkvs; ++v) {
          if (cons.kvs[v].key != nullptr && cons.kvs[v].value != nullptr &&
              std::strcmp(cons.kvs[v].key, "allochosts") == 0) {
            alloc = cons.kvs[v].value;  // the last such pair wins
          }
        }
        g.allocHosts = copy_or_null(alloc);
        if ((pool.name != nullptr && g.poolName == nullptr) || (pool.rsrcName != nullptr && g.rsrcName == nullptr) ||
            (alloc != nullptr && g.allocHosts == nullptr)) {
          std::free(g.poolName);
          std::free(g.rsrcName);
          std::free(g.allocHosts);
          continue;
        }
        c.guarPools[c.numGuarPools++] = g;
      }
    }
  }
}

void release_result_slot() {
  free_service_class_array(result_slot.classes, result_slot.count);
  result_slot = ResultSlot();
}

}  // namespace

extern "C" {

void free_service_class_array(struct serviceClass *classes, int count) {
  if (classes == nullptr) return;
  for (int k = 0; k < count; ++k) free_class(&classes[k]);
  std::free(classes);
}

int encode_service_class_reply(struct ORNHeader *hdr, const struct serviceClass *classes, int count,
                               const struct guaranteedResourcePoolInfoReply *pools, char **body,
                               int *bodyLen) {
  if (count < 0 || (count > 0 && classes == nullptr)) return -1;
  if (pools != nullptr && hdr->version >= VEK_VER_GPOOL_EXTINFO) hdr->reserved2 |= VEK_FEAT_POOL_EXTINFO;
  auto encode = [&](XDR *x) -> bool {
    int n = count;
    if (!xdr_int(x, &n)) return false;
    if (n == 0) return true;  // an empty list ends the reply
    auto *cs = const_cast<struct serviceClass *>(classes);
    for (int k = 0; k < n; ++k) {
      if (!xdr_serviceClass(x, &cs[k], hdr)) return false;
    }
    if (hdr->version >= VEK_VER_SLA_CONTROL && !encode_control_section(x, cs, n, hdr)) return false;
    if (pools == nullptr) return true;
    return xdr_guaranteedResourcePoolInfoReply(x, const_cast<struct guaranteedResourcePoolInfoReply *>(pools), hdr);
  };
  if (encode_growing(encode, body, bodyLen) < 0) return -1;
  hdr->length = static_cast<unsigned int>(*bodyLen);
  return 0;
}

int decode_service_class_reply(char *body, int len, struct ORNHeader *hdr, struct serviceClass **out,
                               int *outCount) {
  *out = nullptr;
  *outCount = 0;
  decode_alloc_reset();
  if (len < 0 || (len > 0 && body == nullptr)) {
    vkberrno = VKBE_XDR;
    return -1;
  }
  XDR x;
  xdrmem_create(&x, body, static_cast<u_int>(len), XDR_DECODE);
  int n = 0;
  if (!xdr_int(&x, &n) || !xdr_count_fits(&x, n, kMinClassWire)) {
    vkberrno = VKBE_XDR;
    return -1;
  }
  if (n == 0) return 0;
  auto *classes = static_cast<struct serviceClass *>(decode_calloc(static_cast<size_t>(n), sizeof(struct serviceClass)));
  if (classes == nullptr) {
    vkberrno = VKBE_NO_MEM;
    return -1;
  }
  bool_t ok = TRUE;
  int k = 0;
  for (; ok && k < n; ++k) ok = xdr_serviceClass(&x, &classes[k], hdr);
  if (!ok && (logclass & LC_XDR)) {
    vk_syslog(LOG_DEBUG, "%s: service class %d of %d failed to decode", "decode_service_class_reply", k - 1, n);
  }
  if (ok && hdr->version >= VEK_VER_SLA_CONTROL) {
    ok = decode_control_section(&x, classes, n, hdr);
    if (!ok && (logclass & LC_XDR)) {
      vk_syslog(LOG_DEBUG, "%s: control section failed to decode", "decode_service_class_reply");
    }
  }
  if (!ok) {
    free_service_class_array(classes, n);
    vkberrno = decode_alloc_failed() ? VKBE_NO_MEM : VKBE_XDR;
    return -1;
  }

  // The pool section is optional for the caller: without it, or when it
  // does not decode, the classes come back without pool data and no error.
  const int savedVkerrno = vkerrno;
  struct guaranteedResourcePoolInfoReply pools = {0, nullptr};
  if (xdr_guaranteedResourcePoolInfoReply(&x, &pools, hdr)) {
    // Only the class index and the capacity table can throw, and they are
    // built before anything is attached: without memory for them the classes
    // go without pool data, as when the pool section does not decode.
    try {
      attach_pools(classes, n, pools);
    } catch (const std::bad_alloc &) {
    }
    vkb_freeGuaranteedResourcePoolEntArray(pools.ents, pools.numEnts);
  }
  vkerrno = savedVkerrno;
  decode_alloc_reset();
  *out = classes;
  *outCount = n;
  return 0;
}

struct serviceClass *vkb_serviceClassInfo(int *count) {
  if (count == nullptr) {
    vkberrno = VKBE_BAD_ARG;
    return nullptr;
  }
  *count = 0;
  release_result_slot();

  char *reply = nullptr;
  struct ORNHeader replyHdr;
  // The request announces that we understand key-value lists.
  const vkb_query::Request call = {VKB_OP_SERVICE_CLASS_INFO, VEK_FEAT_CONSUMER_KVS, nullptr, nullptr, 0};
  const int len = vkb_query::round_trip(call, &reply, &replyHdr);
  if (len == vkb_query::kCallFailed) vkberrno = VKBE_BASE_LIB;
  if (len < 0) return nullptr;
  struct serviceClass *classes = nullptr;
  int n = 0;
  const int rc = decode_service_class_reply(reply, len, &replyHdr, &classes, &n);
  std::free(reply);
  if (rc < 0) return nullptr;
  if (n == 0) {
    vkberrno = VKBE_NO_ERROR;
    return nullptr;
  }
  result_slot.classes = classes;
  result_slot.count = n;
  *count = n;
  return classes;
}

}  // extern "C"
