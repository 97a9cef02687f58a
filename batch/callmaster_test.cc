/*
 * Tests the library's master call path and its helpers against fake cluster daemons: FakeHib
 * answers master lookups with kpdmaster and counts them, and FakeKpd plays a master whose
 * handshakes and answers are queued in advance. Each test starts a scratch cluster with
 * configuration lines, encodes a request with make_request and runs it through call, which
 * collects the return code, both error numbers, the reply and what was printed on standard error.
 * The fixture installs a sleepless environment, so waits are recorded in sleeps.ms instead of
 * slept, and a test can use sleeps.hook to bring a daemon up at a chosen wait.
 */
#include "batch/callmaster.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <md5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/protocol/auth.h"
#include "base/protocol/confenv.h"
#include "base/runtime/vkerrno.h"
#include "batch/callmaster_testing.h"
#include "batch/errors.h"
#include "batch/fake_cluster_test_util.h"

namespace fs = std::filesystem;
using vkb_cluster::FakeHib;
using vkb_cluster::FakeKpd;
using vkb_cluster::KpdAnswer;
using vkb_cluster::sleeps;

namespace {

// A port on 127.0.0.1 where nothing listens (so connects are refused).
int free_port() {
  int port = 0;
  // Port 0 lets the kernel pick a free port, which is reported through port; closing the socket
  // right away leaves that port with no listener.
  const int fd = vkb_cluster::bound_socket(SOCK_STREAM, "127.0.0.1", 0, &port);
  EXPECT_GE(fd, 0);
  close(fd);
  return port;
}

// An encoded request of operation op: header and the caller's credential.
std::vector<char> make_request(short op) {
  ORNHeader hdr{};
  // The header is initialized before opCode is set, so only the operation differs between
  // requests, and the encoded credential must come from authWithoutQverify_ without error.
  initORNHeader_(&hdr);
  hdr.opCode = op;
  vekAuth auth{};
  EXPECT_EQ(authWithoutQverify_(&auth), 0);
  std::vector<char> buf(4096);
  XDR x;
  xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
  EXPECT_TRUE(xdr_encodeMsg_ORN(&x, nullptr, &hdr, nullptr, 0, &auth));
  // Trims the 4096-byte scratch buffer to the encoded length, which becomes the request length
  // passed to callmaster.
  buf.resize(XDR_GETPOS(&x));
  XDR_DESTROY(&x);
  free_vek_auth_data(&auth);
  return buf;
}

// Everything one call leaves behind: return code, both error numbers read right after the call,
// the reply header and body, and the standard error text.
struct Outcome {
  int rc = 0;
  int err = 0;    // vkberrno
  int vkerr = 0;  // vkerrno
  ORNHeader hdr{};
  std::string body;
  std::string err_text;  // standard error
};

Outcome call(short op) {
  std::vector<char> req = make_request(op);
  Outcome o;
  char *reply = nullptr;
  testing::internal::CaptureStderr();
  o.rc = callmaster(nullptr, req.data(), static_cast<int>(req.size()), &reply, &o.hdr, nullptr,
                    nullptr, nullptr);
  o.err = vkberrno;
  o.vkerr = vkerrno;
  o.err_text = testing::internal::GetCapturedStderr();
  // A positive rc is the reply length, so the body answer-body comes back with rc 11; a failed
  // call or rc 0 leaves the body empty.
  if (reply != nullptr) o.body.assign(reply, reply + (o.rc > 0 ? o.rc : 0));
  std::free(reply);
  return o;
}

// One queued FakeKpd answer: the operation code it replies with and its body bytes.
KpdAnswer answer(short code, std::string body = "") {
  KpdAnswer a;
  a.opCode = code;
  a.body.assign(body.begin(), body.end());
  return a;
}

std::string repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class CallmasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears earlier recorded waits and installs the sleepless environment for the whole test.
    sleeps = {};
    env_ = std::make_unique<ScopedVkEnv>(vkb_cluster::sleepless_env());
  }
  void TearDown() override {
    // Ends the scoped environment before clearing sleeps, the reverse order of SetUp.
    env_.reset();
    sleeps = {};
  }
  // Starts the library on the test cluster with the master at kpdPort.
  void start(int kpdPort, const std::string &extra = "") {
    // The log directory lies under the scratch root and extra appends configuration lines; a
    // failed start prints both error numbers, and the ASSERT returns only from this helper, not
    // from the calling test.
    ASSERT_EQ(cluster_.start(hib_.port(), kpdPort,
                             "VKB_CMD_LOGDIR=" + cluster_.root().string() + "\n" + extra),
              0)
        << vkberrno << " " << vkerrno;
  }

  vkb_cluster::ScratchCluster cluster_;
  FakeHib hib_{"kpdmaster"};
  // Held by pointer so TearDown can end it before sleeps is cleared.
  std::unique_ptr<ScopedVkEnv> env_;
};

