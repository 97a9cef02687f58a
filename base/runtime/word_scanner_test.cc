/*
 * Tests the word scanner: splitting on white space in a plain form and in a form that joins
 * bracketed words, where the cursor is left, the cut of long words, the caller-buffer forms,
 * bracket-delimited values with their syntax errors in vkerrno, Shift-JIS trail bytes, and joining
 * a name list with colons. Every scan runs on a writable copy, because the scanners take a char **
 * cursor into the text.
 */
#include "base/runtime/word_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/runtime/mbtext.h"
#include "base/runtime/vkerrno.h"

namespace {

// Takes the text by value so that each run scans its own writable copy. Calls the chosen scanner
// until it returns null, and copies each word into the vector before the next call.
std::vector<std::string> all_words(std::string text, bool brackets) {
  std::vector<std::string> out;
  char *cursor = text.data();
  while (char *w = brackets ? getNextWord2_(&cursor) : getNextWord_(&cursor)) {
    out.emplace_back(w);
  }
  return out;
}

// The bracketed form joins the words between [ and ], so "host[1 - 4, 7]" gives "host[1-4,7]". A
// bracket left open joins every remaining word, so "open[ 1 2" gives "open[12". The plain form
// treats brackets as ordinary characters.
TEST(Words, SplitsOnWhiteSpace) {
  struct Case {
    std::string text;
    std::vector<std::string> plain;
    std::vector<std::string> bracketed;
  } cases[] = {
      {"  alpha beta", {"alpha", "beta"}, {"alpha", "beta"}},
      {"\ta\n b\v", {"a", "b"}, {"a", "b"}},
      {"", {}, {}},
      {"   ", {}, {}},
      {"host[1 - 4, 7] x", {"host[1", "-", "4,", "7]", "x"}, {"host[1-4,7]", "x"}},
      {"a[ 1 ]b[2 ] c", {"a[", "1", "]b[2", "]", "c"}, {"a[1]b[2]", "c"}},
      {"open[ 1 2", {"open[", "1", "2"}, {"open[12"}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(all_words(c.text, false), c.plain) << c.text;
    EXPECT_EQ(all_words(c.text, true), c.bracketed) << c.text;
  }
}

// The cursor stops on the separator after the word, so the rest keeps its leading space.
TEST(Words, CursorStopsAfterTheWord) {
  std::string text = "  alpha beta";
  char *cursor = text.data();
  EXPECT_STREQ(getNextWord_(&cursor), "alpha");
  EXPECT_STREQ(cursor, " beta");
}

// 5000 'w' followed by " tail": the first call returns 4095 bytes and the second returns the other
// 905 (5000 - 4095). So the scanner resumes where it cut instead of skipping the excess, and then
// goes on to "tail" and null.
TEST(Words, LongWordIsCutAndContinued) {
  std::string text(5000, 'w');
  text += " tail";
  char *cursor = text.data();
  char *first = getNextWord_(&cursor);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::string(first), std::string(4095, 'w'));
  EXPECT_EQ(std::string(getNextWord_(&cursor)), std::string(905, 'w'));
  EXPECT_STREQ(getNextWord_(&cursor), "tail");
  EXPECT_EQ(getNextWord_(&cursor), nullptr);
}

// A 4-byte buffer holds three characters and the terminator, so "abcdef" comes out as "abc" then
// "def". The 'x' fill shows that the terminator is written. A null buffer, a zero size, a null
// cursor pointer and a null text each give null.
TEST(Words, ReentrantFormsRespectTheCallersBuffer) {
  std::string text = "abcdef gh";
  char *cursor = text.data();
  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_STREQ(getNextWord_r(&cursor, buf, 4), "abc");
  EXPECT_STREQ(getNextWord_r(&cursor, buf, 4), "def");
  EXPECT_STREQ(getNextWord2_r(&cursor, buf, 4), "gh");
  EXPECT_EQ(getNextWord_r(&cursor, nullptr, 4), nullptr);
  EXPECT_EQ(getNextWord_r(&cursor, buf, 0), nullptr);
  EXPECT_EQ(getNextWord_(nullptr), nullptr);
  char *nullText = nullptr;
  EXPECT_EQ(getNextWord_(&nullText), nullptr);
}

TEST(QuotedValue, Cases) {
  struct Case {
    std::string text;
    char open, close;
    const char *want;   // null: no value
    int wantErr;
    const char *rest;   // what the cursor points at afterwards
  } cases[] = {
      {"(a b c) rest", '(', ')', "a b c", 0, " rest"},
      {"(a b", '(', ')', nullptr, VKE_CONF_SYNTAX, ""},
      {"abc", '(', ')', "abc", 0, ""},
      {"abc)", '(', ')', "abc)", 0, ""},
      {"(abc)", '(', ')', "abc", 0, ""},
      {"()", '(', ')', "", 0, ""},
      {"( a b )", '(', ')', "a b", 0, ""},
      {"( a", '(', ')', nullptr, VKE_CONF_SYNTAX, ""},
      {"(", '(', ')', nullptr, VKE_CONF_SYNTAX, ""},
      {"(a)b", '(', ')', nullptr, VKE_CONF_SYNTAX, ""},
      {"(a b)c", '(', ')', nullptr, VKE_CONF_SYNTAX, ""},
      {"(a b) (c)", '(', ')', "a b", 0, " (c)"},
      {"\"x y\" z", '"', '"', "x y", 0, " z"},
      {"   ", '(', ')', nullptr, 0, ""},
  };
  // The expected results show the rules. An unclosed value is a syntax error. Text with no opening
  // character comes back as the next word, unchanged ("abc)"). Text glued to the close is an
  // error. Spaces just inside the delimiters are dropped. Blank text gives null with vkerrno
  // cleared.
  for (const auto &c : cases) {
    std::string text = c.text;
    char *cursor = text.data();
    vkerrno = VKE_REGISTRY_SYS;  // any stale code
    char *v = getNextValueQ_(&cursor, c.open, c.close);
    if (c.want == nullptr) {
      EXPECT_EQ(v, nullptr) << c.text;
    } else {
      ASSERT_NE(v, nullptr) << c.text;
      EXPECT_STREQ(v, c.want) << c.text;
      EXPECT_STREQ(cursor, c.rest) << c.text;
    }
    EXPECT_EQ(vkerrno, c.wantErr) << c.text;
  }
  // A null cursor pointer and empty text both give null.
  EXPECT_EQ(getNextValueQ_(nullptr, '(', ')'), nullptr);
  std::string empty;
  char *cursor = empty.data();
  EXPECT_EQ(getNextValueQ_(&cursor, '(', ')'), nullptr);
}

// 400 words, each followed by one space, come back joined by single spaces, and the space before
// ")" is not kept.
TEST(QuotedValue, LongValuesGrowTheResult) {
  std::string text = "(";
  std::string want;
  for (int i = 0; i < 400; ++i) {
    std::string w = "word" + std::to_string(i);
    text += w + " ";
    want += (i ? " " : "") + w;
  }
  text += ")";
  char *cursor = text.data();
  char *v = getNextValueQ_(&cursor, '(', ')');
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v), want);

  std::string big = "(" + std::string(3000, 'q') + ")";
  cursor = big.data();
  v = getNextValueQ_(&cursor, '(', ')');
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v), std::string(3000, 'q'));
}

