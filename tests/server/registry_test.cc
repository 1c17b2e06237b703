#include "registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "dova3s/dova3s.h"
#include "fixture.h"
#include "fresh_state.h"
#include "resolve.h"

namespace {

struct Outcome {
  int rc;
  std::string msg;
};

// On success the return value is the slot number while the last code is 0; on failure both are the
// same negative number. The check folds the two cases into one.
Outcome add(const std::string& p) {
  int rc = dova3s_add_root(p.c_str());
  EXPECT_EQ(rc < 0 ? rc : 0, dova3s_last_code());
  return {rc, dova3s_last_error()};
}

// Reads the slot without looking at its removed mark or at the index, so tests can inspect slots
// that are no longer live.
const sroot& slot(int i) { return roots_get()->root[i]; }

}  // namespace

using Registry = FreshTest;

TEST_F(Registry, AddingGivesSlotsCanonicalPathsAndOneRootPerPlace) {
  TempDir t;
  t.dir("a/Movies");
  t.file("clip.mkv", "x");
  t.link("via_link", t / "a/Movies");

  Outcome o = add(t / "a/Movies");
  EXPECT_EQ(0, o.rc);
  EXPECT_EQ("root 0 added", o.msg);
  EXPECT_STREQ("Movies", slot(0).name);
  EXPECT_EQ(t / "a/Movies", slot(0).allow);
  EXPECT_EQ(0, slot(0).is_file);

  // The same place by other spellings.
  for (const std::string& again : {t / "via_link", t / "a/./Movies", t / "a/Movies/../Movies/"}) {
    SCOPED_TRACE(again);
    o = add(again);
    EXPECT_EQ(-2, o.rc);
    EXPECT_EQ("root already added", o.msg);
  }

  // Slot 1, not 4: the three refused spellings used up no slots.
  o = add(t / "clip.mkv");
  EXPECT_EQ(1, o.rc);
  EXPECT_EQ(1, slot(1).is_file);
  EXPECT_STREQ("clip.mkv", slot(1).name);
  EXPECT_EQ(2, dova3s_root_count());
}

TEST_F(Registry, RefusalsComeWithTheirCodeAndMessage) {
  TempDir t;
  std::string fifo = t / "pipe";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // The limit is on the whole path, '/' included. The single name of 1023 letters is longer than
  // file systems commonly allow, so resolving it fails instead.
  std::string longest = "/" + std::string(1023, 'x');  // 1024 bytes: not refused for length
  struct Case {
    std::string path;
    // Asks for a null pointer, which path as a std::string can't express.
    bool null;
    int rc;
    std::string msg;
  };
  // The message is cut as well: "cannot resolve " has 15 bytes, and with 1024 of path that makes
  // 1039, of which 1023 are kept.
  const Case kCases[] = {
      {"", true, -1, "path required"},
      {"", false, -1, "path required"},
      {"/" + std::string(1024, 'x'), false, -1, "path too long"},
      {longest, false, -4, ("cannot resolve " + longest).substr(0, 1023)},
      {t / "missing", false, -4, "cannot resolve " + (t / "missing")},
      {fifo, false, -1, "not a file or folder"},
      {"/dev/null", false, -1, "not a file or folder"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path.substr(0, 60));
    EXPECT_EQ(c.rc, dova3s_add_root(c.null ? nullptr : c.path.c_str()));
    EXPECT_EQ(c.rc, dova3s_last_code());
    EXPECT_EQ(c.msg, dova3s_last_error());
  }
  EXPECT_EQ(0, dova3s_root_count());
  EXPECT_EQ(0, roots_get()->n);
}

TEST_F(Registry, ClashingNamesGetTildesAndFreedNamesComeBack) {
  TempDir t;
  for (const char* d : {"a/Movies", "b/Movies", "c/Movies", "d/Movies"}) t.dir(d);
  EXPECT_EQ(0, add(t / "a/Movies").rc);
  EXPECT_EQ(1, add(t / "b/Movies").rc);
  EXPECT_EQ(2, add(t / "c/Movies").rc);
  EXPECT_STREQ("Movies~", slot(1).name);
  EXPECT_STREQ("Movies~~", slot(2).name);

  // Values in braces are evaluated from left to right, so the message is read after the removal.
  Outcome o{dova3s_remove_root((t / "a/Movies").c_str()), dova3s_last_error()};
  EXPECT_EQ(0, o.rc);
  EXPECT_EQ("removed", o.msg);
  EXPECT_EQ(2, dova3s_root_count());
  EXPECT_EQ(3, add(t / "d/Movies").rc);  // the next slot, not the removed one
  EXPECT_STREQ("Movies", slot(3).name);
  EXPECT_STREQ("Movies~", slot(1).name);
  EXPECT_STREQ("Movies", slot(0).name);  // a removed slot keeps its texts
  EXPECT_EQ(1, slot(0).removed);

  // A removed root can be added again, into a new slot.
  EXPECT_EQ(4, add(t / "a/Movies").rc);
  // The path's old slot 0 is not revived, because its name "Movies" now belongs to slot 3. With
  // "Movies~" and "Movies~~" live too, the first free name has three tildes.
  EXPECT_STREQ("Movies~~~", slot(4).name);
}