// Printed before each wait on a master that refuses connections.
constexpr const char *kDown = "VEK is down. Please wait ...\n";

TEST_F(CallmasterTest, RefusingMasterIsTriedUntilItAnswersWhenTriesAreUnlimited) {
  const int port = free_port();
  start(port);
  std::unique_ptr<FakeKpd> kpd;
  // The hook gets the number of each wait; at the fourth the fake master starts listening on the
  // refused port, so the next try connects.
  sleeps.hook = [&](int n) {
    if (n == 4) kpd = std::make_unique<FakeKpd>("127.0.0.1", port);
  };
  const Outcome o = call(97);
  EXPECT_EQ(o.rc, 0) << o.err;
  // Four refusals each print the down message and wait one 3000 ms connect time-out, and the tries
  // limit reads 2147483647.
  EXPECT_EQ(o.err_text, repeat(kDown, 4));
  EXPECT_EQ(sleeps.ms, std::vector<unsigned>(4, 3000u));  // one connect time-out each
  ASSERT_NE(kpd, nullptr);
  EXPECT_EQ(kpd->ops(), std::vector<int>{97});
  EXPECT_EQ(kpdTries(), 2147483647);
}

TEST_F(CallmasterTest, RefusingMasterFailsWith65AfterTheThirdTry) {
  // Three tries mean two waits: the first two refusals print and wait, and the third fails the
  // call with VKBE_CONN_REFUSED without a message.
  setenv("VKB_NTRIES", "3", 1);
  start(free_port());
  const Outcome o = call(97);
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.err, VKBE_CONN_REFUSED);
  EXPECT_EQ(o.err_text, repeat(kDown, 2));
  EXPECT_EQ(sleeps.ms, std::vector<unsigned>(2, 3000u));
}

// Stream connects time out; datagram ones (the load information daemon's)
// go through.
int timed_out_connect(int fd, const sockaddr *addr, socklen_t len) {
  int type = 0;
  socklen_t size = sizeof type;
  // A failing getsockopt also falls through to the real connect.
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM) {
    errno = ETIMEDOUT;
    return -1;
  }
  return connect(fd, addr, len);
}

TEST_F(CallmasterTest, ConnectionFailuresAreRetriedWithTheirMessages) {
  // Two tries per call, so each case queues one handshake answer for each try.
  setenv("VKB_NTRIES", "2", 1);
  struct Case {
    const char *name;
    bool connectTimesOut;
    short handshake;  // -1: the master hangs up
    int wantErr;
    int wantVkerr;
    std::string wantText;
  } cases[] = {
      {"connect times out", true, 1023, VKBE_CONNECT_TIMEOUT, VKE_TIME_OUT,
       "Cannot connect to VEK. Please wait ...\n"},
      {"master hangs up at the handshake", false, -1, VKBE_BASE_LIB, VKE_MSG_SYS,
       "Cannot connect to VEK. Please wait ...\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sleeps = {};
    // A fresh master per case keeps its counters at zero.
    FakeKpd kpd;
    kpd.push_handshake(c.handshake);
    kpd.push_handshake(c.handshake);
    start(kpd.port());
    // Starts from the sleepless environment so waits stay recorded; only the time-out case swaps
    // in timed_out_connect, and the override ends with the loop iteration.
    vkEnv env = vkb_cluster::sleepless_env();
    if (c.connectTimesOut) env.connect = timed_out_connect;
    ScopedVkEnv scoped(env);
    const int lookups = hib_.master_requests();
    const Outcome o = call(97);
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.err, c.wantErr);
    EXPECT_EQ(o.vkerr, c.wantVkerr);
    EXPECT_EQ(o.err_text, c.wantText);  // printed while a try is left
    EXPECT_TRUE(sleeps.ms.empty());      // retried without a wait
    EXPECT_EQ(hib_.master_requests() - lookups, 2);  // looked up again for the retry
    EXPECT_TRUE(kpd.ops().empty());
    // Forgotten so the next case looks the master up again instead of reusing this one.
    forgetMasterName_();
  }
}

