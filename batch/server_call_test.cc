/*
 * Tests call_server, serv_connect, handShake_ and getServerMsg against a FakeKpd listening on a
 * local port, inside a scratch cluster started for each test. exchange drives call_server with a
 * copied request, a 2-second connect timeout and the given options. It captures the result code,
 * both error numbers, the reply header and the body. Fake connect and getaddrinfo functions,
 * swapped in through ScopedVkEnv, force time-outs and a stale resolver answer. getServerMsg reads
 * from a socket pair whose writer thread can announce a length other than what it sends, or cut
 * the frame short.
 */
#include "batch/server_call.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/channel.h"
#include "base/runtime/vk_env_testing.h"
#include "base/runtime/vkerrno.h"
#include "batch/errors.h"
#include "batch/fake_cluster_test_util.h"

using vkb_cluster::FakeKpd;
using vkb_cluster::KpdAnswer;

namespace {

// A request of operation op with a small body, framed as the master reads it.
std::vector<char> request(short op, const std::string &body = "query") {
  ORNHeader h{};
  initORNHeader_(&h);
  h.opCode = op;
  // The body is padded to a multiple of 4 bytes, the XDR unit, before frame() prepends the header;
  // for example query (5 bytes) becomes 8.
  std::vector<char> b(body.begin(), body.end());
  while (b.size() % 4) b.push_back(0);
  return vkb_cluster::frame(h, b);
}

// A scripted answer: its opCode, its body and a delay before sending. The delay lets an answer
// outlast a receive timeout.
KpdAnswer answer(short code, const std::string &body = "", int delayMs = 0) {
  KpdAnswer a;
  a.opCode = code;
  a.body.assign(body.begin(), body.end());
  a.delayMs = delayMs;
  return a;
}

// A snapshot taken right after call_server, before anything else can change vkberrno or vkerrno.
struct Result {
  int rc;
  int err;
  int vkerr;
  ORNHeader hdr;
  std::string body;
};

Result exchange(const char *host, int port, int options, int recvTimeout = 0,
                int *connection = nullptr, const std::vector<char> &req = request(97),
                vkbPostSendProc post = nullptr, void *postArg = nullptr) {
  Result r{};
  char *reply = nullptr;
  // call_server takes a non-const buffer, so the request is copied. The port is passed in network
  // order, as call_server expects.
  std::vector<char> copy = req;
  r.rc = call_server(const_cast<char *>(host), htons(static_cast<unsigned short>(port)),
                     copy.data(), static_cast<int>(copy.size()), &reply, &r.hdr, 2, recvTimeout,
                     connection, post, postArg, options);
  r.err = vkberrno;
  r.vkerr = vkerrno;
  // The body is copied only for a positive result, which is the announced length; for example rc 8
  // copies replyabc.
  if (reply != nullptr && r.rc > 0) r.body.assign(reply, reply + r.rc);
  std::free(reply);
  return r;
}

// Binding port 0 picks a free port, then the socket is closed. Nothing listens there afterwards,
// so connecting to it is refused.
int free_port() {
  int port = 0;
  const int fd = vkb_cluster::bound_socket(SOCK_STREAM, "127.0.0.1", 0, &port);
  EXPECT_GE(fd, 0);
  close(fd);
  return port;
}

class ServerCallTest : public ::testing::Test {
 protected:
  // Each test gets a fresh scratch cluster on its own free port.
  void SetUp() override { ASSERT_EQ(cluster_.start(free_port(), 0, "VKB_CMD_LOGDIR=/tmp\n"), 0); }
  vkb_cluster::ScratchCluster cluster_;
};

TEST_F(ServerCallTest, HandshakeDecidesWhetherTheRequestGoesOut) {
  struct Case {
    short handshake;
    int wantRc;
    int wantErr;
    size_t wantRequests;
  } cases[] = {
      {VKB_HANDSHAKE_OK, 8, VKBE_NO_ERROR, 1},
      {77, -2, 77, 0},
      {VKBE_NON_VEK_HOST, -2, VKBE_NON_VEK_HOST, 0},
  };
  // A confirmed handshake lets request 97 through and returns the 8-byte body length. Any other
  // answer becomes the error number with -2, and the request never reaches the server. Exactly one
  // handshake is attempted in every case.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.handshake);
    FakeKpd kpd;
    kpd.set_handshake_answer(c.handshake);
    kpd.push(answer(0, "replyabc"));
    const Result r = exchange("kpdmaster", kpd.port(), 0);
    EXPECT_EQ(r.rc, c.wantRc);
    EXPECT_EQ(r.err, c.wantErr);
    EXPECT_EQ(kpd.handshakes(), 1);
    EXPECT_EQ(kpd.ops().size(), c.wantRequests);
    if (c.wantRc > 0) {
      EXPECT_EQ(r.body, "replyabc");
      EXPECT_EQ(r.hdr.length, 8u);
      EXPECT_EQ(kpd.ops(), std::vector<int>{97});
    }
  }
  // Without a handshake the request is the first thing the server reads.
  FakeKpd kpd;
  // No answer is pushed, and the expected 0 is the header's length, so the fake's reply carries no
  // body.
  const Result r = exchange("kpdmaster", kpd.port(), CALL_SERVER_NO_HANDSHAKE);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(kpd.handshakes(), 0);
  EXPECT_EQ(kpd.ops(), std::vector<int>{97});
  EXPECT_EQ(handShake_(-1, 0, 5), 0);  // nothing to do, no channel touched
}

