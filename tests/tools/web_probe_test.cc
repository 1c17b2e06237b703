// The gateway's prober: its answers against ffprobe's for media made here
// with ffmpeg, its sandboxed child against files made to crash it, hang it
// or reach out of it, the cache, and the routes of the tool itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "fixture.h"
#include "fresh_state.h"
#include "http_client.h"
#include "live_server.h"
#include "tool_run.h"
#include "web/probe/cache.h"
#include "web/probe/details.h"
#include "web/probe/prober.h"

namespace {

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Gives the command's standard output and drops its exit status. A command that fails yields an
// empty or short text, which the caller notices when it does not parse.
std::string run_out(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool have(const char* tool) {
  return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The width and height a JPEG's frame header gives; 0 when it is none.
std::pair<int, int> jpeg_size(const std::string& j) {
  if (j.size() < 4 || static_cast<unsigned char>(j[0]) != 0xff ||
      static_cast<unsigned char>(j[1]) != 0xd8)
    return {0, 0};
  size_t i = 2;
  // i stands on a segment's ff byte. The bound keeps j[i + 8], the last byte read below, inside
  // the string, so a cut file ends in {0, 0}.
  while (i + 9 < j.size()) {
    if (static_cast<unsigned char>(j[i]) != 0xff) return {0, 0};
    unsigned char m = static_cast<unsigned char>(j[i + 1]);
    size_t len = (static_cast<unsigned char>(j[i + 2]) << 8) | static_cast<unsigned char>(j[i + 3]);
    // After marker and length these frame headers hold one byte of sample precision, then the
    // height, then the width, high byte first. The result turns the order round.
    if (m >= 0xc0 && m <= 0xc3) {
      int h = (static_cast<unsigned char>(j[i + 5]) << 8) | static_cast<unsigned char>(j[i + 6]);
      int w = (static_cast<unsigned char>(j[i + 7]) << 8) | static_cast<unsigned char>(j[i + 8]);
      return {w, h};
    }
    // The length counts its own two bytes but not the marker's two: with ff e0 00 10 at 2 it is
    // 16, so the next marker is at 2 + 2 + 16 = 20.
    i += 2 + len;
  }
  return {0, 0};
}

// Owns the parsed document, so only one json_doc may hold a given d. Values got from root() point
// into it and die with it; keep it in a named variable while they are used. Text that does not
// parse gives a null root.
struct json_doc {
  explicit json_doc(const std::string& s) : d(yyjson_read(s.data(), s.size(), 0)) {}
  ~json_doc() { yyjson_doc_free(d); }
  yyjson_val* root() const { return d != nullptr ? yyjson_doc_get_root(d) : nullptr; }
  yyjson_doc* d;
};

// yyjson gives null for a null or non-object value, so calls can be nested without checks: a
// missing member ends as an empty text from str and as -1 from num.
yyjson_val* at(yyjson_val* v, const char* key) { return yyjson_obj_get(v, key); }
std::string str(yyjson_val* v) { return yyjson_is_str(v) ? yyjson_get_str(v) : ""; }
// ffprobe writes some numbers as strings, such as a sample_rate of "44100", so both forms are read
// as doubles before they are compared. Two missing members compare equal, as -1.
double num(yyjson_val* v) {
  if (yyjson_is_num(v)) return yyjson_get_num(v);
  if (yyjson_is_str(v)) return atof(yyjson_get_str(v));
  return -1;
}

// The first stream of a kind in ffprobe's answer (a cover picture is not
// the video).
yyjson_val* ffprobe_stream(yyjson_val* root, const char* type) {
  yyjson_val* arr = at(root, "streams");
  size_t i, n;
  yyjson_val* s;
  yyjson_arr_foreach(arr, i, n, s) {
    if (str(at(s, "codec_type")) != type) continue;
    // song.mp3 carries its cover as a video stream; passing over it gives null, and the test then
    // expects the prober to name no video either.
    if (num(at(at(s, "disposition"), "attached_pic")) == 1) continue;
    return s;
  }
  return nullptr;
}

#ifdef DOVA3S_WEB_PROBE

// Media made once per test with ffmpeg, served by the library on loopback.
class WebProbe : public FreshTest {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test's body from running, so server_ may stay null here.
    if (!have("ffmpeg") || !have("ffprobe")) GTEST_SKIP() << "ffmpeg or ffprobe is not installed";
    dir_ = t_.dir("lib");
    std::string ff = "ffmpeg -nostdin -loglevel error -y ";
    std::string av =
        "-f lavfi -i testsrc2=size=320x180:rate=25:duration=8 -f lavfi -i "
        "sine=frequency=440:duration=8 -c:v libx264 -preset ultrafast -threads 2 -g 25 "
        "-pix_fmt yuv420p -c:a aac -b:a 64k -shortest ";
    ASSERT_EQ(0, system((ff + av + "-movflags +faststart '" + dir_ + "/head.mp4'").c_str()));
    ASSERT_EQ(0, system((ff + av + "'" + dir_ + "/tail.mp4'").c_str()));  // index at the end
    ASSERT_EQ(0,
              system((ff + "-i '" + dir_ + "/head.mp4' -c copy '" + dir_ + "/film.mkv'").c_str()));
    ASSERT_EQ(0, system((ff + "-f lavfi -i testsrc2=size=200x200:rate=1:duration=1 -frames:v 1 '" +
                         dir_ + "/pic.jpg'")
                            .c_str()));
    // Needs pic.jpg from the step before. The two maps take the tone and the picture, and
    // attached_pic marks the picture as a cover, which ffprobe_stream relies on.
    ASSERT_EQ(0, system((ff + "-f lavfi -i sine=frequency=330:duration=5 -i '" + dir_ +
                         "/pic.jpg' -map 0 -map 1 -c:a libmp3lame -b:a 96k -c:v copy "
                         "-disposition:v attached_pic -id3v2_version 3 -metadata title='A Tone' "
                         "-metadata artist=Someone -metadata album=Album -metadata track=3 '" +
                         dir_ + "/song.mp3'")
                            .c_str()));
    server_ = std::make_unique<LiveServer>(std::vector<std::string>{dir_});
    ASSERT_TRUE(server_->ok()) << server_->error();
  }

  // Probers made in one test share this cache directory, which lies outside the served folder.
  // Only the test with the DOVA3S-TEST files turns hooks on.
  probe_setup setup(bool hooks = false) {
    probe_setup s;
    s.child = DOVA3S_WEB_PROBE;
    s.cache_dir = cache_.path() + "/probe";
    s.server = "test";
    s.test_hooks = hooks;
    return s;
  }

  // Without a slash rfind gives npos, and npos + 1 is 0, so the whole id is the name. The other
  // fields keep their defaults: a change in a file's size never shows in the record.
  static file_record record(const std::string& id) {
    file_record r;
    r.name = id.substr(id.rfind('/') + 1);
    r.full_name = id;
    return r;
  }

  // Members are destroyed in reverse order, so the server goes before the folder it serves.
  TempDir t_, cache_;
  std::string dir_;
  std::unique_ptr<LiveServer> server_;
};

TEST_F(WebProbe, AnswersAsFfprobeDoesWithPostersOfBothWidths) {
  prober p("127.0.0.1", server_->port(), client_options{}, setup());
  for (const char* name : {"head.mp4", "tail.mp4", "film.mkv", "song.mp3", "pic.jpg"}) {
    SCOPED_TRACE(name);
    probe_result r = p.probe(record(std::string("lib/") + name), std::string("lib/") + name);
    ASSERT_TRUE(r.ok) << r.why;
    EXPECT_LE(r.asked, kProbeBudget);
    json_doc got(r.entry.json),
        want(run_out("ffprobe -v error -of json -show_format -show_streams '" + dir_ + "/" + name +
                     "'"));
    ASSERT_NE(nullptr, got.root()) << r.entry.json;
    ASSERT_NE(nullptr, want.root());
    yyjson_val* fmt = at(want.root(), "format");
    EXPECT_EQ(str(at(fmt, "format_name")), str(at(got.root(), "container")));
    EXPECT_NEAR(num(at(fmt, "duration")), num(at(got.root(), "duration")), 0.1);
    EXPECT_EQ("seccomp", str(at(got.root(), "sandbox")));
    // ffprobe decides what is compared. For video an absence is checked too, in the else branch;
    // for audio only a stream that ffprobe finds is.
    if (yyjson_val* v = ffprobe_stream(want.root(), "video")) {
      yyjson_val* gv = at(got.root(), "video");
      EXPECT_EQ(str(at(v, "codec_name")), str(at(gv, "codec")));
      EXPECT_EQ(num(at(v, "width")), num(at(gv, "width")));
      EXPECT_EQ(num(at(v, "height")), num(at(gv, "height")));
    } else {
      EXPECT_EQ(nullptr, at(got.root(), "video")) << r.entry.json;
    }
    if (yyjson_val* a = ffprobe_stream(want.root(), "audio")) {
      yyjson_val* ga = at(got.root(), "audio");
      EXPECT_EQ(str(at(a, "codec_name")), str(at(ga, "codec")));
      EXPECT_EQ(num(at(a, "channels")), num(at(ga, "channels")));
      EXPECT_EQ(num(at(a, "sample_rate")), num(at(ga, "sample_rate")));
    }
    // Every file here has a picture: a frame of the video, the cover of
    // the song, the picture itself.
    auto big = jpeg_size(r.entry.poster320), small = jpeg_size(r.entry.poster160);
    // The widths are exact whatever the source: the 200x200 picture is enlarged to 320 and reduced
    // to 160, while the 320x180 film keeps its width in the larger poster.
    EXPECT_EQ(320, big.first);
    EXPECT_EQ(160, small.first);
    EXPECT_GT(small.second, 0);
  }
  probe_result song = p.probe(record("lib/song.mp3"), "lib/song.mp3");
  json_doc tags(song.entry.json);
  yyjson_val* t = at(tags.root(), "tags");
  EXPECT_EQ("A Tone", str(at(t, "title")));
  EXPECT_EQ("Someone", str(at(t, "artist")));
  EXPECT_EQ("Album", str(at(t, "album")));
  // The track is text: str would give an empty string for a number 3.
  EXPECT_EQ("3", str(at(t, "track")));
}

// Files made to crash the child, hang it, or reach outside its sandbox:
// each costs its own probe, and the prober goes on serving the next.
TEST_F(WebProbe, AHostileFileCostsOnlyItsOwnProbe) {
  t_.file("lib/crash.mp4", "DOVA3S-TEST-ABORT and then some bytes");
  t_.file("lib/hang.mp4", "DOVA3S-TEST-HANG and then some bytes");
  t_.file("lib/escape.mp4", "DOVA3S-TEST-ESCAPE and then some bytes");
  t_.file("lib/noise.mkv", std::string(50000, '\x1a'));
  prober p("127.0.0.1", server_->port(), client_options{}, setup(true));
  struct {
    const char* name;
    const char* why;
    const char* or_why;  // a sanitizer's runtime ends an abort as an exit
  } cases[] = {
      {"crash.mp4", "signal 6", "ended early"},
      {"hang.mp4", "took too long", "took too long"},
      {"noise.mkv", "no details", "no details"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probe_result r = p.probe(record(std::string("lib/") + c.name), std::string("lib/") + c.name);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(has(r.why, c.why) || has(r.why, c.or_why)) << r.why;
  }
  // Neither a file nor a socket can be opened from inside.
  probe_result esc = p.probe(record("lib/escape.mp4"), "lib/escape.mp4");
  ASSERT_TRUE(esc.ok) << esc.why;
  json_doc e(esc.entry.json);
  EXPECT_EQ("seccomp", str(at(e.root(), "sandbox")));
  // num reads the errno reported for the attempt. If the member is missing it gives -1, so the
  // check fails instead of passing unseen.
  EXPECT_EQ(EPERM, num(at(at(e.root(), "escape"), "open"))) << esc.entry.json;
  EXPECT_EQ(EPERM, num(at(at(e.root(), "escape"), "socket"))) << esc.entry.json;
  probe_result fine = p.probe(record("lib/head.mp4"), "lib/head.mp4");
  EXPECT_TRUE(fine.ok) << fine.why;
}

TEST_F(WebProbe, TheCacheAnswersUntilTheFileChangesSize) {
  prober p("127.0.0.1", server_->port(), client_options{}, setup());
  probe_result first = p.probe(record("lib/head.mp4"), "lib/head.mp4");
  ASSERT_TRUE(first.ok) << first.why;
  // The count belongs to the object, so again starts from 0 below, though it shares the cache
  // directory.
  EXPECT_EQ(1u, p.started());
  // Another gateway of the same cache, as after a restart.
  prober again("127.0.0.1", server_->port(), client_options{}, setup());
  probe_result second = again.probe(record("lib/head.mp4"), "lib/head.mp4");
  EXPECT_TRUE(second.cached);
  EXPECT_EQ(0u, again.started());
  EXPECT_EQ(first.entry.json, second.entry.json);
  EXPECT_EQ(first.entry.poster160, second.entry.poster160);
  // A file found with no details is not probed again either.
  t_.file("lib/noise.mkv", std::string(20000, 'n'));
  EXPECT_FALSE(again.probe(record("lib/noise.mkv"), "lib/noise.mkv").ok);
  // The failure itself is kept: the first call runs and fails, the second is answered from the
  // cache, and started() goes from 0 to 1 only.
  EXPECT_TRUE(again.probe(record("lib/noise.mkv"), "lib/noise.mkv").cached);
  EXPECT_EQ(1u, again.started());
  // Grown: probed again.
  FILE* f = fopen((dir_ + "/head.mp4").c_str(), "ab");
  ASSERT_NE(nullptr, f);
  fputs("more", f);
  // Closing writes out the four buffered bytes; the probe after it must find the longer file.
  fclose(f);
  probe_result third = again.probe(record("lib/head.mp4"), "lib/head.mp4");
  EXPECT_FALSE(third.cached);
  EXPECT_EQ(2u, again.started());
}

#ifdef DOVA3S_WEB
// The routes of the tool: the details as JSON with the posters there are,
// the posters as JPEG, and 404 for a file with none.
TEST_F(WebProbe, TheGatewayServesDetailsAndPosters) {
  t_.file("lib/notes.txt", "just some text\n");
  t_.file("lib/tone.mp3", read_all(dir_ + "/song.mp3"));
  // An audio file without its own picture takes the folder's cover.
  ASSERT_EQ(0, system(("ffmpeg -nostdin -loglevel error -y -i '" + dir_ +
                       "/song.mp3' -map 0:a -c copy '" + dir_ + "/bare.mp3'")
                          .c_str()));
  // The cover is found despite the capitals in its name. bare.mp3 needs it, as the copy above
  // takes only the audio stream.
  t_.file("lib/Cover.JPG", read_all(dir_ + "/pic.jpg"));
  const char* was = getenv("XDG_CACHE_HOME");
  // Copied before setenv, which may make the pointer from getenv invalid; later was serves only to
  // tell unset from set.
  std::string keep = was != nullptr ? was : "";
  // A child takes over the environment at its start, so the variable is set only around the spawn
  // and put back at once.
  setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
  TempDir cwd;
  SpawnedTool web =
      spawn_tool(DOVA3S_WEB, cwd.path(),
                 {"--listen", "127.0.0.1:0", "127.0.0.1:" + std::to_string(server_->port())});
  if (was != nullptr)
    setenv("XDG_CACHE_HOME", keep.c_str(), 1);
  else
    unsetenv("XDG_CACHE_HOME");
  // Port 0 in --listen lets the system choose a free port, so the real one must be read from what
  // the tool prints.
  int port = port_after(web, "open http://127.0.0.1:");
  ASSERT_GT(port, 0);
  // Here the id is a query value with its slash written %2F; /thumb takes the same id as a path
  // with a plain slash.
  HttpReply d = http(port, "/api/probe?id=lib%2Fhead.mp4");
  EXPECT_EQ(200, d.status) << d.body;
  EXPECT_TRUE(has(d.body, "\"posters\":[320,160]")) << d.body;
  EXPECT_TRUE(has(d.body, "\"codec\":\"h264\"")) << d.body;
  HttpReply j = http(port, "/thumb/lib/head.mp4?w=160");
  EXPECT_EQ(200, j.status);
  EXPECT_EQ("image/jpeg", j.header("content-type"));
  EXPECT_EQ("nosniff", j.header("x-content-type-options"));
  EXPECT_EQ(160, jpeg_size(j.body).first);
  EXPECT_EQ(320, jpeg_size(http(port, "/thumb/lib/bare.mp3?w=320").body).first);
  // The text tells two kinds of 404 apart: a file that gave no details, and no such file. 400 is
  // for a request that is wrong in itself.
  struct {
    const char* path;
    int status;
    const char* says;
  } refused[] = {
      {"/api/probe?id=lib%2Fnotes.txt", 404, "no details for this file"},
      {"/thumb/lib/notes.txt", 404, "no details for this file"},
      {"/api/probe?id=lib%2Fnone.mp4", 404, "no file"},
      {"/thumb/lib/head.mp4?w=999", 400, "w= is 160 or 320"},
      {"/api/probe", 400, "id="},
  };
  for (const auto& r : refused) {
    HttpReply got = http(port, r.path);
    EXPECT_EQ(r.status, got.status) << r.path;
    EXPECT_TRUE(has(got.body, r.says)) << r.path << ": " << got.body;
  }
  kill(web.pid, SIGINT);
  // 130 is 128 plus 2, the number of SIGINT.
  EXPECT_EQ(130, finish_tool(web, 20).rc);

  // --no-probe: nothing is looked into.
  SpawnedTool off = spawn_tool(
      DOVA3S_WEB, cwd.path(),
      {"--no-probe", "--listen", "127.0.0.1:0", "127.0.0.1:" + std::to_string(server_->port())});
  int off_port = port_after(off, "open http://127.0.0.1:");
  ASSERT_GT(off_port, 0);
  // The first tool answered this request with 200, so the 404 comes from --no-probe and not from
  // the file.
  EXPECT_EQ(404, http(off_port, "/api/probe?id=lib%2Fhead.mp4").status);
  kill(off.pid, SIGINT);
  EXPECT_EQ(130, finish_tool(off, 20).rc);
}
#endif  // DOVA3S_WEB

#endif  // DOVA3S_WEB_PROBE

TEST(WebProbeCache, KeepsTheMostRecentlyUsedWithinItsBound) {
  TempDir t;
  // Three entries of 1000 bytes and their overhead fit in 3500, four do not, so the fourth put
  // must drop one.
  probe_cache c(t.path() + "/c", 3500);
  probe_entry e;
  e.json = std::string(1000, 'x');
  for (int i = 0; i < 3; i++) {
    c.put("k" + std::to_string(i), e);
    // Distinct times of use.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  probe_entry got;
  EXPECT_TRUE(c.get("k0", &got));  // used now: the newest
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  // From oldest to newest use the order is now k1, k2, k0, so k1 goes first; without the get above
  // it would be k0. Whether k2 stays is not checked.
  c.put("k3", e);  // past the bound: the least recently used go
  EXPECT_TRUE(c.get("k0", &got));
  EXPECT_TRUE(c.get("k3", &got));
  EXPECT_FALSE(c.get("k1", &got));
  EXPECT_EQ(e.json, got.json);
  // A key is checked, not only its hash's file name.
  EXPECT_FALSE(c.get("another", &got));
  probe_cache off("", 1000);
  off.put("k", e);
  EXPECT_FALSE(off.get("k", &got));
}

// The child is not trusted: only the members the gateway knows, of their
// type and within range, reach the page.
TEST(WebProbeDetails, KeepsOnlyKnownMembersOfTheirTypeAndRange) {
  // Unfit members are dropped singly, and an object left empty goes too, as video does when its
  // width is the text "320". The order is the gateway's: tags came before audio and is written
  // after it. A root that is no object, cut JSON or bytes that are not UTF-8 refuse the whole
  // answer.
  struct {
    const char* child;
    const char* want;  // null: refused whole
  } cases[] = {
      {R"({"duration":12.5,"container":"mov","video":{"codec":"h264","width":320,"height":180}})",
       R"({"duration":12.5,"container":"mov","video":{"codec":"h264","width":320,"height":180}})"},
      {R"({"duration":-1,"bit_rate":1e300,"script":"<x>","video":{"width":"320"}})", "{}"},
      {R"({"tags":{"title":"A \u00e9","evil":"x","artist":7},"audio":{"channels":2.5}})",
       R"({"audio":{"channels":2.5},"tags":{"title":"A é"}})"},
      {R"({"container":"a\u0000b","video":{}})", "{}"},
      {R"([1,2])", nullptr},
      {R"({"duration":)", nullptr},
      {"{\"container\":\"\xff\"}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.child);
    std::string out;
    bool ok = clean_details(c.child, &out);
    EXPECT_EQ(c.want != nullptr, ok);
    if (c.want != nullptr) {
      EXPECT_EQ(c.want, out);
    }
  }
  std::string long_title = R"({"tags":{"title":")" + std::string(600, 'a') + R"("}})";
  std::string out;
  EXPECT_TRUE(clean_details(long_title, &out));
  // A title too long is dropped whole, not cut short, and the emptied tags go with it; the answer
  // still counts as good.
  EXPECT_EQ("{}", out);
}

}  // namespace
