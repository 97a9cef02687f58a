/*
 * Tests vkb_init, the derived settings, the exception table and the role predicates against a
 * throwaway tree: each test gets a fresh temporary root whose "etc" directory serves as the
 * configuration reader's system directory and whose "cluster" directory is named by VEK_ENVDIR and
 * holds the vek.conf that WriteConf writes. SetUp and TearDown reset the configuration reader and
 * the batch start-up through their testing seams and clear the variables tests set. Tests that
 * loop over cases repeat both resets per case, because a successful vkb_init otherwise keeps its
 * first result.
 */
#include "batch/init.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/protocol/confenv_testing.h"
#include "base/runtime/vkerrno.h"
#include "batch/init_testing.h"
#include "batch/params.h"

namespace fs = std::filesystem;

namespace {

class BatchInitTest : public ::testing::Test {
 protected:
  // VEK_ENVDIR is in kEnv, so it must be set after the clearing loop; the system directory is
  // pointed at root/etc before the reader is reset.
  void SetUp() override {
    // mkdtemp fills in the six X's in place, so tmpl then holds the created path; a null result
    // aborts SetUp through ASSERT.
    char tmpl[] = "/tmp/batch_init_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "etc");
    fs::create_directories(root_ / "cluster");
    vek::confenv_testing::SetSysConfDir((root_ / "etc").c_str());
    vek::confenv_testing::Reset();
    vek::batch_testing::ResetInit();
    for (const char *v : kEnv) unsetenv(v);
    setenv("VEK_ENVDIR", (root_ / "cluster").c_str(), 1);
  }
  void TearDown() override {
    for (const char *v : kEnv) unsetenv(v);
    vek::batch_testing::ResetInit();
    vek::confenv_testing::Reset();
    vek::confenv_testing::SetSysConfDir(nullptr);
    fs::remove_all(root_);
  }
  // Opening the stream truncates any earlier file. VEK_ENABLE_ORN=n keeps start-up from opening
  // orn.conf in the system directory; the unreadable-configuration case without it fails with 113.
  void WriteConf(const std::string &extra) {
    std::ofstream(root_ / "cluster" / "vek.conf")
        << "VEK_ENABLE_ORN=n\nVEK_CONFDIR=/c\nVEK_SERVERDIR=/s\n" << extra;
  }
  // Variables any test may set; cleared both before and after each test.
  static constexpr const char *kEnv[] = {"VEK_ENVDIR", "VKB_SHAREDIR", "VKB_API_CONNTIMEOUT",
                                         "VKB_PACK_MQVET", "VEK_XL_CLUSTER"};
  fs::path root_;
};

// Fields of want follow the struct's declaration order, so the first row is the set of defaults.
// The rows pin the fallbacks: a connect time-out of -5 yields 10 while "abc" yields 0, a receive
// time-out of -1 yields 0, and 0 or "many" hosts yield 512.
TEST_F(BatchInitTest, DerivedSettings) {
  struct Case {
    const char *conf;
    vkbSettings want;
  } cases[] = {
      {"", {10, 0, 1, 0, 0, 0, 512, 1, 0, 0, 0}},
      {"VKB_API_CONNTIMEOUT=-5\nVKB_API_RECVTIMEOUT=-1\n", {10, 0, 1, 0, 0, 0, 512, 1, 0, 0, 0}},
      {"VKB_API_CONNTIMEOUT=abc\nVKB_API_RECVTIMEOUT=30\n", {0, 30, 1, 0, 0, 0, 512, 1, 0, 0, 0}},
      {"VKB_MODE=JS\nVKB_COMM_INTEGRITY_CHECK=yes\nVKB_DISPLAY_YEAR=Y\n",
       {10, 0, 2, 1, 1, 0, 512, 1, 0, 0, 0}},
      {"VKB_MODE=batch_js\nVKB_COMM_INTEGRITY_CHECK=no\nVKB_DC_DISP_PROVISION_TIME=y\n",
       {10, 0, 3, 0, 0, 1, 512, 1, 0, 0, 0}},
      {"VKB_MAX_ASKED_HOSTS_NUMBER=0\n", {10, 0, 1, 0, 0, 0, 512, 1, 0, 0, 0}},
      {"VKB_MAX_ASKED_HOSTS_NUMBER=many\n", {10, 0, 1, 0, 0, 0, 512, 1, 0, 0, 0}},
      {"VKB_MAX_ASKED_HOSTS_NUMBER=64\n", {10, 0, 1, 0, 0, 0, 64, 1, 0, 0, 0}},
      {"VKB_PACK_MQVET=n\nVKB_PACK_SKIP_ERROR=y\nVKB_MAX_PACK_JOBS=20\n",
       {10, 0, 1, 0, 0, 0, 512, 0, 1, 20, 0}},
      {"VKB_MAX_PACK_JOBS=-3\nVKB_MC_RECALLED_JOBS_HIDE=y\n", {10, 0, 1, 0, 0, 0, 512, 1, 0, 0, 1}},
      {"VKB_MAX_PACK_JOBS=lots\n", {10, 0, 1, 0, 0, 0, 512, 1, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    vek::confenv_testing::Reset();
    vek::batch_testing::ResetInit();
    // VKB_SHAREDIR is prepended because start-up fails with 57 without it.
    WriteConf(std::string("VKB_SHAREDIR=/share\n") + c.conf);
    ASSERT_EQ(vkb_init(nullptr), 0) << c.conf << vkberrno << " " << vkerrno;
    const vkbSettings &s = vkb_settings;
    const vkbSettings &w = c.want;
    EXPECT_EQ(s.connTimeout, w.connTimeout) << c.conf;
    EXPECT_EQ(s.recvTimeout, w.recvTimeout) << c.conf;
    EXPECT_EQ(s.mode, w.mode) << c.conf;
    EXPECT_EQ(s.commIntegrity, w.commIntegrity) << c.conf;
    EXPECT_EQ(s.displayYear, w.displayYear) << c.conf;
    EXPECT_EQ(s.provisionTime, w.provisionTime) << c.conf;
    EXPECT_EQ(s.maxAskedHosts, w.maxAskedHosts) << c.conf;
    EXPECT_EQ(s.packMqvet, w.packMqvet) << c.conf;
    EXPECT_EQ(s.packSkipError, w.packSkipError) << c.conf;
    EXPECT_EQ(s.maxPackJobs, w.maxPackJobs) << c.conf;
    EXPECT_EQ(s.recalledJobsHide, w.recalledJobsHide) << c.conf;
  }
}

// After one success the file is deleted; the second call still returns 0 and keeps the settings
// and the table from the first read.
TEST_F(BatchInitTest, SecondCallDoesNotReadAgain) {
  WriteConf("VKB_SHAREDIR=/share\nVKB_API_CONNTIMEOUT=7\n");
  ASSERT_EQ(vkb_init(nullptr), 0);
  EXPECT_EQ(vkberrno, 0);
  EXPECT_EQ(vkerrno, 0);
  fs::remove(root_ / "cluster" / "vek.conf");
  EXPECT_EQ(vkb_init(nullptr), 0);
  EXPECT_EQ(vkb_settings.connTimeout, 7);
  EXPECT_STREQ(vkbParams[KP_VKB_SHAREDIR].value, "/share");
}

// The environment's VKB_API_CONNTIMEOUT does reach the settings (3), but its VKB_PACK_MQVET=N does
// not (packMqvet stays 1), and start-up leaves VKB_INTERNAL_DISABLE_PACK_ENV unset.
TEST_F(BatchInitTest, PackKeysComeFromTheFileNotTheEnvironment) {
  WriteConf("VKB_SHAREDIR=/share\n");
  setenv("VKB_PACK_MQVET", "N", 1);
  setenv("VKB_API_CONNTIMEOUT", "3", 1);
  ASSERT_EQ(vkb_init(nullptr), 0);
  EXPECT_EQ(vkb_settings.packMqvet, 1);
  EXPECT_EQ(vkb_settings.connTimeout, 3);
  EXPECT_EQ(getenv("VKB_INTERNAL_DISABLE_PACK_ENV"), nullptr);
}

TEST_F(BatchInitTest, MissingShareDirFailsAndALaterCallRetries) {
  WriteConf("");
  EXPECT_EQ(vkb_init(nullptr), -1);
  EXPECT_EQ(vkberrno, 57);
  // No reset between the calls: the failure left the library uninitialised, so the retry reads
  // again and takes the directory from the environment.
  setenv("VKB_SHAREDIR", "/share", 1);
  EXPECT_EQ(vkb_init(nullptr), 0) << vkberrno << " " << vkerrno;
  EXPECT_STREQ(vkbParams[KP_VKB_SHAREDIR].value, "/share");
}

// A configuration that cannot be read fails start-up with 53 and the cause
// in vkerrno; only a file that would not open is logged, with its path.
TEST_F(BatchInitTest, UnreadableConfigurationLogsTheFileAndCause) {
  struct Case {
    const char *vekConf;  // written to the cluster directory; null: none
    int vkerrno;
    const char *loggedFile;  // under the system directory; null: no log line
  } cases[] = {
      {nullptr, 24, "vek.conf"},
      {"VEK_CONFDIR=/c\nVEK_SERVERDIR=/s\nVKB_SHAREDIR=/share\n", 113, "orn.conf"},
      {"VEK_ENABLE_ORN=n\nVEK_CONFDIR=/c\nVEK_SERVERDIR=/s\nVKB_SHAREDIR= /share\n", 68,
       nullptr},
  };
  for (const Case &c : cases) {
    vek::confenv_testing::Reset();
    vek::batch_testing::ResetInit();
    // The file is removed first so that the null case really has none.
    fs::remove(root_ / "cluster" / "vek.conf");
    if (c.vekConf != nullptr) std::ofstream(root_ / "cluster" / "vek.conf") << c.vekConf;
    // A writable array, because vkb_init takes a non-const char pointer.
    char app[] = "tessard";
    testing::internal::CaptureStderr();
    EXPECT_EQ(vkb_init(app), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(vkberrno, 53);
    EXPECT_EQ(vkerrno, c.vkerrno);
    // An rfind at position 0 is a prefix test.
    EXPECT_EQ(std::string(vkb_sysmsg()).rfind("Failed in an VEK library call: ", 0), 0u);
    if (c.loggedFile != nullptr) {
      const std::string path = (root_ / "etc" / c.loggedFile).string();
      EXPECT_NE(err.find("vkb_init: initenv_:fopen(" + path + ") failed, " + strerror(ENOENT) +
                         "."),
                std::string::npos)
          << err;
    } else {
      EXPECT_EQ(err.find("initenv_:fopen"), std::string::npos) << err;
    }
  }
}

// Before start-up there is no table, so vkb_catch fails with 53. After it the usage handler is
// present, an empty or null name fails with 35, a second registration replaces the first (the
// handler now returns 2) and an unknown name gives null.
TEST_F(BatchInitTest, ExceptionTable) {
  EXPECT_EQ(vkb_catch("x", nullptr), -1);
  EXPECT_EQ(vkberrno, 53) << "no table before start-up";
  WriteConf("VKB_SHAREDIR=/share\n");
  ASSERT_EQ(vkb_init(nullptr), 0);
  EXPECT_NE(vkb_getExceptionHandler_(VKB_SUB_USAGE_EXCEPTION), nullptr);
  EXPECT_EQ(vkb_catch("", nullptr), -1);
  EXPECT_EQ(vkberrno, 35);
  EXPECT_EQ(vkb_catch(nullptr, nullptr), -1);
  EXPECT_EQ(vkberrno, 35);
  // Captureless lambdas convert to the plain function pointer vkb_catch takes.
  auto first = [](void *) { return 1; };
  auto second = [](void *) { return 2; };
  ASSERT_EQ(vkb_catch("alarm", first), 0);
  ASSERT_EQ(vkb_catch("alarm", second), 0);
  ASSERT_NE(vkb_getExceptionHandler_("alarm"), nullptr);
  EXPECT_EQ(vkb_getExceptionHandler_("alarm")(nullptr), 2);
  EXPECT_EQ(vkb_getExceptionHandler_("other"), nullptr);
}

// With VEK_XL unset both cluster-role tests return 0 without needing the cluster name;
// VKB_ENABLE_HPC_ALLOCATION=Y makes HPC_Allocation_configured true.
TEST_F(BatchInitTest, RolePredicates) {
  WriteConf("VKB_SHAREDIR=/share\nVKB_ENABLE_HPC_ALLOCATION=Y\n");
  ASSERT_EQ(vkb_init(nullptr), 0);
  EXPECT_EQ(isServerVornExecutionCluster(), 0) << "no VEK_XL";
  EXPECT_EQ(isServerVornBroker(), 0);
  EXPECT_FALSE(isCmdFromGBJob());
  EXPECT_TRUE(HPC_Allocation_configured());
  vkbParams[KP_VEK_XL].value = strdup("broker");
  // The local cluster name cannot be learned without the daemon.
  EXPECT_EQ(isServerVornExecutionCluster(), -1);
  EXPECT_EQ(isServerVornBroker(), -1);
}

}  // namespace