TEST_F(CallmasterTest, ConcurrentQueryLimitIsRetriedWithALinearStep) {
  const std::string msg = "Batch system concurrent query limit exceeded ... ";
  struct Case {
    const char *name;
    std::vector<short> refusals;  // answers before the last one
    short last;
    short op;
    const char *conf;
    const char *ntries;
    std::string wantErr;
    std::vector<unsigned> wantSleeps;
    short wantCode;
  } cases[] = {
      {"three 230 then success", {230, 230, 230}, 0, 97, "VKB_QUERY_RETRY_INTERVAL_STEP=2\n",
       nullptr,
       msg + "retrying in 2 second(s).\n" + msg + "retrying in 4 second(s).\n" + msg +
           "retrying in 6 second(s).\n",
       {2000, 4000, 6000}, 0},
      {"empty retry message silences both lines", {230, 628}, 0, 135,
       "VKB_QUERY_RETRY_INTERVAL_STEP=2\nVKB_KPD_QUERY_RETRY_MSG=\"\"\n", nullptr, "",
       {2000, 4000}, 0},
      {"own retry message", {628}, 0, 97, "VKB_KPD_QUERY_RETRY_MSG=\"busy\"\n", nullptr,
       "busy\n", {1000}, 0},
      {"bad step falls back to one second", {628}, 0, 97,
       "VKB_QUERY_RETRY_INTERVAL_STEP=-4\n", nullptr, msg + "retrying in 1 second(s).\n",
       {1000}, 0},
      {"tries limit ends the retries", {628}, 628, 97, "VKB_QUERY_RETRY_INTERVAL_STEP=3\n", "2",
       msg + "retrying in 3 second(s).\n" + msg + "\n", {3000}, 628},
      {"not a query: no retry", {}, 230, 10, "", nullptr, "", {}, 230},
  };
  // Each refusal (230 or 628) on a query waits step times the try number: a step of 2 gives 2, 4
  // and 6 s, and a step below 1 becomes 1. On the last try the message lacks the retrying part and
  // the refusal code reaches the header; the non-query operation 10 gets 230 back unretried, and
  // an empty retry message prints nothing.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sleeps = {};
    // Set only where a case needs it and unset at the end of the case, so it does not carry over.
    if (c.ntries != nullptr) setenv("VKB_NTRIES", c.ntries, 1);
    FakeKpd kpd;
    start(kpd.port(), c.conf);
    for (short r : c.refusals) kpd.push(answer(r));
    // Only a successful final answer carries a body.
    kpd.push(answer(c.last, c.last == 0 ? "answer-body" : ""));
    const Outcome o = call(c.op);
    EXPECT_EQ(o.err_text, c.wantErr);
    EXPECT_EQ(sleeps.ms, c.wantSleeps);
    EXPECT_EQ(o.hdr.opCode, c.wantCode);
    if (c.last == 0) {
      EXPECT_EQ(o.rc, 11);
      EXPECT_EQ(o.body, "answer-body");
    }
    // Each refusal and the final answer were separate requests.
    EXPECT_EQ(kpd.ops().size(), c.refusals.size() + 1);
    unsetenv("VKB_NTRIES");
  }
}

