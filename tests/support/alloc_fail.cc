/*
 * Answers reallocations at or above a shared threshold with null and counts them, handing the rest
 * to the real allocator.
 */
#include "alloc_fail.h"

#include <stdint.h>

#include <atomic>

namespace {
std::atomic<size_t> s_min{SIZE_MAX};
std::atomic<long> s_failures{0};
}  // namespace

extern "C" void* __real_realloc(void* p, size_t n);

extern "C" void* __wrap_realloc(void* p, size_t n) {
  if (n >= s_min.load(std::memory_order_relaxed)) {
    s_failures.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  return __real_realloc(p, n);
}

ReallocFailsFrom::ReallocFailsFrom(size_t min_bytes) {
  // Zeroed before the threshold drops, so the count covers this object's failures.
  s_failures = 0;
  s_min = min_bytes;
}

ReallocFailsFrom::~ReallocFailsFrom() { s_min = SIZE_MAX; }

long ReallocFailsFrom::failures() { return s_failures.load(); }
