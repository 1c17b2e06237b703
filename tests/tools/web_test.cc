// dova3s-web end to end: the tool as a person runs it, against the library
// serving a fixture tree in this process (or dova3s-serve, or a scripted
// hostile server), asked over plain HTTP on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yyjson.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "dova3s/dova3s.h"
#include "fake_server.h"
#include "fixture.h"
#include "fresh_state.h"
#include "http_client.h"
#include "live_server.h"
#include "loopback.h"
#include "pattern.h"
#include "tool_run.h"

#ifdef DOVA3S_WEB

namespace {

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// The gateway on a free loopback port for as long as the object lives.
class Gateway {
 public:
  // The default --listen goes in front of the test's own options and the server's address goes
  // last. Listening on port 0 lets the system choose a free port, so the real one has to be read
  // from the URL the tool prints. A failed start shows only in port(), which is why tests check
  // that it is above 0 before they send anything.
  explicit Gateway(int server_port, std::vector<std::string> opts = {}) {
    opts.insert(opts.begin(), {"--listen", "127.0.0.1:0"});
    opts.push_back("127.0.0.1:" + std::to_string(server_port));
    tool_ = spawn_tool(DOVA3S_WEB, cwd_.path(), opts);
    port_ = port_after(tool_, "open http://127.0.0.1:");
  }
  ~Gateway() {
    // A test that called stop() itself to look at the result has already ended the process, and it
    // must not be signalled and waited for a second time. The stop happens in the destructor's
    // body, so the tool is gone before cwd_, its working directory, is destroyed.
    if (!stopped_) stop();
  }
  int port() const { return port_; }
  // Ctrl-C, and what the tool said.
  ToolResult stop() {
    stopped_ = true;
    kill(tool_.pid, SIGINT);
    return finish_tool(tool_, 20);
  }
  // extra is pasted in as raw header lines, so each line in it must bring its own "\r\n".
  HttpReply get(const std::string& path, const std::string& extra = "",
                const std::string& method = "GET", int timeout_ms = 20000) const {
    return http(port_, path, extra, method, timeout_ms);
  }

 private:
  TempDir cwd_;
  SpawnedTool tool_;
  int port_ = 0;
  bool stopped_ = false;
};

// Called on errors as well as on successes, since a refusal must carry these headers just as a
// file does.
void expect_safety_headers(const HttpReply& r) {
  EXPECT_EQ("default-src 'self'", r.header("content-security-policy"));
  EXPECT_EQ("nosniff", r.header("x-content-type-options"));
  EXPECT_EQ("no-referrer", r.header("referrer-policy"));
}

// {"error":"..."} and nothing else; its message.
std::string error_of(const HttpReply& r) {
  // A body that does not parse leaves root null. The yyjson getters accept null and give null or 0
  // back, so such a body ends as an empty message and fails the check below instead of crashing
  // the test.
  yyjson_doc* d = yyjson_read(r.body.data(), r.body.size(), 0);
  yyjson_val* root = d ? yyjson_doc_get_root(d) : nullptr;
  const char* m = yyjson_get_str(yyjson_obj_get(root, "error"));
  // The message is copied into a std::string because m points into the document, which is freed on
  // the next line. An object with a second key counts as no message at all.
  std::string out = m != nullptr && yyjson_obj_size(root) == 1 ? m : "";
  yyjson_doc_free(d);
  // These checks do not stop the test; the caller then goes on with "". Several tests call this
  // function for the checks alone and drop the message.
  EXPECT_FALSE(out.empty()) << r.body;
  EXPECT_TRUE(has(r.header("content-type"), "application/json")) << r.header("content-type");
  return out;
}

constexpr uint64_t kBig = 5ull << 30;  // a sparse file past 4 GiB
// The marks are written in this order, and the third overlaps the second. "MARK4294967293" starts
// three bytes below 2^32, then "MARK4294967296" overwrites it from its fourth byte on, so "MAR" is
// left in front of the boundary. The last mark is 14 bytes long and leaves two zero bytes at the
// end of the file.
const uint64_t kMarks[] = {0, (4ull << 30) - 3, 4ull << 30, kBig - 16};

// Each test gets a fresh tree, a server running in this process and a gateway running as a child
// process, started in that order because the gateway needs the server's port. Tests may add files
// to t_ after the start: the subtitle and playlist tests do so and expect to see them in the next
// answer.
class WebGateway : public FreshTest {
 protected:
  void SetUp() override {
    t_.file("Movies/Film.mp4", film_);
    t_.file("Movies/Film.en.srt", "1\r\n00:00:01,000 --> 00:00:02,000\r\n<font>Hello</font>\r\n");
    t_.file("Movies/Film.fr.vtt", "WEBVTT\n\n00:01.000 --> 00:02.000\nBonjour\n");
    t_.file("Movies/Film.ass", "[Script Info]\n");
    t_.file("Movies/Empty.mp3", "");
    t_.file("Movies/Song.flac", "flac");
    t_.file("Movies/q\"uote's.mp4", "quote");
    t_.file("Movies/back\\slash.mp4", "slash");
    t_.file("Movies/Live...mp3", "live");
    t_.file("Movies/a..b.mkv", "dots");
    t_.file("Movies/<img src=x onerror=window.hit=1>.mp4", "img");
    t_.file("Movies/Sub/Clip.webm", "clip");
    // Lies beside Movies and not inside it, so it belongs to no root. If "SECRET" turns up in a
    // reply, a path has escaped from the shared folder.
    t_.file("secret.txt", "SECRET");
    big_ = t_.file("Movies/Big/huge.mkv");
    int fd = open(big_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Extending a file this way writes no data: the gap reads as zeros and takes hardly any disk
    // space on a file system with sparse files. The zeros also make the marks stand out, because a
    // read at a wrong offset mostly finds nothing but zeros.
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(kBig)));
    for (uint64_t m : kMarks) {
      std::string mark = "MARK" + std::to_string(m);
      ASSERT_EQ(static_cast<ssize_t>(mark.size()),
                pwrite(fd, mark.data(), mark.size(), static_cast<off_t>(m)));
    }
    close(fd);
    single_ = t_.file("dl/one.mp3", "just one song");
    // Root files the server opens only by its bare-name search, one of
    // them named like a file at the top of Movies.
    std::string shadowed = t_.file("dl/Live...mp3", "root live"),
                dots = t_.file("dl/x..y.mp3", "xy");
    // One folder root and three file roots. single_ comes first among the files, so its text "just
    // one song" is what a wrong fallback to the first file root would show;
    // EveryNameGetsItsOwnFileOrAnError looks for it.
    server_ = std::make_unique<LiveServer>(
        std::vector<std::string>{t_ / "Movies", single_, shadowed, dots});
    ASSERT_TRUE(server_->ok()) << server_->error();
    gw_ = std::make_unique<Gateway>(server_->port());
    ASSERT_GT(gw_->port(), 0) << "the gateway printed no URL";
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the gateway may never have
    // been made.
    if (gw_ == nullptr) return;
    ToolResult r = gw_->stop();
    // 130 is 128 plus 2, the number of SIGINT, the shell convention for a program ended by Ctrl-C.
    // Because the check sits here, every test of this fixture also fails if the gateway died or
    // exited differently along the way.
    EXPECT_EQ(130, r.rc) << r.err;
  }

