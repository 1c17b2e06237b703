/*
 * Checks the JSON list of subtitle records built for a video, first by calling subtitle_document
 * directly and then by asking for it over a served connection. The direct tests confine the search
 * with a root path or the live roots and compare the return code and text. The wire tests add
 * roots, serve one end of a pair, send a JSON argument and compare the reply, or expect the
 * connection to close. Roots and limits are set through global calls, so each must be in place
 * before the request that depends on it.
 */
#include "subtitle.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "dova3s/dova3s.h"
#include "fixture.h"
#include "fresh_state.h"
#include "json_check.h"
#include "registry.h"
#include "sbuf.h"
#include "wire_client.h"

namespace {

// The text is kept whatever rc says, so a test that expects success has to look at rc as well.
struct Doc {
  int rc;
  std::string text;
};

// Runs one query and copies the result out, since the buffer is local to this call. The copy goes
// by the stored length, not by a terminating zero. Each success must also parse as JSON, so every
// caller gets that check without asking; a failed call skips it.
Doc document(const std::string& host, const char* stem_src = nullptr, roots* R = nullptr,
             const char* root_path = nullptr, size_t max_doc = 1 << 20) {
  sbuf_owner doc;
  int rc = subtitle_document(host.c_str(), stem_src, R, root_path, max_doc, doc.get());
  Doc d{rc, std::string(sb_text(doc.get()), doc->n)};
  if (rc == 0) {
    EXPECT_TRUE(parses_as_json(d.text)) << d.text.substr(0, 200);
  }
  return d;
}

}  // namespace

using Subtitles = FreshTest;
using SubtitleWire = FreshTest;

TEST_F(Subtitles, StemExtensionAndTypeDecideWhichFilesAreListed) {
  FilmFolder f;
  Doc d = document(f.video, nullptr, nullptr, f.dir.c_str());
  ASSERT_EQ(0, d.rc);
  EXPECT_EQ(f.want(), d.text);
  // A differing stem source wins over the video's own name.
  d = document(f.video, "Other.mkv", nullptr, f.dir.c_str());
  EXPECT_EQ("[" + subtitle_rec("Other.srt", "text of Other.srt") + "]", d.text);
}

TEST_F(Subtitles, StemsFromNamesWithoutAStemOrSeparator) {
  TempDir t;
  t.file("V/.mkv", "v");
  t.file("V/a.srt", "a");
  t.file("V/b.vtt", "");
  // Quotes and a backslash are legal in a file name but must be escaped in JSON, hence the doubled
  // escapes in the expected record.
  t.file("V/q \"x\" \\y.ass", "q");
  // Its extension keeps it out of the list even though the empty stem matches every name.
  t.file("V/notes.doc", "n");
  // The stem of ".mkv" is empty: every subtitle file of the folder.
  Doc d = document(t / "V/.mkv", nullptr, nullptr, t.path().c_str());
  ASSERT_EQ(0, d.rc);
  EXPECT_EQ(
      in_dir_order(t / "V", {{"a.srt", subtitle_rec("a.srt", "a")},
                             {"b.vtt", subtitle_rec("b.vtt", "")},  // empty file, empty text
                             {"q \"x\" \\y.ass", subtitle_rec("q \\\"x\\\" \\\\y.ass", "q")}}),
      d.text);
  EXPECT_EQ("[]", document("Film.mkv").text);  // no folder at all
}

TEST_F(Subtitles, SizeLimitIsInclusive) {
  ASSERT_EQ(0, dova3s_config("sub_max_bytes", "1024"));
  TempDir t;
  // One byte apart around the limit of 1024: the first file is listed, the second is left out
  // whole rather than cut to fit.
  std::string at(1024, 'a'), over(1025, 'o');
  std::string video = t.file("F/v.mkv");
  t.file("F/v.at.srt", at);
  t.file("F/v.over.srt", over);
  EXPECT_EQ("[" + subtitle_rec("v.at.srt", at) + "]",
            document(video, nullptr, nullptr, t.path().c_str()).text);
  // The same two files are now both listed, which shows that only the size limit kept the larger
  // one out.
  ASSERT_EQ(0, dova3s_config("sub_max_bytes", "2048"));
  EXPECT_EQ(in_dir_order(t / "F", {{"v.at.srt", subtitle_rec("v.at.srt", at)},
                                   {"v.over.srt", subtitle_rec("v.over.srt", over)}}),
            document(video, nullptr, nullptr, t.path().c_str()).text);
}

