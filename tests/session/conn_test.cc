/*
 * Drives one served connection per case over a socket and checks both the bytes that come back and
 * the result with which serving ended. A test sets the limits, timeouts or byte order first, then
 * calls WireClient::serve_pair(), sends its requests, reads the replies and asks served_result()
 * last. The results seen here are 0 after End, -6 after too many unknown words and -3 for refused
 * strings, timeouts and broken transport. An action is a four-byte word; a string is its length in
 * such a word, followed by its bytes.
 */
#include "conn.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "dova3s/dova3s.h"
#include "fresh_state.h"
#include "registry.h"
#include "wire_client.h"

namespace {

using clk = std::chrono::steady_clock;
using std::chrono::milliseconds;

// HandShake is action 3320, which is 0x0cf8. The explicit length 4 is needed because the word
// starts with NUL bytes, at which a plain C string would end.
const std::string kHsBig("\x00\x00\x0c\xf8", 4);
const std::string kHsLittle("\xf8\x0c\x00\x00", 4);
// Four zero bytes read the same in either byte order, so this word can end any request below
// without regard to the order in force.
const std::string kEnd(4, '\0');

// Puts the highest byte first: 3320 becomes 00 00 0c f8. The braces build the string from four
// separate characters, so zero bytes are kept.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The handshake reply as it appears on the wire.
std::string hs_reply() {
  // Asks for the document at the time of the call, so the reply follows the platform set by then.
  // The length in front counts the text without its own four bytes.
  std::string doc = dova3s_handshake_json();
  return be32(static_cast<uint32_t>(doc.size())) + doc;
}

// Everything the server sends until it closes (or timeout_ms of silence).
std::string read_to_close(WireClient& c, int timeout_ms = 5000) {
  std::string out;
  char buf[4096];
  pollfd q{c.fd(), POLLIN, 0};
  // Both a close (0) and an error (negative) from recv() end the loop, and so does silence. The
  // text alone can't tell these apart, which is why the tests also check served_result().
  while (poll(&q, 1, timeout_ms) > 0) {
    ssize_t r = recv(c.fd(), buf, sizeof buf, 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

std::string repeat(const std::string& word, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += word;
  return s;
}

class Conn : public FreshTest {};

}  // namespace

TEST_F(Conn, HandShakeAndEndInEveryByteOrder) {
  struct Case {
    const char* setting;
    std::vector<std::string> words;  // sent before End
    int replies;                     // handshake documents expected back
  };
  // All ones is -1 in both byte orders, so as a first word it gives no hint of which order the
  // client uses.
  const std::string ff("\xff\xff\xff\xff", 4);
  // A word in the wrong order is merely unknown and the connection goes on. With "big" set, f8 0c
  // 00 00 reads as 0xf80c0000 and gets no reply, and the two big-endian words after it get one
  // each, hence 2.
  const Case kCases[] = {
      {"auto", {}, 0},
      {"auto", {kHsBig}, 1},
      {"auto", {kHsLittle, kHsLittle}, 2},
      {"auto", {kHsBig, kHsLittle}, 1},  // the order is fixed by the first word
      {"auto", {kHsLittle, kHsBig}, 1},
      {"auto", {ff, kHsBig}, 1},  // undecidable first word: big-endian, unknown
      {"big", {kHsLittle, kHsBig, kHsBig}, 2},
      {"little", {kHsBig, kHsLittle}, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.setting << ", " << c.words.size() << " words");
    // The setting must be in place before serve_pair(), since the first word sent is already read
    // by it.
    ASSERT_EQ(0, dova3s_config("action_byteorder", c.setting));
    WireClient cl = WireClient::serve_pair(roots_get());
    ASSERT_TRUE(cl.ok());
    std::string req;
    for (const std::string& w : c.words) req += w;
    ASSERT_TRUE(cl.raw((req + kEnd).data(), req.size() + 4));
    EXPECT_EQ(repeat(hs_reply(), c.replies), read_to_close(cl));
    EXPECT_EQ(0, cl.served_result());
  }
}

TEST_F(Conn, SixteenthUnknownWordSinceTheLastResetEndsTheConnection) {
  // Unknown: negatives, the gap below HandShake, everything above it.
  const int32_t kUnknown[] = {11,   3319,  3321,  -1,  INT32_MIN, INT32_MAX, 100, 12,
                              4000, -3320, 65536, 255, 1 << 24,   3000,      99,  -2};
  std::string unknown15;
  for (int i = 0; i < 15; ++i) unknown15 += be32(static_cast<uint32_t>(kUnknown[i]));
  const std::string sixteenth = be32(static_cast<uint32_t>(kUnknown[15]));
  // Folders is action 5. Read as big-endian these bytes are 0x05000000, or 83886080, which is no
  // known action.
  const std::string folders_le("\x05\x00\x00\x00", 4);
  // With no roots registered every listing answers "[]".
  const std::string empty_list = be32(2) + "[]";
  // SubFolders (9) with the six-byte string "nosuch". The folder doesn't exist, yet the request is
  // answered with "[]" and still resets the count of unknown words.
  const std::string subfolders = be32(9) + be32(6) + "nosuch";
  const std::string folders = be32(5);
  struct Case {
    const char* what;
    std::string req;
    std::string reply;
    int result;
  };
  // The count runs across known actions that don't reset it: 15 unknown words, a HandShake and one
  // more unknown make 16 and end the connection. With SubFolders in between, 15 and 15 are counted
  // apart, so 30 unknown words pass. The HandShake behind a sixteenth word shows that nothing more
  // is answered.
  const Case kCases[] = {
      {"fifteen are tolerated", unknown15 + kHsBig + kEnd, hs_reply(), 0},
      {"the sixteenth ends it", unknown15 + sixteenth + kHsBig, "", -6},
      {"HandShake does not reset", unknown15 + kHsBig + sixteenth + kHsBig, hs_reply(), -6},
      {"Folders does not reset", unknown15 + folders + sixteenth + kHsBig, empty_list, -6},
      {"SubFolders resets", unknown15 + subfolders + unknown15 + kHsBig + kEnd,
       empty_list + hs_reply(), 0},
      // A little-endian Folders first is taken as big-endian: all unknown.
      {"little-endian Folders first", repeat(folders_le, 16) + kHsBig, "", -6},
      {"End still ends it", repeat(folders_le, 15) + kEnd, "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    WireClient cl = WireClient::serve_pair(roots_get());
    ASSERT_TRUE(cl.raw(c.req.data(), c.req.size()));
    EXPECT_EQ(c.reply, read_to_close(cl));
    EXPECT_EQ(c.result, cl.served_result());
  }
}

TEST_F(Conn, StringArgumentsAtAndOverMaxString) {
  ASSERT_EQ(0, dova3s_config("max_string", "256"));
  const std::string open_folder = be32(6);
  struct Case {
    std::string arg;  // length prefix included
    bool served;      // answered, and the connection goes on to End
  };
  // A length equal to max_string is accepted and so is an empty string. One byte more, or a NUL
  // inside the text, ends the connection with -3 before the End that follows is acted on.
  const Case kCases[] = {
      {be32(256) + std::string(256, 'x'), true},
      {be32(0), true},
      {be32(257) + std::string(257, 'x'), false},  // refused on the length alone
      {be32(3) + std::string("a\0b", 3), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.arg.size());
    WireClient cl = WireClient::serve_pair(roots_get());
    const std::string req = open_folder + c.arg + kEnd;
    ASSERT_TRUE(cl.raw(req.data(), req.size()));
    EXPECT_EQ(c.served ? be32(2) + "[]" : "", read_to_close(cl));
    EXPECT_EQ(c.served ? 0 : -3, cl.served_result());
  }
}

TEST_F(Conn, HalfAnArgumentIsDroppedAfterTheReadTimeOut) {
  ASSERT_EQ(0, dova3s_config("read_timeout_ms", "1000"));
  ASSERT_EQ(0, dova3s_config("idle_timeout_ms", "3600000"));  // must not be the one applied
  WireClient cl = WireClient::serve_pair(roots_get());
  // OpenFolder announces ten bytes but only three follow, so the server is left waiting in the
  // middle of a string.
  const std::string req = be32(6) + be32(10) + "abc";
  auto t0 = clk::now();
  ASSERT_TRUE(cl.raw(req.data(), req.size()));
  EXPECT_TRUE(cl.closed_by_peer(5000));
  auto waited = clk::now() - t0;
  EXPECT_EQ(-3, cl.served_result());
  // The lower bound sits a little under the 1000 ms set, to allow for timer rounding. The upper
  // bound leaves room for a slow machine but would still catch the one-hour idle limit being used.
  EXPECT_GE(waited, milliseconds(900));
  EXPECT_LT(waited, milliseconds(3000));
}

TEST_F(Conn, TransportFailuresEndTheLoop) {
  const std::string kCases[] = {"", "\x00\x00", kHsBig};
  for (const std::string& sent : kCases) {
    SCOPED_TRACE(sent.size());
    WireClient cl = WireClient::serve_pair(roots_get());
    if (!sent.empty()) {
      ASSERT_TRUE(cl.raw(sent.data(), sent.size()));
    }
    // The close comes without an End, so even after a complete HandShake the result is -3 and not
    // 0.
    cl.close_now();
    EXPECT_EQ(-3, cl.served_result());
  }
}

TEST_F(Conn, EndReturnsAtOnceWithoutWaitingForTheClientToClose) {
  WireClient cl = WireClient::serve_pair(roots_get());
  auto t0 = clk::now();
  ASSERT_TRUE(cl.action(ACT_END));
  // The result is asked for while the client's end is still open. A server that waited for the
  // client to close first would hold this up beyond the limit checked next.
  EXPECT_EQ(0, cl.served_result());
  EXPECT_LT(clk::now() - t0, milliseconds(1000));
  EXPECT_TRUE(cl.closed_by_peer(1000));
}

TEST_F(Conn, HalfAnActionWordIsDroppedAfterTheIdleTimeOut) {
  ASSERT_EQ(0, dova3s_config("idle_timeout_ms", "1000"));
  ASSERT_EQ(0, dova3s_config("read_timeout_ms", "3600000"));  // must not be the one applied
  WireClient cl = WireClient::serve_pair(roots_get());
  auto t0 = clk::now();
  // Two bytes are half an action word. Waiting for the rest of an action falls under the idle
  // limit, while the rest of a string falls under the read limit.
  ASSERT_TRUE(cl.raw("\x00\x00", 2));
  EXPECT_TRUE(cl.closed_by_peer(5000));
  auto waited = clk::now() - t0;
  EXPECT_EQ(-3, cl.served_result());
  EXPECT_GE(waited, milliseconds(900));
  EXPECT_LT(waited, milliseconds(3000));
}

TEST_F(Conn, AClientThatStopsReadingIsDroppedAfterTheReadTimeOut) {
  ASSERT_EQ(0, dova3s_config("read_timeout_ms", "1000"));
  WireClient cl = WireClient::serve_pair(roots_get());
  // Far more replies than the socket buffers hold, and none of them read.
  const std::string req = repeat(kHsBig, 4000);
  auto t0 = clk::now();
  ASSERT_TRUE(cl.raw(req.data(), req.size()));
  EXPECT_EQ(-3, cl.served_result());
  auto waited = clk::now() - t0;
  EXPECT_GE(waited, milliseconds(900));
  EXPECT_LT(waited, milliseconds(5000));
}

TEST_F(Conn, HandShakeFollowsThePlatformButNeverTouchesTheResultBuffer) {
  ASSERT_EQ(0, dova3s_config("platform", "alpha"));
  // This pointer leads into the host's result buffer, while alpha is a copy of the text. Comparing
  // the two at the end shows whether anything wrote to the buffer meanwhile.
  const char* host_doc = dova3s_handshake_json();
  const std::string alpha = host_doc;

  ASSERT_EQ(0, dova3s_config("platform", "beta"));
  WireClient cl = WireClient::serve_pair(roots_get());
  std::string doc1, doc2, doc3;
  ASSERT_TRUE(cl.action(ACT_HANDSHAKE) && cl.read_str(&doc1));
  ASSERT_TRUE(cl.action(ACT_HANDSHAKE) && cl.read_str(&doc2));
  // Changed while the connection is open: the next HandShake must already carry the new platform,
  // so the reply can't be fixed when serving starts.
  ASSERT_EQ(0, dova3s_config("platform", "gamma"));
  ASSERT_TRUE(cl.action(ACT_HANDSHAKE) && cl.read_str(&doc3));
  cl.end();
  EXPECT_EQ(0, cl.served_result());
  // The wanted documents are written out here, because asking dova3s_handshake_json() again could
  // change the very buffer that host_doc is watching.
  EXPECT_EQ("{\"Version\":3,\"Platform\":\"beta\"}", doc1);
  EXPECT_EQ(doc1, doc2);
  EXPECT_EQ("{\"Version\":3,\"Platform\":\"gamma\"}", doc3);
  EXPECT_EQ(alpha, host_doc);  // the connection answered from its own storage
}

TEST_F(Conn, AHandShakeLongerThanMaxStringIsNotSentAtAll) {
  // 63 control bytes escape to six bytes each: a document of about 400 bytes.
  ASSERT_EQ(0, dova3s_config("platform", std::string(63, '\x01').c_str()));
  const std::string doc = dova3s_handshake_json();
  ASSERT_GT(doc.size(), 256u);
  for (bool fits : {true, false}) {
    SCOPED_TRACE(fits);
    // The limit applies to the document without its length word. Here 63 * 6 = 378 bytes and 27
    // around them make 405, so 405 lets the reply out and 404 stops it.
    ASSERT_EQ(0, dova3s_config("max_string", std::to_string(doc.size() - (fits ? 0 : 1)).c_str()));
    WireClient cl = WireClient::serve_pair(roots_get());
    ASSERT_TRUE(cl.raw((kHsBig + kEnd).data(), 8));
    EXPECT_EQ(fits ? hs_reply() : "", read_to_close(cl));
    EXPECT_EQ(fits ? 0 : -3, cl.served_result());
  }
}