TEST_F(CallmasterTest, BusySubmissionWaitsForTheReplyOnTheSameConnection) {
  FakeKpd kpd;
  // A 1 s receive time-out against an answer 1.5 s late: for submission op 1 the call prints the
  // busy message and keeps reading, so it neither reconnects, handshakes nor waits; rc 6 is the
  // length of job-42.
  start(kpd.port(), "VKB_API_RECVTIMEOUT=1\n");
  KpdAnswer late = answer(0, "job-42");
  late.delayMs = 1500;
  kpd.push(late);
  const Outcome o = call(1);
  EXPECT_EQ(o.rc, 6) << o.err;
  EXPECT_EQ(o.body, "job-42");
  EXPECT_EQ(o.err_text, "VEK is processing your request. Please wait ...\n");
  EXPECT_EQ(kpd.connections(), 1);
  EXPECT_EQ(kpd.handshakes(), 0);
  EXPECT_EQ(kpd.ops(), std::vector<int>{1});
  EXPECT_TRUE(sleeps.ms.empty());
}

TEST_F(CallmasterTest, QueryPortRules) {
  struct Case {
    const char *conf;
    short op;
    bool wantQueryPort;
  } cases[] = {
      {"", 97, false},
      {"", 20, true},
      {"", 226, true},
      {"VKB_QUERY_ENH=y\n", 97, true},
      {"VKB_QUERY_PORT_ENH=Y\n", 135, true},
      {"VKB_QUERY_ENH=n\n", 135, false},
      {"VKB_QUERY_ENH=y\n", 10, false},  // not a query
  };
  // The query port gets its own fake master. Without an enhancement key only operations 20 and 226
  // go there; with VKB_QUERY_ENH or VKB_QUERY_PORT_ENH set to y or Y every query does, while the
  // non-query operation 10 always uses the normal port.
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.conf) + " op " + std::to_string(c.op));
    FakeKpd normal;
    FakeKpd query;
    start(normal.port(), "VKB_QUERY_PORT=" + std::to_string(query.port()) + "\n" + c.conf);
    // The enhancement is on exactly when a key is set to y or Y; n leaves it off.
    EXPECT_EQ(isQueryPortEnh(), std::string(c.conf).find("=y") != std::string::npos ||
                                    std::string(c.conf).find("=Y") != std::string::npos);
    const Outcome o = call(c.op);
    EXPECT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(query.ops().size(), c.wantQueryPort ? 1u : 0u);
    EXPECT_EQ(normal.ops().size(), c.wantQueryPort ? 0u : 1u);
  }
}

TEST_F(CallmasterTest, PortKeys) {
  // Whether the services database knows kpdaemon decides what an unconfigured master port gives.
  const bool kpdService = getservbyname("kpdaemon", "tcp") != nullptr;
  struct Case {
    const char *conf;
    unsigned short wantKpd;  // host order; 0: no port, vkberrno 56
    unsigned short wantQuery;
    unsigned short wantProxy;
    unsigned short wantJb;
  } cases[] = {
      {"VKB_KPD_PORT=0\n", 0, 0, 0, 0},
      {"VKB_KPD_PORT=65536\n", 0, 0, 0, 0},
      {"VKB_KPD_PORT=6881\nVKB_QUERY_PORT=0\nVEK_PROXY_PORT=0\n", 6881, 6881, 0, 0},
      {"VKB_KPD_PORT=6881\nVKB_QUERY_PORT=6882\nVEK_PROXY_PORT=7000\nVKB_JOBBROKER_PORT=7001\n",
       6881, 6882, 7000, 7001},
      {"VKB_KPD_PORT=6881\nVEK_PROXY_PORT=x\nVKB_JOBBROKER_PORT=-2\n", 6881, 6881, 0, 0},
      {"VKB_DEBUG=y\n", 40000, 40000, 0, 0},
  };
  // Ports come back in network order. 0 and 65536 give no master port and
  // VKBE_SERVICE_NOT_REGISTERED; a query port of 0 falls back to the master port; a proxy or job
  // broker port of 0, x or -2 gives 0; VKB_DEBUG=y without a master port gives 40000.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.conf);
    start(0, c.conf);
    // Cleared first so the check sees only what get_kpd_port sets.
    vkberrno = VKBE_NO_ERROR;
    EXPECT_EQ(ntohs(get_kpd_port()), c.wantKpd);
    EXPECT_EQ(vkberrno, c.wantKpd == 0 ? VKBE_SERVICE_NOT_REGISTERED : VKBE_NO_ERROR);
    EXPECT_EQ(ntohs(get_kpd_queryport()), c.wantQuery);
    EXPECT_EQ(ntohs(get_proxy_port()), c.wantProxy);
    EXPECT_EQ(ntohs(getJbPort()), c.wantJb);
  }
  if (!kpdService) {
    start(0);
    EXPECT_EQ(get_kpd_port(), 0);
    EXPECT_EQ(vkberrno, VKBE_SERVICE_NOT_REGISTERED);
  }
  // A port that cannot be found fails the call itself with 56.
  start(0, "VKB_KPD_PORT=0\n");
  const Outcome o = call(97);
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.err, VKBE_SERVICE_NOT_REGISTERED);
}

