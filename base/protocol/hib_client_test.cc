#include "base/protocol/hib_client.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/protocol/conf_params.h"
#include "base/protocol/confenv.h"
#include "base/protocol/confenv_testing.h"
#include "base/protocol/fake_hib_test_util.h"
#include "base/protocol/hib_client_testing.h"
#include "base/runtime/errmsg.h"
#include "base/runtime/name_service_testing.h"
#include "base/runtime/syslog_capture_test_util.h"
#include "base/runtime/vk_env_testing.h"
#include "base/runtime/vkerrno.h"
#include "base/runtime/vklog.h"

namespace fs = std::filesystem;
using hib_fake::Daemon;
using hib_fake::Reply;
using hib_fake::Request;

namespace {

// Every wait of the client is cut to this, so that time-outs of seconds
// pass in a blink; the retry sleeps do not sleep.
constexpr int kWaitCapMs = 150;

// Copies the default environment and replaces only poll, select, sleepMs and getaddrinfo; the rest
// of the environment stays as it was.
vkEnv QuickEnv() {
  vkEnv env = *vk_defaultEnv();
  env.poll = [](struct pollfd *fds, nfds_t n, int ms) {
    // A negative (endless) or longer wait is cut to kWaitCapMs. A 5000 ms multicast wait becomes
    // 150 ms, while a 20 ms wait is left as it is.
    return vk_defaultEnv()->poll(fds, n, (ms < 0 || ms > kWaitCapMs) ? kWaitCapMs : ms);
  };
  env.select = [](int nfds, fd_set *rd, fd_set *wr, fd_set *ex, struct timeval *tv) {
    struct timeval cap = {0, kWaitCapMs * 1000};
    // A null timeout (wait forever), any whole second or more than 150000 µs is replaced by the
    // cap. For example {0, 100000} is kept, but {1, 0} becomes {0, 150000}.
    if (tv == nullptr || tv->tv_sec > 0 || tv->tv_usec > cap.tv_usec) tv = &cap;
    return vk_defaultEnv()->select(nfds, rd, wr, ex, tv);
  };
  // Sleeps return at once, so retry loops such as readhibconfenv's ten-second pause cost nothing.
  env.sleepMs = [](unsigned) {};
  // The resolver knows the test hosts as the hosts file does (the
  // configuration may be fetched before the hosts file is read) and nothing
  // else: no name of these tests leaves the machine.
  env.getaddrinfo = [](const char *node, const char *service, const struct addrinfo *hints,
                       struct addrinfo **res) {
    const std::string n = node != nullptr ? node : "";
    // Only the five names hosta to hoste resolve. "hostf", "nosuchhost" and a null node all give
    // EAI_NONAME.
    if (n.size() != 5 || n.compare(0, 4, "host") != 0 || n[4] < 'a' || n[4] > 'e') {
      return EAI_NONAME;
    }
    // Maps the last letter to the address. For "hostc", '1' + 2 gives '3', so the address is
    // 127.0.0.3.
    const std::string addr = std::string("127.0.0.") + static_cast<char>('1' + (n[4] - 'a'));
    return vk_defaultEnv()->getaddrinfo(addr.c_str(), service, hints, res);
  };
  return env;
}

// A scratch cluster: hosts hosta .. hoste on 127.0.0.1 .. 127.0.0.5, this
// process is hosta, the daemons listen on one port chosen per test.
class HibClient : public ::testing::Test {
 protected:
  // Environment variables are saved and cleared before the configuration directory is set and
  // state is reset, so nothing from the calling shell reaches initenv_.
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created directory's name.
    char tmpl[] = "/tmp/hib_client_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "etc");
    fs::create_directories(root_ / "cluster");
    for (const char *v : kEnv) {
      // Keeps any previous value so that TearDown can put it back.
      if (const char *old = std::getenv(v)) saved_.emplace_back(v, old);
      unsetenv(v);
    }
    setenv("VIRTUAL_HOSTNAME", "hosta", 1);
    vek::confenv_testing::SetSysConfDir((root_ / "etc").c_str());
    ResetAll();
    env_ = std::make_unique<ScopedVkEnv>(QuickEnv());
    // The port is chosen per test and shared by all of that test's daemons and by VEK_HIB_PORT in
    // vek.conf.
    port_ = FreePort();
    std::ofstream(root_ / "cluster" / "hosts")
        << "127.0.0.1 hosta\n127.0.0.2 hostb\n127.0.0.3 hostc\n127.0.0.4 hostd\n"
           "127.0.0.5 hoste\n";
    // Clears any code left over from setup, so that each test's vkerrno checks see only its own
    // calls.
    vkerrno = VKE_NO_ERR;
  }
  void TearDown() override {
    // Daemons are destroyed first, which closes their sockets before the client's state is reset
    // and the quick environment is removed.
    daemons_.clear();
    ResetAll();
    env_.reset();
    vek::confenv_testing::SetSysConfDir(nullptr);
    for (const char *v : kEnv) unsetenv(v);
    // Every kEnv variable was unset on the line before, so only the values present before SetUp
    // come back.
    for (const auto &[k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
    fs::remove_all(root_);
  }
  static void ResetAll() {
    // Resets client, configuration and name-service state, and sets the master-down flag back to
    // 0, so no case inherits a master, candidate list, retry count or cached name.
    vek::hib_testing::Reset();
    vek::confenv_testing::Reset();
    vek::ns_testing::Reset();
    setMasterHibDown_(0);
  }

  // A port free for UDP and TCP on loopback.
  static uint16_t FreePort() {
    // Up to 50 tries. Each takes a free UDP port and keeps it only if a TCP socket can also bind
    // that number on loopback. Returns 0 when no try succeeds.
    for (int i = 0; i < 50; ++i) {
      const uint16_t p = Daemon::FreePort(SOCK_DGRAM);
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(p);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The probe socket is closed at once, so the port is only checked, not held.
      const bool free = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
      close(fd);
      if (free) return p;
    }
    return 0;
  }

  // Writes vek.conf with the test's extra lines and initialises the library.
  void Init(const std::string &extra = "") {
    // The file holds ORN disabled, both directories pointing at the scratch cluster directory,
    // VEK_HIB_PORT set to port_, and then the test's extra lines.
    const std::string dir = (root_ / "cluster").string();
    // The temporary stream is flushed and closed at the end of this statement, so vek.conf is
    // complete before initenv_ reads it.
    std::ofstream(root_ / "cluster" / "vek.conf")
        << "VEK_ENABLE_ORN=n\nVEK_CONFDIR=" << dir << "\nVEK_SERVERDIR=" << dir
        << "\nVEK_HIB_PORT=" << port_ << "\n" << extra;
    setenv("VEK_ENVDIR", dir.c_str(), 1);
    // initenv_ takes a non-const char pointer, hence the mutable copy.
    std::string d = dir;
    ASSERT_EQ(initenv_(nullptr, d.data()), 0) << vkerrno;
  }

  // A daemon for host hostX on 127.0.0.N.
  Daemon &Host(char which, hib_fake::Handler handler, uint16_t tcpPort = 0) {
    // hostX is placed on 127.0.0.N. For example 'd' gives '1' + 3, that is 127.0.0.4.
    const std::string addr = std::string("127.0.0.") + static_cast<char>('1' + (which - 'a'));
    // Each daemon records into the shared log_. A non-zero tcpPort is passed only by tests that
    // need the daemon to answer TCP.
    daemons_.push_back(std::make_unique<Daemon>(std::string("host") + which, addr.c_str(), port_,
                                                std::move(handler), &log_, tcpPort));
    // Uses EXPECT rather than ASSERT, so a daemon that failed to bind is reported but the test
    // still runs on.
    EXPECT_TRUE(daemons_.back()->ok()) << addr;
    return *daemons_.back();
  }

  // The variables that could steer configuration. Each is cleared before every test and restored
  // after it.
  static constexpr const char *kEnv[] = {
      "VEK_ENVDIR",   "ORN_ENVDIR",       "ORN_CONFDIR",          "VEK_MASTER_LIST",
      "ORN_MASTER_LIST", "VEK_SERVER_HOSTS", "VEK_CONFDIR",       "VEK_SERVERDIR",
      "ORN_HIB_PORT", "VEK_HIB_PORT",     "VEK_HIB_API_NTRIES",   "VEK_CALL_HIB_WITH_TCP",
      "VIRTUAL_HOSTNAME", "VEK_TMPDIR",   "VEK_LOGDIR",           "TMPDIR"};
  fs::path root_;
  std::vector<std::pair<std::string, std::string>> saved_;
  // Keeps QuickEnv installed while the test runs. It is reset in TearDown only after ResetAll.
  std::unique_ptr<ScopedVkEnv> env_;
  uint16_t port_ = 0;
  hib_fake::Log log_;
  // Held by unique_ptr, so the reference Host returns stays valid as the vector grows.
  std::vector<std::unique_ptr<Daemon>> daemons_;
};

// Reply fields are: stay silent, status, body, and strayFirst (a reply with another refCode sent
// first). Silent never answers.
Reply Silent() { return Reply{true, HIBE_NO_ERR, {}, false}; }
Reply Status(int status) { return Reply{false, status, {}, false}; }
Reply WrongMaster(const char *name, const char *addr) {
  // The body names the master's host and address; the last argument, 1, is the same parameter that
  // other tests fill with a TCP port.
  return Reply{false, HIBE_WRONG_MASTER, hib_fake::MasterBody(name, addr, 1), false};
}

// The local daemon answers the cluster-name request after a stray datagram and names hostb as
// master. The ping then goes straight to hostb. The test checks three requests, distinct refCodes
// and the LC_COMM debug lines.
TEST_F(HibClient, LocalDaemonGivesClusterAndMasterNamesIgnoringStrayReplies) {
  Host('a', [](const Request &r) {
    if (r.opCode == HIB_OP_CLUSTER_NAME) {
      Reply rep = hib_fake::ClusterNameReply("clusterX");
      rep.strayFirst = true;  // another refCode first: must be skipped
      return rep;
    }
    return Reply{false, HIBE_NO_ERR, hib_fake::MasterBody("hostb", "127.0.0.2", 1), true};
  });
  Host('b', [](const Request &) { return Status(HIBE_NO_ERR); });
  Init();
  vk_test::SyslogCapture capture("LOG_DEBUG");
  // Enables the communication log class so the client's debug lines reach the capture. It is
  // cleared again before the log checks.
  logclass |= LC_COMM;

  const char *cluster = vk_getclustername();
  ASSERT_NE(cluster, nullptr) << vkerrno;
  EXPECT_STREQ(cluster, "clusterX");
  const char *master = vk_getmastername();
  ASSERT_NE(master, nullptr) << vkerrno;
  EXPECT_STREQ(master, "hostb");
  // Once the master is known, calls go straight to it.
  EXPECT_EQ(pingHib(nullptr), 0) << vkerrno;
  // The same pointer comes back, so the second call did not ask any daemon again.
  EXPECT_EQ(vk_getclustername(), cluster) << "cached after the first success";
  logclass &= ~LC_COMM;

  const auto all = log_.All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].host, "hosta");
  EXPECT_EQ(all[0].opCode, HIB_OP_CLUSTER_NAME);
  EXPECT_EQ(all[1].opCode, HIB_OP_MASTER_INFO);
  EXPECT_EQ(all[2].host, "hostb");
  EXPECT_EQ(all[2].opCode, HIB_OP_PING);
  EXPECT_NE(all[0].refCode, all[1].refCode);

