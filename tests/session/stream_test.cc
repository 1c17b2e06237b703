#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "config.h"
#include "conn.h"
#include "dova3s/dova3s.h"
#include "eio_mount.h"
#include "filearg.h"
#include "fixture.h"
#include "fresh_state.h"
#include "open_fds.h"
#include "proto.h"
#include "registry.h"
#include "resolve.h"
#include "text.h"
#include "wire_client.h"

namespace {

constexpr uint64_t kTwo63 = uint64_t(1) << 63;

struct Path {
  int zero_copy;
  bool tcp;
  int short_queue = 1;  // the unsent queue bounded (only TCP has one)
};

void PrintTo(const Path& p, std::ostream* os) {
  *os << (p.zero_copy ? "sendfile" : "buffer") << (p.tcp ? " over tcp" : " over a socketpair")
      << (p.short_queue ? "" : ", whole send buffer queued");
}

std::string path_name(const ::testing::TestParamInfo<Path>& p) {
  return std::string(p.param.zero_copy ? "Sendfile" : "Buffer") + (p.param.tcp ? "Tcp" : "Pair") +
         (p.param.short_queue ? "" : "FullQueue");
}

// Every delivery path, and over TCP with the unsent queue left unbounded.
const auto kPaths = ::testing::Values(Path{0, false}, Path{1, false}, Path{0, true}, Path{1, true},
                                      Path{0, true, 0}, Path{1, true, 0});

// Deterministic bytes that differ at every position of a block.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

std::string zeros(size_t n) { return std::string(n, '\0'); }

class Stream : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    plat_net_init();  // sendfile has no MSG_NOSIGNAL
    stream_set_zero_copy(GetParam().zero_copy);
    stream_set_short_queue(GetParam().short_queue);
    t.file("Media/ten.bin", "0123456789");
    t.file("Media/other.bin", "abcdefghijklmnopqrstuvwxyz");
    t.dir("Media/folder");
    ASSERT_EQ(0, dova3s_add_root((t / "Media").c_str()));
  }

  WireClient client() {
    return GetParam().tcp ? WireClient::serve_tcp(roots_get())
                          : WireClient::serve_pair(roots_get());
  }

  static bool open(WireClient& c, const std::string& json) {
    return c.action(ACT_OPENFILE) && c.str(json);
  }
  static uint64_t size(WireClient& c) {
    uint64_t v = ~uint64_t(0);
    EXPECT_TRUE(c.action(ACT_SIZE) && c.read_u64(&v));
    return v;
  }
  static std::string read(WireClient& c, uint32_t n) {
    EXPECT_TRUE(c.action(ACT_READ) && c.u32(n));
    return c.read_bytes(n);
  }
  static bool seek(WireClient& c, uint64_t pos) { return c.action(ACT_SEEK) && c.u64(pos); }
  static std::string seekread(WireClient& c, uint32_t n, uint64_t pos) {
    EXPECT_TRUE(c.action(ACT_SEEKREAD) && c.u32(n) && c.u64(pos));
    return c.read_bytes(n);
  }

  FreshState fresh_;
  TempDir t;
};

}  // namespace

using StreamConfirm = FreshTest;
using StreamFileTypes = FreshTest;
using StreamFarSeek = FreshTest;
using StreamSignals = FreshTest;
using StreamConcurrency = FreshTest;

TEST_P(Stream, WithoutAFileSizeIsZeroAndReadsAnswerZeros) {
  WireClient c = client();
  EXPECT_EQ(0u, size(c));
  EXPECT_EQ(zeros(16), read(c, 16));
  EXPECT_TRUE(seek(c, 5));
  EXPECT_EQ(zeros(3), seekread(c, 3, 0));
  EXPECT_EQ(zeros(70000), read(c, 70000));
  c.end();
  EXPECT_EQ(0, c.served_result());
}

