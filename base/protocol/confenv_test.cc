// initenv_ and the values derived from the final tables.
#include "base/protocol/confenv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/protocol/confenv_test_util.h"
#include "base/runtime/vklog.h"

namespace {

using vek_confenv_test::ConfEnvTest;

TEST_F(ConfEnvTest, InitenvRequiresConfAndServerDirectories) {
  Write(cluster_ / "vek.conf", "VEK_ENABLE_ORN=n\nVEK_CONFDIR=/c\n");
  std::string dir = cluster_.string();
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
  for (const Case &c : cases) {
    vek::confenv_testing::Reset();
    setConfParam("ORN_SIMPLIFIED_WEM", c.wem);
    setConfParam("VEK_NON_PRIVILEGED_PORTS", c.ports);
    vk_resetlog_();
    _vk_openlog("confenv_test", nullptr, 1, "LOG_DEBUG");
    testing::internal::CaptureStderr();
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
  setConfParam("VEK_GET_CONF", "hib");
  EXPECT_EQ(getConfFromHib(), 1);
  setCallhib(0);
  EXPECT_EQ(getConfFromHib(), 0);
  setCallhib(1);
}

}  // namespace
