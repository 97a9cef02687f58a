/*
 * Table-driven tests of the string utilities: each case gives an input and the expected result for
 * vk_strcat, putstr_, isint_, isdigitstr_, vk_parseLong or my_atoi. The cases sit on the
 * boundaries, such as a buffer that exactly fits, values around the int and long limits, and each
 * excluded bound of my_atoi.
 */
#include "base/runtime/strutil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(VkStrcat, AppendsWithinTheBuffer) {
  struct Case {
    const char *dest;
    int size;
    const char *src;
    int want;
    const char *result;
  } cases[] = {
      {"ab", 8, "cd", 0, "abcd"},
      {"ab", 5, "cd", 0, "abcd"},      // exactly fits with its NUL
      {"ab", 4, "cd", -1, "abc"},      // cut at size - 1
      {"", 1, "x", -1, ""},
      {"", 3, "", 0, ""},
      {"abc", 2, "x", -1, "abc"},      // dest longer than the size: no change
      {"abcd", 4, "x", -1, "abcd"},    // no room even for the terminator
  };
  for (const Case &c : cases) {
    char buf[16];
    // Filling with 'Z' first lets the check on buf[15] catch any write past the bytes vk_strcat
    // may use.
    std::memset(buf, 'Z', sizeof buf);
    std::strcpy(buf, c.dest);
    EXPECT_EQ(vk_strcat(buf, c.size, c.src), c.want) << c.dest << "+" << c.src;
    EXPECT_STREQ(buf, c.result) << c.dest << "+" << c.src;
    EXPECT_EQ(buf[15], 'Z') << "wrote past the buffer";
  }
  char buf[8] = "ab";
  // A null src returns -1 and leaves dest as it was.
  EXPECT_EQ(vk_strcat(buf, 8, nullptr), -1);
  EXPECT_STREQ(buf, "ab");
}

TEST(Putstr, CopiesAndTreatsNullAsEmpty) {
  char *a = putstr_("hello");
  char *b = putstr_(nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(a, "hello");
  EXPECT_STREQ(b, "");
  std::free(a);
  std::free(b);
}

TEST(NumberChecks, IntegersDigitsAndBoundedValues) {
  struct Case {
    const char *s;
    bool isint;
    bool digits;
  } cases[] = {
      {"0", true, true},
      {"123", true, true},
      {"-5", true, false},
      {"+5", true, false},
      {"2147483647", true, true},
      {"2147483648", false, true},
      {"-2147483646", true, false},
      {"-2147483647", false, false},
      {"99999999999999999999", false, true},
      {"", false, false},
      {"12a", false, false},
      {"1.5", false, false},
      {"-", false, false},
  };
  // Signed texts are integers but not digit strings, and 99999999999999999999 is a digit string
  // that isint_ rejects because strtol reports a range error.
  for (const Case &c : cases) {
    EXPECT_EQ(isint_(c.s) != 0, c.isint) << c.s;
    EXPECT_EQ(isdigitstr_(c.s) != 0, c.digits) << c.s;
  }
  EXPECT_FALSE(isint_(nullptr));
  EXPECT_FALSE(isdigitstr_(nullptr));
}

TEST(VkParseLong, WholeTextsOnlyAndErrnoKept) {
  struct Case {
    const char *s;
    bool ok;
    long want;
  } cases[] = {
      {"0", true, 0},
      {"-42", true, -42},
      {"+7", true, 7},
      {" 9", true, 9},
      {"9223372036854775807", true, LONG_MAX},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {"12a", false, 0},
      {"-", false, 0},
  };
  for (const Case &c : cases) {
    // -1 marks an untouched output; it is expected again after each failed parse.
    long v = -1;
    // errno is set to a value no parse would produce, so any change by vk_parseLong shows.
    errno = EINTR;
    EXPECT_EQ(vk_parseLong(c.s, &v) != 0, c.ok) << c.s;
    EXPECT_EQ(errno, EINTR) << c.s;
    EXPECT_EQ(v, c.ok ? c.want : -1L) << c.s;  // untouched on failure
  }
  long v = 0;
  EXPECT_FALSE(vk_parseLong(nullptr, &v));
}

TEST(MyAtoi, ExcludesBothBounds) {
  struct Case {
    const char *s;
    int upper, lower, want;
  } cases[] = {
      {"5", 10, 0, 5},
      {"0", 10, 0, INT_MAX},    // lower bound excluded
      {"10", 10, 0, INT_MAX},   // upper bound excluded
      {"-3", 0, -10, -3},
      {"x", 10, 0, INT_MAX},
      {"2147483648", INT_MAX, 0, INT_MAX},
  };
  // The last case, 2147483648, fails in isint_ before the bounds are looked at.
  for (const Case &c : cases) {
    EXPECT_EQ(my_atoi(c.s, c.upper, c.lower), c.want) << c.s;
  }
}

}  // namespace
