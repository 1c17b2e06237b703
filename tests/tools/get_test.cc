// dova3s-get end to end: the tool as a person runs it, against the library
// serving a fixture tree in this process, or against a scripted fake server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "conn.h"
#include "dova3s/dova3s.h"
#include "fake_server.h"
#include "fixture.h"
#include "fresh_state.h"
#include "live_server.h"
#include "loopback.h"
#include "pattern.h"
#include "tool_run.h"

namespace fs = std::filesystem;

namespace {

using ToolRun = ToolResult;

// Runs the real program with cwd as its working folder. Files it saves under relative names land
// there, which is why the tests look for results in the folder they passed.
ToolRun run_get(const std::string& cwd, const std::vector<std::string>& args) {
  return run_tool(DOVA3S_GET, cwd, args);
}

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Every path under dir, relative, sorted.
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> v;
  // The walk yields folders as well as files, so an unwanted empty folder shows up too.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    v.push_back(fs::relative(e.path(), dir).string());
  // The order of a directory walk is unspecified; the tests compare whole lists.
  std::sort(v.begin(), v.end());
  return v;
}

// --json's promise: one document, an object holding the two arrays.
bool one_object_of_two_arrays(const std::string& out) {
  // Read without flags, yyjson refuses anything but blanks after the document, so two documents in
  // a row fail here.
  yyjson_doc* d = yyjson_read(out.data(), out.size(), 0);
  if (d == nullptr) return false;
  yyjson_val* root = yyjson_doc_get_root(d);
  // The size of 2 rules out further keys. A missing key gives null, which yyjson_is_arr answers
  // with false.
  bool ok = yyjson_is_obj(root) && yyjson_obj_size(root) == 2 &&
            yyjson_is_arr(yyjson_obj_get(root, "folders")) &&
            yyjson_is_arr(yyjson_obj_get(root, "files"));
  yyjson_doc_free(d);
  return ok;
}

// Between a tool and a server: passes everything through, but holds the
// server's replies of the first connection once hold_after bytes of them
// went out, until released, so that a test can change the file while the
// tool waits in the middle of a download. Later connections pass freely.
class HoldingRelay {
 public:
  // The thread starts in the body, when all members exist. If listening fails there is no thread.
  HoldingRelay(int server_port, size_t hold_after) : server_(server_port), hold_after_(hold_after) {
    lfd_ = listen_loopback(4, &port_);
    if (lfd_ >= 0) th_ = std::thread([this] { run(); });
  }
  ~HoldingRelay() {
    // The order matters: pump() may be waiting for the release, and the thread looks at stop_ only
    // once it is awake. The listening socket is closed after the join because the thread still
    // polls it until then.
    release();
    stop_ = true;
    if (th_.joinable()) th_.join();
    if (lfd_ >= 0) close(lfd_);
  }
  HoldingRelay(const HoldingRelay&) = delete;
  HoldingRelay& operator=(const HoldingRelay&) = delete;

