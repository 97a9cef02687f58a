#ifndef VEK_BASE_PROTOCOL_FAKE_HIB_TEST_UTIL_H
#define VEK_BASE_PROTOCOL_FAKE_HIB_TEST_UTIL_H

// Small load information daemons for the client tests: each listens on one
// loopback address (UDP, and TCP when asked) on a port the test chose,
// records every request it receives and answers as its handler says. Every
// daemon of a test shares one arrival log, so tests can check which host was
// asked in which order. Replies are built with the project's own encoders.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/protocol/header.h"
#include "base/protocol/hib_xdr.h"

namespace hib_fake {

struct Request {
  std::string host;  // the daemon's name
  int opCode = 0;
  unsigned refCode = 0;
  bool tcp = false;
  std::vector<char> body;
};

struct Reply {
  bool silent = false;        // send nothing
  int status = HIBE_NO_ERR;   // reply opCode
  std::vector<char> body;
  bool strayFirst = false;    // first a reply with another refCode
};

using Handler = std::function<Reply(const Request &)>;

// Encodes body with proc; the bytes of a reply or request body.
inline std::vector<char> EncodeBody(vekXdrProc proc, void *body) {
  std::vector<char> buf(1 << 16);
  XDR x;
  xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
  ORNHeader hdr{};
  const bool ok = proc(&x, body, &hdr) != 0;
  buf.resize(ok ? XDR_GETPOS(&x) : 0);
  xdr_destroy(&x);
  return buf;
}

inline Reply ClusterNameReply(const char *name) {
  char buf[HIB_CLUSTERNAME_BUF] = {};
  std::snprintf(buf, sizeof buf, "%s", name);
  return Reply{false, HIBE_NO_ERR, EncodeBody(xdr_hibClusterName, buf), false};
}

// A masterInfo body: name, its loopback address, the daemon's TCP port.
inline std::vector<char> MasterBody(const char *name, const char *addr, uint16_t tcpPort) {
  masterInfo m{};
  std::snprintf(m.hostName, sizeof m.hostName, "%s", name);
  inet_pton(AF_INET, addr, &m.addr);
  m.portno = htons(tcpPort);
  return EncodeBody(xdr_masterInfo, &m);
}

// The arrival log shared by the daemons of one test.
class Log {
 public:
  void Add(const Request &r) {
    std::lock_guard<std::mutex> lock(mu_);
    all_.push_back(r);
  }
  std::vector<Request> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return all_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    all_.clear();
  }
  // The daemon names in arrival order.
  std::vector<std::string> Hosts() {
    std::vector<std::string> out;
    for (const auto &r : All()) out.push_back(r.host);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Request> all_;
};

class Daemon {
 public:
  // Listens on addr:port (UDP; also TCP on tcpPort when it is not 0).
  Daemon(std::string name, const char *addr, uint16_t port, Handler handler, Log *log,
         uint16_t tcpPort = 0)
      : name_(std::move(name)), handler_(std::move(handler)), log_(log) {
    udp_ = Bind(addr, port, SOCK_DGRAM);
    if (tcpPort != 0) {
      tcp_ = Bind(addr, tcpPort, SOCK_STREAM);
      if (tcp_ >= 0) listen(tcp_, 8);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~Daemon() {
    stop_ = true;
    thread_.join();
    if (udp_ >= 0) close(udp_);
    if (tcp_ >= 0) close(tcp_);
  }
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;

  bool ok() const { return udp_ >= 0; }

  // A free UDP port on 127.0.0.1 (and, as far as loopback goes, on every
  // other 127.0.0.x of the test).
  static uint16_t FreePort(int type = SOCK_DGRAM) {
    const int fd = Bind("127.0.0.1", 0, type);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
  }

 private:
  static int Bind(const char *addr, uint16_t port, int type) {
    const int fd = socket(AF_INET, type, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Header and body of one reply.
  static std::vector<char> Frame(int status, unsigned refCode, const std::vector<char> &body) {
    ORNHeader h{};
    initORNHeader_(&h);
    h.opCode = static_cast<short>(status);
    h.refCode = static_cast<unsigned short>(refCode);
    h.length = static_cast<unsigned>(body.size());
    std::vector<char> out(static_cast<size_t>(getVekHeaderLen()));
    XDR x;
    xdrmem_create(&x, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
    xdr_ORNHeader(&x, &h);
    xdr_destroy(&x);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  // Decodes a request; false when it is not one.
  bool Parse(const char *buf, size_t n, bool tcp, Request *r) {
    ORNHeader h{};
    XDR x;
    std::vector<char> copy(buf, buf + n);
    xdrmem_create(&x, copy.data(), static_cast<u_int>(copy.size()), XDR_DECODE);
    const bool ok = xdr_ORNHeader(&x, &h) != 0;
    xdr_destroy(&x);
    const size_t hl = static_cast<size_t>(getVekHeaderLen());
    if (!ok || n < hl) return false;
    r->host = name_;
    r->opCode = h.opCode;
    r->refCode = h.refCode;
    r->tcp = tcp;
    r->body.assign(buf + hl, buf + n);
    return true;
  }

  void ServeUdp() {
    char buf[65536];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
    Request r;
    if (n <= 0 || !Parse(buf, static_cast<size_t>(n), false, &r)) return;
    log_->Add(r);
    const Reply rep = handler_(r);
    if (rep.silent) return;
    if (rep.strayFirst) {
      const auto stray = Frame(HIBE_NO_ERR, (r.refCode + 1) & 0xffff, ClusterNameReply("stray").body);
      sendto(udp_, stray.data(), stray.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
    }
    const auto out = Frame(rep.status, r.refCode, rep.body);
    sendto(udp_, out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
  }

  static bool ReadFull(int fd, char *p, size_t n) {
    while (n > 0) {
      pollfd pf{fd, POLLIN, 0};
      if (poll(&pf, 1, 2000) <= 0) return false;
      const ssize_t got = read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  void ServeTcp() {
    const int fd = accept(tcp_, nullptr, nullptr);
    if (fd < 0) return;
    const size_t hl = static_cast<size_t>(getVekHeaderLen());
    std::vector<char> buf(hl);
    ORNHeader h{};
    if (ReadFull(fd, buf.data(), hl)) {
      XDR x;
      xdrmem_create(&x, buf.data(), static_cast<u_int>(hl), XDR_DECODE);
      const bool ok = xdr_ORNHeader(&x, &h) != 0 && h.length < (1u << 20);
      xdr_destroy(&x);
      buf.resize(hl + (ok ? h.length : 0));
      Request r;
      if (ok && ReadFull(fd, buf.data() + hl, h.length) && Parse(buf.data(), buf.size(), true, &r)) {
        log_->Add(r);
        const Reply rep = handler_(r);
        if (!rep.silent) {
          const auto out = Frame(rep.status, r.refCode, rep.body);
          (void)!write(fd, out.data(), out.size());
        }
      }
    }
    close(fd);
  }

  void Run() {
    while (!stop_) {
      pollfd fds[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      const int nfds = tcp_ >= 0 ? 2 : 1;
      if (poll(fds, static_cast<nfds_t>(nfds), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) ServeUdp();
      if (nfds == 2 && (fds[1].revents & POLLIN)) ServeTcp();
    }
  }

  std::string name_;
  Handler handler_;
  Log *log_;
  int udp_ = -1;
  int tcp_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace hib_fake

#endif
