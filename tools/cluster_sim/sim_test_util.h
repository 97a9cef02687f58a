/*
 * Test helpers that start the simulator binary as a child process and exchange raw bytes with it
 * through the vek_sim client functions. run_sim runs the binary to completion and captures its
 * standard error in a scratch directory. SimProcess forks a long-running "serve", waits for the
 * ports file the simulator writes, and parses its key=value lines into a map that the port
 * accessors read. stop, which the destructor also calls, sends SIGTERM and reaps the child. The
 * socket helpers wrap the client functions and add gtest checks.
 */
#ifndef VEK_TOOLS_CLUSTER_SIM_SIM_TEST_UTIL_H
#define VEK_TOOLS_CLUSTER_SIM_SIM_TEST_UTIL_H

// A running vek-sim for tests, and a small client built from the project's
// encoders and decoders that talks to it byte by byte.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/protocol/header.h"
#include "tools/cluster_sim/sim_client.h"

namespace vek_sim_test {

namespace fs = std::filesystem;

// Falls back to the current directory when VEK_SOURCE_DIR is unset.
inline std::string source_dir() {
  const char *s = std::getenv("VEK_SOURCE_DIR");
  return s != nullptr ? s : ".";
}

// A missing or unreadable file gives an empty string, because the stream copy then yields no
// characters.
inline std::string read_file(const fs::path &p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates any existing content; write failures are not reported to the caller.
inline void write_file(const fs::path &p, const std::string &text) {
  std::ofstream out(p, std::ios::trunc);
  out << text;
}

// A private scratch directory, removed with the object.
class TempDir {
 public:
  // mkdtemp replaces the XXXXXX suffix with unique characters and creates the directory in place.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vek-sim-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path &path() const { return path_; }

 private:
  fs::path path_;
};

// Runs the binary with args to completion; returns its exit status and
// what it wrote to standard error.
inline int run_sim(const std::vector<std::string> &args, std::string *err_text) {
  // The capture file sits in a scratch directory that is removed when run_sim returns, after the
  // file has been read.
  TempDir d;
  const fs::path err = d.path() / "stderr";
  const pid_t pid = fork();
  // In the child, argv holds the binary path, then args, then the null terminator execv requires;
  // the const_casts exist only because execv takes char pointers.
  if (pid == 0) {
    std::vector<char *> argv{const_cast<char *>(VEK_SIM_BINARY)};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // Standard error goes to the capture file and standard output is discarded. Exit code 127
    // reports a failed redirection or exec, and _exit keeps the child from running the parent's
    // exit handlers.
    if (!freopen(err.c_str(), "w", stderr) || !freopen("/dev/null", "w", stdout)) _exit(127);
    execv(VEK_SIM_BINARY, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (err_text != nullptr) *err_text = read_file(err);
  // A child killed by a signal, rather than exiting normally, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A simulator in the foreground of a child process, stopped with SIGTERM.
class SimProcess {
 public:
  explicit SimProcess(const fs::path &cluster, const std::vector<std::string> &extra = {}) {
    ports_file_ = dir_.path() / "ports";
    log_file_ = dir_.path() / "requests.log";
    std::vector<std::string> args{"serve",        "--cluster", cluster.string(), "--ports-file",
                                  ports_file_.string(), "--log", log_file_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char *> argv{const_cast<char *>(VEK_SIM_BINARY)};
      for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      // Only standard output is discarded, so the simulator's standard error still appears in the
      // test output.
      if (!freopen("/dev/null", "w", stdout)) _exit(127);
      execv(VEK_SIM_BINARY, argv.data());
      _exit(127);
    }
    // Waits at most 200 × 25 ms = 5 s for the ports file. If the file never appears, values_ stays
    // empty and ready() is false.
    for (int i = 0; i < 200 && !fs::exists(ports_file_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::istringstream in(read_file(ports_file_));
    std::string line;
    // Each "key=value" line becomes an entry, and lines without '=' are skipped. For example,
    // "kpd_port=4321" stores "4321" under "kpd_port"; a repeated key keeps its last value.
    while (std::getline(in, line)) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) values_[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  ~SimProcess() { stop(); }

  bool ready() const { return values_.count("kpd_port") != 0; }
  // A missing key gives "" and therefore port 0.
  int kpd_port() const { return std::atoi(value("kpd_port").c_str()); }
  int hib_port() const { return std::atoi(value("hib_port").c_str()); }
  std::string value(const std::string &k) const {
    auto it = values_.find(k);
    return it == values_.end() ? "" : it->second;
  }
  std::string log() const { return read_file(log_file_); }
  pid_t pid() const { return pid_; }
  // SIGTERM and wait; the exit status, or -1 when it did not exit cleanly.
  int stop() {
    // Calls after the first stop, or calls when no child was started, return the stored status
    // without signalling.
    if (pid_ <= 0) return exit_status_;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_status_;
  }

 private:
  TempDir dir_;
  fs::path ports_file_, log_file_;
  std::map<std::string, std::string> values_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

inline int connect_to(const std::string &addr, int port) { return vek_sim::connect_tcp(addr, port); }

inline std::vector<char> request(short opCode, unsigned short refCode, bool with_auth, vekXdrProc proc = nullptr,
                                 void *body = nullptr, short reserved2 = 0) {
  std::vector<char> b = vek_sim::encode_request(opCode, refCode, with_auth, proc, body, reserved2);
  // An encoding failure marks the test failed but still returns the empty buffer.
  EXPECT_FALSE(b.empty());
  return b;
}

inline void send_bytes(int fd, const std::vector<char> &b) {
  // A short send counts as a failure, and the ASSERT returns only from this helper. MSG_NOSIGNAL
  // keeps a closed peer from raising SIGPIPE.
  ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
}

// Everything the peer sends within ms milliseconds of silence, or until it
// closes; *closed tells which.
inline std::vector<char> read_for(int fd, int ms, bool *closed = nullptr) {
  std::vector<char> out;
  if (closed) *closed = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The ms limit applies to each wait, so a peer that keeps sending can stretch the total time
    // well past ms. A timeout or a poll error ends the read with closed left false.
    if (poll(&p, 1, ms) <= 0) return out;
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A recv of 0 (orderly close) and a recv error are both reported as closed.
    if (n <= 0) {
      if (closed) *closed = true;
      return out;
    }
    out.insert(out.end(), buf, buf + n);
  }
}

// One reply, each part awaited at most 10 seconds.
inline bool read_reply(int fd, ORNHeader *h, std::vector<char> *body) {
  return vek_sim::read_message(fd, 10000, h, body);
}

inline std::vector<std::vector<char>> udp_exchange(const std::string &addr, int port, const std::vector<char> &req,
                                                   int ms = 2000, size_t want = 1) {
  return vek_sim::udp_exchange(addr, port, req, ms, want);
}

inline ORNHeader header_of(const std::vector<char> &msg) {
  ORNHeader h{};
  XDR x;
  // Decodes only the first getVekHeaderLen() bytes, so msg must be at least that long.
  xdrmem_create(&x, const_cast<char *>(msg.data()), static_cast<u_int>(getVekHeaderLen()), XDR_DECODE);
  EXPECT_TRUE(xdr_ORNHeader(&x, &h));
  XDR_DESTROY(&x);
  return h;
}

}  // namespace vek_sim_test

#endif
