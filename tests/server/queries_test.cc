/*
 * Checks the library's text-returning queries through its C interface: the JSON record of one
 * root, the resolving of a client path below a root, folder listings and subtitle documents. The
 * tests build small trees in temporary folders, register roots where the query needs them, and
 * compare the returned text together with the code and message of the last record. Slot numbers
 * are written as literals, so a test must start with an empty registry, and the suites rely on
 * FreshTest for that. Calls that fail on purpose are placed before some queries, so that a message
 * left by an earlier call can't pass for a new one.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "alloc_fail.h"
#include "dova3s/dova3s.h"
#include "fixture.h"
#include "fresh_state.h"
#include "json_check.h"
#include "registry.h"
#include "result_buffer.h"

namespace {

// What one dova3s_resolve call left behind, copied into strings so that later calls can't change
// it.
struct Outcome {
  int rc;
  std::string out;
  std::string msg;
};

// Calls dova3s_resolve with an output area of outlen bytes and checks on the way that the return
// value is also the last code. outlen must not be negative, since it is cast to a size.
Outcome resolve(const char* root, const char* client, int outlen = 4096) {
  // The 'Z' filling makes a missing terminator visible: an area left unterminated would come back
  // with trailing Z's instead of the expected path.
  std::string buf(static_cast<size_t>(outlen), 'Z');
  int rc = dova3s_resolve(root, client, buf.data(), outlen);
  Outcome o{rc, std::string(buf.c_str()), dova3s_last_error()};
  EXPECT_EQ(rc, dova3s_last_code());
  return o;
}

struct Text {
  std::string doc;
  int code;
  std::string msg;
};

// Takes the answer, the code and the message in that order, which the braces guarantee, and copies
// them before another call can replace them.
Text listing(const std::string& root, const char* sub, int files) {
  const char* r = dova3s_listing_json(root.c_str(), sub, files);
  Text t{r, dova3s_last_code(), dova3s_last_error()};
  // A refused listing is the empty string, which is not JSON, so only a real answer goes through
  // the parser.
  if (!t.doc.empty()) {
    EXPECT_TRUE(parses_as_json(t.doc)) << t.doc;
  }
  return t;
}

// A path of about len bytes below t, made of 200-byte components.
std::string deep_dir(const TempDir& t, size_t len) {
  // A pass adds a '/' and at most 200 letters, so the result has len or len + 1 bytes: with 150
  // bytes to go it adds 151, with 201 to go it adds exactly 201. Callers must therefore use the
  // size of the returned path, not len.
  std::string dir = t.path();
  while (dir.size() < len) dir += "/" + std::string(std::min<size_t>(200, len - dir.size()), 'd');
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

using RootJson = FreshTest;
using Resolve = FreshTest;
using ListingJson = FreshTest;
using SubtitlesHost = FreshTest;

TEST_F(RootJson, DescribesLiveSlotsOnly) {
  dova3s_config("no_such_key", "");  // an earlier record that success must leave alone
  // Below the range, a slot not yet used, and one past the last of the 64 slots; nothing is
  // registered at this point.
  for (int i : {-1, 0, 64}) {
    SCOPED_TRACE(i);
    EXPECT_STREQ("", dova3s_root_json(i));
    EXPECT_EQ(-1, dova3s_last_code());
    EXPECT_STREQ("bad index", dova3s_last_error());
  }

  TempDir t;
  // A quote, a backslash and a control byte in one folder name, so that the escaping and the
  // cutting of the display name are both put to work.
  std::string odd = t.dir("a\"b\\c\x01");
  std::string clip = t.file("x.mp4", "clip");
  ASSERT_EQ(0, dova3s_add_root(t.dir("First").c_str()));
  ASSERT_EQ(1, dova3s_add_root(odd.c_str()));
  ASSERT_EQ(2, dova3s_add_root(clip.c_str()));
  ASSERT_EQ(3, dova3s_add_root("/"));
  ASSERT_EQ(0, dova3s_remove_root(t.dir("First").c_str()));
  // Replaces the "removed" message with "unknown key", so the "bad index" below must come from the
  // query on slot 0.
  dova3s_config("no_such_key", "");

  EXPECT_STREQ("", dova3s_root_json(0));  // removed: the others keep their slots
  EXPECT_STREQ("bad index", dova3s_last_error());
  dova3s_config("no_such_key", "");
  std::string esc = t.path() + "/a\\\"b\\\\c\\u0001";
  const std::pair<int, std::string> cases[] = {
      // The display name starts after the last '/' or backslash.
      {1, "{\"Name\":\"c\\u0001\",\"Path\":\"" + esc + "\",\"Kind\":\"folder\"}"},
      {2, "{\"Name\":\"x.mp4\",\"Path\":\"" + clip + "\",\"Kind\":\"file\"}"},
      {3, R"({"Name":"","Path":"/","Kind":"folder"})"},
  };
  for (const auto& [i, want] : cases) {
    SCOPED_TRACE(i);
    std::string got = dova3s_root_json(i);
    EXPECT_EQ(want, got);
    EXPECT_TRUE(parses_as_json(got));
    // A successful record query writes neither code nor message, unlike a listing, which sets
    // "ok".
    EXPECT_STREQ("unknown key", dova3s_last_error());
  }
  // Four slots were handed out, 0 to 3, so 4 is the first index past them.
  EXPECT_STREQ("", dova3s_root_json(4));
}

// Results are compared as canonical paths: links are followed and doubled separators collapse, so
// "link_in/b.mkv" must come back as the file below sub. The tree holds links that stay inside,
// lead outside or point at nothing.
TEST_F(Resolve, ConfinesClientPathsToTheRoot) {
  TempDir t, outside;
  std::string root = t.dir("R");
  t.file("R/a.mkv", "a");
  t.file("R/sub/b.mkv", "b");
  t.file("R/a..b/c", "c");
  outside.file("o/f.mkv", "f");
  t.link("R/link_in", root + "/sub");
  t.link("R/link_out", outside / "o");
  t.link("R/mid_out", outside / "o");
  t.link("R/broken", t / "nowhere");
  std::string n1200(1200, 'n'), n1201(1201, 'n');
  // Breaks two rules at once, with ".." in it and 1201 bytes, to show which of them is reported.
  std::string dots1201 = ".." + std::string(1199, 'n');

  struct Case {
    const char* client;
    int rc;
    const char* msg;
    std::string out;
  };
  // The order of the checks shows in the codes: forbidden text gives -7 first, then a length over
  // 1200 gives -6, then a missing entry gives -4. A link that is itself the last component gets
  // the longer message, while one passed on the way to a file gets the plain refusal. The pointers
  // into n1200, n1201 and dots1201 stay valid because those strings outlive the table.
  const Case cases[] = {
      {nullptr, 0, "resolved", root},
      {"", 0, "resolved", root},
      {"a.mkv", 0, "resolved", root + "/a.mkv"},
      {"sub//b.mkv", 0, "resolved", root + "/sub/b.mkv"},
      {"link_in", 0, "resolved", root + "/sub"},  // a link inside stays inside
      {"link_in/b.mkv", 0, "resolved", root + "/sub/b.mkv"},
      {"link_out", -7, "refused (D3): link escapes the root", ""},
      {"mid_out/f.mkv", -7, "refused (D3)", ""},
      {"a..b/c", -7, "refused (D3)", ""},  // ".." is a plain substring test
      {"/etc", -7, "refused (D3)", ""},
      {"\\x", -7, "refused (D3)", ""},
      {"sub\\b.mkv", -7, "refused (D3)", ""},
      {"C:x", -7, "refused (D3)", ""},
      {"z:", -7, "refused (D3)", ""},
      {"missing", -4, "no entry", ""},
      {"broken", -4, "no entry", ""},
      {n1200.c_str(), -4, "no entry", ""},  // 1200 bytes pass the length test
      {n1201.c_str(), -6, "too long", ""},
      {dots1201.c_str(), -7, "refused (D3)", ""},  // refusals come first
  };
  for (const Case& c : cases) {
    // Keeps the trace short for the names of 1200 bytes and avoids building a string from null.
    SCOPED_TRACE(c.client ? std::string(c.client).substr(0, 40) : "(null)");
    Outcome o = resolve(root.c_str(), c.client);
    EXPECT_EQ(c.rc, o.rc);
    EXPECT_EQ(c.msg, o.msg);
    EXPECT_EQ(c.out, o.out);
  }
}

TEST_F(Resolve, RootAndOutputArguments) {
  TempDir t;
  std::string root = t.dir("R");
  std::string clip = t.file("clip.mkv", "x");
  t.link("via", root);

  EXPECT_EQ(clip, resolve(clip.c_str(), "").out);  // a file root is its own answer
  // A root given through a link is answered with the link's target.
  EXPECT_EQ(root, resolve((t / "via").c_str(), nullptr).out);

  struct Case {
    const char* root;
    int rc;
    const char* msg;
  };
  // The three cases share the message "root", so only the code separates an absent argument (-1)
  // from a path that doesn't exist (-4).
  for (const Case& c : {Case{nullptr, -1, "root"}, Case{"", -1, "root"},
                        Case{"/no/such/dova3s/root", -4, "root"}}) {
    SCOPED_TRACE(c.root ? c.root : "(null)");
    Outcome o = resolve(c.root, "a");
    EXPECT_EQ(c.rc, o.rc);
    EXPECT_EQ(c.msg, o.msg);
    EXPECT_EQ("", o.out);  // out emptied on every failure
  }

  // Known contents, so that a write into an area of size 0 would show.
  char small[4] = "abc";
  EXPECT_EQ(-1, dova3s_resolve(root.c_str(), "", nullptr, 10));
  EXPECT_STREQ("out", dova3s_last_error());
  EXPECT_EQ(-1, dova3s_resolve(root.c_str(), "", small, 0));
  EXPECT_STREQ("abc", small);  // an unusable out is not written

  // The path is cut to the area given, always terminated.
  int fit = static_cast<int>(root.size()) + 1;
  // One byte more than the path, for the terminator: the smallest area that holds the whole path.
  EXPECT_EQ(root, resolve(root.c_str(), "", fit).out);
  // One byte short loses just the last character; an area of 1 has room for the terminator alone
  // and gives the empty string. Both still return 0 and "resolved", so the code doesn't tell a
  // caller that the path was cut.
  for (int outlen : {fit - 1, 1}) {
    SCOPED_TRACE(outlen);
    Outcome o = resolve(root.c_str(), "", outlen);
    EXPECT_EQ(0, o.rc);
    EXPECT_EQ("resolved", o.msg);
    EXPECT_EQ(root.substr(0, static_cast<size_t>(outlen - 1)), o.out);
  }
}

TEST_F(Resolve, AJoinedPathThatDoesNotFitIsRefusedNotCut) {
  // Cut to its 2047 bytes, root/xxxx...yy would name the existing file
  // root/xxxx; the request must fail instead of resolving to it.
  TempDir t;
  std::string root = deep_dir(t, 1900);
  // Fills the path up to exactly 2047 bytes, counting the separator. With a root of 1901 bytes
  // that is 2047 - 1901 - 1 = 145 letters, well below the limit for a single file name.
  std::string shorter(2047 - root.size() - 1, 'x');
  std::ofstream(root + "/" + shorter) << "other file";
  std::string client = shorter + "yy";
  // Two bytes more make 2049. The client part alone is far below 1200 bytes, so the refusal must
  // come from the joined length.
  Outcome o = resolve(root.c_str(), client.c_str());
  EXPECT_EQ(-6, o.rc);
  EXPECT_EQ("too long", o.msg);
  // The counterpart: a joined path of exactly 2047 bytes still resolves.
  EXPECT_EQ(0, resolve(root.c_str(), shorter.c_str()).rc);
}

// Covers the three forms of a successful answer: the list of roots, the list of a folder's files
// or subfolders, and a single object when the path names a file. The tree mixes in dot names, a
// pipe and a link leading out, none of which may turn up in a listing.
TEST_F(ListingJson, ShapesOfTheAnswer) {
  TempDir t, outside;
  std::string movies = t.dir("Movies");
  t.file("Movies/a.mp3", "a");
  t.file("Movies/2019/c.mkv", "c");
  t.dir("Movies/2019/Deep");
  t.file("Movies/2019/Deep/.only_hidden");
  t.file("Movies/.hidden/h.mkv");
  t.file("Hidden/.h");
  std::string clip = t.file("x.mp4", "clip");
  outside.file("o/f.mkv");
  t.link("Movies/link_out", outside / "o");
  mkfifo((movies + "/pipe").c_str(), 0600);
  for (const std::string& p : {movies, t / "Hidden", clip})
    ASSERT_LE(0, dova3s_add_root(p.c_str()));

  // The roots appear in the order they were registered. The last argument is true for a folder
  // with a visible entry; it is false for Hidden, which holds only a dot name, and for a root that
  // is a file.
  std::string roots = "[" + folder_rec("Movies", "Movies", true) + "," +
                      folder_rec("Hidden", "Hidden", false) + "," +
                      folder_rec("x.mp4", "x.mp4", false) + "]";
  // link_out leads out of the folder listed: left out.
  std::string plain = "[" + folder_rec("2019", "2019", true) + "]";
  // "Folder" carries the name of the root even for a file one level down; the subfolder shows only
  // in the last field.
  std::string files2019 = "[" + file_rec("c.mkv", "video", ".mkv", "Movies", "2019/c.mkv") + "]";
  struct Case {
    std::string root;
    const char* sub;
    int files;
    std::string want;
  };
  // The files flag picks files (1) or subfolders (0) of a folder, but makes no difference to the
  // list of roots or to a single file. The sub path is joined as it was given, so "2019/" yields
  // "2019//c.mkv" in the answer. Matching a root's own path is a comparison of text, which is why
  // one trailing '/' is enough to get a plain folder listing.
  const Case cases[] = {
      {movies, "", 1, roots},  // a root's own path: every root is listed
      {t / "Hidden", nullptr, 0, roots},
      {movies + "/", "", 0, plain},  // not a root's path: a plain folder
      {movies, "2019", 1, files2019},
      {movies, "2019", 0, "[" + folder_rec("Deep", "2019/Deep", false) + "]"},
      {movies, "2019/", 1, "[" + file_rec("c.mkv", "video", ".mkv", "Movies", "2019//c.mkv") + "]"},
      {movies, "a.mp3", 0,  // one file: an object, always "video"
       R"({"Name":"a.mp3","ContentType":"video","FileType":".mp3","Folder":"Movies","FullName":"a.mp3"})"},
      {movies, "2019//c.mkv", 1,
       R"({"Name":"c.mkv","ContentType":"video","FileType":".mkv","Folder":"Movies","FullName":"2019//c.mkv"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " | " + (c.sub ? c.sub : "(null)"));
    // Leaves a failure on record, so "ok" and code 0 can only come from the listing that follows.
    dova3s_config("no_such_key", "");
    Text got = listing(c.root, c.sub, c.files);
    EXPECT_EQ(c.want, got.doc);
    EXPECT_EQ(0, got.code);
    EXPECT_EQ("ok", got.msg);
  }
}

// No root is registered here, so the paths are treated as plain folders. A failure must give the
// empty string along with its code and message.
TEST_F(ListingJson, Failures) {
  TempDir t, outside;
  std::string movies = t.dir("Movies");
  std::string clip = t.file("Movies/a.mkv", "a");
  outside.file("o/f.mkv");
  t.link("Movies/link_out", outside / "o");
  mkfifo((movies + "/pipe").c_str(), 0600);
  struct Case {
    std::string root;
    const char* sub;
    int code;
    const char* msg;
  };
  const Case cases[] = {
      {"", "a.mkv", -1, "root_path"},
      {movies, "..", -7, "refused (D3)"},
      {movies, "x/../a.mkv", -7, "refused (D3)"},
      {movies, "/a.mkv", -7, "refused (D3)"},
      {movies, "\\a.mkv", -7, "refused (D3)"},
      {movies, "link_out", -7, "refused (D3)"},  // a link inside leading outside
      {movies, "link_out/f.mkv", -7, "refused (D3)"},
      {movies, "missing", -4, "no entry"},
      {movies, "pipe", -4, "opendir"},  // neither file nor folder
      {clip, "", -4, "no entry"},       // unregistered and not a folder
      {t / "missing", "", -4, "no entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " | " + c.sub);
    Text got = listing(c.root, c.sub, 1);
    EXPECT_EQ("", got.doc);
    EXPECT_EQ(c.code, got.code);
    EXPECT_EQ(c.msg, got.msg);
  }
  // Null has its own check because the root field of the table is a std::string, which can't hold
  // it.
  EXPECT_STREQ("", dova3s_listing_json(nullptr, "a.mkv", 1));
  EXPECT_STREQ("root_path", dova3s_last_error());

  // root_path/sub_id that would only fit cut.
  std::string deep = deep_dir(t, 2000);
  // The joined path has at least 2000 + 1 + 100 = 2101 bytes, over the 2047 that fit. No such
  // entry exists either, so -6 instead of -4 shows that the length is judged before the lookup.
  std::string sub(100, 's');
  Text got = listing(deep, sub.c_str(), 1);
  EXPECT_EQ(-6, got.code);
  EXPECT_EQ("too long", got.msg);
}

// An answer must arrive complete or not at all, and a refusal must leave the previous answer in
// place.
TEST_F(ListingJson, AnAnswerTooLongForTheResultBufferIsRefusedWhole) {
  TempDir t;
  std::string big = t.dir("Big");
  // About 600 bytes per record: 500 records pass 262143 bytes.
  for (int i = 0; i < 500; ++i) {
    // The number in front keeps the names distinct, and the padding brings each to 250 bytes,
    // which a file system with a limit of 255 accepts. The name stands twice in a record, hence
    // its size.
    std::string n = std::to_string(i);
    std::ofstream(big + "/" + n + std::string(250 - n.size(), 'n'));
  }
  t.dir("Small/Sub");
  // Kept as the raw pointer on purpose: comparing it with the copy after the refused call shows
  // whether the library's buffer was touched.
  const char* first = dova3s_listing_json((t / "Small").c_str(), "", 0);
  std::string before = first;
  ASSERT_EQ("[" + folder_rec("Sub", "Sub", false) + "]", before);

  Text got = listing(t.path(), "Big", 1);
  EXPECT_EQ(0u, got.doc.size());
  EXPECT_EQ(-6, got.code);
  EXPECT_NE(std::string::npos, got.msg.find("too long for the result buffer")) << got.msg;
  EXPECT_EQ(before, first);  // the earlier answer is still there

  // Subfolder records of the same folder are short enough.
  got = listing(t.path(), "Big", 0);
  // A folder without subfolders is a success with an empty list, not a failure with an empty
  // string.
  EXPECT_EQ("[]", got.doc);
  EXPECT_EQ("ok", got.msg);
}

// A listing that runs out of memory while growing must be dropped whole, not returned with the
// records gathered so far.
TEST_F(ListingJson, OutOfMemoryGivesNoAnswer) {
  TempDir t;
  for (int i = 0; i < 80; ++i) t.file("R/file" + std::to_string(i) + ".mkv");
  ASSERT_LE(0, dova3s_add_root((t / "R").c_str()));
  // Set up only after the tree is filled and registered. The 80 records take roughly 100 bytes
  // each, about 8000 in all, so that listing has to grow past 4096 bytes while the list with one
  // root stays far below.
  ReallocFailsFrom fail(4096);
  for (const char* sub : {"", "R"}) {
    // With an empty sub the root's own path is passed and the roots are listed; with "R" the
    // unregistered parent is passed, so the files of R are listed.
    Text got = listing(sub[0] ? t.path() : t / "R", sub, 1);
    if (!sub[0]) {  // the root listing is short: still fine
      EXPECT_EQ("[" + folder_rec("R", "R", true) + "]", got.doc);
      continue;
    }
    EXPECT_EQ("", got.doc);
    EXPECT_EQ(-5, got.code);
    EXPECT_EQ("out of memory", got.msg);
  }
}

// The name is stripped only when a separator of either kind follows it: "Moviesa.mkv" and a bare
// "Movies" stay whole. An empty root name obeys the same rule, with a prefix of zero bytes, so
// "/a.mkv" loses just its '/'.
TEST_F(SubtitlesHost, RelativeNamesStripTheRootName) {
  const struct {
    const char* id;
    const char* rootname;
    const char* want;
  } cases[] = {
      {"Movies/a.mkv", "Movies", "a.mkv"},
      {"Movies\\a.mkv", "Movies", "a.mkv"},
      {"Moviesa.mkv", "Movies", "Moviesa.mkv"},
      {"Movies", "Movies", "Movies"},
      {"Mov/a", "Movies", "Mov/a"},
      {"/a.mkv", "", "a.mkv"},
      {"a.mkv", "", "a.mkv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_STREQ(c.want, rel_of(c.id, c.rootname));
  }
}

// Different ways of naming the same film must lead to the same document, whether or not the root's
// name comes first.
TEST_F(SubtitlesHost, FindsTheVideoUnderRootPathByEveryRule) {
  FilmFolder f;
  std::string want = f.want();
  std::string movies = f.dir;
  for (const char* arg :
       {R"({"FullName":"Movies/Film.mkv"})", R"({"FullName":"Film.mkv"})", R"({"Name":"Film.mkv"})",
        // The host query always takes the stem from the file found.
        R"({"FullName":"Film.mkv","Name":"Other.mkv"})"}) {
    SCOPED_TRACE(arg);
    // A failure on record first, so that code 0 and "ok" must be set by the query itself.
    dova3s_config("no_such_key", "");
    EXPECT_EQ(want, std::string(dova3s_subtitles_json(movies.c_str(), arg)));
    EXPECT_EQ(0, dova3s_last_code());
    EXPECT_STREQ("ok", dova3s_last_error());
  }
  // "Folder" relative to a root_path one level up.
  EXPECT_EQ(want, std::string(dova3s_subtitles_json(f.t.path().c_str(),
                                                    R"({"Folder":"Movies","Name":"Film.mkv"})")));
}

// The codes group the causes: -1 for unusable arguments, -7 for paths that are forbidden or lead
// out of the root, -4 for paths that lead to no file. The message is a bare "refused", without the
// rule number the other queries add.
TEST_F(SubtitlesHost, RefusalsAndTheirMessages) {
  TempDir t, outside;
  std::string root = t.dir("Movies");
  t.file("Movies/v.mkv");
  t.dir("Movies/Sub");
  outside.file("x.mkv");
  t.link("Movies/out.mkv", outside / "x.mkv");
  // "Name" is not checked for ".." when a "Folder" is given.
  std::string up;
  // More steps up than the temporary tree is expected to be deep; extra ones do no harm, because
  // ".." at "/" stays at "/".
  for (int i = 0; i < 20; ++i) up += "../";
  // The leading '/' of the outside path is dropped since up already ends in one. The file named
  // really exists, so the refusal can't be a plain "no entry".
  std::string folder_name =
      R"({"Folder":"Sub","Name":")" + up + outside.path().substr(1) + "/x.mkv\"}";
  struct Case {
    // Empty stands for a null root_path; the loop makes the exchange.
    std::string root;
    const char* json;
    int code;
    const char* msg;
  };
  // A field that is absent counts as bad JSON, while one that is present but empty gives "no
  // name". The doubled backslash is JSON escaping and reaches the check as a single one.
  const Case cases[] = {
      {"", R"({"Name":"v.mkv"})", -1, "arg"},
      {root, "", -1, "arg"},
      {root, "not json", -1, "json"},
      {root, R"({"Folder":"Movies"})", -1, "json"},  // neither FullName nor Name
      {root, R"({"FullName":"a/../v.mkv"})", -7, "refused"},
      {root, R"({"FullName":"/v.mkv"})", -7, "refused"},
      {root, R"({"FullName":"\\v.mkv"})", -7, "refused"},
      {root, R"({"Folder":"Movies","Name":""})", -1, "no name"},
      {root, R"({"FullName":"","Name":""})", -1, "no name"},
      {root, R"({"Folder":"..","Name":"v.mkv"})", -7, "refused"},
      {root, R"({"Name":"../Movies/v.mkv"})", -7, "refused"},
      {root, folder_name.c_str(), -7, "refused"},  // reaches a file outside: containment
      {root, R"({"FullName":"missing.mkv"})", -4, "no entry"},
      {root, R"({"FullName":"Sub"})", -4, "not a file"},
      {root, R"({"FullName":"out.mkv"})", -7, "refused"},      // a link leading out
      {root + "/", R"({"FullName":"v.mkv"})", -7, "refused"},  // trailing separator
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " | " + c.json);
    EXPECT_STREQ("", dova3s_subtitles_json(c.root.empty() ? nullptr : c.root.c_str(), c.json));
    EXPECT_EQ(c.code, dova3s_last_code());
    EXPECT_STREQ(c.msg, dova3s_last_error());
  }
}

TEST_F(SubtitlesHost, ADocumentTooLongForTheResultBufferIsRefusedWhole) {
  TempDir t;
  std::string root = t.dir("M");
  t.file("M/v.mkv");
  std::string first = dova3s_subtitles_json(root.c_str(), R"({"Name":"v.mkv"})");
  ASSERT_EQ("[]", first);
  // Points at the live buffer, which holds "[]" after the call above, so a partly written document
  // would show up in the last comparison.
  const char* kept = result_buffer();
  // Shares the stem of v.mkv, so it is picked up as its subtitle. Base64 turns 3 bytes into 4:
  // 200000 bytes make 66667 groups, 266668 characters, past the 262143 that fit.
  t.file("M/v.srt", std::string(200000, 'x'));  // 266668 bytes of Base64
  EXPECT_STREQ("", dova3s_subtitles_json(root.c_str(), R"({"Name":"v.mkv"})"));
  EXPECT_EQ(-6, dova3s_last_code());
  EXPECT_NE(nullptr, strstr(dova3s_last_error(), "too long for the result buffer"));
  EXPECT_STREQ("[]", kept);

  ReallocFailsFrom fail(4096);
  // 5000 bytes make 6668 characters: enough to need an allocation over 4096, yet far from the
  // buffer's limit, so the failure must be the memory one.
  t.file("M/v.srt", std::string(5000, 'x'));
  EXPECT_STREQ("", dova3s_subtitles_json(root.c_str(), R"({"Name":"v.mkv"})"));
  EXPECT_EQ(-5, dova3s_last_code());
  EXPECT_STREQ("out of memory", dova3s_last_error());
}

// Names such as "." or "./" lead to a folder, not a film, and must not bring back text from files
// lying beside the root. The last two cases do find a film, through "FullName", although "Name"
// says something else.
TEST_F(SubtitlesHost, OnlyFilesUnderRootPathAreEverReturned) {
  PrivateBeside f;
  const std::string dl = f.t / "dl";
  const struct {
    std::string root;
    const char* arg;
    const char* want;  // null: refused
  } cases[] = {
      {f.movies, R"({"Name":"."})", nullptr},
      {f.movies, R"({"Name":"../Movies"})", nullptr},
      {f.movies, R"({"Folder":"x","Name":"./"})", nullptr},
      {f.movies, R"({"Folder":"Movies","Name":"."})", nullptr},
      {f.movies, R"({"FullName":"film.mkv","Name":".x"})", "movie sub"},
      {dl, R"({"FullName":"film.mp4","Name":".x"})", "single sub"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.root + " " + k.arg);
    std::string got = dova3s_subtitles_json(k.root.c_str(), k.arg);
    // Checked before the outcome is looked at, so it covers refusals and answers alike.
    f.expect_clean(got);
    if (k.want == nullptr) {
      EXPECT_EQ("", got);
      // Only failure as such is required here; the exact codes belong to the test of refusals.
      EXPECT_NE(0, dova3s_last_code());
    } else {
      // The document carries subtitle text in Base64, so the expected text is encoded before it is
      // searched for.
      EXPECT_NE(std::string::npos, got.find(base64_of(k.want))) << got;
    }
  }
}