  // The bytes of the sparse file at [a, b].
  std::string big_bytes(uint64_t a, uint64_t b) const {
    // Both ends are included, as in a Range header, hence the + 1: [7, 7] is one byte. b must not
    // be below a, or the unsigned length wraps round.
    std::string s(b - a + 1, '\0');
    int fd = open(big_.c_str(), O_RDONLY);
    EXPECT_EQ(static_cast<ssize_t>(s.size()), pread(fd, s.data(), s.size(), static_cast<off_t>(a)));
    close(fd);
    return s;
  }

  // Members are destroyed in reverse order, which matters here: the gateway goes before the server
  // it talks to, and the tree goes last, after both have stopped using it.
  TempDir t_;
  const std::string film_ = pattern(3 * 1024 * 1024 + 4321);
  std::string big_, single_;
  std::unique_ptr<LiveServer> server_;
  std::unique_ptr<Gateway> gw_;
};

}  // namespace

TEST_F(WebGateway, WholeFilesAndRandomRangesAreTheBytesOnDisk) {
  HttpReply r = gw_->get("/media/Movies/Film.mp4");
  ASSERT_EQ(200, r.status);
  // Compared inside EXPECT_TRUE because a failed EXPECT_EQ would print both bodies, megabytes of
  // binary data. The size is enough to tell a cut body from a wrong one.
  EXPECT_TRUE(r.body == film_) << r.body.size();
  EXPECT_EQ("video/mp4", r.header("content-type"));
  EXPECT_EQ("bytes", r.header("accept-ranges"));
  EXPECT_EQ(std::to_string(film_.size()), r.header("content-length"));
  EXPECT_EQ("inline; filename*=UTF-8''Film.mp4", r.header("content-disposition"));
  expect_safety_headers(r);

  // HEAD has to give the headers of the GET above, the length of the file included, with no body.
  // Comparing the number of headers catches one that only one of the two methods sends.
  HttpReply h = http(gw_->port(), "/media/Movies/Film.mp4", "", "HEAD");
  ASSERT_EQ(200, h.status);
  EXPECT_EQ("", h.body);
  EXPECT_EQ(r.headers.size(), h.headers.size());
  EXPECT_EQ(r.header("content-length"), h.header("content-length"));

  // The fixed seed gives the same 40 ranges in every run, so a failure can be repeated.
  std::mt19937 rng(7);
  const uint64_t size = film_.size();
  for (int i = 0; i < 40; ++i) {
    // a is at most size - 1, so size - a is at least 1: the modulo never divides by zero and b
    // never passes the last byte. All three numbers are drawn in each round, whichever form is
    // used.
    uint64_t a = rng() % size, b = a + rng() % (size - a);
    uint64_t n = 1 + rng() % size;
    // The three forms take turns: "a-b", "a-" and the suffix "-n".
    std::string range = i % 3 == 0   ? std::to_string(a) + "-" + std::to_string(b)
                        : i % 3 == 1 ? std::to_string(a) + "-"
                                     : "-" + std::to_string(n);
    if (i % 3 == 1) b = size - 1;
    // A suffix counts back from the end. The film has 3150049 bytes, so "-100" means bytes 3149949
    // to 3150048. These lines turn the open forms into the plain first and last byte that
    // Content-Range must name.
    if (i % 3 == 2) a = n >= size ? 0 : size - n, b = size - 1;
    SCOPED_TRACE(range);
    HttpReply p = gw_->get("/media/Movies/Film.mp4", "Range: bytes=" + range + "\r\n");
    ASSERT_EQ(206, p.status);
    EXPECT_EQ("bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(size),
              p.header("content-range"));
    EXPECT_TRUE(p.body == film_.substr(a, b - a + 1));
  }

  // Several ranges: the whole file, which every player can use.
  HttpReply m = gw_->get("/media/Movies/Film.mp4", "Range: bytes=0-10,100-200\r\n");
  EXPECT_EQ(200, m.status);
  EXPECT_TRUE(m.body == film_);
  // The first offset past the end. No byte can be sent, and the 416 names the real size so that a
  // client can correct its request.
  HttpReply u =
      gw_->get("/media/Movies/Film.mp4", "Range: bytes=" + std::to_string(size) + "-\r\n");
  EXPECT_EQ(416, u.status);
  EXPECT_EQ("bytes */" + std::to_string(size), u.header("content-range"));
  error_of(u);

  HttpReply e = gw_->get("/media/Movies/Empty.mp3");
  EXPECT_EQ(200, e.status);
  EXPECT_EQ("0", e.header("content-length"));
  EXPECT_EQ("audio/mpeg", e.header("content-type"));
  // An empty file is a good 200 when asked for whole, but even "0-" asks for a first byte that it
  // does not have.
  EXPECT_EQ(416, gw_->get("/media/Movies/Empty.mp3", "Range: bytes=0-\r\n").status);

  HttpReply d = gw_->get("/media/Movies/Song.flac?download=1");
  EXPECT_EQ("flac", d.body);
  EXPECT_EQ("audio/flac", d.header("content-type"));
  EXPECT_EQ("attachment; filename*=UTF-8''Song.flac", d.header("content-disposition"));
  EXPECT_EQ("just one song", gw_->get("/media/one.mp3").body);
  EXPECT_EQ("clip", gw_->get("/media/Movies/Sub/Clip.webm").body);
}

TEST_F(WebGateway, RangesPastFourGibibytesOfASparseFile) {
  HttpReply h = http(gw_->port(), "/media/Movies/Big/huge.mkv", "", "HEAD");
  ASSERT_EQ(200, h.status);
  EXPECT_EQ(std::to_string(kBig), h.header("content-length"));
  EXPECT_EQ("video/x-matroska", h.header("content-type"));
  // An offset cut to 32 bits would show here: 2^32 would become 0, where "MARK0" stands instead of
  // "MARK4294967296". The second range is 2^20 + 1 bytes long, and the last is the single byte "M"
  // with which the mark below the boundary begins.
  const std::pair<uint64_t, uint64_t> ranges[] = {
      {(4ull << 30) - 5, (4ull << 30) + 20},  // across 2^32
      {4ull << 30, (4ull << 30) + (1 << 20)},
      {kBig - 16, kBig - 1},
      {(4ull << 30) - 3, (4ull << 30) - 3},
  };
  for (const auto& [a, b] : ranges) {
    SCOPED_TRACE(std::to_string(a) + "-" + std::to_string(b));
    HttpReply p = gw_->get("/media/Movies/Big/huge.mkv",
                           "Range: bytes=" + std::to_string(a) + "-" + std::to_string(b) + "\r\n");
    ASSERT_EQ(206, p.status);
    EXPECT_TRUE(p.body == big_bytes(a, b));
  }
  // A suffix of 16 starts exactly at the last mark, so the start has to be worked out from the
  // full 64-bit size.
  HttpReply tail = gw_->get("/media/Movies/Big/huge.mkv", "Range: bytes=-16\r\n");
  EXPECT_TRUE(has(tail.body, "MARK" + std::to_string(kBig - 16)));
}

