#ifndef VEK_TOOLS_CLUSTER_SIM_SIM_SERVER_H
#define VEK_TOOLS_CLUSTER_SIM_SIM_SERVER_H

// The sockets of a simulated cluster: on every server host's loopback
// address (and on 127.0.0.1 for the client's own host) the load information
// daemon over UDP and TCP on one shared port, and on the master's address
// the master batch daemon over TCP (on its normal port and, when the
// cluster has one, on a separate query port), and on the hosts marked as
// query proxies the proxy's port. One thread polls the listeners and the
// UDP sockets; each TCP connection gets a thread of its own.

#include <atomic>
#include <functional>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/cluster_sim/master_daemon.h"
#include "tools/cluster_sim/vek_conf.h"

namespace vek_sim {

struct ServerOptions {
  std::string cluster_path;
  int hib_port = 0;          // 0: choose
  int kpd_port = 0;          // 0: choose
  int query_port = 0;        // 0: choose (only when the cluster has one)
  int proxy_port = 0;        // 0: choose (only when the cluster has proxies)
  std::string ports_file;    // written once the sockets are bound
  std::string log_path;      // one JSON line per request; empty: none
  std::string conf_dir;      // --write-vek-conf directory; empty: none
};

class Server {
 public:
  Server() = default;
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Reads the cluster file and binds every socket, then writes the ports
  // file and the client configuration. Returns 0, 2 for a bad cluster file
  // or 1 for any other failure, with *error set.
  int start(const ServerOptions &opts, std::string *error);
  // Serves until stop() is called; then closes every socket and joins every
  // connection thread.
  void run();
  // Both only write one byte to a pipe: safe in a signal handler.
  void stop();
  void reload();

  const Ports &ports() const { return ports_; }

 private:
  struct Listener {
    int fd = -1;
    enum Kind { hib_udp, hib_tcp, kpd_tcp } kind = hib_udp;
    std::string host;  // the simulated host this socket belongs to
  };
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  std::shared_ptr<Snapshot> current();
  bool bind_all(const Cluster &c, std::string *error);
  // Binds the sockets of one daemon kind on every address of addrs at one
  // port (wanted, or a free one when 0), reported in *chosen.
  bool bind_group(const std::vector<std::pair<std::string, std::string>> &addrs,
                  const std::vector<std::pair<int, Listener::Kind>> &sockets, int wanted, int *chosen,
                  std::string *error);
  void do_reload();
  void serve_udp(const Listener &l);
  void serve_connection(int fd, Listener::Kind kind, std::string host, std::string peer);
  void spawn(std::function<void()> fn);
  void reap(bool all);
  void log_request(const std::string &op, int opCode, const std::string &peer, const std::string &proto,
                   const std::string &host, int version, const std::string &outcome);
  bool send_all(int fd, const std::vector<char> &bytes);
  bool wait_readable(int fd, int max_ms);
  int read_exact(int fd, char *buf, size_t len);
  void pause_ms(int ms);

  ServerOptions opts_;
  Ports ports_;
  int hdr_len_ = VEK_HDR_LEN_NORMAL;
  std::vector<Listener> listeners_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::mutex snap_mu_;
  // The codecs keep process-wide state (error numbers, allocation
  // bookkeeping): one request at a time is encoded or decoded.
  std::mutex codec_mu_;
  std::shared_ptr<Snapshot> snap_;
  std::mutex log_mu_;
  FILE *log_ = nullptr;
  std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace vek_sim

#endif
