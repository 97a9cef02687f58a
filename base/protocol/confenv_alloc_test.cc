// Allocation failures while the configuration is read: every allocation of
// the calling thread is failed in turn, and each call must end with -1 and
// VKE_MALLOC (or succeed), never with an exception. Leaks show under
// LeakSanitizer at exit. This binary replaces the global operator new, so it
// holds only these tests.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "base/protocol/confenv_test_util.h"
#include "base/runtime/alloc_failure_test_util.h"
#include "base/runtime/name_service_testing.h"
#include "base/runtime/vklog.h"

namespace {

using vek_alloc_test::FailNth;
using vek_confenv_test::ConfEnvTest;

TEST_F(ConfEnvTest, EveryFailedAllocationIsReportedUntilTheReadSucceeds) {
  Write(cluster_ / "vek.conf", "VEK_CONFDIR=" + cluster_.string() +
                                   "\nVEK_SERVERDIR=/s\nVEK_ENABLE_ORN=y\nVEK_STRIP_DOMAIN=example.com\n"
                                   "VEK_TMPDIR=" + root_.string() + "\n");
  Write(cluster_ / "orn.conf", "ORN_CONFDIR=" + cluster_.string() + "\nORN_SERVERDIR=/os\n");
  Write(cluster_ / "hosts", "127.0.0.61 node-with-a-long-name.example.com alias\n");
  Write(sys_ / "vek.conf", "VEK_ENV_OVERRIDE=y\n");
  Write(sys_ / "vek.sudoers", "VEK_STARTUP_USERS=\"root\"\n", 0600);
  const std::string dir = cluster_.string();
  struct Case {
    const char *name;
    // Whether the call allocates through operator new at all; the public
    // reader builds its paths in fixed buffers and its values with malloc.
    bool allocates;
    std::function<int(char *)> call;
  } cases[] = {
      {"initenv_", true, [](char *d) { return initenv_(nullptr, d); }},
      {"vk_readconfenv", false,
       [](char *d) {
         struct config_param table[] = {{"VEK_SERVERDIR", nullptr}, {"ORN_SERVERDIR", nullptr},
                                        {nullptr, nullptr}};
         const int rc = vk_readconfenv(table, d);
         for (struct config_param *p = table; p->name != nullptr; ++p) std::free(p->value);
         return rc;
       }},
      // The log keeps its file names and version in fixed buffers.
      {"_vk_openlog", false,
       [](char *d) {
         static const vkLogEnv logEnv = {
             nullptr, [] { return "node-with-a-long-name.example.com"; }, nullptr, nullptr};
         vk_setLogEnv(&logEnv);
         vk_resetlog_();
         setLogVersion("version-text-longer-than-a-short-string");
         _vk_openlog("program-with-a-long-name", d, 0, "LOG_NO_SUCH_MASK");
         const bool opened = vk_logDestination() == VK_LOGDEST_FILE;
         _vk_openqlog("program-with-a-long-name", d, "LOG_INFO");
         vk_syslog(LOG_ERR, "%s", "a line");
         vk_resetlog_();
         const bool ok = opened && std::strcmp(getLogVersion(), "version-text-longer-than-a-short-string") == 0;
         vk_setLogEnv(nullptr);
         return ok ? 0 : -1;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bool succeeded = false;
    int failures = 0;
    for (long nth = 1; nth < 100000 && !succeeded; ++nth) {
      SCOPED_TRACE("allocation " + std::to_string(nth));
      vek::confenv_testing::Reset();
      vek::ns_testing::Reset();
      std::string path = dir;
      vkerrno = VKE_NO_ERR;
      int rc = -1;
      bool threw = false;
      bool hit = false;
      {
        FailNth fail(nth);
        try {
          rc = c.call(path.data());
        } catch (...) {
          threw = true;
        }
        hit = FailNth::hit();
      }
      ASSERT_FALSE(threw);
      if (!hit) {
        ASSERT_EQ(rc, 0) << vkerrno;
        succeeded = true;
      } else if (rc < 0) {
        ++failures;
        EXPECT_EQ(vkerrno, VKE_MALLOC);
      }
    }
    EXPECT_TRUE(succeeded);
    EXPECT_EQ(failures > 0, c.allocates) << failures;
  }
  vek::ns_testing::Reset();
}

}  // namespace
