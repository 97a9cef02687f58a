#ifndef VEK_BASE_PROTOCOL_CONFENV_TEST_UTIL_H
#define VEK_BASE_PROTOCOL_CONFENV_TEST_UTIL_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/protocol/conf_params.h"
#include "base/protocol/confenv.h"
#include "base/protocol/confenv_testing.h"
#include "base/runtime/vk_env_testing.h"
#include "base/runtime/vkerrno.h"

namespace vek_confenv_test {

namespace fs = std::filesystem;

// A scratch tree standing in for the system configuration directory and a
// cluster's configuration directory, with the process state reset around
// each case and the environment variables the reader consults cleared.
class ConfEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/confenv_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    sys_ = root_ / "etc";
    cluster_ = root_ / "cluster";
    fs::create_directories(sys_);
    fs::create_directories(cluster_);
    for (const char *v : kEnv) {
      if (const char *old = std::getenv(v)) saved_.emplace_back(v, old);
      unsetenv(v);
    }
    vek::confenv_testing::SetSysConfDir(sys_.c_str());
    vek::confenv_testing::Reset();
    vkerrno = VKE_NO_ERR;
    // Retries of the daemon call wait 10 seconds each; here they return at once.
    vkEnv env = *vk_defaultEnv();
    env.sleepMs = [](unsigned ms) { EXPECT_EQ(ms, 10000u); };
    env_.emplace(env);
  }
  void TearDown() override {
    env_.reset();
    vek::confenv_testing::Reset();
    vek::confenv_testing::SetSysConfDir(nullptr);
    for (const char *v : kEnv) unsetenv(v);
    for (const auto &[k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
    fs::remove_all(root_);
  }

  static void Write(const fs::path &path, const std::string &text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }

  static const char *Base(int index) { return vekParams[index].value; }

  static constexpr const char *kEnv[] = {
      "VEK_ENVDIR", "ORN_ENVDIR", "ORN_CONFDIR", "VEK_MASTER_LIST", "ORN_MASTER_LIST",
      "VEK_SERVER_HOSTS", "VEK_CONFDIR", "VEK_SERVERDIR", "VKB_INTERNAL_DISABLE_PACK_ENV",
      "VKB_PACK_MQVET", "VKB_MAX_PACK_JOBS", "VKB_PACK_SKIP_ERROR", "VKB_SHAREDIR",
      "ORN_HIB_PORT", "VEK_HIB_PORT", "TMPDIR", "VEK_LOGDIR", "ORN_LOGDIR", "VEK_TMPDIR"};
  fs::path root_, sys_, cluster_;
  std::vector<std::pair<std::string, std::string>> saved_;
  std::optional<ScopedVkEnv> env_;
};

}  // namespace vek_confenv_test

#endif
