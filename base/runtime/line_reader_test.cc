/*
 * Drives both line-reader families over the same inputs and pins their results. read_stream feeds
 * a copy of the text through fmemopen to the stream readers, and read_buffer walks a cursor over a
 * copy with the memory readers. Both record each returned line together with the counter value
 * right after it. The case table fixes the D reader texts and both final counters, which differ
 * only when the last line has no newline. Further tests cover blank-line skipping, the raw buffer,
 * long lines, null inputs, getbufc and vkerrno.
 */
#include "base/runtime/line_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/runtime/vkerrno.h"

namespace {

// text is copied into a std::string as soon as the reader returns it.
struct Line {
  std::string text;
  int lineNum;  // counter after the line was read
};

// Reads all lines of text through the stream reader (fmemopen).
std::vector<Line> read_stream(const std::string &text, int confFormat,
                              bool skipBlank, std::vector<std::string> *raws) {
  std::string copy = text;
  FILE *fp = fmemopen(copy.data(), copy.size(), "r");
  if (copy.empty()) fp = std::tmpfile();  // fmemopen refuses size 0
  std::vector<Line> out;
  int n = 0;
  for (;;) {
    char *raw = nullptr;
    // skipBlank picks the C reader; otherwise getNextLineD2_ also hands back through raw the
    // characters as they were read, which RawBufferKeepsCharactersAsRead checks.
    char *l = skipBlank ? getNextLineC_(fp, &n, confFormat)
                        : getNextLineD2_(fp, &n, confFormat, &raw, 1);
    if (l == nullptr) break;
    out.push_back({l, n});
    // raw stays null for the C reader, so raws grows only on D reads.
    if (raws != nullptr && raw != nullptr) raws->push_back(raw);
  }
  std::fclose(fp);
  return out;
}

// The memory readers advance cursor through this copy, and a null return ends the walk.
std::vector<Line> read_buffer(const std::string &text, int confFormat,
                              bool skipBlank) {
  std::string copy = text;
  char *cursor = copy.data();
  std::vector<Line> out;
  int n = 0;
  for (;;) {
    char *l = skipBlank ? getBufNextLineC_(&cursor, &n, confFormat)
                        : getBufNextLineD_(&cursor, &n, confFormat);
    if (l == nullptr) break;
    out.push_back({l, n});
  }
  return out;
}

struct Case {
  const char *name;
  std::string input;
  int confFormat;
  std::vector<std::string> lines;  // D reader
  int finalCount;                  // stream counter after the last line
  int bufCount;                    // memory counter after the last line
};

// Worked example, continuation: in A=1, blank, backslash, newline, B, the backslash-newline
// becomes a blank next to the one already there, giving A=1 with two blanks before B, and both
// counters reach 2. When the last line lacks a newline, as in K=v then KEY=v, the stream counter
// ends one above the memory counter.
const Case kCases[] = {
    {"comment", "A=1 # note\n", 1, {"A=1"}, 1, 1},
    {"hash kept without conf format", "A=1 # note\n", 0, {"A=1 # note"}, 1, 1},
    {"hash in quotes", "A=\"x # y\" # z\n", 1, {"A=\"x # y\""}, 1, 1},
    {"continuation", "A=1 \\\nB\n", 1, {"A=1  B"}, 2, 2},
    {"backslash blank dropped", "A\\ B\n", 1, {"A B"}, 1, 1},
    {"backslash other kept", "A\\nB\n", 1, {"A\\nB"}, 1, 1},
    {"escaped quote does not toggle", "A=\\\"# c\n", 1, {"A=\\\""}, 1, 1},
    {"escaped hash is text", "A=\\#1\n", 1, {"A=\\#1"}, 1, 1},
    {"tab becomes blank", "A\tB\r\n", 1, {"A B"}, 1, 1},
    {"trailing blanks trimmed", "A  \t \n", 1, {"A"}, 1, 1},
    {"last line without newline", "K=v\nKEY=v", 1, {"K=v", "KEY=v"}, 2, 1},
    {"blank last line", "K=v\n   ", 1, {"K=v"}, 1, 1},
    {"empty lines kept by D", "\n\nX\n", 1, {"", "", "X"}, 3, 3},
    {"comment line", "# only\nX\n", 1, {"", "X"}, 2, 2},
    {"comment to eof", "X # c", 1, {"X"}, 1, 0},
    {"backslash at eof", "X\\", 1, {"X"}, 1, 0},
    {"empty input", "", 1, {}, 0, 0},
    {"quote spans hash", "\"a#b\nc\n", 1, {"\"a#b", "c"}, 2, 2},
};

TEST(LineReader, StreamReaderCases) {
  for (const Case &c : kCases) {
    std::vector<Line> got = read_stream(c.input, c.confFormat, false, nullptr);
    std::vector<std::string> texts;
    for (const Line &l : got) texts.push_back(l.text);
    EXPECT_EQ(texts, c.lines) << c.name;
    // An empty result counts as 0, matching the empty input case.
    EXPECT_EQ(got.empty() ? 0 : got.back().lineNum, c.finalCount) << c.name;
  }
}

TEST(LineReader, MemoryReaderMatchesExceptTheLastLineCount) {
  for (const Case &c : kCases) {
    std::vector<Line> got = read_buffer(c.input, c.confFormat, false);
    std::vector<std::string> texts;
    for (const Line &l : got) texts.push_back(l.text);
    EXPECT_EQ(texts, c.lines) << c.name;
    // A last line without a newline is not counted by the memory reader.
    EXPECT_EQ(got.empty() ? 0 : got.back().lineNum, c.bufCount) << c.name;
  }
}

TEST(LineReader, CReadersSkipBlankLines) {
  // The physical lines are empty, blanks, a comment, A=1, a tab, B=2 and empty; only the two
  // assignments come back, yet their counters, 4 and 6, still count every skipped line.
  const std::string text = "\n  \n# c\nA=1\n\t\nB=2\n\n";
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<Line> got = pass == 0 ? read_stream(text, 1, true, nullptr)
                                      : read_buffer(text, 1, true);
    ASSERT_EQ(got.size(), 2u) << pass;
    EXPECT_EQ(got[0].text, "A=1");
    EXPECT_EQ(got[0].lineNum, 4);
    EXPECT_EQ(got[1].text, "B=2");
    EXPECT_EQ(got[1].lineNum, 6);
  }
}