TEST_F(ServerCallTest, ReceiveTimeout) {
  struct Case {
    int recvTimeout;
    int options;
    int wantRc;
  } cases[] = {
      {0, 0, 2},                          // waits without limit
      {1, 0, -1},                         // time-out: final
      {1, CALL_SERVER_NO_HANDSHAKE, -2},  // time-out counts as a connection failure
  };
  // The answer comes 1.5 s late. No limit waits it out and returns its 2-byte length. A 1 s limit
  // fails with VKE_TIME_OUT, and NO_HANDSHAKE turns that same time-out from a final -1 into -2.
  for (const Case &c : cases) {
    // The trace value tells the cases apart; for example timeout 1 with NO_HANDSHAKE (4) prints
    // 14.
    SCOPED_TRACE(c.recvTimeout * 10 + c.options);
    FakeKpd kpd;
    kpd.push(answer(0, "ok", 1500));
    const Result r = exchange("kpdmaster", kpd.port(), c.options, c.recvTimeout);
    EXPECT_EQ(r.rc, c.wantRc);
    if (c.wantRc < 0) {
      EXPECT_EQ(r.err, VKBE_BASE_LIB);
      EXPECT_EQ(r.vkerr, VKE_TIME_OUT);
    } else {
      EXPECT_EQ(r.body, "ok");
    }
  }
}

// Connects that fail on purpose: a fake connect that reports a time-out.
int timed_out_connect(int, const sockaddr *, socklen_t) {
  errno = ETIMEDOUT;
  return -1;
}

TEST_F(ServerCallTest, ConnectFailuresMapToBatchErrors) {
  // Nothing listens on a fresh free port, so the connect is refused and reported as -2 with
  // VKBE_CONN_REFUSED.
  EXPECT_EQ(exchange("kpdmaster", free_port(), 0).err, VKBE_CONN_REFUSED);
  EXPECT_EQ(exchange("kpdmaster", free_port(), 0).rc, -2);
  // Names under .invalid never resolve, so the look-up fails before any connect.
  EXPECT_EQ(exchange("no-such-host.invalid", 4000, 0).err, VKBE_BAD_HOST);
  EXPECT_EQ(serv_connect(const_cast<char *>("no-such-host.invalid"), htons(4000), 2, 0), -1);
  EXPECT_EQ(vkberrno, VKBE_BAD_HOST);
  {
    // The failing connect is installed only while scoped lives. Every connect attempt reports
    // ETIMEDOUT, which must surface as VKBE_CONNECT_TIMEOUT with -2.
    vkEnv env = *vk_defaultEnv();
    env.connect = timed_out_connect;
    ScopedVkEnv scoped(env);
    const Result r = exchange("kpdmaster", 4000, 0);
    EXPECT_EQ(r.rc, -2);
    EXPECT_EQ(r.err, VKBE_CONNECT_TIMEOUT);
  }
  // The caller's own connection is required with CALL_SERVER_USE_SOCKET.
  const Result r = exchange("kpdmaster", 4000, CALL_SERVER_USE_SOCKET);
  EXPECT_EQ(r.rc, -2);
  EXPECT_EQ(r.err, VKBE_BAD_ARG);
}