TEST(QuotedValue, ShiftJisTrailByteIsNotAClose) {
  // 0x83 0x5D is one double-byte character whose second byte is ']'.
  struct Case {
    std::string text;
    const char *want;
  } cases[] = {
      {"[a\x83]b] rest", "a\x83]b"},
      // The same in a later word of a value that spans words.
      {"[a \x83] c] rest", "a \x83] c"},
  };
  // Shift-JIS input is switched off again before the assertions, so a failing ASSERT, which leaves
  // the function, cannot leave it on for later tests.
  for (const auto &c : cases) {
    std::string text = c.text;
    vk_setShiftJisInput(1);
    char *cursor = text.data();
    char *v = getNextValueQ_(&cursor, '[', ']');
    vk_setShiftJisInput(0);
    ASSERT_NE(v, nullptr) << c.want;
    EXPECT_STREQ(v, c.want);
    EXPECT_STREQ(cursor, " rest");
  }
  // In single-byte mode the ']' after 0x83 closes the value, and "b]" then sits glued to it, which
  // is the syntax error seen in "(a)b".
  std::string text = "[a\x83]b] rest";
  char *cursor = text.data();
  EXPECT_EQ(getNextValueQ_(&cursor, '[', ']'), nullptr);  // single-byte mode
  EXPECT_EQ(vkerrno, VKE_CONF_SYNTAX);
}

// Each name is followed by a colon, the last one too. An empty list and a null list both give "".
TEST(NamesToFilter, JoinsWithColons) {
  const char *ab[] = {"a", "b", nullptr};
  const char *none[] = {nullptr};
  EXPECT_STREQ(namestofilter_(const_cast<char **>(ab)), "a:b:");
  EXPECT_STREQ(namestofilter_(const_cast<char **>(none)), "");
  EXPECT_STREQ(namestofilter_(nullptr), "");
}

}  // namespace
