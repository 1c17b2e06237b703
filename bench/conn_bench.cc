// Connection benchmark (not a test; it asserts nothing about timings):
//  1. connections per second, each one connect + HandShake + End, from
//     several client threads on loopback;
//  2. what a few hundred idle connections hold once the server has settled
//     (quiet connections are parked off their threads, which then end):
//     resident memory, threads and address space;
//  3. a flood: a thousand connects at once, the slowest of them, and how
//     long one more conversation takes just after (last: its threads
//     would otherwise lend their stacks to the idle connections).
// The server runs in this process through the public interface, as a host
// would run it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dova3s/dova3s.h"
#include "loopback.h"

namespace {

using clk = std::chrono::steady_clock;

int g_port = 0;
size_t g_reply = 0;  // bytes of the handshake reply

// Every send and receive is bounded: a broken server ends the run.
int dial() { return bench::dial(g_port, 5); }

bool handshake(int fd) {
  unsigned char hs[4] = {0, 0, 0x0c, 0xf8};
  char reply[512];
  return bench::send_all(fd, hs, 4) && bench::recv_all(fd, reply, g_reply);
}

// connect, HandShake, End, wait for the server to close; no TIME_WAIT left
// behind, so long runs do not use up the ephemeral ports.
bool one_conversation() {
  int fd = dial();
  if (fd < 0) return false;
  bool ok = handshake(fd);
  unsigned char end[4] = {0, 0, 0, 0};
  ok = ok && bench::send_all(fd, end, 4);
  char c;
  ok = ok && recv(fd, &c, 1, 0) == 0;
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(fd);
  return ok;
}

void wait_count(int want) {
  auto until = clk::now() + std::chrono::seconds(10);
  while (dova3s_connection_count() != want && clk::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 1.5;
  int idle = argc > 2 ? atoi(argv[2]) : 300;

  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;  // two descriptors per idle connection
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  // Every client here is 127.0.0.1: the caps would turn most of them away.
  dova3s_config("max_connections", "4096");
  dova3s_config("max_per_peer", "4096");
  if (dova3s_start("127.0.0.1", 0, nullptr, 0) != 0) {
    fprintf(stderr, "start: %d %s\n", dova3s_last_code(), dova3s_last_error());
    return 1;
  }
  g_port = dova3s_port();
  g_reply = 4 + strlen(dova3s_handshake_json());
  const long threads0 = bench::status_field("Threads");  // this one and the listener

  printf("## connect + HandShake + End on 127.0.0.1 (%.1f s per row)\n\n", seconds);
  printf("| client threads | conversations | per second | failures |\n|---:|---:|---:|---:|\n");
  for (int threads : {1, 4, 8}) {
    std::atomic<long> done{0}, failed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    auto t0 = clk::now();
    for (int i = 0; i < threads; ++i)
      ts.emplace_back([&] {
        while (!stop.load()) (one_conversation() ? done : failed)++;
      });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : ts) t.join();
    double el = std::chrono::duration<double>(clk::now() - t0).count();
    printf("| %d | %ld | %.0f | %ld |\n", threads, done.load(), done.load() / el, failed.load());
    wait_count(0);
  }

  // Connection threads left waiting by the rows above end within their
  // short wait; the idle connections below must each pay for their own.
  for (int i = 0; i < 100 && bench::status_field("Threads") > threads0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long rss0 = bench::status_field("VmRSS"), vm0 = bench::status_field("VmSize"),
             th0 = bench::status_field("Threads");
  std::vector<int> fds;
  for (int i = 0; i < idle; ++i) {
    int fd = dial();
    if (fd < 0 || !handshake(fd)) {
      if (fd >= 0) close(fd);
      break;
    }
    fds.push_back(fd);
  }
  wait_count(static_cast<int>(fds.size()));
  // Past the second a connection thread waits for more work, then until
  // the thread count has held still for a second (at most ten).
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (int still = 0, i = 0; still < 5 && i < 50; ++i) {
    const long before = bench::status_field("Threads");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    still = bench::status_field("Threads") == before ? still + 1 : 0;
  }
  const long rss1 = bench::status_field("VmRSS"), vm1 = bench::status_field("VmSize"),
             th1 = bench::status_field("Threads");
  const double n = fds.empty() ? 1 : static_cast<double>(fds.size());
  printf("\n## %zu idle connections (after one HandShake each)\n\n", fds.size());
  printf("| measure | total | per connection |\n|---|---:|---:|\n");
  printf("| threads | +%ld | %.2f |\n", th1 - th0, (th1 - th0) / n);
  printf("| resident memory (VmRSS) | +%ld KiB | %.1f KiB |\n", rss1 - rss0, (rss1 - rss0) / n);
  printf("| address space (VmSize) | +%ld KiB | %.1f KiB |\n", vm1 - vm0, (vm1 - vm0) / n);
  printf("| live-connection count | %d | |\n", dova3s_connection_count());

  for (int fd : fds) close(fd);
  wait_count(0);
  {
    // A connect that overflows the backlog waits for the kernel's SYN retry
    // (a second or more); the slowest connect shows whether any did.
    std::vector<int> flood;
    double slowest = 0;
    for (int i = 0; i < 1000; ++i) {
      auto t0 = clk::now();
      int fd = dial();
      slowest = std::max(slowest, std::chrono::duration<double>(clk::now() - t0).count());
      if (fd < 0) break;
      flood.push_back(fd);
    }
    auto t0 = clk::now();
    bool ok = one_conversation();
    double after = std::chrono::duration<double>(clk::now() - t0).count();
    printf(
        "\n## flood of %zu connects\n\n| slowest connect | conversation just after |\n"
        "|---:|---:|\n| %.1f ms | %.1f ms%s |\n",
        flood.size(), slowest * 1e3, after * 1e3, ok ? "" : " (failed)");
    for (int fd : flood) close(fd);
    wait_count(0);
  }
  dova3s_stop();
  return 0;
}
