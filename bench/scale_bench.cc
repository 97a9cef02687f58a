// Scale benchmark of the refresh: the large benchmark cluster (2,000 pools x
// 100 hosts x 10 consumers x 5 loan queues; 5,000 classes x 3 goals x 5
// groups: 277,000 rows) and multiples of it, written into a throwaway
// MariaDB server at innodb_flush_log_at_trx_commit 1 and 2, next to the
// limit for the same rows.
//
//   scale_bench [--scales 1,10] [--flush 1,2] [--rounds N] [--statement-size CHARS]
//
// --statement-size changes the length at which a refresh statement is sent
// (49152 characters in the program), to compare statement sizes.
//
// One collector pass is a child process that does what a run does after
// its two master calls: it reads the two encoded replies (made once per
// scale by the same encoders the master side uses), decodes them, connects,
// and runs the pool step and the service class step (mark, refresh, sweep).
// Its wall time, the statements it sent (counted at the ODBC seam), its
// peak RSS and the server's CPU time are recorded.
//
// The limit is the same rows the fastest way the server takes them: one
// mariadb client session that marks the eight tables, loads each from a
// file of exactly the rows the collector wrote (LOAD DATA LOCAL INFILE ...
// REPLACE) and sweeps them, once with the compressed protocol the
// collector's connection uses and once without.
//
// Uses the server named by VEK_BENCH_DB_STATE (a throwaway-db.sh state
// file), or starts one of its own with a buffer pool large enough for the
// largest scale and removes it at the end. Setting the flush mode needs the
// server's root account on its socket, as throwaway-db.sh makes it.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/runtime/msg_header.h"
#include "base/runtime/msgcodes.h"
#include "batch/pool_query.h"
#include "tests/support/reply_samples.h"
#include "batch/sla_query.h"
#include "collector/tessard.h"
#include "collector/tessard_testing.h"
#include "collector_runtime/collector_config.h"
#include "collector_runtime/db.h"
#include "collector_runtime/seams_testing.h"
#include "tests/support/test_db.h"

namespace {

constexpr int kPools = 2000, kHostsPerPool = 100, kConsumersPerPool = 10, kQueuesPerPool = 5;
constexpr int kClasses = 5000, kGoalsPerClass = 3, kGroupsPerClass = 5;
constexpr int kCluster = 1;

long rows_at(int scale) {
  return scale * (kPools * (1L + kHostsPerPool + kConsumersPerPool + kQueuesPerPool) +
                  kClasses * (1L + kGoalsPerClass + kGroupsPerClass));
}

const char *const kTables[] = {
    "vorn_guarantee_pool",        "vorn_guarantee_pool_hosts",          "vorn_guarantee_pool_distribution",
    "vorn_guarantee_pool_loan_queues", "vorn_service_class",           "vorn_service_class_goals",
    "vorn_service_class_access_control", "vorn_service_class_groups",
};

testdb::ServerInfo g_server;
std::string g_state, g_work;
bool g_own_server;

// Uses the server named by VEK_BENCH_DB_STATE, or starts one of its own with
// a buffer pool that holds the tenfold cluster's 2.8 million rows and their
// indexes. Makes the scratch directory.
bool open_server() {
  char tmpl[] = "/tmp/tessard-scale.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  g_work = tmpl;
  const char *given = std::getenv("VEK_BENCH_DB_STATE");
  if (given != nullptr) {
    g_state = given;
  } else {
    g_state = g_work + "/db.state";
    const std::string cmd = "DB_EXTRA_OPTS='--innodb-buffer-pool-size=2G --innodb-log-file-size=512M' " +
                            std::string(VEK_SOURCE_DIR) + "/scripts/throwaway-db.sh start '" + g_state + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) return false;
    g_own_server = true;
  }
  g_server = testdb::load_server_info(g_state);
  setenv("MYSQL_PWD", g_server.pass.c_str(), 1);  // never on a command line
  return !g_server.socket.empty();
}

// The mariadb client on the server's socket, as the collector's user (or
// as root, which has no password on the socket).
std::string client(const std::string &options, bool root = false) {
  const std::string user = root ? "env -u MYSQL_PWD mariadb --no-defaults -uroot"
                                : "mariadb --no-defaults -u'" + g_server.user + "'";
  return user + " " + options + " --socket='" + g_server.socket + "' '" + g_server.name + "'";
}

