// Allocation failures inside the master calls: every allocation of the
// calling thread is failed in turn, and each call must end with -1 and an
// out-of-memory error number, never with an exception, until it succeeds.
// Leaks show under LeakSanitizer at exit. This binary replaces the global
// operator new, so it holds only these tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/protocol/hib_client.h"
#include "base/protocol/hib_client_testing.h"
#include "base/runtime/alloc_failure_test_util.h"
#include "base/runtime/vkerrno.h"
#include "batch/callmaster.h"
#include "batch/callmaster_testing.h"
#include "batch/errors.h"
#include "batch/fake_cluster_test_util.h"

namespace {

using vkb_cluster::FakeHib;
using vkb_cluster::FakeKpd;
using vkb_cluster::make_request;
using vek_alloc_test::FailNth;

// An out-of-memory report of the batch library, its own or the base
// library's underneath. A host lookup that runs out of memory fails like an
// unknown host (the name service keeps the cause to itself).
bool out_of_memory() {
  return vkberrno == VKBE_NO_MEM || vkberrno == VKBE_BAD_HOST ||
         (vkberrno == VKBE_BASE_LIB &&
          (vkerrno == VKE_MALLOC || vkerrno == VKE_NO_MEM || vkerrno == VKE_BAD_HOSTNAME));
}

int open_descriptors() {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) != -1;
  return n;
}

class AllocFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vkb_cluster::sleeps = {};
    env_ = std::make_unique<ScopedVkEnv>(vkb_cluster::sleepless_env());
  }
  void TearDown() override { env_.reset(); }

  vkb_cluster::ScratchCluster cluster_;
  std::unique_ptr<ScopedVkEnv> env_;
};

TEST_F(AllocFailureTest, EveryFailedAllocationIsReportedUntilTheCallSucceeds) {
  int proxyPort = 0;
  {
    const int fd = vkb_cluster::bound_socket(SOCK_STREAM, "127.0.0.2", 0, &proxyPort);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  struct Case {
    const char *name;
    bool proxy;    // a query through the proxy list (host loads over TCP)
    bool caching;  // getMasterName with the client cache in use
    short op;      // callkpd's operation; 0: getMasterName alone
  } cases[] = {
      {"callkpd names the master through the load daemon", false, false, 10},
      {"callkpd query goes through a proxy", true, false, 97},
      {"getMasterName keeps the cached name", false, true, 0},
  };
  // Names longer than a string keeps inline, so that copying them allocates.
  const std::string masterName = "master-host-with-a-long-name";
  const std::string proxyName = "proxy-host-with-a-long-name";
  // First in the hosts file, so that addresses map back to them.
  std::ofstream(cluster_.root() / "conf" / "hosts")
      << "127.0.0.1 " << masterName << "\n127.0.0.2 " << proxyName << "\n"
      << vkb_cluster::kHostsFile;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeHib hib(masterName);
    hib.set_loads({{proxyName, 0}, {masterName, 0}});
    FakeKpd master;
    FakeKpd proxy("127.0.0.2", proxyPort);
    const std::string extra =
        "VKB_CMD_LOGDIR=" + cluster_.root().string() + "\n" +
        (c.proxy ? "VEK_PROXY_HOSTS=" + proxyName + "\nVEK_PROXY_PORT=" + std::to_string(proxyPort) + "\n"
                 : std::string());
    const std::vector<char> req = make_request(c.op);
    bool succeeded = false;
    int failures = 0;
    for (long nth = 1; nth < 100000 && !succeeded; ++nth) {
      SCOPED_TRACE("allocation " + std::to_string(nth));
      ASSERT_EQ(cluster_.start(hib.port(), master.port(), extra), 0);
      if (c.caching) setMasterNameCaching_(1);
      const int fdsBefore = open_descriptors();
      vkberrno = VKBE_NO_ERROR;
      vkerrno = VKE_NO_ERR;
      int rc = -1;
      bool hit = false;
      bool threw = false;
      char *reply = nullptr;
      ORNHeader hdr{};
      {
        FailNth fail(nth);
        try {
          if (c.op == 0) {
            rc = getMasterName() != nullptr ? 0 : -1;
          } else {
            rc = callkpd(nullptr, const_cast<char *>(req.data()), static_cast<int>(req.size()),
                         &reply, &hdr, nullptr, nullptr, nullptr);
          }
        } catch (...) {
          threw = true;
        }
        hit = FailNth::hit();
      }
      std::free(reply);
      vek::hib_testing::Reset();  // the load daemon channels stay open by design
      ASSERT_FALSE(threw);
      if (!hit) {
        ASSERT_GE(rc, 0) << vkberrno << " " << vkerrno;
        succeeded = true;
      } else if (rc < 0) {
        ++failures;
        EXPECT_TRUE(out_of_memory()) << vkberrno << " " << vkerrno;
        EXPECT_EQ(open_descriptors(), fdsBefore);
      }
      // A failure met where the library needs nothing more may still end
      // well (a retried name lookup, a proxy list left out).
    }
    EXPECT_TRUE(succeeded);
    EXPECT_GT(failures, 0);
  }
}

}  // namespace
