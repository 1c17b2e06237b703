#include "wire.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "conn.h"
#include "dova3s/dova3s.h"
#include "fresh_state.h"

namespace {

using clk = std::chrono::steady_clock;

// Two connected ends: `a` is served by the primitive under test, `b` plays
// the peer.
struct Pair {
  int a = -1, b = -1;
  Pair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
      a = sv[0];
      b = sv[1];
    }
  }
  ~Pair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  void put(const std::string& bytes) const {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(b, bytes.data(), bytes.size()));
  }
  // What the peer has received so far.
  std::string drain() const { return pending(b); }
  // What the tested end has not consumed.
  std::string unread() const { return pending(a); }
  static std::string pending(int fd) {
    std::string out;
    char buf[65536];
    pollfd q{fd, POLLIN, 0};
    while (poll(&q, 1, 0) > 0) {
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
};

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A connection's reader over the tested end, every wait ms long.
conn reader(int fd, int ms, int order = 0) {
  conn c{};
  c.s = fd;
  c.order = order;
  c.idle_ms = ms;
  c.read_ms = ms;
  return c;
}

// What the reader has not consumed: its buffer, then the socket.
std::string unread(const conn& c, const Pair& p) {
  return std::string(reinterpret_cast<const char*>(c.rbuf) + c.rpos, c.rlen - c.rpos) + p.unread();
}

class Wire : public FreshTest {};

}  // namespace

TEST_F(Wire, ActionWordDecidesTheByteOrderOnceOnTheFirstWord) {
  struct Case {
    int order_in;
    const char* bytes;
    int order_out;
    int32_t action;
  };
  const Case kCases[] = {
      {0, "\x00\x00\x0c\xf8", 1, 3320},        // HandShake, big-endian
      {0, "\xf8\x0c\x00\x00", 2, 3320},        // HandShake, little-endian
      {0, "\x00\x00\x00\x00", 1, 0},           // End reads the same both ways
      {0, "\x0a\x00\x00\x00", 2, 10},          // SeekRead, little-endian
      {0, "\x00\x00\x00\x05", 1, 5},           // Folders, big-endian
      {0, "\x05\x00\x00\x00", 1, 0x05000000},  // Folders little-endian is not detectable
      {0, "\xff\xff\xff\xff", 1, -1},
      {1, "\xf8\x0c\x00\x00", 1, static_cast<int32_t>(0xf80c0000u)},
      {2, "\x00\x00\x0c\xf8", 2, static_cast<int32_t>(0xf80c0000u)},
      {2, "\x07\x00\x00\x00", 2, 7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "order " << c.order_in << " action " << c.action);
    Pair p;
    p.put(std::string(c.bytes, 4));
    conn r = reader(p.a, 1000, c.order_in);
    int32_t action = 12345;
    ASSERT_EQ(0, conn_read_action(&r, &action));
    EXPECT_EQ(c.order_out, r.order);
    EXPECT_EQ(c.action, action);
  }
}

TEST_F(Wire, IntegersAreBigEndianAndShortInputFails) {
  Pair p;
  p.put("\x01\x02\x03\x04" + std::string("\x00\x00\x00\x01\x00\x00\x00\x02", 8));
  conn r = reader(p.a, 1000);
  uint32_t v32 = 0;
  uint64_t v64 = 0;
  ASSERT_EQ(0, conn_read_u32(&r, &v32));
  EXPECT_EQ(0x01020304u, v32);
  ASSERT_EQ(0, conn_read_u64(&r, &v64));
  EXPECT_EQ(0x0000000100000002ull, v64);

  ASSERT_EQ(0, w_u64(p.a, 0x1122334455667788ull, 1000));
  EXPECT_EQ(std::string("\x11\x22\x33\x44\x55\x66\x77\x88"), p.drain());

  p.put("\x01\x02");
  shutdown(p.b, SHUT_WR);  // the peer closes after half an integer
  EXPECT_EQ(-1, conn_read_u32(&r, &v32));
}

