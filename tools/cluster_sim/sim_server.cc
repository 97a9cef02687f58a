/*
 * Runs the network side of a simulated cluster. start loads the cluster file and settles strict
 * checking, and with it the header length. It then binds each listener group, writes the ports
 * file and publishes the cluster as a Snapshot. run polls a wake-up pipe and every listener on one
 * thread: UDP requests are answered inline, and each accepted TCP connection loops on a spawned
 * worker. Answers come from hib_answer or master_answer under codec_mu_, using the snapshot
 * current when the request arrived. stop and reload only write a byte to the pipe, and run acts on
 * it, so start must succeed before run is called.
 */
#include "tools/cluster_sim/sim_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/protocol/confenv.h"
#include "tools/cluster_sim/hib_daemon.h"

namespace vek_sim {
namespace {

// A connection that sends nothing for this long is closed.
constexpr int kIdleLimitMs = 120000;
// Granularity at which waiting threads notice a stop.
constexpr int kSliceMs = 100;
// Attempts at finding one free load information daemon port on every address.
constexpr int kPortAttempts = 50;

std::string peer_text(const sockaddr_in &a) {
  char buf[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

// A socket bound to addr:port; -1 with *err (errno kept in *err_no).
int bind_socket(int type, const std::string &addr, int port, std::string *err, int *err_no) {
  // On failure the socket is closed, and errno is saved before strerror or close can change it.
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err_no = errno;
    *err = std::string("socket: ") + std::strerror(*err_no);
    return -1;
  }
  const int one = 1;
  // Only TCP gets SO_REUSEADDR, so a port whose earlier connections linger can be bound again. A
  // UDP port in use still fails with EADDRINUSE.
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 ||
      (type == SOCK_STREAM && listen(fd, 64) < 0)) {
    *err_no = errno;
    *err = "bind " + addr + ":" + std::to_string(port) + ": " + std::strerror(*err_no);
    close(fd);
    return -1;
  }
  return fd;
}

// Reads back the port the kernel chose after a bind to port 0.
int bound_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
  return ntohs(sa.sin_port);
}

// UTC as YYYY-MM-DDTHH:MM:SS.mmmZ. Seconds and milliseconds come from the same now, so they agree.
std::string now_text() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const long ms =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03ldZ", buf, ms);
  return out;
}

// False when the header does not decode: in strict-checking mode, a
// checksum that does not match.
bool decode_header(const char *buf, ORNHeader *h) {
  // Reads exactly getVekHeaderLen bytes. Callers must supply that many: serve_connection reads
  // hdr_len_ bytes, and serve_udp checks n against hdr_len_ first.
  XDR x;
  xdrmem_create(&x, const_cast<char *>(buf), static_cast<u_int>(getVekHeaderLen()), XDR_DECODE);
  const bool ok = xdr_ORNHeader(&x, h) != 0;
  XDR_DESTROY(&x);
  return ok;
}

}  // namespace

// Closes the listeners, both pipe ends and the log. Workers are joined by run, and connection
// sockets are closed by serve_connection.
Server::~Server() {
  for (auto &l : listeners_) {
    if (l.fd >= 0) close(l.fd);
  }
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
  if (log_ != nullptr) std::fclose(log_);
}

// Returns a copy of the pointer, taken under the lock. The caller keeps its snapshot alive even
// after a reload replaces snap_.
std::shared_ptr<Snapshot> Server::current() {
  std::lock_guard<std::mutex> lock(snap_mu_);
  return snap_;
}

