/*
 * Checks the socket, thread and mutex parts of the plat layer with real kernel objects: socket
 * pairs, a loopback listener, signals and running threads. In plat_poll1 the second argument and
 * the result use bit 1 for readable and bit 2 for writable, and the third argument is a time-out
 * in milliseconds. The thread tests start a thread that records its own attributes, join it and
 * then inspect the record. The mutex test needs a second thread, since the owner can always take a
 * recursive lock again.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "plat.h"

TEST(PlatNet, PollReportsReadabilityHangUpAndTimeOut) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, plat_poll1(sv[0], 1, 50));
  // The bound is 10 ms under the time-out, leaving room for clock and timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(40));
  EXPECT_EQ(2, plat_poll1(sv[0], 2, 0));
  ASSERT_EQ(1, write(sv[1], "x", 1));
  EXPECT_EQ(3, plat_poll1(sv[0], 3, 0));
  close(sv[1]);
  EXPECT_EQ(1, plat_poll1(sv[0], 1, 1000) & 1);  // hang-up counts as readable
  close(sv[0]);
}

// A host's handler without SA_RESTART: poll fails with EINTR at every signal.
TEST(PlatNet, SignalsNeitherEndNorShortenAPoll) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  // Taken here and not inside the lambda, where pthread_self would name the sending thread.
  const pthread_t self = pthread_self();
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::thread storm([&] {
    while (!done) {
      pthread_kill(self, SIGUSR1);
      sent.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  using clk = std::chrono::steady_clock;
  auto t0 = clk::now();
  // Signals come about every 2 ms, so a poll that gave up at the first would end far too early,
  // and one that began again with the full 300 ms each time would not end while they last.
  EXPECT_EQ(0, plat_poll1(sv[0], 1, 300));  // the whole time-out, not up to the first signal
  EXPECT_GE(clk::now() - t0, std::chrono::milliseconds(295));
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1, write(sv[1], "x", 1));
  });
  EXPECT_EQ(1, plat_poll1(sv[0], 1, 5000));  // data after many signals is still seen
  late.join();
  // Must come before the join, because the storm thread loops until it sees this flag.
  done = true;
  storm.join();
  // Some 150 signals fit into the first 300 ms alone; more than 20 proves that the storm really
  // ran, even on a slow machine.
  EXPECT_GT(sent.load(), 20);
  // Restored only after the storm thread has ended, as the default action of SIGUSR1 ends the
  // process.
  sigaction(SIGUSR1, &old, nullptr);
  close(sv[0]);
  close(sv[1]);
}

TEST(PlatNet, ListeningSocketIsReadableWithAPendingConnection) {
  sock_t l = plat_tcp_socket();
  ASSERT_GE(l, 0);
  // Port 0 lets the kernel pick a free port, which plat_local_port then reads back.
  ASSERT_EQ(0, plat_bind_listen(l, "127.0.0.1", 0, 16));
  int port = plat_local_port(l);
  ASSERT_GT(port, 0);
  EXPECT_EQ(0, plat_poll1(l, 1, 0));
  sock_t c = plat_tcp_socket();
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a));
  EXPECT_EQ(1, plat_poll1(l, 1, 1000));
  // Starts at 1 so that the 0 expected below must come from plat_accept.
  int exhausted = 1;
  uint32_t peer = 0;
  sock_t s = plat_accept(l, &exhausted, &peer);
  EXPECT_GE(s, 0);
  EXPECT_EQ(0, exhausted);
  // The peer address arrives in host byte order, as INADDR_LOOPBACK is, without the htonl needed
  // for connect above.
  EXPECT_EQ(INADDR_LOOPBACK, peer);
  plat_sock_close(s);
  plat_sock_close(c);
  plat_sock_close(l);
  plat_sock_close(-1);
}

TEST(PlatNet, BindRefusesTextThatIsNotAnAddress) {
  sock_t l = plat_tcp_socket();
  EXPECT_EQ(-1, plat_bind_listen(l, "localhost", 0, 16));
  plat_sock_close(l);
  EXPECT_EQ(1, plat_ipv4_ok("127.0.0.1"));
  EXPECT_EQ(0, plat_ipv4_ok("1.2.3"));
  EXPECT_EQ(0, plat_ipv4_ok(nullptr));
}

TEST(PlatThread, ThreadsGetAOneMebibyteStack) {
  plat_thread t;
  // Static because the thread function is a lambda without captures, as conversion to a plain
  // function pointer demands.
  static size_t seen;
  ASSERT_EQ(0, plat_thread_start(
                   &t,
                   [](void*) -> void* {
                     pthread_attr_t a;
                     pthread_getattr_np(pthread_self(), &a);
                     pthread_attr_getstacksize(&a, &seen);
                     pthread_attr_destroy(&a);
                     return nullptr;
                   },
                   nullptr));
  plat_thread_join(t);
  EXPECT_EQ(1048576u, seen);
}

TEST(PlatThread, ThreadsBlockAsynchronousSignalsButNotFaults) {
  sigset_t before, after;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  static sigset_t seen;
  plat_thread t;
  ASSERT_EQ(0, plat_thread_start(
                   &t,
                   [](void*) -> void* {
                     pthread_sigmask(SIG_SETMASK, nullptr, &seen);
                     return nullptr;
                   },
                   nullptr));
  plat_thread_join(t);
  for (int sig : {SIGUSR1, SIGUSR2, SIGINT, SIGTERM, SIGQUIT, SIGPROF, SIGALRM, SIGCHLD, SIGPIPE})
    EXPECT_EQ(1, sigismember(&seen, sig)) << strsignal(sig);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT})
    EXPECT_EQ(0, sigismember(&seen, sig)) << strsignal(sig);
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  for (int sig = 1; sig < 32; ++sig)  // the caller's own mask is as it was
    EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << sig;
}

TEST(PlatThread, MutexesAreRecursive) {
  plat_mutex m;
  plat_mutex_init(&m);
  // A thread other than the caller tries the lock: 0 when it was free.
  auto other_try = [&m] {
    int r = -1;
    std::thread([&] {
      r = pthread_mutex_trylock(&m);
      if (r == 0) pthread_mutex_unlock(&m);
    }).join();
    return r;
  };
  plat_lock(&m);
  // The second lock by the same thread raises the count to two, so two unlocks are needed before
  // another thread gets in.
  EXPECT_EQ(0, pthread_mutex_trylock(&m));  // a plain mutex answers its owner EBUSY
  plat_unlock(&m);
  EXPECT_EQ(EBUSY, other_try());  // still held once
  plat_unlock(&m);
  EXPECT_EQ(0, other_try());
}