TEST_F(CallmasterTest, SilentMasterWaitsOnlyWithoutAReceiveTimeout) {
  struct Case {
    const char *conf;
    int wantRc;
    int wantErr;
    int wantVkerr;
  } cases[] = {
      {"VKB_API_RECVTIMEOUT=0\n", 0, VKBE_NO_ERROR, 0},
      {"VKB_API_RECVTIMEOUT=1\n", -1, VKBE_BASE_LIB, VKE_TIME_OUT},
  };
  // The master answers 1.5 s late: a receive time-out of 0 waits for it, while 1 s fails the call
  // with VKE_TIME_OUT; neither reconnects or prints.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.conf);
    FakeKpd kpd;
    start(kpd.port(), c.conf);
    KpdAnswer late = answer(0);
    late.delayMs = 1500;  // longer than the positive time-out
    kpd.push(late);
    const Outcome o = call(97);
    EXPECT_EQ(o.rc, c.wantRc);
    EXPECT_EQ(o.err, c.wantErr);
    if (c.wantRc < 0) {
      EXPECT_EQ(o.vkerr, c.wantVkerr);
    }
    EXPECT_EQ(kpd.connections(), 1);  // not retried
    EXPECT_EQ(o.err_text, "");
  }
}

TEST_F(CallmasterTest, HandshakeAnswers) {
  struct Case {
    std::vector<short> handshakes;
    int wantRc;
    int wantErr;
    int wantMasterLookups;
    int wantRequests;
  } cases[] = {
      {{99}, -1, 99, 1, 0},                       // any other code ends the call
      {{VKBE_NON_VEK_HOST}, 0, 0, 2, 1},          // 34 once: master looked up again
      {{VKBE_NON_VEK_HOST, VKBE_NON_VEK_HOST}, -1, VKBE_NON_VEK_HOST, 2, 0},
  };
  // Handshake code 99 ends the call with vkberrno 99 after one lookup; VKBE_NON_VEK_HOST once
  // makes the library look the master up again and the second try's request goes through, while
  // twice fails with that code.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.handshakes.size());
    FakeKpd kpd;
    FakeHib hib("kpdmaster");
    // Own load daemon per case, so lookups count from zero; started without start(), hence the
    // /tmp log directory.
    ASSERT_EQ(cluster_.start(hib.port(), kpd.port(), "VKB_CMD_LOGDIR=/tmp\n"), 0);
    for (short h : c.handshakes) kpd.push_handshake(h);
    const Outcome o = call(97);
    EXPECT_EQ(o.rc, c.wantRc);
    EXPECT_EQ(o.err, c.wantErr);
    EXPECT_EQ(hib.master_requests(), c.wantMasterLookups);
    EXPECT_EQ(kpd.ops().size(), static_cast<size_t>(c.wantRequests));
    EXPECT_EQ(o.err_text, "");
  }
}

