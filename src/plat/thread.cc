// Threads and recursive mutexes. Mutexes are static and never destroyed.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "plat.h"

namespace {

// Connection code keeps its path buffers (2 KiB and less) on the stack;
// 1 MiB is plenty and keeps many connections cheap.
constexpr size_t kStack = 1048576;

}  // namespace

int plat_thread_start(plat_thread* t, void* (*fn)(void*), void* arg) {
  const size_t guard = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, guard + kStack, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (map == MAP_FAILED) return -1;
  pthread_attr_t attr;
  if (mprotect(map, guard, PROT_NONE) != 0 || pthread_attr_init(&attr) != 0) {
    munmap(map, guard + kStack);
    return -1;
  }
  char* base = static_cast<char*>(map) + guard;
  if (pthread_attr_setstack(&attr, base, kStack) != 0) {
    pthread_attr_destroy(&attr);
    munmap(map, guard + kStack);
    return -1;
  }
  // Hosts (and runtimes, profilers) signal threads; a signal taken here would
  // only interrupt a wait. The new thread inherits the mask set around the
  // create; faults must still reach their handlers.
  sigset_t async, old;
  sigfillset(&async);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
    sigdelset(&async, sig);
  const bool masked = pthread_sigmask(SIG_BLOCK, &async, &old) == 0;
  int r = pthread_create(&t->id, &attr, fn, arg);
  if (masked) (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    munmap(map, guard + kStack);
    return -1;
  }
  t->stack = map;
  t->stack_size = guard + kStack;
  return 0;
}

void plat_thread_join(plat_thread t) {
  // Once joined the thread no longer runs on its stack.
  (void)pthread_join(t.id, nullptr);
  munmap(t.stack, t.stack_size);
}

void plat_thread_name(const char* name) {
  char cut[16];  // the kernel refuses longer names outright
  snprintf(cut, sizeof cut, "%s", name);
  (void)pthread_setname_np(pthread_self(), cut);
}

void plat_mutex_init(plat_mutex* m) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
}

void plat_lock(plat_mutex* m) { pthread_mutex_lock(m); }

void plat_unlock(plat_mutex* m) { pthread_mutex_unlock(m); }

void plat_cond_init(plat_cond* c) {
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  // A change of the wall clock must not stretch or cut a wait.
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(c, &a);
  pthread_condattr_destroy(&a);
}

void plat_cond_signal(plat_cond* c) { pthread_cond_signal(c); }

int64_t plat_monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int plat_cond_wait_until(plat_cond* c, plat_mutex* m, int64_t deadline_ms) {
  if (plat_monotonic_ms() >= deadline_ms) return -1;
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(deadline_ms / 1000);
  ts.tv_nsec = static_cast<long>(deadline_ms % 1000) * 1000000;
  return pthread_cond_timedwait(c, m, &ts) == 0 ? 0 : -1;
}

int plat_sigpipe_block() {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &pipe, &old) != 0) return 0;
  return sigismember(&old, SIGPIPE) == 1 ? 1 : 0;
}

void plat_sigpipe_unblock(int was_blocked) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // A failed sendfile to a closed peer leaves its SIGPIPE pending here:
  // take it, or unblocking would deliver it after all.
  const struct timespec now = {0, 0};
  for (int i = 0; i < 8; ++i) {
    sigset_t pending;
    if (sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) != 1) break;
    (void)sigtimedwait(&pipe, nullptr, &now);
  }
  if (!was_blocked) (void)pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}
