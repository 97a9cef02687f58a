/*
 * Tests the channel layer: the channel table and its size, socket creation and port binding,
 * request and reply exchanges, exact reads and writes, datagrams, waits, connects with a time-out,
 * modes and the diagnostic dump. Tests run either against real loopback sockets, often a Listener
 * joined through connect_channel, or with system calls swapped through a vkEnv installed by
 * ScopedVkEnv. Swapped calls record what the channel code asked for in static variables, because
 * the seams take capture-less lambdas. The fixture resets the testing state before each test and
 * closes every slot that is not free afterwards, so each test starts with an empty table and
 * vkerrno at 0.
 */
#include "base/runtime/channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rpc/xdr.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/channel_testing.h"
#include "base/runtime/msg_header.h"
#include "base/runtime/syslog_capture_test_util.h"
#include "base/runtime/vk_env_testing.h"
#include "base/runtime/vkerrno.h"

namespace {

namespace ct = vek::channel_testing;

class ChannelTest : public ::testing::Test {
 protected:
  // vkerrno is cleared so that a check of it cannot see a code left by an earlier test.
  void SetUp() override {
    ct::Reset();
    vkerrno = 0;
  }
  void TearDown() override {
    // The bound comes from chanTableSize_ because the table size follows the descriptor limit;
    // closing releases sockets and queued buffers.
    for (int i = 0; i < chanTableSize_(); ++i) {
      const chanData *c = chanGetData_(i);
      if (c != nullptr && c->state != CH_FREE) chanClose_(i);
    }
    ct::Reset();
  }
};

// The port is taken in host order; 0 lets the system choose one.
sockaddr_in loopback(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A TCP listener on 127.0.0.1 with a system-chosen port.
struct Listener {
  int fd = -1;
  unsigned short port = 0;
  explicit Listener(int backlog = 8) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    // If bind or listen fails, port stays 0 and a later connect to it fails.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) return;
    socklen_t len = sizeof a;
    // Reads back the port the system chose for the bind to port 0.
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
};

// A connected stream channel and the peer's descriptor.
struct Connection {
  int chfd = -1;
  int peer = -1;
  // Only the peer descriptor is closed here; the channel is closed by the fixture's TearDown.
  ~Connection() {
    if (peer >= 0) close(peer);
  }
};

void connect_channel(Listener &l, Connection *c) {
  c->chfd = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
  // An ASSERT here only leaves this helper, so after a failure the caller goes on with peer still
  // -1.
  ASSERT_GE(c->chfd, 0) << vkerrno;
  sockaddr_in a = loopback(l.port);
  ASSERT_EQ(chanConnectExt_(c->chfd, reinterpret_cast<sockaddr *>(&a), 2000), 0) << vkerrno;
  EXPECT_EQ(chanGetData_(c->chfd)->state, CH_CONN);
  // The connect has already completed through the listen backlog, so accept returns at once.
  c->peer = accept(l.fd, nullptr, nullptr);
  ASSERT_GE(c->peer, 0);
}

// The 16 header bytes of a reply (normal layout).
std::string reply_header(short opCode, unsigned length) {
  // The header is XDR-encoded into a buffer of the normal header length. refCode is fixed at 7 so
  // that tests can check it comes back unchanged.
  char buf[VEK_HDR_LEN_NORMAL];
  XDR x;
  xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
  ORNHeader h{};
  initORNHeader_(&h);
  h.opCode = opCode;
  h.refCode = 7;
  h.length = length;
  EXPECT_TRUE(xdr_ORNHeaderWith(&x, &h, 0));
  xdr_destroy(&x);
  return std::string(buf, sizeof buf);
}

void send_all(int fd, const std::string &bytes) {
  // A single write must take every byte; this holds for the small messages written here.
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// ---- the table --------------------------------------------------------------

// Fake sockets: every socket call succeeds on invented descriptor numbers,
// so the table can be filled without running out of real descriptors.
std::atomic<int> g_nextFakeFd{1000};
// Copies the default environment so that calls not replaced stay real. close does nothing, so the
// invented numbers never reach the real close.
vkEnv fake_socket_env() {
  vkEnv env = *vk_defaultEnv();
  env.socket = [](int, int, int) { return g_nextFakeFd++; };
  env.setsockopt = [](int, int, int, const void *, socklen_t) { return 0; };
  env.bind = [](int, const sockaddr *, socklen_t) { return 0; };
  env.fcntl = [](int, int, int) { return 0; };
  env.close = [](int) { return 0; };
  return env;
}

TEST_F(ChannelTest, TableIsFullAtTheDescriptorLimit) {
  // The limit is lowered in a child so that this process keeps its own.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit rl {};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = 64;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(10);
    // The reset comes after setrlimit so that the table is sized anew from the limit of 64.
    ct::Reset();
    ScopedVkEnv env(fake_socket_env());
    // Slots are handed out in order, so the i-th socket must get channel number i.
    for (int i = 0; i < 64; ++i) {
      if (chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0) != i) _exit(11);
    }
    if (chanTableSize_() != 64) _exit(12);
    vkerrno = 0;
    if (chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0) != -1 || vkerrno != VKE_NO_CHAN) _exit(13);
    // A released number is handed out again.
    if (chanClose_(17) != 0 || chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0) != 17) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The cases expect 256 when getrlimit fails, 65535 for an unlimited or larger soft limit, and
// otherwise the soft limit itself, even one as small as 3.
TEST_F(ChannelTest, TableSizeFollowsTheLimit) {
  struct Case {
    int rc;          // result of getrlimit
    rlim_t current;  // soft limit it reports
    int size;
  } cases[] = {
      {-1, 0, 256}, {0, RLIM_INFINITY, 65535}, {0, 100000, 65535}, {0, 1024, 1024}, {0, 3, 3},
  };
  for (const Case &c : cases) {
    ct::Reset();
    // A static pointer lets the capture-less getrlimit lambda see the current case.
    static const Case *current;
    current = &c;
    vkEnv env = *vk_defaultEnv();
    env.getrlimit = [](int, struct rlimit *rl) {
      rl->rlim_cur = current->current;
      rl->rlim_max = current->current;
      return current->rc;
    };
    ScopedVkEnv scoped(env);
    ASSERT_EQ(chanInit_(), 0);
    EXPECT_EQ(chanTableSize_(), c.size) << c.current;
    // A second chanInit_ on the same table must also return 0.
    EXPECT_EQ(chanInit_(), 0);
  }
}

TEST_F(ChannelTest, BadNumbersAndStates) {
  ASSERT_EQ(chanInit_(), 0);
  const int size = chanTableSize_();
  // -1 and size lie just outside the valid range 0 to size-1. chanSock_ reports VKE_BAD_CHAN for
  // them, while chanClose_ reports VKE_INTERNAL.
  for (int bad : {-1, size}) {
    vkerrno = 0;
    EXPECT_EQ(chanSock_(bad), -1);
    EXPECT_EQ(vkerrno, VKE_BAD_CHAN);
    vkerrno = 0;
    EXPECT_EQ(chanClose_(bad), -1);
    EXPECT_EQ(vkerrno, VKE_INTERNAL);
  }
  vkerrno = 0;
  // Nothing is open yet, so slot 0 is in range but free, and that gives VKE_BAD_CHAN.
  EXPECT_EQ(chanClose_(0), -1) << "a free slot";
  EXPECT_EQ(vkerrno, VKE_BAD_CHAN);
  EXPECT_EQ(chanSetMode_(0, CHAN_MODE_BLOCK), -1);
  EXPECT_EQ(vkerrno, VKE_BAD_CHAN);
  vkerrno = 0;
  EXPECT_EQ(chanClientSocketExt_(AF_UNIX, SOCK_STREAM, 0, 0), -1);
  EXPECT_EQ(vkerrno, VKE_INTERNAL);

  const int udp = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
  ASSERT_GE(udp, 0);
  char buf[4];
  const int tcp = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
  ASSERT_GE(tcp, 0);
  vkerrno = 0;
  // A datagram receive on a stream channel is refused.
  EXPECT_EQ(chanRcvDgramExt_(tcp, buf, sizeof buf, nullptr, 10), -1);
  EXPECT_EQ(vkerrno, VKE_INTERNAL);
  sockaddr_in a = loopback(1);
  vkerrno = 0;
  // A negative time-out makes no attempt, returns 0 and leaves the channel in CH_DISC.
  ASSERT_EQ(chanConnectExt_(tcp, reinterpret_cast<sockaddr *>(&a), -1), 0) << "no attempt";
  EXPECT_EQ(chanGetData_(tcp)->state, CH_DISC);
}

TEST_F(ChannelTest, SocketIsNeverMadeOnStandardDescriptors) {
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  // With descriptor 0 closed, it is the lowest free number that a new socket would get.
  close(0);
  const int chfd = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
  // The state of descriptor 0 is read before it is restored, so it shows what the channel call
  // left behind.
  const int zeroFlags = fcntl(0, F_GETFD);
  const int zeroErr = errno;
  dup2(saved, 0);
  close(saved);
  ASSERT_GE(chfd, 0) << vkerrno;
  EXPECT_GE(chanSock_(chfd), 3);
  EXPECT_EQ(zeroFlags, -1) << "descriptor 0 must stay closed";
  EXPECT_EQ(zeroErr, EBADF);
  // By default the socket is close-on-exec and has SO_KEEPALIVE switched on.
  EXPECT_EQ(fcntl(chanSock_(chfd), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  int keep = 0;
  socklen_t len = sizeof keep;
  ASSERT_EQ(getsockopt(chanSock_(chfd), SOL_SOCKET, SO_KEEPALIVE, &keep, &len), 0);
  EXPECT_NE(keep, 0);
}

TEST_F(ChannelTest, KeepAliveCanBeSwitchedOff) {
  // The second member of chanConfig looks up a key. Here only VEK_MC_TCP_KEEPALIVE gets an answer,
  // "N", and every other key gets nullptr.
  static const chanConfig cfg = {nullptr,
                                 [](const char *key) -> const char * {
                                   return std::strcmp(key, "VEK_MC_TCP_KEEPALIVE") == 0 ? "N" : nullptr;
                                 },
                                 nullptr};
  chanSetConfig_(&cfg);
  const int chfd = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
  ASSERT_GE(chfd, 0);
  // keep starts at 1, so a getsockopt that wrote nothing could not pass the check.
  int keep = 1;
  socklen_t len = sizeof keep;
  ASSERT_EQ(getsockopt(chanSock_(chfd), SOL_SOCKET, SO_KEEPALIVE, &keep, &len), 0);
  EXPECT_EQ(keep, 0);
}

unsigned short local_port(int chfd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // Reads the port the channel's socket is bound to, converted to host order.
  getsockname(chanSock_(chfd), reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}

TEST_F(ChannelTest, PrivilegedPortsCountDownAndWrap) {
  if (geteuid() != 0) GTEST_SKIP() << "binding ports below 1024 needs root";
  // Real binds: other programs on the machine may hold a port of the
  // sequence, which is then skipped. So the check is that every socket gets
  // the next free port of 513, 512, 1023, 1022, ... and that the counter
  // stands right behind it.
  auto position = [](int port) { return port >= 512 ? (port <= 513 ? 513 - port : 2 + (1023 - port)) : -1; };
  ct::SetNextPrivilegedPort(513);
  int last = -1;
  bool wrapped = false;
  for (int i = 0; i < 3; ++i) {
    const int chfd = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, CHAN_OPT_PRIVILEGED);
    ASSERT_GE(chfd, 0) << vkerrno << " " << strerror(errno);
    const int port = local_port(chfd);
    ASSERT_GE(port, 512);
    ASSERT_LE(port, 1023);
    EXPECT_GT(position(port), last) << "ports count down from 513 and wrap to 1023";
    last = position(port);
    wrapped = wrapped || port > 513;
    // The counter stands one below the port just taken, except after 512, where it wraps to 1023.
    EXPECT_EQ(ct::NextPrivilegedPort(), port == 512 ? 1023 : port - 1);
  }
  EXPECT_TRUE(wrapped) << "three sockets from 513 pass 512";
}

TEST_F(ChannelTest, PrivilegedBindSkipsPortsInUseAndFollowsTheConfiguration) {
  // Through the seam: port 1022 is taken, so the socket gets 1021.
  static std::vector<int> tried;
  tried.clear();
  vkEnv env = fake_socket_env();
  // Records each port tried and refuses 1022 with EADDRINUSE.
  env.bind = [](int, const sockaddr *a, socklen_t) {
    const int port = ntohs(reinterpret_cast<const sockaddr_in *>(a)->sin_port);
    tried.push_back(port);
    if (port == 1022) {
      errno = EADDRINUSE;
      return -1;
    }
    return 0;
  };
  ScopedVkEnv scoped(env);
  ct::SetNextPrivilegedPort(1022);
  ASSERT_GE(chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, CHAN_OPT_PRIVILEGED), 0);
  EXPECT_EQ(tried, (std::vector<int>{1022, 1021}));
  // Exactly: 512 is the last port before the counter wraps to 1023.
  ct::SetNextPrivilegedPort(513);
  tried.clear();
  for (int i = 0; i < 3; ++i) ASSERT_GE(chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, CHAN_OPT_PRIVILEGED), 0);
  // Starting from 513, three sockets take 513, 512 and then 1023 after the wrap.
  EXPECT_EQ(tried, (std::vector<int>{513, 512, 1023}));

  struct Case {
    int nonPrivileged;  // what the configuration says
    int override;
    int options;
    bool privileged;
  } cases[] = {
      {1, 0, CHAN_OPT_PRIVILEGED, false}, {1, 1, CHAN_OPT_PRIVILEGED, true},
      {0, 0, 0, true},                    {-1, 0, CHAN_OPT_PRIVILEGED, true},
      {-1, 0, 0, false},
  };
  for (const Case &c : cases) {
    static int answer;
    answer = c.nonPrivileged;
    // cfg is built once, but its lambda reads answer on every call, so setting answer changes the
    // configuration.
    static const chanConfig cfg = {[] { return answer; }, nullptr, nullptr};
    chanSetConfig_(&cfg);
    chanSetPortOverride_(c.override);
    ct::SetNextPrivilegedPort(1000);
    tried.clear();
    ASSERT_GE(chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, c.options), 0);
    // The bind seam accepts every port, so each socket makes exactly one bind attempt.
    ASSERT_EQ(tried.size(), 1u);
    EXPECT_EQ(tried[0] == 1000, c.privileged) << c.nonPrivileged << " " << c.override << " " << c.options;
  }
}

