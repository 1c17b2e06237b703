#include <gtest/gtest.h>

#include <string>

#include "text.h"

TEST(Paths, LastSeparatorIsTheLaterOfEitherKind) {
  EXPECT_STREQ("/c", last_sep("a\\b/c"));
  EXPECT_STREQ("\\c", last_sep("a/b\\c"));
  EXPECT_EQ(nullptr, last_sep("plain"));
}

// The refusing join takes exactly what fits and nothing longer; the cutting
// join of resolution always gives a terminated prefix of the whole.
TEST(Paths, JoinsRefuseOrCutAtTheAreaEdge) {
  char out[8];
  EXPECT_TRUE(path_join(out, sizeof out, "abc", "def"));  // 7 bytes and the terminator
  EXPECT_STREQ("abc/def", out);
  EXPECT_FALSE(path_join(out, sizeof out, "abc", "defg"));
  EXPECT_TRUE(path_join(out, sizeof out, "ab/", "cdef", ""));
  EXPECT_STREQ("ab/cdef", out);
  EXPECT_TRUE(path_join_n(out, sizeof out, "abc", 3, "def", 3));
  EXPECT_STREQ("abc/def", out);
  EXPECT_FALSE(path_join_n(out, sizeof out, "abc", 3, "defg", 4));

  const struct {
    const char *dir, *name, *want;
  } cut[] = {
      {"abc", "defgh", "abc/def"},  // cut, never refused
      {"/", "x", "/x"},             // no doubled separator
      {"a\\", "x", "a\\x"},
      {"abc", "", "abc"},  // nothing to join: no separator either
  };
  for (const auto& c : cut) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
    path_join_cut(out, sizeof out, c.dir, c.name);
    EXPECT_STREQ(c.want, out);
  }
}