TEST_F(Subtitles, LinksCountOnlyWhereTheyReallyLead) {
  TempDir t, outside;
  std::string secret = outside.file("secret.srt", "not shared");
  // Outside the video's folder but inside Shared, so whether a link to it counts depends on which
  // root is in force.
  t.file("Shared/elsewhere/real.srt", "inside");
  std::string video = t.file("Shared/Movies/v.mkv");
  t.link("Shared/Movies/v.out.srt", secret);
  t.link("Shared/Movies/v.in.srt", t / "Shared/elsewhere/real.srt");
  t.file("Shared/Movies/v.srt", "beside");
  std::map<std::string, std::string> inside = {
      {"v.in.srt", subtitle_rec("v.in.srt", "inside")},  // under the link's own name
      {"v.srt", subtitle_rec("v.srt", "beside")},
  };
  // Host query: confined to its root_path.
  EXPECT_EQ(in_dir_order(t / "Shared/Movies", inside),
            document(video, nullptr, nullptr, (t / "Shared").c_str()).text);

  // Wire: confined to the live roots. A single-file root still gets the
  // files beside it, but not what a link there points to.
  ASSERT_EQ(0, dova3s_add_root((t / "Shared").c_str()));
  std::string single = outside.file("solo/s.mkv");
  outside.file("solo/s.srt", "solo sub");
  outside.link("solo/s.link.srt", secret);
  ASSERT_EQ(1, dova3s_add_root(single.c_str()));
  // Fetched once and still used after the roots change below, so the later queries must see the
  // current set through the same pointer.
  roots* R = roots_get();
  EXPECT_EQ(in_dir_order(t / "Shared/Movies", inside), document(video, nullptr, R).text);
  EXPECT_EQ("[" + subtitle_rec("s.srt", "solo sub") + "]", document(single, nullptr, R).text);
  // Once the root is gone, a link into it no longer counts.
  ASSERT_EQ(0, dova3s_remove_root((t / "Shared").c_str()));
  // The new root gets 2, not the 0 that was just given up. It covers only Movies, so v.in.srt,
  // which leads to Shared/elsewhere, now points outside and drops out.
  ASSERT_EQ(2, dova3s_add_root((t / "Shared/Movies").c_str()));
  EXPECT_EQ("[" + subtitle_rec("v.srt", "beside") + "]", document(video, nullptr, R).text);
}

TEST_F(Subtitles, DocumentsPastTheLimitOrOutOfMemoryAreNotHandedOut) {
  TempDir t;
  std::string video = t.file("F/v.mkv");
  t.file("F/v.srt", std::string(3000, 's'));
  t.file("F/v2.srt", std::string(3000, 't'));
  const char* in = t.path().c_str();
  Doc whole = document(video, nullptr, nullptr, in);
  ASSERT_EQ(0, whole.rc);
  // Each 3000-byte file becomes 4000 characters of Base64, so two records with their JSON around
  // them must pass 8000.
  ASSERT_GT(whole.text.size(), 8000u);
  // Exactly the length of the document fits; one byte less does not.
  EXPECT_EQ(0, document(video, nullptr, nullptr, in, whole.text.size()).rc);
  EXPECT_EQ(-6, document(video, nullptr, nullptr, in, whole.text.size() - 1).rc);
  EXPECT_EQ(-6, document(video, nullptr, nullptr, in, 100).rc);
  // The length limit is back at its default of 1 MiB, so the failure can only come from memory. A
  // document of over 8000 bytes has to grow past 4096, and the result is -1 rather than the -6 of
  // a limit.
  ReallocFailsFrom fail(4096);
  EXPECT_EQ(-1, document(video, nullptr, nullptr, in).rc);
}

namespace {

// Returns "(none)" when a send fails or no reply can be read, which cannot be mistaken for "[]",
// the answer that lists no subtitles.
std::string ask_subtitle(WireClient& c, const std::string& arg) {
  std::string reply;
  if (!c.action(ACT_SUBTITLE) || !c.str(arg) || !c.read_str(&reply)) return "(none)";
  return reply;
}

}  // namespace

TEST_F(SubtitleWire, RecordsFromAListingFindTheirSubtitles) {
  FilmFolder f;
  ASSERT_EQ(0, dova3s_add_root(f.dir.c_str()));
  std::string want = f.want();
  // The whole exchange runs once in each byte order and must give the same records.
  for (bool little : {false, true}) {
    SCOPED_TRACE(little ? "little" : "big");
    WireClient c = WireClient::serve_pair(roots_get(), little);
    ASSERT_FALSE(c.handshake().empty());
    EXPECT_EQ(want, ask_subtitle(c, R"({"Name":"Film.mkv","ContentType":"video","FileType":".mkv",)"
                                    R"("Folder":"Movies","FullName":"Movies/Film.mkv"})"));
    EXPECT_EQ(want, ask_subtitle(c, R"({"FullName":"Movies/Film.mkv"})"));  // stem from the file
    EXPECT_EQ(want, ask_subtitle(c, R"({"FullName":"Movies/Film.mkv","Name":""})"));
    // A differing "Name" supplies the stem.
    EXPECT_EQ("[" + subtitle_rec("Other.srt", "text of Other.srt") + "]",
              ask_subtitle(c, R"({"FullName":"Movies/Film.mkv","Name":"Other.avi"})"));
    c.end();
    EXPECT_EQ(0, c.served_result());
  }
}

