// What the probe child may still do once it has loaded its libraries:
// read and write the pipes it was given, and allocate, within limits.
#pragma once

#include <stdint.h>

struct sandbox_limits {
  unsigned cpu_s = 10;                  // CPU seconds, then SIGXCPU and SIGKILL
  uint64_t address_space = 768u << 20;  // bytes of virtual memory
};

// Resource limits: CPU time, address space, no file may be written or
// created, no further descriptor opened, no child started.
bool sandbox_limit(const sandbox_limits& l);
// A seccomp filter where the kernel has one: the calls a decoder needs on
// memory it has and the descriptors it holds; every other call fails with
// EPERM (opening a file, a socket, starting a process or a thread). False
// where the kernel offers no seccomp; the limits above still hold.
bool sandbox_filter();
