// Fetching the configuration from the daemon (operation 19), through the
// real client and a daemon on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/protocol/confenv.h"
#include "base/protocol/confenv_test_util.h"
#include "base/protocol/fake_hib_test_util.h"
#include "base/protocol/hib_client.h"
#include "base/protocol/hib_client_testing.h"
#include "base/runtime/name_service_testing.h"
#include "base/runtime/vk_env_testing.h"

namespace {

namespace fs = std::filesystem;

// A load information daemon on 127.0.0.1 that fails the first failures
// calls (each call is one refCode, whatever the client re-sends under it)
// with "no master", then answers with contents. Every host name resolves to
// it and waits are cut short; the fixture keeps checking the retry sleep.
struct FakeHib {
  static inline int failures = 0;
  static inline std::string contents;
  static inline std::string requested;
  static inline std::set<unsigned> confCalls;  // refCodes of operation 19
  static inline int tcpRequests = 0;
  static inline int udpRequests = 0;
  static inline std::mutex mu;
  static inline hib_fake::Log log;
  static inline std::unique_ptr<hib_fake::Daemon> daemon;
  static inline std::unique_ptr<ScopedVkEnv> env;

  static int Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<int>(confCalls.size());
  }
  static hib_fake::Reply Answer(const hib_fake::Request &r) {
    std::lock_guard<std::mutex> lock(mu);
    if (r.opCode == HIB_OP_MASTER_INFO) {
      return {false, HIBE_NO_ERR, hib_fake::MasterBody("m", "127.0.0.1", port()), false};
    }
    EXPECT_EQ(r.opCode, HIB_OP_CONF_FILE);
    (r.tcp ? tcpRequests : udpRequests)++;
    std::vector<char> body = r.body;
    XDR in;
    xdrmem_create(&in, body.data(), static_cast<u_int>(body.size()), XDR_DECODE);
    struct hibConfRequest decoded = {};
    EXPECT_TRUE(xdr_hibConfRequest(&in, &decoded, nullptr));
    xdr_destroy(&in);
    requested = decoded.fileName;
    confCalls.insert(r.refCode);
    if (static_cast<int>(confCalls.size()) <= failures) return {false, HIBE_NO_MASTER, {}, false};
    hibConfReply reply{contents.data()};
    return {false, HIBE_NO_ERR, hib_fake::EncodeBody(xdr_hibConfReply, &reply), false};
  }
  static uint16_t port() {
    static const uint16_t p = hib_fake::Daemon::FreePort();
    return p;
  }
  // Starts the daemon afresh and points the configuration at its port.
  static void Arm(int fail, std::string text, const fs::path &conf) {
    Disarm();
    failures = fail;
    contents = std::move(text);
    std::ofstream(conf, std::ios::app) << "VEK_HIB_PORT=" << port() << "\n";
    setenv("VIRTUAL_HOSTNAME", "local", 1);
    vkEnv quick = hib_fake::QuickEnv([](const char *, const char *service,
                                        const struct addrinfo *hints, struct addrinfo **res) {
      return vk_defaultEnv()->getaddrinfo("127.0.0.1", service, hints, res);
    });
    quick.sleepMs = vk_env()->sleepMs;  // the fixture's: retries wait 10 s
    env = std::make_unique<ScopedVkEnv>(quick);
    daemon = std::make_unique<hib_fake::Daemon>("m", "127.0.0.1", port(), Answer, &log, port());
    ASSERT_TRUE(daemon->ok());
  }
  static void Disarm() {
    daemon.reset();
    env.reset();
    unsetenv("VIRTUAL_HOSTNAME");
    vek::hib_testing::Reset();
    vek::ns_testing::Reset();
    std::lock_guard<std::mutex> lock(mu);
    confCalls.clear();
    tcpRequests = udpRequests = 0;
    requested.clear();
  }
};

// The configuration environment's scratch tree; the daemon goes away before
// the tree does.
class HibConfTest : public vek_confenv_test::ConfEnvTest {
 protected:
  void TearDown() override {
    FakeHib::Disarm();
    ConfEnvTest::TearDown();
  }
};

TEST_F(HibConfTest, ConfigurationFromTheDaemonFillsWithoutOverwriting) {
  Write(cluster_ / "vek.conf",
        "VEK_ENABLE_ORN=n\nVEK_CONFDIR=/c\nVEK_SERVERDIR=/s\nVEK_GET_CONF=HIB\n"
        "VEK_SERVER_HOSTS=h1\nVEK_MASTER_LIST=local\n");
  FakeHib::Arm(2, "VEK_ENABLE_ORN=N\nVEK_MASTER_LIST=frommaster\nVEK_LOGDIR=/m/log\nBAD= x\n",
               cluster_ / "vek.conf");
  struct config_param user[] = {{"VEK_LOGDIR", nullptr}, {nullptr, nullptr}};
  std::string dir = cluster_.string();
  EXPECT_EQ(initenv_(user, dir.data()), -1);
  EXPECT_EQ(vkerrno, 68) << "the bad line of the daemon's copy is reported";
  EXPECT_EQ(getConfErrLine_(), 4);
  EXPECT_EQ(FakeHib::Calls(), 3);
  EXPECT_EQ(FakeHib::requested, "vek.conf");
  EXPECT_STREQ(Base(VP_VEK_MASTER_LIST), "local") << "values already present are kept";
  EXPECT_STREQ(Base(VP_VEK_LOGDIR), "/m/log");
  EXPECT_STREQ(user[0].value, "/m/log");
  free(user[0].value);
}

