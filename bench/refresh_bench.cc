// Refreshes a large cluster into a throwaway MariaDB server through the
// collector's own path (mark, batched upserts, sweep over ODBC), then replays
// exactly the same statements through the mariadb command-line client with
// the same protocol options (compression, as the connection's OPTION value
// asks for). The client's replay is the practical limit for these
// statements; the ratio of the two times is what to watch.
//
//   refresh_bench [--benchmark_...]
//
// Uses the server named by VEK_BENCH_DB_STATE (a throwaway-db.sh state
// file), or starts and removes one of its own.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collector/tessard.h"
#include "collector_runtime/collector_config.h"
#include "collector_runtime/db.h"
#include "collector_runtime/seams_testing.h"
#include "tests/support/record_builders.h"
#include "tests/support/test_db.h"

namespace {

// Sizes of the one cluster written on every pass; changing them changes kRows and the length of
// the replay file.
constexpr int kPools = 2000, kHostsPerPool = 100, kConsumersPerPool = 10, kQueuesPerPool = 5;
constexpr int kClasses = 5000, kGoalsPerClass = 3, kGroupsPerClass = 5;
// Rows one refresh writes, one per record of each kind: 2000 × (1 + 100 + 10 + 5) = 232,000 pool
// rows plus 5000 × (1 + 3 + 5) = 45,000 class rows, so 277,000 in all.
constexpr long kRows = kPools * (1L + kHostsPerPool + kConsumersPerPool + kQueuesPerPool) +
                       kClasses * (1L + kGoalsPerClass + kGroupsPerClass);

testdb::ServerInfo g_server;
std::string g_state, g_work;
// Set only when this process started the server itself, so main destroys only a server it owns.
bool g_own_server;

// Filled by recording_exec during a timed pass only. The connect and the warm-up pass run while
// g_recording is false, so they never reach the replay.
std::vector<std::string> g_statements;
bool g_recording;
// Installed as the exec seam by configure, so every statement the collector sends passes through
// here before it goes to the real exec.
int recording_exec(SQLHSTMT stmt, const char *sql, db_diag *diag) {
  if (g_recording) g_statements.emplace_back(sql);
  return vorn_real_exec(stmt, sql, diag);
}

std::string script() { return std::string(VEK_SOURCE_DIR) + "/scripts/throwaway-db.sh"; }

// A given state file is used as it stands. Otherwise a scratch directory is made and a server is
// started with its state inside it. Either way a scratch directory exists afterwards for the
// replay file, and an empty socket path counts as no server.
bool load_server() {
  const char *given = std::getenv("VEK_BENCH_DB_STATE");
  if (given != nullptr) {
    g_state = given;
  } else {
    char tmpl[] = "/tmp/tessard-bench.XXXXXX";
    g_work = mkdtemp(tmpl);
    g_state = g_work + "/db.state";
    if (std::system((script() + " start '" + g_state + "' >/dev/null").c_str()) != 0) return false;
    g_own_server = true;
  }
  g_server = testdb::load_server_info(g_state);
  if (g_work.empty()) {
    char tmpl[] = "/tmp/tessard-bench.XXXXXX";
    g_work = mkdtemp(tmpl);
  }
  return !g_server.socket.empty();
}

// Copies the default seams and replaces only exec, so everything else the collector calls keeps
// its normal behaviour.
void configure() {
  testdb::point_collector_at(g_server, "");
  collector_config.clusterid = 1;
  vorn_seams env = *vorn_default_env();
  env.exec = recording_exec;
  vorn_set_env(&env);
}

// The cluster's records, built once; texts live as long as the process.
struct Cluster {
  vek_records::Arena arena;
  guaranteedResourcePoolEnt *pools;
  serviceClass *classes;

  Cluster() {
    std::vector<vek_records::PoolSpec> poolSpecs(kPools);
    for (int i = 0; i < kPools; ++i) {
      vek_records::PoolSpec &p = poolSpecs[i];
      p.name = "pool_" + std::to_string(i);
      // Types alternate 1 and 2 by index, and rsrc follows the type, so half the pools are "slots"
      // pools and half are "hosts" pools.
      p.type = 1 + i % 2;
      p.rsrc = p.type == 1 ? "slots" : "hosts";
      p.res_select = "select[type=='X86_64' && mem>" + std::to_string(i) + "]";
      p.slots = 8;
      p.loan = 60;
      p.policies = 1;
      p.retain = 0;
      p.status = i % 2 ? 1 : 0;
      p.total = 800;
      p.free = 100;
      p.guar_config = 600;
      p.guar_free = 50;
      for (int c = 0; c < kConsumersPerPool; ++c) p.consumers.push_back({"consumer_" + std::to_string(c), 10, 1, 60, 30, 40});
      for (int h = 0; h < kHostsPerPool; ++h)
        p.hosts.push_back("node" + std::to_string(i * kHostsPerPool + h) + ".cluster.example.com");
      for (int q = 0; q < kQueuesPerPool; ++q) p.queues.push_back("queue_" + std::to_string(q));
    }
    pools = vek_records::build_pools(arena, poolSpecs);

    std::string groups;
    for (int g = 0; g < kGroupsPerClass; ++g) groups += "group_" + std::to_string(g) + " ";
    std::vector<vek_records::ClassSpec> classSpecs(kClasses);
    for (int i = 0; i < kClasses; ++i) {
      vek_records::ClassSpec &c = classSpecs[i];
      c.name = "class_" + std::to_string(i);
      c.priority = 10.5f;
      for (int g = 0; g < kGoalsPerClass; ++g) c.goals.push_back({"(8:00-17:00)", g % 3, 1 | 4, 1, 10 + g, 5, 10});
      c.user_groups = groups;
      c.description = "Service class number " + std::to_string(i) + " for the benchmark";
      c.throughput = 1.25f;
      c.has_ctrl = false;
      c.idle = 0;
      c.auto_attach = 0;
    }
    classes = vek_records::build_classes(arena, classSpecs);
  }