TEST_P(Stream, ReadsOfATenByteFileFollowTheOffset) {
  struct Step {
    char op;  // 'R' read, 'S' seek, 'Q' seekread
    uint32_t count;
    uint64_t pos;
    std::string want;
  };
  const Step kSteps[] = {
      {'R', 4, 0, "0123"},
      {'R', 4, 0, "4567"},
      {'R', 4, 0, std::string("89\0\0", 4)},
      {'R', 4, 0, zeros(4)},  // offset stays 10
      {'S', 0, 2, ""},
      {'R', 3, 0, "234"},
      {'R', 1, 0, "5"},
      {'Q', 4, 8, std::string("89\0\0", 4)},
      {'R', 2, 0, zeros(2)},  // continues from 10
      {'Q', 2, 3, "34"},
      {'R', 2, 0, "56"},
      {'S', 0, 9, ""},
      {'R', 0, 0, ""},  // nothing sent, offset unchanged
      {'R', 1, 0, "9"},
      {'S', 0, uint64_t(1) << 40, ""},
      {'R', 4, 0, zeros(4)},
      // positions at and above 2^63 read nothing and stay where they are
      {'S', 0, kTwo63 - 1, ""},
      {'R', 8, 0, zeros(8)},
      {'Q', 8, kTwo63 - 1, zeros(8)},
      {'Q', 8, kTwo63, zeros(8)},
      {'R', 8, 0, zeros(8)},
      {'S', 0, ~uint64_t(0), ""},
      {'R', 8, 0, zeros(8)},
      {'Q', 8, ~uint64_t(0), zeros(8)},
      {'R', 8, 0, zeros(8)},
      {'Q', 3, 0, "012"},  // back inside the file after all that
      {'R', 3, 0, "345"},
  };
  WireClient c = client();
  ASSERT_TRUE(open(c, R"({"FullName":"Media/ten.bin"})"));
  EXPECT_EQ(10u, size(c));
  for (const Step& s : kSteps) {
    SCOPED_TRACE(std::string(1, s.op) + " count " + std::to_string(s.count) + " pos " +
                 std::to_string(s.pos));
    switch (s.op) {
      case 'R':
        EXPECT_EQ(s.want, read(c, s.count));
        break;
      case 'S':
        EXPECT_TRUE(seek(c, s.pos));
        break;
      case 'Q':
        EXPECT_EQ(s.want, seekread(c, s.count, s.pos));
        break;
    }
  }
  EXPECT_TRUE(c.silent_for(50));  // nothing beyond the blocks
  c.end();
  EXPECT_EQ(0, c.served_result());
}

// The server takes in whatever has arrived: requests written all at once,
// or a byte at a time, get the same answers.
TEST_P(Stream, RequestsAnsweredTheSameWhateverPiecesTheyArriveIn) {
  auto be = [](std::string& s, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
  };
  const std::string arg = R"({"FullName":"Media/ten.bin"})";
  std::string req;
  be(req, 4, 4), be(req, arg.size(), 4), req += arg;  // OpenFile
  be(req, 1, 4);                                      // Size
  be(req, 2, 4), be(req, 4, 4);                       // Read 4
  be(req, 7, 4), be(req, 2, 8);                       // Seek 2
  be(req, 2, 4), be(req, 3, 4);                       // Read 3
  be(req, 10, 4), be(req, 4, 4), be(req, 8, 8);       // SeekRead 4 at 8
  be(req, 3320, 4);                                   // HandShake
  std::string want;
  be(want, 10, 8), want += "0123", want += "234", want += std::string("89\0\0", 4);
  const std::string doc = dova3s_handshake_json();
  be(want, doc.size(), 4), want += doc;
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "a byte at a time" : "all at once");
    WireClient c = client();
    if (bytewise) {
      for (char ch : req) {
        ASSERT_TRUE(c.raw(&ch, 1));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    } else {
      ASSERT_TRUE(c.raw(req.data(), req.size()));
    }
    EXPECT_EQ(want, c.read_bytes(want.size()));
    c.end();
    EXPECT_EQ(0, c.served_result());
  }
}