TEST_F(WebGateway, ApiAnswersTheSameDocumentsAsGetJson) {
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  TempDir work;
  for (const std::string& id :
       {std::string(""), std::string("Movies"), std::string("Movies/Sub")}) {
    SCOPED_TRACE(id);
    // The command-line tool's JSON is the reference. Without an id it lists the roots, which is
    // what /api/roots answers.
    std::vector<std::string> args = {"--json", host, "ls"};
    if (!id.empty()) args.push_back(id);
    ToolResult g = run_tool(DOVA3S_GET, work.path(), args);
    ASSERT_EQ(0, g.rc) << g.err;
    HttpReply r = gw_->get(id.empty() ? "/api/roots" : "/api/folder?id=" + id);
    ASSERT_EQ(200, r.status) << r.body;
    // The tool ends its output with a line break that the HTTP body does not have; apart from
    // that, the two must be equal byte for byte.
    EXPECT_EQ(g.out, r.body + "\n");
    EXPECT_TRUE(has(r.header("content-type"), "application/json"));
    expect_safety_headers(r);
  }
  // The root file is among the files of the roots.
  EXPECT_TRUE(has(gw_->get("/api/roots").body, "\"files\":[{\"Name\":\"one.mp3\""));
  EXPECT_EQ(200, gw_->get("/api/folder?id=Movies%2FSub").status);

  HttpReply none = gw_->get("/api/folder?id=Movies%2FNope");
  EXPECT_EQ(404, none.status);
  EXPECT_TRUE(has(error_of(none), "Movies/Nope")) << none.body;
  // A missing or empty id, a parent folder, a NUL byte and a byte that is not UTF-8. They are
  // refused as malformed with 400, unlike the well-formed but unknown folder above, which is a
  // 404.
  for (const char* bad : {"/api/folder", "/api/folder?id=", "/api/folder?id=Movies%2F..",
                          "/api/folder?id=Movies%00", "/api/folder?id=%ff"}) {
    SCOPED_TRACE(bad);
    HttpReply b = gw_->get(bad);
    EXPECT_EQ(400, b.status);
    error_of(b);
  }
  EXPECT_EQ(404, gw_->get("/api/nothing").status);
}

