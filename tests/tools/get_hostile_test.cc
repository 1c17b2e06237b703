// dova3s-get against a server scripted to mislead it, and local paths set to
// trap it: nothing it did not write is replaced, and no result is claimed
// that is not the server's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fake_server.h"
#include "fixture.h"
#include "pattern.h"
#include "tool_run.h"

namespace fs = std::filesystem;

namespace {

// Serves both as the content the server sends and as the expected result, so a saved file can be
// compared byte for byte.
const std::string kRemote = pattern(100000, 5);

// The remote bytes with a few of them different: a part written before the
// server's file was rewritten in place.
std::string altered(size_t len, size_t at) {
  std::string s = kRemote.substr(0, len);
  // The length stays len as long as at + 4 does not pass it: altered(60000, 50000) changes bytes
  // 50000 to 50003 only.
  s.replace(at, 4, "XXXX");
  return s;
}

bool is_fifo(const std::string& p) {
  struct stat st;
  // lstat looks at the entry itself, so a link to a pipe does not count. Nothing is opened, which
  // matters because opening a pipe to read blocks until a writer comes.
  return lstat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// One row of the table: what the server says, what already lies in the local folder, the command
// line, and the exit status, message and files expected afterwards. The three functions run in the
// order script, before, check, with the tool run between the last two.
struct Case {
  const char* name;
  std::function<void(FakeScript*)> script;
  std::function<void(TempDir&)> before;  // the local files, under "work"
  std::vector<std::string> args;         // after the host
  int rc;
  const char* says;  // in standard error
  std::function<void(const std::string& work)> check;
};

// For rows that need no change to the default script, or no local files.
void nothing(FakeScript*) {}
void none(TempDir&) {}

}  // namespace

// Each row runs the real tool against its own server and folder, then checks exit status, message
// and files. A row thus proves both that the tool reported the trap and that the local files are
// as they should be.
TEST(GetHostile, EachTrapEndsInTheServersBytesOrAMessageAndNothingElseIsReplaced) {
  const std::string sub_one = "b25l", sub_two = "dHdv";  // "one", "two"
  const Case kCases[] = {
      {"subs keeps a local file named like the subtitle",
       [](FakeScript* s) { s->subtitles = R"([{"Name":"v.mkv","Base64":"c3Vi"}])"; },
       [](TempDir& t) { t.file("work/v.mkv", "the video"); },
       {"subs", "X/v.mkv"},
       1,
       "kept the existing v.mkv",
       [](const std::string& w) { EXPECT_EQ("the video", read_all(w + "/v.mkv")); }},
      {"subs never writes a kept part",
       [](FakeScript* s) { s->subtitles = R"([{"Name":"v.mkv.part","Base64":"c3Vi"}])"; },
       [](TempDir& t) { t.file("work/v.mkv.part", "half"); },
       {"subs", "X/v.mkv"},
       0,
       "saved",
       [](const std::string& w) {
         // The server's name is the one a partial download of v.mkv would use. The subtitle lands
         // under that name with an underscore added, and the half file keeps its bytes.
         EXPECT_EQ("half", read_all(w + "/v.mkv.part"));
         EXPECT_EQ("sub", read_all(w + "/v.mkv.part_"));
       }},
      {"two subtitles of one name both stay",
       [&](FakeScript* s) {
         // Both entries carry the same name but different contents, so a lost or overwritten one
         // shows up in the check.
         s->subtitles = "[{\"Name\":\"a.srt\",\"Base64\":\"" + sub_one +
                        "\"},{\"Name\":\"a.srt\",\"Base64\":\"" + sub_two + "\"}]";
       },
       none,
       {"subs", "X/v.mkv"},
       0,
       "saved a.2.srt",
       [](const std::string& w) {
         EXPECT_EQ("one", read_all(w + "/a.srt"));
         // The number goes before the extension, so the second a.srt becomes a.2.srt.
         EXPECT_EQ("two", read_all(w + "/a.2.srt"));
       }},
      {"--force replaces an older file, never one of the same run",
       [&](FakeScript* s) {
         s->subtitles = "[{\"Name\":\"a.srt\",\"Base64\":\"" + sub_one +
                        "\"},{\"Name\":\"a.srt\",\"Base64\":\"" + sub_two + "\"}]";
       },
       [](TempDir& t) { t.file("work/a.srt", "old"); },
       {"subs", "X/v.mkv", "--force"},
       0,
       "saved a.srt",
       [](const std::string& w) {
         // The old a.srt gives way to the first subtitle, but the second must not replace the
         // first even under --force, and takes the numbered name.
         EXPECT_EQ("one", read_all(w + "/a.srt"));
         EXPECT_EQ("two", read_all(w + "/a.2.srt"));
       }},
      {"-C refuses a part that the remote file no longer matches",
       nothing,
       [](TempDir& t) { t.file("work/v.mkv.part", altered(60000, 50000)); },
       {"get", "X/v.mkv", "-C"},
       1,
       "the remote file changed",
       [](const std::string& w) {
         // The part keeps its altered bytes, and no v.mkv appears: a refused continuation must not
         // pass for a finished download.
         EXPECT_EQ(altered(60000, 50000), read_all(w + "/v.mkv.part"));
         EXPECT_FALSE(fs::exists(w + "/v.mkv"));
       }},
      {"... and a short one, compared whole",
       nothing,
       [](TempDir& t) { t.file("work/v.mkv.part", altered(100, 0)); },
       {"get", "X/v.mkv", "-C"},
       1,
       "the remote file changed",
       [](const std::string& w) { EXPECT_FALSE(fs::exists(w + "/v.mkv")); }},
      {"... and NAME itself, which keeps its name",
       nothing,
       [](TempDir& t) { t.file("work/v.mkv", altered(70000, 69000)); },
       {"get", "X/v.mkv", "-C"},
       1,
       "the remote file changed",
       [](const std::string& w) {
         // Here the unfinished file has the final name. A refusal must leave it there, not moved
         // to v.mkv.part.
         EXPECT_EQ(altered(70000, 69000), read_all(w + "/v.mkv"));
         EXPECT_FALSE(fs::exists(w + "/v.mkv.part"));
       }},
      {"... and NAME complete already",
       nothing,
       [](TempDir& t) { t.file("work/v.mkv", altered(100000, 99990)); },
       {"get", "X/v.mkv", "-C"},
       1,
       "the remote file changed",
       [](const std::string& w) { EXPECT_EQ(altered(100000, 99990), read_all(w + "/v.mkv")); }},
      {"-C continues a part that matches",
       nothing,
       [](TempDir& t) { t.file("work/v.mkv.part", kRemote.substr(0, 70000)); },
       {"get", "X/v.mkv", "-C"},
       0,
       "continued from byte 70000",
       [](const std::string& w) { EXPECT_TRUE(read_all(w + "/v.mkv") == kRemote); }},
      {"an empty answer keeps the local file",
       [](FakeScript* s) { s->content.clear(); },
       [](TempDir& t) { t.file("work/v.mkv", "precious"); },
       {"get", "X/v.mkv"},
       1,
       "may have refused it; kept the existing v.mkv",
       [](const std::string& w) { EXPECT_EQ("precious", read_all(w + "/v.mkv")); }},
      {"... and the local part",
       [](FakeScript* s) { s->content.clear(); },
       [](TempDir& t) { t.file("work/v.mkv.part", "half"); },
       {"get", "X/v.mkv"},
       1,
       "kept the existing v.mkv.part",
       [](const std::string& w) {
         // The user's half file survives an empty answer, and no empty v.mkv is left to look like
         // a result.
         EXPECT_EQ("half", read_all(w + "/v.mkv.part"));
         EXPECT_FALSE(fs::exists(w + "/v.mkv"));
       }},
      {"... and with no local file writes the empty one and says why",
       [](FakeScript* s) { s->content.clear(); },
       none,
       {"get", "X/v.mkv"},
       0,
       "or the server could not open it",
       [](const std::string& w) {
         // ASSERT stops the check here if the file is missing, since file_size would throw on it.
         ASSERT_TRUE(fs::exists(w + "/v.mkv"));
         EXPECT_EQ(0u, fs::file_size(w + "/v.mkv"));
       }},
      {"a link at the output path into a pipe is refused",
       nothing,
       [](TempDir& t) {
         // An ASSERT in this lambda leaves only the lambda. If mkfifo fails, the failure is
         // recorded but the tool still runs.
         ASSERT_EQ(0, mkfifo((t / "work/fifo").c_str(), 0644));
         t.link("work/v.mkv", t / "work/fifo");
       },
       {"get", "X/v.mkv"},
       1,
       "v.mkv is not a regular file",
       [](const std::string& w) { EXPECT_TRUE(is_fifo(w + "/fifo")); }},
      {"a link to another file is refused, the file untouched",
       nothing,
       [](TempDir& t) {
         // Writing through the link would destroy mine.txt, a file the command line never named.
         t.file("work/mine.txt", "mine");
         t.link("work/v.mkv", t / "work/mine.txt");
       },
       {"get", "X/v.mkv"},
       1,
       "not a regular file",
       [](const std::string& w) {
         // Two things must hold: the target keeps its text, and the link itself has not been
         // swapped for a regular file.
         EXPECT_EQ("mine", read_all(w + "/mine.txt"));
         EXPECT_TRUE(fs::is_symlink(w + "/v.mkv"));
       }},
      {"a pipe named with -o is refused",
       nothing,
       [](TempDir& t) { ASSERT_EQ(0, mkfifo((t / "work/fifo").c_str(), 0644)); },
       {"get", "X/v.mkv", "-o", "fifo"},
       1,
       "fifo is not a regular file",
       [](const std::string& w) { EXPECT_TRUE(is_fifo(w + "/fifo")); }},
      {"a part that is a pipe is refused, not waited on",
       nothing,
       [](TempDir& t) { ASSERT_EQ(0, mkfifo((t / "work/v.mkv.part").c_str(), 0644)); },
       {"get", "X/v.mkv"},
       1,
       "v.mkv.part is not a regular file",
       [](const std::string& w) { EXPECT_FALSE(fs::exists(w + "/v.mkv")); }},
      {"a name of 300 bytes is saved, cut so that its part fits",
       [](FakeScript* s) {
         // 296 letters and ".mkv" make 300 bytes. The name comes from the listing, while FullName
         // still matches the path asked for.
         s->open_folder["X"] =
             "[{\"Name\":\"" + std::string(296, 'n') + ".mkv\",\"FullName\":\"X/v.mkv\"}]";
       },
       none,
       {"get", "X/v.mkv"},
       0,
       "saved",
       [](const std::string& w) {
         // 250 bytes plus ".part" make 255, the usual Linux limit for one file name. The cut takes
         // the extension with it. Comparing inside EXPECT_TRUE keeps a mismatch from printing
         // 100000 bytes.
         EXPECT_TRUE(read_all(w + "/" + std::string(250, 'n')) == kRemote);
       }},
      {"C1 controls become _ in the file name and ? on the terminal",
       [](FakeScript* s) { s->subtitles = R"([{"Name":"a\u009b2Jb.srt","Base64":"c3Vi"}])"; },
       none,
       {"subs", "X/v.mkv"},
       0,
       "saved a_2Jb.srt",
       [](const std::string& w) { EXPECT_EQ("sub", read_all(w + "/a_2Jb.srt")); }},
      {"a handshake trickled a byte at a time ends at --timeout",
       [](FakeScript* s) { s->trickle_ms = 150; },
       none,
       {"ls", "--timeout", "1"},
       1,
       "too slowly",
       [](const std::string&) {}},
  };
  for (const Case& k : kCases) {
    // Names the row in any failure below, as all rows share the same assertions.
    SCOPED_TRACE(k.name);
    FakeScript s;
    // The defaults come first so that a row's script can replace them, as the 300-byte name does
    // with the listing of X. The script must run before the server is built from s.
    s.open_folder["X"] = R"([{"Name":"v.mkv","FullName":"X/v.mkv"}])";
    s.content = kRemote;
    k.script(&s);
    FakeServer f(s);
    TempDir t;
    // The folder exists even for rows that put nothing in it, because the tool is started there
    // and fails to start without it.
    const std::string work = t.dir("work");
    k.before(t);
    std::vector<std::string> args = {"127.0.0.1:" + std::to_string(f.port())};
    args.insert(args.end(), k.args.begin(), k.args.end());
    // A tool that blocks, say on a pipe, is killed after run_tool's default 60 s and fails the row
    // instead of stalling the suite.
    ToolResult r = run_tool(DOVA3S_GET, work, args);
    EXPECT_EQ(k.rc, r.rc) << r.err;
    // Only part of the message is required, so says may be any fragment of standard error.
    EXPECT_NE(std::string::npos, r.err.find(k.says)) << r.err;
    // C2 9B is U+009B in UTF-8, the character the subtitle row sends as an escape in its JSON
    // name. It is checked for every row.
    EXPECT_EQ(std::string::npos, r.err.find("\xc2\x9b")) << "a C1 control reached the terminal";
    k.check(work);
  }
}