TEST_F(ChannelTest, FailedBindFreesTheSlotAndKeepsErrno) {
  vkEnv env = fake_socket_env();
  env.bind = [](int, const sockaddr *, socklen_t) {
    errno = EACCES;
    return -1;
  };
  ScopedVkEnv scoped(env);
  vkerrno = 0;
  // The bind error must survive the cleanup: vkerrno is VKE_SOCK_SYS, errno still EACCES, and slot
  // 0 is free again with handle -1.
  EXPECT_EQ(chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0), -1);
  EXPECT_EQ(vkerrno, VKE_SOCK_SYS);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(chanGetData_(0)->handle, -1);
  EXPECT_EQ(chanGetData_(0)->state, CH_FREE);
}

TEST_F(ChannelTest, UdpPortRangeInDaemonMode) {
  static std::vector<int> tried;
  tried.clear();
  vkEnv env = fake_socket_env();
  // Refuses every port, so the code runs through all the ports it is willing to try.
  env.bind = [](int, const sockaddr *a, socklen_t) {
    tried.push_back(ntohs(reinterpret_cast<const sockaddr_in *>(a)->sin_port));
    errno = EADDRINUSE;
    return -1;
  };
  ScopedVkEnv scoped(env);
  static const chanConfig cfg = {nullptr,
                                 [](const char *key) -> const char * {
                                   return std::strcmp(key, "VEK_UDP_PORT_RANGE") == 0 ? "5000-5002" : nullptr;
                                 },
                                 nullptr};
  chanSetConfig_(&cfg);
  chanSetUdpDaemonMode_(1);
  // In daemon mode the range "5000-5002" is tried port by port, both ends included, and the call
  // fails once all three are taken.
  EXPECT_EQ(chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0), -1);
  EXPECT_EQ(tried, (std::vector<int>{5000, 5001, 5002}));
  // Outside daemon mode: a system-chosen port, then one derived retry.
  chanSetUdpDaemonMode_(0);
  tried.clear();
  EXPECT_EQ(chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0), -1);
  // Outside daemon mode the first bind asks for port 0 and the single retry uses a port of 1024 or
  // more.
  ASSERT_EQ(tried.size(), 2u);
  EXPECT_EQ(tried[0], 0);
  EXPECT_GE(tried[1], 1024);
}