TEST_F(WebGateway, SubtitlesAreRankedAndServedAtPathsEndingInTheirNames) {
  // Another film whose name holds this one's stem, and a real .vtt where the
  // SubRip file's WebVTT form would be.
  const std::string srt = "1\n00:00:01,000 --> 00:00:02,000\nExact\n";
  // These files appear after the server and the gateway have started, so the listing has to be
  // read when it is asked for.
  t_.file("Movies/Cp1252 Film.srt", "1\n00:00:01,000 --> 00:00:02,000\nWrong film\n");
  t_.file("Movies/Cp1252 Film.mp4", "other");
  t_.file("Movies/Film.srt", srt);
  t_.file("Movies/Film.vtt", "WEBVTT\n\nreal");
  HttpReply r = gw_->get("/subs/Movies/Film.mp4");
  ASSERT_EQ(200, r.status) << r.body;
  const std::string v = "/Movies/Film.mp4/";
  // The order is exact matches by name, then labelled ones, then other films. The default is
  // Film.srt even though Film.ass is listed first. "label" and "lang" appear only on labelled
  // entries. "url" is what a player loads, and for SubRip it is the converted form; "file_url" is
  // the file as it is. The prefixes keep two files apart that would otherwise share a path:
  // /webvtt/.../Film.vtt is made from Film.srt, while /subtitle/.../Film.vtt is the real one.
  EXPECT_EQ("[{\"name\":\"Film.ass\",\"url\":\"/subtitle" + v +
                "Film.ass\",\"type\":\"text/x-ssa\","
                "\"file_url\":\"/subtitle" +
                v +
                "Film.ass\",\"match\":\"exact\",\"default\":false},"
                "{\"name\":\"Film.srt\",\"url\":\"/webvtt" +
                v +
                "Film.vtt\",\"type\":\"text/vtt\","
                "\"file_url\":\"/subtitle" +
                v +
                "Film.srt\",\"match\":\"exact\",\"default\":true},"
                "{\"name\":\"Film.vtt\",\"url\":\"/subtitle" +
                v +
                "Film.vtt\",\"type\":\"text/vtt\","
                "\"file_url\":\"/subtitle" +
                v +
                "Film.vtt\",\"match\":\"exact\",\"default\":false},"
                "{\"name\":\"Film.en.srt\",\"url\":\"/webvtt" +
                v +
                "Film.en.vtt\",\"type\":\"text/vtt\","
                "\"file_url\":\"/subtitle" +
                v +
                "Film.en.srt\",\"match\":\"labelled\",\"label\":\"en\","
                "\"lang\":\"en\",\"default\":false},"
                "{\"name\":\"Film.fr.vtt\",\"url\":\"/subtitle" +
                v +
                "Film.fr.vtt\",\"type\":\"text/vtt\","
                "\"file_url\":\"/subtitle" +
                v +
                "Film.fr.vtt\",\"match\":\"labelled\",\"label\":\"fr\","
                "\"lang\":\"fr\",\"default\":false},"
                "{\"name\":\"Cp1252 Film.srt\",\"url\":\"/webvtt" +
                v +
                "Cp1252%20Film.vtt\","
                "\"type\":\"text/vtt\",\"file_url\":\"/subtitle" +
                v +
                "Cp1252%20Film.srt\","
                "\"match\":\"other\",\"default\":false}]",
            r.body);

  struct Case {
    std::string path;
    const char* type;
    std::string body;
  };
  // The conversion to WebVTT adds the header, drops the cue number and changes the comma in the
  // times to a dot. For Film.en.srt it also removes the font tags and the carriage returns. Files
  // under /subtitle come back byte for byte.
  const Case kServed[] = {
      {"/subtitle" + v + "Film.srt", "application/x-subrip", srt},
      {"/webvtt" + v + "Film.vtt", "text/vtt; charset=utf-8",
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nExact\n"},
      {"/subtitle" + v + "Film.vtt", "text/vtt; charset=utf-8", "WEBVTT\n\nreal"},
      {"/subtitle" + v + "Cp1252%20Film.srt", "application/x-subrip",
       "1\n00:00:01,000 --> 00:00:02,000\nWrong film\n"},
      {"/subtitle" + v + "Film.ass", "text/x-ssa", "[Script Info]\n"},
      // The first form of these URLs still works.
      {"/subs/Movies/Film.mp4?name=Film.en.srt", "text/vtt; charset=utf-8",
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nHello\n"},
      {"/subs/Movies/Film.mp4?name=Film.fr.vtt", "text/vtt; charset=utf-8",
       "WEBVTT\n\n00:01.000 --> 00:02.000\nBonjour\n"},
      {"/subs/Movies/Film.mp4?name=Film.ass", "text/x-ssa", "[Script Info]\n"},
  };
  for (const Case& c : kServed) {
    HttpReply g = gw_->get(c.path);
    EXPECT_EQ(200, g.status) << c.path << " " << g.body;
    EXPECT_EQ(c.type, g.header("content-type")) << c.path;
    EXPECT_EQ(c.body, g.body) << c.path;
    expect_safety_headers(g);
  }
  EXPECT_EQ("attachment; filename*=UTF-8''Film.ass",
            gw_->get("/subs/Movies/Film.mp4?name=Film.ass").header("content-disposition"));

  // 404 is for a well-formed path whose subtitle does not exist in that form; 400 is for a path
  // that cannot name one, because it lacks the video or holds a "..", written plainly or escaped.
  const std::pair<std::string, int> kRefused[] = {
      {"/subtitle" + v + "Other.srt", 404},
      {"/webvtt" + v + "Film.fr.vtt", 404},  // a WebVTT file has no converted form
      {"/webvtt" + v + "Film.ass", 404},
      {"/subs/Movies/Film.mp4?name=Other.srt", 404},
      {"/subtitle/Film.srt", 400},
      {"/subtitle" + v + "..", 400},
      {"/subtitle" + v + "%2E%2E%2Fsecret.txt", 400},
  };
  for (const auto& c : kRefused) {
    HttpReply g = gw_->get(c.first);
    EXPECT_EQ(c.second, g.status) << c.first;
    error_of(g);
  }
  // Media without subtitles gets an empty list, not an error.
  EXPECT_EQ("[]", gw_->get("/subs/Movies/Song.flac").body);
  // Either answer will do for a video that does not exist, as long as no subtitles are offered for
  // it.
  HttpReply none = gw_->get("/subs/Movies/Nope.mp4");
  EXPECT_TRUE(none.status == 404 || none.body == "[]") << none.status << " " << none.body;
  // The server stays usable after refusing one.
  EXPECT_EQ(200, gw_->get("/subs/Movies/Film.mp4").status);
}

TEST_F(WebGateway, PlaylistsListAFoldersMediaWithAbsoluteUrls) {
  const std::string self = "127.0.0.1:" + std::to_string(gw_->port());
  // The plain fixture has no Film.srt, so Film.ass is the only exact match for Film.mp4. That
  // makes it the default below, ahead of the labelled Film.en.srt.
  HttpReply r = gw_->get("/m3u/Movies");
  ASSERT_EQ(200, r.status) << r.body;
  EXPECT_TRUE(has(r.header("content-type"), "mpegurl")) << r.header("content-type");
  EXPECT_EQ(0u, r.body.find("#EXTM3U\n"));
  // A video's default subtitle in the options VLC reads.
  EXPECT_TRUE(
      has(r.body, "#EXTINF:-1,Film.mp4\n#EXTVLCOPT:input-slave=http://" + self +
                      "/subtitle/Movies/Film.mp4/Film.ass\n#EXTVLCOPT:sub-track=0\nhttp://" + self +
                      "/media/Movies/Film.mp4\n"))
      << r.body;
  EXPECT_TRUE(has(r.body, "#EXTINF:-1,Song.flac\nhttp://")) << "no subtitle for audio";
  EXPECT_TRUE(has(r.body, "http://" + self + "/media/Movies/q%22uote%27s.mp4\n")) << r.body;
  EXPECT_TRUE(has(r.body, "/media/Movies/Song.flac\n"));
  EXPECT_FALSE(has(r.body, ".srt")) << "subtitles are no entries";
  EXPECT_FALSE(has(r.body, "Clip.webm")) << "only the folder's own files";
  // Every URL of the playlist plays.
  size_t p = 0;
  int urls = 0;
  while ((p = r.body.find("http://", p)) != std::string::npos) {
    size_t eol = r.body.find('\n', p);
    std::string path = r.body.substr(p + 7 + self.size(), eol - p - 7 - self.size());
    EXPECT_EQ(200, http(gw_->port(), path, "", "HEAD").status) << path;
    p = eol;
    ++urls;
  }
  // Five media files (Film.mp4, Empty.mp3, Song.flac and the two with quotes and angle brackets)
  // and the subtitle of Film.mp4. The files with ".." or a backslash in their names are not among
  // them.
  EXPECT_EQ(6, urls) << "names the server cannot open are left out";

  // The URLs are built from the Host header, so a player gets back the name under which it reached
  // the gateway.
  HttpReply named =
      gw_->get("/m3u/Movies", "Host: localhost:" + std::to_string(gw_->port()) + "\r\n");
  EXPECT_TRUE(has(named.body, "http://localhost:" + std::to_string(gw_->port()) + "/media/"));
  // No Host at all: the address and port the request came in on.
  HttpReply bare = http_raw(gw_->port(), "GET /m3u/Movies HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(has(bare.body, "\nhttp://" + self + "/media/Movies/Film.mp4\n")) << bare.body;
  EXPECT_EQ(404, gw_->get("/m3u/Nope").status);
}

TEST_F(WebGateway, PlaylistsWalkSubfoldersWhenAskedWithinBounds) {
  // B is made before A, yet the playlist below must list A first: the order comes from the names,
  // not from when the files were made.
  t_.file("Movies/Shows/B/e2.mkv", "2");
  t_.file("Movies/Shows/A/e1.mkv", "1");
  t_.file("Movies/Shows/A/e1.srt", "1\n00:00:01,000 --> 00:00:02,000\nOne\n");
  t_.file("Movies/Shows/A/notes.txt", "not media");
  std::string deep = "Movies/Shows/C";
  // Puts one file on each level from C/2 down to C/2/3/4/5/6/7/8/9. C itself is the first level
  // below Shows, so at8.mp3 is the last file within the bound and at9.mp3 the first one beyond it.
  for (int level = 2; level <= 9; ++level) {
    deep += "/" + std::to_string(level);
    t_.file(deep + "/at" + std::to_string(level) + ".mp3", "x");
  }
  const std::string self = "http://127.0.0.1:" + std::to_string(gw_->port());
  // Only folders: nothing of its own.
  EXPECT_EQ("#EXTM3U\n", gw_->get("/m3u/Movies/Shows").body);
  HttpReply r = gw_->get("/m3u/Movies/Shows?recursive=1");
  ASSERT_EQ(200, r.status) << r.body;
  std::string want = "#EXTM3U\n#EXTINF:-1,e1.mkv\n#EXTVLCOPT:input-slave=" + self +
                     "/subtitle/Movies/Shows/A/e1.mkv/e1.srt\n#EXTVLCOPT:sub-track=0\n" + self +
                     "/media/Movies/Shows/A/e1.mkv\n#EXTINF:-1,e2.mkv\n" + self +
                     "/media/Movies/Shows/B/e2.mkv\n";
  // "Movies/Shows/C/" is 15 characters long, and each level adds one digit and a slash, without a
  // slash after the last. For level 4 the length is 2 * 3 - 1 = 5, which gives "2/3/4".
  for (int level = 2; level <= 8; ++level)
    want += "#EXTINF:-1,at" + std::to_string(level) + ".mp3\n" + self + "/media/Movies/Shows/C/" +
            deep.substr(15, 2 * (level - 1) - 1) + "/at" + std::to_string(level) + ".mp3\n";
  // Eight levels below the folder and no further, and the playlist says so.
  want += "# this playlist stops at 8 folder levels and 10000 entries looked at\n";
  EXPECT_EQ(want, r.body);
  // With no subfolders the two forms must agree, and neither may carry the closing line about the
  // bounds.
  EXPECT_EQ(gw_->get("/m3u/Movies/Shows/A").body, gw_->get("/m3u/Movies/Shows/A?recursive=1").body);
}

// A one-part name is a file root's or nothing (the server would open its
// first file root for it); a listed file the server cannot open is an
// error with the reason, never an empty 200.
TEST_F(WebGateway, EveryNameGetsItsOwnFileOrAnError) {
  const struct {
    const char* path;
    int status;
    const char* message;
  } cases[] = {
      {"/media/no-such-file.mp4", 404, "no root file has that name"},
      {"/media/Movies", 404, "no root file has that name"},
      {"/subs/nope", 404, "no root file has that name"},
      {"/m3u/nope", 404, "nope"},
      {"/m3u/Sub", 404, "no root has that name"},  // a folder inside a root
      {"/media/Movies/Live...mp3", 403, "\"..\""},
      {"/media/Movies/a..b.mkv", 403, "\"..\""},
      {"/subs/Movies/a..b.mkv", 403, "\"..\""},
      {"/media/Movies/back%5Cslash.mp4", 403, "\"\\\""},
      {"/media/Live...mp3", 403, "opens \"Movies/Live...mp3\" instead"},
  };
  // The reply to a HEAD has no body to read a message from, so there only the status counts.
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + c.path);
      HttpReply r = http(gw_->port(), c.path, "", method);
      EXPECT_EQ(c.status, r.status) << r.body;
      // Neither file content may slip through: "just one song" is the first file root's, and
      // "live" is in both files named Live...mp3. The search minds case, so an error that quotes
      // the name with its capital L does not trip it.
      EXPECT_FALSE(has(r.body, "just one song") || has(r.body, "live")) << r.body;
      if (std::string(method) == "GET") {
        EXPECT_TRUE(has(error_of(r), c.message)) << r.body;
      }
    }
  }
  EXPECT_EQ("just one song", gw_->get("/media/one.mp3").body);
  // Two dots in a name are no obstacle for a file root, unlike Movies/a..b.mkv above, which lies
  // inside a folder root.
  EXPECT_EQ("xy", gw_->get("/media/x..y.mp3").body);
  EXPECT_EQ("[]", gw_->get("/subs/one.mp3").body);
  EXPECT_TRUE(has(gw_->get("/m3u/one.mp3").body, "/media/one.mp3\n"));
  EXPECT_TRUE(has(gw_->get("/m3u/Movies/Sub").body, "/media/Movies/Sub/Clip.webm\n"));
  HttpReply m3u = gw_->get("/m3u/Movies");
  for (const char* left_out : {"Live", "a..b", "slash"}) EXPECT_FALSE(has(m3u.body, left_out));
}