// The resolver answers "stalehost" with an address where nothing listens
// until a connect to it was tried; then with the live one.
std::atomic<bool> staleTried{false};
int watching_connect(int fd, const sockaddr *addr, socklen_t len) {
  const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
  if (in->sin_family == AF_INET && in->sin_addr.s_addr == htonl(0x7f000005)) staleTried = true;
  return connect(fd, addr, len);
}
// Keyed on staleTried, the first look-up and the refresh give different addresses. That difference
// is what makes serv_connect try a second time.
int moving_getaddrinfo(const char *node, const char *service, const addrinfo *hints,
                       addrinfo **res) {
  if (node != nullptr && std::strcmp(node, "stalehost") == 0) {
    return getaddrinfo(staleTried ? "127.0.0.1" : "127.0.0.5", service, hints, res);
  }
  return getaddrinfo(node, service, hints, res);
}

TEST_F(ServerCallTest, StaleAddressIsRefreshedAndTriedOnce) {
  FakeKpd kpd;
  staleTried = false;
  vkEnv env = *vk_defaultEnv();
  env.connect = watching_connect;
  env.getaddrinfo = moving_getaddrinfo;
  ScopedVkEnv scoped(env);
  const Result r = exchange("stalehost", kpd.port(), 0);
  EXPECT_TRUE(staleTried);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(kpd.ops(), std::vector<int>{97});
}

// The first call leaves its channel in conn. The second call reuses it with port 0 and skips the
// handshake already done there. It receives the second queued answer, so both requests travel over
// one connection.
TEST_F(ServerCallTest, ConnectionHandOverAndReuse) {
  FakeKpd kpd;
  kpd.push(answer(0, "one!"));
  kpd.push(answer(0, "two!"));
  int conn = -1;
  const Result first = exchange("kpdmaster", kpd.port(), 0, 0, &conn);
  ASSERT_EQ(first.rc, 4);
  ASSERT_GE(conn, 0);
  const Result second = exchange("kpdmaster", 0, CALL_SERVER_USE_SOCKET | CALL_SERVER_NO_HANDSHAKE,
                                 0, &conn);
  EXPECT_EQ(second.body, "two!");
  EXPECT_EQ(kpd.connections(), 1);
  EXPECT_EQ(kpd.ops(), (std::vector<int>{97, 97}));
  // The handed-over channel belongs to the caller, who must close it.
  EXPECT_EQ(chanClose_(conn), 0);
}

// The 1 s limit expires before the 1.5 s answer, and KEEP_ON_FAIL leaves the channel in conn.
// ONLY_RECV then collects the late reply without resending.
TEST_F(ServerCallTest, FailedExchangeKeepsTheConnectionThenOnlyWaits) {
  FakeKpd kpd;
  kpd.push(answer(0, "late", 1500));
  int conn = -1;
  const Result busy = exchange("kpdmaster", kpd.port(),
                               CALL_SERVER_NO_HANDSHAKE | CALL_SERVER_KEEP_ON_FAIL, 1, &conn);
  EXPECT_EQ(busy.rc, -2);
  EXPECT_EQ(busy.err, VKBE_BASE_LIB);
  ASSERT_GE(conn, 0);
  const Result waited = exchange(
      "kpdmaster", 0, CALL_SERVER_ONLY_RECV | CALL_SERVER_USE_SOCKET | CALL_SERVER_NO_HANDSHAKE, 0,
      &conn);
  EXPECT_EQ(waited.body, "late");
  EXPECT_EQ(kpd.ops().size(), 1u);  // the request went out once
  chanClose_(conn);
}