TEST_F(CallmasterTest, ProxiesTriedInTurnThenTheMaster) {
  int proxyPort = 0;
  {
    const int fd = vkb_cluster::bound_socket(SOCK_STREAM, "127.0.0.2", 0, &proxyPort);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  // Load 0 keeps both proxies and the master available.
  hib_.set_loads({{"proxyone", 0}, {"proxytwo", 0}, {"kpdmaster", 0}});
  KpdAnswer closes;
  // An answer that closes the connection instead of replying.
  closes.kind = KpdAnswer::kClose;

  struct Case {
    const char *name;
    bool oneUp;  // proxyone listens (else its connect is refused)
    KpdAnswer one;
    KpdAnswer two;
    const char *wantBody;
    int wantOne, wantTwo, wantMaster;
  } cases[] = {
      {"first proxy times out, second answers", true, answer(VKBE_CONNECT_TIMEOUT),
       answer(0, "via-two"), "via-two", 1, 1, 0},
      {"every proxy fails, master answers", false, {}, closes, "via-master", 0, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeKpd master;
    auto one = c.oneUp ? std::make_unique<FakeKpd>("127.0.0.2", proxyPort) : nullptr;
    FakeKpd two("127.0.0.3", proxyPort);
    if (one) one->push(c.one);
    two.push(c.two);
    master.push(answer(0, "via-master"));
    start(master.port(),
          "VEK_PROXY_HOSTS=\"proxyone proxytwo\"\nVEK_PROXY_PORT=" + std::to_string(proxyPort) +
              "\n");
    // Always index 0, so proxyone is tried before proxytwo.
    vek::callmaster_testing::SetProxyPick([](int) { return 0; });
    const Outcome o = call(97);
    EXPECT_GE(o.rc, 0) << o.err;
    EXPECT_EQ(o.body, c.wantBody);
    EXPECT_EQ(one ? static_cast<int>(one->ops().size()) : 0, c.wantOne);
    EXPECT_EQ(static_cast<int>(two.ops().size()), c.wantTwo);
    EXPECT_EQ(static_cast<int>(master.ops().size()), c.wantMaster);
  }
}

TEST_F(CallmasterTest, ProxyListKeepsKnownAvailableHostsInOrder) {
  struct Case {
    const char *hosts;
    std::vector<std::pair<std::string, unsigned>> loads;
    std::vector<std::string> want;
  } cases[] = {
      {"proxytwo proxyone", {{"proxyone", 0}, {"proxytwo", 0}}, {"proxytwo", "proxyone"}},
      {"proxyone proxyone PROXYTWO", {{"proxyone", 0}, {"proxytwo", 0}}, {"proxyone", "PROXYTWO"}},
      {"proxyone proxytwo", {{"proxyone", 0x10000}, {"proxytwo", 0x2}}, {"proxytwo"}},
      {"proxyone elsewhere", {{"proxytwo", 0}}, {}},
  };
  // The list keeps VEK_PROXY_HOSTS order, drops a repeated name, keeps a name as written in
  // another case, drops proxyone with load 0x10000 but keeps proxytwo with 0x2, and drops hosts
  // the load daemon does not list; an empty result is a null list.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.hosts);
    hib_.set_loads(c.loads);
    start(0, std::string("VEK_PROXY_HOSTS=\"") + c.hosts + "\"\n");
    int n = -1;
    struct proxyHost *list = get_proxy_list(&n);
    std::vector<std::string> got;
    for (int i = 0; i < n; ++i) {
      got.emplace_back(list[i].hostName);
      EXPECT_EQ(list[i].state, 0);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(list == nullptr, c.want.empty());
    clear_proxylist(list, n);
  }
  // Without VEK_PROXY_HOSTS the list is null and n becomes 0.
  start(0);
  int n = -1;
  EXPECT_EQ(get_proxy_list(&n), nullptr);
  EXPECT_EQ(n, 0);
}

TEST_F(CallmasterTest, UnreachableLoadDaemonIsAskedAgainUpToTheTriesLimit) {
  struct Case {
    const char *verbose;
    const char *ntries;
    bool comesUp;
    std::string wantErr;
    int wantSleeps;
  } cases[] = {
      {"", "3", false, repeat("VEK daemon (HIB) not responding ... still trying\n", 2), 2},
      {"VKB_API_VERBOSE=N\n", "3", false, "", 2},
      {"", nullptr, true, repeat("VEK daemon (HIB) not responding ... still trying\n", 2), 2},
  };
  // With three tries the lookup waits 3000 ms twice, printing before each wait unless
  // VKB_API_VERBOSE=N, then returns null with VKE_HIB_DOWN; without a limit the hook starts a load
  // daemon at the second wait and the lookup names kpdmaster.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.verbose);
    sleeps = {};
    if (c.ntries) setenv("VKB_NTRIES", c.ntries, 1);
    int hibPort = 0;
    {
      // A bound-then-closed datagram port, so nothing listens where the load daemon is asked.
      const int fd = vkb_cluster::bound_socket(SOCK_DGRAM, "127.0.0.1", 0, &hibPort);
      ASSERT_GE(fd, 0);
      close(fd);
    }
    FakeKpd kpd;
    ASSERT_EQ(cluster_.start(hibPort, kpd.port(),
                             std::string("VKB_CMD_LOGDIR=/tmp\n") + c.verbose),
              0);
    std::unique_ptr<FakeHib> late;
    if (c.comesUp) {
      sleeps.hook = [&](int n) {
        if (n == 2) late = std::make_unique<FakeHib>("kpdmaster", hibPort);
      };
    }
    testing::internal::CaptureStderr();
    const char *name = getMasterName();
    const int err = vkberrno;
    const int vkerr = vkerrno;
    const std::string text = testing::internal::GetCapturedStderr();
    if (c.comesUp) {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, "kpdmaster");
    } else {
      EXPECT_EQ(name, nullptr);
      EXPECT_EQ(err, VKBE_BASE_LIB);
      EXPECT_EQ(vkerr, VKE_HIB_DOWN);
    }
    EXPECT_EQ(text, c.wantErr);
    EXPECT_EQ(sleeps.ms, std::vector<unsigned>(static_cast<size_t>(c.wantSleeps), 3000u));
    sleeps = {};
    unsetenv("VKB_NTRIES");
  }
}

