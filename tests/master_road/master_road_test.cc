// The collector's two queries over the real master road: the load
// information daemon names the master host, the query goes to its port,
// the handshake confirms the connection, and the reply written with the
// project's own encoders at each protocol version comes back decoded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime/vk_env_testing.h"
#include "base/runtime/vkerrno.h"
#include "batch/errors.h"
#include "batch/fake_cluster_test_util.h"
#include "batch/pool_query.h"
#include "tests/support/reply_samples.h"
#include "batch/sla_query.h"

namespace {

using vkb_cluster::FakeHib;
using vkb_cluster::FakeKpd;
using vkb_cluster::KpdAnswer;
using vkb_samples::describe;
using vkb_samples::make_classes;
using vkb_samples::make_pools;
using vkb_samples::reply_header;

constexpr int kVersions[] = {14, 24, 34};
constexpr int kPoolBits = 2;  // reply carries consumer key-value pairs

KpdAnswer reply_of(const ORNHeader &h, char *body, int len) {
  KpdAnswer a;
  a.opCode = 0;
  a.version = h.version;
  a.bits = h.reserved2;
  a.body.assign(body, body + len);
  return a;
}

class MasterRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cluster_.start(hib_.port(), kpd_.port(),
                             "VKB_CMD_LOGDIR=" + cluster_.root().string() + "\n"),
              0)
        << vkberrno << " " << vkerrno;
  }
  vkb_cluster::ScratchCluster cluster_;
  FakeHib hib_{"kpdmaster"};
  FakeKpd kpd_;
};

TEST_F(MasterRoad, ServiceClassQueryAtEachVersion) {
  for (int v : kVersions) {
    SCOPED_TRACE(v);
    const int n = 5;
    serviceClass *orig = make_classes(n);
    guaranteedResourcePoolInfoReply pools = make_pools(3);
    ORNHeader h = reply_header(v, kPoolBits);
    char *body = nullptr;
    int len = 0;
    ASSERT_EQ(encode_service_class_reply(&h, orig, n, &pools, &body, &len), 0);
    kpd_.push(reply_of(h, body, len));

    // What a reader of this version makes of the bytes, without the road.
    serviceClass *direct = nullptr;
    int directCount = 0;
    ASSERT_EQ(decode_service_class_reply(body, len, &h, &direct, &directCount), 0);
    const std::string want = describe(direct, directCount);
    free_service_class_array(direct, directCount);

    int count = -1;
    serviceClass *got = vkb_serviceClassInfo(&count);
    ASSERT_NE(got, nullptr) << vkb_sysmsg();
    EXPECT_EQ(count, n);
    EXPECT_EQ(describe(got, count), want);
    EXPECT_EQ(vkberrno, VKBE_NO_ERROR);

    std::free(body);
    free_service_class_array(orig, n);
    vkb_freeGuaranteedResourcePoolEntArray(pools.ents, pools.numEnts);
  }
  EXPECT_EQ(kpd_.ops(), std::vector<int>(3, 97));
  EXPECT_EQ(kpd_.handshakes(), 3);  // a fresh, confirmed connection per query
  EXPECT_EQ(kpd_.connections(), 3);
  EXPECT_EQ(hib_.master_requests(), 1);  // the master's name is remembered
}

TEST_F(MasterRoad, GuaranteedPoolQueryAtEachVersion) {
  for (int v : kVersions) {
    SCOPED_TRACE(v);
    guaranteedResourcePoolInfoReply orig = make_pools(4);
    ORNHeader h = reply_header(v, kPoolBits);
    char *body = nullptr;
    int len = 0;
    ASSERT_EQ(encode_guar_pool_reply(&h, &orig, &body, &len), 0);
    kpd_.push(reply_of(h, body, len));

    guaranteedResourcePoolInfoReply direct{};
    ASSERT_EQ(decode_guar_pool_reply(body, len, &h, &direct), 0);
    const std::string want = describe(direct.ents, direct.numEnts);
    vkb_freeGuaranteedResourcePoolEntArray(direct.ents, direct.numEnts);

    guaranteedResourcePoolInfoReq req{0, nullptr, nullptr};
    guaranteedResourcePoolEnt *ents = nullptr;
    int count = -1;
    ASSERT_EQ(vkb_guaranteedResourcePoolInfo(&req, &ents, &count), 0) << vkb_sysmsg();
    EXPECT_EQ(count, 4);
    EXPECT_EQ(describe(ents, count), want);
    vkb_freeGuaranteedResourcePoolEntArray(ents, count);

    std::free(body);
    vkb_freeGuaranteedResourcePoolEntArray(orig.ents, orig.numEnts);
  }
  EXPECT_EQ(kpd_.ops(), std::vector<int>(3, 135));
  EXPECT_EQ(kpd_.handshakes(), 3);
}

TEST_F(MasterRoad, MasterAnswerCodeAndUnreachableMaster) {
  // A refusal by the master reaches the caller as the batch error number.
  KpdAnswer refusal;
  refusal.opCode = 97;  // any code the master uses to refuse
  kpd_.push(refusal);
  int count = -1;
  EXPECT_EQ(vkb_serviceClassInfo(&count), nullptr);
  EXPECT_EQ(vkberrno, 97);

  // A master that is gone: with a tries limit the query fails with 65 after
  // the down messages, its waits recorded instead of slept.
  setenv("VKB_NTRIES", "2", 1);
  vkb_cluster::sleeps = {};
  ScopedVkEnv env(vkb_cluster::sleepless_env());
  {
    FakeKpd gone;
    const int port = gone.port();
    ASSERT_EQ(cluster_.start(hib_.port(), port), 0);
  }
  guaranteedResourcePoolInfoReq req{0, nullptr, nullptr};
  guaranteedResourcePoolEnt *ents = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(vkb_guaranteedResourcePoolInfo(&req, &ents, &count), -1);
  EXPECT_EQ(vkberrno, VKBE_CONN_REFUSED);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "VEK is down. Please wait ...\n");
  EXPECT_EQ(vkb_cluster::sleeps.ms, std::vector<unsigned>{3000});
  unsetenv("VKB_NTRIES");
}

}  // namespace