TEST_F(ServerCallTest, ReplyOptions) {
  struct Case {
    int options;
    short code;
    int wantRc;
    int wantErr;
  } cases[] = {
      {CALL_SERVER_NO_WAIT_REPLY, 0, 0, VKBE_NO_ERROR},
      {CALL_SERVER_PROXY, VKBE_KPD_TIMEOUT, 0, VKBE_KPD_TIMEOUT},
      {CALL_SERVER_PROXY, VKBE_CONNECT_TIMEOUT, 0, VKBE_CONNECT_TIMEOUT},
      {CALL_SERVER_PROXY, VKBE_NOT_CONNECTED, 0, VKBE_NOT_CONNECTED},
      {CALL_SERVER_PROXY, VKBE_CONN_REFUSED, 0, VKBE_NO_ERROR},  // not a proxy code
      {0, VKBE_KPD_TIMEOUT, 0, VKBE_NO_ERROR},                    // not through a proxy
  };
  // PROXY copies only its three codes into vkberrno and still returns normally. Other codes, or
  // any code without PROXY, appear only in the reply header.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options + c.code);
    FakeKpd kpd;
    kpd.push(answer(c.code));
    const Result r = exchange("kpdmaster", kpd.port(), c.options);
    EXPECT_EQ(r.rc, c.wantRc);
    EXPECT_EQ(r.err, c.wantErr);
    // With NO_WAIT_REPLY no header is read, so its opCode is not checked.
    if (c.options != CALL_SERVER_NO_WAIT_REPLY) {
      EXPECT_EQ(r.hdr.opCode, c.code);
    }
  }
}

// Returns the caller's buffer as post data with length 6, leaving out the string's terminator.
int post_data(void *arg, char **data) {
  *data = static_cast<char *>(arg);
  return 6;
}

TEST_F(ServerCallTest, EnqueueOnlyQueuesRequestLengthAndPostData) {
  FakeKpd kpd;
  char extra[] = "extra!";
  int conn = -1;
  const std::vector<char> req = request(1, "job");
  const Result r = exchange("kpdmaster", kpd.port(),
                            CALL_SERVER_ENQUEUE_ONLY | CALL_SERVER_NO_HANDSHAKE, 0, &conn, req,
                            post_data, extra);
  EXPECT_EQ(r.rc, 0);
  ASSERT_GE(conn, 0);
  const chanData *cd = chanGetData_(conn);
  ASSERT_NE(cd, nullptr);
  ASSERT_NE(cd->send, nullptr);
  // cd->send is the head of a circular list. forw pointing back at the head means empty; otherwise
  // forw is the first queued buffer.
  const Buffer *b = cd->send->forw;
  ASSERT_NE(b, cd->send);
  std::vector<char> want = req;
  // Expected layout: the framed request, the post length 6 as big-endian bytes 0 0 0 6, then the
  // six post bytes.
  for (char ch : {0, 0, 0, 6}) want.push_back(ch);
  want.insert(want.end(), extra, extra + 6);
  ASSERT_EQ(b->len, static_cast<int>(want.size()));
  EXPECT_EQ(std::vector<char>(b->data, b->data + b->len), want);
  EXPECT_TRUE(kpd.ops().empty());  // nothing was sent
  chanClose_(conn);

  // Connecting without waiting neither waits nor queues.
  conn = -1;
  const Result nb = exchange("kpdmaster", kpd.port(),
                             CALL_SERVER_ENQUEUE_ONLY | CALL_SERVER_NO_HANDSHAKE |
                                 CALL_SERVER_NON_BLOCK,
                             0, &conn, req, post_data, extra);
  EXPECT_EQ(nb.rc, 0);
  ASSERT_GE(conn, 0);
  const chanData *nd = chanGetData_(conn);
  ASSERT_NE(nd, nullptr);
  // Depending on how fast the local connect finishes, the channel may still be connecting or
  // already connected. Either way the send queue is absent or empty.
  EXPECT_TRUE(nd->state == CH_PRECONN || nd->state == CH_CONN);
  EXPECT_TRUE(nd->send == nullptr || nd->send->forw == nd->send);
  chanClose_(conn);
}