// Request targets and Host headers a browser never sends: 400, with the
// gateway's own message.
TEST_F(WebGateway, MalformedTargetsAndHostsAre400) {
  // Each request stops after its last header line; the loop adds "Connection: close" and the blank
  // line. The final three show what must still pass: a port in range even though it is not the
  // gateway's, a header name and a host in any case, and HTTP/1.0 with no Host, which HTTP/1.1
  // does not allow.
  const struct {
    const char* request;
    int status;
  } cases[] = {
      {"GET ?x HTTP/1.1\r\nHost: localhost\r\n", 400},
      {"GET xapp.js HTTP/1.1\r\nHost: localhost\r\n", 400},
      {"GET http://localhost/app.js HTTP/1.1\r\nHost: localhost\r\n", 400},
      {"GET /app.js HTTP/1.1\r\n", 400},
      {"GET /app.js HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n", 400},
      {"GET /app.js HTTP/1.1\r\nHost: localhost\r\n evil.example\r\n", 400},
      {"GET /app.js HTTP/1.0\r\nHost: localhost\r\n\tevil.example\r\n", 400},
      {"GET /app.js HTTP/1.1\r\nHost : evil.example\r\n", 400},
      {"GET /app.js HTTP/1.1\r\nHost: localhost:99999\r\n", 400},
      {"GET /app.js HTTP/1.1\r\nHost: local host\r\n", 400},
      {"GET /app.js HTTP/1.1\r\nHost: localhost:65535\r\n", 200},
      {"GET /app.js HTTP/1.1\r\nhost: LOCALHOST\r\n", 200},
      {"GET /app.js HTTP/1.0\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    HttpReply r = http_raw(gw_->port(), std::string(c.request) + "Connection: close\r\n\r\n");
    EXPECT_EQ(c.status, r.status) << r.body;
    expect_safety_headers(r);
    if (c.status != 200) {
      // "basic_string" is how the text of libstdc++'s own string exceptions begins. Finding it
      // would mean that the parser ran past the end of a string and the exception's text was sent
      // as the answer.
      EXPECT_FALSE(has(error_of(r), "basic_string"));
    }
  }
}

TEST_F(WebGateway, OnlyLoopbackHostsAreAnsweredAgainstDnsRebinding) {
  for (const char* host :
       {"evil.example", "127.0.0.1.evil.example:80", "localhost.evil.example", "192.168.1.20"}) {
    SCOPED_TRACE(host);
    HttpReply r = gw_->get("/api/roots", std::string("Host: ") + host + "\r\n");
    EXPECT_EQ(403, r.status);
    EXPECT_TRUE(has(error_of(r), "loopback"));
    expect_safety_headers(r);
    EXPECT_EQ(403,
              gw_->get("/media/Movies/Film.mp4", std::string("Host: ") + host + "\r\n").status);
  }
  // The port in the header is not compared with the gateway's own: "[::1]:8767" is accepted on
  // whatever port it has.
  for (std::string host : {std::string("localhost"), "localhost:" + std::to_string(gw_->port()),
                           std::string("127.0.0.1"), std::string("[::1]:8767")}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(200, gw_->get("/api/roots", "Host: " + host + "\r\n").status);
  }
}

TEST_F(WebGateway, HostileNamesAndInjectionsReachNoOtherFile) {
  // Names that need care, served under their own name and no other.
  const std::pair<const char*, const char*> named[] = {
      {"/media/Movies/q%22uote%27s.mp4", "quote"},
      {"/media/Movies/%3Cimg%20src%3Dx%20onerror%3Dwindow.hit%3D1%3E.mp4", "img"},
  };
  for (const auto& [path, body] : named) {
    SCOPED_TRACE(path);
    HttpReply r = gw_->get(path);
    EXPECT_EQ(200, r.status);
    EXPECT_EQ(body, r.body);
    std::string cd = r.header("content-disposition");
    ASSERT_EQ(0u, cd.find("inline; filename*=UTF-8''")) << cd;
    // 25 is the length of "inline; filename*=UTF-8''", so the search covers just the encoded file
    // name. A raw quote, backslash, angle bracket or blank there would mean it was not escaped.
    EXPECT_EQ(std::string::npos, cd.find_first_of("\"\\<> ", 25)) << cd;
  }
  // Forms no listing gives: refused before the server hears of them, or
  // refused by the server; never another file's bytes.
  for (const char* path :
       {"/media/Movies/..%2Fsecret.txt", "/media/Movies/../secret.txt",
        "/media/Movies/%2e%2e/secret.txt", "/media/Movies/..%5Csecret.txt",
        "/media/Movies/Film.mp4%00.txt", "/media/Movies/%ff.mp4", "/media/Movies//Film.mp4",
        "/media/", "/media/Movies/x%", "/media/dl/notes.txt", "/media/Movies/Nope.mp4", "/media/..",
        "/media/%2Fetc%2Fpasswd", "/subs/Movies/..%2Fsecret.txt", "/m3u/Movies%2F..", "/m3u/.."}) {
    SCOPED_TRACE(path);
    HttpReply r = gw_->get(path);
    // Two statuses are accepted because some of these paths are malformed and others merely name
    // nothing. What must hold for all of them is that the secret stays out of the body and that
    // the error is proper JSON.
    EXPECT_TRUE(r.status == 400 || r.status == 404) << r.status << " " << r.body;
    EXPECT_FALSE(has(r.body, "SECRET"));
    error_of(r);
  }
  // Header injection: a line break smuggled through the path, a header
  // value or the query never starts a header of its own.
  for (const char* raw :
       {"GET /media/Movies/Film.mp4%0D%0AInjected:%201 HTTP/1.1\r\nHost: localhost\r\nConnection: "
        "close\r\n\r\n",
        "GET /media/Movies/Film.mp4?download=1%0D%0AInjected:%201 HTTP/1.1\r\nHost: "
        "localhost\r\nConnection: close\r\n\r\n",
        "GET /m3u/Movies HTTP/1.1\r\nHost: localhost\r\nInjected: 1\r\nConnection: close\r\n\r\n",
        "GET /m3u/Movies HTTP/1.1\r\nHost: localhost\rInjected: 1\r\nConnection: close\r\n\r\n",
        "GET /api/roots HTTP/1.1\r\nHost: localhost\r\nRange: bytes=0-1\r\nInjected: "
        "1\r\nConnection: close\r\n\r\n",
        "GET /media/Movies/Film.mp4 HTTP/1.1\r\nHost: localhost\r\nRange: bytes=0-1\r\n Injected: "
        "1\r\nConnection: close\r\n\r\n",
        "GET /media/Movies/Film.mp4\r\n\r\n", "GARBAGE\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    HttpReply r = http_raw(gw_->port(), raw, 5000);
    // The status is left open, since some of these requests may be served normally and others
    // refused. The first check catches a header of that name; the loop catches the text inside
    // another header's value.
    EXPECT_EQ(0u, r.headers.count("injected"));
    for (const auto& [name, value] : r.headers) EXPECT_FALSE(has(value, "Injected")) << name;
  }
  // Too long: a URL and a header past the bounds.
  EXPECT_GE(gw_->get("/media/Movies/" + std::string(40000, 'a')).status, 400);
  EXPECT_GE(gw_->get("/api/roots", "X-Long: " + std::string(40000, 'b') + "\r\n").status, 400);
  EXPECT_EQ(405, http(gw_->port(), "/api/roots", "", "POST").status);
  // And the gateway still answers.
  EXPECT_EQ(206, gw_->get("/media/Movies/Film.mp4", "Range: bytes=0-3\r\n").status);
}

TEST_F(WebGateway, ThePageIsServedFromTheBinary) {
  HttpReply r = gw_->get("/");
  ASSERT_EQ(200, r.status);
  EXPECT_EQ("text/html; charset=utf-8", r.header("content-type"));
  EXPECT_TRUE(has(r.body, "<html")) << r.body.substr(0, 200);
  expect_safety_headers(r);
  // The types have to be exact: every page is sent with "nosniff", under which browsers refuse a
  // script or a style sheet that carries another type.
  EXPECT_EQ("text/javascript; charset=utf-8", gw_->get("/app.js").header("content-type"));
  EXPECT_EQ("text/css; charset=utf-8", gw_->get("/app.css").header("content-type"));
  EXPECT_EQ(404, gw_->get("/nothing.html").status);
  EXPECT_EQ(404, gw_->get("/../CMakeLists.txt").status);
}

TEST_F(WebGateway, ParallelRangeRequestsAllGetTheirBytes) {
  std::vector<std::thread> th;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    th.emplace_back([&, i] {
      // Eight ranges of 200001 bytes, starting 300000 apart. The last ends at byte 2300000, well
      // inside the film's 3150049 bytes, so all of them must give a full 206.
      uint64_t a = static_cast<uint64_t>(i) * 300000, b = a + 200000;
      HttpReply p = gw_->get("/media/Movies/Film.mp4", "Range: bytes=" + std::to_string(a) + "-" +
                                                           std::to_string(b) + "\r\n");
      // The threads only read film_ and count their successes; the one check comes after the
      // joins, when the total is final.
      if (p.status == 206 && p.body == film_.substr(a, b - a + 1)) ++good;
    });
  }
  for (auto& t : th) t.join();
  EXPECT_EQ(8, good.load());
}

// A dova3s server that is killed and started again on its port: 502s with a
// message meanwhile, and answers again afterwards.
TEST(WebGatewayServer, AServerThatGoesAwayGives502AndComesBack) {
  TempDir t;
  t.file("Movies/Film.mp4", pattern(700000));
  TempDir cwd;
  // Port 0 lets the server choose; the number it prints is kept, because the second server must
  // come up on the same port for the gateway to find it again.
  SpawnedTool serve = spawn_tool(DOVA3S_SERVE, cwd.path(), {"-p", "0", t / "Movies"});
  int sport = port_after(serve, "listening on 127.0.0.1:");
  ASSERT_GT(sport, 0);
  Gateway gw(sport, {"--timeout", "3"});
  ASSERT_GT(gw.port(), 0);
  ASSERT_EQ(200, gw.get("/api/roots").status);
  ASSERT_EQ(206, gw.get("/media/Movies/Film.mp4", "Range: bytes=0-9\r\n").status);

  kill(serve.pid, SIGKILL);
  // Waits for the killed process to be gone, so that the requests below cannot still reach it and
  // its port can be taken again.
  finish_tool(serve);
  for (const char* path : {"/api/roots", "/api/folder?id=Movies", "/media/Movies/Film.mp4",
                           "/subs/Movies/Film.mp4", "/m3u/Movies"}) {
    SCOPED_TRACE(path);
    HttpReply r = gw.get(path);
    EXPECT_EQ(502, r.status) << r.body;
    EXPECT_TRUE(has(error_of(r), "dova3s server")) << r.body;
  }
  EXPECT_EQ(200, gw.get("/").status) << "the page itself needs no server";

  SpawnedTool again =
      spawn_tool(DOVA3S_SERVE, cwd.path(), {"-p", std::to_string(sport), t / "Movies"});
  // Reading the line with the port also waits until the new server is listening. The very next
  // request must then succeed, with no restart of the gateway and no failed attempt first.
  ASSERT_EQ(sport, port_after(again, "listening on 127.0.0.1:"));
  EXPECT_EQ(200, gw.get("/api/roots").status);
  HttpReply r = gw.get("/media/Movies/Film.mp4", "Range: bytes=10-19\r\n");
  EXPECT_EQ(206, r.status);
  EXPECT_EQ(pattern(700000).substr(10, 10), r.body);
  // The gateway first: the server waits for the connections it holds.
  EXPECT_EQ(130, gw.stop().rc);
  kill(again.pid, SIGINT);
  finish_tool(again);
}

// A server scripted to mislead: every answer a 502 or a cut body, never a
// crash or a hang, and the gateway answers the next request.
TEST(WebGatewayServer, AHostileServerGives502sNeverACrashOrAHang) {
  struct Case {
    const char* name;
    // Changes only what is wrong in its case. The loop first fills in a server that behaves, with
    // a folder M holding f.mp4, and then applies the script, before the FakeServer is made from
    // it.
    std::function<void(FakeScript*)> script;
    const char* path;
  };
  const std::string content = pattern(300000);
  const Case cases[] = {
      {"a listing that is no JSON", [](FakeScript* s) { s->folders = "[{\"Name\":"; },
       "/api/roots"},
      {"records without names", [](FakeScript* s) { s->folders = "[{\"X\":1}]"; }, "/api/roots"},
      {"listings answered by closing", [](FakeScript* s) { s->close_listings = true; },
       "/api/folder?id=M"},
      {"a handshake of nonsense", [](FakeScript* s) { s->handshake = "\x01\x02"; }, "/api/roots"},
      {"silence", [](FakeScript* s) { s->silent = true; }, "/media/M/f.mp4"},
      {"a body cut short", [&](FakeScript* s) { s->content = content, s->cut_after = 100000; },
       "/media/M/f.mp4"},
      {"a body that stalls", [&](FakeScript* s) { s->content = content, s->stall_after = 50000; },
       "/media/M/f.mp4"},
      {"a size past 2^63", [](FakeScript* s) { s->size = 1ull << 63; }, "/media/M/f.mp4"},
      {"subtitles of bad Base64",
       [](FakeScript* s) { s->subtitles = "[{\"Name\":\"a.srt\",\"Data\":\"@@@\"}]"; },
       "/subs/M/f.mp4"},
      {"a hostile subtitle name",
       [](FakeScript* s) { s->subtitles = "[{\"Name\":\"x\\r\\nInjected: 1\",\"Data\":\"\"}]"; },
       "/subs/M/f.mp4?name=x%0D%0AInjected%3A%201"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScript s;
    s.open_folder["M"] = "[{\"Name\":\"f.mp4\",\"FullName\":\"M/f.mp4\"}]";
    s.content = "abc";
    c.script(&s);
    FakeServer fake(s);
    // With a time-out of one second, the silent and stalling cases end quickly. The 15 seconds
    // allowed below leave room for retries but still catch a hang.
    Gateway gw(fake.port(), {"--timeout", "1"});
    ASSERT_GT(gw.port(), 0);
    auto t0 = std::chrono::steady_clock::now();
    HttpReply r = gw.get(c.path);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_FALSE(r.headers.count("injected"));
    // A success is allowed, because a fault may strike after the status line has been sent or a
    // retry may have worked. The body must then be the default "abc", a JSON list, or the
    // beginning of the pattern; an empty body counts as such a beginning.
    if (r.status == 200 || r.status == 206) {
      // A fault after the headers cuts the body (a retry on a new
      // connection may complete it): never other bytes, never padding.
      bool ours = r.body == "abc" || (!r.body.empty() && r.body[0] == '[') ||
                  content.compare(0, r.body.size(), r.body) == 0;
      EXPECT_TRUE(ours) << r.body.size();
      // A reply that counts as whole must hold all of the content, so a cut body cannot pass for a
      // complete file.
      if (r.whole && r.body.size() > 3 && r.body[0] != '[') {
        EXPECT_TRUE(r.body == content);
      }
    } else {
      // 404 is accepted too, as when a subtitle is asked for by name and the listing offers none
      // that can be used.
      EXPECT_TRUE(r.status == 502 || r.status == 404) << r.status << " " << r.body;
    }
    EXPECT_EQ(200, gw.get("/").status) << "still answering";
    ToolResult done = gw.stop();
    EXPECT_EQ(130, done.rc) << done.err;
  }
}

// ffmpeg reads a clip through the gateway with a seek: the frames are those
// of the file read directly.
TEST(WebGatewayPlayer, FfmpegSeeksThroughTheGatewayToTheSameFrames) {
  const char* ffmpeg = "/usr/bin/ffmpeg";
  if (access(ffmpeg, X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
  FreshState fresh;
  TempDir t;
  std::string clip = t / "Movies/clip.mp4";
  t.dir("Movies");
  // Six seconds at 25 frames a second, with a key frame at least every 25 frames. A seek to 3.2
  // seconds therefore starts decoding at a key frame inside the file, not at its beginning.
  ToolResult mk = run_tool(ffmpeg, t.path(),
                           {"-hide_banner",
                            "-loglevel",
                            "error",
                            "-f",
                            "lavfi",
                            "-i",
                            "testsrc=duration=6:size=320x240:rate=25",
                            "-f",
                            "lavfi",
                            "-i",
                            "sine=frequency=440:duration=6",
                            "-c:v",
                            "libx264",
                            "-g",
                            "25",
                            "-pix_fmt",
                            "yuv420p",
                            "-c:a",
                            "aac",
                            "-shortest",
                            clip},
                           120);
  // Some ffmpeg builds lack the libx264 encoder. The second attempt uses ffmpeg's own mpeg4
  // encoder and leaves out the sound, which the comparison does not need.
  if (mk.rc != 0) {
    mk = run_tool(ffmpeg, t.path(),
                  {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                   "testsrc=duration=6:size=320x240:rate=25", "-c:v", "mpeg4", "-g", "25", clip},
                  120);
  }
  ASSERT_EQ(0, mk.rc) << mk.err;
  LiveServer srv({t / "Movies"});
  ASSERT_TRUE(srv.ok()) << srv.error();
  Gateway gw(srv.port());
  ASSERT_GT(gw.port(), 0);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(gw.port()) + "/media/Movies/clip.mp4";
  // "-ss" stands before "-i", so ffmpeg seeks in the input instead of decoding and discarding
  // everything up to that point; over HTTP this makes it ask for ranges. framemd5 prints a
  // checksum for each of the 30 frames, so equal output means equal pictures.
  auto frames = [&](const std::string& input, const char* seek) {
    return run_tool(ffmpeg, t.path(),
                    {"-hide_banner", "-loglevel", "error", "-ss", seek, "-i", input, "-map", "0:v",
                     "-frames:v", "30", "-f", "framemd5", "-"},
                    120);
  };
  for (const char* seek : {"0", "3.2"}) {
    SCOPED_TRACE(seek);
    ToolResult direct = frames(clip, seek), through = frames(url, seek);
    ASSERT_EQ(0, direct.rc) << direct.err;
    ASSERT_EQ(0, through.rc) << through.err;
    // Two empty outputs would be equal as well; this makes sure that frames were really decoded.
    EXPECT_TRUE(has(through.out, "0,")) << through.out;
    EXPECT_EQ(direct.out, through.out);
  }
  EXPECT_EQ(130, gw.stop().rc);
}

TEST(WebGatewayTool, UsageAndStartFailures) {
  TempDir cwd;
  ToolResult r = run_tool(DOVA3S_WEB, cwd.path(), {});
  // Exit status 2 stands for a mistake on the command line, 1 for a failure at run time such as
  // the taken port below, and 0 for --help.
  EXPECT_EQ(2, r.rc);
  EXPECT_TRUE(has(r.err, "no server given")) << r.err;
  r = run_tool(DOVA3S_WEB, cwd.path(), {"--listen", "nowhere:1", "127.0.0.1"});
  EXPECT_EQ(2, r.rc);
  r = run_tool(DOVA3S_WEB, cwd.path(), {"--help"});
  EXPECT_EQ(0, r.rc);
  EXPECT_TRUE(has(r.out, "--listen ADDR:PORT")) << r.out;
  // A port that is taken: exit 1 with a message.
  Gateway first(1);
  ASSERT_GT(first.port(), 0);
  r = run_tool(DOVA3S_WEB, cwd.path(),
               {"--listen", "127.0.0.1:" + std::to_string(first.port()), "127.0.0.1"});
  EXPECT_EQ(1, r.rc);
  EXPECT_TRUE(has(r.err, "cannot listen")) << r.err;
  // With no server at all it still starts, says so, and answers 502.
  HttpReply down = first.get("/api/roots");
  EXPECT_EQ(502, down.status);
  ToolResult done = first.stop();
  EXPECT_EQ(130, done.rc);
  // The notice is read only now because stop() is what hands over the tool's error output.
  EXPECT_TRUE(has(done.err, "does not answer yet")) << done.err;
}

// Peers outside --allow are closed at once; one address gets at most 16
// connections, and the gateway answers again once they are gone.
TEST(WebGatewayTool, PeersAndConnectionsAreBounded) {
  Gateway only_lan(1, {"--allow", "10.0.0.0/8"});
  ASSERT_GT(only_lan.port(), 0);
  // Status 0 means that the connection ended without any HTTP reply: a peer that is not allowed
  // does not even get an error page.
  EXPECT_EQ(0, only_lan.get("/").status) << "127.0.0.1 is not in 10.0.0.0/8";
  Gateway lo(1, {"--allow", "127.0.0.1"});
  ASSERT_GT(lo.port(), 0);
  EXPECT_EQ(200, lo.get("/").status);

  std::vector<int> held;
  for (int i = 0; i < 16; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback_addr(lo.port());
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    held.push_back(fd);
  }
  // connect() succeeds as soon as the kernel has completed the handshake, which may be before the
  // gateway has accepted the connection. The pause lets it count all 16 before the next one
  // arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(0, lo.get("/", "", "GET", 3000).status) << "a 17th connection from one address";
  for (int fd : held) close(fd);
  HttpReply r;
  // The gateway notices the closed connections in its own time, so the test asks again, up to 100
  // times with 20 ms between tries, instead of relying on one fixed pause.
  for (int i = 0; i < 100 && r.status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r = lo.get("/");
  }
  EXPECT_EQ(200, r.status);
}

// A listener on every address answers for this machine's names and
// addresses and for --host-name, and nothing else (DNS rebinding).
TEST(WebGatewayTool, ALanListenerAnswersOnlyItsOwnNames) {
  Gateway any(1, {"--listen", "0.0.0.0:0", "--allow", "127.0.0.1", "--host-name", "Media.Home"});
  ASSERT_GT(any.port(), 0);
  char name[256] = "";
  // POSIX does not promise a terminating zero when the name is cut short. The array starts out
  // zeroed and its last byte is never offered, so the string always ends.
  ASSERT_EQ(0, gethostname(name, sizeof name - 1));
  // The option was given as "Media.Home". The comparison must ignore case, a trailing dot and the
  // port, so "MEDIA.HOME.:" with a port is still the same name.
  std::vector<std::string> ours = {"media.home", "MEDIA.HOME.:" + std::to_string(any.port()),
                                   name,         std::string(name) + ".local",
                                   "127.0.0.1",  "localhost"};
  ifaddrs* all = nullptr;
  ASSERT_EQ(0, getifaddrs(&all));
  for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null pointer, which has to be
    // tested before the family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char b[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, b, sizeof b);
    ours.push_back(b);
  }
  freeifaddrs(all);
  for (const std::string& host : ours) {
    SCOPED_TRACE(host);
    // Every request goes over loopback, which --allow admits; only the Host header changes. This
    // tests the check of the name, not whether the address can be reached.
    EXPECT_EQ(200, any.get("/", "Host: " + host + "\r\n").status);
  }
  for (const char* host : {"evil.example", "media.home.evil.example", "192.0.2.1"}) {
    SCOPED_TRACE(host);
    HttpReply r = any.get("/", std::string("Host: ") + host + "\r\n");
    EXPECT_EQ(403, r.status);
    // The refusal names the option with which the owner can add a name.
    EXPECT_TRUE(has(error_of(r), "--host-name")) << r.body;
  }
  TempDir cwd;
  ToolResult bad = run_tool(DOVA3S_WEB, cwd.path(), {"--host-name", "a b", "127.0.0.1"});
  EXPECT_EQ(2, bad.rc);
  EXPECT_TRUE(has(bad.err, "--host-name")) << bad.err;
}

namespace {

// A connection to the gateway from the loopback address src.
int connect_from(const char* src, int port) {
  // Binding before connecting fixes the source address, so one machine can pose as several peers
  // under the limit per address. On Linux every 127.x.x.x address is local without any setup. Port
  // 0 leaves the source port to the kernel. The result is -1 if any step fails; otherwise the
  // caller must close it.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from = loopback_addr(0);
  inet_pton(AF_INET, src, &from.sin_addr);
  sockaddr_in to = loopback_addr(port);
  if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// fd is closed by the other end within timeout_ms (a reset counts).
bool closed_within(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  char c;
  // poll reports both data and a hang-up as ready, and recv tells them apart: 0 is an orderly
  // close and -1 a reset, while 1 means that data came and the connection is open. That byte is
  // consumed, so this suits only connections whose reply nobody reads afterwards. A time-out gives
  // false.
  return poll(&p, 1, timeout_ms) == 1 && recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace

// A head that trickles in a byte at a time is cut at its own deadline, and
// clients that hold every slot that way cannot keep a new one out.
TEST(WebGatewayTool, SlowHeadsHoldNoSlots) {
  Gateway gw(1);
  ASSERT_GT(gw.port(), 0);
  int slow = connect_from("127.0.0.1", gw.port());
  ASSERT_GE(slow, 0);
  // There is no line break after the last header, so the head stays unfinished even if all of it
  // is sent.
  const std::string head = "GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + std::string(200, 'a');
  bool cut = false;
  // Each byte well inside the idle time-out; the deadline is ten seconds.
  for (size_t i = 0; i < head.size() && !cut; ++i) {
    // Once the other end has closed, a send can fail; MSG_NOSIGNAL turns that into an error
    // instead of a SIGPIPE that would kill the test. cut is still false then, so the check after
    // the loop looks at the connection once more.
    if (send(slow, &head[i], 1, MSG_NOSIGNAL) != 1) break;
    // The wait for a close also sets the pace of one byte every half second. With a deadline of
    // ten seconds, the cut should come after about 20 of the 241 bytes.
    cut = closed_within(slow, 500);
  }
  EXPECT_TRUE(cut || closed_within(slow, 0)) << "a head still open after 100 s";
  close(slow);

  // 64 connections from four addresses, each one byte into its head.
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) {
    std::string src = "127.0.0." + std::to_string(1 + i / 16);
    int fd = connect_from(src.c_str(), gw.port());
    ASSERT_GE(fd, 0) << src;
    ASSERT_EQ(1, send(fd, "G", 1, MSG_NOSIGNAL));
    held.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int fifth = connect_from("127.0.0.5", gw.port());
  ASSERT_GE(fifth, 0);
  const std::string req = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(send_within(fifth, req.data(), req.size()));
  // Room for the 12 characters of "HTTP/1.1 200" and a terminating zero, which the read leaves
  // untouched.
  char buf[13] = "";
  EXPECT_TRUE(recv_within(fifth, buf, sizeof buf - 1));
  EXPECT_EQ("HTTP/1.1 200", std::string(buf));
  close(fifth);
  int closed = 0;
  // Looks without waiting: the place for the newcomer had to be made before its answer came, so
  // the close is already there to see.
  for (int fd : held) closed += closed_within(fd, 0) ? 1 : 0;
  EXPECT_GE(closed, 1) << "the oldest waiting head made way";
  for (int fd : held) close(fd);
}

TEST(WebGatewayTool, VerboseLogsOneLinePerRequest) {
  FreshState fresh;
  TempDir t;
  t.file("M/a.mp4", "abcdef");
  LiveServer srv({t / "M"});
  ASSERT_TRUE(srv.ok());
  Gateway gw(srv.port(), {"-v"});
  ASSERT_GT(gw.port(), 0);
  EXPECT_EQ(206, gw.get("/media/M/a.mp4", "Range: bytes=1-3\r\n").status);
  EXPECT_EQ(404, gw.get("/nothing").status);
  ToolResult r = gw.stop();
  // The fields are method, path, range, status and the bytes sent: 1-3 is three bytes of "abcdef".
  // Without a Range header the range field is missing, as in the line for /nothing.
  EXPECT_TRUE(has(r.err, "GET /media/M/a.mp4 range=bytes=1-3 206 3 ")) << r.err;
  EXPECT_TRUE(has(r.err, "GET /nothing 404 ")) << r.err;
}

#endif  // DOVA3S_WEB
