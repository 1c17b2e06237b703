// Makes large reallocations fail on demand, to reach the out-of-memory
// paths of the document builders. The test binary is linked with
// --wrap=realloc, so only the calls of the core library and the tests pass
// through here; everything else in the process allocates normally.
#pragma once

#include <stddef.h>

// While alive, every realloc of at least min_bytes fails (from any thread).
class ReallocFailsFrom {
 public:
  explicit ReallocFailsFrom(size_t min_bytes);
  ~ReallocFailsFrom();
  ReallocFailsFrom(const ReallocFailsFrom&) = delete;
  ReallocFailsFrom& operator=(const ReallocFailsFrom&) = delete;
  // Failures handed out so far.
  static long failures();
};
