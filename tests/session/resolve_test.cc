/*
 * Checks how client identifiers, JSON file arguments and listing targets turn into host paths, and
 * that what lies outside the registered roots stays out of reach. Roots are added through the
 * dova3s calls and then read through the registry from roots_get, so later additions and removals
 * show through the same pointer. The Roots fixture builds one folder tree, and its helpers turn a
 * result into a code plus a path relative to that tree, which the case tables compare. Some tests
 * also drive a served connection with WireClient, where Size shows what was really opened. The
 * remaining tests build their own roots for slot order, a "/" root, splitting, and registry
 * changes during resolving.
 */
#include "resolve.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>

#include "config.h"
#include "dova3s/dova3s.h"
#include "filearg.h"
#include "fixture.h"
#include "fresh_state.h"
#include "registry.h"
#include "sbuf.h"
#include "wire_client.h"

namespace {

// Three roots in slot order: two folders and a single file, plus an
// outside folder that links inside the roots point at. Every file has its
// own length, so a Size answer tells which file was opened.
class Roots : public FreshTest {
 protected:
  // The three registrations must return slots 0, 1 and 2, because the tables depend on slot order
  // whenever a name fits several roots. The overlaps are deliberate: 2019 exists in both Movies
  // and Music, and film.mkv is both a file in Music and a root of its own.
  void SetUp() override {
    t.file("Movies/a.mkv", "A-movie");
    t.file("Movies/a..b.mkv", "dots");
    t.file("Movies/2019/b.mkv", "B-2019-film");
    t.dir("Movies/folder.mkv");
    t.link("Movies/in_link", t / "Movies/2019");
    t.link("Movies/out_link", t / "outside");
    t.link("Movies/out_file.mkv", t / "outside/secret.mkv");
    t.file("Music/2019/song.mp3", "song");
    t.file("Music/only/x.mp3", "music-only-x");
    t.file("Music/film.mkv", "music-folder-film");
    t.dir("Music/C:");
    t.dir("Music/back\\slash");
    t.file("single/film.mkv", "the-single-film");
    t.file("outside/secret.mkv", "SECRET-OUTSIDE-ROOT");
    t.file("outside/a.mkv", "outside-a");
    ASSERT_EQ(0, dova3s_add_root((t / "Movies").c_str()));
    ASSERT_EQ(1, dova3s_add_root((t / "Music").c_str()));
    ASSERT_EQ(2, dova3s_add_root((t / "single/film.mkv").c_str()));
    R = roots_get();
  }

  // The path relative to the fixture, "" for null, "<outside>" otherwise.
  std::string rel(const char* p) const {
    if (p == nullptr) return "";
    std::string s = p;
    if (s == t.path()) return ".";
    // The slash belongs to the prefix, so a sibling folder whose name merely starts with the
    // fixture's name is still shown in angle brackets as outside.
    if (s.rfind(t.path() + "/", 0) == 0) return s.substr(t.path().size() + 1);
    return "<" + s + ">";
  }

  struct Got {
    int rc;
    std::string path;
  };
  // Runs resolve_id and copies the path out before freeing it. A failure has to leave null in out:
  // the expectation checks that, and the free at the end relies on it.
  Got id(const std::string& ident, int want_dir) {
    char* out = reinterpret_cast<char*>(1);  // must be cleared
    int rc = resolve_id(R, ident.c_str(), want_dir, &out);
    Got g{rc, rel(out)};
    if (rc != 0) {
      EXPECT_EQ(nullptr, out);
    }
    free(out);
    return g;
  }
  // A JSON file argument; rc 1 when the parse itself refused it.
  Got arg(const std::string& json) {
    filearg fa;
    // The 1 cannot be mistaken for a resolver result in the tables, where those are 0 or negative.
    if (parse_file_arg(json.c_str(), &fa) != 0) return {1, ""};
    char* out = nullptr;
    int rc = resolve_openfile(R, &fa, &out);
    // The argument is released before the path is looked at, so the resolved path must not point
    // into fa.
    filearg_free(&fa);
    Got g{rc, rel(out)};
    if (rc != 0) {
      EXPECT_EQ(nullptr, out);
    }
    free(out);
    return g;
  }