// ---- request and reply ------------------------------------------------------

TEST_F(ChannelTest, RpcWithSecondBufferAndReply) {
  Listener l;
  Connection c;
  connect_channel(l, &c);
  char first[] = "abc";
  char second[] = "XYZW1";
  chanMsgBuf next{second, 5, nullptr};
  // The request is a chain of two buffers linked through their third member.
  chanMsgBuf req{first, 3, &next};
  std::thread peer([&] {
    char got[12] = {};
    ssize_t n = 0;
    // Reads until 12 bytes arrive or the stream ends.
    while (n < 12) {
      const ssize_t r = read(c.peer, got + n, sizeof got - static_cast<size_t>(n));
      if (r <= 0) break;
      n += r;
    }
    // Echo the request after the header so the test sees exactly what went out.
    send_all(c.peer, reply_header(0, 12) + std::string(got, 12));
  });
  chanMsgBuf reply{};
  ORNHeader hdr{};
  ASSERT_EQ(chanRpc_(c.chfd, &req, &reply, &hdr, 2000), 0) << vkerrno;
  peer.join();
  EXPECT_EQ(hdr.opCode, 0);
  EXPECT_EQ(hdr.refCode, 7);
  EXPECT_EQ(hdr.length, 12u);
  ASSERT_EQ(reply.len, 12);
  // The twelve bytes expected on the wire are the 3 of the first buffer, the four bytes 0, 0, 0, 5
  // and the 5 of the second buffer. The reply body is allocated by chanRpc_ and released with
  // free.
  EXPECT_EQ(std::string(reply.data, 12), std::string("abc\0\0\0\x05XYZW1", 12));
  free(reply.data);
}

