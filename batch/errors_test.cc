/*
 * Tests the batch error number, its message table and the three text functions against fixed
 * expectations: the table's shape and exact wording, vkb_sysmsg for ordinary, out-of-range,
 * base-library (53) and system-call (54) codes, the cut that vkb_sperror applies, and the stderr
 * output of vkb_perror. The fixture saves vkberrno and vkerrno before each test and puts them back
 * afterwards, so cases that set these globals do not leak into later tests.
 */
#include "batch/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/protocol/errors.h"
#include "base/runtime/vkerrno.h"
#include "batch/messages.h"

namespace {

class BatchErrorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_vkberrno_ = vkberrno;
    saved_vkerrno_ = vkerrno;
  }
  void TearDown() override {
    vkberrno = saved_vkberrno_;
    vkerrno = saved_vkerrno_;
    // errno is not saved in SetUp; it is simply zeroed, because the errno cases leave values such
    // as -3 or 99999 behind.
    errno = 0;
  }
  int saved_vkberrno_ = 0;
  int saved_vkerrno_ = 0;
};

// Each entry needs a non-null text, a catalogue number 100 above its index (entry 0 is 100, entry
// 832 is 932), and no trailing newline; an empty text such as entry 432's is only checked for
// null.
TEST(BatchMessageTable, EveryNumberHasItsTextAndCatalogueNumber) {
  for (int n = 0; n < VKB_NUM_ERRS; ++n) {
    SCOPED_TRACE(n);
    ASSERT_NE(vkb_errmsg[n].text, nullptr);
    EXPECT_EQ(vkb_errmsg[n].catalogueId, n + 100);
    const size_t len = std::strlen(vkb_errmsg[n].text);
    if (len > 0) {
      EXPECT_NE(vkb_errmsg[n].text[len - 1], '\n');
    }
  }
}

// Texts whose exact form matters to callers: the numbers this library sets
// itself, placeholders, inner quotes, doubled per-cent signs, the first and
// the last entry.
TEST(BatchMessageTable, TextsKeepTheirExactWording) {
  struct Case {
    int number;
    const char *text;
  } cases[] = {
      {0, "No error"},
      {5, "Error 5"},
      {35, "Bad argument"},
      {48, "Error 48"},
      {53, "Failed in an VEK library call"},
      {54, "System call failed"},
      {55, "Cannot allocate memory"},
      {56, "Batch service not registered"},
      {57, "VKB_SHAREDIR not defined"},
      {61, "XDR encode/decode error"},
      {71, "Error 71"},
      {432, ""},  // the one number whose agreed text is empty
      {117, "Calendar in use, changing state to 'void'."},
      {230, "System concurrent job query exceeded. Try again later."},
      {628, "System concurrent query exceeded. Try again later."},
      {832, "Live reconfiguration does not support auto-attach enabled service class"},
  };
  // The streamed number names the failing entry, because the loop would otherwise report only the
  // two strings.
  for (const Case &c : cases) {
    EXPECT_STREQ(vkb_errmsg[c.number].text, c.text) << c.number;
  }
  // Doubled per-cent signs and inner double quotes survive unchanged.
  int percent = 0;
  int quoted = 0;
  for (int n = 0; n < VKB_NUM_ERRS; ++n) {
    // Counting matches over the whole table, rather than looking at fixed numbers, requires each
    // pattern to occur in exactly one (per-cent) or two (quoted) entries, wherever they sit.
    if (std::strstr(vkb_errmsg[n].text, "%%s,seconds") != nullptr) ++percent;
    if (std::strstr(vkb_errmsg[n].text, "\"lost and found\"") != nullptr) ++quoted;
  }
  EXPECT_EQ(percent, 1);
  EXPECT_EQ(quoted, 2);
}

