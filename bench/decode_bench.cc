// Decoding speed of the two query replies, next to a plain memcpy of the
// same bytes in the same run (the upper limit), at 1x and 10x size to show
// that decoding grows linearly with the reply.
//
//   PoolReply:     10,000 pools (x scale), 100 hosts and 10 consumers each.
//   SlaReply:      10,000 classes (x scale), 3 goals each, control entries
//                  for every second class.
//   SlaGuarantee:  10,000 guarantee classes (x scale) with control entries
//                  and 1,000 pools (x scale) of 10 consumers; one class is a
//                  consumer of every pool, so its pool list grows to 1,000
//                  (x scale) entries.
// Decoded records are released outside the timed region.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "batch/pool_query.h"
#include "tests/support/reply_samples.h"
#include "batch/sla_query.h"

namespace {

using vkb_samples::dup;

struct Body {
  std::vector<char> bytes;
  ORNHeader hdr{};
};

const Body &pool_body(int scale) {
  static std::map<int, Body> cache;
  auto it = cache.find(scale);
  if (it != cache.end()) return it->second;
  guaranteedResourcePoolInfoReply pools = vkb_samples::make_pools(10000 * scale, {10, 100, 2, 4, 2, 1, 16});
  Body b;
  initORNHeader_(&b.hdr);
  b.hdr.version = VEK_XDR_VERSION;
  b.hdr.reserved2 = VEK_FEAT_CONSUMER_KVS;
  char *raw = nullptr;
  int len = 0;
  if (encode_guar_pool_reply(&b.hdr, &pools, &raw, &len) != 0) std::abort();
  b.bytes.assign(raw, raw + len);
  std::free(raw);
  vkb_freeGuaranteedResourcePoolEntArray(pools.ents, pools.numEnts);
  return cache.emplace(scale, std::move(b)).first->second;
}

const Body &sla_body(int scale) {
  static std::map<int, Body> cache;
  auto it = cache.find(scale);
  if (it != cache.end()) return it->second;
  const int n = 10000 * scale;
  serviceClass *classes = vkb_samples::make_classes(n, {3, true, 0});
  Body b;
  initORNHeader_(&b.hdr);
  b.hdr.version = VEK_XDR_VERSION;
  b.hdr.reserved2 = VEK_FEAT_CONSUMER_KVS;
  guaranteedResourcePoolInfoReply none{0, nullptr};
  char *raw = nullptr;
  int len = 0;
  if (encode_service_class_reply(&b.hdr, classes, n, &none, &raw, &len) != 0) std::abort();
  b.bytes.assign(raw, raw + len);
  std::free(raw);
  free_service_class_array(classes, n);
  return cache.emplace(scale, std::move(b)).first->second;
}

const Body &guarantee_body(int scale) {
  static std::map<int, Body> cache;
  auto it = cache.find(scale);
  if (it != cache.end()) return it->second;
  const int n = 10000 * scale;
  serviceClass *classes = vkb_samples::make_classes(n, {1, false, 1});
  for (int i = 0; i < n; ++i) {  // a control entry for every class
    serviceClass &c = classes[i];
    c.ctrl = vkb_samples::alloc<slaControl>(1);
    c.ctrl->slaName = dup(c.name);
    c.ctrl->consumer = dup("cons");
    c.ctrl->ornResReq = dup("");
    c.consumer = c.ctrl->consumer;
  }
  const int np = 1000 * scale;
  guaranteedResourcePoolInfoReply pools = vkb_samples::make_pools(np, {10, 2, 0, 0, 0, 1, 0});
  for (int p = 0; p < np; ++p) {
    for (int j = 0; j < 10; ++j) {
      std::free(pools.ents[p].consumers[j].name);
      // Consumer 0 of every pool is sla0; the others spread over all classes.
      const int k = j == 0 ? 0 : (p * 9 + j) % n;
      pools.ents[p].consumers[j].name = vkb_samples::dupf("sla%d", k);
    }
  }
  Body b;
  initORNHeader_(&b.hdr);
  b.hdr.version = VEK_XDR_VERSION;
  b.hdr.reserved2 = VEK_FEAT_CONSUMER_KVS;
  char *raw = nullptr;
  int len = 0;
  if (encode_service_class_reply(&b.hdr, classes, n, &pools, &raw, &len) != 0) std::abort();
  b.bytes.assign(raw, raw + len);
  std::free(raw);
  free_service_class_array(classes, n);
  vkb_freeGuaranteedResourcePoolEntArray(pools.ents, pools.numEnts);
  return cache.emplace(scale, std::move(b)).first->second;
}

void BM_PoolReplyDecode(benchmark::State &state) {
  const Body &b = pool_body(static_cast<int>(state.range(0)));
  std::vector<char> work = b.bytes;
  for (auto _ : state) {
    ORNHeader h = b.hdr;
    guaranteedResourcePoolInfoReply r{};
    if (decode_guar_pool_reply(work.data(), static_cast<int>(work.size()), &h, &r) != 0) std::abort();
    state.PauseTiming();
    vkb_freeGuaranteedResourcePoolEntArray(r.ents, r.numEnts);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(work.size()));
  state.counters["reply_MB"] = static_cast<double>(work.size()) / 1e6;
}

template <const Body &(*Fixture)(int)>
void BM_SlaDecode(benchmark::State &state) {
  const Body &b = Fixture(static_cast<int>(state.range(0)));
  std::vector<char> work = b.bytes;
  for (auto _ : state) {
    ORNHeader h = b.hdr;
    serviceClass *c = nullptr;
    int n = 0;
    if (decode_service_class_reply(work.data(), static_cast<int>(work.size()), &h, &c, &n) != 0) std::abort();
    state.PauseTiming();
    free_service_class_array(c, n);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(work.size()));
  state.counters["reply_MB"] = static_cast<double>(work.size()) / 1e6;
}

template <const Body &(*Fixture)(int)>
void BM_Memcpy(benchmark::State &state) {
  const Body &b = Fixture(static_cast<int>(state.range(0)));
  std::vector<char> dst(b.bytes.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), b.bytes.data(), b.bytes.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.bytes.size()));
}

BENCHMARK(BM_PoolReplyDecode)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy<pool_body>)->Name("BM_MemcpyPoolReply")->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlaDecode<sla_body>)->Name("BM_SlaReplyDecode")->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy<sla_body>)->Name("BM_MemcpySlaReply")->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlaDecode<guarantee_body>)->Name("BM_SlaGuaranteeDecode")->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy<guarantee_body>)->Name("BM_MemcpySlaGuarantee")->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