TEST_F(ChannelTest, RpcReplyCases) {
  struct Case {
    const char *what;
    unsigned announced;  // body length in the header
    int sent;            // body bytes the peer sends
    bool closes;         // the peer closes afterwards (else it stays silent)
    int timeoutMs;
    int rc;
    // Every case expects a failure to leave data null and len 0, and the header decoded. A body
    // cut short, a huge body whose peer then closes, and a stalled body all give VKE_MSG_SYS. A
    // stalled body does not give VKE_TIME_OUT. Only a length above the signed 32-bit range gives
    // VKE_PROTOCOL.
    int err;
  } cases[] = {
      {"zero-length reply", 0, 0, false, 2000, 0, 0},
      {"body cut mid-way", 100, 40, true, 2000, -1, VKE_MSG_SYS},
      {"huge body announced, then closed", 0x7ffffff0u, 10, true, 2000, -1, VKE_MSG_SYS},
      {"body stalls", 100, 40, false, 300, -1, VKE_MSG_SYS},
      {"beyond the signed length", 0x80000001u, 0, true, 2000, -1, VKE_PROTOCOL},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Listener l;
    Connection c;
    connect_channel(l, &c);
    send_all(c.peer, reply_header(3, k.announced) + std::string(static_cast<size_t>(k.sent), 'b'));
    if (k.closes) {
      // Shutting down only the write side gives the channel an end of stream while the peer socket
      // stays open.
      shutdown(c.peer, SHUT_WR);
    }
    // The reply starts non-empty, with data pointer 1 and len 99, so the checks below show that
    // chanRpc_ clears both.
    chanMsgBuf reply{reinterpret_cast<char *>(1), 99, nullptr};
    ORNHeader hdr{};
    vkerrno = 0;
    EXPECT_EQ(chanRpc_(c.chfd, nullptr, &reply, &hdr, k.timeoutMs), k.rc);
    EXPECT_EQ(vkerrno, k.err);
    EXPECT_EQ(reply.data, nullptr);
    EXPECT_EQ(reply.len, 0);
    EXPECT_EQ(hdr.opCode, 3);
    chanClose_(c.chfd);
  }
}

