#include <gtest/gtest.h>

#include <map>
#include <string>

#include "alloc_fail.h"
#include "dova3s/dova3s.h"
#include "fixture.h"
#include "fresh_state.h"
#include "json_check.h"
#include "registry.h"
#include "result_buffer.h"
#include "sbuf.h"
#include "session.h"
#include "wire_client.h"

namespace {

std::string b64(const std::string& s) {
  sbuf_owner b;
  base64_put(b.get(), reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return sb_text(b.get());
}

std::string entry(const std::string& json_name, const std::string& content) {
  return "{\"Name\":\"" + json_name + "\",\"Base64\":\"" + b64(content) + "\"}";
}

struct Doc {
  int rc;
  std::string text;
};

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

// The folder of the stem example: what matches Film and what does not.
struct FilmFolder {
  TempDir t;
  std::string dir, video;
  FilmFolder() {
    dir = t.dir("Movies");
    video = t.file("Movies/Film.mkv", "video bytes");
    for (const char* n : {"Film.srt", "Film.en.ass", "film.srt", "Other.srt", "Film.srt.bak",
                          "Film.jpg", "MyFilm.srt", "Film2.vtt", "Film.SRT"})
      t.file(std::string("Movies/") + n, std::string("text of ") + n);
    t.dir("Movies/Film.sub");
  }
  std::string want() const {
    std::map<std::string, std::string> m;
    for (const char* n : {"Film.srt", "Film.en.ass", "MyFilm.srt", "Film2.vtt", "Film.SRT"})
      m[n] = entry(n, std::string("text of ") + n);
    return in_dir_order(dir, m);
  }
};

}  // namespace

using Subtitles = FreshTest;
using SubtitlesHost = FreshTest;
using SubtitleWire = FreshTest;

TEST_F(Subtitles, StemExtensionAndTypeDecideWhichFilesAreListed) {
  FilmFolder f;
  Doc d = document(f.video, nullptr, nullptr, f.dir.c_str());
  ASSERT_EQ(0, d.rc);
  EXPECT_EQ(f.want(), d.text);
  // A differing stem source wins over the video's own name.
  d = document(f.video, "Other.mkv", nullptr, f.dir.c_str());
  EXPECT_EQ("[" + entry("Other.srt", "text of Other.srt") + "]", d.text);
}

TEST_F(Subtitles, StemsFromNamesWithoutAStemOrSeparator) {
  TempDir t;
  t.file("V/.mkv", "v");
  t.file("V/a.srt", "a");
  t.file("V/b.vtt", "");
  t.file("V/q \"x\" \\y.ass", "q");
  t.file("V/notes.doc", "n");
  // The stem of ".mkv" is empty: every subtitle file of the folder.
  Doc d = document(t / "V/.mkv", nullptr, nullptr, t.path().c_str());
  ASSERT_EQ(0, d.rc);
  EXPECT_EQ(in_dir_order(t / "V", {{"a.srt", entry("a.srt", "a")},
                                   {"b.vtt", entry("b.vtt", "")},  // empty file, empty text
                                   {"q \"x\" \\y.ass", entry("q \\\"x\\\" \\\\y.ass", "q")}}),
            d.text);
  EXPECT_EQ("[]", document("Film.mkv").text);  // no folder at all
}

TEST_F(Subtitles, SizeLimitIsInclusive) {
  ASSERT_EQ(0, dova3s_config("sub_max_bytes", "1024"));
  TempDir t;
  std::string at(1024, 'a'), over(1025, 'o');
  std::string video = t.file("F/v.mkv");
  t.file("F/v.at.srt", at);
  t.file("F/v.over.srt", over);
  EXPECT_EQ("[" + entry("v.at.srt", at) + "]",
            document(video, nullptr, nullptr, t.path().c_str()).text);
  ASSERT_EQ(0, dova3s_config("sub_max_bytes", "2048"));
  EXPECT_EQ(in_dir_order(t / "F", {{"v.at.srt", entry("v.at.srt", at)},
                                   {"v.over.srt", entry("v.over.srt", over)}}),
            document(video, nullptr, nullptr, t.path().c_str()).text);
}

TEST_F(Subtitles, LinksCountOnlyWhereTheyReallyLead) {
  TempDir t, outside;
  std::string secret = outside.file("secret.srt", "not shared");
  t.file("Shared/elsewhere/real.srt", "inside");
  std::string video = t.file("Shared/Movies/v.mkv");
  t.link("Shared/Movies/v.out.srt", secret);
  t.link("Shared/Movies/v.in.srt", t / "Shared/elsewhere/real.srt");
  t.file("Shared/Movies/v.srt", "beside");
  std::map<std::string, std::string> inside = {
      {"v.in.srt", entry("v.in.srt", "inside")},  // under the link's own name
      {"v.srt", entry("v.srt", "beside")},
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
  roots* R = roots_get();
  EXPECT_EQ(in_dir_order(t / "Shared/Movies", inside), document(video, nullptr, R).text);
  EXPECT_EQ("[" + entry("s.srt", "solo sub") + "]", document(single, nullptr, R).text);
  // Once the root is gone, a link into it no longer counts.
  ASSERT_EQ(0, dova3s_remove_root((t / "Shared").c_str()));
  ASSERT_EQ(2, dova3s_add_root((t / "Shared/Movies").c_str()));
  EXPECT_EQ("[" + entry("v.srt", "beside") + "]", document(video, nullptr, R).text);
}

TEST_F(Subtitles, DocumentsPastTheLimitOrOutOfMemoryAreNotHandedOut) {
  TempDir t;
  std::string video = t.file("F/v.mkv");
  t.file("F/v.srt", std::string(3000, 's'));
  t.file("F/v2.srt", std::string(3000, 't'));
  Doc whole = document(video);
  ASSERT_EQ(0, whole.rc);
  // Exactly the length of the document fits; one byte less does not.
  EXPECT_EQ(0, document(video, nullptr, nullptr, nullptr, whole.text.size()).rc);
  EXPECT_EQ(-6, document(video, nullptr, nullptr, nullptr, whole.text.size() - 1).rc);
  EXPECT_EQ(-6, document(video, nullptr, nullptr, nullptr, 100).rc);
  ReallocFailsFrom fail(4096);
  EXPECT_EQ(-1, document(video).rc);
}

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

TEST_F(SubtitlesHost, FindsTheVideoUnderRootPathByEveryRule) {
  FilmFolder f;
  std::string want = f.want();
  std::string movies = f.dir;
  for (const char* arg :
       {R"({"FullName":"Movies/Film.mkv"})", R"({"FullName":"Film.mkv"})", R"({"Name":"Film.mkv"})",
        // The host query always takes the stem from the file found.
        R"({"FullName":"Film.mkv","Name":"Other.mkv"})"}) {
    SCOPED_TRACE(arg);
    dova3s_config("no_such_key", "");
    EXPECT_EQ(want, std::string(dova3s_subtitles_json(movies.c_str(), arg)));
    EXPECT_EQ(0, dova3s_last_code());
    EXPECT_STREQ("ok", dova3s_last_error());
  }
  // "Folder" relative to a root_path one level up.
  EXPECT_EQ(want, std::string(dova3s_subtitles_json(f.t.path().c_str(),
                                                    R"({"Folder":"Movies","Name":"Film.mkv"})")));
}

TEST_F(SubtitlesHost, RefusalsAndTheirMessages) {
  TempDir t, outside;
  std::string root = t.dir("Movies");
  t.file("Movies/v.mkv");
  t.dir("Movies/Sub");
  outside.file("x.mkv");
  t.link("Movies/out.mkv", outside / "x.mkv");
  // "Name" is not checked for ".." when a "Folder" is given.
  std::string up;
  for (int i = 0; i < 20; ++i) up += "../";
  std::string folder_name =
      R"({"Folder":"Sub","Name":")" + up + outside.path().substr(1) + "/x.mkv\"}";
  struct Case {
    std::string root;
    const char* json;
    int code;
    const char* msg;
  };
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
  const char* kept = result_buffer();
  t.file("M/v.srt", std::string(200000, 'x'));  // 266668 bytes of Base64
  EXPECT_STREQ("", dova3s_subtitles_json(root.c_str(), R"({"Name":"v.mkv"})"));
  EXPECT_EQ(-6, dova3s_last_code());
  EXPECT_NE(nullptr, strstr(dova3s_last_error(), "too long for the result buffer"));
  EXPECT_STREQ("[]", kept);

  ReallocFailsFrom fail(4096);
  t.file("M/v.srt", std::string(5000, 'x'));
  EXPECT_STREQ("", dova3s_subtitles_json(root.c_str(), R"({"Name":"v.mkv"})"));
  EXPECT_EQ(-5, dova3s_last_code());
  EXPECT_STREQ("out of memory", dova3s_last_error());
}

namespace {

std::string ask_subtitle(WireClient& c, const std::string& arg) {
  std::string reply;
  if (!c.action(8) || !c.str(arg) || !c.read_str(&reply)) return "(none)";
  return reply;
}

}  // namespace

TEST_F(SubtitleWire, RecordsFromAListingFindTheirSubtitles) {
  FilmFolder f;
  ASSERT_EQ(0, dova3s_add_root(f.dir.c_str()));
  std::string want = f.want();
  for (bool little : {false, true}) {
    SCOPED_TRACE(little ? "little" : "big");
    WireClient c = WireClient::serve_pair(roots_get(), little);
    ASSERT_FALSE(c.handshake().empty());
    EXPECT_EQ(want, ask_subtitle(c, R"({"Name":"Film.mkv","ContentType":"video","FileType":".mkv",)"
                                    R"("Folder":"Movies","FullName":"Movies/Film.mkv"})"));
    EXPECT_EQ(want, ask_subtitle(c, R"({"FullName":"Movies/Film.mkv"})"));  // stem from the file
    EXPECT_EQ(want, ask_subtitle(c, R"({"FullName":"Movies/Film.mkv","Name":""})"));
    // A differing "Name" supplies the stem.
    EXPECT_EQ("[" + entry("Other.srt", "text of Other.srt") + "]",
              ask_subtitle(c, R"({"FullName":"Movies/Film.mkv","Name":"Other.avi"})"));
    c.end();
    EXPECT_EQ(0, c.served_result());
  }
}

TEST_F(SubtitleWire, ArgumentsThatNameNoFileEndTheConnectionSilently) {
  TempDir t;
  t.file("M/v.mkv");
  ASSERT_EQ(0, dova3s_add_root((t / "M").c_str()));
  for (const char* arg : {"not json", R"({"Folder":"M"})", R"({"FullName":"M/missing.mkv"})",
                          R"({"FullName":"M/../M/v.mkv"})"}) {
    SCOPED_TRACE(arg);
    WireClient c = WireClient::serve_pair(roots_get());
    ASSERT_TRUE(c.action(8));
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
  ASSERT_EQ(0, dova3s_config("max_string", "4000"));
  {
    WireClient c = WireClient::serve_pair(roots_get());
    ASSERT_TRUE(c.action(8));
    ASSERT_TRUE(c.str(arg));
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(-3, c.served_result());
  }
  ASSERT_EQ(0, dova3s_config("max_string", "8000"));
  WireClient c = WireClient::serve_pair(roots_get());
  EXPECT_EQ("[" + entry("v.srt", std::string(3000, 's')) + "]", ask_subtitle(c, arg));
  {
    ReallocFailsFrom fail(4096);  // out of memory: the empty answer
    EXPECT_EQ("[]", ask_subtitle(c, arg));
  }
  c.end();
  EXPECT_EQ(0, c.served_result());
  dova3s_config("max_string", nullptr);
}