// getServerMsg against the far end of a socket pair fed by a writer thread.
struct Fed {
  int rc;
  int err;
  std::vector<char> body;
};
// Sends a frame whose header announces length but carries bodyBytes body bytes, truncated to
// headerBytes of header. The writer's shutdown gives the reader end-of-file instead of a hang on
// short input.
Fed feed(unsigned int length, size_t bodyBytes, size_t headerBytes = vkb_cluster::kHeaderLen) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ORNHeader h{};
  h.opCode = 0;
  h.refCode = 4321;
  std::vector<char> bytes = vkb_cluster::frame(h, std::vector<char>(bodyBytes, 'b'));
  // frame() wrote the true length; put the announced one in its place.
  const uint32_t be = htonl(length);
  // The length field sits at byte offset 8 of the frame that frame() built.
  std::memcpy(bytes.data() + 8, &be, 4);
  // For example, headerBytes 9 with no body keeps only 9 header bytes, so the header read hits
  // end-of-file.
  bytes.resize(headerBytes + bodyBytes);
  std::thread writer([&] {
    vkb_cluster::write_full(sv[1], bytes);
    shutdown(sv[1], SHUT_WR);
  });
  Fed f{};
  char *body = nullptr;
  ORNHeader got{};
  f.rc = getServerMsg(sv[0], &got, &body);
  f.err = vkberrno;
  if (f.rc > 0 && body != nullptr) f.body.assign(body, body + f.rc);
  std::free(body);
  writer.join();
  close(sv[1]);
  if (f.rc >= 0) close(sv[0]);  // on failure getServerMsg closed it
  return f;
}

TEST_F(ServerCallTest, ServerMessageLengthLimit) {
  // Exactly the limit is accepted and read in full. One byte more is rejected before the body is
  // read, so 16 sent bytes suffice.
  const Fed limit = feed(VKB_MAX_REPLY_LEN, VKB_MAX_REPLY_LEN);
  EXPECT_EQ(limit.rc, VKB_MAX_REPLY_LEN);
  EXPECT_EQ(limit.body, std::vector<char>(VKB_MAX_REPLY_LEN, 'b'));
  // 4321 is the refCode of the last header read, the one feed wrote.
  EXPECT_EQ(getServerMsgRefCode_(), 4321);

  const Fed over = feed(VKB_MAX_REPLY_LEN + 1, 16);
  EXPECT_EQ(over.rc, -1);
  EXPECT_EQ(over.err, VKBE_PROTOCOL);

  struct Case {
    unsigned int length;
    size_t bodyBytes;
    size_t headerBytes;
    int wantRc;
    int wantErr;
  } cases[] = {
      {0, 0, 16, 0, VKBE_PROTOCOL},  // empty body: 0, error number untouched
      {12, 12, 16, 12, VKBE_PROTOCOL},
      {12, 4, 16, -1, VKBE_SYS_CALL},  // body cut short
      {12, 0, 9, -1, VKBE_SYS_CALL},   // header cut short
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length * 100 + c.bodyBytes + c.headerBytes);
    // Presetting VKBE_PROTOCOL shows that the empty-body case and the full 12-byte read both leave
    // vkberrno untouched.
    vkberrno = VKBE_PROTOCOL;
    const Fed f = feed(c.length, c.bodyBytes, c.headerBytes);
    EXPECT_EQ(f.rc, c.wantRc);
    EXPECT_EQ(f.err, c.wantErr);
  }
}

}  // namespace
