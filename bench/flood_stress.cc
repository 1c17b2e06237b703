// Stress program (not a test; it prints figures and asserts nothing):
//
//  1. one peer (127.0.0.2) opens N silent connections (default 18000) while
//     a player from another address (127.0.0.3) does a HandShake every
//     20 ms: the slowest answer, the most threads and the most resident
//     memory during the flood, then the first answer once the flood closes;
//  2. in a child whose address space is capped so that no thread can be
//     made: players are turned away, the process's CPU time over a second
//     of connects shows whether the listener spins, and once the cap is
//     lifted the time until a player is answered again.
//
// Uses the public interface only, so the same source measures any build:
//   flood_stress [N]
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dova3s/dova3s.h"
#include "loopback.h"

namespace {

using clk = std::chrono::steady_clock;

int g_port = 0;
size_t g_reply = 0;

// A connection from the loopback address 127.0.0.<host>, or -1.
int dial_from(int host) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>(host));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(g_port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Connect, HandShake, End from 127.0.0.<host>: seconds until the reply was
// in, or -1 when the connection was closed or stayed silent for 5 s.
double player(int host) {
  auto t0 = clk::now();
  int fd = dial_from(host);
  if (fd < 0) return -1;
  const unsigned char hs[4] = {0, 0, 0x0c, 0xf8}, end[4] = {0, 0, 0, 0};
  char reply[512];
  size_t got = 0;
  bool ok = bench::send_all(fd, hs, 4);
  while (ok && got < g_reply) {
    pollfd q{fd, POLLIN, 0};
    ssize_t r = poll(&q, 1, 5000) == 1 ? recv(fd, reply + got, g_reply - got, 0) : -1;
    if (r <= 0)
      ok = false;
    else
      got += static_cast<size_t>(r);
  }
  double s = std::chrono::duration<double>(clk::now() - t0).count();
  if (ok) bench::send_all(fd, end, 4);
  linger lg{1, 0};  // no TIME_WAIT: long runs must not use up the ports
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(fd);
  return ok ? s : -1;
}

double cpu_s() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

void flood(int n) {
  const long th0 = bench::status_field("Threads"), rss0 = bench::status_field("VmRSS");
  std::atomic<bool> done{false};
  std::atomic<int> opened{0};
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(n));
  std::thread flooder([&] {
    for (int i = 0; i < n; ++i) {
      int fd = dial_from(2);
      if (fd < 0) break;
      fds.push_back(fd);
      opened.store(i + 1);
    }
    done = true;
  });
  double slowest = 0;
  long threads = th0, rss = rss0;
  int answered = 0, failed = 0;
  while (!done.load()) {
    double s = player(3);
    if (s < 0)
      ++failed;
    else
      ++answered, slowest = std::max(slowest, s);
    threads = std::max(threads, bench::status_field("Threads"));
    rss = std::max(rss, bench::status_field("VmRSS"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  flooder.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the listener catch up
  threads = std::max(threads, bench::status_field("Threads"));
  rss = std::max(rss, bench::status_field("VmRSS"));
  const double during = player(3);
  const int counted = dova3s_connection_count();
  for (int fd : fds) close(fd);
  const double after = player(4);
  printf("## %d silent connections from 127.0.0.2 (%d opened)\n\n", n, opened.load());
  printf("| measure | figure |\n|---|---:|\n");
  printf("| player 127.0.0.3 during the flood, slowest of %d | %.1f ms |\n", answered,
         slowest * 1e3);
  printf("| player 127.0.0.3 during the flood, not answered | %d |\n", failed);
  printf("| player 127.0.0.3 with the flood open | %.1f ms |\n", during * 1e3);
  printf("| connections counted with the flood open | %d |\n", counted);
  printf("| threads of the process, most (before: %ld) | %ld |\n", th0, threads);
  printf("| resident memory, most (before: %ld KiB) | %ld KiB |\n", rss0, rss);
  printf("| player 127.0.0.4 just after the flood closed | %.1f ms |\n", after * 1e3);
}

// In a child: the library started here, then the address space capped.
int no_threads() {
  if (dova3s_start("127.0.0.1", 0, nullptr, 0) != 0) return 1;
  g_port = dova3s_port();
  g_reply = 4 + strlen(dova3s_handshake_json());
  std::vector<int> silent;  // one peer holding what it can
  for (int i = 0; i < 56; ++i)
    if (int fd = dial_from(2); fd >= 0) silent.push_back(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int counted = dova3s_connection_count();
  const size_t flooded = silent.size();
  const double before = player(3);
  // The thread that served it waits a second for a next connection; gone
  // by then, so the players below each need a new thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  rlimit as{};
  getrlimit(RLIMIT_AS, &as);
  const rlimit open = as;
  as.rlim_cur =
      static_cast<rlim_t>(bench::status_field("VmSize")) * 1024;  // nothing more can be mapped
  setrlimit(RLIMIT_AS, &as);
  // Silent players from eight more addresses use up the stacks the system
  // keeps for reuse; after that no thread can be made.
  for (int host = 3; host < 11; ++host)
    for (int i = 0; i < 16; ++i)
      if (int fd = dial_from(host); fd >= 0) silent.push_back(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int capped = dova3s_connection_count();
  const double cpu0 = cpu_s();
  int refused = 0, tried = 0;
  for (auto until = clk::now() + std::chrono::seconds(1); clk::now() < until; ++tried) {
    if (player(20) < 0) ++refused;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double cpu = cpu_s() - cpu0;
  setrlimit(RLIMIT_AS, &open);
  auto t0 = clk::now();
  double first = -1;
  while (first < 0 && clk::now() - t0 < std::chrono::seconds(10)) first = player(20);
  const double back = std::chrono::duration<double>(clk::now() - t0).count();
  printf("\n## no thread can be made (address space capped)\n\n| measure | figure |\n|---|---:|\n");
  printf("| silent connections from 127.0.0.2 / counted | %zu / %d |\n", flooded, counted);
  printf("| player 127.0.0.3 before the cap | %s |\n",
         before < 0 ? "not answered" : (std::to_string(before * 1e3) + " ms").c_str());
  printf("| silent players from 8 more addresses (16 each) / counted | 128 / %d |\n",
         capped - counted);
  printf("| players 127.0.0.20 turned away in 1 s | %d of %d |\n", refused, tried);
  printf("| CPU time of the process in that second | %.0f ms |\n", cpu * 1e3);
  printf("| still listening | %s |\n", dova3s_is_running() ? "yes" : "no");
  printf("| cap lifted: first player 127.0.0.20 answered after | %s |\n",
         first < 0 ? "never (10 s)" : (std::to_string(back * 1e3) + " ms").c_str());
  fflush(stdout);
  for (int fd : silent) close(fd);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? atoi(argv[1]) : 18000;
  rlimit rl;
  const rlim_t want = static_cast<rlim_t>(n) * 2 + 1024;  // both ends of each connection
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < want) {
    const rlim_t hard = rl.rlim_max;
    if (rl.rlim_max < want) rl.rlim_max = want;  // root may raise it
    rl.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
      rl.rlim_cur = rl.rlim_max = hard;
      setrlimit(RLIMIT_NOFILE, &rl);
      printf("descriptors limited to %llu\n", static_cast<unsigned long long>(hard));
    }
  }
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) return no_threads();
  int status = 0;
  waitpid(pid, &status, 0);

  if (dova3s_start("127.0.0.1", 0, nullptr, 0) != 0) {
    fprintf(stderr, "start: %s\n", dova3s_last_error());
    return 1;
  }
  g_port = dova3s_port();
  g_reply = 4 + strlen(dova3s_handshake_json());
  printf("\n");
  flood(n);
  dova3s_stop();
  return 0;
}
