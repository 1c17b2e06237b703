/*
 * Fills a string from a 32-bit linear congruential generator, one step per byte.
 */
#include "pattern.h"

#include <stdint.h>

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte, as the low bits of such a generator repeat with short periods.
    c = static_cast<char>(x >> 24);
  }
  return s;
}
