/*
 * Tests for host-name range expansion, checked case by case against expected names, counts and
 * errors. checkHostPattern_ext only counts the names a pattern would produce.
 * expandCondensedHostName and expandCondensedHosts_ext build the names themselves, and the latter
 * takes a count limit. expandHostlist turns an array of plain and condensed entries into one array
 * of names. Every returned name and array is malloc-owned by the test and released through take
 * and free. Each failing case compares vkerrno and the detail code, so vkerrno is reset
 * beforehand.
 */
#include "base/runtime/hostlist.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/runtime/log_test_support.h"
#include "base/runtime/vkerrno.h"

namespace {

// Copies the first n names into strings and frees each one, so a whole result compares with a
// single EXPECT_EQ. A null entry becomes "(null)". The array itself stays with the caller.
std::vector<std::string> take(char **names, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.emplace_back(names[i] != nullptr ? names[i] : "(null)");
    std::free(names[i]);
  }
  return out;
}

// want is the name count; for a negative want, err and detail are the expected vkerrno and
// *errCode. Ranges are inclusive: "node[005-010]" counts 5 to 10, which is 6 names.
// "n[1-3,7,10:12]" counts 3+1+3 = 7, so ':' separates a range like '-'.
TEST(CheckHostPattern, CountsAndErrors) {
  struct Case {
    const char *name;
    int want;     // count, or -1
    int err;      // vkerrno on failure
    int detail;   // *errCode on failure
  } cases[] = {
      {"hostA", 1, 0, 0},
      {"rack[1-3]", 3, 0, 0},
      {"rack[1,2]x", 2, 0, 0},
      {"node[01-16]", 16, 0, 0},
      {"node[005-010]", 6, 0, 0},
      {"n[1-3,7,10:12]", 7, 0, 0},
      {"n[0-5]", 6, 0, 0},
      {"n[00-10]", 11, 0, 0},
      {"n[000000000]", 1, 0, 0},
      {"n[999999999]", 1, 0, 0},
      {"a-b:c,d", 1, 0, 0},
      {"rack[3-1]", -1, 143, 345},
      {"rack[1-]", -1, 140, 342},
      {"rack[1:]", -1, 140, 342},
      {"rack[]", -1, 139, 341},
      {"rack[x]", -1, 139, 341},
      {"rack[1-", -1, 142, 344},
      {"rack[1", -1, 142, 344},
      {"rack[0012345678]", -1, 144, 346},
      {"rack[1-0012345678]", -1, 144, 346},
      {"rack[10-9]", -1, 145, 347},
      {"rack[1-010]", -1, 146, 348},
      {"rack[1,]", -1, 141, 343},
      {"rack[1,,2]", -1, 141, 343},
      {"rack[1a]", -1, 147, 349},
      {"rack[1-2-3]", -1, 147, 349},
      {"rack[1][2]", -1, 142, 344},
      {"rack]", -1, 142, 344},
      {"[1-2]", 2, 0, 0},
      {"", -1, 142, 344},
      {"]x", -1, 142, 344},
  };
  for (const auto &c : cases) {
    int detail = 0;
    // Without this reset, a vkerrno left by an earlier case could satisfy the check.
    vkerrno = VKE_NO_ERR;
    EXPECT_EQ(checkHostPattern_ext(c.name, &detail), c.want) << c.name;
    if (c.want < 0) {
      EXPECT_EQ(vkerrno, c.err) << c.name;
      EXPECT_EQ(detail, c.detail) << c.name;
    }
  }
}

// 0 to 999999999 is 1000000000 names, which still fits an int. Three such lists would be
// 3000000000, and the count is expected to stop at INT_MAX rather than wrap.
TEST(CheckHostPattern, HugeRangesDoNotOverflow) {
  int detail = 0;
  EXPECT_EQ(checkHostPattern_ext("n[0-999999999]", &detail), 1000000000);
  EXPECT_EQ(checkHostPattern_ext("n[0-999999999,0-999999999,0-999999999]",
                                 &detail),
            INT_MAX);
}

// With numbersOnly set, only the index text is produced, without the prefix and suffix. Padding
// follows the written width: "n[8-11]" gives n8..n11 unpadded, while "n[09:10]" keeps two digits.
TEST(ExpandCondensedHostName, GeneratesPaddedNames) {
  struct Case {
    const char *name;
    int numbersOnly;
    std::vector<std::string> want;
  } cases[] = {
      {"node[01-03]x", 0, {"node01x", "node02x", "node03x"}},
      {"node[01-03]x", 1, {"01", "02", "03"}},
      {"rack[1-3,7]", 0, {"rack1", "rack2", "rack3", "rack7"}},
      {"node[005-007]", 0, {"node005", "node006", "node007"}},
      {"n[8-11]", 0, {"n8", "n9", "n10", "n11"}},
      {"n[0-1]", 0, {"n0", "n1"}},
      {"n[00-01]", 0, {"n00", "n01"}},
      {"n[09:10]", 0, {"n09", "n10"}},
      {"plain", 0, {"plain"}},
      {"half[", 0, {"half["}},
  };
  for (const auto &c : cases) {
    // Starts at -1 so that a count never written would show up as a failure.
    int n = -1;
    char **names = expandCondensedHostName(c.name, &n, c.numbersOnly);
    ASSERT_NE(names, nullptr) << c.name;
    EXPECT_EQ(take(names, n), c.want) << c.name;
    std::free(names);
  }
  int n = -1;
  // A bad range yields null and sets vkerrno, as it does for checkHostPattern_ext.
  EXPECT_EQ(expandCondensedHostName("bad[3-1]", &n, 0), nullptr);
  EXPECT_EQ(vkerrno, 143);
  // The long-range step from 10 to 0010 expands with the end's zero.
  char **names = expandCondensedHostName("n[0010-0012]", &n, 0);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(take(names, n), (std::vector<std::string>{"n0010", "n0011", "n0012"}));
  std::free(names);
}