  // Pool step first, then the service class step, in the same order the collector uses.
  void refresh(db_conn *conn) {
    run_pool_step(conn, pools, kPools);
    run_service_class_step(conn, classes, kClasses);
  }
};

Cluster *g_cluster;
std::vector<double> g_odbc_seconds, g_client_seconds;
std::string g_replay_file;

// The connection is made and closed outside the manual timer, so only the two steps are measured.
// g_statements is cleared at the start of each pass, so after the loop it holds just the last
// pass.
void BM_RefreshOverOdbc(benchmark::State &state) {
  db_conn conn{};
  db_connect(&conn);
  for (auto _ : state) {
    g_statements.clear();
    g_recording = true;
    auto t0 = std::chrono::steady_clock::now();
    g_cluster->refresh(&conn);
    auto t1 = std::chrono::steady_clock::now();
    g_recording = false;
    double secs = std::chrono::duration<double>(t1 - t0).count();
    g_odbc_seconds.push_back(secs);
    state.SetIterationTime(secs);
  }
  dbodbc_close(&conn);
  // The statements of the last pass, for the client's replay.
  std::ofstream out(g_replay_file);
  for (const std::string &s : g_statements) out << s << ";\n";
  // kRows times the iterations, shown as a rate over the manual time; with Iterations(1) this is
  // rows per second of the single pass.
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
  state.counters["statements"] = static_cast<double>(g_statements.size());
}

// Each statement is replayed in one client session, with compression matching the collector's
// connection.
void BM_ReplayMariadbClient(benchmark::State &state) {
  // The password goes through the environment, never the command line.
  setenv("MYSQL_PWD", g_server.pass.c_str(), 1);
  const std::string cmd = "mariadb --no-defaults --compress -u'" +
                          g_server.user + "' --socket='" + g_server.socket + "' '" +
                          g_server.name + "' < '" + g_replay_file + "'";
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // The measured time includes starting the client process and connecting, which the ODBC run
    // leaves out.
    int rc = std::system(cmd.c_str());
    auto t1 = std::chrono::steady_clock::now();
    if (rc != 0) {
      state.SkipWithError("the mariadb client failed");
      break;
    }
    double secs = std::chrono::duration<double>(t1 - t0).count();
    g_client_seconds.push_back(secs);
    state.SetIterationTime(secs);
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
}

// Works on a copy, so the caller's vector stays unsorted. For an even count it takes the upper
// middle value, for example index 2 of 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  // Called first, so that the benchmark flags are removed from argv before anything else reads it.
  benchmark::Initialize(&argc, argv);
  if (!load_server()) {
    std::fprintf(stderr, "refresh_bench: no database server (see scripts/throwaway-db.sh)\n");
    return 1;
  }
  configure();
  g_replay_file = g_work + "/replay.sql";
  // Lives on main's stack; g_cluster stays valid because every benchmark runs inside
  // RunSpecifiedBenchmarks below.
  Cluster cluster;
  g_cluster = &cluster;
  {
    // Bring the tables to the steady state of repeated runs first.
    db_conn conn{};
    db_connect(&conn);
    cluster.refresh(&conn);
    dbodbc_close(&conn);
  }
  // Alternate the two so a noisy machine affects both alike.
  for (int round = 0; round < 3; ++round) {
    // Each round registers one ODBC run and then one replay, each with one iteration. They run in
    // registration order, so every replay follows the ODBC pass whose file it reads, and each list
    // ends up with three times.
    benchmark::RegisterBenchmark("RefreshOverOdbc", BM_RefreshOverOdbc)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ReplayMariadbClient/compress", BM_ReplayMariadbClient)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // A ratio above 1 means the collector's path is slower than the client replaying the same
  // statements.
  const double ours = median(g_odbc_seconds), client = median(g_client_seconds);
  std::printf("\nrows per pass: %ld\n", kRows);
  // A median of 0 means no times were recorded, so the rate is printed as 0 instead of dividing by
  // zero.
  std::printf("tessard over ODBC:        median %.3f s, %.0f rows/s\n", ours, ours > 0 ? kRows / ours : 0.0);
  std::printf("mariadb client --compress: median %.3f s, %.0f rows/s\n", client, client > 0 ? kRows / client : 0.0);
  if (client > 0) std::printf("ratio ours/client: %.3f\n", ours / client);

  // A server named through VEK_BENCH_DB_STATE is left running. The scratch directory, including
  // the replay file, is always removed.
  if (g_own_server) std::system((script() + " destroy '" + g_state + "'").c_str());
  std::system(("rm -rf '" + g_work + "'").c_str());
  return 0;
}
