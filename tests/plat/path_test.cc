/*
 * Checks two pure text rules on paths, without touching the disk: whether one path lies under
 * another, and whether a path is absolute. A match must end at a separator, so "/m/ab" is not
 * under "/m/a".
 */
#include <gtest/gtest.h>

#include "plat.h"

TEST(PlatPath, ContainmentIsAByteWisePrefixEndingAtASeparator) {
  struct Case {
    const char* path;
    const char* root;
    int want;
  };
  const Case
      kCases[] =
          {
              {"/m/a", "/m/a", 1},    {"/m/a/b", "/m/a", 1},   {"/m/ab", "/m/a", 0},
              {"/m", "/m/a", 0},      {"/x/y", "/", 1},        {"/", "/", 1},
              {"/m/a/b", "/m/a/", 0},  // a trailing slash holds only itself and "//"
              {"/m/a/", "/m/a/", 1},  {"/m/a//b", "/m/a/", 1}, {"/M/a", "/m/a", 0},
          };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " under " + c.root);
    EXPECT_EQ(c.want, plat_path_under(c.path, c.root));
  }
}

TEST(PlatPath, OnlyALeadingSlashIsAbsolute) {
  EXPECT_EQ(0, plat_is_absolute(nullptr));
  EXPECT_EQ(0, plat_is_absolute(""));
  // Backslashes and drive letters get no special meaning; they are ordinary first characters here.
  EXPECT_EQ(0, plat_is_absolute("\\x"));
  EXPECT_EQ(0, plat_is_absolute("C:/x"));
  EXPECT_EQ(0, plat_is_absolute("a/b"));
  EXPECT_EQ(1, plat_is_absolute("/"));
  EXPECT_EQ(1, plat_is_absolute("/a"));
}