TEST_P(Stream, LargeBlocksCarryTheFileBytesThenZeros) {
  const std::string body = pattern(3 * 1048576 + 17, 7);
  t.file("Media/big.bin", body);
  WireClient c = client();
  ASSERT_TRUE(open(c, R"({"Name":"big.bin"})"));
  ASSERT_EQ(body.size(), size(c));
  std::string got;
  for (int i = 0; i < 4; ++i) got += read(c, 1048576);
  EXPECT_TRUE(got.substr(0, body.size()) == body);
  EXPECT_TRUE(got.substr(body.size()) == zeros(4 * 1048576 - body.size()));
  // A block at the widest count, straddling the end.
  std::string tail = seekread(c, 4194304, 1048576);
  EXPECT_TRUE(tail.substr(0, body.size() - 1048576) == body.substr(1048576));
  EXPECT_TRUE(tail.substr(body.size() - 1048576) == zeros(4194304 - (body.size() - 1048576)));
  c.end();
  EXPECT_EQ(0, c.served_result());
}

TEST_P(Stream, FailedOpenFileLeavesNoFileOpen) {
  const char* kBad[] = {
      R"({"FullName":"Media/missing.bin"})",
      R"({"FullName":"Media/folder"})",
      R"({"Name":"folder"})",
      R"({"FullName":"Media/../Media/ten.bin"})",
      R"({"Folder":"Media"})",
      R"(not json)",
      "",
  };
  WireClient c = client();
  for (const char* bad : kBad) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(open(c, R"({"FullName":"Media/ten.bin"})"));
    ASSERT_EQ(10u, size(c));
    ASSERT_TRUE(read(c, 2) == "01");
    ASSERT_TRUE(open(c, bad));
    EXPECT_EQ(0u, size(c));
    EXPECT_EQ(zeros(4), read(c, 4));
  }
  // A successful open replaces the previous file and starts at 0.
  ASSERT_TRUE(open(c, R"({"FullName":"Media/ten.bin"})"));
  EXPECT_EQ("01", read(c, 2));
  ASSERT_TRUE(open(c, R"({"FullName":"Media/other.bin"})"));
  EXPECT_EQ(26u, size(c));
  EXPECT_EQ("abc", read(c, 3));
  c.end();
  EXPECT_EQ(0, c.served_result());
}

TEST_P(Stream, CountsUpToMaxReadAreServedAndAboveEndTheConnection) {
  ASSERT_EQ(0, dova3s_config("max_read", "4096"));
  for (int32_t op : {2, 10}) {
    SCOPED_TRACE(op);
    WireClient c = client();
    ASSERT_TRUE(open(c, R"({"FullName":"Media/ten.bin"})"));
    std::string block = op == 2 ? read(c, 4096) : seekread(c, 4096, 0);
    EXPECT_EQ("0123456789" + zeros(4086), block);
    ASSERT_TRUE(c.action(op) && c.u32(4097) && (op == 2 || c.u64(0)));
    EXPECT_TRUE(c.closed_by_peer());  // and nothing of the block was sent
    EXPECT_EQ(-6, c.served_result());
  }
  ASSERT_EQ(0, dova3s_config("max_read", "67108864"));
  WireClient c = client();
  ASSERT_TRUE(c.action(ACT_READ) && c.u32(0xFFFFFFFFu));  // unsigned: far above, not negative
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_EQ(-6, c.served_result());
}

TEST_P(Stream, SizeIsFixedAtOpeningWhileReadsSeeTheFileGrow) {
  std::string p = t.file("Media/grow.bin", "abc");
  WireClient c = client();
  ASSERT_TRUE(open(c, R"({"FullName":"Media/grow.bin"})"));
  ASSERT_EQ(3u, size(c));
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
  ASSERT_EQ(4, write(fd, "defg", 4));
  ::close(fd);
  EXPECT_EQ(3u, size(c));
  EXPECT_EQ("abcdefg" + zeros(1), read(c, 8));
  c.end();
  EXPECT_EQ(0, c.served_result());
}