TEST_F(CallmasterTest, MasterNamePlugin) {
  const fs::path dir = cluster_.root() / "lib";
  fs::create_directories(dir);
  const fs::path lib = dir / "libvkbmname.so";
  struct Case {
    const char *name;
    mode_t mode;
    bool link;
    bool wantPlugin;
  } cases[] = {
      {"root-owned plug-in names the master", 0755, false, true},
      {"group-writable plug-in is refused", 0775, false, false},
      {"symbolic link is refused", 0755, true, false},
  };
  // A 0755 regular file in VEK_LIBDIR names the master without a lookup; a group-writable copy or
  // a symbolic link is passed over and the name comes from one lookup.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first because copying or linking onto the previous case's file would fail.
    fs::remove(lib);
    if (c.link) {
      fs::create_symlink(VEK_TEST_MNAME_LIB, lib);
    } else {
      fs::copy_file(VEK_TEST_MNAME_LIB, lib);
      ASSERT_EQ(chmod(lib.c_str(), c.mode), 0);
    }
    FakeHib hib("kpdmaster");
    ASSERT_EQ(cluster_.start(hib.port(), 0, "VEK_LIBDIR=" + dir.string() + "\n"), 0);
    const char *name = getMasterName();
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "kpdmaster");
    EXPECT_EQ(hib.master_requests(), c.wantPlugin ? 0 : 1);
  }
}

TEST_F(CallmasterTest, RememberedNameIsReusedUntilForgotten) {
  start(0);
  ASSERT_STREQ(getMasterName(), "kpdmaster");
  ASSERT_STREQ(getMasterName(), "kpdmaster");
  // The second call reuses the remembered name; forgetMasterName_ forces a new lookup.
  EXPECT_EQ(hib_.master_requests(), 1);
  forgetMasterName_();
  ASSERT_STREQ(getMasterName(), "kpdmaster");
  EXPECT_EQ(hib_.master_requests(), 2);
}

TEST_F(CallmasterTest, CachingRemovesTheClientCacheFiles) {
  start(0);
  char *confPath = nullptr;
  ASSERT_EQ(getVekConfPath_(nullptr, &confPath), 0);
  const std::string confDir = fs::path(confPath).parent_path().string();
  MD5_CTX ctx;
  MD5Init(&ctx);
  // The digest covers the configuration directory including its terminating null byte.
  MD5Update(&ctx, reinterpret_cast<const unsigned char *>(confDir.c_str()), confDir.size() + 1);
  char digest[33];
  MD5End(&ctx, digest);
  // older is the cache name without the digest; current appends it and is what
  // getClientCacheFileName_ must give.
  const std::string older = cluster_.root().string() + "/." + std::to_string(geteuid()) + "." +
                            std::to_string(hib_.port()) + ".localtest.clientCache";
  const std::string current = older + "." + digest;

  char name[4096];
  ASSERT_EQ(getClientCacheFileName_(name, sizeof name), 0);
  EXPECT_EQ(std::string(name), current);

  // With caching off a fresh lookup removes both cache files; with it on both stay.
  for (bool caching : {false, true}) {
    SCOPED_TRACE(caching);
    std::ofstream(older) << "x";
    std::ofstream(current) << "x";
    forgetMasterName_();
    setMasterNameCaching_(caching ? 1 : 0);
    ASSERT_STREQ(getMasterName(), "kpdmaster");
    EXPECT_EQ(fs::exists(older), !caching);
    EXPECT_EQ(fs::exists(current), !caching);
  }
  // Switched off again so later tests start without caching.
  setMasterNameCaching_(0);
}