// Nothing follows the last '/' in "/", and the empty name is accepted as it is.
TEST_F(Registry, RootOfTheFileSystemHasTheEmptyName) {
  EXPECT_EQ(0, add("/").rc);
  EXPECT_STREQ("", slot(0).name);
  EXPECT_STREQ("/", slot(0).allow);
}

TEST_F(Registry, RemovalMatchesCanonicalPathsOfLiveRoots) {
  TempDir t;
  t.dir("m");
  t.dir("other");
  t.link("lm", t / "m");
  ASSERT_EQ(0, add(t / "m").rc);
  struct Case {
    const char* path;
    int rc;
    const char* msg;
  };
  std::string lm = t / "lm", other = t / "other", missing = t / "missing";
  const Case kCases[] = {
      {nullptr, -4, "cannot resolve"},   {missing.c_str(), -4, "cannot resolve"},
      {other.c_str(), -4, "not a root"}, {lm.c_str(), 0, "removed"},
      {lm.c_str(), -4, "not a root"},  // already removed
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path ? c.path : "(null)");
    EXPECT_EQ(c.rc, dova3s_remove_root(c.path));
    EXPECT_EQ(c.rc, dova3s_last_code());
    EXPECT_STREQ(c.msg, dova3s_last_error());
  }
  EXPECT_EQ(0, dova3s_root_count());
}

// A folder deleted while shared: only its stored path still names the root,
// and left live it would serve whatever is made at that path later.
TEST_F(Registry, ARootWhoseFolderIsGoneIsRemovedByItsStoredPath) {
  TempDir t;
  std::string gone = t / "W/Holiday";
  t.dir("W/Music");
  struct Case {
    std::string path;
    int rc;
    const char* msg;
  };
  const Case kCases[] = {
      {gone, 0, "removed"},
      {"/" + t / "W//Holiday//", 0, "removed"},   // repeated and trailing separators
      {t / "W/./Holiday", -4, "cannot resolve"},  // other spellings no longer reach it
      {t / "W/Holiday/..", -4, "cannot resolve"},
      {t / "W/Holida", -4, "cannot resolve"},
      {t / "W/Music/", -4, "not a root"},  // resolves: matched as before
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    t.dir("W/Holiday");
    ASSERT_EQ(0, add(gone).rc);  // back in its slot each round
    ASSERT_EQ(0, rmdir(gone.c_str()));
    EXPECT_EQ(c.rc, dova3s_remove_root(c.path.c_str()));
    EXPECT_EQ(c.rc, dova3s_last_code());
    EXPECT_STREQ(c.msg, dova3s_last_error());
    EXPECT_EQ(c.rc == 0 ? 0 : 1, dova3s_root_count());
    if (c.rc != 0) {
      ASSERT_EQ(0, dova3s_remove_root(gone.c_str()));
    }
  }

  // Made again, the folder is not served; adding it is a new registration.
  t.file("W/Holiday/diary.txt", "x");
  char* out = nullptr;
  EXPECT_EQ(-4, resolve_id(roots_get(), "Holiday/diary.txt", 0, &out));
  EXPECT_EQ(0, add(gone).rc);

  // A deleted single-file root the same way.
  std::string clip = t.file("clip.mkv", "x");
  ASSERT_EQ(1, add(clip).rc);
  ASSERT_EQ(0, unlink(clip.c_str()));
  EXPECT_EQ(0, dova3s_remove_root(clip.c_str()));
  EXPECT_EQ(1, dova3s_root_count());
}

TEST_F(Registry, SixtyFourRegistrationsPerProcess) {
  TempDir t;
  for (int i = 0; i < 64; ++i) {
    std::string d = t.dir("r" + std::to_string(i));
    ASSERT_EQ(i, dova3s_add_root(d.c_str()));
    // Removes slots 0, 2 and so on up to 62, which leaves 32 live roots in a table of 64 used
    // slots.
    if (i % 2 == 0) {
      ASSERT_EQ(0, dova3s_remove_root(d.c_str()));  // removed slots still count
    }
  }
  EXPECT_EQ(32, dova3s_root_count());
  std::string extra = t.dir("extra");
  EXPECT_EQ(-6, dova3s_add_root(extra.c_str()));
  EXPECT_STREQ("too many roots", dova3s_last_error());
  // The search for a live root with the same path comes before the test for a full table, hence -2
  // and not -6.
  EXPECT_EQ(-2, dova3s_add_root((t / "r1").c_str()));  // a live root: still "already added"
  // A removed one comes back into its slot even with the table full.
  EXPECT_EQ(0, dova3s_add_root((t / "r0").c_str()));
  EXPECT_EQ(33, dova3s_root_count());
  // Reviving slot 0 made no room: a path without a slot of its own is still refused.
  EXPECT_EQ(-6, dova3s_add_root(extra.c_str()));
}

