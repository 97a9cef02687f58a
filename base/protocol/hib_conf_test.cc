// Fetching the configuration from the daemon (operation 19).
#include "base/protocol/hib_xdr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/protocol/confenv.h"
#include "base/protocol/confenv_test_util.h"

namespace {

using vek_confenv_test::ConfEnvTest;

// A stand-in for the daemon call: fails the first failures calls, then
// answers with contents, passed through the real reply codec.
struct FakeHib {
  // Number of calls since the last Arm. Call compares it with failures, so with failures 2 the
  // first two calls fail and the third answers.
  static inline int calls = 0;
  static inline int failures = 0;
  // The opts value of every call, in order, which the retry test reads by attempt index.
  static inline std::vector<int> options;
  static inline std::string contents;
  // The file name decoded from the most recent request; Arm leaves it as it was.
  static inline std::string requested;
  // Each call runs the client's own request codec and decodes the bytes back with
  // xdr_hibConfRequest before deciding whether to fail or answer. So even failed attempts record
  // their options and requested name.
  static int Call(int op, void *request, bool_t (*reqFn)(XDR *, void *, struct ORNHeader *),
                  void *reply, bool_t (*repFn)(XDR *, void *, struct ORNHeader *), char *host,
                  int opts, struct ORNHeader *) {
    ++calls;
    options.push_back(opts);
    EXPECT_EQ(op, 19);
    EXPECT_EQ(host, nullptr);
    // 8192 bytes hold a reply of up to 8000 characters plus its 4-byte length word. The buffer is
    // reused for the reply once the request has been decoded.
    char buf[8192];
    XDR x;
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    EXPECT_TRUE(reqFn(&x, request, nullptr));
    XDR in;
    // The decoding stream is limited to the bytes actually encoded, xdr_getpos(&x), so the decoder
    // sees exactly what the client wrote.
    xdrmem_create(&in, buf, xdr_getpos(&x), XDR_DECODE);
    struct hibConfRequest decoded = {};
    EXPECT_TRUE(xdr_hibConfRequest(&in, &decoded, nullptr));
    requested = decoded.fileName;
    if (calls <= failures) {
      vkerrno = VKE_MASTR_UNKNW;
      return -1;
    }
    char *text = contents.data();
    xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    // The reply is a plain XDR string of at most 8000 characters, the wire form that the client's
    // reply codec reads for operation 19.
    EXPECT_TRUE(xdr_string(&x, &text, 8000));
    xdrmem_create(&in, buf, xdr_getpos(&x), XDR_DECODE);
    // Returns 0 when the client's reply codec accepts the bytes and -1 otherwise, like a failed
    // call.
    return repFn(&in, reply, nullptr) ? 0 : -1;
  }
  // Must run before initenv_ in each case: it zeroes the counters, sets how many calls fail and
  // installs Call as the daemon call.
  static void Arm(int fail, std::string text) {
    calls = 0;
    failures = fail;
    options.clear();
    contents = std::move(text);
    vek::confenv_testing::SetHibCall(Call);
  }
};

TEST_F(ConfEnvTest, ConfigurationFromTheDaemonFillsWithoutOverwriting) {
  Write(cluster_ / "vek.conf",
        "VEK_ENABLE_ORN=n\nVEK_CONFDIR=/c\nVEK_SERVERDIR=/s\nVEK_GET_CONF=HIB\n"
        "VEK_SERVER_HOSTS=h1\nVEK_MASTER_LIST=local\n");
  // Two failures and then an answer make three calls in all, which shows that a failing fetch is
  // retried. The daemon's copy turns ORN off like the local file and has a malformed fourth line.
  FakeHib::Arm(2, "VEK_ENABLE_ORN=N\nVEK_MASTER_LIST=frommaster\nVEK_LOGDIR=/m/log\nBAD= x\n");
  struct config_param user[] = {{"VEK_LOGDIR", nullptr}, {nullptr, nullptr}};
  std::string dir = cluster_.string();
  // initenv_ fails on the daemon copy's fourth line, yet the checks below show that the lines
  // before it were already applied.
  EXPECT_EQ(initenv_(user, dir.data()), -1);
  EXPECT_EQ(vkerrno, 68) << "the bad line of the daemon's copy is reported";
  EXPECT_EQ(getConfErrLine_(), 4);
  EXPECT_EQ(FakeHib::calls, 3);
  // The client asks for the file by its base name, not by the directory passed to initenv_.
  EXPECT_EQ(FakeHib::requested, "vek.conf");
  EXPECT_STREQ(Base(VP_VEK_MASTER_LIST), "local") << "values already present are kept";
  // VEK_LOGDIR is absent locally, so the daemon's value fills it and is also handed back through
  // the user table.
  EXPECT_STREQ(Base(VP_VEK_LOGDIR), "/m/log");
  EXPECT_STREQ(user[0].value, "/m/log");
  // The value initenv_ stored in the user table is heap memory that the caller releases.
  free(user[0].value);
}

TEST_F(ConfEnvTest, ConfigurationFromTheDaemonRetriesUpToTheLimit) {
  // Without a limit, or with a negative VEK_GETCONF_MAX, 91 attempts are made. VEK_GETCONF_MAX=3
  // allows the first attempt plus three retries, 4 in all.
  struct Case {
    const char *extra;
    int expectedCalls;
    // With VEK_CALL_HIB_WITH_TCP=y, attempts 0 and 1 pass option 0 and every attempt from index 2
    // on passes 4.
    bool tcpFromSecondRetry;
  } cases[] = {
      {"", 91, false},
      {"VEK_GETCONF_MAX=3\nVEK_CALL_HIB_WITH_TCP=y\n", 4, true},
      {"VEK_GETCONF_MAX=-2\n", 91, false},
  };
  for (const Case &c : cases) {
    // Clears the configuration loaded by the previous case, so each case reads only its own file.
    vek::confenv_testing::Reset();
    Write(cluster_ / "vek.conf", std::string("VEK_ENABLE_ORN=n\nVEK_CONFDIR=/c\nVEK_SERVERDIR=/s\n"
                                             "VEK_GET_CONF=hib\nVEK_SERVER_HOSTS=h1\n") + c.extra);
    // 1000 failures exceed any case's attempts, so every call fails and the fetch ends with
    // vkerrno 109.
    FakeHib::Arm(1000, "");
    std::string dir = cluster_.string();
    EXPECT_EQ(initenv_(nullptr, dir.data()), -1);
    EXPECT_EQ(vkerrno, 109);
    ASSERT_EQ(FakeHib::calls, c.expectedCalls) << c.extra;
    for (int i = 0; i < c.expectedCalls; ++i) {
      EXPECT_EQ(FakeHib::options[i], (c.tcpFromSecondRetry && i >= 2) ? 4 : 0) << i;
    }
  }
}

TEST_F(ConfEnvTest, ConfigurationFromTheDaemonChecksContentsAndOrnSetting) {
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
    // With no failures the first answer is final. One call per case shows that empty contents (83)
    // and an ORN mismatch are not retried.
    FakeHib::Arm(0, c.contents);
    std::string dir = cluster_.string();
    EXPECT_EQ(initenv_(nullptr, dir.data()), -1);
    EXPECT_EQ(vkerrno, c.code) << c.contents;
    EXPECT_EQ(FakeHib::calls, 1);
  }
}