  const auto &lines = vk_test::SyslogCapture::lines();
  auto logged = [&](const char *text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(logged("cluster name is <clusterX>"));
  EXPECT_TRUE(logged("master is <hostb>"));
}

// hosta answers every request with a wrong-master reply naming hostc. The client resends to hostc
// and then pings hostc directly, so the log reads hosta, hostc, hostc.
TEST_F(HibClient, WrongMasterReplyIsFollowedToTheNamedMaster) {
  Host('a', [](const Request &) { return WrongMaster("hostc", "127.0.0.3"); });
  Host('c', [](const Request &r) {
    return r.opCode == HIB_OP_CLUSTER_NAME ? hib_fake::ClusterNameReply("fromC")
                                           : Status(HIBE_NO_ERR);
  });
  Init();
  const char *cluster = vk_getclustername();
  ASSERT_NE(cluster, nullptr) << vkerrno;
  EXPECT_STREQ(cluster, "fromC");
  EXPECT_EQ(pingHib(nullptr), 0) << vkerrno;
  EXPECT_EQ(log_.Hosts(), (std::vector<std::string>{"hosta", "hostc", "hostc"}));
}

// Two redirections that cannot be followed. In the first, hostc names itself again and the call
// ends with VKE_TIME_OUT after one request to each host. In the second, the named master does not
// resolve, so only hosta is asked and the result is VKE_MASTR_UNKNW.
TEST_F(HibClient, WrongMasterThatCannotBeFollowedFails) {
  struct Case {
    const char *what;
    const char *named;  // the master the local daemon names
    const char *cNames; // the master hostc names in turn (null: hostc answers)
    int code;
    std::vector<std::string> hosts;
  } cases[] = {
      {"names the master already in use", "hostc", "hostc", VKE_TIME_OUT, {"hosta", "hostc"}},
      {"names a host that does not resolve", "nosuchhost", nullptr, VKE_MASTR_UNKNW, {"hosta"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from nothing: daemons closed, all state reset, log emptied.
    daemons_.clear();
    ResetAll();
    log_.Clear();
    const std::string named = c.named;
    Host('a', [named](const Request &) { return WrongMaster(named.c_str(), "127.0.0.3"); });
    // Captures the case by value; cNames points to a string literal, so it outlives the daemon.
    Host('c', [c](const Request &) {
      return c.cNames != nullptr ? WrongMaster(c.cNames, "127.0.0.3")
                                 : hib_fake::ClusterNameReply("fromC");
    });
    Init();
    char name[HIB_CLUSTERNAME_BUF];
    vkerrno = 0;
    EXPECT_EQ(getname_(HIB_OP_CLUSTER_NAME, name, sizeof name), -1);
    EXPECT_EQ(vkerrno, c.code);
    EXPECT_EQ(log_.Hosts(), c.hosts);
  }
}

// With a silent local daemon, the retry count decides how many requests are sent before
// VKE_HIB_DOWN. "3" gives 3 tries, while an unset value gives 1. "abc", "0", "65536" and "2x" also
// give 1, each with one complaint in the log.
TEST_F(HibClient, RetryCountAndSilentLocalDaemon) {
  struct Case {
    const char *tries;  // VEK_HIB_API_NTRIES, null for none
    int want;
    bool complaint;
  } cases[] = {
      {nullptr, 1, false}, {"abc", 1, true}, {"3", 3, false},
      {"0", 1, true},      {"65536", 1, true}, {"2x", 1, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.tries != nullptr ? c.tries : "(none)");
    daemons_.clear();
    ResetAll();
    log_.Clear();
    Host('a', [](const Request &) { return Silent(); });
    // The setting is written into vek.conf, not into the environment.
    Init(c.tries != nullptr ? std::string("VEK_HIB_API_NTRIES=") + c.tries + "\n" : "");
    vk_test::SyslogCapture capture("LOG_DEBUG");
    char name[HIB_CLUSTERNAME_BUF];
    vkerrno = 0;
    EXPECT_EQ(getname_(HIB_OP_CLUSTER_NAME, name, sizeof name), -1);
    EXPECT_EQ(vkerrno, VKE_HIB_DOWN);
    EXPECT_STREQ(vk_sysmsg(), "HIB is down; try later");
    EXPECT_EQ(getRetryNum(), c.want);
    // Each try sends once and once more after the first time-out, all with
    // the request's one refCode.
    const auto all = log_.All();
    // Two sends per try. For "3" that is six requests, all with one refCode.
    EXPECT_EQ(all.size(), static_cast<size_t>(2 * c.want));
    std::set<unsigned> refs;
    for (const auto &r : all) refs.insert(r.refCode);
    EXPECT_EQ(refs.size(), 1u);

    const auto &lines = vk_test::SyslogCapture::lines();
    const std::string complaint = std::string("getRetryNum: The value you set for VEK_HIB_API_NTRIES <") +
                                  (c.tries ? c.tries : "") +
                                  "> is not valid. Valid values are between 1 and 65535. The "
                                  "default value of 1 is being applied instead";
    // The complaint is logged exactly once for an invalid value and never for a valid or unset
    // one. The "is N" line appears once in every case.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), complaint), c.complaint ? 1 : 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "VEK_HIB_API_NTRIES is " + std::to_string(c.want)),
              1);
  }
}

// No daemon listens at all, so even the local daemon cannot be reached and the call reports
// VKE_HIB_DOWN.
TEST_F(HibClient, NoLocalDaemonAtAllIsDown) {
  Init();
  char name[HIB_CLUSTERNAME_BUF];
  EXPECT_EQ(getname_(HIB_OP_CLUSTER_NAME, name, sizeof name), -1);
  EXPECT_EQ(vkerrno, VKE_HIB_DOWN);
}

// There is no local daemon. With candidates hostb, hostc and hostd, the client asks hostc and
// hostd (both silent) before hostb, and hostb's answer is the one returned.
TEST_F(HibClient, CandidatesAreAskedSecondThirdFirst) {
  Host('b', [](const Request &) { return hib_fake::ClusterNameReply("fromB"); });
  Host('c', [](const Request &) { return Silent(); });
  Host('d', [](const Request &) { return Silent(); });
  Init();
  // The candidate list is set through setConfParam after Init, so it is not read from vek.conf.
  ASSERT_EQ(setConfParam("ORN_MASTER_LIST", "hostb hostc hostd"), 0);
  char name[HIB_CLUSTERNAME_BUF];
  ASSERT_EQ(getname_(HIB_OP_CLUSTER_NAME, name, sizeof name), 0) << vkerrno;
  EXPECT_STREQ(name, "fromB");
  EXPECT_EQ(log_.Hosts(), (std::vector<std::string>{"hostc", "hostd", "hostb"}));
}

// hosta and hostb report no master and hostc reports its configuration is not ready, yet the
// search goes on until hostd answers.
TEST_F(HibClient, ServerHostsAreTriedInOrderAfterTheMasterCannotBeFound) {
  Host('a', [](const Request &) { return Status(HIBE_NO_MASTER); });
  Host('b', [](const Request &) { return Status(HIBE_NO_MASTER); });
  Host('c', [](const Request &) { return Status(HIBE_CONF_NOT_READY); });
  Host('d', [](const Request &) { return hib_fake::ClusterNameReply("fromD"); });
  Init("VEK_SERVER_HOSTS=\"hostb hostc hostd\"\n");
  char name[HIB_CLUSTERNAME_BUF];
  ASSERT_EQ(getname_(HIB_OP_CLUSTER_NAME, name, sizeof name), 0) << vkerrno;
  EXPECT_STREQ(name, "fromD");
  // The local daemon first (it says there is no master), then each server
  // host in turn.
  EXPECT_EQ(log_.Hosts(), (std::vector<std::string>{"hosta", "hostb", "hostc", "hostd"}));
}

// hostb's wrong-master reply ends the server-host search. hostc is never asked and the call fails
// with VKE_MASTR_UNKNW.
TEST_F(HibClient, ServerHostsThatAllFailEndTheCall) {
  Host('a', [](const Request &) { return Status(HIBE_NO_MASTER); });
  Host('b', [](const Request &) { return WrongMaster("hostc", "127.0.0.3"); });
  Host('c', [](const Request &) { return hib_fake::ClusterNameReply("never"); });
  Init("VEK_SERVER_HOSTS=\"hostb hostc\"\n");
  char name[HIB_CLUSTERNAME_BUF];
  EXPECT_EQ(getname_(HIB_OP_CLUSTER_NAME, name, sizeof name), -1);
  EXPECT_EQ(vkerrno, VKE_MASTR_UNKNW) << "a wrong-master answer ends the search";
  EXPECT_EQ(log_.Hosts(), (std::vector<std::string>{"hosta", "hostb"}));
}

// With VEK_CALL_HIB_WITH_TCP=y and a named host, exactly one request is made, over TCP to hostc,
// whose daemon takes TCP on port_ itself.
TEST_F(HibClient, CallHibWithTcpSendsToTheNamedHostOverTcp) {
  Host('c', [](const Request &) { return hib_fake::ClusterNameReply("overTcp"); }, port_);
  Init("VEK_CALL_HIB_WITH_TCP=y\n");
  char name[HIB_CLUSTERNAME_BUF] = {};
  char host[] = "hostc";
  ORNHeader reply{};
  ASSERT_EQ(callHib_(HIB_OP_CLUSTER_NAME, nullptr, nullptr, name, xdr_hibClusterName, host, 0,
                     &reply),
            0)
      << vkerrno;
  EXPECT_STREQ(name, "overTcp");
  // The reply status comes back in the header's opCode field.
  EXPECT_EQ(reply.opCode, HIBE_NO_ERR);
  const auto all = log_.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].host, "hostc");
  EXPECT_TRUE(all[0].tcp);
}

