/*
 * Parses a Range value from left to right and fits it to the file's size. The result starts as
 * whole and changes kind only after the entire header has parsed, so each early return means the
 * full file.
 */
#include "range.h"

#include <string.h>

namespace {

// Decimal digits at *p, advanced past them; false on none or on overflow.
bool number(const char** p, uint64_t* out) {
  const char* s = *p;
  uint64_t v = 0;
  if (*s < '0' || *s > '9') return false;
  for (; *s >= '0' && *s <= '9'; ++s) {
    uint64_t d = static_cast<uint64_t>(*s - '0');
    // Tests before multiplying, so v * 10 + d can reach UINT64_MAX but never wrap.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *p = s;
  *out = v;
  return true;
}

void skip_blanks(const char** p) {
  while (**p == ' ' || **p == '\t') ++*p;
}

}  // namespace

byte_range parse_range(const char* header, uint64_t size) {
  byte_range r;
  if (header == nullptr) return r;
  const char* p = header;
  skip_blanks(&p);
  if (strncmp(p, "bytes", 5) != 0) return r;
  p += 5;
  skip_blanks(&p);
  if (*p++ != '=') return r;
  skip_blanks(&p);
  uint64_t a = 0, b = 0;
  bool suffix = *p == '-';
  if (suffix) {
    ++p;
    if (!number(&p, &b)) return r;
  } else {
    if (!number(&p, &a) || *p++ != '-') return r;
    if (*p >= '0' && *p <= '9') {
      if (!number(&p, &b) || b < a) return r;
    } else {
      // An open end is clamped below: bytes=500- of 1000 bytes gives 500 to 999.
      b = UINT64_MAX;
    }
  }
  skip_blanks(&p);
  // "a-b,c-d" and anything after the range: the whole file.
  if (*p != '\0') return r;
  if (suffix) {
    if (b == 0 || size == 0) return r.kind = byte_range::unsatisfiable, r;
    // For 1000 bytes, -300 gives 700 to 999; a suffix longer than the file starts at 0.
    r.first = b >= size ? 0 : size - b;
    r.last = size - 1;
  } else {
    if (a >= size) return r.kind = byte_range::unsatisfiable, r;
    r.first = a;
    r.last = b >= size ? size - 1 : b;
  }
  r.kind = byte_range::part;
  return r;
}