double server_cpu_seconds() {
  std::ifstream pidfile(g_server.dir + "/mysqld.pid");
  std::string pid;
  pidfile >> pid;
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command (which may hold blanks) start after ')'.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- the two replies -------------------------------------------------------

struct Reply {
  std::string path;
  ORNHeader hdr{};
  long bytes = 0;
};
struct Replies {
  Reply pools, classes;
};

// The body, and beside it the version and feature bits the encoder put in
// the header (a decoder reads the body by them).
void write_body(const Reply &r, char *body, int len) {
  std::ofstream(r.path, std::ios::binary).write(body, len);
  std::ofstream(r.path + ".hdr") << r.hdr.version << " " << r.hdr.reserved2 << "\n";
  std::free(body);
}

// Builds the cluster at the given scale and encodes both replies into files.
// Runs in a child so the collector's passes start from a small process.
Replies make_replies(int scale) {
  Replies r;
  r.pools.path = g_work + "/pools." + std::to_string(scale) + ".xdr";
  r.classes.path = g_work + "/classes." + std::to_string(scale) + ".xdr";
  for (Reply *reply : {&r.pools, &r.classes}) {
    initORNHeader_(&reply->hdr);
    reply->hdr.version = VEK_XDR_VERSION;
    reply->hdr.reserved2 = 0;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    using vkb_samples::dupf;
    vkb_samples::PoolShape shape;
    shape.consumers = kConsumersPerPool;
    shape.hosts = kHostsPerPool;
    shape.loanQueues = kQueuesPerPool;
    shape.guarHosts = 0;
    shape.pairs = 0;
    shape.kvs = 0;
    shape.extraBytes = 0;
    const int np = kPools * scale;
    guaranteedResourcePoolInfoReply pools = vkb_samples::make_pools(np, shape);
    for (int i = 0; i < np; ++i) {
      guaranteedResourcePoolEnt &p = pools.ents[i];
      p.type = 1 + i % 2;  // slots and hosts pools: every pool has host rows
      p.policies = 1;      // and loan queues
      for (int c = 0; c < kConsumersPerPool; ++c) {
        std::free(p.consumers[c].name);
        p.consumers[c].name = dupf("consumer_%d", c);
      }
      for (int h = 0; h < kHostsPerPool; ++h) {
        std::free(p.hosts[h]);
        p.hosts[h] = dupf("node%d.cluster.example.com", i * kHostsPerPool + h);
      }
    }
    char *body = nullptr;
    int len = 0;
    if (encode_guar_pool_reply(&r.pools.hdr, &pools, &body, &len) != 0) _exit(1);
    write_body(r.pools, body, len);

    const int nc = kClasses * scale;
    serviceClass *classes = vkb_samples::make_classes(nc, {kGoalsPerClass, true, 0});
    for (int i = 0; i < nc; ++i) {
      std::free(classes[i].userGroups);
      classes[i].userGroups = dupf("group_0 group_1 group_2 group_3 group_%d", 4 + i % 50);
    }
    guaranteedResourcePoolInfoReply none{0, nullptr};
    if (encode_service_class_reply(&r.classes.hdr, classes, nc, &none, &body, &len) != 0) _exit(1);
    write_body(r.classes, body, len);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "scale_bench: encoding the replies failed\n");
    std::exit(1);
  }
  for (Reply *reply : {&r.pools, &r.classes}) {
    std::ifstream f(reply->path, std::ios::binary | std::ios::ate);
    reply->bytes = static_cast<long>(f.tellg());
    std::ifstream(reply->path + ".hdr") >> reply->hdr.version >> reply->hdr.reserved2;
  }
  return r;
}

// ---- one collector pass ----------------------------------------------------

long g_statements;
int counting_exec(SQLHSTMT stmt, const char *sql, db_diag *diag) {
  if (std::strcmp(sql, "select 1") != 0) ++g_statements;
  return vorn_real_exec(stmt, sql, diag);
}

void configure_collector() {
  testdb::point_collector_at(g_server, g_work + "/collector.log");
  collector_config.clusterid = kCluster;
  collector_config.log_level = 3;
  vorn_seams env = *vorn_default_env();
  env.exec = counting_exec;
  vorn_set_env(&env);
}

// A reply as it arrives: one heap buffer of its bytes.
char *receive(const Reply &r) {
  char *buf = static_cast<char *>(std::malloc(static_cast<size_t>(r.bytes)));
  std::ifstream in(r.path, std::ios::binary);
  in.read(buf, r.bytes);
  return buf;
}

[[noreturn]] void collector_pass_child(const Replies &r, int report_fd) {
  configure_collector();
  db_conn conn{};
  db_connect(&conn);
  char *body = receive(r.pools);
  ORNHeader h = r.pools.hdr;
  guaranteedResourcePoolInfoReply pools{};
  if (decode_guar_pool_reply(body, static_cast<int>(r.pools.bytes), &h, &pools) != 0) _exit(2);
  std::free(body);
  run_pool_step(&conn, pools.ents, pools.numEnts);
  // Like the run, the pool records stay until exit.
  body = receive(r.classes);
  h = r.classes.hdr;
  serviceClass *classes = nullptr;
  int count = 0;
  if (decode_service_class_reply(body, static_cast<int>(r.classes.bytes), &h, &classes, &count) != 0) _exit(2);
  std::free(body);
  run_service_class_step(&conn, classes, count);
  dbodbc_close(&conn);
  const long failures = refresh_failures + refresh_rejected_rows;
  dprintf(report_fd, "%ld %ld\n", g_statements, failures);
  _exit(0);
}

