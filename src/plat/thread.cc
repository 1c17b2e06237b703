// Threads and recursive mutexes. Mutexes are static and never destroyed.
#include <pthread.h>

#include "plat.h"

int plat_thread_start(plat_thread* t, void* (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -1;
  // Connection code keeps its path buffers (2 KiB and less) on the stack;
  // 1 MiB is plenty and keeps many connections cheap. A refusal is ignored.
  (void)pthread_attr_setstacksize(&attr, 1048576);
  int r = pthread_create(t, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  return r == 0 ? 0 : -1;
}

void plat_thread_join(plat_thread t) { (void)pthread_join(t, nullptr); }

void plat_thread_detach(plat_thread t) { (void)pthread_detach(t); }

void plat_mutex_init(plat_mutex* m) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
}

void plat_lock(plat_mutex* m) { pthread_mutex_lock(m); }

void plat_unlock(plat_mutex* m) { pthread_mutex_unlock(m); }