// The master info gives hostb a TCP port with no listener, so the connection is refused and the
// call fails with VKE_HIB_DOWN. The message names the master HIB only when this host is not a
// master candidate.
TEST_F(HibClient, RefusedTcpConnectionMarksTheMasterDown) {
  struct Case {
    const char *what;
    const char *masterList;  // ORN_MASTER_LIST, null for none
    const char *text;
  } cases[] = {
      {"this host is no candidate", nullptr, "Master HIB is down; try later"},
      {"this host is a candidate", "hostb hosta", "HIB is down; try later"},
  };
  // Picked once for both cases; no daemon ever binds it.
  const uint16_t closedTcp = FreePort();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    daemons_.clear();
    ResetAll();
    Host('a', [closedTcp](const Request &) {
      return Reply{false, HIBE_NO_ERR, hib_fake::MasterBody("hostb", "127.0.0.2", closedTcp),
                   false};
    });
    Init();
    if (c.masterList != nullptr) {
      ASSERT_EQ(setConfParam("ORN_MASTER_LIST", c.masterList), 0);
    }
    // Learns the master's name, address and TCP port from hosta before the TCP call.
    ASSERT_NE(vk_getmastername(), nullptr) << vkerrno;
    vkerrno = 0;
    EXPECT_EQ(callHib_(HIB_OP_PING, nullptr, nullptr, nullptr, nullptr, nullptr, HIB_OPT_TCP,
                       nullptr),
              -1);
    EXPECT_EQ(vkerrno, VKE_HIB_DOWN);
    EXPECT_STREQ(vk_sysmsg(), c.text);
  }
}

