// Threads and recursive mutexes. Mutexes are static and never destroyed.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>

#include "plat.h"

int plat_thread_start(plat_thread* t, void* (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -1;
  // Connection code keeps its path buffers (2 KiB and less) on the stack;
  // 1 MiB is plenty and keeps many connections cheap. A refusal is ignored.
  (void)pthread_attr_setstacksize(&attr, 1048576);
  // Hosts (and runtimes, profilers) signal threads; a signal taken here would
  // only interrupt a wait. The new thread inherits the mask set around the
  // create; faults must still reach their handlers.
  sigset_t async, old;
  sigfillset(&async);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
    sigdelset(&async, sig);
  const bool masked = pthread_sigmask(SIG_BLOCK, &async, &old) == 0;
  int r = pthread_create(t, &attr, fn, arg);
  if (masked) (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  return r == 0 ? 0 : -1;
}

void plat_thread_join(plat_thread t) { (void)pthread_join(t, nullptr); }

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
