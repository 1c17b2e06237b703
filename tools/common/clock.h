// The clock both players time their round trips and rates with.
#pragma once

#include <stdint.h>

#include <chrono>

// A steady clock in microseconds.
inline int64_t monotonic_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}