bool Server::bind_group(const std::vector<std::pair<std::string, std::string>> &addrs,
                        const std::vector<std::pair<int, Listener::Kind>> &sockets, int wanted, int *chosen,
                        std::string *error) {
  // The client reaches one daemon kind on one port whatever the host, so
  // the port must be free on every address at once; with port 0 a new one
  // is tried when another address has it taken.
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    std::vector<Listener> got;
    int port = wanted;
    int err_no = 0;
    bool ok = true;
    for (const auto &[addr, name] : addrs) {
      for (const auto &[type, kind] : sockets) {
        const int fd = bind_socket(type, addr, port, error, &err_no);
        if (fd < 0) {
          ok = false;
          break;
        }
        if (port == 0) port = bound_port(fd);
        got.push_back(Listener{fd, kind, name});
      }
      if (!ok) break;
    }
    if (ok) {
      // Listeners join listeners_ only when the whole group is bound, so a failed attempt leaves
      // nothing behind.
      listeners_.insert(listeners_.end(), got.begin(), got.end());
      *chosen = port;
      return true;
    }
    for (auto &l : got) close(l.fd);
    // Only a chosen port colliding with EADDRINUSE is retried. A fixed port that is taken, or any
    // other error, fails at once with *error from bind_socket.
    if (wanted != 0 || err_no != EADDRINUSE) return false;
  }
  *error = "no port free on every simulated address";
  return false;
}

// The group order (hib, master, query, proxy) fixes the order of listeners_, which run pairs with
// its poll entries by index.
bool Server::bind_all(const Cluster &c, std::string *error) {
  std::vector<std::pair<std::string, std::string>> all{{"127.0.0.1", c.client_host}};
  std::vector<std::pair<std::string, std::string>> proxies;
  for (const auto &h : c.hosts) {
    all.emplace_back(h.address, h.name);
    if (h.proxy) proxies.emplace_back(h.address, h.name);
  }
  const SimHost *m = find_host(c, c.master);
  const std::vector<std::pair<std::string, std::string>> master{{m->address, m->name}};
  if (!bind_group(all, {{SOCK_DGRAM, Listener::hib_udp}, {SOCK_STREAM, Listener::hib_tcp}}, opts_.hib_port,
                  &ports_.hib, error) ||
      !bind_group(master, {{SOCK_STREAM, Listener::kpd_tcp}}, opts_.kpd_port, &ports_.kpd, error)) {
    return false;
  }
  // The query listener is also kpd_tcp, so its connections are answered by master_answer, just
  // like the normal port.
  if (c.query_port &&
      !bind_group(master, {{SOCK_STREAM, Listener::kpd_tcp}}, opts_.query_port, &ports_.query, error)) {
    return false;
  }
  return proxies.empty() ||
         bind_group(proxies, {{SOCK_STREAM, Listener::kpd_tcp}}, opts_.proxy_port, &ports_.proxy, error);
}

int Server::start(const ServerOptions &opts, std::string *error) {
  opts_ = opts;
  Cluster c;
  if (!load_cluster_file(opts.cluster_path, &c, error)) return 2;
  // The header codec decides strict checking once per process from the
  // library's configuration table; settle it before any thread decodes.
  if (c.strict_checking) setConfParam("VEK_STRICT_CHECKING", "y");
  isVekSecureDaemon();
  // Read only after strict checking is settled. Every TCP header read and the UDP short-datagram
  // check use this length.
  hdr_len_ = getVekHeaderLen();
  // A nonblocking pipe lets stop and reload return even when the pipe is full, so a signal handler
  // never blocks.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) < 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return 1;
  }
  if (!bind_all(c, error)) return 1;
  if (!opts.log_path.empty()) {
    log_ = std::fopen(opts.log_path.c_str(), "a");
    if (log_ == nullptr) {
      *error = opts.log_path + ": " + std::strerror(errno);
      return 1;
    }
  }
  if (!opts.conf_dir.empty() && !write_client_conf(c, ports_, opts.conf_dir, error)) return 1;
  if (!opts.ports_file.empty()) {
    // Written whole under a temporary name and renamed, so that a reader
    // polling for the file never sees half of it.
    const std::string tmp = opts.ports_file + ".tmp";
    std::ofstream out(tmp, std::ios::trunc);
    // probe reads hib_port, kpd_port, master_address and strict_checking from these lines.
    out << "hib_port=" << ports_.hib << "\n"
        << "kpd_port=" << ports_.kpd << "\n"
        << "master=" << c.master << "\n"
        << "master_address=" << find_host(c, c.master)->address << "\n"
        << "query_port=" << ports_.query << "\n"
        << "proxy_port=" << ports_.proxy << "\n"
        << "client_host=" << c.client_host << "\n"
        << "strict_checking=" << (c.strict_checking ? 1 : 0) << "\n";
    out.close();
    if (!out || std::rename(tmp.c_str(), opts.ports_file.c_str()) != 0) {
      *error = opts.ports_file + ": cannot write";
      return 1;
    }
  }
  // Published last: until here current() returns null, so run must not be called after a failed
  // start.
  snap_ = std::make_shared<Snapshot>(std::move(c));
  return 0;
}

