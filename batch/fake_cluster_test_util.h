#ifndef VEK_BATCH_FAKE_CLUSTER_TEST_UTIL_H
#define VEK_BATCH_FAKE_CLUSTER_TEST_UTIL_H

// Small daemons for tests of the master calls, all on loopback: a master
// batch daemon that answers the handshake and then each request from a
// script, and a load information daemon (the client tests' daemon) that
// names the master (UDP) and reports host loads (TCP). Plus a scratch cluster (vek.conf, hosts file)
// that starts the libraries from scratch, and an environment record whose
// sleeps are recorded instead of slept.
//
// Each daemon runs one thread that serves one connection at a time; every
// wait is bounded by a 50 ms poll so that the destructor stops it promptly.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/protocol/confenv_testing.h"
#include "base/protocol/fake_hib_test_util.h"
#include "base/protocol/header.h"
#include "base/protocol/hib_client_testing.h"
#include "base/protocol/hib_xdr.h"
#include "base/runtime/msg_header.h"
#include "base/runtime/name_service_testing.h"
#include "base/runtime/vk_env_testing.h"
#include "batch/callmaster_testing.h"
#include "batch/init.h"
#include "batch/init_testing.h"

namespace vkb_cluster {

constexpr int kHeaderLen = 16;

// A socket of type bound to addr:port (0: any port); *bound receives the
// port. -1 on failure.
inline int bound_socket(int type, const char *addr, int port, int *bound) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &sa.sin_addr);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 ||
      (type == SOCK_STREAM && listen(fd, 16) < 0) ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) < 0) {
    close(fd);
    return -1;
  }
  if (bound != nullptr) *bound = ntohs(sa.sin_port);
  return fd;
}

// Waits up to 50 ms for fd to become readable: 1 readable, 0 not yet, -1
// failure.
inline int readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  const int rc = poll(&p, 1, 50);
  return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
}