// A zero count starts an empty set, and INT_MAX leaves the limit out of play. The first list
// varies slowest: "[1-2][3][8-9]z" gives 138z, 139z, 238z, 239z.
TEST(ExpandCondensedHosts, SeveralListsLeftToRight) {
  struct Case {
    const char *name;
    std::vector<std::string> want;
  } cases[] = {
      {"r[1-2]n[01-02].x", {"r1n01.x", "r1n02.x", "r2n01.x", "r2n02.x"}},
      {"[1-2][3][8-9]z", {"138z", "139z", "238z", "239z"}},
      {"a[1]b[1-3]c", {"a1b1c", "a1b2c", "a1b3c"}},
      {"plain", {"plain"}},
  };
  for (const auto &c : cases) {
    int count = 0, detail = 0;
    char **names = expandCondensedHosts_ext(c.name, &count, INT_MAX, &detail);
    ASSERT_NE(names, nullptr) << c.name;
    EXPECT_EQ(take(names, count), c.want) << c.name;
  }
}

TEST(ExpandCondensedHosts, ManyListsInOneName) {
  // A name from a configuration file may hold any number of lists; the
  // expansion must neither run out of stack nor fail.
  constexpr int kLists = 100000;
  // The name is "h[1-2]" followed by 100000 single-item lists. The result is two names, each
  // carrying 100000 sevens.
  std::string name = "h[1-2]";
  for (int i = 0; i < kLists; ++i) name += "[7]";
  name += ".x";
  int count = 0, detail = 0;
  char **names = expandCondensedHosts_ext(name.c_str(), &count, INT_MAX,
                                          &detail);
  ASSERT_NE(names, nullptr);
  const std::string sevens(kLists, '7');
  EXPECT_EQ(take(names, count),
            (std::vector<std::string>{"h1" + sevens + ".x",
                                      "h2" + sevens + ".x"}));
}

TEST(ExpandCondensedHosts, NonZeroCountAppendsToTheSet) {
  int count = 0, detail = 0;
  char **names = expandCondensedHosts_ext("a[1-2]", &count, INT_MAX, &detail);
  ASSERT_NE(names, nullptr);
  // count is 2 from the first call. The array this call returns holds the earlier names followed
  // by the new one, so only this array is handed to take.
  names = expandCondensedHosts_ext("b[1]", &count, INT_MAX, &detail);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(take(names, count), (std::vector<std::string>{"a1", "a2", "b1"}));
}

// "n[1-10]" makes 10 names, which is over a limit of 9; "r[1-3]n[1-3]" makes 3*3 = 9, which is
// over 8. In the last case the limit is also exceeded, yet the syntax error is what gets reported.
// The whole pattern is therefore checked before the limit applies.
TEST(ExpandCondensedHosts, LimitAndSyntaxFailures) {
  struct Case {
    const char *name;
    int maxCount;
    int err;
    int detail;
  } cases[] = {
      {"n[1-10]", 9, 148, 375},
      {"r[1-3]n[1-3]", 8, 148, 375},
      {"r[1-3]n[3-1]", INT_MAX, 143, 345},
      {"r[1-3]x]", INT_MAX, 142, 344},
      {"n[1-", INT_MAX, 142, 344},
      // The limit holds before a huge first list is generated.
      {"a[1-999999999]b[1-2]", 100, 148, 375},
      {"a[1-999999999]b[2-1]", 100, 143, 345},
  };
  for (const auto &c : cases) {
    int count = 0, detail = 0;
    vkerrno = VKE_NO_ERR;
    EXPECT_EQ(expandCondensedHosts_ext(c.name, &count, c.maxCount, &detail),
              nullptr)
        << c.name;
    EXPECT_EQ(vkerrno, c.err) << c.name;
    EXPECT_EQ(detail, c.detail) << c.name;
  }
  int count = 0, detail = 0;
  // Exactly as many names as the limit is accepted.
  char **names = expandCondensedHosts_ext("n[1-10]", &count, 10, &detail);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(count, 10);
  // Called only to free the names.
  take(names, count);
}

