#include "collector_runtime/db.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(EscapeString, CharacterTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"it's", "it\\'s"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"back\\slash", "back\\\\slash"},
      {"a\nb", "a\\nb"},
      {"a\rb", "a\\rb"},
      {std::string("a\032b"), "a\\Zb"},
      {"", ""},
      {"tab\there", "tab\there"},
      {"'); DELETE FROM settings; --", "\\'); DELETE FROM settings; --"},
  };
  for (const Case &c : cases) {
    std::string out(2 * c.in.size() + 1, '#');
    long n = dbodbc_real_escape_string(nullptr, out.data(), c.in.c_str(), c.in.size());
    ASSERT_EQ(n, static_cast<long>(c.want.size())) << c.in;
    EXPECT_EQ(std::string(out.c_str()), c.want);
  }
}

TEST(EscapeString, StopsAtTheGivenBound) {
  // The source is longer than the length the caller sized the target for:
  // writing stops before 2*length characters would be passed.
  const char *src = "abcdefgh";
  char out[16];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(dbodbc_real_escape_string(nullptr, out, src, 3), -1);
  EXPECT_STREQ(out, "abcdef");
  // Escapes that do not fit make it fail as well.
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(dbodbc_real_escape_string(nullptr, out, "'''", 1), -1);
  EXPECT_STREQ(out, "\\'");
  // Exactly 2*length characters fit.
  EXPECT_EQ(dbodbc_real_escape_string(nullptr, out, "''", 2), 4);
  EXPECT_STREQ(out, "\\'\\'");
}

TEST(DbResult, NullResultIsHarmless) {
  EXPECT_EQ(dbodbc_num_rows(nullptr), 0);
  EXPECT_EQ(dbodbc_fetch_row(nullptr), nullptr);
  dbodbc_free_result(nullptr);
  db_conn conn{};
  EXPECT_EQ(db_query(&conn, "SELECT 1"), nullptr);  // no connection handle
}

}  // namespace