// A file cut short after the open: below the size Size reported, the
// player gets the file's bytes or sees the connection close with nothing of
// the block sent; never zeros in their place. At or past that size zeros
// still answer.
TEST_P(Stream, AFileCutShortAfterTheOpenEndsTheConnectionRatherThanAnswerZeros) {
  const uint32_t kOld = 262144, kCut = 100000, kBlock = 65536;
  const std::string body = pattern(kOld, 5);
  struct Case {
    const char* what;
    uint32_t cut_to;
    uint64_t pos;
    uint32_t count;
    bool ends;  // else served: the file's bytes, then zeros from the new end
  };
  const Case kCases[] = {
      {"across the new end", kCut, kBlock, kBlock, true},
      {"between the new end and the old", kCut, 150000, 16, true},
      {"cut to nothing", 0, 0, 16, true},
      {"below the new end", kCut, 0, kBlock, false},
      {"at the old size", kCut, kOld, 16, false},
      {"across the old size, uncut", kOld, kOld - 8, 16, false},
  };
  for (const Case& k : kCases)
    for (bool by_seekread : {false, true}) {
      SCOPED_TRACE(std::string(k.what) + (by_seekread ? ", SeekRead" : ", Read"));
      std::string p = t.file("Media/cut.bin", body);
      WireClient c = client();
      ASSERT_TRUE(open(c, R"({"FullName":"Media/cut.bin"})"));
      ASSERT_EQ(kOld, size(c));
      ASSERT_TRUE(seekread(c, 16, 0) == body.substr(0, 16));  // a first block before the cut
      ASSERT_EQ(0, truncate(p.c_str(), k.cut_to));
      ASSERT_TRUE(by_seekread ? c.action(ACT_SEEKREAD) && c.u32(k.count) && c.u64(k.pos)
                              : seek(c, k.pos) && c.action(ACT_READ) && c.u32(k.count));
      bool closed = false;
      std::string got = c.read_until_closed(k.count, &closed);
      if (k.ends) {
        EXPECT_TRUE(closed);
        if (!closed) c.close_now();
        EXPECT_EQ(0u, got.size());
        EXPECT_EQ(-3, c.served_result());
        continue;
      }
      std::string want = k.pos < k.cut_to ? body.substr(k.pos, k.cut_to - k.pos) : "";
      want.resize(k.count, '\0');
      EXPECT_TRUE(got == want);
      EXPECT_EQ(size(c), kOld);  // still the size at opening
      c.end();
      EXPECT_EQ(0, c.served_result());
    }
}

TEST_P(Stream, TwoConnectionsOnOneFileKeepTheirOwnPositions) {
  WireClient a = client();
  WireClient b = client();
  ASSERT_TRUE(open(a, R"({"FullName":"Media/other.bin"})"));
  ASSERT_TRUE(open(b, R"({"Name":"other.bin"})"));
  EXPECT_EQ("abcd", read(a, 4));
  EXPECT_EQ("ab", read(b, 2));
  EXPECT_EQ("efg", read(a, 3));
  EXPECT_TRUE(seek(b, 20));
  EXPECT_EQ("hij", read(a, 3));
  EXPECT_EQ("uvw", read(b, 3));
  a.end();
  b.end();
  EXPECT_EQ(0, a.served_result());
  EXPECT_EQ(0, b.served_result());
}

TEST_P(Stream, SparseFileIsReadAboveFourGiB) {
  const uint64_t kSize = (uint64_t(5) << 30) + 3;
  const uint64_t kMarks[] = {(uint64_t(1) << 32) - 3, (uint64_t(1) << 32) + 12345, kSize - 6};
  std::string p = t.file("Media/huge.bin");
  int fd = ::open(p.c_str(), O_WRONLY);
  ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(kSize)));
  for (uint64_t m : kMarks) ASSERT_EQ(6, pwrite(fd, "MARK!!", 6, static_cast<off_t>(m)));
  ::close(fd);

  WireClient c = client();
  ASSERT_TRUE(open(c, R"({"FullName":"Media/huge.bin"})"));
  EXPECT_EQ(kSize, size(c));
  EXPECT_EQ(zeros(2) + "MARK!!" + zeros(2), seekread(c, 10, kMarks[0] - 2));
  EXPECT_EQ(zeros(4), read(c, 4));  // the offset went on past the mark
  ASSERT_TRUE(seek(c, kMarks[1]));
  EXPECT_EQ("MARK", read(c, 4));
  EXPECT_EQ("!!", read(c, 2));
  EXPECT_EQ("MARK!!" + zeros(4), seekread(c, 10, kMarks[2]));  // ends at the file's end
  EXPECT_EQ(zeros(4), read(c, 4));
  c.end();
  EXPECT_EQ(0, c.served_result());
}