TEST_F(HibConfTest, ConfigurationFromTheDaemonRetriesUpToTheLimit) {
  struct Case {
    const char *extra;
    int expectedCalls;
    bool tcp;
  } cases[] = {
      {"", 91, false},
      {"VEK_GETCONF_MAX=3\nVEK_CALL_HIB_WITH_TCP=y\n", 4, true},
      {"VEK_GETCONF_MAX=-2\n", 91, false},
  };
  for (const Case &c : cases) {
    vek::confenv_testing::Reset();
    Write(cluster_ / "vek.conf", std::string("VEK_ENABLE_ORN=n\nVEK_CONFDIR=/c\nVEK_SERVERDIR=/s\n"
                                             "VEK_GET_CONF=hib\nVEK_SERVER_HOSTS=h1\n") + c.extra);
    FakeHib::Arm(1000, "", cluster_ / "vek.conf");
    std::string dir = cluster_.string();
    EXPECT_EQ(initenv_(nullptr, dir.data()), -1);
    EXPECT_EQ(vkerrno, 109);
    ASSERT_EQ(FakeHib::Calls(), c.expectedCalls) << c.extra;
    // VEK_CALL_HIB_WITH_TCP=y sends every daemon call over TCP.
    EXPECT_EQ(FakeHib::tcpRequests > 0, c.tcp) << c.extra;
    EXPECT_EQ(FakeHib::udpRequests > 0, !c.tcp) << c.extra;
  }
}

TEST_F(HibConfTest, ConfigurationFromTheDaemonChecksContentsAndOrnSetting) {
  struct Case {
    const char *contents;
    int code;
  } cases[] = {
      {"", 83},
      {"VEK_MASTER_LIST=m\n", 109},  // master runs ORN, this host does not
  };
  for (const Case &c : cases) {
    vek::confenv_testing::Reset();
    Write(cluster_ / "vek.conf", "VEK_ENABLE_ORN=n\nVEK_CONFDIR=/c\nVEK_SERVERDIR=/s\n"
                                 "VEK_GET_CONF=HIB\nVEK_SERVER_HOSTS=m\n");
    FakeHib::Arm(0, c.contents, cluster_ / "vek.conf");
    std::string dir = cluster_.string();
    EXPECT_EQ(initenv_(nullptr, dir.data()), -1);
    EXPECT_EQ(vkerrno, c.code) << c.contents;
    EXPECT_EQ(FakeHib::Calls(), 1);
  }
}

// The daemon is asked only when VEK_SERVER_HOSTS is set at all; an empty
// value still asks, and then any other non-empty host list will do.
TEST_F(HibConfTest, DaemonFetchNeedsServerHostsSet) {
  struct Case {
    const char *hostLines;
    int rc;
    int code;
    int calls;
  } cases[] = {
      {"VEK_MASTER_LIST=m\n", 0, 0, 0},
      {"VEK_SERVER_HOSTS=\nVEK_MASTER_LIST=m\n", 0, 0, 1},
      {"VEK_SERVER_HOSTS=\n", -1, 109, 0},
  };
  for (const Case &c : cases) {
    vek::confenv_testing::Reset();
    Write(cluster_ / "vek.conf", std::string("VEK_ENABLE_ORN=n\nVEK_CONFDIR=/c\nVEK_SERVERDIR=/s\n"
                                             "VEK_GET_CONF=HIB\n") + c.hostLines);
    FakeHib::Arm(0, "VEK_ENABLE_ORN=N\nVEK_RSH=fromdaemon\n", cluster_ / "vek.conf");
    std::string dir = cluster_.string();
    EXPECT_EQ(initenv_(nullptr, dir.data()), c.rc) << c.hostLines;
    if (c.rc < 0) {
      EXPECT_EQ(vkerrno, c.code) << c.hostLines;
    }
    EXPECT_EQ(FakeHib::Calls(), c.calls) << c.hostLines;
    if (c.calls > 0) {
      EXPECT_STREQ(Base(VP_VEK_RSH), "fromdaemon");
    }
  }
}

TEST_F(HibConfTest, ConfigurationFromTheDaemonFailsWhileItCannotBeReached) {
  // Without any host list there is nobody to ask.
  EXPECT_EQ(readhibconfenv(nullptr, nullptr), -1);
  EXPECT_EQ(vkerrno, 109);
}

}  // namespace
