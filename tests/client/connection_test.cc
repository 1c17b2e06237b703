// Faults of the connection itself: each comes back as a value with a message
// a person can act on, within the time-outs, and never hangs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "dova3s/dova3s.h"
#include "fake_server.h"
#include "fixture.h"
#include "fresh_state.h"
#include "live_server.h"
#include "loopback.h"
#include "plat_connect.h"

namespace {

bool has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// A port nothing listens on: bound, then closed again.
client_options quick() {
  // Short limits keep the tests that wait for a time-out fast: a silent server costs 0.3 s. Tests
  // that need a reply to arrive even on a loaded machine raise read_ms to 5000.
  client_options o;
  o.connect_ms = 2000;
  o.read_ms = 300;
  return o;
}

}  // namespace

// Holds one served directory, one server and one client connection for the tests that lose a
// connection and go on. Those tests share a pattern: serve_and_open, wait_until_dropped, then
// seek_read to see what the client makes of the dead socket. Tests that need another kind of
// server build their own and leave these members unused.
class ClientConnection : public FreshTest {
 protected:
  // M/f.bin open on a connection to a library that drops connections
  // silent for a second; the connection is kept however old unless idle_ms
  // says otherwise.
  void serve_and_open(const std::string& content, int idle_ms = 0, bool shake = false) {
    t_.file("M/f.bin", content);
    ASSERT_EQ(0, dova3s_config("idle_timeout_ms", "1000"));
    srv_ = std::make_unique<LiveServer>(std::vector<std::string>{t_ / "M"});
    ASSERT_TRUE(srv_->ok()) << srv_->error();
    client_options o = quick();
    o.read_ms = 5000;
    o.idle_ms = idle_ms;
    ASSERT_TRUE(c_.connect("127.0.0.1", srv_->port(), o).ok());
    if (shake) {
      handshake_info hi;
      ASSERT_TRUE(c_.handshake(&hi).ok());
    }
    rec_.full_name = "M/f.bin";
    ASSERT_TRUE(c_.open_file(rec_, &size_).ok());
  }
  // Until the server has dropped the silent connection, after its second:
  // a fixed sleep would race a server slowed by a loaded machine.
  void wait_until_dropped() {
    // At most 1000 polls of 10 ms, so about ten seconds; after that the assertion below fails
    // instead of the test hanging.
    for (int i = 0; i < 1000 && dova3s_connection_count() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A fatal assertion returns only from this helper, not from the test, which is why callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(0, dova3s_connection_count());
  }

  // Members are destroyed in reverse order: the connection goes before the server, and the server
  // before the directory it serves. Keep t_ first and c_ after srv_.
  TempDir t_;
  std::unique_ptr<LiveServer> srv_;
  client_conn c_;
  file_record rec_;
  uint64_t size_ = 0;
};

TEST_F(ClientConnection, HostAndPortForms) {
  struct Case {
    const char* in;
    const char* host;  // null: refused
    int port;
  };
  const Case kCases[] = {
      {"10.0.0.5", "10.0.0.5", 8766},
      {"10.0.0.5:9000", "10.0.0.5", 9000},
      {"localhost:1", "127.0.0.1", 1},
      {"localhost", "127.0.0.1", 8766},
      {"10.0.0.5:0", nullptr, 0},
      {"10.0.0.5:65536", nullptr, 0},
      {"10.0.0.5:", nullptr, 0},
      {"10.0.0.5:80x", nullptr, 0},
      {"media.example", "media.example", 8766},
      {"myserver.lan:9000", "myserver.lan", 9000},
      {"a b", nullptr, 0},
      {"x..lan", nullptr, 0},
      {"-x.lan", nullptr, 0},
      {"x-.lan", nullptr, 0},
      {"under_score", nullptr, 0},
      {"256.1.1.1", nullptr, 0},
      {"1.2.3", nullptr, 0},
      {"", nullptr, 0},
      {"[::1]:80", nullptr, 0},
      {"1.2.3.4:+80", nullptr, 0},
      {" 1.2.3.4", nullptr, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    // The preset value shows that a refusal leaves host untouched; why must then hold a reason.
    std::string host = "kept", why;
    int port = -1;
    EXPECT_EQ(c.host != nullptr, parse_host_port(c.in, 8766, &host, &port, &why));
    if (c.host) {
      EXPECT_EQ(c.host, host);
      EXPECT_EQ(c.port, port);
    } else {
      EXPECT_EQ("kept", host);
      EXPECT_FALSE(why.empty());
    }
  }
}

// A name /etc/hosts gives 127.0.0.1 besides localhost, or "".
std::string loopback_name_in_hosts() {
  // If the file can't be opened, the first getline fails and the result is "", which makes the
  // caller skip its test.
  std::ifstream in("/etc/hosts");
  std::string line;
  while (std::getline(in, line)) {
    // Without a '#', find returns npos and substr keeps the whole line.
    std::istringstream w(line.substr(0, line.find('#')));
    std::string ip, name;
    if (!(w >> ip) || ip != "127.0.0.1") continue;
    while (w >> name) {
      std::string host;
      int port = 0;
      std::string why;
      // A name the parser would refuse, such as one with an underscore, is passed over, since
      // connect could not be expected to take it. The port given here only fills the parameter.
      if (name != "localhost" && parse_host_port(name, 1, &host, &port, &why)) return name;
    }
  }
  return "";
}

TEST_F(ClientConnection, HostNamesAreLookedUpAndAFailedLookupSaysWhichName) {
  char ip[16] = "";
  int err = 0;
  ASSERT_EQ(0, plat_resolve_ipv4("localhost", 5000, nullptr, ip, &err)) << err;
  EXPECT_STREQ("127.0.0.1", ip);

  // .invalid never resolves; whether the lookup says so or no name server
  // answers, the connect ends within its own time with the name in it.
  client_options o = quick();
  o.connect_ms = 1000;
  client_conn c;
  client_err e = c.connect("no-such-host.invalid", 8766, o);
  EXPECT_TRUE(e.fault == client_fault::unreachable || e.fault == client_fault::timed_out)
      << e.message;
  EXPECT_TRUE(has(e.message, "no-such-host.invalid")) << e.message;
  EXPECT_FALSE(c.connected());
}

TEST_F(ClientConnection, AHostNameFromTheHostsFileReachesTheServer) {
  const std::string name = loopback_name_in_hosts();
  if (name.empty()) GTEST_SKIP() << "/etc/hosts names no host for 127.0.0.1 besides localhost";
  t_.file("M/a.bin", "a");
  LiveServer srv({t_ / "M"});
  ASSERT_TRUE(srv.ok()) << srv.error();
  client_conn c;
  client_err e = c.connect(name, srv.port(), quick());
  ASSERT_TRUE(e.ok()) << e.message;
  handshake_info hi;
  ASSERT_TRUE(c.handshake(&hi).ok());
  // The peer is shown by the name that was asked for, not by the address it resolved to.
  EXPECT_EQ(name + ":" + std::to_string(srv.port()), c.peer());
}

TEST_F(ClientConnection, RefusedSaysNothingListens) {
  RefusingPort dead;
  const int port = dead.port();
  ASSERT_NE(0, port);
  client_conn c;
  client_err e = c.connect("127.0.0.1", port, quick());
  EXPECT_EQ(client_fault::refused, e.fault);
  EXPECT_TRUE(has(e.message, "refused")) << e.message;
  EXPECT_TRUE(has(e.message, ("127.0.0.1:" + std::to_string(port)).c_str())) << e.message;
  EXPECT_FALSE(c.connected());
}

TEST_F(ClientConnection, AConnectThatGetsNoAnswerEndsAtItsTimeOut) {
  // A listener that never accepts, its queue full: the kernel drops further
  // handshakes, so a connect is left waiting.
  int port = 0;
  int l = listen_loopback(0, &port);
  ASSERT_GE(l, 0);
  sockaddr_in a = loopback_addr(port);
  std::vector<int> fill;
  // Non-blocking sockets let each connect return at once, whether or not the queue had room; the
  // results don't matter, only that the queue is full afterwards.
  for (int i = 0; i < 4; ++i) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fill.push_back(f);
  }
  // Gives the kernel time to settle those handshakes, so that the connect under test finds the
  // queue already full.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  client_options o = quick();
  o.connect_ms = 400;
  client_conn c;
  client_err e = c.connect("127.0.0.1", port, o);
  // Closed before the first check, because GTEST_SKIP returns from the test and would leave the
  // descriptors open.
  for (int f : fill) ::close(f);
  ::close(l);
  if (e.ok()) GTEST_SKIP() << "this kernel completed the connect despite a full queue";
  EXPECT_EQ(client_fault::timed_out, e.fault) << e.message;
  // The message gives connect_ms in seconds, 400 as 0.4, and names the step that ran out of time.
  EXPECT_TRUE(has(e.message, "within 0.4 s (connect)")) << e.message;
}

// The connect succeeds, so it is the wait for the handshake reply that must end, after read_ms,
// here 300. The connection is given up as well: a reply arriving late could otherwise be taken for
// the answer to a later request.
TEST_F(ClientConnection, AServerThatStopsAnsweringTimesOutWithinTheBound) {
  FakeScript s;
  s.silent = true;
  FakeServer f(s);
  client_conn c;
  ASSERT_TRUE(c.connect("127.0.0.1", f.port(), quick()).ok());
  auto t0 = std::chrono::steady_clock::now();
  handshake_info hi;
  client_err e = c.handshake(&hi);
  auto spent = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(client_fault::timed_out, e.fault);
  EXPECT_TRUE(has(e.message, "sent nothing for 0.3 s")) << e.message;
  EXPECT_LT(spent, std::chrono::seconds(20));  // bounded, not a timing claim
  EXPECT_FALSE(c.connected());
}

TEST_F(ClientConnection, AListingAnsweredByACloseNamesMaxString) {
  TempDir t;
  // Each name has 27 or 28 bytes, so the 40 names alone come to 1110 bytes, more than the 1024 set
  // below, whatever the JSON around them adds.
  for (int i = 0; i < 40; ++i) t.file("Many/file-with-a-long-name-" + std::to_string(i) + ".mkv");
  ASSERT_EQ(0, dova3s_config("max_string", "1024"));
  LiveServer srv({t / "Many"});
  ASSERT_TRUE(srv.ok()) << srv.error();
  client_conn c;
  ASSERT_TRUE(c.connect("127.0.0.1", srv.port(), quick()).ok());
  std::vector<file_record> files;
  client_err e = c.open_folder("Many", &files);
  dova3s_config("max_string", nullptr);
  EXPECT_EQ(client_fault::closed, e.fault);
  EXPECT_TRUE(has(e.message, "closed the connection instead of answering OpenFolder \"Many\""))
      << e.message;
  EXPECT_TRUE(has(e.message, "max_string")) << e.message;
}

TEST_F(ClientConnection, RepliesThatBreakTheProtocolAreFaultsNotCrashes) {
  struct Case {
    const char* handshake;
    const char* says;
  };
  // The last case is -2^63 + 3, whose low 32 bits are 3 as well, so the range check must look at
  // the full 64-bit value on the negative side too.
  const Case kCases[] = {
      {"{\"Version\":2,\"Platform\":\"old\"}", "version 2"},
      {"<html>", "not valid JSON"},
      // 2^32 + 3: a narrowing cast would read it as 3.
      {"{\"Version\":4294967299,\"Platform\":\"x\"}", "out of range"},
      {"{\"Version\":-9223372036854775805,\"Platform\":\"x\"}", "out of range"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.handshake);
    FakeScript s;
    s.handshake = k.handshake;
    // A new server and a new client for each case keep one fault from carrying over into the next.
    FakeServer f(s);
    client_conn c;
    ASSERT_TRUE(c.connect("127.0.0.1", f.port(), quick()).ok());
    handshake_info hi;
    client_err e = c.handshake(&hi);
    EXPECT_EQ(client_fault::protocol, e.fault);
    EXPECT_TRUE(has(e.message, k.says)) << e.message;
  }
}

TEST_F(ClientConnection, ALostConnectionIsReopenedByTheNextRequestWithItsFile) {
  std::string data(100000, 'x');
  // 31 is odd, so the pattern repeats only after 256 bytes and a read from a slightly wrong offset
  // shows. Byte 100, for example, is 3100 mod 256 = 28.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  ASSERT_NO_FATAL_FAILURE(serve_and_open(data));
  ASSERT_EQ(data.size(), size_);

  ASSERT_NO_FATAL_FAILURE(wait_until_dropped());
  char b[16];
  // The client learns of the drop only when it uses the socket. That request fails with closed
  // instead of being repeated silently, and the next one reconnects.
  client_err e = c_.seek_read(100, b, sizeof b);
  EXPECT_EQ(client_fault::closed, e.fault) << e.message;
  EXPECT_FALSE(c_.connected());
  // Read has no position on a new connection: it does not reconnect.
  EXPECT_EQ(client_fault::closed, c_.read(b, sizeof b).fault);
  // SeekRead carries its own offset, so it can start afresh: the client connects, opens the same
  // file again and then reads.
  e = c_.seek_read(100, b, sizeof b);
  ASSERT_TRUE(e.ok()) << e.message;
  EXPECT_EQ(data.substr(100, sizeof b), std::string(b, sizeof b));
  EXPECT_EQ(size_, c_.open_size());
  dova3s_config("idle_timeout_ms", nullptr);
}

// The size seen at the reopen is compared with the size from the first open. A mismatch must stop
// the read, or bytes of two different files could be joined into one.
TEST_F(ClientConnection, AFileThatChangedWhileTheConnectionWasAwayIsNotReadOn) {
  ASSERT_NO_FATAL_FAILURE(serve_and_open("0123456789"));
  ASSERT_NO_FATAL_FAILURE(wait_until_dropped());
  t_.file("M/f.bin", "abcdefghijkl");
  char b[4];
  // This request only discovers the dropped connection; the next one reconnects and meets the new
  // size.
  EXPECT_EQ(client_fault::closed, c_.seek_read(3, b, 4).fault);
  client_err e = c_.seek_read(3, b, 4);
  EXPECT_EQ(client_fault::changed, e.fault);
  EXPECT_TRUE(has(e.message, "10 bytes, now 12")) << e.message;
  EXPECT_EQ(client_fault::changed, c_.seek_read(3, b, 4).fault);  // until opened again
  // An explicit open accepts the new size and lifts the fault; offset 3 of the new content then
  // gives "defg".
  ASSERT_TRUE(c_.open_file(rec_, &size_).ok());
  EXPECT_EQ(12u, size_);
  ASSERT_TRUE(c_.seek_read(3, b, 4).ok());
  EXPECT_EQ("defg", std::string(b, 4));
  dova3s_config("idle_timeout_ms", nullptr);
}

TEST_F(ClientConnection, AFailedReconnectStillReopensTheFileOnTheNextOne) {
  ASSERT_NO_FATAL_FAILURE(serve_and_open("0123456789"));
  // The client reconnects to the address it was given, so the server must later come back on this
  // same port.
  const int port = srv_->port();
  // The server drops the idle connection and goes away; then it returns.
  ASSERT_NO_FATAL_FAILURE(wait_until_dropped());
  dova3s_stop();
  char b[4];
  // Three states in turn: the dropped socket gives closed, the reconnect finds no listener and
  // gives refused, and after the restart the read succeeds. The failed attempt in the middle must
  // not make the client forget which file was open.
  EXPECT_EQ(client_fault::closed, c_.seek_read(3, b, 4).fault);
  EXPECT_EQ(client_fault::refused, c_.seek_read(3, b, 4).fault);
  ASSERT_EQ(0, dova3s_start("127.0.0.1", port, nullptr, 0)) << dova3s_last_error();
  client_err e = c_.seek_read(3, b, 4);
  ASSERT_TRUE(e.ok()) << e.message;
  EXPECT_EQ("3456", std::string(b, 4));
  dova3s_config("idle_timeout_ms", nullptr);
}

namespace {

// Where the name "Den" is now; the port the hook gave last, kept as the
// tools' hook keeps it; every question: the name, and what failed.
int g_den_port = 0;
int g_kept = 0;
// The hook has no parameter for a test's own data, so the port goes in and the names come out
// through these globals.
std::vector<std::string> g_asked;

client_err den_hook(const client_options&, const std::string& failed, std::string* host,
                    int* port) {
  g_asked.push_back(failed.empty() ? *host : *host + " after " + failed);
  if (*host != "Den") return client_error(client_fault::not_found, "no server called " + *host);
  if (g_kept == 0 || !failed.empty()) g_kept = g_den_port;
  *host = "127.0.0.1";
  *port = g_kept;
  return {};
}

}  // namespace

TEST_F(ClientConnection, TheResolveHookIsAskedAtEveryConnectAndAgainWhenItsAddressFails) {
  t_.file("M/f.bin", "0123456789");
  ASSERT_EQ(0, dova3s_config("idle_timeout_ms", "1000"));
  srv_ = std::make_unique<LiveServer>(std::vector<std::string>{t_ / "M"});
  ASSERT_TRUE(srv_->ok()) << srv_->error();
  g_den_port = srv_->port();
  const int first_port = g_den_port;
  g_kept = 0;
  g_asked.clear();
  client_options o = quick();
  o.read_ms = 5000;
  o.resolve = den_hook;
  ASSERT_TRUE(c_.connect("Den", 0, o).ok());
  EXPECT_EQ("Den (127.0.0.1:" + std::to_string(g_den_port) + ")", c_.peer());
  rec_.full_name = "M/f.bin";
  ASSERT_TRUE(c_.open_file(rec_, &size_).ok());

  // The server comes back elsewhere: the reconnect asks for the name again,
  // not for the address it gave before.
  ASSERT_NO_FATAL_FAILURE(wait_until_dropped());
  dova3s_stop();
  ASSERT_EQ(0, dova3s_start("127.0.0.1", 0, nullptr, 0)) << dova3s_last_error();
  g_den_port = dova3s_port();
  char b[4];
  EXPECT_EQ(client_fault::closed, c_.seek_read(3, b, 4).fault);
  client_err e = c_.seek_read(3, b, 4);
  ASSERT_TRUE(e.ok()) << e.message;
  EXPECT_EQ("3456", std::string(b, 4));
  // The kept address is refused: the hook is asked once more with it.
  const std::string old_at = "Den after 127.0.0.1:" + std::to_string(first_port);
  EXPECT_EQ((std::vector<std::string>{"Den", "Den", old_at}), g_asked);

  // Given the failed address back, the connect fails as it did, at once.
  ASSERT_NO_FATAL_FAILURE(wait_until_dropped());
  dova3s_stop();
  g_asked.clear();
  EXPECT_EQ(client_fault::closed, c_.seek_read(3, b, 4).fault);
  e = c_.seek_read(3, b, 4);
  EXPECT_EQ(client_fault::refused, e.fault) << e.message;
  EXPECT_EQ(2u, g_asked.size());

  // What the hook says is what connect says, and nothing is connected.
  client_conn other;
  e = other.connect("Attic", 0, o);
  EXPECT_EQ(client_fault::not_found, e.fault);
  EXPECT_EQ("no server called Attic", e.message);
  EXPECT_FALSE(other.connected());
  dova3s_config("idle_timeout_ms", nullptr);
}

// With idle_ms at 500, the connection is past its limit by the time of the read, as the server
// drops it only after a second. The client therefore renews it before sending, and the very first
// read succeeds where the tests above, with idle_ms at 0, get closed.
TEST_F(ClientConnection, AnOldConnectionIsReplacedBeforeTheServerDropsIt) {
  ASSERT_NO_FATAL_FAILURE(serve_and_open("0123456789", 500, true));
  ASSERT_NO_FATAL_FAILURE(wait_until_dropped());
  char b[4];
  client_err e = c_.seek_read(3, b, 4);
  ASSERT_TRUE(e.ok()) << e.message;
  EXPECT_EQ("3456", std::string(b, 4));
  dova3s_config("idle_timeout_ms", nullptr);
}

TEST_F(ClientConnection, ACutTransferFailsAndTheRetryGetsTheRest) {
  FakeScript s;
  s.content = std::string(5000, 'a') + std::string(5000, 'b');
  // Less than the 10000 bytes asked for, so the reply breaks off partway; the two halves of the
  // content differ, so misplaced bytes would show.
  s.cut_after = 6000;
  FakeServer f(s);
  client_options o = quick();
  o.read_ms = 5000;
  client_conn c;
  ASSERT_TRUE(c.connect("127.0.0.1", f.port(), o).ok());
  file_record r;
  r.full_name = "X/f";
  r.json = R"({"Name":"f","FullName":"X/f"})";
  uint64_t size = 0;
  ASSERT_TRUE(c.open_file(r, &size).ok());
  std::string got(10000, '\0');
  client_err e = c.seek_read(0, got.data(), 10000);
  EXPECT_EQ(client_fault::closed, e.fault);
  EXPECT_TRUE(has(e.message, "in the middle of the reply to SeekRead")) << e.message;
  // The retry asks for the whole block again from offset 0 and does not build on what the cut
  // reply delivered.
  e = c.seek_read(0, got.data(), 10000);
  ASSERT_TRUE(e.ok()) << e.message;
  EXPECT_EQ(s.content, got);
  // One connection was cut and the other was opened by the retry.
  EXPECT_EQ(2, f.connections());
  EXPECT_EQ(r.json, f.last_open());  // the record went back exactly as listed
}