TEST_P(Stream, EveryWayOutClosesTheFile) {
  const int before = open_fds();
  {
    WireClient c = client();  // End
    ASSERT_TRUE(open(c, R"({"FullName":"Media/ten.bin"})"));
    EXPECT_EQ(10u, size(c));
    c.end();
    EXPECT_EQ(0, c.served_result());
  }
  {
    ASSERT_EQ(0, dova3s_config("max_read", "1024"));  // a limit
    WireClient c = client();
    ASSERT_TRUE(open(c, R"({"FullName":"Media/ten.bin"})"));
    EXPECT_EQ(10u, size(c));
    ASSERT_TRUE(c.action(ACT_READ) && c.u32(1025));
    EXPECT_EQ(-6, c.served_result());
  }
  {
    WireClient c = client();  // the peer goes away
    ASSERT_TRUE(open(c, R"({"FullName":"Media/ten.bin"})"));
    EXPECT_EQ(10u, size(c));
    c.close_now();
    EXPECT_EQ(-3, c.served_result());
  }
  EXPECT_EQ(before, open_fds());
}

TEST_P(Stream, OnlySeekAndSeekReadResetTheUnknownCount) {
  auto unknowns = [](WireClient& c, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(c.action(99));
  };
  {
    WireClient c = client();
    unknowns(c, 15);
    EXPECT_TRUE(seek(c, 0));
    unknowns(c, 15);
    EXPECT_EQ(zeros(1), seekread(c, 1, 0));
    unknowns(c, 15);
    EXPECT_EQ(0u, size(c));
    c.end();
    EXPECT_EQ(0, c.served_result());
  }
  for (int32_t op : {1, 2, 4}) {
    SCOPED_TRACE(op);
    WireClient c = client();
    unknowns(c, 15);
    switch (op) {
      case 1:
        EXPECT_EQ(0u, size(c));
        break;
      case 2:
        EXPECT_EQ(zeros(1), read(c, 1));
        break;
      case 4:
        ASSERT_TRUE(open(c, R"({"Name":"ten.bin"})"));
        break;
    }
    ASSERT_TRUE(c.action(99));
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(-6, c.served_result());
  }
}

// A player that asks for a big block and stops reading: the thread must be
// free again within about one read time-out, on either delivery path.
TEST_P(Stream, APeerThatStopsReadingIsDroppedAfterTheReadTimeout) {
  t.file("Media/big.bin", pattern(8 << 20, 3));
  ASSERT_EQ(0, dova3s_config("read_timeout_ms", "1000"));
  ASSERT_EQ(0, dova3s_config("max_read", "67108864"));
  WireClient c = client();
  ASSERT_TRUE(open(c, R"({"FullName":"Media/big.bin"})"));
  EXPECT_EQ(uint64_t(8 << 20), size(c));
  // Without a bound the server would block in send for ever; the watchdog
  // then drains the connection and closes our side, so the test fails on
  // its time instead of hanging.
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  int fd = c.fd();
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> l(m);
    if (cv.wait_for(l, std::chrono::seconds(10), [&] { return finished; })) return;
    shutdown(fd, SHUT_WR);
    char sink[65536];
    while (recv(fd, sink, sizeof sink, 0) > 0) {
    }
  });
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.action(ACT_SEEKREAD) && c.u32(64 << 20) && c.u64(0));
  int rc = c.served_result();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  {
    std::lock_guard<std::mutex> l(m);
    finished = true;
  }
  cv.notify_one();
  watchdog.join();
  EXPECT_EQ(-3, rc);
  EXPECT_LT(ms, 3000);
}

// Where the kernel refuses sendfile for a file, the buffer path serves it.
TEST_P(Stream, FilesThatRefuseSendfileAreStillServed) {
  heap_str status(plat_realpath("/proc/self/status"));
  ASSERT_LE(0, dova3s_add_root(status.get()));
  WireClient c = client();
  ASSERT_TRUE(open(c, R"({"Name":"status"})"));
  EXPECT_EQ(0u, size(c));  // what stat says of such files
  for (int i = 0; i < 2; ++i) {
    std::string got = seekread(c, 64, 0);
    EXPECT_EQ("Name:", got.substr(0, 5));
  }
  c.end();
  EXPECT_EQ(0, c.served_result());
}

