/*
 * Scales a decimal count by its optional suffix and checks its range.
 */
#include "byte_count.h"

#include <errno.h>
#include <stdlib.h>

bool parse_byte_count(const char* s, uint64_t lo, uint64_t hi, uint64_t* out) {
  if (s[0] < '0' || s[0] > '9') return false;  // strtoull takes "-1" and " 1"
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s, &end, 10);
  if (end == s || errno != 0) return false;
  uint64_t mul = 1;
  if (*end == 'K' || *end == 'k')
    mul = 1024, ++end;
  else if (*end == 'M' || *end == 'm')
    mul = 1024 * 1024, ++end;
  if (*end == 'i' && mul > 1) ++end;  // KiB, MiB
  if (*end == 'B' && mul > 1) ++end;
  // Dividing hi by mul first keeps v * mul from wrapping: with hi 1048576, "2M" fails because 2 >
  // 1.
  if (*end != '\0' || v > hi / mul || v * mul < lo) return false;
  *out = v * mul;
  return true;
}