  // What Size answers after OpenFile of json, with another file open before:
  // the size of what was opened, or 0 when nothing was.
  uint64_t size_after_open(WireClient& c, const std::string& json) {
    // The two start values differ from the answers hoped for: a Size that was not read leaves the
    // largest uint64_t, which cannot pass for the 0 that means nothing is open.
    uint64_t before = 0, after = ~uint64_t(0);
    // Opening the 4-byte song first gives a refused second open something to leave behind. If the
    // old file stayed open, Size would answer 4 instead of 0.
    EXPECT_TRUE(c.action(ACT_OPENFILE) && c.str(R"({"FullName":"Music/2019/song.mp3"})"));
    EXPECT_TRUE(c.action(ACT_SIZE) && c.read_u64(&before));
    EXPECT_EQ(4u, before);
    EXPECT_TRUE(c.action(ACT_OPENFILE) && c.str(json));
    EXPECT_TRUE(c.action(ACT_SIZE) && c.read_u64(&after));
    return after;
  }
  // Gives the size expected on the wire. An empty path, a failed stat and a folder all count as 0,
  // so a name such as 2019, which resolves to a folder, is still expected to open nothing.
  uint64_t size_of_file(const std::string& relpath) {
    plat_stat_t st;
    if (relpath.empty() || plat_stat((t / relpath).c_str(), &st, 1) != 0 || !st.is_file) return 0;
    return static_cast<uint64_t>(st.size);
  }

  TempDir t;
  // Set in SetUp after the three registrations. It is the live registry, not a snapshot, so a root
  // removed in a test is gone for the next call through R.
  roots* R = nullptr;
};

// Writes the surrounding quotes too, so full() and name() add just the braces and the key. The
// text is copied into the returned string before b goes out of scope.
std::string json_str(const std::string& s) {
  sbuf_owner b;
  EXPECT_EQ(0, json_put_string(b.get(), s.c_str()));
  return sb_text(b.get());
}
std::string full(const std::string& s) { return "{\"FullName\":" + json_str(s) + "}"; }
std::string name(const std::string& s) { return "{\"Name\":" + json_str(s) + "}"; }

}  // namespace

using Resolve = FreshTest;
using ResolveConcurrency = FreshTest;