// hosta serves the cluster list (c1, c2) and the master info. hostb, the master, also listens for
// TCP on the port that master info names and answers cluster information with one record.
TEST_F(HibClient, ClusterListAndClusterInformation) {
  const uint16_t tcp = FreePort();
  Host('a', [tcp](const Request &r) {
    if (r.opCode == HIB_OP_MASTER_INFO) {
      return Reply{false, HIBE_NO_ERR, hib_fake::MasterBody("hostb", "127.0.0.2", tcp), false};
    }
    char names[2][HIB_CLUSTERNAME_MAX + 1] = {"c1", "c2"};
    hibClusterList list{2, names};
    return Reply{false, HIBE_NO_ERR, hib_fake::EncodeBody(xdr_hibClusterList, &list), false};
  });
  std::vector<char> asked;
  Host(
      'b',
      [&asked](const Request &r) {
        // Keeps the encoded request body so that it can be decoded and checked after the call.
        asked = r.body;
        clusterInfo rec{};
        std::strcpy(rec.clusterName, "c1");
        std::strcpy(rec.masterName, "hostb");
        rec.status = HIB_CLUSTER_STATUS_OK;
        rec.numServers = 3;
        hibClusterInfoReply reply{1, 0, nullptr, &rec};
        return Reply{false, HIBE_NO_ERR, hib_fake::EncodeBody(xdr_hibClusterInfoReply, &reply),
                     false};
      },
      tcp);
  Init();
  EXPECT_EQ(vk_isclustername("c2"), 1);
  // Name matching is case-sensitive: "C2" is not found, and a null name gives 0.
  EXPECT_EQ(vk_isclustername("C2"), 0);
  EXPECT_EQ(vk_isclustername(nullptr), 0);

  char c1[] = "c1", bad[] = "nope";
  char *names[] = {c1};
  int count = -1;
  // 7 is an arbitrary options value, checked below to reach the daemon unchanged.
  clusterInfo *info = vk_clusterinfo(nullptr, &count, names, 1, 7);
  ASSERT_NE(info, nullptr) << vkerrno;
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(info[0].clusterName, "c1");
  EXPECT_STREQ(info[0].masterName, "hostb");
  EXPECT_EQ(info[0].status, HIB_CLUSTER_STATUS_OK);
  EXPECT_EQ(info[0].numServers, 3);
  hibClusterInfoReq req{};
  // Decodes the captured body with the request codec to see what vk_clusterinfo sent.
  ASSERT_TRUE([&] {
    XDR x;
    xdrmem_create(&x, asked.data(), static_cast<u_int>(asked.size()), XDR_DECODE);
    ORNHeader h{};
    const bool ok = xdr_hibClusterInfoReq(&x, &req, &h) != 0;
    xdr_destroy(&x);
    return ok;
  }());
  // A null resource requirement is sent as an empty string.
  EXPECT_STREQ(req.resReq, "");
  EXPECT_EQ(req.options, 7);
  ASSERT_EQ(req.numClusters, 1);
  EXPECT_STREQ(req.clusterNames[0], "c1");
  // Releases what decoding allocated into req.
  freeHibClusterInfoReq(&req);

  names[0] = bad;
  // "nope" is not in the cluster list, so the call fails with VKE_BAD_CLUSTER.
  EXPECT_EQ(vk_clusterinfo(nullptr, &count, names, 1, 0), nullptr);
  EXPECT_EQ(vkerrno, VKE_BAD_CLUSTER);
  // A name count of 1 with no name array fails with VKE_BAD_ARGS.
  EXPECT_EQ(vk_clusterinfo(nullptr, &count, nullptr, 1, 0), nullptr);
  EXPECT_EQ(vkerrno, VKE_BAD_ARGS);
  // The list was fetched once.
  int listCalls = 0;
  // Counts list requests over the whole test. One request shows the three lookups and the checks
  // shared one fetched list.
  for (const auto &r : log_.All()) listCalls += r.opCode == HIB_OP_CLUSTER_LIST;
  EXPECT_EQ(listCalls, 1);
}