void Server::stop() {
  const char b = 't';
  [[maybe_unused]] ssize_t n = write(wake_[1], &b, 1);
}

void Server::reload() {
  const char b = 'h';
  [[maybe_unused]] ssize_t n = write(wake_[1], &b, 1);
}

// Runs on the run thread only. A file that fails to load, or that changes anything the sockets or
// header length depend on, leaves the running snapshot in place. Hosts are compared by position,
// so reordering them counts as a change.
void Server::do_reload() {
  Cluster c;
  std::string error;
  if (!load_cluster_file(opts_.cluster_path, &c, &error)) {
    std::fprintf(stderr, "vek-sim: reload refused, keeping the running cluster: %s\n", error.c_str());
    log_request("reload", 0, "", "", "", 0, "refused: " + error);
    return;
  }
  // The reference stays valid even though the temporary pointer is gone: snap_ still owns the
  // snapshot, and only this thread replaces it, further down.
  const Cluster &old = current()->cluster;
  bool same_hosts = c.master == old.master && c.client_host == old.client_host &&
                    c.strict_checking == old.strict_checking && c.query_port == old.query_port &&
                    c.hosts.size() == old.hosts.size();
  for (size_t i = 0; same_hosts && i < c.hosts.size(); ++i) {
    same_hosts = c.hosts[i].name == old.hosts[i].name && c.hosts[i].address == old.hosts[i].address &&
                 c.hosts[i].proxy == old.hosts[i].proxy;
  }
  if (!same_hosts) {
    // Sockets stay bound where they are; a changed host list would need new ones.
    std::fprintf(stderr,
                 "vek-sim: reload refused: hosts, addresses, master, proxies, query port and strict checking "
                 "must stay as started\n");
    log_request("reload", 0, "", "", "", 0, "refused: hosts changed");
    return;
  }
  auto next = std::make_shared<Snapshot>(std::move(c));
  {
    std::lock_guard<std::mutex> lock(snap_mu_);
    // Requests already answering keep their old snapshot through their own shared_ptr. Later
    // requests see the new one.
    snap_ = std::move(next);
  }
  log_request("reload", 0, "", "", "", 0, "reloaded");
}

// Writes one compact JSON object per line, with keys in a fixed order. Invalid UTF-8 is replaced
// rather than throwing. log_mu_ keeps lines from different threads apart, and the flush makes each
// line visible at once.
void Server::log_request(const std::string &op, int opCode, const std::string &peer, const std::string &proto,
                         const std::string &host, int version, const std::string &outcome) {
  if (log_ == nullptr) return;
  const nlohmann::ordered_json line = {{"time", now_text()}, {"op", op},       {"opcode", opCode},
                                       {"version", version},  {"peer", peer},   {"proto", proto},
                                       {"host", host},        {"outcome", outcome}};
  const std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::lock_guard<std::mutex> lock(log_mu_);
  std::fputs(text.c_str(), log_);
  std::fflush(log_);
}