INSTANTIATE_TEST_SUITE_P(, Stream, kPaths, path_name);

// A file whose reads fail from 1 MiB on, as when the disk under a shared
// folder goes away mid-film. A block that meets the failure ends the
// connection: the player may get the file's bytes before the failure, then
// sees the connection close; never zeros or anything else not the file's.
class StreamReadErrors : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    if (!fs_.ready()) GTEST_SKIP() << fs_.why();
    plat_net_init();
    stream_set_zero_copy(GetParam().zero_copy);
    stream_set_short_queue(GetParam().short_queue);
    ASSERT_LE(0, dova3s_add_root(fs_.dir().c_str()));
  }

  FreshState fresh_;
  EioMount fs_;
};

TEST_P(StreamReadErrors, AFailedReadClosesTheConnectionAndSendsNoFalseBytes) {
  auto file_bytes = [](uint64_t at, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(eio_byte(at + i));
    return s;
  };
  const uint32_t block = 65536;
  for (bool seekread : {false, true})
    for (bool first : {true, false})
      for (uint64_t at : {uint64_t(1000000), uint64_t(2) << 20}) {  // across the failure, past it
        SCOPED_TRACE(testing::Message()
                     << (seekread ? "SeekRead" : "Read")
                     << (first ? " as the first block" : " as a later block") << " at " << at);
        WireClient c = GetParam().tcp ? WireClient::serve_tcp(roots_get())
                                      : WireClient::serve_pair(roots_get());
        ASSERT_TRUE(c.action(ACT_OPENFILE) && c.str(R"({"Name":")" EIO_FS_NAME R"("})"));
        auto ask = [&](uint64_t pos) {
          return seekread ? c.action(ACT_SEEKREAD) && c.u32(block) && c.u64(pos)
                          : c.action(ACT_SEEK) && c.u64(pos) && c.action(ACT_READ) && c.u32(block);
        };
        if (!first) {  // the last block before the failure is whole
          ASSERT_TRUE(ask(kEioBad - block));
          ASSERT_TRUE(c.read_bytes(block) == file_bytes(kEioBad - block, block));
        }
        ASSERT_TRUE(ask(at));
        bool closed = false;
        std::string got = c.read_until_closed(block, &closed);
        EXPECT_TRUE(closed);
        if (!closed) c.close_now();  // or the server waits for the next request
        EXPECT_LE(got.size(), at < kEioBad ? kEioBad - at : 0);
        EXPECT_TRUE(got == file_bytes(at, got.size())) << got.size() << " bytes";
        EXPECT_EQ(-3, c.served_result());
      }
}

INSTANTIATE_TEST_SUITE_P(, StreamReadErrors, kPaths, path_name);

// A folder on a resolved path swapped for a link to an outside folder
// between resolution and opening: the open must not reach outside, with
// the kernel's read-back of the descriptor and without it (no /proc).
class StreamConfinement : public ::testing::TestWithParam<int> {
  void TearDown() override { plat_fd_readback_set(1); }
  FreshState fresh_;
};

TEST_P(StreamConfinement, AFolderSwappedForALinkAfterResolutionIsNotOpened) {
  plat_fd_readback_set(GetParam());
  TempDir t;
  t.file("Media/show/ep1.mkv", "inside");
  t.file("outside/show/ep1.mkv", "OUTSIDE");
  ASSERT_EQ(0, dova3s_add_root((t / "Media").c_str()));
  roots* R = roots_get();
  filearg fa = {const_cast<char*>("Media/show/ep1.mkv"), nullptr, nullptr, nullptr};
  char* raw = nullptr;
  ASSERT_EQ(0, resolve_openfile(R, &fa, &raw));
  heap_str path(raw);
  plat_file* f = open_confined(R, path.get());  // unswapped: opens
  ASSERT_NE(nullptr, f);
  plat_fclose(f);

  ASSERT_EQ(0, rename((t / "Media/show").c_str(), (t / "moved").c_str()));
  t.link("Media/show", t / "outside/show");
  plat_file* leak = plat_fopen_read(path.get());  // the path alone now leads outside
  ASSERT_NE(nullptr, leak);
  char b[8] = {};
  EXPECT_EQ(7, plat_fread_at(leak, 0, b, 7));
  EXPECT_STREQ("OUTSIDE", b);
  plat_fclose(leak);
  EXPECT_EQ(nullptr, open_confined(R, path.get()));
}

