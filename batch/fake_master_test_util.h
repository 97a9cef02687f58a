#ifndef VEK_BATCH_FAKE_MASTER_TEST_UTIL_H
#define VEK_BATCH_FAKE_MASTER_TEST_UTIL_H

// A stand-in for the master batch daemon in the query tests: installed with
// vkb_set_callmaster_for_testing, it records the request it is handed and
// answers with the configured reply header and body, or fails the call.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/runtime/vkerrno.h"
#include "batch/callmaster_testing.h"
#include "batch/init.h"

namespace vkb_fake {

struct FakeMaster {
  int failErr = 0;    // non-zero: the call fails with this vkberrno and vkerrno 12
  short answer = 0;   // reply opCode
  int version = 34;   // reply version
  int bits = 0;       // reply reserved2
  std::vector<char> body;
  std::vector<char> request;  // what the query sent
};

inline FakeMaster fake;

// The queries of this library call the master for the local cluster, keep
// no connection and send nothing after the request.
inline int fake_callmaster(char *cluster, char *req, int reqLen, char **reply, ORNHeader *rh, int *conn,
                           vkbPostSendProc post, void *) {
  EXPECT_EQ(cluster, nullptr);
  EXPECT_EQ(conn, nullptr);
  EXPECT_EQ(post, nullptr);
  fake.request.assign(req, req + reqLen);
  if (fake.failErr) {
    vkberrno = fake.failErr;
    vkerrno = VKE_TIME_OUT;
    return -1;
  }
  std::memset(rh, 0, sizeof *rh);
  rh->opCode = fake.answer;
  rh->version = static_cast<unsigned char>(fake.version);
  rh->reserved2 = static_cast<short>(fake.bits);
  rh->length = static_cast<unsigned int>(fake.body.size());
  *reply = nullptr;
  if (!fake.body.empty()) {
    *reply = static_cast<char *>(std::malloc(fake.body.size()));
    std::memcpy(*reply, fake.body.data(), fake.body.size());
  }
  return static_cast<int>(fake.body.size());
}

}  // namespace vkb_fake

#endif