TEST_F(Wire, ReceivedStringsStayWithinMaxStringAndCarryNoZeroByte) {
  ASSERT_EQ(0, dova3s_config("max_string", "256"));
  struct Case {
    uint32_t len;
    std::string text;
    int rc;
  };
  const Case kCases[] = {
      {0, "", 0},
      {5, "hello", 0},
      {256, std::string(256, 'x'), 0},
      {257, std::string(257, 'x'), -1},
      {3, std::string("a\0b", 3), -1},
      {0xffffffffu, "", -1},  // far above every limit
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.len);
    Pair p;
    p.put(be32(c.len) + c.text);
    conn r = reader(p.a, 1000);
    static char sentinel;
    char* out = &sentinel;  // must stay untouched on failure
    int rc = conn_read_string(&r, &out);
    EXPECT_EQ(c.rc, rc);
    if (rc == 0) {
      ASSERT_NE(nullptr, out);
      EXPECT_EQ(c.text, std::string(out));
      free(out);
    } else {
      EXPECT_EQ(&sentinel, out);
    }
    if (c.len > 256 && c.rc == -1) {
      // Refused on the length alone: the text is still unread.
      EXPECT_EQ(c.text, unread(r, p));
    }
  }
}

TEST_F(Wire, SentStringsAreLengthPrefixedAndNeverCutOffMidway) {
  ASSERT_EQ(0, dova3s_config("max_string", "256"));
  Pair p;
  const std::string full(256, 'j');
  EXPECT_EQ(0, w_string(p.a, full.c_str(), 1000));
  EXPECT_EQ(be32(256) + full, p.drain());
  EXPECT_EQ(-1, w_string(p.a, (full + "j").c_str(), 1000));
  EXPECT_EQ("", p.drain());  // nothing at all went out
  EXPECT_EQ(0, w_string(p.a, nullptr, 1000));
  EXPECT_EQ(0, w_string(p.a, "", 1000));
  EXPECT_EQ(std::string(8, '\0'), p.drain());
}

TEST_F(Wire, TimeOutBoundsSilenceNotTheWholeTransfer) {
  Pair p;
  // Ten bytes dribbled every 60 ms: far longer than 150 ms overall, but no
  // single silence reaches the time-out.
  std::thread dribble([&] {
    const std::string msg = be32(6) + "abcdef";
    for (char ch : msg) {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      ASSERT_EQ(1, write(p.b, &ch, 1));
    }
  });
  conn r = reader(p.a, 150);
  char* out = nullptr;
  EXPECT_EQ(0, conn_read_string(&r, &out));
  dribble.join();
  ASSERT_NE(nullptr, out);
  EXPECT_STREQ("abcdef", out);
  free(out);

  // Half a string, then silence: fails after about one time-out.
  p.put(be32(6) + "abc");
  auto t0 = clk::now();
  out = nullptr;
  EXPECT_EQ(-1, conn_read_string(&r, &out));
  auto waited = clk::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(140));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
  EXPECT_EQ(nullptr, out);
}

TEST_F(Wire, SendFailsWhenThePeerStopsReadingOrHasGone) {
  Pair p;
  int small = 4096;
  setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string big(1 << 20, 'z');
  auto t0 = clk::now();
  EXPECT_EQ(
      -1, sock_send_all(p.a, reinterpret_cast<const unsigned char*>(big.data()), big.size(), 150));
  EXPECT_GE(clk::now() - t0, std::chrono::milliseconds(140));

  close(p.b);
  p.b = -1;
  // A peer that has gone yields a failure, never a signal.
  EXPECT_EQ(-1, w_string(p.a, "late", 1000));
}

TEST_F(Wire, ZeroLengthTransfersNeedNoWait) {
  Pair p;
  unsigned char b = 0;
  auto t0 = clk::now();
  EXPECT_EQ(0, sock_recv_exact(p.a, &b, 0, 5000));
  EXPECT_EQ(0, sock_send_all(p.a, &b, 0, 5000));
  EXPECT_LT(clk::now() - t0, std::chrono::milliseconds(1000));
}