INSTANTIATE_TEST_SUITE_P(, StreamConfinement, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return std::string(p.param ? "ProcReadBack" : "NoProc");
                         });

// The check that stands in for the read-back: the path canonicalised again
// must name the very file that is open.
TEST_F(StreamConfirm, WithoutProcThePathMustStillNameTheOpenedFile) {
  TempDir t;
  std::string a = t.file("M/a.mkv", "a"), b = t.file("M/b.mkv", "b");
  t.link("M/l.mkv", a);
  plat_file* f = plat_fopen_read((t / "M/l.mkv").c_str());
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(a, heap_str(plat_fd_confirm(f, (t / "M/l.mkv").c_str())).get());
  // The name now leads elsewhere: another file, or nothing at all.
  ASSERT_EQ(0, unlink((t / "M/l.mkv").c_str()));
  t.link("M/l.mkv", b);
  EXPECT_FALSE(heap_str(plat_fd_confirm(f, (t / "M/l.mkv").c_str())));
  ASSERT_EQ(0, unlink((t / "M/l.mkv").c_str()));
  EXPECT_FALSE(heap_str(plat_fd_confirm(f, (t / "M/l.mkv").c_str())));
  plat_fclose(f);
}

// A FIFO swapped in for a resolved file: nothing opens and nothing waits
// for a writer. Should the open hang after all, a writer frees it after a
// while so that the test fails rather than hangs.
TEST_F(StreamFileTypes, OnlyRegularFilesAreEverOpened) {
  TempDir t;
  t.file("Media/ep.mkv", "bytes");
  t.dir("Media/dir.mkv");
  ASSERT_EQ(0, dova3s_add_root((t / "Media").c_str()));
  roots* R = roots_get();
  filearg fa = {const_cast<char*>("Media/ep.mkv"), nullptr, nullptr, nullptr};
  char* raw = nullptr;
  ASSERT_EQ(0, resolve_openfile(R, &fa, &raw));
  heap_str path(raw);
  ASSERT_EQ(0, unlink(path.get()));
  ASSERT_EQ(0, mkfifo(path.get(), 0600));

  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  plat_file* got = reinterpret_cast<plat_file*>(1);
  std::thread opener([&] {
    plat_file* f = open_confined(R, path.get());
    std::lock_guard<std::mutex> g(m);
    got = f;
    done = true;
    cv.notify_one();
  });
  {
    std::unique_lock<std::mutex> g(m);
    if (!cv.wait_for(g, std::chrono::seconds(10), [&] { return done; })) {
      ADD_FAILURE() << "the open waited for a writer";
      g.unlock();
      int w = ::open(path.get(), O_WRONLY | O_NONBLOCK);
      g.lock();
      cv.wait(g, [&] { return done; });
      if (w >= 0) close(w);
    }
  }
  opener.join();
  EXPECT_EQ(nullptr, got);
  if (got != nullptr && got != reinterpret_cast<plat_file*>(1)) plat_fclose(got);
  EXPECT_EQ(nullptr, plat_fopen_read((t / "Media/dir.mkv").c_str()));
}

