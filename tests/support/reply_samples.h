/*
 * Builds pool and service class records whose values are derived from each record's index, so
 * records in one batch differ from each other. Every text and array is a heap copy made with
 * strdup or calloc, which is why the library's release functions can free them. make_pools and
 * make_classes allocate the outer array and call fill_pool or fill_class once per index, and the
 * shape structs set how many nested elements each record gets. describe turns any such record,
 * built here or decoded, into one fixed text so two record sets can be compared as strings.
 */
#ifndef TESTS_SUPPORT_REPLY_SAMPLES_H
#define TESTS_SUPPORT_REPLY_SAMPLES_H

// Builders of pool and service class records for tests, fuzz seeds and
// benchmarks, and a canonical text form of decoded records for comparing
// them. Records built here own heap strings, so the library's release
// functions can free them like decoded ones.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "batch/pool_query.h"
#include "batch/sla_query.h"

namespace vkb_samples {

// A reply header as a peer of this version with these reserved2 feature
// bits sends it.
inline ORNHeader reply_header(int version, int bits) {
  // Value-initialized so every field is zero before initORNHeader_ runs; version and reserved2 are
  // assigned after that call, so the caller's values replace whatever it wrote there.
  ORNHeader h{};
  initORNHeader_(&h);
  h.version = static_cast<unsigned char>(version);
  h.reserved2 = static_cast<short>(bits);
  return h;
}

// strdup of an empty string still returns a non-null heap buffer, so "" and null stay distinct in
// describe's output.
inline char *dup(const std::string &s) { return strdup(s.c_str()); }

// A heap copy of a formatted text (printf-style).
template <typename... Args>
char *dupf(const char *format, Args... args) {
  // Formatted texts longer than 127 characters are cut by snprintf; every format used in this
  // header produces far shorter text.
  char buf[128];
  std::snprintf(buf, sizeof buf, format, args...);
  return strdup(buf);
}

template <typename T>
T *alloc(int n) {
  // A count of zero or less gives a null array instead of a zero-size allocation, so a record
  // built with a 0 count carries a null pointer; calloc zeroes every element it returns.
  return n > 0 ? static_cast<T *>(std::calloc(static_cast<size_t>(n), sizeof(T))) : nullptr;
}

// Number of nested elements each built pool gets; a 0 here leaves the matching array null.
struct PoolShape {
  int consumers = 2;
  int hosts = 3;
  int loanQueues = 1;
  int guarHosts = 2;
  int pairs = 2;
  int kvs = 1;          // key-value pairs per consumer
  int extraBytes = 8;   // extension block size (multiple of 4)
};

// Zeroing first means any field not assigned below stays 0 or null.
inline void fill_pool(guaranteedResourcePoolEnt *e, int i, const PoolShape &s) {
  std::memset(e, 0, sizeof *e);
  e->name = dupf("pool%d", i);
  e->extraText1 = dupf("x1-%d", i);
  // Types cycle through 1 to 4 by index: pool 5 gets 1 + 5 % 4 = 2.
  e->type = 1 + i % 4;
  // Pools 0, 3, 6 and so on get an empty but non-null resource name, so empty text is covered as
  // well.
  e->rsrcName = i % 3 == 0 ? dup("") : dupf("rsrc%d", i);
  e->slotsPerHost = i + 1;
  e->status = i % 2 ? 1 : 4;
  e->total = 100 + i;
  e->free = 50 + i;
  e->guarConfig = 80 + i;
  e->guarFree = 10 + i;
  e->numConsumers = s.consumers;
  e->consumers = alloc<guarConsumer>(s.consumers);
  for (int j = 0; j < s.consumers; ++j) {
    guarConsumer *c = &e->consumers[j];
    // Consumer names wrap over sla0 to sla6 by (i + j) % 7, the names fill_class gives classes 0
    // to 6; pool 6, consumer 1 gets sla0.
    c->name = dupf("sla%d", (i + j) % 7);
    c->alloc = j;
    c->allocType = j % 2;
    c->guarConfig = 10 * j + i;
    c->guarUsed = 5 * j;
    c->totalUsed = 7 * j + 1;
    c->numkvs = s.kvs;
    c->kvs = alloc<keyVal>(s.kvs);
    for (int k = 0; k < s.kvs; ++k) {
      // The first pair of each consumer always has the key "allochosts"; later pairs get k1, k2
      // and so on.
      c->kvs[k].key = k == 0 ? dup("allochosts") : dupf("k%d", k);
      c->kvs[k].value = dupf("h%d-%d-%d", i, j, k);
    }
  }
  e->extraText2 = dup("x2");
  e->resSelect = dup("select[type==any]");
  e->numHosts = s.hosts;
  e->hosts = alloc<char *>(s.hosts);
  for (int h = 0; h < s.hosts; ++h) e->hosts[h] = dupf("host%d.example", h);
  e->policies = i % 2;
  e->loanDuration = 30 * i;
  e->numLoanQueues = s.loanQueues;
  e->loanQueues = alloc<char *>(s.loanQueues);
  for (int q = 0; q < s.loanQueues; ++q) e->loanQueues[q] = dupf("q%d", q);
  e->numGuarHosts = s.guarHosts;
  e->guarHosts = alloc<guarHost>(s.guarHosts);
  for (int h = 0; h < s.guarHosts; ++h) {
    e->guarHosts[h].host = dupf("gh%d", h);
    e->guarHosts[h].hostInt1 = h + 1;
    e->guarHosts[h].hostInt2 = h + 2;
    e->guarHosts[h].hostInt3 = h + 3;
    e->guarHosts[h].hostInt4 = h + 4;
    // Negated index, so the first host gets 0 and the later ones negative values.
    e->guarHosts[h].hostInt5 = -h;
  }
  e->numExtraPairs = s.pairs;
  e->extraPairNames = alloc<char *>(s.pairs);
  e->extraPairValues = alloc<int>(s.pairs);
  for (int p = 0; p < s.pairs; ++p) {
    e->extraPairNames[p] = dupf("pair%d", p);
    e->extraPairValues[p] = 1000 + p;
  }
  e->retain = i % 5;
  if (s.extraBytes > 0) {
    e->extraInfo = alloc<gpoolExtraInfo>(1);
    e->extraInfo->len = s.extraBytes;
    e->extraInfo->data = alloc<char>(s.extraBytes);
    // Byte b of pool i holds b + i narrowed to char, so with a large enough index the values wrap.
    for (int b = 0; b < s.extraBytes; ++b) e->extraInfo->data[b] = static_cast<char>(b + i);
  }
}

inline guaranteedResourcePoolInfoReply make_pools(int n, const PoolShape &s = PoolShape()) {
  // Aggregate initialization sets the count first and the entries array second; n of 0 gives a
  // null array.
  guaranteedResourcePoolInfoReply r{n, alloc<guaranteedResourcePoolEnt>(n)};
  for (int i = 0; i < n; ++i) fill_pool(&r.ents[i], i, s);
  return r;
}

// Controls the shape of each built class: the goals per ordinary class, whether even classes get
// control entries, and how often guarantee classes occur.
struct ClassShape {
  int goals = 2;
  bool withCtrl = true;
  int guaranteeEvery = 3;  // 0: no guarantee classes
};

// Class i: every guaranteeEvery-th class is a guarantee class with one
// guarantee goal; every second class has a control entry.
inline void fill_class(serviceClass *c, int i, const ClassShape &s) {
  std::memset(c, 0, sizeof *c);
  c->name = dupf("sla%d", i);
  c->priority = 1.5f * static_cast<float>(i);
  // With the default guaranteeEvery of 3, classes 0, 3, 6 and so on are guarantee classes; a value
  // of 0 turns them off and also avoids a modulo by zero.
  const bool guarantee = s.guaranteeEvery > 0 && i % s.guaranteeEvery == 0;
  c->numGoals = guarantee ? 1 : s.goals;
  c->goals = alloc<slaGoal>(c->numGoals);
  for (int g = 0; g < c->numGoals; ++g) {
    slaGoal *goal = &c->goals[g];
    // Odd goals get an empty window and even ones a time range.
    goal->window = dup(g % 2 ? "" : "8:00-17:00");
    goal->goalType = guarantee ? SLA_GOAL_GUARANTEE : g % 3;
    // Each goal state is a single bit chosen by g % 5: goals 0 to 4 get 1, 2, 4, 8, 16, and goal 5
    // starts again at 1.
    goal->state = 1 << (g % 5);
    goal->goalConfig = 10 + g;
    goal->actual = 20 + g;
    goal->optimum = 30 + g;
    // minConfig is nonzero only for goal types 1 and 2; goal 1 of an ordinary class has type 1 and
    // so gets 5 + 1 = 6.
    goal->minConfig = (goal->goalType == 1 || goal->goalType == 2) ? 5 + g : 0;
  }
  c->userGroups = dupf("ug%d all", i);
  c->description = dupf("description of class %d", i);
  // Odd classes get an empty control action.
  c->controlAction = dup(i % 2 ? "" : "/bin/true");
  c->throughput = 0.25f * static_cast<float>(i);
  for (int k = 0; k < SLA_NUM_COUNTERS; ++k) c->counters[k] = i * 100 + k;
  if (s.withCtrl && i % 2 == 0) {
    c->ctrl = alloc<slaControl>(1);
    c->ctrl->slaName = dup(c->name);
    c->ctrl->consumer = dupf("cons%d", i);
    // The class's consumer is the very same pointer as the control entry's, not a copy, and
    // describe prints "shared" for it; classes without control keep a null consumer.
    c->consumer = c->ctrl->consumer;
    c->ctrl->maxHostIdleTime = 60 + i;
    c->ctrl->ctrlInt1 = i;
    c->ctrl->ctrlInt2 = -i;
    c->ctrl->ornResReq = dupf("mem>%d", i);
    c->ctrlExt = alloc<slaControlExt>(1);
    c->ctrlExt->extInt1 = 7 * i;
    c->ctrlExt->extInt2 = 9 * i;
    c->ctrlExt->extText = dupf("ext%d", i);
  }
  c->accessControl = dup("QUEUES[normal] USERS[all]");
  c->autoAttach = i % 2;
}

// n of 0 or less returns a null array without calling fill_class.
inline serviceClass *make_classes(int n, const ClassShape &s = ClassShape()) {
  serviceClass *c = alloc<serviceClass>(n);
  for (int i = 0; i < n; ++i) fill_class(&c[i], i, s);
  return c;
}

// ---- canonical text form --------------------------------------------------

inline void put(std::string &o, const char *tag, const char *s) {
  // A null text is written as null without quotes and any other text inside double quotes, so null
  // and "" give different output.
  o += tag;
  o += s ? "\"" + std::string(s) + "\"" : std::string("null");
  o += ' ';
}
// Integer fields arrive here widened to long; char bytes from the extension also land in this
// overload and print as signed numbers.
inline void put(std::string &o, const char *tag, long v) {
  o += tag;
  o += std::to_string(v);
  o += ' ';
}

inline std::string describe(const guaranteedResourcePoolEnt &e) {
  std::string o;
  put(o, "name=", e.name);
  put(o, "x1=", e.extraText1);
  put(o, "type=", e.type);
  put(o, "rsrc=", e.rsrcName);
  put(o, "sph=", e.slotsPerHost);
  put(o, "status=", e.status);
  put(o, "total=", e.total);
  put(o, "free=", e.free);
  put(o, "gc=", e.guarConfig);
  put(o, "gf=", e.guarFree);
  put(o, "ncons=", e.numConsumers);
  for (int j = 0; e.consumers && j < e.numConsumers; ++j) {
    const guarConsumer &c = e.consumers[j];
    o += "{";
    put(o, "", c.name);
    put(o, "", c.alloc);
    put(o, "", c.allocType);
    put(o, "", c.guarConfig);
    put(o, "", c.guarUsed);
    put(o, "", c.totalUsed);
    put(o, "kvs=", c.numkvs);
    for (int k = 0; c.kvs && k < c.numkvs; ++k) {
      put(o, "", c.kvs[k].key);
      put(o, "", c.kvs[k].value);
    }
    o += "} ";
  }
  put(o, "x2=", e.extraText2);
  put(o, "sel=", e.resSelect);
  put(o, "nhosts=", e.numHosts);
  for (int h = 0; e.hosts && h < e.numHosts; ++h) put(o, "", e.hosts[h]);
  put(o, "pol=", e.policies);
  put(o, "dur=", e.loanDuration);
  put(o, "nlq=", e.numLoanQueues);
  for (int q = 0; e.loanQueues && q < e.numLoanQueues; ++q) put(o, "", e.loanQueues[q]);
  put(o, "ngh=", e.numGuarHosts);
  // The ghosts / no-ghosts marker tells a null array apart from an allocated one when the count
  // alone would look the same.
  o += e.guarHosts ? "ghosts " : "no-ghosts ";
  for (int h = 0; e.guarHosts && h < e.numGuarHosts; ++h) {
    const guarHost &g = e.guarHosts[h];
    put(o, "", g.host);
    put(o, "", g.hostInt1);
    put(o, "", g.hostInt2);
    put(o, "", g.hostInt3);
    put(o, "", g.hostInt4);
    put(o, "", g.hostInt5);
  }
  put(o, "npairs=", e.numExtraPairs);
  o += e.extraPairNames ? "names " : "no-names ";
  o += e.extraPairValues ? "values " : "no-values ";
  // Pair entries are printed only when both parallel arrays are non-null.
  for (int p = 0; e.extraPairNames && e.extraPairValues && p < e.numExtraPairs; ++p) {
    put(o, "", e.extraPairNames[p]);
    put(o, "", e.extraPairValues[p]);
  }
  put(o, "retain=", e.retain);
  if (e.extraInfo) {
    put(o, "ext=", e.extraInfo->len);
    for (int b = 0; b < e.extraInfo->len; ++b) put(o, "", e.extraInfo->data[b]);
  } else {
    o += "no-ext";
  }
  return o;
}

// The count is always printed, with " null" after it when the array pointer is null, so a null
// array and a non-null array with n of 0 give different text.
inline std::string describe(const guaranteedResourcePoolEnt *ents, int n) {
  std::string o = "pools=";
  o += std::to_string(n);
  o += ents ? "\n" : " null\n";
  for (int i = 0; ents && i < n; ++i) o += describe(ents[i]) + "\n";
  return o;
}

inline std::string describe(const serviceClass &c) {
  std::string o;
  put(o, "name=", c.name);
  char f[64];
  // %a prints the exact binary value of a float in hexadecimal, so equal strings mean equal bits:
  // 1.5 prints as 0x1.8p+0.
  std::snprintf(f, sizeof f, "prio=%a thr=%a ", static_cast<double>(c.priority),
                static_cast<double>(c.throughput));
  o += f;
  put(o, "ngoals=", c.numGoals);
  o += c.goals ? "goals " : "no-goals ";
  for (int g = 0; c.goals && g < c.numGoals; ++g) {
    const slaGoal &s = c.goals[g];
    o += "{";
    put(o, "", s.window);
    put(o, "", s.goalType);
    put(o, "", s.state);
    put(o, "", s.goalConfig);
    put(o, "", s.actual);
    put(o, "", s.optimum);
    put(o, "", s.minConfig);
    o += "} ";
  }
  put(o, "ug=", c.userGroups);
  put(o, "desc=", c.description);
  put(o, "act=", c.controlAction);
  for (int k = 0; k < SLA_NUM_COUNTERS; ++k) put(o, "", c.counters[k]);
  put(o, "consumer=", c.consumer);
  if (c.ctrl) {
    o += "ctrl{";
    put(o, "", c.ctrl->slaName);
    put(o, "", c.ctrl->consumer);
    put(o, "", c.ctrl->maxHostIdleTime);
    put(o, "", c.ctrl->ctrlInt1);
    put(o, "", c.ctrl->ctrlInt2);
    put(o, "", c.ctrl->ornResReq);
    // Compares pointers, not text: "shared" only when both fields point to one buffer, and
    // "copied" for equal texts in separate buffers or a null class consumer.
    o += c.consumer == c.ctrl->consumer ? "shared} " : "copied} ";
  }
  if (c.ctrlExt) {
    o += "ext{";
    put(o, "", c.ctrlExt->extInt1);
    put(o, "", c.ctrlExt->extInt2);
    put(o, "", c.ctrlExt->extText);
    o += "} ";
  }
  put(o, "acl=", c.accessControl);
  put(o, "auto=", c.autoAttach);
  // fill_class never sets the guarantee pools, so built classes print 0 here; decoded classes may
  // carry them.
  put(o, "npools=", c.numGuarPools);
  for (int p = 0; c.guarPools && p < c.numGuarPools; ++p) {
    const slaGuarPool &g = c.guarPools[p];
    o += "{";
    put(o, "", g.poolName);
    put(o, "", g.poolType);
    put(o, "", g.rsrcName);
    put(o, "", g.guarConfig);
    put(o, "", g.totalUsed);
    put(o, "", g.guarUsed);
    put(o, "", g.allocHosts);
    o += "} ";
  }
  return o;
}

inline std::string describe(const serviceClass *c, int n) {
  std::string o = "classes=";
  o += std::to_string(n);
  o += c ? "\n" : " null\n";
  for (int i = 0; c && i < n; ++i) o += describe(c[i]) + "\n";
  return o;
}

}  // namespace vkb_samples

#endif