TEST_F(Roots, IdentifiersResolveInsideTheirRootOrAreRefused) {
  // want_dir picks the kind asked for, 1 for a folder and 0 for a file. path is relative to the
  // fixture and stays empty for a refusal.
  struct Case {
    std::string id;
    int want_dir;
    int rc;
    std::string path;
  };
  const std::string r255(255, 'r'), r256(256, 'r');
  // An identifier is a root name, a slash and the rest. Zzz/2019 names no root, so the rest is
  // tried from slot 0 on and Movies/2019 wins, while Movies/only/x.mp3 misses in Movies and is
  // found in Music. Among the codes, -4 means nothing suitable was found, -7 a refused form, -1 an
  // empty identifier or an overlong part, and -6 an overlong whole. Two dots are refused even
  // inside a name, as in a..b.mkv.
  const Case kCases[] = {
      // found in the named root, or by falling through the others in slot order
      {"Movies/a.mkv", 0, 0, "Movies/a.mkv"},
      {"Movies//a.mkv", 0, 0, "Movies/a.mkv"},
      {"Movies/2019", 1, 0, "Movies/2019"},
      {"Music/2019", 1, 0, "Music/2019"},
      {"Zzz/2019", 1, 0, "Movies/2019"},
      {"Movies/only/x.mp3", 0, 0, "Music/only/x.mp3"},
      {"Zzz/only", 1, 0, "Music/only"},
      // a root named alone, or a name of no root: the first root of the kind
      {"Music", 1, 0, "Music"},
      {"film.mkv", 0, 0, "single/film.mkv"},
      {"Movies", 0, 0, "single/film.mkv"},
      {"film.mkv", 1, 0, "Movies"},
      {"x.mkv", 0, 0, "single/film.mkv"},
      {"Movies/", 1, 0, "Movies"},
      // links: inside is followed, outside is dropped
      {"Movies/in_link/b.mkv", 0, 0, "Movies/2019/b.mkv"},
      {"Movies/in_link", 1, 0, "Movies/2019"},
      {"Movies/out_link/secret.mkv", 0, -4, ""},
      {"Movies/out_link", 1, -4, ""},
      {"Movies/out_file.mkv", 0, -4, ""},
      // wrong kind
      {"Movies/2019", 0, -4, ""},
      {"Movies/folder.mkv", 0, -4, ""},
      {"Movies/a.mkv", 1, -4, ""},
      {"Movies/missing.mkv", 0, -4, ""},
      // refused by form
      {"", 0, -1, ""},
      {"Movies/../outside/secret.mkv", 0, -7, ""},
      {"Movies/a..b.mkv", 0, -7, ""},
      {"..", 1, -7, ""},
      {"/etc/passwd", 0, -7, ""},
      {"\\etc", 0, -7, ""},
      {"Movies\\a.mkv", 0, -7, ""},
      {"Movies/2019\\b.mkv", 0, -7, ""},
      {"C:/Windows", 1, -7, ""},
      {"c:x", 0, -7, ""},
      // lengths: root name 255, rest 1023, whole 1200
      {r255 + "/a.mkv", 0, 0, "Movies/a.mkv"},
      {r256 + "/a.mkv", 0, -1, ""},
      {r256, 1, -1, ""},
      {"Movies/" + std::string(1023, 'q'), 0, -4, ""},
      {"Movies/" + std::string(1024, 'q'), 0, -1, ""},
      {std::string(176, 'r') + "/" + std::string(1023, 'q'), 0, -4, ""},  // 1200 bytes
      {std::string(177, 'r') + "/" + std::string(1023, 'q'), 0, -6, ""},
  };
  for (const Case& c : kCases) {
    // Identifiers here run up to 1201 bytes, so the trace is cut to keep failure messages
    // readable.
    SCOPED_TRACE(c.id.substr(0, 80) + (c.want_dir ? " (folder)" : " (file)"));
    Got g = id(c.id, c.want_dir);
    EXPECT_EQ(c.rc, g.rc);
    EXPECT_EQ(c.path, g.path);
  }
  // A null identifier is refused like an empty one, and the output still has to be cleared.
  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(-1, resolve_id(R, nullptr, 0, &out));
  EXPECT_EQ(nullptr, out);
}