// A Read at or far past the end answers zeros without costing the
// connection its sendfile path.
TEST_F(StreamFarSeek, ReadsPastTheEndKeepTheSendfilePath) {
  plat_net_init();
  TempDir t;
  // The empty file has no size to go by: there the kernel is asked.
  const std::string files[] = {t.file("Media/ten.bin", "0123456789"), t.file("Media/empty.bin")};
  for (const std::string& file : files)
    for (uint64_t pos :
         {uint64_t(10), uint64_t(1) << 44, uint64_t(1) << 62, kTwo63 - 1, kTwo63, ~uint64_t(0)}) {
      SCOPED_TRACE(file + " at " + std::to_string(pos));
      int sv[2];
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
      conn c{};
      c.s = sv[1];
      c.read_ms = 5000;
      c.zero_copy = 1;
      c.f = plat_fopen_read(file.c_str());
      ASSERT_NE(nullptr, c.f);
      c.fsize = plat_fsize(c.f);
      auto ask = [&](uint32_t n, uint64_t at) {
        unsigned char a[12];
        be32_put(a, n);
        be64_put(a + 4, at);
        EXPECT_EQ(12, write(sv[0], a, sizeof a));
        EXPECT_EQ(0, act_seekread(&c));
        std::string got(n, '?');
        EXPECT_EQ(static_cast<ssize_t>(n), recv(sv[0], got.data(), n, MSG_WAITALL));
        return got;
      };
      EXPECT_EQ(zeros(8), ask(8, pos));
      EXPECT_EQ(1, c.zero_copy);
      EXPECT_EQ(c.fsize ? "2345" : zeros(4), ask(4, 2));
      EXPECT_EQ(1, c.zero_copy);
      plat_fclose(c.f);
      close(sv[0]);
      close(sv[1]);
    }
}

namespace {

// In a child process: a host that set SIGPIPE back to its default after
// the start, and players that hang up in the middle of a 4 MiB Read on
// both delivery paths, over a socketpair, loopback TCP and the server's
// own connection threads. Returns the exit code: 0 when all went well.
int hang_up_during_reads() {
  TempDir t;
  t.file("Media/big.bin", pattern(4 << 20, 3));
  const char* roots[] = {nullptr};
  std::string media = t / "Media";
  roots[0] = media.c_str();
  if (dova3s_start("127.0.0.1", 0, roots, 1) != 0) return 2;
  signal(SIGPIPE, SIG_DFL);
  const uint32_t whole = 4 << 20;
  auto hang_up = [&](WireClient& c) {
    if (!c.action(ACT_OPENFILE) || !c.str(R"({"Name":"big.bin"})") || !c.action(ACT_READ) ||
        !c.u32(whole))
      return false;
    bool ok = c.read_bytes(65536).size() == 65536;
    c.close_now();
    return ok;
  };
  for (int zc : {1, 0}) {
    stream_set_zero_copy(zc);
    for (bool tcp : {false, true}) {
      WireClient c = tcp ? WireClient::serve_tcp(roots_get()) : WireClient::serve_pair(roots_get());
      if (!hang_up(c)) return 3;
      if (c.served_result() != -3) return 4;
    }
    WireClient c = WireClient::connect_tcp(dova3s_port());
    if (!hang_up(c)) return 5;
    for (int i = 0; i < 500 && dova3s_connection_count() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (dova3s_connection_count() != 0) return 6;
  }
  dova3s_stop();
  return 0;
}

}  // namespace

TEST_F(StreamSignals, APlayerHangingUpNeverEndsTheHost) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit(hang_up_during_reads()), ::testing::ExitedWithCode(0), "");
}

// Several players streaming one file at once, each from its own positions.
TEST_F(StreamConcurrency, ParallelPlayersGetTheirOwnBytes) {
  plat_net_init();
  TempDir t;
  const std::string body = pattern(1 << 20, 11);
  t.file("Media/clip.bin", body);
  ASSERT_LE(0, dova3s_add_root((t / "Media").c_str()));
  std::thread players[4];
  bool ok[4] = {};
  for (int i = 0; i < 4; ++i) {
    stream_set_zero_copy(i % 2);
    players[i] = std::thread([&, i] {
      WireClient c =
          i < 2 ? WireClient::serve_pair(roots_get()) : WireClient::serve_tcp(roots_get());
      bool good = c.action(ACT_OPENFILE) && c.str(R"({"Name":"clip.bin"})");
      const uint32_t block = 65536;
      for (uint32_t k = 0; good && k < 16; ++k) {
        uint32_t at = ((k * 5 + static_cast<uint32_t>(i)) % 16) * block;
        good = c.action(ACT_SEEKREAD) && c.u32(block) && c.u64(at) &&
               c.read_bytes(block) == body.substr(at, block);
      }
      c.end();
      ok[i] = good && c.served_result() == 0;
    });
  }
  for (std::thread& p : players) p.join();
  stream_set_zero_copy(1);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(ok[i]) << "player " << i;
}