// Two replies must be refused as VKE_BAD_XDR: a 200-byte ping body sent to a 64-byte buffer, and a
// wrong-master body cut to 6 bytes, inside the host name, which must not be followed.
TEST_F(HibClient, RepliesAreBoundedByTheBytesReceived) {
  Host('a', [](const Request &r) {
    if (r.opCode == HIB_OP_PING) return Reply{false, HIBE_NO_ERR, std::vector<char>(200, 'x'), false};
    // A wrong-master reply whose masterInfo stops inside the host name.
    std::vector<char> body = hib_fake::MasterBody("hostc", "127.0.0.3", 1);
    body.resize(6);
    return Reply{false, HIBE_WRONG_MASTER, body, false};
  });
  Init();
  // Sets up the client's sockets before callHibUdp_ is called directly below.
  ASSERT_EQ(initHibSock_(), 0);

  // A datagram larger than the reply buffer.
  std::vector<char> sbuf(64), rbuf(64 + 1);
  ORNHeader hdr{};
  initORNHeader_(&hdr);
  hdr.opCode = HIB_OP_PING;
  // The reply is matched to the request by this refCode.
  hdr.refCode = 77;
  XDR x;
  xdrmem_create(&x, sbuf.data(), static_cast<u_int>(sbuf.size()), XDR_ENCODE);
  ASSERT_TRUE(xdr_encodeMsg_ORN(&x, nullptr, &hdr, nullptr, 0, nullptr));
  const int slen = static_cast<int>(XDR_GETPOS(&x));
  xdr_destroy(&x);
  vkerrno = 0;
  // HIB_OPT_LOCAL sends the ping to hosta, whose ping answer is larger than 64 bytes.
  EXPECT_EQ(callHibUdp_(sbuf.data(), rbuf.data(), slen, 64, &hdr, nullptr, HIB_OPT_LOCAL), -1);
  EXPECT_EQ(vkerrno, VKE_BAD_XDR);

  // A truncated masterInfo.
  char name[HIB_CLUSTERNAME_BUF];
  vkerrno = 0;
  EXPECT_EQ(getname_(HIB_OP_CLUSTER_NAME, name, sizeof name), -1);
  EXPECT_EQ(vkerrno, VKE_BAD_XDR);
}