TEST_F(SubtitleWire, ArgumentsThatNameNoFileEndTheConnectionSilently) {
  TempDir t;
  t.file("M/v.mkv");
  ASSERT_EQ(0, dova3s_add_root((t / "M").c_str()));
  // The last argument would lead to the existing v.mkv if ".." were folded away, yet it is refused
  // like a missing file. Each argument ends its connection, so the loop serves a new one every
  // time.
  for (const char* arg : {"not json", R"({"Folder":"M"})", R"({"FullName":"M/missing.mkv"})",
                          R"({"FullName":"M/../M/v.mkv"})"}) {
    SCOPED_TRACE(arg);
    WireClient c = WireClient::serve_pair(roots_get());
    ASSERT_TRUE(c.action(ACT_SUBTITLE));
    ASSERT_TRUE(c.str(arg));
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(-3, c.served_result());
  }
}

TEST_F(SubtitleWire, ADocumentPastMaxStringIsNotSent) {
  TempDir t;
  t.file("M/v.mkv");
  t.file("M/v.srt", std::string(3000, 's'));  // 4000 bytes of Base64
  ASSERT_EQ(0, dova3s_add_root((t / "M").c_str()));
  const std::string arg = R"({"FullName":"M/v.mkv"})";
  // The Base64 text alone takes all 4000 bytes, so the JSON around it pushes the document over.
  // The connection closes instead of sending a shortened list.
  ASSERT_EQ(0, dova3s_config("max_string", "4000"));
  {
    WireClient c = WireClient::serve_pair(roots_get());
    ASSERT_TRUE(c.action(ACT_SUBTITLE));
    ASSERT_TRUE(c.str(arg));
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(-3, c.served_result());
  }
  ASSERT_EQ(0, dova3s_config("max_string", "8000"));
  WireClient c = WireClient::serve_pair(roots_get());
  EXPECT_EQ("[" + subtitle_rec("v.srt", std::string(3000, 's')) + "]", ask_subtitle(c, arg));
  {
    // Unlike a document over the limit, running out of memory does not cost the connection: the
    // reply is "[]" and the later end still gives 0.
    ReallocFailsFrom fail(4096);  // out of memory: the empty answer
    EXPECT_EQ("[]", ask_subtitle(c, arg));
  }
  c.end();
  EXPECT_EQ(0, c.served_result());
  dova3s_config("max_string", nullptr);
}

TEST_F(SubtitleWire, OnlySharedFilesAreEverSent) {
  PrivateBeside f;
  ASSERT_EQ(0, dova3s_add_root(f.movies.c_str()));
  ASSERT_EQ(1, dova3s_add_root(f.single.c_str()));
  const std::string movie_sub = "[" + subtitle_rec("film.srt", "movie sub") + "]";
  const std::string single_sub = "[" + subtitle_rec("film.en.srt", "single sub") + "]";
  // A "Name" of ".x" has an empty stem, which would match every subtitle in a folder. Beside the
  // single-file root it still yields just film.en.srt, while "other.mp4" matches nothing there and
  // gives "[]".
  const struct {
    const char* arg;
    std::string want;
  } cases[] = {
      {R"({"Name":"."})", "[]"},  // the root folder itself
      {R"({"Name":"../Movies"})", "[]"},
      {R"({"Folder":"x","Name":"./"})", "[]"},
      // The player's stem does not widen what lies beside a file root.
      {R"({"FullName":"film.mp4","Name":".x"})", single_sub},
      {R"({"FullName":"film.mp4","Name":"other.mp4"})", "[]"},
      {R"({"FullName":"film.mp4"})", single_sub},
      {R"({"Name":"film.mp4"})", single_sub},
      {R"({"FullName":"Movies/film.mkv"})", movie_sub},
      {R"({"FullName":"Movies/film.mkv","Name":".x"})", movie_sub},
  };
  // One connection carries all the cases, so an empty answer must leave it usable for the next
  // request.
  WireClient c = WireClient::serve_pair(roots_get());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.arg);
    std::string got = ask_subtitle(c, k.arg);
    EXPECT_EQ(k.want, got);
    f.expect_clean(got);
  }
  c.end();
  EXPECT_EQ(0, c.served_result());
}

// Entries that are skipped anyway (a link leading out of the roots) never
// count against the length limit; entries that would be sent still do.
TEST_F(SubtitleWire, OnlyEntriesThatWillBeSentCountAgainstTheLimit) {
  TempDir t, outside;
  // As Base64 this would be 8000 characters, twice the limit set below. Were it counted before the
  // link is rejected, the small record would be lost with it.
  outside.file("big.srt", std::string(6000, 'b'));
  t.file("M/v.mkv");
  t.file("M/v.srt", "small");
  t.link("M/v.out.srt", outside / "big.srt");
  ASSERT_EQ(0, dova3s_add_root((t / "M").c_str()));
  ASSERT_EQ(0, dova3s_config("max_string", "4000"));
  WireClient c = WireClient::serve_pair(roots_get());
  EXPECT_EQ("[" + subtitle_rec("v.srt", "small") + "]",
            ask_subtitle(c, R"({"FullName":"M/v.mkv"})"));
  c.end();
  EXPECT_EQ(0, c.served_result());
  dova3s_config("max_string", nullptr);
}