// Sleeps in slices, so a stop ends the pause within 100 ms. For example, 250 ms becomes 100, 100
// and 50; ms ≤ 0 returns at once.
void Server::pause_ms(int ms) {
  for (int waited = 0; waited < ms && !stopping_; waited += kSliceMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kSliceMs, ms - waited)));
  }
}

// Any poll event counts as readable, a hangup included, so the following recv reports the close.
// An EINTR still uses up its slice.
bool Server::wait_readable(int fd, int max_ms) {
  for (int waited = 0; waited < max_ms && !stopping_; waited += kSliceMs) {
    pollfd p{fd, POLLIN, 0};
    const int rc = poll(&p, 1, kSliceMs);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
  return false;
}

// 1 when len bytes were read, 0 at end of input or on a stop, -1 on error.
int Server::read_exact(int fd, char *buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    if (!wait_readable(fd, kIdleLimitMs)) return 0;
    const ssize_t n = recv(fd, buf + got, len - got, 0);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    got += static_cast<size_t>(n);
  }
  return 1;
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
bool Server::send_all(int fd, const std::vector<char> &bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Runs on a worker, one request per iteration. Every break leads to the close at the end.
void Server::serve_connection(int fd, Listener::Kind kind, std::string host, std::string peer) {
  const bool master = kind == Listener::kpd_tcp;
  while (!stopping_) {
    std::vector<char> hbuf(static_cast<size_t>(hdr_len_));
    if (read_exact(fd, hbuf.data(), hbuf.size()) <= 0) break;
    ORNHeader req{};
    const bool header_ok = decode_header(hbuf.data(), &req);
    // The op is named even when the header fails, so the log line carries whatever opCode decoded.
    const std::string op = master ? master_op_name(req.opCode) : hib_op_name(req.opCode);
    if (!header_ok) {
      // Nothing after a header that fails its checksum can be trusted.
      log_request(op, req.opCode, peer, "tcp", host, req.version, "malformed: header checksum");
      break;
    }
    if (req.length > kMaxRequestBody) {
      // The body cannot be skipped safely: the connection ends here.
      log_request(op, req.opCode, peer, "tcp", host, req.version, "malformed: length " + std::to_string(req.length));
      break;
    }
    std::vector<char> body(req.length);
    if (req.length > 0 && read_exact(fd, body.data(), body.size()) <= 0) {
      log_request(op, req.opCode, peer, "tcp", host, req.version, "malformed: short body");
      break;
    }
    // Taken per request, so a reload between two requests on one connection applies to the second.
    std::shared_ptr<Snapshot> snap = current();
    Response r;
    {
      std::lock_guard<std::mutex> lock(codec_mu_);
      r = master ? master_answer(req, body, *snap, host)
                 : hib_answer(req, body.data(), body.size(), *snap, host, ports_, opts_.conf_dir);
    }
    // Logged before the delay, so the log time is when the request was answered, not when it was
    // sent.
    log_request(op, req.opCode, peer, "tcp", host, req.version, r.outcome);
    pause_ms(r.delay_ms);
    bool ok = true;
    // Sending stops at the first failure; the remaining messages are dropped and the connection
    // closes.
    for (const auto &m : r.sends) ok = ok && send_all(fd, m);
    if (!ok || r.close) break;
  }
  close(fd);
}

// Handles one datagram on the run thread; the answer is computed inline, under codec_mu_.
void Server::serve_udp(const Listener &l) {
  char buf[65536];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  const ssize_t n = recvfrom(l.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
  if (n < 0) return;
  const std::string peer = peer_text(from);
  if (n < hdr_len_) {
    log_request("unknown", 0, peer, "udp", l.host, 0, "malformed: short datagram");
    return;
  }
  ORNHeader req{};
  const bool header_ok = decode_header(buf, &req);
  const std::string op = hib_op_name(req.opCode);
  if (!header_ok) {
    log_request(op, req.opCode, peer, "udp", l.host, req.version, "malformed: header checksum");
    return;
  }
  std::shared_ptr<Snapshot> snap = current();
  Response r;
  // n is at least hdr_len_ here. For example, with a 24-byte header a 40-byte datagram allows at
  // most 16 body bytes; a longer claim gets an empty kHibProtocolError reply echoing refCode.
  if (req.length > static_cast<size_t>(n - hdr_len_)) {
    ORNHeader h{};
    h.opCode = kHibProtocolError;
    h.refCode = req.refCode;
    h.version = static_cast<unsigned char>(snap->cluster.version);
    r.sends.push_back(frame(h, nullptr, 0));
    r.outcome = "malformed: length beyond the datagram";
  } else {
    std::lock_guard<std::mutex> lock(codec_mu_);
    r = hib_answer(req, buf + hdr_len_, req.length, *snap, l.host, ports_, opts_.conf_dir);
  }
  log_request(op, req.opCode, peer, "udp", l.host, req.version, r.outcome);
  const int fd = l.fd;
  // The lambda owns fd, the sender address and the messages, so it can outlive this call when
  // delayed.
  auto send_replies = [fd, from, sends = std::move(r.sends)]() {
    for (const auto &m : sends) {
      sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr *>(&from), sizeof from);
    }
  };
  if (r.delay_ms <= 0) {
    send_replies();
    return;
  }
  const int delay = r.delay_ms;
  // A delayed reply waits on a worker so the poll loop keeps serving. l.fd stays open because run
  // joins every worker before the destructor closes listeners.
  spawn([this, delay, send_replies]() {
    pause_ms(delay);
    if (!stopping_) send_replies();
  });
}

// The Worker lives on the heap, so raw stays valid while workers_ changes. workers_ has no lock:
// spawn and reap are called only from the run thread.
void Server::spawn(std::function<void()> fn) {
  auto w = std::make_unique<Worker>();
  Worker *raw = w.get();
  w->thread = std::thread([raw, fn = std::move(fn)]() {
    fn();
    raw->done = true;
  });
  workers_.push_back(std::move(w));
}

// With all false, only finished threads are joined, and those joins return at once. With all true,
// run waits for every worker at shutdown.
void Server::reap(bool all) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (all || (*it)->done) {
      (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::run() {
  std::vector<pollfd> fds;
  // fds[0] is the pipe, and fds[i] belongs to listeners_[i - 1].
  fds.push_back(pollfd{wake_[0], POLLIN, 0});
  for (const auto &l : listeners_) fds.push_back(pollfd{l.fd, POLLIN, 0});
  while (!stopping_) {
    for (auto &p : fds) p.revents = 0;
    // The 500 ms timeout lets finished workers be reaped even without traffic.
    const int rc = poll(fds.data(), fds.size(), 500);
    reap(false);
    if (rc <= 0) continue;
    if (fds[0].revents & POLLIN) {
      char cmd[16];
      const ssize_t n = read(wake_[0], cmd, sizeof cmd);
      // Commands act in the order they arrive: a 'h' read after a 't' in the same batch is
      // ignored.
      for (ssize_t i = 0; i < n; ++i) {
        if (cmd[i] == 't') stopping_ = true;
        if (cmd[i] == 'h' && !stopping_) do_reload();
      }
    }
    for (size_t i = 1; i < fds.size() && !stopping_; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      const Listener &l = listeners_[i - 1];
      if (l.kind == Listener::hib_udp) {
        serve_udp(l);
        continue;
      }
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const int c = accept4(l.fd, reinterpret_cast<sockaddr *>(&from), &flen, SOCK_CLOEXEC);
      if (c < 0) continue;
      // kind, host and peer are copied, so the worker does not depend on this loop's variables.
      spawn([this, c, kind = l.kind, host = l.host, peer = peer_text(from)]() {
        serve_connection(c, kind, host, peer);
      });
    }
  }
  // stopping_ is set, so connection threads leave their current wait within a slice and can be
  // joined.
  reap(true);
}

}  // namespace vek_sim