TEST_F(BatchErrorsTest, SysmsgGivesTableTextsAndUnknownNumbers) {
  struct Case {
    int number;
    std::string want;
  } cases[] = {
      {0, "No error"},
      {35, "Bad argument"},
      {55, "Cannot allocate memory"},
      {56, "Batch service not registered"},
      {57, "VKB_SHAREDIR not defined"},
      {61, "XDR encode/decode error"},
      {832, vkb_errmsg[832].text},
      {833, "Unknown batch system error number 833"},
      {-1, "Unknown batch system error number -1"},
      {100000, "Unknown batch system error number 100000"},
  };
  // 832 is the last valid number and takes its text straight from the table, so 833 is the first
  // number that falls outside it; -1 and 100000 take the same path.
  for (const Case &c : cases) {
    vkberrno = c.number;
    EXPECT_EQ(vkb_sysmsg(), c.want) << c.number;
  }
}

TEST_F(BatchErrorsTest, SysmsgAppendsTheBaseLibraryCauseTo53) {
  // The base library's own text is read first for each vkerrno, 0 included, so the expectation
  // follows whatever vk_sysmsg gives rather than a fixed string.
  for (int base : {24, 113, 0}) {
    vkerrno = base;
    const std::string cause = vk_sysmsg();
    vkberrno = VKBE_BASE_LIB;
    EXPECT_EQ(vkb_sysmsg(), "Failed in an VEK library call: " + cause) << base;
  }
}

TEST_F(BatchErrorsTest, SysmsgDescribesErrnoFor54) {
  struct Case {
    int err;
    std::string want;
  } cases[] = {
      {ECONNREFUSED, std::string("System call failed: ") + strerrordesc_np(ECONNREFUSED)},
      {ENOENT, std::string("System call failed: ") + strerrordesc_np(ENOENT)},
      {0, "System call failed:unknown system error 0"},
      {-3, "System call failed:unknown system error -3"},
      {99999, "System call failed:unknown system error 99999"},
  };
  // A positive errno with a system description gets ": " and that description; 0, negatives and
  // 99999 get ":unknown system error <n>", with no space after the colon. errno must come back
  // unchanged.
  for (const Case &c : cases) {
    vkberrno = VKBE_SYS_CALL;
    errno = c.err;
    EXPECT_EQ(vkb_sysmsg(), c.want) << c.err;
    EXPECT_EQ(errno, c.err) << "errno must survive the lookup";
  }
}

TEST_F(BatchErrorsTest, SperrorComposesWithAndWithoutPrefix) {
  vkberrno = VKBE_BAD_ARG;
  char *plain = vkb_sperror(nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_STREQ(plain, "Bad argument");
  char prefix[] = "tessard";
  char *with = vkb_sperror(prefix);
  ASSERT_NE(with, nullptr);
  EXPECT_STREQ(with, "tessard: Bad argument");
  std::free(plain);
  std::free(with);
}

// A 400-character prefix fills the 256-byte compose area, so snprintf keeps 255 prefix characters
// plus the terminator, and neither ": " nor the text survives.
TEST_F(BatchErrorsTest, SperrorCutsAtTheComposeArea) {
  std::string longPrefix(400, 'p');
  vkberrno = 1;  // "No matching job found", a short text
  char *text = vkb_sperror(longPrefix.data());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::strlen(text), 255u);
  EXPECT_EQ(std::string(text), longPrefix.substr(0, 255));
  std::free(text);
}

TEST_F(BatchErrorsTest, PerrorWritesPrefixTextAndNewline) {
  vkberrno = VKBE_NO_SHAREDIR;
  char prefix[] = "init";
  // Both calls go into one capture; the second, with a null prefix, prints the text alone.
  testing::internal::CaptureStderr();
  vkb_perror(prefix);
  vkb_perror(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "init: VKB_SHAREDIR not defined\nVKB_SHAREDIR not defined\n");
}

// A write through the returned pointer must show up in vkberrno itself.
TEST_F(BatchErrorsTest, ErrnoAddressIsTheVariable) {
  *vkb_errno() = 61;
  EXPECT_EQ(vkberrno, 61);
}

}  // namespace