// VEK_GET_CONF=HIB makes initenv_ fetch vek.conf from the daemon on hostb, the only server host.
// Both sides have ORN disabled, so the fetched VEK_RSH is applied.
TEST_F(HibClient, ConfigurationIsFetchedFromTheDaemon) {
  std::string requested;
  Host('b', [&requested](const Request &r) {
    hibConfRequest req{};
    XDR x;
    // Copied because the XDR memory stream wants a non-const buffer and r is const.
    std::vector<char> body = r.body;
    xdrmem_create(&x, body.data(), static_cast<u_int>(body.size()), XDR_DECODE);
    ORNHeader h{};
    if (xdr_hibConfRequest(&x, &req, &h)) requested = req.fileName;
    xdr_destroy(&x);
    // The fetched text also disables ORN, matching the local vek.conf. Without that line
    // readhibconfenv would treat ORN as enabled on the master.
    char text[] = "VEK_ENABLE_ORN=N\nVEK_RSH=fromdaemon\n";
    hibConfReply reply{text};
    return Reply{false, HIBE_NO_ERR, hib_fake::EncodeBody(xdr_hibConfReply, &reply), false};
  });
  Init("VEK_GET_CONF=HIB\nVEK_SERVER_HOSTS=hostb\n");
  EXPECT_EQ(requested, "vek.conf");
  EXPECT_STREQ(vekParams[VP_VEK_RSH].value, "fromdaemon");
}

// Port after the first ':' plus serviceId: "hostb:7000" with 3 gives 7003. Services 9 and -1 add
// nothing, no colon gives -1, and "a:1:2" reads 1 and stops at the second colon, so 1 + 1 gives 2.
TEST(Getportbyhost, PortAfterTheColonPlusService) {
  struct Case {
    const char *host;
    int service;
    int want;
  } cases[] = {
      {"hostb:7000", 0, 7000}, {"hostb:7000", 3, 7003}, {"hostb:7000", 9, 7000},
      {"hostb:7000", -1, 7000}, {"hostb", 0, -1},      {"a:1:2", 1, 2},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Getportbyhost_(c.host, c.service), c.want) << c.host << " " << c.service;
  }
}

}  // namespace