  int port() const { return port_; }
  // True once the hold was reached, even if that was before the call; false when ms went by
  // without it.
  bool wait_held(int ms) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return held_; });
  }
  // The release is for good: released_ is never reset, so a hold not yet reached is skipped
  // altogether.
  void release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // Takes one connection at a time; the next one is accepted when pump() has returned. The short
  // poll lets the loop notice stop_ within about 50 ms.
  void run() {
    for (bool first = true; !stop_;) {
      pollfd q{lfd_, POLLIN, 0};
      if (poll(&q, 1, 50) != 1) continue;
      int a = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (a < 0) continue;
      int b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to = loopback_addr(server_);
      if (b >= 0 && connect(b, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) pump(a, b, first);
      if (b >= 0) close(b);
      close(a);
      // Cleared only after a connection was accepted, so rounds in which poll() timed out do not
      // use up the hold.
      first = false;
    }
  }
  // a: the tool, b: the server.
  void pump(int a, int b, bool hold) {
    // Counts only what went from the server to the tool; requests in the other direction do not
    // bring the hold nearer.
    size_t passed = 0;
    char buf[65536];
    while (!stop_) {
      // The most that may be read from the server this round. Near the hold it shrinks to what is
      // left, so passed lands exactly on hold_after_: with 262144 as the limit and 262000 passed,
      // 144 bytes are read.
      size_t room = sizeof buf;
      if (hold) {
        std::unique_lock<std::mutex> l(mu_);
        // Equality is enough, as room never lets passed go beyond hold_after_ before the release.
        if (!released_ && passed == hold_after_) {
          held_ = true;
          cv_.notify_all();
          // Nothing is forwarded in either direction during the wait, while the lock is given up
          // so that wait_held() and release() can get in. After ten seconds without a release,
          // room becomes 0, and the next read from the server returns 0 and ends the connection.
          cv_.wait_for(l, std::chrono::milliseconds(10000), [&] { return released_; });
        }
        if (!released_) room = std::min(room, hold_after_ - passed);
      }
      pollfd q[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      // A timeout is no error: the loop goes round to look at stop_ again.
      if (poll(q, 2, 50) <= 0) continue;
      // Any event counts, a hang-up included; recv() then returns 0 or an error, and the
      // connection ends there.
      if (q[0].revents) {
        ssize_t n = recv(a, buf, sizeof buf, 0);
        if (n <= 0 || !send_within(b, buf, static_cast<size_t>(n))) return;
      }
      if (q[1].revents) {
        ssize_t n = recv(b, buf, room, 0);
        if (n <= 0 || !send_within(a, buf, static_cast<size_t>(n))) return;
        passed += static_cast<size_t>(n);
      }
    }
  }

  const int server_;
  const size_t hold_after_;
  int lfd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  // Both are guarded by mu_. stop_ is atomic instead, because the loops read it without the lock.
  bool held_ = false, released_ = false;
  std::thread th_;
};

class GetTool : public FreshTest {
 protected:
  void SetUp() override {
    // The folder is filled before the server starts. Movies is its only root, and identifiers
    // begin with that name.
    t_.file("Movies/Film.mkv", film_);
    t_.file("Movies/Film.en.srt", "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
    // The length is given because the text holds a NUL: three bytes of byte order mark, "1", a
    // newline, \x00 and \xff make seven, and the literal's own closing NUL is the eighth. The
    // literal is split because "\xbf1" would be read as one longer hex escape.
    t_.file("Movies/Film.de.srt", std::string("\xef\xbb\xbf"
                                              "1\n\x00\xff",
                                              8));
    t_.file("Movies/Song.mp3", "song");
    t_.file("Movies/2019/Clip.mp4", "clip");
    server_ = std::make_unique<LiveServer>(std::vector<std::string>{t_ / "Movies"});
    ASSERT_TRUE(server_->ok()) << server_->error();
    host_ = "127.0.0.1:" + std::to_string(server_->port());
    // The working folder lies inside t_ but beside Movies, so tests can put local files there
    // through t_.file("work/...") without the server listing them.
    work_ = t_.dir("work");
  }

  TempDir t_;
  // Not a multiple of a block size, so the last read is a short one.
  const std::string film_ = pattern(5 * 1024 * 1024 + 4321);
  std::unique_ptr<LiveServer> server_;
  std::string host_, work_;
};

}  // namespace

using GetToolFaults = FreshTest;
using GetToolChanged = FreshTest;

TEST_F(GetTool, LsShowsRootsFoldersAndFilesAndJsonIsTheServersDocuments) {
  ToolRun r = run_get(work_, {host_, "ls"});
  ASSERT_EQ(0, r.rc) << r.err;
  EXPECT_EQ("folder  Movies  Movies\n", r.out);

  r = run_get(work_, {host_, "ls", "Movies"});
  ASSERT_EQ(0, r.rc) << r.err;
  EXPECT_TRUE(has(r.out, "folder  2019")) << r.out;
  EXPECT_TRUE(has(r.out, "Movies/2019\n")) << r.out;
  for (const char* f : {"Film.mkv", "Film.en.srt", "Song.mp3"})
    EXPECT_TRUE(has(r.out, std::string("Movies/") + f + "\n")) << r.out;

  r = run_get(work_, {host_, "ls", "-l", "Movies"});
  ASSERT_EQ(0, r.rc) << r.err;
  EXPECT_TRUE(has(r.out, std::to_string(film_.size()) + "  Film.mkv")) << r.out;
  EXPECT_TRUE(has(r.out, "4  Song.mp3")) << r.out;

  // --json: the documents exactly as the server sent them.
  client_conn c;
  // A second client fetches the same documents straight from the server. Comparing the tool's
  // output with them, rather than with a written-out text, shows that nothing is formatted anew.
  ASSERT_TRUE(c.connect("127.0.0.1", server_->port()).ok());
  std::vector<folder_record> dirs;
  std::vector<file_record> files;
  std::string roots, subs, listing;
  ASSERT_TRUE(c.folders(&dirs, &roots).ok());
  ASSERT_TRUE(c.sub_folders("Movies", &dirs, &subs).ok());
  ASSERT_TRUE(c.open_folder("Movies", &files, &listing).ok());
  r = run_get(work_, {"--json", host_, "ls"});
  // The tool adds only the object around the documents, and an empty array where the server has no
  // files among its roots.
  EXPECT_EQ("{\"folders\":" + roots + ",\"files\":[]}\n", r.out);
  EXPECT_TRUE(one_object_of_two_arrays(r.out)) << r.out;
  r = run_get(work_, {host_, "ls", "Movies", "--json"});
  EXPECT_EQ("{\"folders\":" + subs + ",\"files\":" + listing + "}\n", r.out);
  EXPECT_TRUE(one_object_of_two_arrays(r.out)) << r.out;
}

TEST_F(GetTool, VerboseTracesEachRequestAndReplyHeader) {
  ToolRun r = run_get(work_, {"-v", host_, "ls", "Movies"});
  ASSERT_EQ(0, r.rc) << r.err;
  for (const char* line : {"* connecting to 127.0.0.1:", "> HandShake\n", "bytes (HandShake)\n",
                           "> SubFolders \"Movies\"\n", "> OpenFolder \"Movies\"\n"})
    EXPECT_TRUE(has(r.err, line)) << line << " in\n" << r.err;
  EXPECT_FALSE(has(r.out, "> ")) << "the trace belongs on standard error";

  // -s silences the tool's messages but not a trace that was asked for, so the two can be used
  // together.
  r = run_get(work_, {host_, "get", "Movies/Song.mp3", "--verbose", "-s"});
  ASSERT_EQ(0, r.rc) << r.err;
  for (const char* line :
       {"> OpenFile\n", "< size 4\n", "> SeekRead 4 bytes at 0\n", "< 4 bytes (SeekRead)\n"})
    EXPECT_TRUE(has(r.err, line)) << line << " in\n" << r.err;
}

TEST_F(GetTool, GetSavesTheFileByteForByteUnderItsNameOrWhereAsked) {
  ToolRun r = run_get(work_, {host_, "get", "Movies/Film.mkv"});
  ASSERT_EQ(0, r.rc) << r.err;
  EXPECT_TRUE(read_all(work_ + "/Film.mkv") == film_);
  // While a download runs its bytes are in a ".part" file; here only the finished name may be
  // left.
  EXPECT_EQ((std::vector<std::string>{"Film.mkv"}), tree(work_));  // no part left behind
  EXPECT_TRUE(has(r.err, "saved \"Movies/Film.mkv\"")) << r.err;
  EXPECT_TRUE(has(r.err, "to Film.mkv")) << r.err;
  EXPECT_FALSE(has(r.err, "\r")) << "a progress line without a terminal";

  t_.dir("work/sub");
  r = run_get(work_,
              {host_, "get", "Movies/Film.mkv", "-o", "sub/copy.bin", "--block", "64K", "-s"});
  ASSERT_EQ(0, r.rc) << r.err;
  // With -s a successful run writes nothing at all to standard error.
  EXPECT_EQ("", r.err);
  EXPECT_TRUE(read_all(work_ + "/sub/copy.bin") == film_);

  // Here the file itself is standard output. It has to equal film_ exactly, so the closing message
  // may only go to standard error.
  r = run_get(work_, {host_, "get", "Movies/Film.mkv", "-o", "-", "--order", "little"});
  ASSERT_EQ(0, r.rc) << r.err;
  EXPECT_TRUE(r.out == film_);
  EXPECT_TRUE(has(r.err, "to standard output")) << r.err;
}

TEST_F(GetTool, ResumeAfterALocalFileWasCutGivesTheIdenticalFile) {
  ASSERT_EQ(0, run_get(work_, {host_, "get", "Movies/Film.mkv", "-s"}).rc);
  std::string local = work_ + "/Film.mkv";
  // 1234567 is no multiple of a block, so the tool has to continue from the exact length of the
  // local file and not from a block boundary.
  fs::resize_file(local, 1234567);
  ToolRun r = run_get(work_, {host_, "get", "-C", "Movies/Film.mkv"});
  ASSERT_EQ(0, r.rc) << r.err;
  EXPECT_TRUE(has(r.err, "continued from byte 1234567")) << r.err;
  EXPECT_TRUE(read_all(local) == film_);

  // Complete already: nothing to fetch, nothing changed.
  r = run_get(work_, {host_, "get", "-C", "Movies/Film.mkv"});
  ASSERT_EQ(0, r.rc) << r.err;
  EXPECT_TRUE(has(r.err, "complete already")) << r.err;

  // A local file longer than the remote one is not a part of it.
  t_.file("work/Song.mp3", "songs and more");
  // The local file has 14 bytes, the remote one 4. The tool must neither cut it nor write over it.
  r = run_get(work_, {host_, "get", "-C", "Movies/Song.mp3"});
  EXPECT_EQ(1, r.rc);
  EXPECT_TRUE(has(r.err, "more than the 4 bytes")) << r.err;
  EXPECT_EQ("songs and more", read_all(work_ + "/Song.mp3"));
}

// A root that is a file has an identifier without a folder part, so there is no folder to open for
// it: it has to be looked up in the list of roots.
TEST_F(GetToolFaults, AFileRootIsFoundAmongTheFilesOfTheRoots) {
  TempDir t;
  std::string song = t.file("one.mp3", "just one song");
  LiveServer srv({song});
  ASSERT_TRUE(srv.ok()) << srv.error();
  TempDir work;
  ToolRun r = run_get(work.path(), {"127.0.0.1:" + std::to_string(srv.port()), "get", "one.mp3"});
  ASSERT_EQ(0, r.rc) << r.err;
  EXPECT_EQ("just one song", read_all(work / "one.mp3"));
}

TEST(GetToolCut, ADownloadCutInTheMiddleKeepsWhatCameAndResumesIdentically) {
  FakeScript s;
  s.open_folder["X"] = R"([{"Name":"big.bin","FullName":"X/big.bin"}])";
  s.content = pattern(3 * 1024 * 1024 + 99, 7);
  // 1536 KiB are one whole block of 1 MiB and half of the next. Only whole blocks are kept, so the
  // part holds 1048576 bytes.
  s.cut_after = 1536 * 1024;  // the connection dies inside the second block
  FakeServer f(s);
  TempDir work;
  std::string host = "127.0.0.1:" + std::to_string(f.port());
  ToolRun r = run_get(work.path(), {host, "get", "X/big.bin"});
  EXPECT_EQ(1, r.rc);
  EXPECT_TRUE(has(r.err, "closed the connection in the middle of the reply")) << r.err;
  EXPECT_TRUE(has(r.err, "kept 1048576 bytes in big.bin.part")) << r.err;
  EXPECT_TRUE(has(r.err, "-C")) << r.err;
  EXPECT_FALSE(fs::exists(work / "big.bin"));  // never a partial file under the real name
  EXPECT_EQ(s.content.substr(0, 1048576), read_all(work / "big.bin.part"));

  // The run with -C picks up the .part file, not a big.bin, and gives it the real name once it is
  // complete.
  r = run_get(work.path(), {host, "get", "X/big.bin", "-C"});
  ASSERT_EQ(0, r.rc) << r.err;
  EXPECT_TRUE(read_all(work / "big.bin") == s.content);
  EXPECT_FALSE(fs::exists(work / "big.bin.part"));
}

// The host cuts the file short after the first blocks went out: the
// server ends the connection, and the tool says why, keeps only the file's
// bytes in the part (none past its new end) and never saves a file under
// the real name; -C then finishes the file as it now is.
TEST_F(GetToolChanged, AFileCutWhileItIsDownloadedKeepsThePartAndSaysSo) {
  TempDir t;
  const std::string body = pattern(8 << 20, 9);
  // The new end lies inside the second 64K block, bytes 65536 to 131071. The relay lets 256 KiB of
  // replies through first, so the tool already has bytes from behind the new end and has to drop
  // them.
  const uint32_t kCut = 100000;
  t.dir("M");
  LiveServer srv({t / "M"});
  ASSERT_TRUE(srv.ok()) << srv.error();
  // The server has two ways to send a file and must notice the cut in both.
  for (int zero_copy : {1, 0}) {
    SCOPED_TRACE(zero_copy ? "sendfile" : "buffer");
    stream_set_zero_copy(zero_copy);
    // Written anew in each round, since the round before cut it to kCut bytes.
    std::string src = t.file("M/cut.bin", body);
    HoldingRelay relay(srv.port(), 256 * 1024);
    ASSERT_NE(0, relay.port());
    TempDir work;
    std::string host = "127.0.0.1:" + std::to_string(relay.port());
    // Started without waiting for its end, as the file has to change while the tool is running.
    SpawnedTool p =
        spawn_tool(DOVA3S_GET, work.path(), {host, "get", "M/cut.bin", "--block", "64K"});
    // Only now is it certain that the tool has opened the file at its full size. Cut any earlier,
    // it might be just a small file.
    ASSERT_TRUE(relay.wait_held(10000));
    ASSERT_EQ(0, truncate(src.c_str(), kCut));
    relay.release();
    ToolRun r = finish_tool(p);
    EXPECT_EQ(1, r.rc);
    EXPECT_TRUE(has(r.err, "the remote file changed while it was read")) << r.err;
    EXPECT_TRUE(has(r.err, "kept 100000 bytes in cut.bin.part")) << r.err;
    EXPECT_FALSE(fs::exists(work / "cut.bin"));
    EXPECT_TRUE(read_all(work / "cut.bin.part") == body.substr(0, kCut));

    // The same relay serves this run, but its hold was for the first connection only. The remote
    // file now has 100000 bytes, as many as the part, so the part becomes the whole file.
    r = run_get(work.path(), {host, "get", "M/cut.bin", "-C"});
    ASSERT_EQ(0, r.rc) << r.err;
    EXPECT_TRUE(read_all(work / "cut.bin") == body.substr(0, kCut));
  }
  // The server runs inside this process, so the setting would otherwise carry over to the tests
  // that follow.
  stream_set_zero_copy(1);
}

// A server that answers zeros for a file cut short and tells the new size
// only when asked again: the size asked after the last block catches it.
TEST(GetToolChangedFake, ZerosAndASmallerSizeAtTheEndAreNeverSavedAsTheFile) {
  for (bool to_stdout : {false, true}) {
    SCOPED_TRACE(to_stdout ? "to standard output" : "to a file");
    FakeScript s;
    s.open_folder["X"] = R"([{"Name":"f.bin","FullName":"X/f.bin"}])";
    // The content has 65541 bytes, but the size first told is 262144, four blocks; the second size
    // is the true one. The blocks between the two ends are the zeros that must not be kept.
    s.content = pattern(65536 + 5, 4);
    s.sizes = {4 * 65536, 65536 + 5};
    FakeServer f(s);
    TempDir work;
    std::vector<std::string> args = {"127.0.0.1:" + std::to_string(f.port()), "get", "X/f.bin",
                                     "--block", "64K"};
    if (to_stdout) args.insert(args.end(), {"-o", "-"});
    ToolRun r = run_get(work.path(), args);
    EXPECT_EQ(1, r.rc);
    EXPECT_TRUE(has(r.err,
                    "the remote file changed while it was read (262144 bytes when opened, "
                    "65541 now)"))
        << r.err;
    EXPECT_FALSE(fs::exists(work / "f.bin"));
    // What went to standard output cannot be taken back; there, the message and the exit code are
    // all that can tell.
    if (!to_stdout) {
      EXPECT_TRUE(has(r.err, "kept 65541 bytes in f.bin.part")) << r.err;
      EXPECT_TRUE(read_all(work / "f.bin.part") == s.content);  // the zeros are gone
    }
  }
}

TEST(GetToolCut, CtrlCKeepsWhatCameForResume) {
  FakeScript s;
  s.open_folder["X"] = R"([{"Name":"big.bin","FullName":"X/big.bin"}])";
  s.content = pattern(4 * 65536, 3);
  // Ten bytes of the third block arrive and then nothing more, so the tool is certain to be
  // waiting when the signal comes. Those ten bytes are not a whole block and are not kept.
  s.stall_after = 2 * 65536 + 10;
  FakeServer f(s);
  TempDir work;
  std::string host = "127.0.0.1:" + std::to_string(f.port());
  SpawnedTool p = spawn_tool(DOVA3S_GET, work.path(), {host, "get", "X/big.bin", "--block", "64K"});
  // Wait until both whole blocks are on the disk, then interrupt.
  for (int i = 0; i < 1000 && !(fs::exists(work / "big.bin.part") &&
                                fs::file_size(work / "big.bin.part") == 2 * 65536);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // SIGINT is signal 2, and a shell reports a program ended by it as 128 + 2.
  kill(p.pid, SIGINT);
  ToolRun r = finish_tool(p);
  EXPECT_EQ(130, r.rc);  // as a shell reports a Ctrl-C
  EXPECT_TRUE(has(r.err, "interrupted")) << r.err;
  EXPECT_TRUE(has(r.err, "kept 131072 bytes in big.bin.part")) << r.err;
  EXPECT_EQ(s.content.substr(0, 2 * 65536), read_all(work / "big.bin.part"));
}

TEST_F(GetToolFaults, EachFailureSaysWhatAndWhereAndExitsWithItsCode) {
  TempDir t;
  t.file("M/a.mkv", "a");
  LiveServer srv({t / "M"});
  ASSERT_TRUE(srv.ok()) << srv.error();
  std::string live = "127.0.0.1:" + std::to_string(srv.port());
  FakeScript quiet;
  quiet.silent = true;
  FakeServer silent(quiet);
  std::string mute = "127.0.0.1:" + std::to_string(silent.port());
  // A port that turns connections away, unlike the silent server above, which accepts them and
  // then never answers.
  RefusingPort dead;
  ASSERT_NE(0, dead.port());
  std::string refused = "127.0.0.1:" + std::to_string(dead.port());
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::vector<std::string> says;
  };
  // Exit code 2 means that the command line was wrong, 1 that the work itself failed. Each message
  // must also contain the detail that helps: the server, the identifier or the option.
  const std::vector<Case> kCases = {
      {{live, "get", "M/nope.mkv"}, 1, {"no file \"M/nope.mkv\"", live}},
      {{live, "get", "Elsewhere/x.mkv"}, 1, {"no file", "Elsewhere"}},
      {{refused, "ls"}, 1, {"connection refused by " + refused}},
      {{"--timeout", "0.5", mute, "get", "M/a.mkv"}, 1, {mute, "sent nothing for 0.5 s"}},
      {{}, 2, {"no server given"}},
      {{live}, 2, {"no command"}},
      {{live, "fetch", "x"}, 2, {"unknown command"}},
      {{live, "get"}, 2, {"needs the identifier"}},
      {{live, "get", "M/a.mkv", "--block", "8M"}, 2, {"max_read"}},
      {{live, "get", "M/a.mkv", "--block", "0"}, 2, {"not a byte count"}},
      {{live, "get", "M/a.mkv", "--max-read", "4096M"}, 2, {"from 1 to 64M"}},
      {{live, "get", "M/a.mkv", "-C", "-o", "-"}, 2, {"cannot continue standard output"}},
      {{live, "ls", "--order", "sideways"}, 2, {"big or little"}},
      {{live, "ls", "--timeout"}, 2, {"needs a value"}},
      {{"--timeout", "1", "no-such-host.invalid:80", "ls"}, 1, {"no-such-host.invalid"}},
      // Not an address, so perhaps a server's announced name: none here.
      {{"--timeout", "1", "a b", "ls"}, 1, {"nor a host name", "\"a b\""}},
      {{"256.0.0.1", "ls"}, 2, {"not an IPv4 address"}},
      {{"discover", "-l"}, 2, {"only --timeout, --json and -v go with discover"}},
      {{live, "get", "M/a.mkv", "-h"}, 2, {"go with ls"}},
      {{live, "ls", "--frobnicate"}, 2, {"unknown option --frobnicate"}},
  };
  for (const Case& c : kCases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    // A new folder for each row, so that the check at the end sees only what this run left.
    TempDir work;
    ToolRun r = run_get(work.path(), c.args);
    EXPECT_EQ(c.rc, r.rc) << r.err;
    for (const std::string& part : c.says) EXPECT_TRUE(has(r.err, part)) << r.err;
    // A failed run leaves nothing behind, not even an empty part file.
    EXPECT_TRUE(tree(work.path()).empty());
  }
  // --block above the default limit is fine once the server's limit is given.
  TempDir work;
  ToolRun r = run_get(work.path(), {live, "get", "M/a.mkv", "--block", "8M", "--max-read", "8M"});
  EXPECT_EQ(0, r.rc) << r.err;
  ToolRun h = run_get(work.path(), {"--help"});
  EXPECT_EQ(0, h.rc);
  EXPECT_TRUE(has(h.out, "usage: dova3s-get"));
  ToolRun v = run_get(work.path(), {"--version"});
  EXPECT_EQ("dova3s-get 1.0.0\n", v.out);
}

TEST(GetToolHelp, EveryOptionOfTheHelpIsInTheManPage) {
  TempDir work;
  ToolRun h = run_get(work.path(), {"--help"});
  ASSERT_EQ(0, h.rc);
  std::string man = read_all(DOVA3S_GET_MAN);
  ASSERT_FALSE(man.empty());
  size_t found = 0;
  // Options are found by a blank followed by a dash and end at a blank, a comma or a newline.
  for (size_t i = h.out.find(" -"); i != std::string::npos; i = h.out.find(" -", i + 1)) {
    size_t end = h.out.find_first_of(" ,\n", i + 1);
    std::string opt = h.out.substr(i + 1, end - i - 1), escaped;
    // Drops a lone "-", as in "-o -", and whatever does not end in a letter, such as a dash used
    // as punctuation.
    if (opt.size() < 2 || !isalpha(static_cast<unsigned char>(opt.back()))) continue;
    // Manual pages write the dash of an option as "\-", so "--json" is looked for as "\-\-json".
    for (char c : opt) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_TRUE(has(man, escaped)) << opt;
    ++found;
  }
  // Without a lower limit, a help text in another layout could match nothing, and the test would
  // pass without having checked anything.
  EXPECT_GE(found, 12u);
}

TEST_F(GetTool, SubsSavesTheDecodedSubtitlesBesideTheVideoOrIntoDir) {
  // This name does not begin with the video's stem but contains it, so it is offered too, after
  // those that fit better.
  t_.file("Movies/Cp1252 Film.srt", "other film");
  t_.file("Movies/Film.srt", "own");
  ToolRun r = run_get(work_, {host_, "subs", "Movies/Film.mkv"});
  ASSERT_EQ(0, r.rc) << r.err;
  EXPECT_EQ((std::vector<std::string>{"Cp1252 Film.srt", "Film.de.srt", "Film.en.srt", "Film.srt"}),
            tree(work_));
  // Saved, and said, in the order players offer them.
  EXPECT_EQ("saved Film.srt (3 bytes, exact)\nsaved Film.de.srt (" +
                std::to_string(read_all(t_ / "Movies/Film.de.srt").size()) +
                " bytes, labelled de)\nsaved Film.en.srt (38 bytes, labelled en)\n"
                "saved Cp1252 Film.srt (10 bytes, another name holding the stem)\n",
            r.err);
  EXPECT_EQ(read_all(t_ / "Movies/Film.en.srt"), read_all(work_ + "/Film.en.srt"));
  // This one holds a byte order mark, a NUL and a byte that is no UTF-8, so a tool that treated
  // subtitles as text would change it.
  EXPECT_EQ(read_all(t_ / "Movies/Film.de.srt"), read_all(work_ + "/Film.de.srt"));

  t_.dir("work/subs");
  r = run_get(work_, {host_, "subs", "Movies/Film.mkv", "-d", "subs", "-s"});
  ASSERT_EQ(0, r.rc) << r.err;
  EXPECT_EQ(read_all(t_ / "Movies/Film.en.srt"), read_all(work_ + "/subs/Film.en.srt"));
}

// Both -d and -o may name folders that do not exist yet, even several levels of them.
TEST_F(GetTool, MissingFoldersOfDirAndOfTheOutputFileAreMade) {
  ToolRun r = run_get(work_, {host_, "subs", "Movies/Film.mkv", "-d", "subs/en", "-s"});
  ASSERT_EQ(0, r.rc) << r.err;
  EXPECT_EQ(read_all(t_ / "Movies/Film.en.srt"), read_all(work_ + "/subs/en/Film.en.srt"));

  r = run_get(work_, {host_, "get", "Movies/Song.mp3", "-o", "a/b/song.mp3", "-s"});
  ASSERT_EQ(0, r.rc) << r.err;
  EXPECT_EQ("song", read_all(work_ + "/a/b/song.mp3"));

  // A file where a folder should be is an error, and stays as it was.
  t_.file("work/plain", "mine");
  r = run_get(work_, {host_, "get", "Movies/Song.mp3", "-o", "plain/song.mp3"});
  EXPECT_EQ(1, r.rc);
  EXPECT_TRUE(has(r.err, "plain")) << r.err;
  r = run_get(work_, {host_, "subs", "Movies/Film.mkv", "-d", "plain"});
  EXPECT_EQ(1, r.rc);
  EXPECT_TRUE(has(r.err, "plain is not a folder")) << r.err;
  // Neither of the two failed runs replaced the file that stands where they needed a folder.
  EXPECT_EQ("mine", read_all(work_ + "/plain"));
}

TEST(GetToolHostile, NamesFromAFakeServerNeverLeaveTheOutputFolder) {
  // Ways out of a folder, a hidden name, names that are empty or only dots, the other kind of
  // slash and a newline.
  const char* names[] = {"../x", "/etc/x", "a/b", ".hidden", "", "..", "c\\..\\d", "e\nf"};
  FakeScript s;
  std::string listing = "[", subs = "[";
  for (size_t i = 0; i < sizeof names / sizeof *names; ++i) {
    std::string n = names[i];
    std::string esc;
    // The names go into hand-written JSON, where a backslash and a newline must be escaped; the
    // tool has to see them as they are in the table.
    for (char ch : n) esc += ch == '\\' ? "\\\\" : ch == '\n' ? "\\n" : std::string(1, ch);
    // The identifiers are harmless and differ from each other, so the outcome depends on the
    // "Name" alone.
    std::string id = "X/f" + std::to_string(i);
    listing +=
        (i ? "," : "") + std::string("{\"Name\":\"") + esc + "\",\"FullName\":\"" + id + "\"}";
    subs += (i ? "," : "") + std::string("{\"Name\":\"") + esc + "\",\"Base64\":\"c3Vi\"}";
  }
  s.open_folder["X"] = listing + "]";
  s.subtitles = subs + "]";
  s.content = "payload";
  FakeServer f(s);
  std::string host = "127.0.0.1:" + std::to_string(f.port());

  TempDir t;
  // Two levels below t, so a file that escaped through "../x" would still be inside t, where the
  // list at the end finds it.
  std::string work = t.dir("deep/work");
  std::string out = t.dir("deep/work/out");
  for (size_t i = 0; i < sizeof names / sizeof *names; ++i) {
    SCOPED_TRACE(names[i]);
    ToolRun r = run_get(work, {host, "get", "X/f" + std::to_string(i), "-s"});
    // An empty name and ".." leave nothing to make a file name from. The others are changed and
    // then saved.
    bool refused = std::string(names[i]).empty() || std::string(names[i]) == "..";
    EXPECT_EQ(refused ? 1 : 0, r.rc) << r.err;
    if (refused) {
      EXPECT_TRUE(has(r.err, "cannot be a file name")) << r.err;
    }
  }
  ToolRun r = run_get(work, {host, "subs", "X/f0", "-d", "out", "-s"});
  EXPECT_EQ(1, r.rc);  // two names had to be skipped
  EXPECT_TRUE(has(r.err, "skipped a subtitle")) << r.err;

  // Everything landed in the chosen folders, as plain files with harmless names.
  const std::vector<std::string> want_names = {"_._x", "_etc_x", "a_b", "_hidden", "c_.._d", "e_f"};
  std::vector<std::string> want = {"out"};
  // Each name is expected twice: from get in the working folder, and from subs in out.
  for (const std::string& n : want_names) {
    want.push_back(n);
    want.push_back("out/" + n);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, tree(work));
  // ... and nothing above them.
  std::vector<std::string> all = tree(t.path());
  // The two more are "deep" and "deep/work"; anything beyond them would have been written outside
  // the chosen folders.
  EXPECT_EQ(want.size() + 2, all.size());
  EXPECT_EQ("deep", all[0]);
  EXPECT_EQ("payload", read_all(work + "/_._x"));
  EXPECT_EQ("sub", read_all(work + "/out/a_b"));
}

TEST_F(GetToolFaults, LsTellsAFileAnEmptyFolderAndNoFolderApart) {
  TempDir t;
  t.file("M/a.mkv", "a");
  t.dir("M/empty");
  std::string song = t.file("one.mp3", "just one song");
  LiveServer srv({t / "M", song});
  ASSERT_TRUE(srv.ok()) << srv.error();
  std::string host = "127.0.0.1:" + std::to_string(srv.port());
  struct Case {
    std::string id;
    int rc;
    std::string out, err;
  };
  // An empty folder is a success with a note on standard error, so scripts see no output and exit
  // code 0. Only an identifier that names nothing is a failure.
  const std::vector<Case> kCases = {
      {"", 0, "folder  M        M\nfile    one.mp3  one.mp3\n", ""},
      {"one.mp3", 0, "file    one.mp3  one.mp3\n", ""},
      {"M/a.mkv", 0, "file    a.mkv  M/a.mkv\n", ""},
      {"M/empty", 0, "", "\"M/empty\" is empty"},
      {"M/nope", 1, "", "no folder or file \"M/nope\" on " + host + " (ls M shows"},
      {"Nope", 1, "", "no folder or file \"Nope\""},
      {"M/empty/deeper", 1, "", "no folder or file \"M/empty/deeper\""},
  };
  TempDir work;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    std::vector<std::string> args = {host, "ls"};
    // The empty identifier stands for ls without an argument, which lists the roots.
    if (!c.id.empty()) args.push_back(c.id);
    ToolRun r = run_get(work.path(), args);
    EXPECT_EQ(c.rc, r.rc) << r.err;
    EXPECT_EQ(c.out, r.out);
    // Rows without a message hold an empty text here, which matches anything; for them only the
    // exit code and the output are checked.
    EXPECT_TRUE(has(r.err, c.err)) << r.err;
  }
  // The file root in --json: among the files, not the folders.
  ToolRun r = run_get(work.path(), {host, "ls", "--json"});
  ASSERT_EQ(0, r.rc) << r.err;
  EXPECT_TRUE(one_object_of_two_arrays(r.out)) << r.out;
  EXPECT_TRUE(has(r.out, "\"files\":[{")) << r.out;
}

