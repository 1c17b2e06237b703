/*
 * Checks the JSON arrays of files and folders, from single records through host folders and
 * registered roots to the answers sent on the wire. Most tests build a temporary tree, register
 * roots where needed, and compare whole documents with records made by file_rec() and
 * folder_rec(). Success replaces the buffer's text, -4 leaves it as it was and -5 leaves it empty,
 * whereas a client gets "[]" for a folder that can't be listed. Some tests turn process-wide
 * switches for entry types or folder read-back and must turn them back before they end.
 */
#include "listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "alloc_fail.h"
#include "dova3s/dova3s.h"
#include "fixture.h"
#include "fresh_state.h"
#include "json_check.h"
#include "plat.h"
#include "registry.h"
#include "wire_client.h"

namespace {

// Takes the length from the buffer and not from a NUL, so a stray NUL in a document would show up
// as a difference.
std::string text(const sbuf* b) { return std::string(sb_text(b), b->n); }

// A folder with one entry of every kind a listing meets.
struct Tree {
  TempDir t;
  TempDir outside;
  std::string dir;
  // Links that stay inside Movies are made beside links that leave it or lead nowhere, so one
  // listing shows both outcomes. Empty, OnlyHidden, OnlyFiles and Nested differ in their contents
  // alone, which is what HasSubFolder is worked out from.
  Tree() {
    dir = t.dir("Movies");
    t.file("Movies/a.mkv", "a");
    t.file("Movies/b.MP3", "b");
    t.file("Movies/noext", "n");
    t.file("Movies/.hidden.mkv", "h");
    t.dir("Movies/.hiddendir/x");
    t.dir("Movies/Empty");
    t.file("Movies/OnlyHidden/.keep");
    t.file("Movies/OnlyFiles/f.txt");
    t.dir("Movies/Nested/Sub");
    outside.file("elsewhere/o.mkv", "o");
    outside.file("o2.mp4", "o2");
    t.link("Movies/link_out", outside / "elsewhere");  // links leading out are left out
    t.link("Movies/link_file", outside / "o2.mp4");
    t.link("Movies/broken", t / "nowhere");
    t.link("Movies/link_sub", dir + "/Nested");
    t.link("Movies/link_a", dir + "/a.mkv");
    // A pipe is neither a plain file nor a folder, so it must be missing from both kinds of
    // listing.
    mkfifo((dir + "/pipe").c_str(), 0600);
  }
};

}  // namespace

using Listing = FreshTest;
using ListingWire = FreshTest;
using ListingConcurrency = FreshTest;
using ListingUtf8 = FreshTest;

TEST_F(Listing, RecordsHaveFixedMembersAndEscapedStrings) {
  struct Case {
    std::string got;
    const char* want;
  };
  auto folder = [](const char* n, const char* f, int h) {
    sbuf_owner b;
    EXPECT_EQ(0, folder_json(b.get(), n, f, h));
    return std::string(sb_text(b.get()));
  };
  auto file = [](const char* n, const char* t, const char* fo, const char* f) {
    sbuf_owner b;
    EXPECT_EQ(0, file_json(b.get(), n, t, fo, f));
    return std::string(sb_text(b.get()));
  };
  // A null string is written as "" and any nonzero flag as true, as the 7 shows. Control bytes
  // below 0x20 are escaped, while 0x7f and UTF-8 bytes pass unchanged. The class is found without
  // regard to case, so .FLAC is audio, but FileType keeps the spelling of the name.
  const Case cases[] = {
      {folder("Movies", "Movies", 1),
       R"({"Name":"Movies","FullName":"Movies","HasSubFolder":true})"},
      {folder("", nullptr, 0), R"({"Name":"","FullName":"","HasSubFolder":false})"},
      {folder("a\"b\\c", "M/a\"b\\c", 7),
       R"({"Name":"a\"b\\c","FullName":"M/a\"b\\c","HasSubFolder":true})"},
      {file("a.mkv", ".mkv", "Movies", "Movies/a.mkv"),
       R"({"Name":"a.mkv","ContentType":"video","FileType":".mkv","Folder":"Movies","FullName":"Movies/a.mkv"})"},
      {file("s.FLAC", ".FLAC", nullptr, "s.FLAC"),
       R"({"Name":"s.FLAC","ContentType":"audio","FileType":".FLAC","Folder":"","FullName":"s.FLAC"})"},
      {file("t\x01\t\x1f\x7f\xc3\xa9.opus", ".opus", "/", "x"),
       "{\"Name\":\"t\\u0001\\t\\u001f\x7f\xc3\xa9.opus\",\"ContentType\":\"audio\",\"FileType\":"
       "\".opus\",\"Folder\":\"/\",\"FullName\":\"x\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, c.got);
    EXPECT_TRUE(parses_as_json(c.got));
  }
}

TEST_F(Listing, FolderListingFollowsLinksSkipsHiddenAndLooksInsideEachSubfolder) {
  Tree tr;
  for (const std::string prefix : {"Movies", "", "Movies/2019/"}) {
    SCOPED_TRACE(prefix);
    // The slash is added even when the prefix already ends in one, so "Movies/2019/" gives
    // "Movies/2019//Empty". An empty prefix adds no slash and leaves the bare name.
    std::string p = prefix.empty() ? "" : prefix + "/";
    // HasSubFolder says whether a folder has a visible entry that counts, not whether it has a
    // folder: OnlyFiles holds a single file and is true, while OnlyHidden holds just .keep and is
    // false. in_dir_order() arranges the wanted records for this folder, so the test itself
    // doesn't depend on a fixed order.
    std::string want =
        in_dir_order(tr.dir, {
                                 {"Empty", folder_rec("Empty", p + "Empty", false)},
                                 {"OnlyHidden", folder_rec("OnlyHidden", p + "OnlyHidden", false)},
                                 {"OnlyFiles", folder_rec("OnlyFiles", p + "OnlyFiles", true)},
                                 {"Nested", folder_rec("Nested", p + "Nested", true)},
                                 {"link_sub", folder_rec("link_sub", p + "link_sub", true)},
                             });
    sbuf_owner out;
    // Text put in beforehand shows that a listing replaces what the buffer holds and doesn't add
    // to it.
    ASSERT_EQ(0, sb_puts(out.get(), "old text that must go"));
    ASSERT_EQ(0, listing_folders_host(tr.dir.c_str(), prefix.c_str(), out.get()));
    EXPECT_EQ(want, text(out.get()));
    EXPECT_TRUE(parses_as_json(text(out.get())));
  }
}

