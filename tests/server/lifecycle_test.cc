#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "conn.h"
#include "dova3s/dova3s.h"
#include "fixture.h"
#include "fresh_state.h"
#include "loopback.h"
#include "open_fds.h"
#include "state_reset.h"
#include "wire_client.h"

namespace {

using clk = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool eventually(const std::function<bool()>& cond, int timeout_ms = 5000) {
  auto until = clk::now() + milliseconds(timeout_ms);
  while (!cond()) {
    if (clk::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

std::string expected_doc() { return dova3s_handshake_json(); }

// The child's status within timeout_ms; a child that hangs is killed and
// false returned.
bool reap_within(pid_t pid, int timeout_ms, int* status) {
  auto until = clk::now() + milliseconds(timeout_ms);
  while (waitpid(pid, status, WNOHANG) == 0) {
    if (clk::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, status, 0);
      return false;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

class Lifecycle : public FreshTest {};

// Suites named so also run under ThreadSanitizer.
class LifecycleConcurrency : public Lifecycle {};

// Served connections, with those quiet between requests parked off their
// threads (the default) and with each waiting on its own thread.
class ConnectionConcurrency : public Lifecycle, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override { srv_set_parking(GetParam()); }
};

}  // namespace

TEST_F(Lifecycle, StartRefusesBadArgumentsAndRecordsWhy) {
  const char* kBadAddress = "bind_ip must be an IPv4 literal of one interface (D12)";
  const char* one_root[] = {"/"};
  struct Case {
    const char* ip;
    int port;
    bool null_roots;
    int nroots;
    const char* msg;
  };
  const Case kCases[] = {
      {"0.0.0.0", 0, false, 0, kBadAddress},
      {"", 0, false, 0, kBadAddress},
      {nullptr, 0, false, 0, kBadAddress},
      {"255.255.255.255", 0, false, 0, kBadAddress},
      {"224.0.0.1", 0, false, 0, kBadAddress},
      {"239.255.255.250", 0, false, 0, kBadAddress},
      {"127.0.0.1 ", 0, false, 0, kBadAddress},
      {"1.2.3.4.5", 0, false, 0, kBadAddress},
      {"1.2.3.256", 0, false, 0, kBadAddress},
      {"1.2.3", 0, false, 0, kBadAddress},
      {"localhost", 0, false, 0, kBadAddress},
      {" 127.0.0.1", 0, false, 0,
       kBadAddress},                          // sscanf skips the blank; the address parser does not
      {"0.0.0.0", -1, true, 2, kBadAddress},  // the address is checked first
      {"127.0.0.1", -1, false, 0, "port range"},
      {"127.0.0.1", 65536, false, 0, "port range"},
      {"127.0.0.1", 0, true, 2, "roots NULL"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << (c.ip ? c.ip : "(null)") << ":" << c.port);
    EXPECT_EQ(-1, dova3s_start(c.ip, c.port, c.null_roots ? nullptr : one_root, c.nroots));
    EXPECT_EQ(-1, dova3s_last_code());
    EXPECT_STREQ(c.msg, dova3s_last_error());
    EXPECT_EQ(0, dova3s_is_running());
  }
  EXPECT_EQ(0, dova3s_root_count());  // nothing was registered on the way
}

TEST_F(Lifecycle, BindFailuresLeaveNoSocketOpen) {
  const int before = open_fds();
  // Pass the address rules, but are no address of this host.
  for (const char* ip : {"192.0.2.1", "240.0.0.1"}) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(-3, dova3s_start(ip, 0, nullptr, 0));
    EXPECT_EQ(std::string("bind/listen failed: ") + strerror(EADDRNOTAVAIL), dova3s_last_error());
    EXPECT_EQ(0, dova3s_is_running());
  }
  // A port another socket already listens on.
  int taken = 0;
  int other = listen_loopback(1, &taken);
  ASSERT_GE(other, 0);
  EXPECT_EQ(-3, dova3s_start("127.0.0.1", taken, nullptr, 0));
  EXPECT_EQ(std::string("bind/listen failed: ") + strerror(EADDRINUSE), dova3s_last_error());
  close(other);
  EXPECT_EQ(before, open_fds());
  // Port 65535 passes the range check: whatever the bind says, it is not -1.
  int r = dova3s_start("127.0.0.1", 65535, nullptr, 0);
  EXPECT_TRUE(r == 0 || r == -3) << r;
  dova3s_stop();
  EXPECT_EQ(before, open_fds());
}

TEST_F(Lifecycle, PortZeroServesAPlayerAndStopEndsTheListener) {
  ASSERT_EQ(0, dova3s_start("127.0.0.1", 0, nullptr, 0));
  const int port = dova3s_port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(0, dova3s_last_code());
  EXPECT_EQ("listening on 127.0.0.1:" + std::to_string(port), dova3s_last_error());
  EXPECT_EQ(1, dova3s_is_running());

  for (bool little : {false, true}) {
    WireClient c = WireClient::connect_tcp(port, little);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(expected_doc(), c.handshake());
    c.end();
  }

  EXPECT_EQ(-2, dova3s_start("127.0.0.1", 0, nullptr, 0));
  EXPECT_STREQ("already running", dova3s_last_error());
  EXPECT_EQ(port, dova3s_port());
  WireClient still = WireClient::connect_tcp(port);
  EXPECT_EQ(expected_doc(), still.handshake());
  still.end();

  dova3s_stop();
  EXPECT_EQ(0, dova3s_is_running());
  EXPECT_EQ(0, dova3s_port());
  EXPECT_FALSE(WireClient::connect_tcp(port).ok());
  EXPECT_TRUE(eventually([] { return dova3s_connection_count() == 0; }));
}

TEST_F(Lifecycle, RootsSurviveStopsAndFailedStarts) {
  TempDir d;
  const std::string a = d.dir("a"), missing = d / "missing", b = d.dir("b");
  const char* bad[] = {a.c_str(), missing.c_str()};
  EXPECT_EQ(-4, dova3s_start("127.0.0.1", 0, bad, 2));
  EXPECT_EQ("cannot resolve " + missing, dova3s_last_error());
  EXPECT_EQ(0, dova3s_is_running());
  EXPECT_EQ(1, dova3s_root_count());  // the first one stays

  const char* good[] = {b.c_str()};
  ASSERT_EQ(0, dova3s_start("127.0.0.1", 0, good, 1));
  EXPECT_EQ(2, dova3s_root_count());
  dova3s_stop();
  EXPECT_EQ(-2, dova3s_start("127.0.0.1", 0, good, 1));
  EXPECT_STREQ("root already added", dova3s_last_error());
  EXPECT_EQ(0, dova3s_is_running());
  ASSERT_EQ(0, dova3s_start("127.0.0.1", 0, good, 0));
  EXPECT_EQ(2, dova3s_root_count());
}

TEST_F(Lifecycle, StopWhenNotRunningChangesNothing) {
  EXPECT_EQ(-1, dova3s_start("1.2.3", 0, nullptr, 0));
  dova3s_stop();
  dova3s_stop();
  EXPECT_EQ(-1, dova3s_last_code());
  EXPECT_STREQ("bind_ip must be an IPv4 literal of one interface (D12)", dova3s_last_error());
  EXPECT_EQ(0, dova3s_port());
}

TEST_P(ConnectionConcurrency, ConnectionsOutliveStopAndAreCountedUntilTheyEnd) {
  ASSERT_EQ(0, dova3s_config("idle_timeout_ms", "1000"));
  ASSERT_EQ(0, dova3s_start("127.0.0.1", 0, nullptr, 0));
  const int port = dova3s_port();
  WireClient c1 = WireClient::connect_tcp(port);
  WireClient c2 = WireClient::connect_tcp(port, true);
  ASSERT_EQ(expected_doc(), c1.handshake());
  ASSERT_EQ(expected_doc(), c2.handshake());
  EXPECT_EQ(2, dova3s_connection_count());
  std::this_thread::sleep_for(milliseconds(100));  // long enough to be parked

  auto t0 = clk::now();
  dova3s_stop();
  EXPECT_LT(clk::now() - t0, milliseconds(450));
  EXPECT_EQ(0, dova3s_is_running());
  EXPECT_EQ(2, dova3s_connection_count());
  EXPECT_EQ(expected_doc(), c1.handshake());  // still served
  EXPECT_EQ(expected_doc(), c2.handshake());

  // A new run counts the old connections too.
  ASSERT_EQ(0, dova3s_start("127.0.0.1", 0, nullptr, 0));
  WireClient c3 = WireClient::connect_tcp(dova3s_port());
  ASSERT_EQ(expected_doc(), c3.handshake());
  EXPECT_EQ(3, dova3s_connection_count());
  c3.end();
  c1.end();
  EXPECT_TRUE(eventually([] { return dova3s_connection_count() == 1; }));
  // c2 falls silent: the idle time-out ends it.
  EXPECT_TRUE(c2.closed_by_peer(3000));
  EXPECT_TRUE(eventually([] { return dova3s_connection_count() == 0; }));
}

TEST_P(ConnectionConcurrency, StartStopCyclesLeakNothing) {
  // Warm-up run, so lazily created process state is not counted as a leak.
  ASSERT_EQ(0, dova3s_start("127.0.0.1", 0, nullptr, 0));
  dova3s_stop();
  const int fds = open_fds(), threads = settled_thread_count();  // the warm-up listener gone
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(0, dova3s_start("127.0.0.1", 0, nullptr, 0));
    WireClient c = WireClient::connect_tcp(dova3s_port());
    ASSERT_EQ(expected_doc(), c.handshake());
    c.end();
    dova3s_stop();
    ASSERT_EQ(0, dova3s_port());
  }
  EXPECT_TRUE(eventually([] { return dova3s_connection_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return thread_count() == threads; }));
  EXPECT_EQ(fds, open_fds());
}

// Descriptor exhaustion: the pending connection stays queued, so an accept
// that fails at once must not turn the listener into a busy loop. Runs in a
// child with a low descriptor limit; the exit code tells what went wrong.
TEST_F(Lifecycle, AcceptWaitsOutThePollPeriodWhileDescriptorsAreExhausted) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto cpu_s = [] {
      timespec ts;
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
      return ts.tv_sec + ts.tv_nsec / 1e9;
    };
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = 64;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(10);
    if (dova3s_start("127.0.0.1", 0, nullptr, 0) != 0) _exit(11);
    int cl = socket(AF_INET, SOCK_STREAM, 0);
    if (cl < 0) _exit(12);
    std::vector<int> filler;
    for (int fd; (fd = dup(cl)) >= 0;) filler.push_back(fd);
    if (errno != EMFILE) _exit(13);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(dova3s_port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(cl, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(14);
    const unsigned char hs[4] = {0, 0, 0x0c, 0xf8};
    if (send(cl, hs, 4, 0) != 4) _exit(15);

    const double cpu0 = cpu_s();
    std::this_thread::sleep_for(milliseconds(1000));
    if (cpu_s() - cpu0 > 0.25) _exit(20);  // a spinning listener burns about 1 s here
    pollfd q{cl, POLLIN, 0};
    if (poll(&q, 1, 0) != 0) _exit(21);  // nothing can have been served yet

    for (int i = 0; i < 8; ++i) close(filler[filler.size() - 1 - i]);
    if (poll(&q, 1, 2000) != 1) _exit(22);  // accepted within a period or so
    // Length and text come as two sends: read until the whole reply is in.
    const size_t want = 4 + expected_doc().size();
    char buf[256];
    size_t got = 0;
    while (got < want && poll(&q, 1, 2000) == 1) {
      ssize_t n = recv(cl, buf + got, sizeof buf - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != want) _exit(23);
    dova3s_stop();
    _exit(0);
  }
  int status = 0;
  ASSERT_TRUE(reap_within(pid, 20000, &status)) << "child hung";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "20: listener burnt CPU; 22/23: not served after "
                                       "descriptors freed; other: setup";
}

TEST_F(LifecycleConcurrency, StartAndStopFromSeveralThreadsKeepOneListener) {
  ASSERT_EQ(0, dova3s_start("127.0.0.1", 0, nullptr, 0));  // warm-up
  dova3s_stop();
  const int fds = open_fds(), threads = settled_thread_count();  // the warm-up listener gone
  std::atomic<int> started{0};
  std::vector<std::thread> host;
  for (int t = 0; t < 4; ++t) {
    host.emplace_back([t, &started] {
      std::minstd_rand rng(t + 1);
      for (int i = 0; i < 100; ++i) {
        if (rng() % 2) {
          int r = dova3s_start("127.0.0.1", 0, nullptr, 0);
          if (r == 0) started++;
          EXPECT_TRUE(r == 0 || r == -2) << r;
        } else {
          dova3s_stop();
        }
      }
    });
  }
  for (auto& th : host) th.join();
  EXPECT_GT(started.load(), 0);
  if (dova3s_is_running()) {
    // Exactly one listener answers on the port it reports.
    WireClient c = WireClient::connect_tcp(dova3s_port());
    EXPECT_EQ(expected_doc(), c.handshake());
    c.end();
  }
  dova3s_stop();
  EXPECT_EQ(0, dova3s_is_running());
  EXPECT_EQ(0, dova3s_port());
  EXPECT_TRUE(eventually([] { return dova3s_connection_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return thread_count() == threads; }));  // no listener left behind
  EXPECT_EQ(fds, open_fds());
}

// Another thread keeps opening listening sockets, each with a connection
// waiting, on whatever descriptor numbers are free. A listener that polled
// or accepted on a closed and reused number would take those connections.
TEST_F(LifecycleConcurrency, StopNeverLeavesTheListenerOnAReusedDescriptor) {
  std::atomic<bool> done{false};
  std::atomic<int> stolen{0}, rounds{0};
  std::thread churn([&] {
    while (!done.load()) {
      int port = 0;
      int l = listen_loopback(4, &port);
      if (l < 0) continue;
      sockaddr_in a = loopback_addr(port);
      int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (c >= 0 && connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        pollfd q{l, POLLIN, 0};
        int s = poll(&q, 1, 1000) == 1 ? accept4(l, nullptr, nullptr, SOCK_NONBLOCK) : -1;
        if (s < 0)
          stolen++;
        else
          close(s);
        rounds++;
      }
      if (c >= 0) close(c);
      close(l);
    }
  });
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(0, dova3s_start("127.0.0.1", 0, nullptr, 0));
    std::this_thread::sleep_for(milliseconds(i % 5));
    dova3s_stop();
  }
  std::this_thread::sleep_for(milliseconds(250));  // a stray listener would have polled by now
  done = true;
  churn.join();
  EXPECT_GT(rounds.load(), 0);
  EXPECT_EQ(0, stolen.load());
}

// A finished connection's thread waits for the next connection: it is not
// counted, serves the next client, ends by itself when none comes, and ends
// at once when the server stops.
TEST_P(ConnectionConcurrency, WaitingThreadsAreNotConnectionsAndEndByThemselves) {
  ASSERT_EQ(0, dova3s_start("127.0.0.1", 0, nullptr, 0));
  const int threads = thread_count();  // the listener included
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    WireClient c = WireClient::connect_tcp(dova3s_port());
    ASSERT_EQ(expected_doc(), c.handshake());
    EXPECT_EQ(1, dova3s_connection_count());
    c.end();
    EXPECT_TRUE(eventually([] { return dova3s_connection_count() == 0; }));
  }
  // Nothing comes: the waiting thread ends while the server runs on.
  EXPECT_TRUE(eventually([&] { return thread_count() == threads; }));
  EXPECT_EQ(1, dova3s_is_running());

  // Stop with threads waiting: stop is as quick as ever and they end too.
  std::vector<WireClient> cs;
  for (int i = 0; i < 4; ++i) {
    cs.push_back(WireClient::connect_tcp(dova3s_port()));
    ASSERT_EQ(expected_doc(), cs.back().handshake());
  }
  for (WireClient& c : cs) c.end();
  EXPECT_TRUE(eventually([] { return dova3s_connection_count() == 0; }));
  auto t0 = clk::now();
  dova3s_stop();
  EXPECT_LT(clk::now() - t0, milliseconds(450));
  EXPECT_TRUE(eventually([&] { return thread_count() == threads - 1; }, 500));
}

// Between requests a connection may sit quiet on or off its thread: its
// byte order, open file, position and count of unknown words carry over,
// and its idle time-out counts from its last request, not from the move.
TEST_P(ConnectionConcurrency, QuietConnectionsKeepTheirStateAndTimeOut) {
  TempDir t;
  t.file("Media/ten.bin", "0123456789");
  ASSERT_GE(dova3s_add_root((t / "Media").c_str()), 0);
  ASSERT_EQ(0, dova3s_config("idle_timeout_ms", "1000"));
  ASSERT_EQ(0, dova3s_start("127.0.0.1", 0, nullptr, 0));
  const int port = dova3s_port();
  auto quiet = [] { std::this_thread::sleep_for(milliseconds(150)); };

  WireClient c = WireClient::connect_tcp(port, true);
  ASSERT_EQ(expected_doc(), c.handshake());  // decides little-endian
  ASSERT_TRUE(c.action(ACT_OPENFILE) && c.str(R"({"Name":"ten.bin"})"));
  ASSERT_TRUE(c.action(ACT_READ) && c.u32(4));
  EXPECT_EQ("0123", c.read_bytes(4));
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(c.action(99));
  quiet();
  ASSERT_TRUE(c.action(ACT_READ) && c.u32(4));
  EXPECT_EQ("4567", c.read_bytes(4));
  quiet();
  ASSERT_TRUE(c.action(99));  // the sixteenth since the last reset
  EXPECT_TRUE(c.closed_by_peer());

  WireClient silent = WireClient::connect_tcp(port);
  WireClient half = WireClient::connect_tcp(port);
  ASSERT_EQ(expected_doc(), silent.handshake());
  ASSERT_EQ(expected_doc(), half.handshake());
  quiet();
  const unsigned char two[2] = {0, 0};
  ASSERT_TRUE(half.raw(two, sizeof two));  // half an action word, then nothing
  EXPECT_TRUE(silent.silent_for(600));
  EXPECT_TRUE(silent.closed_by_peer(3000));
  EXPECT_TRUE(half.closed_by_peer(3000));
  EXPECT_TRUE(eventually([] { return dova3s_connection_count() == 0; }));
}

// Parked, quiet players cost no thread: the connection threads end while
// the connections stay counted, and each is served again when it asks.
TEST_F(LifecycleConcurrency, QuietConnectionsHoldNoThread) {
  ASSERT_EQ(0, dova3s_config("max_per_peer", "32"));  // all from one peer
  ASSERT_EQ(0, dova3s_start("127.0.0.1", 0, nullptr, 0));
  const int threads = thread_count();  // the listener included
  std::vector<WireClient> cs;
  for (int i = 0; i < 20; ++i) {
    cs.push_back(WireClient::connect_tcp(dova3s_port()));
    ASSERT_EQ(expected_doc(), cs.back().handshake());
  }
  EXPECT_TRUE(eventually([&] { return thread_count() == threads; }));
  EXPECT_EQ(20, dova3s_connection_count());
  for (WireClient& c : cs) EXPECT_EQ(expected_doc(), c.handshake());
  for (WireClient& c : cs) c.end();
  EXPECT_TRUE(eventually([] { return dova3s_connection_count() == 0; }));
}

// A burst of connects larger than a small backlog: every one is served,
// and the count sees every open connection and nothing else.
TEST_P(ConnectionConcurrency, ABurstOfConnectsIsServedWhole) {
  ASSERT_EQ(0, dova3s_config("max_connections", "256"));  // all from one peer
  ASSERT_EQ(0, dova3s_config("max_per_peer", "256"));
  ASSERT_EQ(0, dova3s_start("127.0.0.1", 0, nullptr, 0));
  const int port = dova3s_port();
  std::vector<WireClient> cs;
  for (int i = 0; i < 200; ++i) {
    cs.push_back(WireClient::connect_tcp(port, i % 2 == 1));
    ASSERT_TRUE(cs.back().ok()) << i;
  }
  for (WireClient& c : cs) c.action(ACT_HANDSHAKE);  // all requests out before any reply is read
  for (size_t i = 0; i < cs.size(); ++i) {
    std::string doc;
    ASSERT_TRUE(cs[i].read_str(&doc, 10000)) << i;
    EXPECT_EQ(expected_doc(), doc);
  }
  EXPECT_TRUE(eventually([] { return dova3s_connection_count() == 200; }));
  for (size_t i = 0; i < cs.size(); i += 2) cs[i].end();
  EXPECT_TRUE(eventually([] { return dova3s_connection_count() == 100; }));
  // The next ones reuse the waiting threads, served just as well.
  std::vector<WireClient> again;
  for (int i = 0; i < 100; ++i) {
    again.push_back(WireClient::connect_tcp(port));
    ASSERT_EQ(expected_doc(), again.back().handshake());
  }
  EXPECT_EQ(200, dova3s_connection_count());
  for (size_t i = 1; i < cs.size(); i += 2) cs[i].end();
  for (WireClient& c : again) c.end();
  EXPECT_TRUE(eventually([] { return dova3s_connection_count() == 0; }));
}

// A host that unloads the library once a stop has returned and the count
// reads 0: no thread of the library may still be running its code. In a
// child, since a crash is the failure; the library is loaded afresh each
// round.
TEST_F(Lifecycle, UnloadAfterStopAndCountZeroIsSafe) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int round = 0; round < 200; ++round) {
      void* h = dlopen(DOVA3S_SO, RTLD_NOW | RTLD_LOCAL);
      if (h == nullptr) _exit(10);
      auto start = reinterpret_cast<int (*)(const char*, int, const char* const*, int)>(
          dlsym(h, "dova3s_start"));
      auto stop = reinterpret_cast<void (*)()>(dlsym(h, "dova3s_stop"));
      auto port = reinterpret_cast<int (*)()>(dlsym(h, "dova3s_port"));
      auto count = reinterpret_cast<int (*)()>(dlsym(h, "dova3s_connection_count"));
      if (!start || !stop || !port || !count) _exit(11);
      if (start("127.0.0.1", 0, nullptr, 0) != 0) _exit(12);
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = loopback_addr(port());
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(13);
      const unsigned char end[4] = {0, 0, 0, 0};
      char b;
      // Now and then the connection is parked first, and ends from there.
      if (round % 10 == 0) std::this_thread::sleep_for(milliseconds(80));
      if (!send_within(fd, end, 4) || recv_within(fd, &b, 1)) _exit(14);  // End: closed
      close(fd);
      int i = 0;
      while (count() != 0 && ++i < 1000) std::this_thread::sleep_for(milliseconds(5));
      if (i == 1000) _exit(15);
      stop();
      dlclose(h);
      if (dlopen(DOVA3S_SO, RTLD_NOW | RTLD_NOLOAD) != nullptr) _exit(16);  // not unloaded
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_TRUE(reap_within(pid, 60000, &status)) << "child hung";
  ASSERT_FALSE(WIFSIGNALED(status)) << "child died of " << strsignal(WTERMSIG(status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "15: count never 0; 16: dlclose kept the library; "
                                       "other: setup";
}

namespace {

std::atomic<int> s_usr1_taken{0};

// Every task of this process, library threads included.
std::vector<pid_t> tasks() {
  std::vector<pid_t> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(atoi(e->d_name));
    closedir(d);
  }
  return out;
}

// The names of this process's threads as ps, top -H and jstack show them.
std::vector<std::string> task_names() {
  std::vector<std::string> out;
  for (pid_t t : tasks()) {
    std::ifstream in("/proc/self/task/" + std::to_string(t) + "/comm");
    std::string name;
    if (std::getline(in, name)) out.push_back(name);
  }
  return out;
}

int named(const std::string& name) {
  int n = 0;
  for (const std::string& s : task_names()) n += s == name;
  return n;
}

}  // namespace

TEST_F(LifecycleConcurrency, LibraryThreadsAreNamed) {
  ASSERT_EQ(0, dova3s_start("127.0.0.1", 0, nullptr, 0));
  EXPECT_TRUE(eventually([] { return named("dova3s-listen") == 1; }));
  WireClient a = WireClient::connect_tcp(dova3s_port());
  WireClient b = WireClient::connect_tcp(dova3s_port());
  EXPECT_EQ(expected_doc(), a.handshake());
  EXPECT_EQ(expected_doc(), b.handshake());
  EXPECT_GE(named("dova3s-conn"), 2);  // threads of earlier tests may still wait
  a.end();
  b.end();
  dova3s_stop();
  EXPECT_TRUE(eventually([] { return named("dova3s-listen") == 0; }));
}

// A host whose SIGUSR1 handler has no SA_RESTART signals the process, or
// every thread, while players wait for the next request and for room to
// send a Read reply: no connection may end or lose a byte. The test's own
// threads block the signal, so only the library's could take it.
TEST_P(ConnectionConcurrency, SignalsNeverEndConnections) {
  TempDir t;
  std::string video(4 << 20, '\0');
  for (size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>(i * 131 + i / 4093);
  t.file("Movies/big.mkv", video);
  const std::string root = t / "Movies";
  const std::string record = R"({"Name":"big.mkv","ContentType":"video","FileType":".mkv",)"
                             R"("Folder":"Movies","FullName":"Movies/big.mkv"})";
  struct sigaction sa = {}, old = {};
  sa.sa_handler = [](int) { s_usr1_taken.fetch_add(1); };
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
  ASSERT_GE(dova3s_add_root(root.c_str()), 0);
  const std::string doc = expected_doc();  // the players run at once: not in the shared buffer

  struct Case {
    const char* name;
    bool per_thread;
    int zero_copy;
  };
  for (const Case& k :
       {Case{"to the process, sendfile", false, 1}, Case{"to the process, buffered", false, 0},
        Case{"to every thread, sendfile", true, 1}, Case{"to every thread, buffered", true, 0}}) {
    SCOPED_TRACE(k.name);
    stream_set_zero_copy(k.zero_copy);
    ASSERT_EQ(0, dova3s_start("127.0.0.1", 0, nullptr, 0));
    const int port = dova3s_port();
    sigset_t usr1, before;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &usr1, &before));  // inherited by the test's threads
    std::atomic<bool> done{false};
    std::atomic<int> sent{0}, served{0};
    std::thread storm([&] {
      while (!done) {
        if (k.per_thread) {
          for (pid_t tid : tasks()) syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
        } else {
          kill(getpid(), SIGUSR1);
        }
        sent.fetch_add(1);
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
    std::vector<std::thread> players;
    std::atomic<int> lost[4] = {};  // where a player lost its connection
    for (int p = 0; p < 10; ++p)
      players.emplace_back([&] {
        WireClient c = WireClient::connect_tcp(port);
        if (c.handshake() != doc) return (void)lost[0]++;
        std::this_thread::sleep_for(milliseconds(300));  // the server waits for a request
        if (!c.action(ACT_OPENFILE) || !c.str(record) || !c.action(ACT_READ) || !c.u32(4 << 20))
          return (void)lost[1]++;
        std::this_thread::sleep_for(milliseconds(200));  // and for room to send
        if (c.read_bytes(4 << 20, 10000) != video) return (void)lost[2]++;
        if (c.handshake() != doc) return (void)lost[3]++;
        c.end();
        served.fetch_add(1);
      });
    for (std::thread& p : players) p.join();
    done = true;
    storm.join();
    dova3s_stop();
    EXPECT_EQ(10, served.load()) << sent.load() << " signals sent; lost at the first handshake "
                                 << lost[0] << ", the request " << lost[1] << ", the reply "
                                 << lost[2] << ", the last handshake " << lost[3];
    EXPECT_GT(sent.load(), 50);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);  // what is pending is taken here
    EXPECT_TRUE(eventually([] { return dova3s_connection_count() == 0; }));
  }
  sigaction(SIGUSR1, &old, nullptr);
}

namespace {

// A player from a chosen loopback address (127.0.0.x are all this host's).
struct Peer {
  int fd = -1;
  Peer(const char* src, int port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    inet_pton(AF_INET, src, &me.sin_addr);
    sockaddr_in to = loopback_addr(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~Peer() {
    if (fd >= 0) close(fd);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  // HandShake answered: 1; closed without a byte: 0; anything else: -1.
  int served() const {
    const unsigned char hs[4] = {0, 0, 0x0c, 0xf8};
    if (fd < 0 || !send_within(fd, hs, 4)) return -1;
    unsigned char len[4];
    pollfd q{fd, POLLIN, 0};
    if (poll(&q, 1, 5000) != 1) return -1;
    ssize_t n = recv(fd, len, 4, MSG_WAITALL);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return 0;
    if (n != 4) return -1;
    std::string doc(be32(len), '\0');
    return recv_within(fd, doc.data(), doc.size()) && doc == expected_doc() ? 1 : -1;
  }
  static uint32_t be32(const unsigned char* b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  }
};

}  // namespace

// Caps and the allow list are applied at accept, before a byte is read; a
// connection turned away is closed and never counted, and a change applies
// to the connections accepted after it.
TEST_P(ConnectionConcurrency, CapsAndAllowListTurnConnectionsAwayAtAccept) {
  ASSERT_EQ(0, dova3s_config("max_connections", "3"));
  ASSERT_EQ(0, dova3s_config("max_per_peer", "2"));
  ASSERT_EQ(0, dova3s_start("127.0.0.1", 0, nullptr, 0));
  const int port = dova3s_port();
  std::vector<std::unique_ptr<Peer>> kept;
  struct Step {
    const char* set_key;  // a setting changed first, or null
    const char* set_value;
    const char* from;
    int served;
    int count;  // connections counted afterwards
  };
  const Step kSteps[] = {
      {nullptr, nullptr, "127.0.0.2", 1, 1},
      {nullptr, nullptr, "127.0.0.2", 1, 2},
      {nullptr, nullptr, "127.0.0.2", 0, 2},  // third from one peer
      {nullptr, nullptr, "127.0.0.3", 1, 3},
      {nullptr, nullptr, "127.0.0.4", 0, 3},  // fourth in all
      {"max_connections", "4", "127.0.0.4", 1, 4},
      {"allow_peers", "127.0.0.5/32", "127.0.0.6", 0, 4},
      {"max_connections", "8", "127.0.0.6", 0, 4},
      {nullptr, nullptr, "127.0.0.5", 1, 5},
      {"allow_peers", "127.0.0.0/29", "127.0.0.8", 0, 5},
      {nullptr, nullptr, "127.0.0.7", 1, 6},
      {"allow_peers", "0.0.0.0/0", "127.0.0.8", 1, 7},
      {"allow_peers", "10.0.0.0/8,127.0.0.1", "127.0.0.2", 0, 7},
      {nullptr, nullptr, "127.0.0.1", 1, 8},
      {nullptr, nullptr, "127.0.0.1", 0, 8},  // max_connections again
  };
  for (const Step& st : kSteps) {
    SCOPED_TRACE(std::string(st.from) +
                 (st.set_key ? std::string(" after ") + st.set_key + "=" + st.set_value : ""));
    if (st.set_key != nullptr) {
      ASSERT_EQ(0, dova3s_config(st.set_key, st.set_value));
    }
    auto p = std::make_unique<Peer>(st.from, port);
    ASSERT_GE(p->fd, 0);
    EXPECT_EQ(st.served, p->served());
    EXPECT_EQ(st.count, dova3s_connection_count());
    if (st.served == 1) kept.push_back(std::move(p));
    std::this_thread::sleep_for(milliseconds(60));  // the ones kept fall quiet
  }
  // Connections admitted before a list change keep being served.
  for (auto& p : kept) EXPECT_EQ(1, p->served());
  // One ends: its peer may connect again.
  ASSERT_EQ(0, dova3s_config("allow_peers", nullptr));
  kept.erase(kept.begin());
  EXPECT_TRUE(eventually([] { return dova3s_connection_count() == 7; }));
  Peer again("127.0.0.2", port);
  EXPECT_EQ(1, again.served());
}

INSTANTIATE_TEST_SUITE_P(, ConnectionConcurrency, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return std::string(p.param ? "Parked" : "OnThreads");
                         });
