// vek-sim: a simulated batch cluster for the client libraries. It serves the
// load information daemon and the master batch daemon on loopback addresses
// from a JSON cluster file, or writes such a file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tools/cluster_sim/cluster_model.h"
#include "tools/cluster_sim/generate.h"
#include "tools/cluster_sim/sim_client.h"
#include "tools/cluster_sim/sim_server.h"

namespace {

// Exit status 2 comes only from check when the cluster file fails to load. serve may also exit
// with the nonzero code returned by Server::start.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitBadCluster = 2;

const char kUsage[] =
    "usage: vek-sim [serve] --cluster FILE [--hib-port N] [--kpd-port N] [--query-port N]\n"
    "               [--proxy-port N] [--ports-file FILE]\n"
    "               [--log FILE] [--write-vek-conf DIR] [--daemon --pid-file FILE]\n"
    "       vek-sim check FILE\n"
    "       vek-sim probe PORTS-FILE\n"
    "       vek-sim generate [--pools N] [--hosts-per-pool N] [--consumers N] [--loan-queues N]\n"
    "               [--classes N] [--goals N] [--groups N] [--servers N] [--version N]\n"
    "               [--seed N] [--out FILE]\n";

// This is set only after start succeeds and cleared when run returns. The handler does nothing
// while it is null.
vek_sim::Server *g_server = nullptr;

// SIGHUP reloads the cluster file. SIGTERM and SIGINT stop the server.
void on_signal(int sig) {
  if (g_server == nullptr) return;
  if (sig == SIGHUP) {
    g_server->reload();
  } else {
    g_server->stop();
  }
}

// The whole string must be a decimal within [lo, hi]. An empty string, trailing text such as
// "12x", or overflow (which sets errno) is rejected.
bool parse_int(const char *text, long lo, long hi, long *out) {
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

int usage_error(const std::string &what) {
  std::fprintf(stderr, "vek-sim: %s\n%s", what.c_str(), kUsage);
  return kExitFailure;
}

int run_check(int argc, char **argv) {
  if (argc != 1) return usage_error("check takes one cluster file");
  vek_sim::Cluster c;
  std::string error;
  if (!vek_sim::load_cluster_file(argv[0], &c, &error)) {
    std::fprintf(stderr, "vek-sim: %s\n", error.c_str());
    return kExitBadCluster;
  }
  std::printf("%s: cluster %s, %zu hosts, %zu service classes, %zu pools, reply version %d\n", argv[0],
              c.name.c_str(), c.hosts.size(), c.classes.size(), c.pools.size(), c.version);
  return kExitOk;
}

int run_probe(int argc, char **argv) {
  if (argc != 1) return usage_error("probe takes one ports file");
  std::string summary;
  const bool ok = vek_sim::probe(argv[0], &summary);
  std::fprintf(ok ? stdout : stderr, "vek-sim: %s\n", summary.c_str());
  return ok ? kExitOk : kExitFailure;
}

// Every option takes a value, so an option given last on its own is an error. Options may repeat,
// and the later value wins.
int run_generate(int argc, char **argv) {
  vek_sim::GenerateParams p;
  std::string out;
  struct Opt {
    const char *name;
    int *field;
    long lo, hi;
  };
  // The ranges are inclusive. For example, "--servers 0" fails because the minimum of 1 keeps a
  // master server.
  const Opt opts[] = {{"--pools", &p.pools, 0, 100000},         {"--hosts-per-pool", &p.hosts_per_pool, 0, 100000},
                      {"--consumers", &p.consumers, 0, 10000},  {"--loan-queues", &p.loan_queues, 0, 10000},
                      {"--classes", &p.classes, 0, 100000},     {"--goals", &p.goals, 0, 1000},
                      {"--groups", &p.groups, 0, 1000},         {"--servers", &p.servers, 1, 250},
                      {"--version", &p.version, 14, 34}};
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage_error(a + " needs a value");
    const char *v = argv[++i];
    long n = 0;
    if (a == "--out") {
      out = v;
      continue;
    }
    if (a == "--seed") {
      if (!parse_int(v, 0, 0x7fffffffffffffffL, &n)) return usage_error("bad --seed " + std::string(v));
      p.seed = static_cast<uint64_t>(n);
      continue;
    }
    bool known = false;
    for (const Opt &o : opts) {
      if (a != o.name) continue;
      known = true;
      if (!parse_int(v, o.lo, o.hi, &n)) {
        return usage_error("bad " + a + " " + v + " (" + std::to_string(o.lo) + " to " + std::to_string(o.hi) + ")");
      }
      *o.field = static_cast<int>(n);
    }
    if (!known) return usage_error("unknown option " + a);
  }
  const std::string text = vek_sim::generate_cluster(p);
  if (out.empty()) {
    std::fputs(text.c_str(), stdout);
    return kExitOk;
  }
  // A write failure shows only in the stream state after close, which is why the state is checked
  // after closing.
  std::ofstream f(out, std::ios::trunc);
  f << text;
  f.close();
  if (!f) {
    std::fprintf(stderr, "vek-sim: %s: cannot write\n", out.c_str());
    return kExitFailure;
  }
  return kExitOk;
}

// In daemon mode the parent waits on this pipe until the child has bound its
// sockets and written its files, so that both files exist when it exits.
int run_serve(int argc, char **argv) {
  vek_sim::ServerOptions o;
  bool daemon = false;
  std::string pid_file;
  // --daemon is the only flag without a value; every other option consumes the following argument.
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--daemon") {
      daemon = true;
      continue;
    }
    if (i + 1 >= argc) return usage_error(a + " needs a value");
    const char *v = argv[++i];
    long n = 0;
    if (a == "--cluster") {
      o.cluster_path = v;
    } else if (a == "--hib-port" || a == "--kpd-port" || a == "--query-port" || a == "--proxy-port") {
      if (!parse_int(v, 0, 65535, &n)) return usage_error("bad " + a + " " + v);
      // The reference selects which port field receives the parsed number.
      int &port = a == "--hib-port" ? o.hib_port
                  : a == "--kpd-port" ? o.kpd_port
                  : a == "--query-port" ? o.query_port
                                        : o.proxy_port;
      port = static_cast<int>(n);
    } else if (a == "--ports-file") {
      o.ports_file = v;
    } else if (a == "--log") {
      o.log_path = v;
    } else if (a == "--write-vek-conf") {
      o.conf_dir = v;
    } else if (a == "--pid-file") {
      pid_file = v;
    } else {
      return usage_error("unknown option " + a);
    }
  }
  if (o.cluster_path.empty()) return usage_error("--cluster is required");
  if (daemon && pid_file.empty()) return usage_error("--daemon needs --pid-file");

  // ready carries one status byte from the child to the parent. The parent's exit status is that
  // byte.
  int ready[2] = {-1, -1};
  if (daemon) {
    if (pipe(ready) < 0) {
      std::perror("vek-sim: pipe");
      return kExitFailure;
    }
    const pid_t child = fork();
    if (child < 0) {
      std::perror("vek-sim: fork");
      return kExitFailure;
    }
    // The parent closes its write end so that read sees end-of-file if the child dies without
    // writing; that case counts as failure.
    if (child > 0) {
      close(ready[1]);
      char status = static_cast<char>(kExitFailure);
      ssize_t n;
      // The read is retried when a signal interrupts it.
      do {
        n = read(ready[0], &status, 1);
      } while (n < 0 && errno == EINTR);
      close(ready[0]);
      return n == 1 ? status : kExitFailure;
    }
    // The child drops the read end and calls setsid to leave the caller's session.
    close(ready[0]);
    setsid();
  }

  vek_sim::Server server;
  std::string error;
  const int rc = server.start(o, &error);
  if (rc != 0) {
    std::fprintf(stderr, "vek-sim: %s\n", error.c_str());
    // In daemon mode, the child passes start's error code to the waiting parent as its exit
    // status.
    if (daemon) {
      const char status = static_cast<char>(rc);
      [[maybe_unused]] ssize_t n = write(ready[1], &status, 1);
    }
    return rc;
  }
  // Handlers are installed only after start succeeds, so an earlier signal keeps its default
  // action.
  g_server = &server;
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // SIGPIPE is ignored so that a write to a closed peer fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  if (daemon) {
    // The pid file is written before readiness is reported, so it exists when the parent exits. If
    // the write fails, the child reports failure and exits.
    std::ofstream pf(pid_file, std::ios::trunc);
    pf << getpid() << "\n";
    pf.close();
    const char status = pf ? kExitOk : kExitFailure;
    [[maybe_unused]] ssize_t n = write(ready[1], &status, 1);
    close(ready[1]);
    if (status != kExitOk) return kExitFailure;
    // Standard streams move to /dev/null only after the parent has been released. The descriptor
    // is closed only if it is not itself 0 to 2.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      if (null > STDERR_FILENO) close(null);
    }
  } else {
    std::printf("vek-sim: serving; load information daemon port %d, master batch daemon port %d\n",
                server.ports().hib, server.ports().kpd);
    std::fflush(stdout);
  }
  // run blocks until stop is called. Afterwards, the daemon removes its pid file.
  server.run();
  g_server = nullptr;
  if (daemon) unlink(pid_file.c_str());
  return kExitOk;
}

}  // namespace

// An unrecognised first word is not an error: the whole argument list is parsed as serve options,
// so "vek-sim --cluster FILE" serves.
int main(int argc, char **argv) {
  if (argc < 2) return usage_error("nothing to do");
  const std::string cmd = argv[1];
  if (cmd == "generate") return run_generate(argc - 2, argv + 2);
  if (cmd == "check") return run_check(argc - 2, argv + 2);
  if (cmd == "probe") return run_probe(argc - 2, argv + 2);
  if (cmd == "serve") return run_serve(argc - 2, argv + 2);
  if (cmd == "--help" || cmd == "-h") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  return run_serve(argc - 1, argv + 1);
}