TEST_F(Listing, FileListingGivesTypesClassesAndIdentifiers) {
  Tree tr;
  tr.t.file("Movies/we\"ird\\name\x01.flac", "w");
  tr.t.file("Movies/\xc3\xa9t\xc3\xa9.mp4", "e");
  for (const char* folder : {"Movies", "2019", ""}) {
    std::string full = folder[0] ? std::string("Movies/") + folder : "Movies";
    SCOPED_TRACE(full);
    std::string p = full + "/";
    // Type and class come from the entry's own name: link_a has no extension, so its FileType is
    // empty although it leads to a.mkv. A name without an extension is classed as video. The keys
    // are the raw names on disk, while the values passed to file_rec() are already escaped for
    // JSON.
    std::string want = in_dir_order(
        tr.dir,
        {
            {"a.mkv", file_rec("a.mkv", "video", ".mkv", folder, p + "a.mkv")},
            {"b.MP3", file_rec("b.MP3", "audio", ".MP3", folder, p + "b.MP3")},
            {"noext", file_rec("noext", "video", "", folder, p + "noext")},
            {"link_a", file_rec("link_a", "video", "", folder, p + "link_a")},
            {"we\"ird\\name\x01.flac", file_rec("we\\\"ird\\\\name\\u0001.flac", "audio", ".flac",
                                                folder, p + "we\\\"ird\\\\name\\u0001.flac")},
            {"\xc3\xa9t\xc3\xa9.mp4", file_rec("\xc3\xa9t\xc3\xa9.mp4", "video", ".mp4", folder,
                                               p + "\xc3\xa9t\xc3\xa9.mp4")},
        });
    sbuf_owner out;
    ASSERT_EQ(0, listing_files_host(tr.dir.c_str(), full.c_str(), folder, out.get()));
    EXPECT_EQ(want, text(out.get()));
    EXPECT_TRUE(parses_as_json(text(out.get())));
  }

  // The empty prefix gives bare names; an empty folder gives "[]".
  TempDir t;
  t.file("One/x.wav");
  t.dir("None");
  sbuf_owner out;
  ASSERT_EQ(0, listing_files_host((t / "One").c_str(), "", "One", out.get()));
  EXPECT_EQ("[" + file_rec("x.wav", "audio", ".wav", "One", "x.wav") + "]", text(out.get()));
  // The same buffer serves for several listings in a row. Each call must drop the previous answer,
  // or "[]" would appear behind the record of x.wav.
  ASSERT_EQ(0, listing_files_host((t / "None").c_str(), "None", "None", out.get()));
  EXPECT_EQ("[]", text(out.get()));
  ASSERT_EQ(0, listing_folders_host((t / "None").c_str(), "None", out.get()));
  EXPECT_EQ("[]", text(out.get()));
}

// The entry types the directory reports stand in for a status of each
// plain entry; forcing "unknown" makes every entry take a status. Both ways
// must give the same documents, byte for byte.
TEST_F(Listing, EntryTypesGiveTheSameDocumentsAsAStatOfEveryEntry) {
  Tree tr;
  tr.t.link("Movies/link_in_dir", tr.dir + "/Nested");
  tr.t.link("Movies/link_in_file", tr.dir + "/a.mkv");
  tr.t.link("Movies/link_to_link", tr.dir + "/link_in_file");
  tr.t.link("Movies/.hidden_link", tr.dir + "/a.mkv");
  // A hidden file beside the visible Sub must not change the answer for Nested, whichever entry
  // the directory gives first.
  tr.t.file("Movies/Nested/.only_hidden_beside_sub");
  ASSERT_EQ(0, dova3s_add_root(tr.dir.c_str()));
  roots* R = roots_get();
  auto documents = [&] {
    std::vector<std::string> docs;
    sbuf_owner out;
    EXPECT_EQ(0, listing_files_host(tr.dir.c_str(), "Movies", "Movies", out.get()));
    docs.push_back(text(out.get()));
    EXPECT_EQ(0, listing_folders_host(tr.dir.c_str(), "Movies", out.get()));
    docs.push_back(text(out.get()));
    EXPECT_EQ(0, listing_root_files(R, out.get()));
    docs.push_back(text(out.get()));
    return docs;
  };
  std::vector<std::string> typed = documents();
  // The switch is not tied to this test or to a buffer, so it is set back to 0 right after the
  // second pass; otherwise later listings would run with it still off.
  plat_dir_types_off(1);
  std::vector<std::string> stated = documents();
  plat_dir_types_off(0);
  EXPECT_EQ(stated, typed);
  // Links count as what they point to; the rest of the fixture is checked
  // by the tests above.
  EXPECT_NE(std::string::npos, typed[0].find("\"Movies/link_in_file\""));
  EXPECT_NE(std::string::npos, typed[0].find("\"Movies/link_to_link\""));
  EXPECT_NE(std::string::npos,
            typed[1].find(folder_rec("link_in_dir", "Movies/link_in_dir", true)));
  // Searching for "hidden" covers the hidden file, folder and link at once, as well as the hidden
  // file in Nested, whose name must not leak out through the look inside that folder.
  for (const std::string& d : typed) {
    EXPECT_EQ(std::string::npos, d.find("broken"));
    EXPECT_EQ(std::string::npos, d.find("pipe"));
    EXPECT_EQ(std::string::npos, d.find("hidden"));
  }
}

