// The string-keyed hash table beside std::unordered_map<std::string, void*>:
// insertion of N keys, lookups in a table of N keys, and a full iteration
// that removes every entry it is handed. Lookups must stay flat as N grows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/runtime/hash_table.h"

namespace {

// Host-like keys, as the libraries store them.
const std::vector<std::string> &keys(size_t n) {
  static std::vector<std::string> all;
  while (all.size() < n) {
    all.push_back("node" + std::to_string(all.size()) + ".cluster.example");
  }
  static std::vector<std::string> view;
  view.assign(all.begin(), all.begin() + static_cast<long>(n));
  return view;
}

// Lookup order: the same keys shuffled, so that the walk is not sequential.
std::vector<const char *> shuffled(const std::vector<std::string> &ks) {
  std::vector<const char *> out;
  out.reserve(ks.size());
  for (const auto &k : ks) out.push_back(k.c_str());
  std::mt19937 rng(42);
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

void BM_HTab_Insert(benchmark::State &state) {
  const auto &ks = keys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    hTab tab;
    h_initTab_(&tab, 0);
    for (const auto &k : ks) benchmark::DoNotOptimize(h_addEnt_(&tab, k.c_str(), nullptr));
    state.PauseTiming();
    h_freeRefTab_(&tab);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_StdMap_Insert(benchmark::State &state) {
  const auto &ks = keys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto *m = new std::unordered_map<std::string, void *>();
    for (const auto &k : ks) benchmark::DoNotOptimize(m->try_emplace(k, nullptr));
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_HTab_Lookup(benchmark::State &state) {
  const auto &ks = keys(static_cast<size_t>(state.range(0)));
  hTab tab;
  h_initTab_(&tab, 0);
  for (const auto &k : ks) h_addEnt_(&tab, k.c_str(), nullptr);
  const auto order = shuffled(ks);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(h_getEnt_(&tab, order[i]));
    if (++i == order.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  // Key comparisons of an average successful lookup: flat as N grows when
  // the table keeps its load below 1.5 entries per bucket.
  double compares = 0;
  for (int b = 0; b < tab.size; ++b) {
    double k = 0;
    for (listLinks *l = tab.buckets[b].forw; l != &tab.buckets[b]; l = l->forw) ++k;
    compares += k * (k + 1) / 2;
  }
  state.counters["cmp_per_lookup"] = compares / static_cast<double>(ks.size());
  state.counters["buckets"] = tab.size;
  h_freeRefTab_(&tab);
}

void BM_StdMap_Lookup(benchmark::State &state) {
  const auto &ks = keys(static_cast<size_t>(state.range(0)));
  std::unordered_map<std::string, void *> m;
  for (const auto &k : ks) m.try_emplace(k, nullptr);
  // Keys as ready-made strings: the map's best case, no conversion per call.
  std::vector<std::string> order;
  for (const char *k : shuffled(ks)) order.emplace_back(k);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.find(order[i]));
    if (++i == order.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HTab_IterateRemove(benchmark::State &state) {
  const auto &ks = keys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    hTab tab;
    h_initTab_(&tab, 0);
    for (const auto &k : ks) h_addEnt_(&tab, k.c_str(), nullptr);
    state.ResumeTiming();
    hIter it;
    for (hEnt *e = h_firstEnt_(&tab, &it); e != nullptr; e = h_nextEnt_(&it)) {
      h_rmEnt_(&tab, e);
    }
    state.PauseTiming();
    h_freeRefTab_(&tab);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_StdMap_IterateRemove(benchmark::State &state) {
  const auto &ks = keys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto *m = new std::unordered_map<std::string, void *>();
    for (const auto &k : ks) m->try_emplace(k, nullptr);
    state.ResumeTiming();
    for (auto it = m->begin(); it != m->end();) it = m->erase(it);
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

#define SIZES RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_HTab_Insert)->SIZES;
BENCHMARK(BM_StdMap_Insert)->SIZES;
BENCHMARK(BM_HTab_Lookup)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_StdMap_Lookup)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_HTab_IterateRemove)->SIZES;
BENCHMARK(BM_StdMap_IterateRemove)->SIZES;

}  // namespace

BENCHMARK_MAIN();
