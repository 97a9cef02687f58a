// Line parsing and the parameter tables.
#include "base/protocol/confenv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/protocol/conf_params.h"
#include "base/runtime/vkerrno.h"

namespace {

// One parseLine input with its expected return. vkerrno is checked only on failure, key and value
// only on success.
struct ParseCase {
  const char *line;
  int rc;
  int code;           // vkerrno on failure
  const char *key;    // on success
  const char *value;  // on success
};

TEST(ParseLine, SplitsKeyAndValue) {
  // 2 + 4093 = 4095 characters, which reaches the 4095 limit and is refused with code 25. The next
  // line, at 4094 characters, is the longest accepted.
  const std::string tooLong = "K=" + std::string(4093, 'v');  // 4095 characters
  const std::string longest = "K=" + std::string(4092, 'v');  // 4094 characters
  // Every malformed line, including the empty one and the unclosed quote, is expected to fail with
  // code 68.
  const ParseCase cases[] = {
      {"VEK_CONFDIR=/opt/vek/conf", 0, 0, "VEK_CONFDIR", "/opt/vek/conf"},
      {"  KEY=value", 0, 0, "KEY", "value"},
      {"KEY=\"two words\"", 0, 0, "KEY", "two words"},
      {"KEY=\"a b c\"", 0, 0, "KEY", "a b c"},
      {"KEY=", 0, 0, "KEY", ""},
      {"KEY=a=b", 0, 0, "KEY", "a=b"},
      {"KEY= value", -1, 68, nullptr, nullptr},
      {"KEY =value", -1, 68, nullptr, nullptr},
      {"KEY=one two", -1, 68, nullptr, nullptr},
      {"KEY=\"open quote", -1, 68, nullptr, nullptr},
      {"JUSTAWORD", -1, 68, nullptr, nullptr},
      {"", -1, 68, nullptr, nullptr},
      {tooLong.c_str(), -1, 25, nullptr, nullptr},
      {longest.c_str(), 0, 0, "K", longest.c_str() + 2},
  };
  for (const ParseCase &c : cases) {
    // Copied because parseLine takes a writable char *. vkerrno is cleared so that a code left by
    // the previous case cannot satisfy the check.
    std::string line = c.line;
    char *key = nullptr;
    char *value = nullptr;
    vkerrno = VKE_NO_ERR;
    EXPECT_EQ(parseLine(line.data(), &key, &value), c.rc) << c.line;
    if (c.rc == 0) {
      EXPECT_STREQ(key, c.key) << c.line;
      EXPECT_STREQ(value, c.value) << c.line;
    } else {
      EXPECT_EQ(vkerrno, c.code) << c.line;
    }
  }
}

// The order matters. "one" is stored, the non-overwriting "two" is ignored yet still returns 1,
// "three" replaces it, and a null value becomes "". An unknown key also returns 1.
TEST(SetConfEnv, StoresCopiesAndHonoursOverwrite) {
  struct config_param table[] = {{"A", nullptr}, {"B", nullptr}, {nullptr, nullptr}};
  EXPECT_EQ(setConfEnv("A", "one", table), 1);
  EXPECT_EQ(setConfEnvOv("A", "two", table, 0), 1);
  EXPECT_STREQ(table[0].value, "one");
  EXPECT_EQ(setConfEnv("A", "three", table), 1);
  EXPECT_STREQ(table[0].value, "three");
  EXPECT_EQ(setConfEnv("B", nullptr, table), 1);
  EXPECT_STREQ(table[1].value, "");
  EXPECT_EQ(setConfEnv("NOT_THERE", "x", table), 1);
  EXPECT_EQ(matchEnv("B", table), 1);
  EXPECT_EQ(matchEnv("C", table), 0);
  EXPECT_EQ(matchEnv(nullptr, table), 0);
  EXPECT_EQ(matchEnv("A", nullptr), 0);
  // The stored values are heap copies owned by the table.
  free(table[0].value);
  free(table[1].value);
}

// Pins chosen table positions and the sizes. Each table ends in a null name at index VP_COUNT
// (149) or VSP_COUNT (15). The allowed ORN_ list is null-terminated and holds 11 keys.
TEST(BaseTables, FixedPositionsAndSizes) {
  struct Case {
    int index;
    const char *key;
  } cases[] = {{0, "VEK_CONFDIR"},  {8, "VEK_SERVER_HOSTS"},   {56, "ORN_CONFDIR"},
               {100, "VEK_ENABLE_ORN"}, {122, "VKB_SHAREDIR"}, {148, "VEK_EXT_DISPLAY_UNROUNDED"}};
  for (const Case &c : cases) EXPECT_STREQ(vekParams[c.index].name, c.key);
  EXPECT_EQ(vekParams[VP_COUNT].name, nullptr);
  EXPECT_EQ(VP_COUNT, 149);
  EXPECT_EQ(VSP_COUNT, 15);
  EXPECT_EQ(vekStartupParams[VSP_COUNT].name, nullptr);
  int allowed = 0;
  while (vekAllowedOrnKeys[allowed] != nullptr) ++allowed;
  EXPECT_EQ(allowed, 11);
}

}  // namespace