// A folder that can be read but not searched: no entry's status can be
// taken, so nothing is listed, whatever the directory says of its entries.
// Root searches every folder, so as root the listing runs in a child that
// has dropped to an unprivileged user.
TEST_F(Listing, AFolderThatCannotBeSearchedListsNothing) {
  TempDir t;
  t.file("D/a.mkv");
  t.dir("D/sub");
  // The parent must stay open to other users, or the child that has dropped its rights could not
  // reach D at all and the test would fail for the wrong reason.
  ASSERT_EQ(0, chmod(t.path().c_str(), 0755));
  // Mode 0444 lets the names in D be read but takes away the search permission that a status of an
  // entry needs.
  ASSERT_EQ(0, chmod((t / "D").c_str(), 0444));
  auto lists_nothing = [&] {
    sbuf_owner files, folders;
    return listing_files_host((t / "D").c_str(), "D", "D", files.get()) == 0 &&
           text(files.get()) == "[]" &&
           listing_folders_host((t / "D").c_str(), "D", folders.get()) == 0 &&
           text(folders.get()) == "[]";
  };
  if (geteuid() != 0) {
    EXPECT_TRUE(lists_nothing());
  } else {
    // In this style the child process starts the test program afresh and runs this test again up
    // to the EXPECT_EXIT, so it builds its own folder as root before it gives up its rights.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
          if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
          _exit(lists_nothing() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
  // Search permission is given back so that the temporary folder can be cleared away, which an
  // ordinary user could not do otherwise.
  chmod((t / "D").c_str(), 0755);
}

TEST_F(Listing, AFolderThatCannotBeOpenedLeavesTheBufferUntouched) {
  TempDir t;
  std::string file = t.file("f.mkv", "x");
  for (const std::string& path : {t / "missing", file}) {
    SCOPED_TRACE(path);
    sbuf_owner out;
    ASSERT_EQ(0, sb_puts(out.get(), "keep"));
    // A missing path and a plain file are both refused with -4. The old text surviving shows that
    // the buffer isn't cleared until the folder has been opened.
    EXPECT_EQ(-4, listing_folders_host(path.c_str(), "p", out.get()));
    EXPECT_EQ("keep", text(out.get()));
    EXPECT_EQ(-4, listing_files_host(path.c_str(), "p", "p", out.get()));
    EXPECT_EQ("keep", text(out.get()));
  }
}

TEST_F(Listing, FullNameIsCutAt1399Bytes) {
  TempDir t;
  t.file("D/abcdefghij.mkv");
  t.dir("D/abcdefghij");
  std::string prefix(1390, 'p');
  // 1390 bytes of prefix and the slash leave room for eight bytes of the name, so FullName ends in
  // "/abcdefgh". Name itself is not shortened, and the record stays valid JSON.
  std::string cut = (prefix + "/abcdefghij.mkv").substr(0, 1399);
  sbuf_owner out;
  ASSERT_EQ(0, listing_files_host((t / "D").c_str(), prefix.c_str(), "D", out.get()));
  EXPECT_EQ("[" + file_rec("abcdefghij.mkv", "video", ".mkv", "D", cut) + "]", text(out.get()));
  ASSERT_EQ(0, listing_folders_host((t / "D").c_str(), prefix.c_str(), out.get()));
  EXPECT_EQ("[" + folder_rec("abcdefghij", (prefix + "/abcdefghij").substr(0, 1399), false) + "]",
            text(out.get()));
}

TEST_F(Listing, EntriesWhoseHostPathDoesNotFitAreSkippedNotConfused) {
  // In a folder whose path nearly fills the 2048-byte working area,
  // hostdir/name of a longer name would be cut to the path of a shorter
  // sibling; such names are skipped rather than listed with the sibling's
  // type.
  TempDir t;
  // The loop below adds parts of at most 200 characters, because a single file name can't be much
  // longer than that on common file systems. It ends with a path of 2030 or 2031 bytes.
  std::string dir = t.path();
  while (dir.size() < 2030) dir += "/" + std::string(std::min<size_t>(200, 2030 - dir.size()), 'd');
  std::filesystem::create_directories(dir);
  // With a path of 2031 bytes this gives 15: path, slash and name take 2047 bytes, and the closing
  // NUL fills the 2048th.
  size_t room = 2047 - dir.size() - 1;  // the longest name that still fits
  ASSERT_GE(room, 4u);
  std::string folder(room, 'f'), file(room, 'g');
  std::filesystem::create_directories(dir + "/" + folder);
  // Cut to fit, this file's path would be that of the folder beside it, and the file would be
  // listed as a folder. The pair made below is the reverse case, a folder whose cut path is that
  // of a file.
  std::ofstream(dir + "/" + folder + "xyz") << "file beside the folder";
  std::ofstream(dir + "/" + file) << "file";
  std::filesystem::create_directories(dir + "/" + file + "xyz");

  sbuf_owner out;
  ASSERT_EQ(0, listing_folders_host(dir.c_str(), "", out.get()));
  EXPECT_EQ("[" + folder_rec(folder, folder, false) + "]", text(out.get()));
  ASSERT_EQ(0, listing_files_host(dir.c_str(), "", "", out.get()));
  EXPECT_EQ("[" + file_rec(file, "video", "", "", file) + "]", text(out.get()));
}

TEST_F(Listing, OutOfMemoryGivesNoDocument) {
  TempDir t;
  for (int i = 0; i < 60; ++i) {
    t.file("R/file" + std::to_string(i) + ".mkv");
    t.dir("R/dir" + std::to_string(i));
  }
  ASSERT_EQ(0, dova3s_add_root((t / "R").c_str()));
  roots* R = roots_get();
  sbuf_owner out;
  // The tree and the root are set up before this point, so that the failures hit the building of
  // the answers and not the preparation.
  ReallocFailsFrom fail(4096);  // every answer here is longer
  EXPECT_EQ(-5, listing_folders_host((t / "R").c_str(), "R", out.get()));
  // A half-built array must not be left behind: after -5 the length is 0, even though records had
  // already been added when memory ran out.
  EXPECT_EQ(0u, out->n);
  EXPECT_EQ(-5, listing_files_host((t / "R").c_str(), "R", "R", out.get()));
  EXPECT_EQ(0u, out->n);
  EXPECT_EQ(-5, listing_root_files(R, out.get()));
  EXPECT_EQ(0u, out->n);
  // Shows that the forced failures really took place, so the -5 results were not produced by
  // something else.
  EXPECT_GT(ReallocFailsFrom::failures(), 0);
}

TEST_F(Listing, RootListingsDecideHasSubFolderByTheirOwnRule) {
  roots* R = roots_get();
  sbuf_owner out;
  ASSERT_EQ(0, listing_roots(R, out.get(), root_hassub::any_entry));
  EXPECT_EQ("[]", text(out.get()));  // no roots yet

  TempDir t;
  t.dir("Empty");
  t.file("HiddenOnly/.h");
  t.file("Full/a.mkv");
  t.file("Gone/g.mkv");
  std::string clip = t.file("x.mp4", "clip");
  // Adding a root gives a number from 0 upwards, so success is checked as not negative. The roots
  // are listed further down in the order in which they are added here.
  for (const char* p : {"Empty", "HiddenOnly", "Full", "Gone", "x.mp4"})
    ASSERT_LE(0, dova3s_add_root((t / p).c_str()));
  ASSERT_EQ(0, dova3s_remove_root((t / "Gone").c_str()));

  struct Case {
    root_hassub rule;
    bool empty, hidden_only, full;
  };
  // HiddenOnly tells the first two rules apart, since its single entry counts for any_entry but
  // not for visible_entry. Empty is true under assumed alone, which answers true for folder roots
  // whatever they hold. The file root x.mp4 is false under all three.
  for (const Case& c : {Case{root_hassub::any_entry, false, true, true},
                        Case{root_hassub::visible_entry, false, false, true},
                        Case{root_hassub::assumed, true, true, true}}) {
    SCOPED_TRACE(static_cast<int>(c.rule));
    ASSERT_EQ(0, listing_roots(R, out.get(), c.rule));
    std::string want = "[" + folder_rec("Empty", "Empty", c.empty) + "," +
                       folder_rec("HiddenOnly", "HiddenOnly", c.hidden_only) + "," +
                       folder_rec("Full", "Full", c.full) + "," +
                       folder_rec("x.mp4", "x.mp4", false) + "]";
    EXPECT_EQ(want, text(out.get()));
    EXPECT_TRUE(parses_as_json(text(out.get())));
  }
}

TEST_F(Listing, FilesAnswerJoinsFileRootsAndTheFilesDirectlyInFolderRoots) {
  roots* R = roots_get();
  sbuf_owner out;
  ASSERT_EQ(0, listing_root_files(R, out.get()));
  EXPECT_EQ("[]", text(out.get()));

  TempDir t;
  t.file("Movies/a.mkv", "a");
  t.file("Movies/b.mp3", "b");
  t.file("Movies/sub/c.mkv", "c");
  t.dir("Empty");
  t.file("Vanishing/v.mkv");
  t.file("x.mp4", "clip");
  t.file("Removed/r.mkv");
  for (const char* p : {"Empty", "Movies", "x.mp4", "Vanishing", "Removed"})
    ASSERT_LE(0, dova3s_add_root((t / p).c_str()));
  ASSERT_EQ(0, dova3s_remove_root((t / "Removed").c_str()));
  // The root is still registered, unlike Removed, but its folder is gone. It must not spoil the
  // answer for the other roots.
  std::filesystem::remove_all(t / "Vanishing");  // cannot be read any more: contributes nothing

  std::string movies = in_dir_order(
      t / "Movies", {
                        {"a.mkv", file_rec("a.mkv", "video", ".mkv", "Movies", "Movies/a.mkv")},
                        {"b.mp3", file_rec("b.mp3", "audio", ".mp3", "Movies", "Movies/b.mp3")},
                    });
  // The brackets are taken off the Movies array so that its records can share one array with the
  // file root. Empty comes first and Vanishing after x.mp4, and neither may leave a stray comma.
  // The file in Movies/sub is not looked for, since a root's files are those directly inside it.
  std::string want = "[" + movies.substr(1, movies.size() - 2) + "," +
                     file_rec("x.mp4", "video", ".mp4", "x.mp4", "x.mp4") + "]";
  ASSERT_EQ(0, listing_root_files(R, out.get()));
  EXPECT_EQ(want, text(out.get()));
  EXPECT_TRUE(parses_as_json(text(out.get())));
}

TEST_F(Listing, OpenFolderAndSubFoldersAnswersForOneIdentifier) {
  TempDir t, outside;
  t.file("Movies/a.mkv", "a");
  t.file("Movies/2019/c.mkv", "c");
  t.dir("Movies/2019/Deep");
  t.dir("Empty");
  std::string clip = t.file("x.mp4", "clip");
  outside.file("o/f.mkv");
  t.link("Movies/link_out", outside / "o");
  for (const char* p : {"Movies", "Empty", "x.mp4"}) ASSERT_LE(0, dova3s_add_root((t / p).c_str()));
  roots* R = roots_get();

  // Empty is shown with HasSubFolder true although nothing is in it: the empty identifier lists
  // the roots by the assumed rule.
  std::string roots_doc = "[" + folder_rec("Movies", "Movies", true) + "," +
                          folder_rec("Empty", "Empty", true) + "," +
                          folder_rec("x.mp4", "x.mp4", false) + "]";
  // link_out leads out of the root: not listed, as it cannot be opened.
  std::string movies_subs = "[" + folder_rec("2019", "Movies/2019", true) + "]";
  struct Case {
    const char* id;
    int files;
    std::string want;
  };
  // A slash after a root name changes nothing, but behind a deeper folder it shows: "Movies/2019/"
  // gives an empty Folder and a double slash in FullName. A path with "..", a leading slash, a
  // file root and a missing folder each get "[]".
  const Case cases[] = {
      {"", 1, roots_doc},
      {"", 0, roots_doc},
      {"Movies", 1, "[" + file_rec("a.mkv", "video", ".mkv", "Movies", "Movies/a.mkv") + "]"},
      {"Movies/", 1, "[" + file_rec("a.mkv", "video", ".mkv", "Movies", "Movies/a.mkv") + "]"},
      {"Movies/2019", 1,
       "[" + file_rec("c.mkv", "video", ".mkv", "2019", "Movies/2019/c.mkv") + "]"},
      {"Movies/2019/", 1, "[" + file_rec("c.mkv", "video", ".mkv", "", "Movies/2019//c.mkv") + "]"},
      {"Movies", 0, movies_subs},
      {"Movies/2019", 0, "[" + folder_rec("Deep", "Movies/2019/Deep", false) + "]"},
      {"Empty", 1, "[]"},
      // Every failure answers the empty array.
      {"Movies/link_out", 1, "[]"},
      {"Movies/link_out", 0, "[]"},
      {"Movies/../Empty", 1, "[]"},
      {"/Movies", 0, "[]"},
      {"x.mp4", 1, "[]"},
      {"x.mp4", 0, "[]"},
      {"Movies/nope", 1, "[]"},
      {"Movies/a.mkv", 0, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << " files " << c.files);
    sbuf_owner out;
    // The result is 0 for the refused identifiers too, so a caller can't tell an empty folder from
    // one that could not be opened.
    ASSERT_EQ(0, listing_target(R, c.id, c.files, out.get()));
    EXPECT_EQ(c.want, text(out.get()));
    EXPECT_TRUE(parses_as_json(text(out.get())));
  }
}

namespace {

// One request on the wire; the reply text, or "(none)" when none came.
std::string ask(WireClient& c, int32_t action, const char* arg = nullptr) {
  std::string reply;
  // A null arg sends the action word alone, while "" sends a string of length 0, which the actions
  // 6 and 9 need. "(none)" is no valid JSON, so tests that parse the reply also notice a missing
  // one.
  if (!c.action(action) || (arg && !c.str(arg)) || !c.read_str(&reply)) return "(none)";
  return reply;
}

}  // namespace

TEST_F(ListingWire, ActionsSendTheBuiltDocumentsInBothByteOrders) {
  TempDir t;
  t.file("Movies/a.mkv", "a");
  t.file("Movies/.h", "h");
  t.dir("Movies/2019");
  t.dir("Empty");
  t.file("x.mp4", "clip");
  for (const char* p : {"Movies", "Empty", "x.mp4"}) ASSERT_LE(0, dova3s_add_root((t / p).c_str()));
  roots* R = roots_get();
  std::string folders = "[" + folder_rec("Movies", "Movies", true) + "," +
                        folder_rec("Empty", "Empty", false) + "," +
                        folder_rec("x.mp4", "x.mp4", false) + "]";
  // This differs from the document above in Empty alone. Folders (5) looks into the roots and
  // finds nothing there, while 6 and 9 with an empty identifier assume that a folder root has
  // contents.
  std::string roots_doc = "[" + folder_rec("Movies", "Movies", true) + "," +
                          folder_rec("Empty", "Empty", true) + "," +
                          folder_rec("x.mp4", "x.mp4", false) + "]";
  std::string files = "[" + file_rec("a.mkv", "video", ".mkv", "Movies", "Movies/a.mkv") + "," +
                      file_rec("x.mp4", "video", ".mp4", "x.mp4", "x.mp4") + "]";
  for (bool little : {false, true}) {
    SCOPED_TRACE(little ? "little" : "big");
    WireClient c = WireClient::serve_pair(R, little);
    ASSERT_FALSE(c.handshake().empty());  // decides the byte order
    EXPECT_EQ(folders, ask(c, 5));
    EXPECT_EQ(files, ask(c, 3));
    EXPECT_EQ(roots_doc, ask(c, 6, ""));
    EXPECT_EQ(roots_doc, ask(c, 9, ""));
    EXPECT_EQ("[" + file_rec("a.mkv", "video", ".mkv", "Movies", "Movies/a.mkv") + "]",
              ask(c, 6, "Movies"));
    EXPECT_EQ("[" + folder_rec("2019", "Movies/2019", false) + "]", ask(c, 9, "Movies"));
    // A refused identifier is answered like any other, so the connection goes on to the next
    // request and ends with 0.
    EXPECT_EQ("[]", ask(c, 6, "Movies/../Empty"));
    EXPECT_EQ("[]", ask(c, 9, "x.mp4"));
    c.end();
    EXPECT_EQ(0, c.served_result());
  }
}

TEST_F(ListingWire, AnAnswerLongerThanMaxStringEndsTheConnection) {
  TempDir t;
  for (int i = 0; i < 4; ++i) t.file("M/" + std::string(60, static_cast<char>('a' + i)) + ".mkv");
  ASSERT_LE(0, dova3s_add_root((t / "M").c_str()));
  roots* R = roots_get();
  sbuf_owner built;
  // Built directly first, both to have the exact text to compare and to learn its length, from
  // which the two limits are set.
  ASSERT_EQ(0, listing_target(R, "M", 1, built.get()));
  size_t len = built->n;  // about 700 bytes
  ASSERT_GT(len, 256u);

  // Exactly max_string bytes go out.
  ASSERT_EQ(0, dova3s_config("max_string", std::to_string(len).c_str()));
  {
    WireClient c = WireClient::serve_pair(R);
    EXPECT_EQ(text(built.get()), ask(c, 6, "M"));
    c.end();
    EXPECT_EQ(0, c.served_result());
  }
  // One byte more is not sent at all.
  ASSERT_EQ(0, dova3s_config("max_string", std::to_string(len - 1).c_str()));
  {
    WireClient c = WireClient::serve_pair(R);
    // Sent step by step and not through ask(), since the point here is that the connection closes
    // with no reply, and closed_by_peer() must see that itself.
    ASSERT_TRUE(c.action(ACT_OPENFOLDER));
    ASSERT_TRUE(c.str("M"));
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(-3, c.served_result());
  }
  dova3s_config("max_string", nullptr);
}

TEST_F(ListingWire, OutOfMemoryAnswersTheEmptyArrayAndGoesOn) {
  TempDir t;
  for (int i = 0; i < 60; ++i) t.file("R/file" + std::to_string(i) + ".mkv");
  ASSERT_LE(0, dova3s_add_root((t / "R").c_str()));
  WireClient c = WireClient::serve_pair(roots_get());
  {
    // The limit holds for this block. The connection was set up before it and must outlive it, so
    // that one client sees both the failure and the recovery.
    ReallocFailsFrom fail(4096);
    EXPECT_EQ("[]", ask(c, 6, "R"));
    EXPECT_EQ("[]", ask(c, 3));
  }
  std::string whole = ask(c, 6, "R");
  // The same request now gives more than 4096 bytes, which shows that the earlier "[]" came from
  // the lack of memory and not from an empty folder.
  EXPECT_GT(whole.size(), 4096u);
  EXPECT_TRUE(parses_as_json(whole));
  c.end();
  EXPECT_EQ(0, c.served_result());
}

TEST_F(ListingConcurrency, ListingsWhileTheHostChangesTheRoots) {
  TempDir t;
  for (int i = 0; i < 20; ++i) t.file("A/f" + std::to_string(i) + ".mkv");
  t.dir("A/sub");
  for (int i = 0; i < 8; ++i) t.file("B" + std::to_string(i) + "/x.mp3");
  ASSERT_LE(0, dova3s_add_root((t / "A").c_str()));
  roots* R = roots_get();
  // Failures are counted in one atomic number that all the threads share, and it is checked once
  // they have finished.
  std::atomic<int> bad{0};
  std::vector<std::thread> players;
  for (int p = 0; p < 3; ++p) {
    // The number p is copied, because the loop changes it while the threads run. An odd p makes
    // that client speak little-endian, so both orders are in use at once.
    players.emplace_back([&, p] {
      WireClient c = WireClient::serve_pair(R, p % 2 == 1);
      if (c.handshake().empty()) ++bad;
      for (int i = 0; i < 30; ++i) {
        // Which B folders are registered at a given moment is open, so the contents can't be
        // compared. What must hold is that each request gets a whole JSON document, "[]" for B3
        // included as long as it isn't there.
        for (auto [action, arg] : {std::pair<int, const char*>{5, nullptr},
                                   {3, nullptr},
                                   {6, "A"},
                                   {9, ""},
                                   {6, "B3"}}) {
          std::string doc = ask(c, action, arg);
          if (!parses_as_json(doc)) ++bad;
        }
      }
      c.end();
      if (c.served_result() != 0) ++bad;
    });
  }
  for (int i = 0; i < 8; ++i) {
    std::string b = t / ("B" + std::to_string(i));
    // EXPECT and not ASSERT: returning from here with the threads still running would destroy them
    // unjoined, and that ends the whole program.
    EXPECT_LE(0, dova3s_add_root(b.c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Even numbers are taken away again and odd ones stay, so the registry both grows and shrinks
    // while it is being read.
    if (i % 2 == 0) {
      EXPECT_EQ(0, dova3s_remove_root(b.c_str()));
    }
  }
  for (std::thread& th : players) th.join();
  EXPECT_EQ(0, bad.load());
}

// Names from old cameras and disks (Latin-1) and cut sequences are left out
// of every document, wire and host side, so that a strict parser takes the
// rest; well-formed names of every length, 4-byte characters included, stay.
TEST_F(ListingUtf8, NamesThatAreNotUtf8AreLeftOutOfEveryDocument) {
  TempDir t;
  const std::string clap = "\xf0\x9f\x8e\xac";  // U+1F3AC, four bytes
  const std::string good_file = clap + "film.mkv", good_dir = "caf\xc3\xa9";
  // Four ways to be invalid: a single Latin-1 byte, a three-byte character missing its last byte,
  // a slash written in two bytes where one is enough, and a surrogate (U+D800) put into UTF-8.
  for (const std::string& bad : {std::string("caf\xe9"), std::string("cut\xe2\x82"),
                                 std::string("over\xc0\xaf"), std::string("sur\xed\xa0\x80")}) {
    t.file("M/" + bad + ".mkv", "x");
    t.dir("M/" + bad + "dir");
    // Begins with the name of the video v.mkv, so that it would count as one of its subtitles if
    // the name were well formed.
    t.file("M/v" + bad + ".srt", "s");
  }
  t.file("M/" + good_file, "g");
  t.file("M/v.mkv", "v");
  t.file("M/v" + clap + ".srt", "sub");
  t.dir("M/" + good_dir);
  t.file("Caf\xe9/a.mkv", "hidden root");  // a root whose own name is not UTF-8
  ASSERT_EQ(0, dova3s_add_root((t / "M").c_str()));
  // The root is accepted and gets number 1; its name is refused later, when documents are built,
  // as the check of docs[1] shows.
  ASSERT_EQ(1, dova3s_add_root((t / "Caf\xe9").c_str()));
  WireClient c = WireClient::serve_pair(roots_get());
  std::string sub;
  ASSERT_TRUE(c.action(ACT_SUBTITLE) && c.str(R"({"FullName":"M/v.mkv"})") && c.read_str(&sub));
  // The checks below use positions in this list: 1 is Folders, 2 and 3 are the files and folders
  // of M, 4 is the badly named folder and 13 the host's subtitles. The name with \xe9 before "dir"
  // is written in two pieces, because a hex escape would take the d as one more digit.
  const std::string docs[] = {
      ask(c, 3),
      ask(c, 5),
      ask(c, 6, "M"),
      ask(c, 9, "M"),
      ask(c, 6,
          "M/caf\xe9"
          "dir"),
      ask(c, 6, ""),
      sub,
      dova3s_listing_json((t / "M").c_str(), "", 1),
      dova3s_listing_json((t / "M").c_str(), "", 0),
      dova3s_listing_json(t.path().c_str(), "M", 1),
      dova3s_listing_json(t.path().c_str(), "M", 0),
      dova3s_listing_json(t.path().c_str(), "M/caf\xe9.mkv", 1),
      dova3s_listing_json((t / "M").c_str(), "v.mkv", 1),
      dova3s_subtitles_json((t / "M").c_str(), R"({"Name":"v.mkv"})"),
  };
  c.end();
  EXPECT_EQ(0, c.served_result());
  for (const std::string& d : docs) {
    SCOPED_TRACE(d);
    // An empty string from a host call is no document at all and is not handed to the parser.
    if (!d.empty()) {
      EXPECT_TRUE(parses_as_json(d));
    }
    // The dot after \xe2\x82 is part of the pattern, as these two bytes may also begin a valid
    // character. The good names hold none of the four patterns: their é is \xc3\xa9, not \xe9.
    for (const char* bad : {"\xe9", "\xe2\x82.", "\xc0", "\xed"})
      EXPECT_EQ(std::string::npos, d.find(bad));
  }
  const std::string good_sub = "v" + clap + ".srt";
  // A subtitle is listed as a plain file too, with the class video, which is what .srt gets.
  EXPECT_EQ(
      in_dir_order(t / "M",
                   {{"v.mkv", file_rec("v.mkv", "video", ".mkv", "M", "M/v.mkv")},
                    {good_sub, file_rec(good_sub, "video", ".srt", "M", "M/" + good_sub)},
                    {good_file, file_rec(good_file, "video", ".mkv", "M", "M/" + good_file)}}),
      docs[2]);
  EXPECT_EQ("[" + folder_rec(good_dir, "M/" + good_dir, false) + "]", docs[3]);
  EXPECT_EQ("[" + folder_rec("M", "M", true) + "]", docs[1]);
  EXPECT_EQ("[]", docs[4]);
  EXPECT_NE(std::string::npos, sub.find("\"" + good_sub + "\""));
  // The wire and the host must agree byte for byte, even though the client names the video from
  // the root and the host by its bare name.
  EXPECT_EQ(sub, docs[13]);
}

// A root folder swapped for a link after it was registered lists nothing,
// with the kernel's read-back of the opened folder and without it.
TEST_F(ListingWire, ARootFolderSwappedForALinkListsNothing) {
  for (int readback : {1, 0}) {
    SCOPED_TRACE(readback);
    // Set before the root is added and opened, so that the whole round runs in one mode.
    plat_fd_readback_set(readback);
    TempDir t;
    t.file("Media/a.mkv", "a");
    t.file("other/canary.mkv", "canary");
    t.dir("other/canarydir/x");
    const int slot = dova3s_add_root((t / "Media").c_str());
    ASSERT_LE(0, slot);
    roots* R = roots_get();
    const sroot* root = roots_live_slot(R, slot);
    ASSERT_NE(nullptr, root);
    // The name is read from the slot and not taken to be "Media", since the second round adds
    // another root of that folder name while the first is still registered.
    const std::string name = root->name;
    // The real folder is moved aside and a link takes over its path, so the path on record still
    // works but now leads to other.
    ASSERT_EQ(0, rename((t / "Media").c_str(), (t / "Media.old").c_str()));
    t.link("Media", t / "other");
    WireClient c = WireClient::serve_pair(R);
    const std::string docs[] = {ask(c, 3),
                                ask(c, 5),
                                ask(c, 6, name.c_str()),
                                ask(c, 9, name.c_str()),
                                ask(c, 6, (name + "/canarydir").c_str()),
                                dova3s_listing_json(root->allow, "", 0)};
    c.end();
    EXPECT_EQ(0, c.served_result());
    // The word is part of the file's name and the folder's name, so one search finds either. Files
    // and Folders are tested in this way alone, because they cover the other registered roots as
    // well.
    for (const std::string& d : docs) EXPECT_EQ(std::string::npos, d.find("canary")) << d;
    EXPECT_EQ("[]", docs[2]);
    EXPECT_EQ("[]", docs[3]);
  }
  plat_fd_readback_set(1);
}

// Links in listed folders, wire and host side: a link is listed (as what
// it leads to) exactly when its canonical target lies under the root of
// the folder listed, which is when its identifier can be opened. Links
// leading out, nowhere, or into another root are left out, and nothing
// behind them is looked at. The same set of links lies at the top of the
// root (Files, OpenFolder and SubFolders of the root) and in a subfolder
// (OpenFolder, SubFolders and the host query), with the directory's entry
// types and with a status of every entry.
TEST_F(ListingWire, LinksAreListedOnlyWhenTheyStayInsideTheRoot) {
  TempDir t, outside;
  const std::string root = t.dir("L");
  t.file("L/a.mkv", "inside");
  t.file("L/Sub/s.mkv", "inside too");
  t.dir("Other");
  outside.file("o.mkv", "OUT");
  outside.file("Dir/x.mkv", "OUT");
  // A link outside that leads back in. It lets via_out.mkv below leave the root on its way and
  // still end inside, which must count as inside.
  outside.link("back.mkv", root + "/a.mkv");
  t.link("L/.hops/out_file", outside / "o.mkv");  // hidden: not listed itself
  t.link("L/.hops/out_dir", outside / "Dir");
  t.link("L/.hops/in_file", root + "/a.mkv");
  ASSERT_LE(0, dova3s_add_root(root.c_str()));
  ASSERT_LE(0, dova3s_add_root((t / "Other").c_str()));

  // Describes one link and what a listing must make of it. The target is a full host path even for
  // a relative link, which is turned into a relative one when the link is made.
  struct Link {
    const char* name;
    std::string target;
    bool relative;  // written relative to the link's folder
    int kind;       // 'f' listed as a file, 'd' listed as a folder, 0 left out
  };
  const Link kLinks[] = {
      {"in_file.mkv", root + "/a.mkv", false, 'f'},
      {"in_dir", root + "/Sub", false, 'd'},
      {"self", root, false, 'd'},  // the root itself
      {"rel_in.mkv", root + "/a.mkv", true, 'f'},
      {"chain_in.mkv", root + "/.hops/in_file", false, 'f'},
      {"via_out.mkv", outside / "back.mkv", false, 'f'},  // out and back in
      {"out_file.mkv", outside / "o.mkv", false, 0},
      {"out_dir", outside / "Dir", false, 0},
      {"rel_out.mkv", outside / "o.mkv", true, 0},
      {"chain_file.mkv", root + "/.hops/out_file", false, 0},
      {"chain_dir", root + "/.hops/out_dir", false, 0},
      {"other_root", t / "Other", false, 0},  // another root is outside this one
      {"broken.mkv", root + "/nowhere", false, 0},
      {"loop.mkv", root + "/loop.mkv", false, 0},
  };
  // The same links go into both folders, but a relative one has to be worked out for each: a.mkv
  // is "a.mkv" seen from L and "../a.mkv" seen from L/Sub.
  for (const std::string at : {"L", "L/Sub"})
    for (const Link& l : kLinks)
      t.link(at + "/" + l.name,
             l.relative ? std::filesystem::relative(l.target, t / at).string() : l.target);

  // The expected documents for the folder at id (and its host folder dir).
  auto files_of = [&](const std::string& dir, const std::string& id, const std::string& folder) {
    // Takes the wanted files from the link table and adds the one real file of each folder. id
    // must end in a slash, as the name is put straight behind it.
    std::map<std::string, std::string> recs;
    for (const Link& l : kLinks)
      if (l.kind == 'f') recs[l.name] = file_rec(l.name, "video", ".mkv", folder, id + l.name);
    if (dir == root) recs["a.mkv"] = file_rec("a.mkv", "video", ".mkv", folder, id + "a.mkv");
    if (dir != root) recs["s.mkv"] = file_rec("s.mkv", "video", ".mkv", folder, id + "s.mkv");
    return in_dir_order(dir, recs);
  };
  auto folders_of = [&](const std::string& dir, const std::string& id) {
    std::map<std::string, std::string> recs;
    // The flag is true for each of these, because in_dir leads to Sub and self to the root, and
    // both hold visible files. In L/Sub these two links are the only folders listed.
    for (const Link& l : kLinks)
      if (l.kind == 'd') recs[l.name] = folder_rec(l.name, id + l.name, true);
    if (dir == root) recs["Sub"] = folder_rec("Sub", id + "Sub", true);
    return in_dir_order(dir, recs);
  };
  const std::string sub = root + "/Sub";
  struct Doc {
    const char* what;
    std::function<std::string(WireClient&)> got;
    std::string want;
  };
  // The wanted text is built once, after the links exist, while got is a function so that each
  // round asks again. The host calls start from the root's path, so their identifiers begin with
  // "Sub/", and Folder is "L" instead of "Sub".
  const Doc docs[] = {
      {"Files", [](WireClient& c) { return ask(c, 3); }, files_of(root, "L/", "L")},
      {"OpenFolder L", [](WireClient& c) { return ask(c, 6, "L"); }, files_of(root, "L/", "L")},
      {"SubFolders L", [](WireClient& c) { return ask(c, 9, "L"); }, folders_of(root, "L/")},
      {"OpenFolder L/Sub", [](WireClient& c) { return ask(c, 6, "L/Sub"); },
       files_of(sub, "L/Sub/", "Sub")},
      {"SubFolders L/Sub", [](WireClient& c) { return ask(c, 9, "L/Sub"); },
       folders_of(sub, "L/Sub/")},
      {"host files of Sub",
       [&](WireClient&) { return std::string(dova3s_listing_json(root.c_str(), "Sub", 1)); },
       files_of(sub, "Sub/", "L")},
      {"host folders of Sub",
       [&](WireClient&) { return std::string(dova3s_listing_json(root.c_str(), "Sub", 0)); },
       folders_of(sub, "Sub/")},
  };
  for (int types_off : {0, 1}) {
    plat_dir_types_off(types_off);
    WireClient c = WireClient::serve_pair(roots_get());
    for (const Doc& d : docs) {
      SCOPED_TRACE(testing::Message() << d.what << (types_off ? ", a status of every entry" : ""));
      std::string got = d.got(c);
      EXPECT_EQ(d.want, got);
      EXPECT_TRUE(parses_as_json(got));
    }
    // Listed means openable, and left out means not.
    for (const char* at : {"L/", "L/Sub/"})
      for (const Link& l : kLinks) {
        std::string id = at + std::string(l.name);
        SCOPED_TRACE(id);
        // Starts with all bits set, so a size that was not filled in can't pass for the 0 expected
        // of a file that isn't opened.
        uint64_t size = ~uint64_t(0);
        ASSERT_TRUE(c.action(ACT_OPENFILE) && c.str(R"({"FullName":")" + id + R"("})") &&
                    c.action(ACT_SIZE) && c.read_u64(&size));
        // The files inside and outside all have contents, so size 0 means that the file was not
        // opened. An outside file that got through would show its three bytes here.
        EXPECT_EQ(l.kind == 'f', size > 0) << size;
        // The listed folders each hold at least one file, so "[]" can stand for a folder that was
        // refused. For links to files it is also the right answer, as they can't be opened as
        // folders.
        EXPECT_EQ(l.kind == 'd', ask(c, 6, id.c_str()) != "[]");
      }
    // Asked after the many refused requests above, on the same connection, to show that they
    // neither ended it nor changed the roots.
    EXPECT_EQ("[" + folder_rec("L", "L", true) + "," + folder_rec("Other", "Other", false) + "]",
              ask(c, 5));
    c.end();
    EXPECT_EQ(0, c.served_result());
  }
  // Puts the use of entry types back on for whatever runs next in this process.
  plat_dir_types_off(0);
}