TEST_F(CallmasterTest, JobBrokerAttempts) {
  struct Case {
    const char *name;
    bool up;
    std::vector<short> answers;
    int wantRc;
    std::string wantErr;
    std::vector<unsigned> wantSleeps;
  } cases[] = {
      {"broker without master, then answer", true, {381, 0}, 0,
       "jobbroker could not reach the kpdaemon ... still trying\n", {3000}},
      {"broker down", false, {}, -1, "jobbroker is down. Please wait ...\n", {3000}},
  };
  // A set VKB_JOBBROKER_PORT sends the request to the job broker and never the master. Answer 381
  // prints the broker message and waits 3000 ms before the second try, which gets 0; a refusing
  // broker prints its down message, waits once and the call fails with -1.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sleeps = {};
    FakeKpd master;
    std::unique_ptr<FakeKpd> jb = c.up ? std::make_unique<FakeKpd>() : nullptr;
    const int jbPort = c.up ? jb->port() : free_port();
    for (short a : c.answers) jb->push(answer(a));
    setenv("JB_NTRIES", "2", 1);
    start(master.port(), "VKB_JOBBROKER_PORT=" + std::to_string(jbPort) + "\n");
    const Outcome o = call(97);
    EXPECT_EQ(o.rc, c.wantRc);
    EXPECT_EQ(o.err_text, c.wantErr);
    EXPECT_EQ(sleeps.ms, c.wantSleeps);
    EXPECT_TRUE(master.ops().empty());
    unsetenv("JB_NTRIES");
  }
}

TEST_F(CallmasterTest, WaitingMessages) {
  struct Case {
    const char *conf;
    std::string want;
  } cases[] = {
      {"", "VEK is down. Please wait ...\nVEK is processing your request. Please wait ...\n"
           "Cannot connect to VEK. Please wait ...\n"
           "Batch system concurrent query limit exceeded ... "},
      {"VKB_KPD_DOWN_MSG=\"down\"\nVKB_KPD_BUSY_MSG=\"\"\nVKB_KPD_CONNECT_FAIL_MSG=\"no\"\n"
       "VKB_KPD_QUERY_RETRY_MSG=\"limit\"\n",
       "down\nno\nlimit\n"},
  };
  // The default query-limit message has no newline because the retry wait is appended to it; a
  // configured one is printed with a newline, and an empty busy message prints nothing.
  for (const Case &c : cases) {
    start(0, c.conf);
    testing::internal::CaptureStderr();
    printKpdDownMsg();
    printKpdBusyMsg();
    printKpdConnectFailMsg();
    printKpdRetryMsg();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want);
  }
}

TEST(QueryCodes, OnlyTheListedOperationsAreQueries) {
  const std::vector<int> queries = {2,   3,   5,   6,   7,   17,  18,  20,  24,  30,  36,  39,
                                    47,  48,  60,  61,  91,  97,  119, 121, 122, 124, 132, 135,
                                    142, 161, 200, 201, 202, 203, 220, 222, 226, 230};
  int count = 0;
  // Counting every code from -1 to 1100 and checking each listed one shows that exactly the listed
  // operations in that range are queries.
  for (int op = -1; op <= 1100; ++op) count += isQueryReq(op);
  EXPECT_EQ(count, static_cast<int>(queries.size()));
  for (int op : queries) EXPECT_EQ(isQueryReq(op), 1) << op;
}

}  // namespace