struct Pass {
  double seconds = 0, server_cpu = 0, own_cpu = 0;
  long statements = 0, peak_rss_kb = 0;
};

Pass collector_pass(const Replies &r) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  const double cpu0 = server_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    collector_pass_child(r, fds[1]);
  }
  close(fds[1]);
  int status = 0;
  struct rusage usage{};
  wait4(pid, &status, 0, &usage);
  const auto t1 = std::chrono::steady_clock::now();
  Pass p;
  p.seconds = std::chrono::duration<double>(t1 - t0).count();
  p.server_cpu = server_cpu_seconds() - cpu0;
  p.peak_rss_kb = usage.ru_maxrss;
  p.own_cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  char report[64] = {};
  const ssize_t n = read(fds[0], report, sizeof report - 1);
  close(fds[0]);
  long failures = 0;
  if (n <= 0 || std::sscanf(report, "%ld %ld", &p.statements, &failures) != 2 || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0 || failures != 0) {
    std::fprintf(stderr, "scale_bench: the collector pass failed (status %d, failures %ld); see %s/collector.log\n",
                 status, failures, g_work.c_str());
    std::exit(1);
  }
  return p;
}

// ---- the limit -------------------------------------------------------------

// Each table's rows as the collector left them, one file per table in the
// form LOAD DATA reads, and the limit's script: mark, load, sweep per step.
std::string g_limit_script;

void dump_rows() {
  std::string script;
  for (int step = 0; step < 2; ++step) {
    const char *const *tables = kTables + 4 * step;
    for (int i = 0; i < 4; ++i)
      script += std::string("UPDATE ") + tables[i] + " SET present='0' WHERE clusterid = '" +
                std::to_string(kCluster) + "';\n";
    for (int i = 0; i < 4; ++i) {
      const std::string file = g_work + "/" + tables[i] + ".tsv";
      // Batch mode writes tabs between columns and escapes tab, newline and
      // backslash the way LOAD DATA reads them.
      const std::string cmd = client("-N -B -e \"SELECT * FROM " + std::string(tables[i]) +
                                     " WHERE clusterid=" + std::to_string(kCluster) + "\"") +
                              " > '" + file + "'";
      if (std::system(cmd.c_str()) != 0) std::exit(1);
      script += "LOAD DATA LOCAL INFILE '" + file + "' REPLACE INTO TABLE " + tables[i] + ";\n";
    }
    for (int i = 0; i < 4; ++i)
      script += std::string("DELETE FROM ") + tables[i] + " WHERE present='0' AND clusterid = '" +
                std::to_string(kCluster) + "';\n";
  }
  g_limit_script = g_work + "/limit.sql";
  std::ofstream(g_limit_script) << script;
}

Pass limit_pass(bool compress) {
  const std::string cmd = client(std::string("--local-infile=1") + (compress ? " --compress" : "")) + " < '" +
                          g_limit_script + "'";
  const double cpu0 = server_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "scale_bench: the limit's client failed\n");
    std::exit(1);
  }
  Pass p;
  p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  p.server_cpu = server_cpu_seconds() - cpu0;
  p.statements = 24;
  return p;
}

std::string cluster_rows() {
  std::string out;
  for (const char *t : kTables) {
    FILE *f = popen((client("-N -B -e \"SELECT COUNT(*) FROM " + std::string(t) + " WHERE clusterid=" +
                            std::to_string(kCluster) + " AND present=1\"")).c_str(),
                    "r");
    char line[64] = {};
    if (f == nullptr || std::fgets(line, sizeof line, f) == nullptr) std::exit(1);
    pclose(f);
    out += (out.empty() ? "" : ",") + std::string(line, std::strcspn(line, "\n"));
  }
  return out;
}

void set_flush(int mode) {
  const std::string cmd =
      client("-e \"SET GLOBAL innodb_flush_log_at_trx_commit=" + std::to_string(mode) + "\"", true);
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "scale_bench: cannot set the flush mode (root on the socket needed)\n");
    std::exit(1);
  }
}

// The median; of an even number of rounds the lower middle one.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[(v.size() - 1) / 2];
}

std::vector<int> int_list(const char *text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::atoi(item.c_str()));
  return out;
}

struct Result {
  int scale, flush;
  double seconds, limit_plain, limit_compressed, server_cpu, limit_cpu, own_cpu;
  long statements, peak_rss_kb, reply_bytes;
};

}  // namespace