TEST_F(Roots, FileArgumentsFollowTheirFallbacks) {
  struct Case {
    std::string json;
    int rc;  // 1: the argument itself is refused
    std::string path;
  };
  // The fields are tried in turn: FullName, then Folder with Name, then Name alone. FullName x.mkv
  // counts as resolved, since a name without a slash yields the first file root, so its Name a.mkv
  // is not reached. FullName c:a.mkv is refused by form but has no slash, so Folder and Name take
  // over. A bare Name may contain two dots, unlike an identifier. The 2000-byte case gives -6
  // rather than -1, so the whole length is judged before the parts.
  const Case kCases[] = {
      {full("Movies/2019/b.mkv"), 0, "Movies/2019/b.mkv"},
      {R"({"Folder":"Movies/2019","Name":"b.mkv"})", 0, "Movies/2019/b.mkv"},
      {R"({"FullName":"","Folder":"Movies","Name":"a.mkv"})", 0, "Movies/a.mkv"},
      // bare names: folder roots in slot order, file roots by their own name
      {name("a.mkv"), 0, "Movies/a.mkv"},
      {name("film.mkv"), 0, "Music/film.mkv"},
      {name("2019/b.mkv"), 0, "Movies/2019/b.mkv"},
      {name("a..b.mkv"), 0, "Movies/a..b.mkv"},
      {name("2019"), 0, "Movies/2019"},  // a folder: OpenFile refuses it later
      {name("../outside/secret.mkv"), -4, ""},
      {name("out_file.mkv"), -4, ""},
      {name("out_link/a.mkv"), -4, ""},
      {name(""), -4, ""},
      {name("missing.mkv"), -4, ""},
      // a FullName with "/" that fails is final; one without falls back
      {R"({"FullName":"Movies/x.mkv","Name":"a.mkv"})", -4, ""},
      {R"({"FullName":"Movies/../a.mkv","Name":"a.mkv"})", -7, ""},
      {R"({"FullName":"a..b.mkv","Name":"a..b.mkv"})", 0, "Movies/a..b.mkv"},
      {R"({"FullName":"c:a.mkv","Folder":"Movies","Name":"a.mkv"})", 0, "Movies/a.mkv"},
      {R"({"FullName":"x.mkv","Name":"a.mkv"})", 0, "single/film.mkv"},
      {R"({"Folder":"../outside","Name":"secret.mkv"})", -4, ""},
      // a NUL inside a value cuts it there and cannot smuggle a path
      {R"({"FullName":"Movies/a.mkv\u0000/../../outside/secret.mkv"})", 0, "Movies/a.mkv"},
      {full("Movies/" + std::string(2000, 'q')), -6, ""},
      // not arguments at all
      {R"({"FullName":["Movies/a.mkv"]})", 1, ""},
      {R"({"FullName":"Movies/a.mkv")", 1, ""},
      {R"(["Movies/a.mkv"])", 1, ""},
  };
  // One connection carries the whole table, so a refused or unparsable argument must leave it
  // usable for the next case.
  WireClient player = WireClient::serve_pair(R);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json.substr(0, 100));
    Got g = arg(c.json);
    EXPECT_EQ(c.rc, g.rc);
    EXPECT_EQ(c.path, g.path);
    // On the wire: only a regular file inside a root is ever opened.
    EXPECT_EQ(size_of_file(c.rc == 0 ? c.path : ""), size_after_open(player, c.json));
  }
  player.end();
  EXPECT_EQ(0, player.served_result());
}

TEST_F(Roots, ArgumentsTheProtocolCannotCarryEndTheConnection) {
  {
    WireClient c = WireClient::serve_pair(R);
    // The explicit length 17 keeps the raw NUL byte, which would otherwise end the literal early.
    // A raw NUL ends the connection with -3, whereas the escaped form in the table above is
    // accepted and cuts the value.
    ASSERT_TRUE(c.action(ACT_OPENFILE) && c.str(std::string("{\"Name\":\"a.mkv\0\"}", 17)));
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(-3, c.served_result());
  }
  {
    WireClient c = WireClient::serve_pair(R);
    // Just the length is sent, one above the limit, with no bytes after it. The server has to
    // refuse on that number alone instead of waiting for the text.
    ASSERT_TRUE(c.action(ACT_OPENFILE) && c.u32(static_cast<uint32_t>(cfg_max_string()) + 1));
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(-3, c.served_result());
  }
  // At the limit the argument is read and merely fails to resolve.
  WireClient c = WireClient::serve_pair(R);
  // The 22 bytes are the braces, key and colon (14 with the quotes of the key, less none for the
  // value), the value's two quotes and the 7 of "Movies/", less the one shared count checked by
  // the next line.
  std::string json = full("Movies/" + std::string(cfg_max_string() - 22, 'q'));
  ASSERT_EQ(static_cast<size_t>(cfg_max_string()), json.size());
  ASSERT_TRUE(c.action(ACT_OPENFILE) && c.str(json));
  // Starts at 1 so that the 0 expected below must come from the server.
  uint64_t v = 1;
  ASSERT_TRUE(c.action(ACT_SIZE) && c.read_u64(&v));
  EXPECT_EQ(0u, v);
  c.end();
  EXPECT_EQ(0, c.served_result());
}