TEST_F(ChannelTest, RpcOversizeReplyOnDatagramChannel) {
  // Two connected UDP channels: a reply announcing more than 512 MiB is
  // refused before any body is read.
  const int a = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
  const int b = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  sockaddr_in aa = loopback(local_port(a));
  sockaddr_in bb = loopback(local_port(b));
  // Only a is connected, to b; b sends to a's address explicitly.
  ASSERT_EQ(chanConnectExt_(a, reinterpret_cast<sockaddr *>(&bb), 0), 0);
  const std::string hdr = reply_header(0, CHAN_MAX_DGRAM_REPLY + 1u);
  ASSERT_EQ(chanSendDgramExt_(b, hdr.data(), static_cast<int>(hdr.size()), reinterpret_cast<sockaddr *>(&aa)),
            static_cast<int>(hdr.size()));
  chanMsgBuf reply{};
  ORNHeader h{};
  vkerrno = 0;
  EXPECT_EQ(chanRpc_(a, nullptr, &reply, &h, 2000), -1);
  EXPECT_EQ(vkerrno, VKE_PROTOCOL);
  EXPECT_EQ(reply.data, nullptr);
}

TEST_F(ChannelTest, RpcTimesOutOnASilentPeerAndWaitsWithoutLimitAtZero) {
  Listener l;
  Connection c;
  connect_channel(l, &c);
  chanMsgBuf reply{};
  ORNHeader hdr{};
  vkerrno = 0;
  const auto start = std::chrono::steady_clock::now();
  // With a 300 ms limit and a silent peer, the call must fail with VKE_TIME_OUT after at least 250
  // ms.
  EXPECT_EQ(chanRpc_(c.chfd, nullptr, &reply, &hdr, 300), -1);
  EXPECT_EQ(vkerrno, VKE_TIME_OUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));

  // Time-out 0: the call is still waiting when the peer answers late.
  std::thread peer([&] {
    // The answer comes well after the 300 ms of the first call, so only a wait without a limit can
    // return 0 here.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    send_all(c.peer, reply_header(5, 2) + "ok");
  });
  vkerrno = 0;
  EXPECT_EQ(chanRpc_(c.chfd, nullptr, &reply, &hdr, 0), 0) << vkerrno;
  peer.join();
  EXPECT_EQ(hdr.opCode, 5);
  ASSERT_EQ(reply.len, 2);
  EXPECT_EQ(std::string(reply.data, 2), "ok");
  free(reply.data);
}

TEST_F(ChannelTest, RpcWithoutReplyOnlySends) {
  Listener l;
  Connection c;
  connect_channel(l, &c);
  char data[] = "hello";
  chanMsgBuf req{data, 5, nullptr};
  // With no reply or header given, chanRpc_ only writes the request. The peer then reads exactly
  // the 5 bytes, with nothing added.
  EXPECT_EQ(chanRpc_(c.chfd, &req, nullptr, nullptr, 100), 0);
  char got[5];
  ASSERT_EQ(read(c.peer, got, 5), 5);
  EXPECT_EQ(std::string(got, 5), "hello");
}

// ---- exact transfers ------------------------------------------------------