// The daemon is asked only when VEK_SERVER_HOSTS is set at all; an empty
// value still asks, and then any other non-empty host list will do.
TEST_F(ConfEnvTest, DaemonFetchNeedsServerHostsSet) {
  // Without a VEK_SERVER_HOSTS line the daemon is skipped and the local VEK_MASTER_LIST suffices.
  // An empty value plus VEK_MASTER_LIST asks once and takes VEK_RSH from the reply. An empty value
  // alone fails with 109 without asking.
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
    FakeHib::Arm(0, "VEK_ENABLE_ORN=N\nVEK_RSH=fromdaemon\n");
    std::string dir = cluster_.string();
    EXPECT_EQ(initenv_(nullptr, dir.data()), c.rc) << c.hostLines;
    if (c.rc < 0) {
      EXPECT_EQ(vkerrno, c.code) << c.hostLines;
    }
    EXPECT_EQ(FakeHib::calls, c.calls) << c.hostLines;
    if (c.calls > 0) {
      EXPECT_STREQ(Base(VP_VEK_RSH), "fromdaemon");
    }
  }
}

TEST_F(ConfEnvTest, ConfigurationFromTheDaemonFailsWhileItCannotBeReached) {
  // Without any host list there is nobody to ask.
  EXPECT_EQ(readhibconfenv(nullptr, nullptr), -1);
  // The same code as when the retries run out.
  EXPECT_EQ(vkerrno, 109);
}

}  // namespace