TEST_F(GetToolFaults, LsSortsFoldersFirstAndAlignsByDisplayWidth) {
  TempDir t;
  t.dir("S/zeta");
  t.dir("S/Alpha");
  t.file("S/b.mkv", "bbb");
  // 1536 bytes are exactly 1.5 KiB, the "1.50 KiB" expected with -h.
  t.file("S/A.mkv", std::string(1536, 'a'));
  t.file("S/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.mkv", "");  // three wide characters
  t.file("S/e\xcc\x81t\xc3\xa9.mkv", "");                    // a combining accent: 7 columns
  LiveServer srv({t / "S"});
  ASSERT_TRUE(srv.ok()) << srv.error();
  std::string host = "127.0.0.1:" + std::to_string(srv.port());
  TempDir work;
  ToolRun r = run_get(work.path(), {host, "ls", "S"});
  ASSERT_EQ(0, r.rc) << r.err;
  // The names are padded to the widest one plus two blanks, counted in columns: three wide
  // characters and ".mkv" take 6 + 4 = 10, so identifiers start 12 columns after the name does.
  // A.mkv gets seven blanks, and the accented name, 7 columns wide, gets five. Counting bytes
  // would shift the last two rows.
  EXPECT_EQ(
      "folder  Alpha       S/Alpha\n"
      "folder  zeta        S/zeta\n"
      "file    A.mkv       S/A.mkv\n"
      "file    b.mkv       S/b.mkv\n"
      "file    e\xcc\x81t\xc3\xa9.mkv     S/e\xcc\x81t\xc3\xa9.mkv\n"
      "file    \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.mkv  "
      "S/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.mkv\n",
      r.out);

  // Sizes are aligned to the right, and a folder shows "-" in their place so that the later
  // columns still line up.
  r = run_get(work.path(), {host, "ls", "-lh", "S"});
  ASSERT_EQ(0, r.rc) << r.err;
  EXPECT_TRUE(has(r.out, "folder         -  Alpha       S/Alpha\n")) << r.out;
  EXPECT_TRUE(has(r.out, "file    1.50 KiB  A.mkv       S/A.mkv\n")) << r.out;
  EXPECT_TRUE(has(r.out, "file         3 B  b.mkv       S/b.mkv\n")) << r.out;
  r = run_get(work.path(), {host, "ls", "-l", "S"});
  EXPECT_TRUE(has(r.out, "file    1536  A.mkv       S/A.mkv\n")) << r.out;
  EXPECT_TRUE(has(r.out, "file       3  b.mkv       S/b.mkv\n")) << r.out;
}