TEST_F(ChannelTest, ExactReadsRetryInterruptsAndFailAtEnd) {
  static int calls;
  static std::string source;
  calls = 0;
  source = "abcdef";
  vkEnv env = *vk_defaultEnv();
  // Odd calls fail with EINTR, and even calls deliver one byte or 0 once the source is empty.
  // Reading 6 bytes takes 12 calls. The next read meets EINTR, then 0, and b_read_fix must return
  // -1 with errno ECONNRESET.
  env.read = [](int, void *buf, size_t n) -> ssize_t {
    ++calls;
    if (calls % 2 == 1) {
      errno = EINTR;
      return -1;
    }
    if (source.empty()) return 0;
    static_cast<char *>(buf)[0] = source[0];
    source.erase(0, 1);
    return n > 0 ? 1 : 0;
  };
  ScopedVkEnv scoped(env);
  char buf[6];
  EXPECT_EQ(b_read_fix(99, buf, 6), 6);
  EXPECT_EQ(std::string(buf, 6), "abcdef");
  errno = 0;
  EXPECT_EQ(b_read_fix(99, buf, 1), -1);
  EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(ChannelTest, WritingToAClosedPeerFailsWithoutSignal) {
  Listener l;
  Connection c;
  connect_channel(l, &c);
  close(c.peer);
  c.peer = -1;
  // The first write may still be accepted; the peer's reset then makes a
  // later one fail. Without protection the process would die of SIGPIPE.
  const std::string block(65536, 'w');
  int rc = 0;
  // Blocks of 64 KiB are written until one fails, up to 100 attempts. Depending on when the reset
  // arrives, errno is EPIPE or ECONNRESET.
  for (int i = 0; i < 100 && rc >= 0; ++i) rc = chanWrite_(c.chfd, block.data(), static_cast<int>(block.size()));
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(vkerrno, VKE_SOCK_SYS);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << strerror(errno);
}

TEST_F(ChannelTest, ExactWritesGiveUpAfterTheCallCap) {
  static int calls;
  calls = 0;
  vkEnv env = *vk_defaultEnv();
  // Each write reports 0 bytes and no error. b_write_fix gives up after exactly 3000 calls with
  // VKE_SOCK_SYS.
  env.write = [](int, const void *, size_t) -> ssize_t {
    ++calls;
    return 0;
  };
  ScopedVkEnv scoped(env);
  vkerrno = 0;
  EXPECT_EQ(b_write_fix(99, "x", 1), -1);
  EXPECT_EQ(vkerrno, VKE_SOCK_SYS);
  EXPECT_EQ(calls, 3000);
}

// ---- datagrams ----------------------------------------------------------------

TEST_F(ChannelTest, DatagramsRoundTripAndTimeOut) {
  const int a = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
  const int b = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  sockaddr_in to = loopback(local_port(b));
  ASSERT_EQ(chanSendDgramExt_(a, "ping", 4, reinterpret_cast<sockaddr *>(&to)), 4);
  char buf[16];
  sockaddr_storage from{};
  ASSERT_EQ(chanRcvDgramExt_(b, buf, sizeof buf, reinterpret_cast<sockaddr *>(&from), 2000), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  // The sender's address comes back through from, with a's bound port.
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(&from)->sin_port), local_port(a));
  vkerrno = 0;
  // Nothing more is sent, so the 100 ms receive must end with VKE_TIME_OUT.
  EXPECT_EQ(chanRcvDgramExt_(b, buf, sizeof buf, nullptr, 100), -1);
  EXPECT_EQ(vkerrno, VKE_TIME_OUT);
}

TEST_F(ChannelTest, RefusedDatagramOnConnectedChannel) {
  // A port nobody listens on: bind a socket for its number, then close it.
  const int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback(0);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr *>(&a), &len);
  close(probe);
  const int chfd = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
  ASSERT_GE(chfd, 0);
  ASSERT_EQ(chanConnectExt_(chfd, reinterpret_cast<sockaddr *>(&a), 0), 0);
  // On a connected datagram socket, the stack reports the refusal of this send on a later receive.
  // The test expects the channel to turn it into VKE_HIB_DOWN.
  ASSERT_EQ(chanSendDgramExt_(chfd, "x", 1, nullptr), 1);
  char buf[4];
  vkerrno = 0;
  EXPECT_EQ(chanRcvDgramExt_(chfd, buf, sizeof buf, nullptr, 1000), -1);
  if (vkerrno == VKE_TIME_OUT) GTEST_SKIP() << "this network stack reports no refusal for datagrams";
  EXPECT_EQ(vkerrno, VKE_HIB_DOWN);
}

// ---- waits ------------------------------------------------------------------

TEST_F(ChannelTest, FdSelectAboveSelectLimitUsesPoll) {
  struct rlimit rl {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  const rlim_t saved = rl.rlim_cur;
  // Descriptor 1500 lies above the select limit, and the soft limit is raised to 1600 so that dup2
  // may use that number. The test is skipped when the hard limit does not allow it.
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 1600) GTEST_SKIP() << "descriptor limit below 1600";
  if (rl.rlim_cur < 1600) {
    rl.rlim_cur = 1600;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(dup2(sv[0], 1500), 1500);
  struct timeval tv {0, 200000};
  int events = FD_SELECT_READ | FD_SELECT_WRITE;
  {
    vk_test::SyslogCapture capture("LOG_DEBUG");
    // Trace logging is on only inside the capture block. The expected line shows the events
    // READ|WRITE as 3.
    logclass = LC_TRACE;
    EXPECT_EQ(fd_select(1500, &events, &tv), 1);
    logclass = 0;
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"fd_select: fd <1500>, rweEvent <3>, using poll()"}));
  }
  // A fresh socket pair is writable but has nothing to read, so the events are narrowed to
  // FD_SELECT_WRITE and the call returns 1.
  EXPECT_EQ(events, FD_SELECT_WRITE) << "writable only: nothing to read yet";
  events = FD_SELECT_READ;
  EXPECT_EQ(fd_select(1500, &events, &tv), 0) << "whole seconds only: 0.2 s waits 0";
  ASSERT_EQ(write(sv[1], "z", 1), 1);
  events = FD_SELECT_READ;
  EXPECT_EQ(rd_select_(1500, &tv), 1);
  // A null timeval means no limit, but the byte written earlier makes the descriptor readable at
  // once.
  EXPECT_EQ(fd_select(1500, &events, nullptr), 1);
  EXPECT_EQ(events, FD_SELECT_READ);
  close(1500);
  close(sv[0]);
  close(sv[1]);
  // Restores the soft limit the process had before the test.
  rl.rlim_cur = saved;
  setrlimit(RLIMIT_NOFILE, &rl);
}