// A listing target yields the host folder, the prefix and the root that holds the folder. The
// prefix keeps the client's spelling, not the place found: Zzz/2019 lists Movies/2019 under the
// prefix Zzz/2019. A trailing slash is kept there too, except after a root named alone, where
// Movies/ becomes Movies.
TEST_F(Roots, ListingTargetsGiveHostFolderAndPrefix) {
  struct Case {
    const char* id;
    int rc;
    const char* host;
    const char* prefix;
    const char* root;  // of the folder found, as the listing keeps to it
  };
  // A name without a slash is first matched against root names and then looked up as a folder
  // inside the folder roots, which is how 2019 gives Movies/2019. Such a plain name may hold a
  // colon or a backslash, so Movies\2019 is merely not found (-4), while a backslash after a slash
  // is refused by form (-7). A null or empty id succeeds with null outputs.
  const Case kCases[] = {
      {nullptr, 0, "", nullptr, ""},
      {"", 0, "", nullptr, ""},
      {"Movies", 0, "Movies", "Movies", "Movies"},
      {"Movies/", 0, "Movies", "Movies", "Movies"},
      {"film.mkv", 0, "single/film.mkv", "film.mkv", "single/film.mkv"},  // the listing refuses it
      {"Movies/2019", 0, "Movies/2019", "Movies/2019", "Movies"},
      {"Movies/2019/", 0, "Movies/2019", "Movies/2019/", "Movies"},
      {"Zzz/2019", 0, "Movies/2019", "Zzz/2019", "Movies"},
      {"2019", 0, "Movies/2019", "2019", "Movies"},
      {"2019/", 0, "Movies/2019", "2019/", "Movies"},
      {"only", 0, "Music/only", "only", "Music"},
      {"in_link", 0, "Movies/2019", "in_link", "Movies"},
      {"C:", 0, "Music/C:", "C:", "Music"},
      {"back\\slash", 0, "Music/back\\slash", "back\\slash", "Music"},
      {"out_link", -4, "", nullptr, ""},
      {"Movies/out_link", -4, "", nullptr, ""},
      {"Movies/a.mkv", -4, "", nullptr, ""},
      {"nowhere", -4, "", nullptr, ""},
      {"..", -7, "", nullptr, ""},
      {"a..b", -7, "", nullptr, ""},
      {"/etc", -7, "", nullptr, ""},
      {"\\etc", -7, "", nullptr, ""},
      {"Movies\\2019", -4, "", nullptr, ""},
      {"Movies/2019\\x", -7, "", nullptr, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id ? c.id : "(null)");
    // All three outputs start as non-null junk, so a path that forgets to clear one shows up in
    // the comparisons.
    char* host = reinterpret_cast<char*>(1);
    char* prefix = reinterpret_cast<char*>(1);
    char* root = reinterpret_cast<char*>(1);
    EXPECT_EQ(c.rc, resolve_listing_target(R, c.id, &host, &prefix, &root));
    EXPECT_EQ(c.host, rel(host));
    // EXPECT_STREQ treats two nulls as equal, and null as different from an empty string, so a
    // null prefix in the table is really checked.
    EXPECT_STREQ(c.prefix, prefix);
    EXPECT_EQ(c.root, rel(root));
    free(host);
    free(prefix);
    free(root);
  }
  // Each is one byte over its limit: 255 for a name and 1023 for the rest.
  const std::string long_cases[] = {std::string(256, 'r'), "Movies/" + std::string(1024, 'q')};
  for (const std::string& s : long_cases) {
    char* host = nullptr;
    char* prefix = nullptr;
    EXPECT_EQ(-1, resolve_listing_target(R, s.c_str(), &host, &prefix));
    EXPECT_EQ(nullptr, host);
    EXPECT_EQ(nullptr, prefix);
  }
}