TEST_F(GetToolFaults, AFileInAFolderTooLongToListIsFetchedByItsIdentifier) {
  // The library's default max_string, 65536 bytes: 700 long names are over it.
  TempDir t;
  // Each entry carries the name and the full name, together about 100 characters, so 700 entries
  // come to some 70000 bytes even before the JSON around them.
  for (int i = 0; i < 700; ++i)
    t.file("Cam/clip number " + std::to_string(i) + " of a long holiday by the sea.mp4", "");
  // Replaces one of the empty files with content that can be recognised, and a subtitle goes
  // beside it.
  t.file("Cam/clip number 5 of a long holiday by the sea.mp4", "the real bytes");
  t.file("Cam/clip number 5 of a long holiday by the sea.srt", "1\n");
  LiveServer srv({t / "Cam"});
  ASSERT_TRUE(srv.ok()) << srv.error();
  std::string host = "127.0.0.1:" + std::to_string(srv.port());
  TempDir work;
  const std::string id = "Cam/clip number 5 of a long holiday by the sea.mp4";
  ToolRun r = run_get(work.path(), {host, "get", id});
  ASSERT_EQ(0, r.rc) << r.err;
  EXPECT_EQ("the real bytes", read_all(work / "clip number 5 of a long holiday by the sea.mp4"));
  // The tool says that the listing failed, but goes on with the identifier it was given and
  // succeeds.
  EXPECT_TRUE(has(r.err, "too long")) << r.err;
  r = run_get(work.path(), {host, "subs", id, "-s"});
  ASSERT_EQ(0, r.rc) << r.err;
  EXPECT_EQ("1\n", read_all(work / "clip number 5 of a long holiday by the sea.srt"));

  // For ls the listing is the result itself, so here the same limit is a failure. The message
  // names the setting to raise and the way to fetch a file regardless.
  r = run_get(work.path(), {host, "ls", "Cam"});
  EXPECT_EQ(1, r.rc);
  EXPECT_TRUE(has(r.err, "max_string")) << r.err;
  EXPECT_TRUE(has(r.err, "dova3s-serve --set max_string=1048576")) << r.err;
  EXPECT_TRUE(has(r.err, "fetched by its identifier")) << r.err;
}

TEST(GetToolNames, WithoutADaemonDiscoverAndANameSayWhy) {
  // A bus address where nothing listens: the same as a machine without one.
  TempDir work;
  // The path lies in a folder just made, so no socket can be there. The tool inherits the variable
  // from this process.
  ASSERT_EQ(0, setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + work / "no-bus").c_str(), 1));
  ToolRun d = run_get(work.path(), {"discover", "--json"});
  ToolRun n = run_get(work.path(), {"Living room", "ls"});
  // Taken back before the checks, so the programs started by later tests do not inherit it.
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_EQ(1, d.rc);
  EXPECT_TRUE(has(d.err, "avahi-daemon is not reachable")) << d.err;
  EXPECT_TRUE(has(d.err, "is it installed and running")) << d.err;
  // Even with --json a failure prints nothing to standard output, so a reader cannot take it for
  // an empty list of servers.
  EXPECT_EQ("", d.out);
  EXPECT_EQ(1, n.rc);
  EXPECT_TRUE(has(n.err, "\"Living room\" is neither an IPv4 address")) << n.err;
  EXPECT_TRUE(has(n.err, "avahi-daemon is not reachable")) << n.err;
}