TEST_F(ChannelTest, InterruptedWaitRestartsWithTheFirstTimeout) {
  static std::vector<long> given;
  given.clear();
  vkEnv env = *vk_defaultEnv();
  // Records each time-out in microseconds. The first two calls shrink tv_sec and fail with EINTR,
  // and the third reports that nothing is ready.
  env.select = [](int, fd_set *, fd_set *, fd_set *, struct timeval *tv) {
    given.push_back(tv != nullptr ? tv->tv_sec * 1000000 + tv->tv_usec : -1);
    if (given.size() < 3) {
      tv->tv_sec = 0;  // as if time had passed before the signal
      errno = EINTR;
      return -1;
    }
    return 0;
  };
  ScopedVkEnv scoped(env);
  struct timeval tv {1, 500};
  EXPECT_EQ(rd_select_(5, &tv), 0);
  // Each restart must pass the original 1 s plus 500 µs, that is 1000500 µs, and not the value the
  // interrupted call left.
  EXPECT_EQ(given, (std::vector<long>{1000500, 1000500, 1000500}));
}

// ---- connect with a time-out -----------------------------------------------

volatile sig_atomic_t g_userAlarms = 0;
// Counts deliveries of SIGALRM to the test's own handler.
void user_alarm(int) { g_userAlarms = g_userAlarms + 1; }