// Reads exactly n bytes unless stop is raised or the peer closes.
inline bool read_full(int fd, char *buf, size_t n, const std::atomic<bool> &stop) {
  size_t got = 0;
  while (got < n) {
    if (stop) return false;
    const int r = readable(fd);
    if (r < 0) return false;
    if (r == 0) continue;
    const ssize_t k = read(fd, buf + got, n - got);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

inline bool write_full(int fd, const std::vector<char> &bytes) {
  size_t put = 0;
  while (put < bytes.size()) {
    const ssize_t k = write(fd, bytes.data() + put, bytes.size() - put);
    if (k <= 0) return false;
    put += static_cast<size_t>(k);
  }
  return true;
}

inline ORNHeader decode_header(const char *buf) {
  ORNHeader h{};
  XDR x;
  xdrmem_create(&x, const_cast<char *>(buf), kHeaderLen, XDR_DECODE);
  EXPECT_TRUE(xdr_VEKHeaderWith(&x, &h, 0));
  XDR_DESTROY(&x);
  return h;
}

// Header (length from the body) followed by body, as a daemon of
// h.version sends it (the library's encoder would stamp its own version).
inline std::vector<char> frame(ORNHeader h, const std::vector<char> &body) {
  h.length = static_cast<unsigned int>(body.size());
  unsigned int words[4];
  encodeHdr(words, &h);
  std::vector<char> out;
  for (unsigned int w : words) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((w >> s) & 0xff));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// One scripted answer of the fake master to a request.
struct KpdAnswer {
  enum Kind { kReply, kSilent, kClose } kind = kReply;
  short opCode = 0;
  int version = 34;
  short bits = 0;
  std::vector<char> body;
  int delayMs = 0;  // kReply: wait this long before answering
};

class FakeKpd {
 public:
  explicit FakeKpd(const char *addr = "127.0.0.1", int port = 0) : addr_(addr) {
    fd_ = bound_socket(SOCK_STREAM, addr, port, &port_);
    EXPECT_GE(fd_, 0) << "cannot listen on " << addr << ":" << port;
    thread_ = std::thread([this] { run(); });
  }
  ~FakeKpd() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  FakeKpd(const FakeKpd &) = delete;
  FakeKpd &operator=(const FakeKpd &) = delete;

  int port() const { return port_; }
  void set_handshake_answer(short code) { handshake_ = code; }
  // Answers of the next handshakes, in order, before the standing one; -1
  // closes the connection without an answer.
  void push_handshake(short code) {
    std::lock_guard<std::mutex> g(mu_);
    handshakeScript_.push_back(code);
  }
  // Answers in order; once they are used up every request gets opCode 0
  // with an empty body.
  void push(KpdAnswer a) {
    std::lock_guard<std::mutex> g(mu_);
    script_.push_back(std::move(a));
  }
  int connections() const { return connections_; }
  int handshakes() const { return handshakes_; }
  std::vector<int> ops() {
    std::lock_guard<std::mutex> g(mu_);
    return ops_;
  }
  // Bodies of the requests, in order.
  std::vector<std::vector<char>> bodies() {
    std::lock_guard<std::mutex> g(mu_);
    return bodies_;
  }


 private:
  void run() {
    while (!stop_) {
      if (readable(fd_) != 1) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      serve(c);
      close(c);
    }
  }
  void serve(int c) {
    char hbuf[kHeaderLen];
    while (read_full(c, hbuf, kHeaderLen, stop_)) {
      ORNHeader h = decode_header(hbuf);
      if (h.opCode == 1024) {
        ++handshakes_;
        ORNHeader r{};
        r.opCode = handshake_;
        {
          std::lock_guard<std::mutex> g(mu_);
          if (!handshakeScript_.empty()) {
            r.opCode = handshakeScript_.front();
            handshakeScript_.pop_front();
          }
        }
        if (r.opCode == -1 || !write_full(c, frame(r, {})) || r.opCode != 1023) return;
        continue;
      }
      std::vector<char> body(h.length);
      if (h.length > 0 && !read_full(c, body.data(), h.length, stop_)) return;
      KpdAnswer a;
      {
        std::lock_guard<std::mutex> g(mu_);
        ops_.push_back(h.opCode);
        bodies_.push_back(body);
        if (!script_.empty()) {
          a = std::move(script_.front());
          script_.pop_front();
        }
      }
      if (a.kind == KpdAnswer::kClose) return;
      if (a.kind == KpdAnswer::kSilent) {
        char sink;
        while (!stop_) {  // until the client gives up
          const int r = readable(c);
          if (r < 0 || (r == 1 && read(c, &sink, 1) <= 0)) return;
        }
        return;
      }
      for (int waited = 0; waited < a.delayMs && !stop_; waited += 10) usleep(10000);
      ORNHeader r{};
      r.opCode = a.opCode;
      r.refCode = h.refCode;
      r.version = static_cast<unsigned char>(a.version);
      r.reserved2 = a.bits;
      if (!write_full(c, frame(r, a.body))) return;
    }
  }

  std::string addr_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<short> handshake_{1023};
  std::atomic<int> connections_{0};
  std::atomic<int> handshakes_{0};
  std::mutex mu_;
  std::deque<KpdAnswer> script_;
  std::deque<short> handshakeScript_;
  std::vector<int> ops_;
  std::vector<std::vector<char>> bodies_;
  std::thread thread_;
};

// The load information daemon of the test cluster, on 127.0.0.1: names the
// master over UDP (operation 5) and reports host loads over TCP
// (operation 2).
class FakeHib {
 public:
  explicit FakeHib(std::string master, int udpPort = 0)
      : master_(std::move(master)),
        udpPort_(udpPort != 0 ? udpPort : hib_fake::Daemon::FreePort()),
        tcpPort_(hib_fake::Daemon::FreePort(SOCK_STREAM)),
        daemon_("hib", "127.0.0.1", static_cast<uint16_t>(udpPort_),
                [this](const hib_fake::Request &r) { return answer(r); }, &log_,
                static_cast<uint16_t>(tcpPort_)) {
    EXPECT_TRUE(daemon_.ok());
  }

  int port() const { return udpPort_; }
  // Hosts of the load reply with their first status word.
  void set_loads(std::vector<std::pair<std::string, unsigned>> loads) {
    std::lock_guard<std::mutex> g(mu_);
    loads_ = std::move(loads);
  }
  int master_requests() {
    int n = 0;
    for (const hib_fake::Request &r : log_.All()) n += r.opCode == HIB_OP_MASTER_INFO;
    return n;
  }

 private:
  hib_fake::Reply answer(const hib_fake::Request &r) {
    if (r.opCode == HIB_OP_MASTER_INFO) {
      return {false, HIBE_NO_ERR,
              hib_fake::MasterBody(master_.c_str(), "127.0.0.1", static_cast<uint16_t>(tcpPort_)),
              false};
    }
    if (r.opCode != HIB_OP_LOAD) return {true, HIBE_NO_ERR, {}, false};
    std::vector<hostLoad> hosts;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (const auto &[name, status] : loads_) {
        hostLoad l{};
        std::snprintf(l.hostName, sizeof l.hostName, "%s", name.c_str());
        l.numStatus = 1;
        l.status[0] = status;
        hosts.push_back(l);
      }
    }
    hibLoadReply reply{static_cast<int>(hosts.size()), hosts.data()};
    return {false, HIBE_NO_ERR, hib_fake::EncodeBody(xdr_hibLoadReply, &reply), false};
  }

  std::string master_;
  int udpPort_;
  int tcpPort_;
  std::mutex mu_;
  std::vector<std::pair<std::string, unsigned>> loads_;
  hib_fake::Log log_;
  hib_fake::Daemon daemon_;  // last: its thread uses the members above
};

// Sleeps of the libraries, recorded in milliseconds instead of slept; the
// hook (when set) runs at each one, e.g. to bring a daemon up.
struct Sleeps {
  std::vector<unsigned> ms;
  std::function<void(int count)> hook;
};
inline Sleeps sleeps;
inline void record_sleep(unsigned ms) {
  sleeps.ms.push_back(ms);
  if (sleeps.hook) sleeps.hook(static_cast<int>(sleeps.ms.size()));
}
inline vkEnv sleepless_env() {
  vkEnv e = *vk_defaultEnv();
  e.sleepMs = record_sleep;
  return e;
}

// Host names of the test cluster; all resolve to loopback.
constexpr const char *kHostsFile =
    "127.0.0.1 kpdmaster\n"
    "127.0.0.2 proxyone\n"
    "127.0.0.3 proxytwo\n"
    "127.0.0.1 localtest\n";

// A scratch cluster: vek.conf and hosts file in a fresh directory, the
// libraries' state reset, the batch library started.
class ScratchCluster {
 public:
  ScratchCluster() {
    char tmpl[] = "/tmp/vkb_cluster.XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ / "etc");
    std::filesystem::create_directories(root_ / "conf");
    std::filesystem::create_directories(root_ / "share");
    std::ofstream(root_ / "conf" / "hosts") << kHostsFile;
    for (const char *v : kEnv) unsetenv(v);
    setenv("VEK_ENVDIR", (root_ / "conf").c_str(), 1);
    setenv("VIRTUAL_HOSTNAME", "localtest", 1);
    vek::confenv_testing::SetSysConfDir((root_ / "etc").c_str());
    reset();
  }
  ~ScratchCluster() {
    reset();
    vek::confenv_testing::SetSysConfDir(nullptr);
    for (const char *v : kEnv) unsetenv(v);
    std::filesystem::remove_all(root_);
  }
  ScratchCluster(const ScratchCluster &) = delete;
  ScratchCluster &operator=(const ScratchCluster &) = delete;

  const std::filesystem::path &root() const { return root_; }

  // Writes vek.conf (the cluster's own keys, then extra lines) and starts
  // the batch library on it. 0, or vkb_init's -1.
  int start(int hibPort, int kpdPort, const std::string &extra = "") {
    reset();
    std::ofstream(root_ / "conf" / "vek.conf")
        << "VEK_ENABLE_ORN=n\nVEK_CONFDIR=" << (root_ / "conf").string()
        << "\nVEK_SERVERDIR=" << root_.string() << "\nVEK_TMPDIR=" << root_.string()
        << "\nVKB_SHAREDIR=" << (root_ / "share").string() << "\nVEK_HIB_PORT=" << hibPort
        << "\nVEK_API_CONNTIMEOUT=2\nVEK_API_RECVTIMEOUT=2\nVKB_API_CONNTIMEOUT=3\n"
        << (kpdPort > 0 ? "VKB_KPD_PORT=" + std::to_string(kpdPort) + "\n" : std::string())
        << extra;
    return vkb_init(nullptr);
  }

  void reset() {
    vek::callmaster_testing::ResetMasterCalls();
    vek::callmaster_testing::SetProxyPick(nullptr);
    vek::batch_testing::ResetInit();
    vek::hib_testing::Reset();
    vek::confenv_testing::Reset();
    vek::ns_testing::Reset();
  }

  // Environment variables a test may set; cleared around every test.
  static constexpr const char *kEnv[] = {"VEK_ENVDIR", "VIRTUAL_HOSTNAME", "VKB_NTRIES",
                                         "JB_NTRIES", "VEK_SUBMIT_TO_CLUSTER"};

 private:
  std::filesystem::path root_;
};

}  // namespace vkb_cluster

#endif
