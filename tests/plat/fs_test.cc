/*
 * Checks the file-system half of the plat layer against real files in a temporary folder. Each
 * test builds a small tree through TempDir, calls the plat functions on it and compares results
 * with what the tree is known to hold. The last argument of plat_stat chooses whether a link is
 * followed, while plat_stat_at follows links and plat_opendir_at refuses them. Handles and
 * returned strings are released either by wrappers such as plat_dir_ptr and heap_str or by
 * explicit close calls.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

#include "fixture.h"
#include "plat.h"
#include "text.h"

TEST(PlatFs, StatFollowsLinksOnlyWhenAsked) {
  TempDir t;
  t.file("f", "12345");
  t.dir("d");
  t.link("to_d", t / "d");
  t.link("dangling", t / "missing");

  // Left without initial values, so the zeros expected after the failed call below must have been
  // written by plat_stat itself.
  plat_stat_t st;
  EXPECT_EQ(-1, plat_stat((t / "missing").c_str(), &st, 1));
  EXPECT_EQ(0, st.is_dir + st.is_file + st.is_link + st.size);

  ASSERT_EQ(0, plat_stat((t / "f").c_str(), &st, 0));
  EXPECT_EQ(1, st.is_file);
  EXPECT_EQ(5, st.size);
  EXPECT_GT(st.mtime, 0);

  ASSERT_EQ(0, plat_stat((t / "to_d").c_str(), &st, 0));
  EXPECT_EQ(1, st.is_link);
  EXPECT_EQ(0, st.is_dir);
  ASSERT_EQ(0, plat_stat((t / "to_d").c_str(), &st, 1));
  // is_link describes the name and is_dir its target, so both are 1 once the link is followed.
  EXPECT_EQ(1, st.is_link);
  EXPECT_EQ(1, st.is_dir);

  // Following a dangling link fails, yet the result still says that the name is a link; the row
  // for "dangling" below expects the same from plat_stat_at.
  EXPECT_EQ(-1, plat_stat((t / "dangling").c_str(), &st, 1));
  EXPECT_EQ(1, st.is_link);
  EXPECT_EQ(0, st.is_file + st.is_dir);
  ASSERT_EQ(0, plat_stat((t / "dangling").c_str(), &st, 0));
  EXPECT_EQ(1, st.is_link);
  EXPECT_EQ(0, st.is_file + st.is_dir);
  EXPECT_EQ(0, st.hidden);

  // Inside an open folder: links followed, and said to be links.
  plat_dir_ptr d(plat_opendir(t.path().c_str()));
  ASSERT_TRUE(d);
  struct Case {
    const char* name;
    int rc, is_link, is_dir, is_file;
  };
  for (const Case& c : {Case{"f", 0, 0, 0, 1}, Case{"d", 0, 0, 1, 0}, Case{"to_d", 0, 1, 1, 0},
                        Case{"dangling", -1, 1, 0, 0}, Case{"missing", -1, 0, 0, 0}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rc, plat_stat_at(d.get(), c.name, &st));
    EXPECT_EQ(c.is_link, st.is_link);
    EXPECT_EQ(c.is_dir, st.is_dir);
    EXPECT_EQ(c.is_file, st.is_file);
  }
}

TEST(PlatFs, RealpathResolvesLinksDotsAndRepeatedSeparators) {
  TempDir t;
  t.dir("a/b");
  t.link("l", t / "a");
  // Traced: "l" leads to a, "." stays, "b" enters a/b, ".." returns to a and "b" enters again, so
  // the answer is a/b without the trailing slash.
  heap_str p(plat_realpath((t.path() + "//l/./b/../b/").c_str()));
  ASSERT_TRUE(p);
  EXPECT_EQ(t / "a/b", p.get());
  EXPECT_FALSE(heap_str(plat_realpath((t / "nope").c_str())));
  EXPECT_FALSE(heap_str(plat_realpath(nullptr)));
  EXPECT_STREQ("/", heap_str(plat_realpath("/")).get());
}

TEST(PlatFs, OpendirAtOpensOnlyARealFolderOfTheOpenFolder) {
  TempDir t, outside;
  t.file("top/sub/inside");
  t.file("top/f");
  outside.file("elsewhere/x");
  t.link("top/to_out", outside / "elsewhere");
  t.link("top/to_sub", t / "top/sub");
  plat_dir_ptr top(plat_opendir((t / "top").c_str()));
  ASSERT_TRUE(top);
  plat_dir_ptr sub(plat_opendir_at(top.get(), "sub"));
  ASSERT_TRUE(sub);
  EXPECT_STREQ("inside", plat_readdir(sub.get()));
  for (const char* no : {"to_out", "to_sub", "f", "missing"}) {
    SCOPED_TRACE(no);
    EXPECT_FALSE(plat_dir_ptr(plat_opendir_at(top.get(), no)));  // links are never followed
  }
}

TEST(PlatFs, ReaddirSkipsOnlyDotAndDotDot) {
  TempDir t;
  t.dir("empty");
  plat_dir* d = plat_opendir((t / "empty").c_str());
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(nullptr, plat_readdir(d));
  plat_closedir(d);

  t.file("full/.hidden");
  t.file("full/..x");
  t.file("full/plain");
  d = plat_opendir((t / "full").c_str());
  ASSERT_NE(nullptr, d);
  // A set, because the order in which a folder lists its names is not fixed.
  std::set<std::string> names;
  while (const char* n = plat_readdir(d)) names.insert(n);
  plat_closedir(d);
  EXPECT_EQ((std::set<std::string>{".hidden", "..x", "plain"}), names);

  EXPECT_EQ(nullptr, plat_opendir((t / "full/plain").c_str()));
  plat_closedir(nullptr);
}

TEST(PlatFs, PositionalReadsDoNotLoopOrMoveThePosition) {
  TempDir t;
  t.file("f", "0123456789");
  plat_file* f = plat_fopen_read((t / "f").c_str());
  ASSERT_NE(nullptr, f);
  char buf[16] = {};
  EXPECT_EQ(4, plat_fread_at(f, 2, buf, 4));
  EXPECT_EQ("2345", std::string(buf, 4));
  // Bytes 7, 8 and 9 are all that remain of the ten, so 16 asked gives 3; an offset at or past the
  // end gives 0, and a negative one -1.
  EXPECT_EQ(3, plat_fread_at(f, 7, buf, 16));  // fewer than asked near the end
  EXPECT_EQ(0, plat_fread_at(f, 10, buf, 4));
  EXPECT_EQ(0, plat_fread_at(f, 1000, buf, 4));
  EXPECT_EQ(-1, plat_fread_at(f, -1, buf, 4));
  // A seek of zero from the current place only reports it; 0 shows that the reads above left the
  // descriptor's position alone.
  EXPECT_EQ(0, lseek(plat_file_fd(f), 0, SEEK_CUR));
  heap_str back(plat_fd_path(f));
  ASSERT_TRUE(back);
  EXPECT_EQ(t / "f", back.get());
  plat_fclose(f);
  plat_fclose(nullptr);
  EXPECT_EQ(nullptr, plat_fopen_read((t / "missing").c_str()));
}

TEST(PlatFs, OpenedFilesDoNotLeakAcrossExec) {
  TempDir t;
  t.file("f", "x");
  plat_file* f = plat_fopen_read((t / "f").c_str());
  ASSERT_NE(nullptr, f);
  EXPECT_NE(0, fcntl(plat_file_fd(f), F_GETFD) & FD_CLOEXEC);
  plat_fclose(f);
}