TEST_F(ChannelTest, ConnectTimesOutAndRestoresTimerHandlerAndMask) {
  // A connect that never completes: the seam sleeps until a signal comes.
  vkEnv env = *vk_defaultEnv();
  env.connect = [](int, const sockaddr *, socklen_t) {
    // Sleeps up to 10 s or until a signal interrupts it. A full sleep reports EINPROGRESS; after
    // an interruption, errno is left as poll set it.
    const int rc = poll(nullptr, 0, 10000);
    if (rc == 0) errno = EINPROGRESS;
    return -1;
  };
  // A handler of the test's own, a blocked SIGUSR1 and a 100 s real timer are set up first. This
  // lets the test check that the connect time-out leaves all three as they were.
  struct sigaction mine {};
  struct sigaction before {};
  mine.sa_handler = user_alarm;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &mine, &before), 0);
  sigset_t block;
  sigset_t oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigprocmask(SIG_BLOCK, &block, &oldMask);
  struct itimerval armed {};
  armed.it_value.tv_sec = 100;
  ASSERT_EQ(setitimer(ITIMER_REAL, &armed, nullptr), 0);

  {
    ScopedVkEnv scoped(env);
    sockaddr_in a = loopback(9);
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    // Descriptor 5 is never used because connect is replaced. The time-out of 1 must end the call
    // with ETIMEDOUT after at least 900 ms.
    EXPECT_EQ(b_connect_(5, reinterpret_cast<sockaddr *>(&a), sizeof a, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

    // The same through a channel gives the time-out code.
    const int chfd = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
    ASSERT_GE(chfd, 0);
    vkerrno = 0;
    EXPECT_EQ(chanConnectExt_(chfd, reinterpret_cast<sockaddr *>(&a), 1500), -1);
    EXPECT_EQ(vkerrno, VKE_TIME_OUT);
  }

  struct itimerval now {};
  ASSERT_EQ(getitimer(ITIMER_REAL, &now), 0);
  // Between 90 and 99 s remaining shows that the earlier timer runs on with its own count.
  EXPECT_LE(now.it_value.tv_sec, 99);
  EXPECT_GE(now.it_value.tv_sec, 90) << "the earlier timer is still armed";
  struct sigaction after {};
  sigaction(SIGALRM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, user_alarm);
  sigset_t maskNow;
  sigprocmask(SIG_SETMASK, nullptr, &maskNow);
  EXPECT_TRUE(sigismember(&maskNow, SIGUSR1));
  EXPECT_FALSE(sigismember(&maskNow, SIGTERM));
  EXPECT_EQ(g_userAlarms, 0) << "the connect alarm never reaches the caller's handler";

  // Disarms the timer and restores the mask and handler the process had before the test.
  struct itimerval off {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGALRM, &before, nullptr);
}

TEST_F(ChannelTest, NonBlockingConnectAndModes) {
  Listener l;
  const int chfd = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
  ASSERT_GE(chfd, 0);
  sockaddr_in a = loopback(l.port);
  // chanOpen2Ext_ starts a non-blocking connect. 0 means it is still in progress (CH_PRECONN), and
  // chfd means it completed at once (CH_CONN), which can happen on loopback.
  const int rc = chanOpen2Ext_(chfd, reinterpret_cast<sockaddr *>(&a));
  ASSERT_TRUE(rc == 0 || rc == chfd) << vkerrno;
  EXPECT_EQ(chanGetData_(chfd)->state, rc == 0 ? CH_PRECONN : CH_CONN);
  EXPECT_NE(fcntl(chanSock_(chfd), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(chanOpen2Ext_(chfd, reinterpret_cast<sockaddr *>(&a)), -1) << "only from state 1";
  EXPECT_EQ(vkerrno, VKE_INTERNAL);
  // Blocking mode clears O_NONBLOCK; switching back to non-blocking mode gives the channel its
  // send and receive queues.
  ASSERT_EQ(chanSetMode_(chfd, CHAN_MODE_BLOCK | CHAN_MODE_NODELAY), 0);
  EXPECT_EQ(fcntl(chanSock_(chfd), F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(chanSetMode_(chfd, CHAN_MODE_NONBLOCK), 0);
  EXPECT_TRUE(chanQueueOk_(chfd));
  // Queued buffers are released with the channel (checked by the sanitizer).
  Buffer *b = nullptr;
  ASSERT_EQ(chanAllocBuf_(&b, 32), 0);
  // The send queue is empty, so the buffer added at its tail is also its first element.
  enqueueTail_(b, chanGetData_(chfd)->send);
  EXPECT_EQ(chanGetData_(chfd)->send->forw, b);
  EXPECT_EQ(chanClose_(chfd), 0);
  EXPECT_EQ(chanGetData_(chfd)->state, CH_FREE);
  // Closing frees the queued buffer and leaves the slot free with no send queue.
  EXPECT_EQ(chanGetData_(chfd)->send, nullptr);
}

TEST_F(ChannelTest, DumpShowsTheChannelItsBuffersAndTheirHeaders) {
  const int chfd = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
  ASSERT_GE(chfd, 0);
  ASSERT_EQ(chanSetMode_(chfd, CHAN_MODE_NONBLOCK), 0);
  Buffer *b = nullptr;
  // The buffer holds exactly the 16 bytes of an encoded header with opcode 12 and length 5.
  const std::string hdr = reply_header(12, 5);
  ASSERT_EQ(chanAllocBuf_(&b, static_cast<int>(hdr.size())), 0);
  std::memcpy(b->data, hdr.data(), hdr.size());
  b->pos = 3;
  // Only the receive queue holds a buffer, and the send queue is empty, so the dump writes three
  // lines: the channel, the buffer and its header.
  chanEnqueue_(chanGetData_(chfd)->recv, b);
  vk_test::SyslogCapture capture("LOG_DEBUG");
  chanDumpChannel_("caller", chfd);
  const std::vector<std::string> &lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  // Pointer values change from run to run, so only the text before and after them is compared.
  const std::string channel = "chanDumpChannel_/caller: Dumping channel " + std::to_string(chfd) + " (handle " +
                              std::to_string(chanSock_(chfd)) + " type 1 state 1 prestate 0 chanerr 0 send 0x";
  EXPECT_EQ(lines[0].substr(0, channel.size()), channel);
  EXPECT_NE(lines[0].find(" revents2 0 flag 0)"), std::string::npos);
  EXPECT_EQ(lines[1].rfind("chanDumpChannel_: Dumping buffer 0x", 0), 0u);
  EXPECT_NE(lines[1].find(" pos 3 len 16 stashed 0)"), std::string::npos);
  EXPECT_EQ(lines[2].rfind("chanDumpChannel_: Dumping header of data 0x", 0), 0u);
  // A 16-byte buffer gives four decoded words, so reserved2 and checkSum show 0.
  EXPECT_NE(lines[2].find("(opcode 12 refcode 7 version 34 pktnum 0 reserved0 0 length 5, reserved1 0 "
                          "reserved2 0 checkSum 0)"),
            std::string::npos)
      << lines[2];
}

TEST_F(ChannelTest, MillisleepWaitsThroughSelect) {
  static std::vector<long> waits;
  waits.clear();
  vkEnv env = *vk_defaultEnv();
  env.select = [](int n, fd_set *, fd_set *, fd_set *, struct timeval *tv) {
    // Records the time-out in microseconds only for a select without descriptors, the form a pure
    // sleep uses.
    waits.push_back(n == 0 && tv != nullptr ? tv->tv_sec * 1000000 + tv->tv_usec : -1);
    return 0;
  };
  ScopedVkEnv scoped(env);
  millisleep_(0);
  millisleep_(-5);
  millisleep_(1250);
  // 0 and -5 make no call, and 1250 ms becomes 1 s plus 250000 µs, that is 1250000 µs.
  EXPECT_EQ(waits, (std::vector<long>{1250000}));
}

}  // namespace
