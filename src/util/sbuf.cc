// The growable string buffer and the JSON string writer. Capacities are
// 256 times a power of two, so building n bytes costs O(n) copying.
#include "sbuf.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void sb_init(sbuf* b) {
  b->s = nullptr;
  b->n = 0;
  b->cap = 0;
}

void sb_free(sbuf* b) {
  free(b->s);
  sb_init(b);
}

void sb_reset(sbuf* b) {
  b->n = 0;
  if (b->s != nullptr) b->s[0] = 0;
}

int sb_grow(sbuf* b, size_t need) {
  if (b->n + need + 1 <= b->cap) return 0;
  size_t cap = b->cap ? b->cap : 256;
  // The target keeps one byte beyond the terminator.
  while (cap < b->n + need + 2) {
    if (cap > SIZE_MAX / 2) return -1;
    cap *= 2;
  }
  char* p = static_cast<char*>(realloc(b->s, cap));
  if (p == nullptr) return -1;
  b->s = p;
  b->cap = cap;
  return 0;
}

int sb_putn(sbuf* b, const char* s, size_t n) {
  if (n > SIZE_MAX - 2 - b->n) return -1;
  if (sb_grow(b, n) != 0) return -1;
  if (n > 0) memcpy(b->s + b->n, s, n);
  b->n += n;
  b->s[b->n] = 0;
  return 0;
}

int sb_putc(sbuf* b, char c) { return sb_putn(b, &c, 1); }

int sb_puts(sbuf* b, const char* s) { return s == nullptr ? 0 : sb_putn(b, s, strlen(s)); }

int sb_printf(sbuf* b, const char* fmt, ...) {
  char small[256];
  va_list ap;
  va_start(ap, fmt);
  int len = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (len < 0) return -1;
  if (len <= 255) return sb_putn(b, small, static_cast<size_t>(len));
  char* big = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
  if (big == nullptr) return -1;
  va_start(ap, fmt);
  vsnprintf(big, static_cast<size_t>(len) + 1, fmt, ap);
  va_end(ap);
  int r = sb_putn(b, big, static_cast<size_t>(len));
  free(big);
  return r;
}

int json_put_string(sbuf* b, const char* s) {
  if (sb_putc(b, '"') != 0) return -1;
  if (s == nullptr) s = "";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    int r;
    switch (*p) {
      case 0x08:
        r = sb_putn(b, "\\b", 2);
        break;
      case 0x09:
        r = sb_putn(b, "\\t", 2);
        break;
      case 0x0A:
        r = sb_putn(b, "\\n", 2);
        break;
      case 0x0C:
        r = sb_putn(b, "\\f", 2);
        break;
      case 0x0D:
        r = sb_putn(b, "\\r", 2);
        break;
      case '"':
      case '\\':
        r = sb_putc(b, '\\');
        if (r == 0) r = sb_putc(b, static_cast<char>(*p));
        break;
      default:
        r = *p < 0x20 ? sb_printf(b, "\\u%04x", *p) : sb_putc(b, static_cast<char>(*p));
    }
    if (r != 0) return -1;
  }
  return sb_putc(b, '"');
}
