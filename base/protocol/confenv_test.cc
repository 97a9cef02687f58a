// initenv_ and the values derived from the final tables.
#include "base/protocol/confenv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/protocol/confenv_test_util.h"
#include "base/runtime/name_service.h"
#include "base/runtime/name_service_testing.h"
#include "base/runtime/vklog.h"

namespace {

namespace fs = std::filesystem;

using vek_confenv_test::ConfEnvTest;

// vek.conf sets VEK_CONFDIR but no VEK_SERVERDIR, and initenv_ refuses it with code 25. The second
// call fails the same way, so the failure is not remembered as a finished initialisation.
TEST_F(ConfEnvTest, InitenvRequiresConfAndServerDirectories) {
  Write(cluster_ / "vek.conf", "VEK_ENABLE_ORN=n\nVEK_CONFDIR=/c\n");
  std::string dir = cluster_.string();
  // dir.data() supplies the writable char * that initenv_ takes.
  EXPECT_EQ(initenv_(nullptr, dir.data()), -1);
  EXPECT_EQ(vkerrno, 25);
  // The refused configuration does not count as initialised.
  EXPECT_EQ(initenv_(nullptr, dir.data()), -1);
  EXPECT_EQ(vkerrno, 25);
}

TEST_F(ConfEnvTest, TempDirNonPrivilegedPortsAndHibFetchSwitch) {
  setConfParam("VEK_TMPDIR", root_.c_str());
  EXPECT_EQ(std::string(getTempDir_()), root_.string());
  // The decision is logged: debug lines for yes and no, a warning for a
  // value that is neither.
  struct Case {
    const char *wem, *ports;
    int want;
    const char *logged;  // null: nothing
  } cases[] = {
      {"Y", "N", 1, "nonPrivilegedPorts: VEK will use non-privileged ports to communicate"},
      {nullptr, "N", 0, "nonPrivilegedPorts: VEK will use privileged ports to communicate"},
      {nullptr, "y", 1, "nonPrivilegedPorts: VEK will use non-privileged ports to communicate"},
      {nullptr, "bad", 1, "nonPrivilegedPorts: VEK_NON_PRIVILEGED_PORTS has invalid value."},
      {nullptr, nullptr, 1, nullptr},
  };
  // Each case resets the state so the port decision is made afresh. It also reopens the log to
  // stderr at LOG_DEBUG so the debug lines can be captured.
  for (const Case &c : cases) {
    vek::confenv_testing::Reset();
    setConfParam("ORN_SIMPLIFIED_WEM", c.wem);
    setConfParam("VEK_NON_PRIVILEGED_PORTS", c.ports);
    vk_resetlog_();
    _vk_openlog("confenv_test", nullptr, 1, "LOG_DEBUG");
    testing::internal::CaptureStderr();
    // Asked twice, but the message must appear exactly once, which shows the first answer is kept.
    // ORN_SIMPLIFIED_WEM "Y" gives non-privileged ports even with "N". An unset value gives 1
    // silently, and an invalid one gives 1 with a warning.
    EXPECT_EQ(nonPrivilegedPorts(), c.want) << (c.ports ? c.ports : "(none)");
    EXPECT_EQ(nonPrivilegedPorts(), c.want) << "decided once";
    const std::string err = testing::internal::GetCapturedStderr();
    vk_resetlog_();
    if (c.logged != nullptr) {
      const size_t at = err.find(c.logged);
      EXPECT_NE(at, std::string::npos) << err;
      EXPECT_EQ(err.find(c.logged, at + 1), std::string::npos) << "logged once: " << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
  // VEK_GET_CONF "hib" turns fetching from the daemon on, and setCallhib(0) overrides it. It is
  // switched back on so that later tests start from the default.
  setConfParam("VEK_GET_CONF", "hib");
  EXPECT_EQ(getConfFromHib(), 1);
  setCallhib(0);
  EXPECT_EQ(getConfFromHib(), 0);
  setCallhib(1);
}

// The daemon reads ORN_CONFDIR's hosts file when one exists and otherwise falls back to the VEK
// one. A non-daemon process always uses the VEK file. The expected names show the lookup of
// "ALIAS" matching "alias", with the official name returned lower-case and the domain removed.
TEST_F(ConfEnvTest, InitenvHandsTheNameServiceItsSettings) {
  struct Case {
    bool ornDaemon;
    bool ornHosts;         // a hosts file in ORN_CONFDIR
    const char *expected;  // official name of "alias"
  } cases[] = {
      {false, true, "vek-node"},
      {true, true, "orn-node"},
      {true, false, "vek-node"},
  };
  const fs::path orn = root_ / "orn";
  fs::create_directories(orn);
  for (const Case &c : cases) {
    vek::confenv_testing::Reset();
    vek::ns_testing::Reset();
    Write(cluster_ / "hosts", "127.0.0.61 VEK-Node.Example.COM alias\n");
    if (c.ornHosts) {
      Write(orn / "hosts", "127.0.0.62 ORN-Node.example.com alias\n");
    } else {
      fs::remove(orn / "hosts");
    }
    Write(cluster_ / "vek.conf", "VEK_CONFDIR=" + cluster_.string() +
                                     "\nVEK_SERVERDIR=/s\nVEK_STRIP_DOMAIN=example.com\n");
    Write(cluster_ / "orn.conf", "ORN_CONFDIR=" + orn.string() + "\nORN_SERVERDIR=/os\n");
    // ORN daemon mode is set before initenv_ and cleared right after, so the next case starts as a
    // plain process.
    if (c.ornDaemon) setOrnMode();
    std::string dir = cluster_.string();
    ASSERT_EQ(initenv_(nullptr, dir.data()), 0) << vkerrno;
    unsetOrnMode();
    char buf[64];
    ASSERT_NE(ns_getHostNameByName_("ALIAS", buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, c.expected) << c.ornDaemon << c.ornHosts;
  }
  // Leaves the name service empty for the tests that follow.
  vek::ns_testing::Reset();
}

}  // namespace