TEST(LineReader, RawBufferKeepsCharactersAsRead) {
  std::vector<std::string> raws;
  std::vector<Line> got =
      read_stream("A\tB  \nC \\\nD # x\n", 1, false, &raws);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(raws.size(), 2u);
  EXPECT_EQ(got[0].text, "A B");
  EXPECT_EQ(raws[0], "A\tB  ");
  EXPECT_EQ(got[1].text, "C  D");
  EXPECT_EQ(raws[1], "C \nD ");
}

TEST(LineReader, LongLinesGrowTheBuffer) {
  // Each body has a tab in the middle that both readers must turn into a blank however long the
  // line, and the following line must still come out whole as next.
  for (size_t len : {4350u, 4351u, 4352u, 4353u, 20000u}) {
    std::string body(len, 'x');
    body[len / 2] = '\t';
    std::vector<Line> s = read_stream(body + "\nnext\n", 1, false, nullptr);
    std::vector<Line> b = read_buffer(body + "\nnext\n", 1, false);
    std::string want = body;
    want[len / 2] = ' ';
    for (auto *v : {&s, &b}) {
      ASSERT_EQ(v->size(), 2u) << len;
      EXPECT_EQ((*v)[0].text, want) << len;
      EXPECT_EQ((*v)[1].text, "next");
    }
  }
}

TEST(LineReader, PrivateCounterReaderAndNullStreams) {
  // getNextLine_ keeps no caller counter and skips the leading empty line, so its first result is
  // X.
  std::string text = "\nX\nY";
  FILE *fp = fmemopen(text.data(), text.size(), "r");
  char *l = getNextLine_(fp, 1);
  ASSERT_NE(l, nullptr);
  EXPECT_STREQ(l, "X");
  EXPECT_STREQ(getNextLine_(fp, 1), "Y");
  EXPECT_EQ(getNextLine_(fp, 1), nullptr);
  std::fclose(fp);
  int n = 0;
  EXPECT_EQ(getNextLineD_(nullptr, &n, 1), nullptr);
  EXPECT_EQ(getBufNextLineD_(nullptr, &n, 1), nullptr);
  char *none = nullptr;
  EXPECT_EQ(getBufNextLineD_(&none, &n, 1), nullptr);
}

TEST(LineReader, Getbufc) {
  std::string text = "a\xff";
  char *cursor = text.data();
  EXPECT_EQ(getbufc(&cursor), 'a');
  EXPECT_EQ(getbufc(&cursor), 0xff);  // unsigned
  char *end = cursor;
  EXPECT_EQ(getbufc(&cursor), -1);
  EXPECT_EQ(cursor, end);  // not advanced past the NUL
  EXPECT_EQ(getbufc(nullptr), -1);
}

TEST(LineReader, ReaderClearsErrorNumber) {
  std::string text = "X\n";
  char *cursor = text.data();
  int n = 0;
  vkerrno = VKE_PIPE;  // any stale code
  // A successful read must leave vkerrno at 0 rather than the earlier value.
  EXPECT_NE(getBufNextLineD_(&cursor, &n, 1), nullptr);
  EXPECT_EQ(vkerrno, 0);
}

}  // namespace