// Once Movies is removed, its name is like that of an unknown root: Movies/only/x.mp3 still falls
// through to Music, and Movies asked for as a folder gives the first folder root left.
TEST_F(Roots, RemovedRootsAreSkippedAtTheNextRequest) {
  ASSERT_EQ(0, id("Movies/a.mkv", 0).rc);
  ASSERT_EQ(0, dova3s_remove_root((t / "Movies").c_str()));
  EXPECT_EQ(-4, id("Movies/a.mkv", 0).rc);
  EXPECT_EQ("Music/only/x.mp3", id("Movies/only/x.mp3", 0).path);
  EXPECT_EQ("Music", id("Movies", 1).path);
  EXPECT_EQ("Music/film.mkv", arg(name("film.mkv")).path);
  EXPECT_EQ(-4, arg(name("a.mkv")).rc);
  char* host = nullptr;
  char* prefix = nullptr;
  EXPECT_EQ(-4, resolve_listing_target(R, "Movies", &host, &prefix));  // now a plain name
  ASSERT_EQ(0, resolve_listing_target(R, "Movies/2019", &host, &prefix));
  EXPECT_EQ("Music/2019", rel(host));
  EXPECT_STREQ("Movies/2019", prefix);
  free(host);
  free(prefix);

  // An open of a path in the removed root is refused as well.
  EXPECT_EQ(nullptr, open_confined(R, (t / "Movies/a.mkv").c_str()));
  // The same call on a root that is still registered succeeds, which ties the refusal above to the
  // removal. Confinement is checked at the open too, so a path resolved earlier does not outlive
  // its root.
  plat_file* f = open_confined(R, (t / "Music/film.mkv").c_str());
  EXPECT_NE(nullptr, f);
  plat_fclose(f);

  // With every root gone there is nothing to try.
  ASSERT_EQ(0, dova3s_remove_root((t / "Music").c_str()));
  ASSERT_EQ(0, dova3s_remove_root((t / "single/film.mkv").c_str()));
  // x.mkv used to reach the first file root by default; without any root that default is gone too.
  EXPECT_EQ(-4, id("x.mkv", 0).rc);
  EXPECT_EQ(-4, resolve_listing_target(R, "2019", &host, &prefix));
}

