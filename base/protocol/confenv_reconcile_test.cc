// Reconciling VEK_ and ORN_ parameters.
#include "base/protocol/confenv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/protocol/confenv_test_util.h"

namespace {

using vek_confenv_test::ConfEnvTest;

// Four cases cover every branch of replaceVekByOrn: src set over a set or null dst, null src
// learning dst, and both null staying null.
TEST(ReplaceVekByOrn, SourceWinsOtherwiseSourceLearnsDestination) {
  struct Case {
    const char *dst, *src, *wantDst, *wantSrc;
  } cases[] = {
      {"old", "new", "new", "new"},
      {nullptr, "new", "new", "new"},
      {"only", nullptr, "only", "only"},
      {nullptr, nullptr, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    char *dst = c.dst ? strdup(c.dst) : nullptr;
    char *src = c.src ? strdup(c.src) : nullptr;
    ASSERT_EQ(replaceVekByOrn(&dst, &src), 0);
    if (c.wantDst) {
      EXPECT_STREQ(dst, c.wantDst);
    } else {
      EXPECT_EQ(dst, nullptr);
    }
    if (c.wantSrc) {
      EXPECT_STREQ(src, c.wantSrc);
    } else {
      EXPECT_EQ(src, nullptr);
    }
    free(dst);
    free(src);
  }
}

// In VEK mode the VEK_ value wins ("vm" on both sides), and a null VEK_HIB_PORT learns "1234" from
// ORN_HIB_PORT.
TEST_F(ConfEnvTest, ConvertAllToVekCopiesVekValues) {
  setConfParam("VEK_MASTER_LIST", "vm");
  setConfParam("ORN_MASTER_LIST", "om");
  setConfParam("VEK_LOGDIR", "/log");
  setConfParam("ORN_HIB_PORT", "1234");
  convertAllToVekParams();
  EXPECT_STREQ(Base(VP_ORN_MASTER_LIST), "vm");
  EXPECT_STREQ(Base(VP_VEK_MASTER_LIST), "vm");
  EXPECT_STREQ(Base(VP_ORN_LOGDIR), "/log");
  EXPECT_STREQ(Base(VP_VEK_HIB_PORT), "1234");
}

// Which side of a VEK_/ORN_ pair wins in each mode, including the pairs
// whose two names differ and the keys that only one mode reconciles.
TEST_F(ConfEnvTest, KeyReconciliationInBothModes) {
  struct Case {
    bool orn;            // convertToOrnParams, else convertAllToVekParams
    const char *vekKey;  // the VEK_ side of the pair
    const char *vekValue;
    const char *ornKey;  // the ORN_ side
    const char *ornValue;
    // A null wanted value is checked as a null pointer, while "" must match an empty stored
    // string, so null and empty stay distinguishable.
    const char *wantVek;  // "" also stands for an empty value; null for none
    const char *wantOrn;
  } cases[] = {
      {false, "VEK_MASTER_LIST", "v", "ORN_MASTER_LIST", "o", "v", "v"},
      {false, "VEK_MASTER_LIST", nullptr, "ORN_MASTER_LIST", "o", "o", "o"},
      {false, "VEK_HIB_PORT", "6881", "ORN_HIB_PORT", "7881", "6881", "6881"},
      {false, "VEK_RSH", "ssh", "ORN_RSH", "rsh", "ssh", "ssh"},
      {false, "VEK_STRIP_DOMAIN", ".v.org", "ORN_STRIP_DOMAIN", ".o.org", ".v.org", ".v.org"},
      {false, "VEK_HOST_NET_FILTER", "v", "ORN_PREFERRED_IP_MASK", "o", "v", "v"},
      {false, "VEK_API_CONNTIMEOUT", "5", "ORN_HIB_CONNTIMEOUT", nullptr, "5", "5"},
      {false, "VEK_ORN_ENVDIR", "/v", "ORN_CONFDIR", "/o", "/v", "/v"},
      {false, "VEK_CONFDIR", "/v", "ORN_VEK_CONFDIR", nullptr, "/v", "/v"},
      {false, "VEK_SERVERDIR", "/v", "ORN_SERVERDIR", "/o", "/v", "/v"},
      {false, "VEK_LOGDIR", "/v", "ORN_LOGDIR", "/o", "/v", "/v"},
      {false, "VEK_ORN_ENVDIR", "/v", "ORN_VEK_ENVDIR", "/o", "/v", "/o"},  // not a pair
      {true, "VEK_MASTER_LIST", "v", "ORN_MASTER_LIST", "o", "o", "o"},
      {true, "VEK_MASTER_LIST", "v", "ORN_MASTER_LIST", nullptr, "v", "v"},
      {true, "VEK_HIB_PORT", "6881", "ORN_HIB_PORT", "7881", "7881", "7881"},
      {true, "VEK_RSH", "ssh", "ORN_RSH", "rsh", "rsh", "rsh"},
      {true, "VEK_STRIP_DOMAIN", ".v.org", "ORN_STRIP_DOMAIN", ".o.org", ".o.org", ".o.org"},
      {true, "VEK_HOST_NET_FILTER", "v", "ORN_PREFERRED_IP_MASK", "o", "o", "o"},
      {true, "VEK_API_RECVTIMEOUT", nullptr, "ORN_HIB_RECVTIMEOUT", "9", "9", "9"},
      {true, "VEK_SERVERDIR", "/v", "ORN_SERVERDIR", "/o", "/v", "/o"},  // not reconciled
      {true, "VEK_CONFDIR", "/v", "ORN_VEK_CONFDIR", nullptr, "/v", nullptr},
      {true, "VEK_LOGDIR", "/v", "ORN_LOGDIR", "/o", "/v", "/o"},
      {true, "VEK_LOGDIR", "/v", "ORN_LOGDIR", "", "/v", "/v"},
      {true, "VEK_LOG_MASK", "LOG_ERR", "ORN_LOG_MASK", nullptr, "LOG_ERR", "LOG_ERR"},
      {true, "VEK_TMPDIR", nullptr, "ORN_TMPDIR", "", nullptr, ""},
  };
  for (const Case &c : cases) {
    // Reset before each case so that no value from an earlier case leaks into the pair under test.
    vek::confenv_testing::Reset();
    // setConfParam stores null as a cleared entry, so a null column starts the key unset.
    ASSERT_EQ(setConfParam(c.vekKey, c.vekValue), 0);
    ASSERT_EQ(setConfParam(c.ornKey, c.ornValue), 0);
    if (c.orn) {
      convertToOrnParams();
    } else {
      convertAllToVekParams();
    }
    const std::string label = std::string(c.orn ? "orn " : "vek ") + c.vekKey + "/" + c.ornKey;
    // Both sides of the pair are checked, so a case also fails if the losing side was not
    // overwritten.
    for (const auto &[key, want] : {std::pair{c.vekKey, c.wantVek}, std::pair{c.ornKey, c.wantOrn}}) {
      const config_param *entry = nullptr;
      // Looks the entry up by name, since cases name keys as text, and fails the case if the key
      // is not in the table.
      for (const config_param *p = vekParams; p->name != nullptr; ++p) {
        if (std::string(p->name) == key) entry = p;
      }
      ASSERT_NE(entry, nullptr) << key;
      if (want == nullptr) {
        EXPECT_EQ(entry->value, nullptr) << label << " " << key;
      } else {
        EXPECT_STREQ(entry->value, want) << label << " " << key;
      }
    }
  }
}

// The joined list puts the ORN users first ("bob alice"). ORN_TMPDIR is already set, so the
// backward copy leaves it as "/otmp".
TEST_F(ConfEnvTest, ConvertToOrnJoinsStartupUsers) {
  vekStartupParams[VSP_VEK_STARTUP_USERS].value = strdup("alice");
  vekStartupParams[VSP_ORN_STARTUP_USERS].value = strdup("bob");
  setConfParam("VEK_TMPDIR", "/vtmp");
  setConfParam("ORN_TMPDIR", "/otmp");
  convertToOrnParams();
  EXPECT_STREQ(vekStartupParams[VSP_ORN_STARTUP_USERS].value, "bob alice");
  EXPECT_STREQ(Base(VP_ORN_TMPDIR), "/otmp") << "a set ORN_TMPDIR is kept";
}

}  // namespace
