#include "web/probe/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <initializer_list>

namespace {

bool cap(int what, rlim_t v) {
  rlimit r{v, v};
  return setrlimit(what, &r) == 0;
}

}  // namespace

// A sanitizer's runtime reserves terabytes of address space for its
// shadow memory: under one, the bound on address space is left out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kBoundAddressSpace = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kBoundAddressSpace = false;
#else
constexpr bool kBoundAddressSpace = true;
#endif
#else
constexpr bool kBoundAddressSpace = true;
#endif

bool sandbox_limit(const sandbox_limits& l) {
  bool ok = cap(RLIMIT_CPU, l.cpu_s);
  if (kBoundAddressSpace) ok = cap(RLIMIT_AS, l.address_space) && ok;
  ok = cap(RLIMIT_FSIZE, 0) && ok;
  ok = cap(RLIMIT_NPROC, 0) && ok;
  ok = cap(RLIMIT_CORE, 0) && ok;
  // The pipes and the standard descriptors are open already.
  ok = cap(RLIMIT_NOFILE, 4) && ok;
  return ok;
}

bool sandbox_filter() {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  scmp_filter_ctx f = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (f == nullptr) return false;
  bool ok = true;
  // Memory, the pipes, time, and ending (abort included, which signals
  // itself); nothing that names a path, makes a descriptor or a process.
  for (int sc : {SCMP_SYS(read),
                 SCMP_SYS(write),
                 SCMP_SYS(readv),
                 SCMP_SYS(writev),
                 SCMP_SYS(brk),
                 SCMP_SYS(mmap),
                 SCMP_SYS(munmap),
                 SCMP_SYS(mremap),
                 SCMP_SYS(madvise),
                 SCMP_SYS(mprotect),
                 SCMP_SYS(futex),
                 SCMP_SYS(clock_gettime),
                 SCMP_SYS(gettimeofday),
                 SCMP_SYS(getrandom),
                 SCMP_SYS(rt_sigreturn),
                 SCMP_SYS(rt_sigprocmask),
                 SCMP_SYS(rt_sigaction),
                 SCMP_SYS(getpid),
                 SCMP_SYS(gettid),
                 SCMP_SYS(tgkill),
                 SCMP_SYS(exit),
                 SCMP_SYS(exit_group),
                 SCMP_SYS(sched_getaffinity),
                 SCMP_SYS(sched_yield),
                 SCMP_SYS(fstat),
                 SCMP_SYS(lseek),
                 SCMP_SYS(close)})
    ok = seccomp_rule_add(f, SCMP_ACT_ALLOW, sc, 0) == 0 && ok;
  // fstat as glibc makes it: of a descriptor held, never of a path.
  ok = seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), 1,
                        SCMP_A3(SCMP_CMP_EQ, AT_EMPTY_PATH)) == 0 &&
       ok;
  ok = ok && seccomp_load(f) == 0;
  seccomp_release(f);
  return ok;
}