TEST_F(Resolve, FileRootsAndFolderRootsCompeteInSlotOrder) {
  TempDir t;
  t.file("first/a.mkv", "file-root");
  t.file("Shows/a.mkv", "in-folder");
  t.file("Shows/b.mkv", "b");
  t.file("second/b.mkv", "later-file-root");
  t.file("Linked/c.mkv", "c");
  t.link("alias", t / "Linked");
  ASSERT_EQ(0, dova3s_add_root((t / "first/a.mkv").c_str()));
  ASSERT_EQ(1, dova3s_add_root((t / "Shows").c_str()));
  ASSERT_EQ(2, dova3s_add_root((t / "second/b.mkv").c_str()));
  // The root is kept under the path the link leads to, so the results below lie in Linked and not
  // in alias.
  ASSERT_EQ(3, dova3s_add_root((t / "alias").c_str()));  // registered by a link
  roots* R = roots_get();
  struct Case {
    const char* name;
    std::string want;
  };
  const Case kCases[] = {
      {"a.mkv", t / "first/a.mkv"},  // an earlier file root beats a later folder
      {"b.mkv", t / "Shows/b.mkv"},  // an earlier folder beats a later file root
      {"c.mkv", t / "Linked/c.mkv"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Just the bare name is set, as if the JSON held Name alone. It points at a literal, so this
    // filearg must not go to filearg_free.
    filearg fa = {nullptr, nullptr, const_cast<char*>(c.name), nullptr};
    char* out = nullptr;
    EXPECT_EQ(0, resolve_openfile(R, &fa, &out));
    EXPECT_EQ(c.want, out ? out : "");
    free(out);
  }
  char* out = nullptr;
  ASSERT_EQ(0, resolve_id(R, "Linked/c.mkv", 0, &out));  // the canonical name
  EXPECT_EQ(t / "Linked/c.mkv", out);
  free(out);
}

// With "/" as the root, adding a separator unconditionally would give a path starting with two
// slashes. The path f begins with a slash, so "Zzz" + f splits into the unknown name Zzz and the
// rest without that slash, and joining it to "/" must give f again.
TEST_F(Resolve, TheFileSystemRootGetsNoDoubledSeparator) {
  TempDir t;
  std::string f = t.file("deep/a.mkv", "x");
  ASSERT_EQ(0, dova3s_add_root("/"));
  roots* R = roots_get();
  char* out = nullptr;
  ASSERT_EQ(0, resolve_id(R, ("Zzz" + f).c_str(), 0, &out));
  EXPECT_EQ(f, out);
  free(out);
  char* host = nullptr;
  char* prefix = nullptr;
  ASSERT_EQ(0, resolve_listing_target(R, ("Zzz" + (t / "deep")).c_str(), &host, &prefix));
  EXPECT_EQ(t / "deep", host);
  free(host);
  free(prefix);
}

TEST_F(Resolve, SplitKeepsNameAndRestWithinTheirAreas) {
  struct Case {
    std::string id;
    int rc;
    std::string root, rest;
  };
  // The areas hold 7 and 15 characters plus the terminator, so 8 and 16 are refused instead of
  // cut. The split happens at the first slash and a second one stays in the rest, as in /a.mkv.
  const Case kCases[] = {
      {"Movies", 0, "Movies", ""},
      {"Movies/", 0, "Movies", ""},
      {"Movies/2019/a.mkv", 0, "Movies", "2019/a.mkv"},
      {"Movies//a.mkv", 0, "Movies", "/a.mkv"},
      {"/a", 0, "", "a"},
      {"", -1, "", ""},
      {std::string(7, 'n'), 0, std::string(7, 'n'), ""},
      {std::string(8, 'n'), -1, "", ""},
      {"n/" + std::string(15, 'r'), 0, "n", std::string(15, 'r')},
      {"n/" + std::string(16, 'r'), -1, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    // Both areas start with junk because a refused split must leave them as empty strings, not
    // untouched.
    char root[8] = "junk";
    char rest[16] = "junk";
    EXPECT_EQ(c.rc, id_split(c.id.c_str(), root, sizeof root, rest, sizeof rest));
    EXPECT_EQ(c.root, root);
    EXPECT_EQ(c.rest, rest);
  }
}

// Registrations and removals on the host thread while connections resolve.
TEST_F(ResolveConcurrency, RegistryChangesWhileResolving) {
  TempDir t;
  t.file("Base/2019/a.mkv", "a");
  // Each extra folder holds the same 2019/a.mkv as Base, so a request may be answered from
  // whichever root is live and still succeed.
  for (int i = 0; i < 40; ++i) t.file("r" + std::to_string(i) + "/2019/a.mkv", "a");
  ASSERT_EQ(0, dova3s_add_root((t / "Base").c_str()));
  roots* R = roots_get();
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  // Covers the three resolving entry points in each pass. The outputs are reset to null every
  // time, so freeing them after a failure is harmless.
  auto resolver = [&] {
    while (!done.load()) {
      char* out = nullptr;
      if (resolve_id(R, "Zzz/2019/a.mkv", 0, &out) != 0) failures++;
      free(out);
      char* host = nullptr;
      char* prefix = nullptr;
      if (resolve_listing_target(R, "2019", &host, &prefix) != 0) failures++;
      free(host);
      free(prefix);
      filearg fa = {nullptr, nullptr, const_cast<char*>("2019/a.mkv"), nullptr};
      out = nullptr;
      if (resolve_openfile(R, &fa, &out) != 0) failures++;
      free(out);
    }
  };
  std::thread a(resolver), b(resolver);
  // Odd folders are removed right after being added, so 20 of the 40 remain beside Base. The
  // checks here are EXPECTs on purpose: an ASSERT would leave the function with both threads still
  // joinable, and their destructors would end the process.
  for (int i = 0; i < 40; ++i) {
    std::string d = t / ("r" + std::to_string(i));
    // Any slot number is accepted, since the exact slot is not what this test pins down.
    EXPECT_LE(0, dova3s_add_root(d.c_str()));
    if (i % 2) {
      EXPECT_EQ(0, dova3s_remove_root(d.c_str()));
    }
  }
  // Must come before the joins, because the resolvers loop until they see it.
  done = true;
  a.join();
  b.join();
  EXPECT_EQ(0, failures.load());  // Base stays live throughout
}