TEST_F(Registry, ARemovedPathComesBackInItsOwnSlot) {
  TempDir t;
  t.dir("keep");
  std::string movies = t.dir("Movies");
  t.file("Movies/clip.mkv", "x");
  ASSERT_EQ(0, add(t / "keep").rc);
  ASSERT_EQ(1, add(movies).rc);
  const std::string record = dova3s_root_json(1);
  roots* R = roots_get();
  // More rounds than there are slots: if each return took a new one, the table would be full after
  // 62 rounds.
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(0, dova3s_remove_root(movies.c_str()));
    ASSERT_EQ(1, dova3s_root_count());
    char* out = nullptr;
    // While the root is removed, an id that starts with its name must not resolve, even though the
    // file is still on disk.
    ASSERT_EQ(-4, resolve_id(R, "Movies/clip.mkv", 0, &out));

    Outcome o = add(movies);
    ASSERT_EQ(1, o.rc);
    ASSERT_EQ("root 1 added", o.msg);
    ASSERT_EQ(2, dova3s_root_count());
    ASSERT_EQ(2, R->n);
    ASSERT_EQ(record, dova3s_root_json(1));
    // A value that is no slot, so finding 1 below proves that the call wrote it.
    int at = -1;
    ASSERT_EQ(0, resolve_id(R, "Movies/clip.mkv", 0, &out, &at));
    EXPECT_EQ(movies + "/clip.mkv", out);
    // The caller owns the path that resolve_id hands out and must free it.
    free(out);
    EXPECT_EQ(1, at);
    std::string listing = dova3s_listing_json(movies.c_str(), "", 0);
    ASSERT_NE(std::string::npos, listing.find("\"Name\":\"Movies\"")) << listing;
  }
}

// The old slot is given back only when nothing about it would change.
TEST_F(Registry, ARemovedSlotStaysRemovedWhenItsNameOrKindIsTaken) {
  TempDir t;
  std::string a = t.dir("a/Movies"), b = t.dir("b/Movies"), item = t.dir("item");
  ASSERT_EQ(0, add(a).rc);
  ASSERT_EQ(0, dova3s_remove_root(a.c_str()));
  ASSERT_EQ(1, add(b).rc);
  EXPECT_STREQ("Movies", slot(1).name);  // the freed name, now live elsewhere
  // Slot 0 has the right path, but its name "Movies" is live in slot 1, so a new slot with a tilde
  // is used.
  EXPECT_EQ(2, add(a).rc);
  EXPECT_STREQ("Movies~", slot(2).name);
  EXPECT_EQ(1, slot(0).removed);

  // Taken again once the other Movies~ goes and the first slot's name is free.
  ASSERT_EQ(0, dova3s_remove_root(a.c_str()));
  ASSERT_EQ(0, dova3s_remove_root(b.c_str()));
  // Slots 0 and 2 both belong to this path by now, and with b removed both names are free; the
  // lower slot wins.
  EXPECT_EQ(0, add(a).rc);  // the first of its slots whose name is free
  EXPECT_EQ(1, slot(2).removed);

  // A folder replaced by a file of the same name is another root.
  ASSERT_EQ(3, add(item).rc);
  ASSERT_EQ(0, dova3s_remove_root(item.c_str()));
  ASSERT_EQ(0, rmdir(item.c_str()));
  t.file("item", "now a file");
  // Path and name match slot 3, but that slot was a folder and this is a file, so slot 4 is used.
  EXPECT_EQ(4, add(item).rc);
  EXPECT_EQ(1, slot(4).is_file);
  EXPECT_EQ(0, slot(3).is_file);
  // Live are slot 0 and slot 4; slots 1, 2 and 3 stay removed.
  EXPECT_EQ(2, dova3s_root_count());
}

// n is the size of the output area with its terminator, so a size of 4 leaves three letters of
// "abcdef". A path that ends in a separator has an empty name.
TEST_F(Registry, BasenameTakesTheLastSeparatorOfEitherKind) {
  struct Case {
    const char* path;
    int n;
    const char* want;
  };
  const Case kCases[] = {
      {"/sdcard/Movies", 512, "Movies"},
      {"C:\\x\\Films", 512, "Films"},
      {"a/b\\c", 512, "c"},
      {"plain", 512, "plain"},
      {"/", 512, ""},
      {"/x/", 512, ""},
      {"/abcdef", 4, "abc"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    char out[512];
    root_basename(c.path, out, c.n);
    EXPECT_STREQ(c.want, out);
  }
}