int main(int argc, char **argv) {
  std::vector<int> scales = {1, 10}, modes = {1, 2};
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--scales") == 0) scales = int_list(argv[i + 1]);
    if (std::strcmp(argv[i], "--flush") == 0) modes = int_list(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--statement-size") == 0) refresh_flush_at = std::strtoul(argv[i + 1], nullptr, 10);
  }
  if (!open_server()) {
    std::fprintf(stderr, "scale_bench: no database server (see scripts/throwaway-db.sh)\n");
    return 1;
  }
  std::printf("statements sent at %zu characters\n", refresh_flush_at);
  std::vector<Result> results;
  for (int scale : scales) {
    const Replies replies = make_replies(scale);
    // The steady state of repeated runs, then the limit's files of the very
    // rows the collector wrote.
    std::string clear;
    for (const char *t : kTables) clear += std::string("DELETE FROM ") + t + ";";
    if (std::system(client("-e \"" + clear + "\"").c_str()) != 0) return 1;
    set_flush(2);
    collector_pass(replies);
    const std::string want = cluster_rows();
    dump_rows();
    std::fprintf(stderr, "scale %d: %ld rows per pass (%s), replies %ld + %ld bytes\n", scale, rows_at(scale),
                 want.c_str(), replies.pools.bytes, replies.classes.bytes);
    for (int mode : modes) {
      set_flush(mode);
      std::vector<double> ours, plain, compressed, cpu, limit_cpu, own_cpu;
      Pass last;
      // Interleaved, so a noisy machine affects all three alike.
      for (int round = 0; round < rounds; ++round) {
        last = collector_pass(replies);
        ours.push_back(last.seconds);
        cpu.push_back(last.server_cpu);
        own_cpu.push_back(last.own_cpu);
        if (cluster_rows() != want) {
          std::fprintf(stderr, "scale_bench: the collector pass left other rows than the cluster's\n");
          return 1;
        }
        Pass lp = limit_pass(false);
        plain.push_back(lp.seconds);
        limit_cpu.push_back(lp.server_cpu);
        compressed.push_back(limit_pass(true).seconds);
        if (cluster_rows() != want) {
          std::fprintf(stderr, "scale_bench: the limit pass left other rows than the cluster's\n");
          return 1;
        }
        std::fprintf(stderr, "  flush %d round %d: collector %.2f s, limit %.2f s (compressed %.2f s)\n", mode,
                     round + 1, last.seconds, lp.seconds, compressed.back());
      }
      results.push_back({scale, mode, median(ours), median(plain), median(compressed), median(cpu),
                         median(limit_cpu), median(own_cpu), last.statements, last.peak_rss_kb,
                         replies.pools.bytes + replies.classes.bytes});
    }
  }

  // limit_s / ratio: against the limit without compression; limitz_s /
  // ratio_z: against the limit over the compressed protocol the collector's
  // connection uses. srv_cpu / lim_cpu: the server's CPU seconds during the
  // collector's pass and during the (uncompressed) limit; own_cpu: the
  // collector process's CPU seconds; rss/rep: its peak RSS over the bytes
  // of the two replies.
  std::printf("\n%-5s %-5s %9s %8s %8s %8s %6s %8s %7s %7s %7s %7s %10s %8s %7s\n", "scale", "flush", "rows",
              "seconds", "rows/s", "limit_s", "ratio", "limitz_s", "ratio_z", "srv_cpu", "lim_cpu", "own_cpu",
              "statements", "peak_MB", "rss/rep");
  for (const Result &r : results) {
    const long rows = rows_at(r.scale);
    std::printf("%-5d %-5d %9ld %8.2f %8.0f %8.2f %6.2f %8.2f %7.2f %7.2f %7.2f %7.2f %10ld %8.1f %7.2f\n", r.scale,
                r.flush, rows, r.seconds, rows / r.seconds, r.limit_plain, r.seconds / r.limit_plain,
                r.limit_compressed, r.seconds / r.limit_compressed, r.server_cpu, r.limit_cpu, r.own_cpu,
                r.statements, r.peak_rss_kb / 1024.0, r.peak_rss_kb * 1024.0 / static_cast<double>(r.reply_bytes));
  }
  // Growth from the smallest to the largest scale, per flush mode.
  for (const Result &big : results)
    for (const Result &small : results)
      if (big.flush == small.flush && big.scale > small.scale)
        std::printf("flush %d: %dx the rows in %.2fx the time and %.2fx the peak RSS\n", big.flush,
                    big.scale / small.scale, big.seconds / small.seconds,
                    static_cast<double>(big.peak_rss_kb) / static_cast<double>(small.peak_rss_kb));

  if (g_own_server)
    std::system((std::string(VEK_SOURCE_DIR) + "/scripts/throwaway-db.sh destroy '" + g_state + "'").c_str());
  std::system(("rm -rf '" + g_work + "'").c_str());
  return 0;
}