TEST(ExpandHostlist, MixesPlainAndCondensedNames) {
  // A null entry passes through as a null element. Blanks inside the brackets are ignored, so "n[
  // 1 , 3 ]" gives n1 and n3.
  const char *in[] = {"hostA", "rack[1-3]", nullptr, "n[ 1 , 3 ]"};
  char **out = nullptr;
  int bad = -1, detail = 0;
  int n = expandHostlist(const_cast<char **>(in), 4, &out, &bad, &detail);
  ASSERT_EQ(n, 7);
  EXPECT_EQ(take(out, n),
            (std::vector<std::string>{"hostA", "rack1", "rack2", "rack3",
                                      "(null)", "n1", "n3"}));
  std::free(out);

  // A count of 2 reads only the first two entries.
  n = expandHostlist(const_cast<char **>(in), 2, &out, &bad, &detail);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(take(out, n),
            (std::vector<std::string>{"hostA", "rack1", "rack2", "rack3"}));
  std::free(out);
}

// 1 + 100 + 1 + 50 + 1 = 153 names. n100 lands at index 100, b at 101, m50 at 151 and c at 152.
TEST(ExpandHostlist, GrowsPastTheInitialArray) {
  const char *in[] = {"a", "n[1-100]", "b", "m[1-50]", "c"};
  char **out = nullptr;
  int bad = -1, detail = 0;
  int n = expandHostlist(const_cast<char **>(in), 5, &out, &bad, &detail);
  ASSERT_EQ(n, 153);
  std::vector<std::string> got = take(out, n);
  std::free(out);
  EXPECT_EQ(got[0], "a");
  EXPECT_EQ(got[1], "n1");
  EXPECT_EQ(got[100], "n100");
  EXPECT_EQ(got[101], "b");
  EXPECT_EQ(got[151], "m50");
  EXPECT_EQ(got[152], "c");
}

TEST(ExpandHostlist, FailureReportsTheIndexAndReleasesEverything) {
  const char *in[] = {"ok", "good[1-5]", "rack[3-1]", "never"};
  // Preset to a non-null value, so the check below proves that a failure writes null.
  char **out = reinterpret_cast<char **>(0x1);
  int bad = -1, detail = 0;
  vkerrno = VKE_NO_ERR;
  EXPECT_EQ(expandHostlist(const_cast<char **>(in), 4, &out, &bad, &detail),
            -1);
  EXPECT_EQ(out, nullptr);
  // bad receives the index of the failing entry; "never" after it is not expanded.
  EXPECT_EQ(bad, 2);
  EXPECT_EQ(vkerrno, 143);
  EXPECT_EQ(detail, 345);
  // Leaks of the partial result would be reported by the sanitizer build.
}

// A failed expansion is logged at debug level only while the trace class is
// on.
class HostlistLog : public vk_test::LogFixture {};

// Each case clears the log file, sets the log classes and runs a failing expansion. The expected
// text names the entry with its blanks removed. Each message is the text after the priority and
// version fields.
TEST_F(HostlistLog, FailureIsLoggedUnderTheTraceClass) {
  _vk_openlog("prog", dir_.c_str(), 0, "LOG_DEBUG");
  const char *in[] = {"ok", "rack[3 - 1]"};
  struct Case {
    const char *classes;
    std::vector<std::string> want;
  } cases[] = {
      {"LC_COMM", {}},
      {"LC_TRACE",
       {"expandHostlist: expand rack[3-1] failed, result=345, vkerrno=143"}},
  };
  for (const auto &c : cases) {
    std::filesystem::remove(log_path(dir_));
    getLogClass_(c.classes, nullptr);
    char **out = nullptr;
    int bad = -1, detail = 0;
    EXPECT_EQ(expandHostlist(const_cast<char **>(in), 2, &out, &bad, &detail),
              -1);
    std::vector<std::string> messages;
    for (const std::string &l : lines_of(log_path(dir_))) {
      const std::string tail = " 7 10.2 ";  // LOG_DEBUG, version
      size_t at = l.find(tail);
      ASSERT_NE(at, std::string::npos) << l;
      messages.push_back(l.substr(at + tail.size()));
    }
    EXPECT_EQ(messages, c.want) << c.classes;
  }
  // Resets the log classes so later tests run without them.
  getLogClass_(nullptr, nullptr);
}

TEST(ExpandHostlist, CountArguments) {
  // The non-null preset again shows that out is written even when the call fails.
  char **out = reinterpret_cast<char **>(0x1);
  const char *in[] = {"a"};
  vkerrno = VKE_NO_ERR;
  EXPECT_EQ(expandHostlist(const_cast<char **>(in), -1, &out, nullptr, nullptr),
            -1);
  EXPECT_EQ(vkerrno, VKE_BAD_ARGS);
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<char **>(0x1);
  // Zero entries give 0 names and a null array.
  EXPECT_EQ(expandHostlist(const_cast<char **>(in), 0, &out, nullptr, nullptr),
            0);
  EXPECT_EQ(out, nullptr);
  // A null list also gives 0 names, whatever the count.
  EXPECT_EQ(expandHostlist(nullptr, 3, &out, nullptr, nullptr), 0);
}

}  // namespace
