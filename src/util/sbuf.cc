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

namespace {

// Hands the JSON string literal of s to put(bytes, n) piece by piece: each
// run of bytes that needs no escaping in one piece. Stops at the first
// piece put refuses (non-zero).
template <class Put>
int json_string_pieces(const char* s, Put put) {
  static const char kHex[] = "0123456789abcdef";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s ? s : "");
  int r = put("\"", 1);
  for (const unsigned char* run = p; r == 0; ++p) {
    unsigned char c = *p;
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    if (p > run) r = put(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (r != 0 || c == 0) break;
    run = p + 1;
    char esc[6] = {'\\', static_cast<char>(c), 0, 0, 0, 0};
    size_t n = 2;
    switch (c) {
      case 0x08:
        esc[1] = 'b';
        break;
      case 0x09:
        esc[1] = 't';
        break;
      case 0x0A:
        esc[1] = 'n';
        break;
      case 0x0C:
        esc[1] = 'f';
        break;
      case 0x0D:
        esc[1] = 'r';
        break;
      case '"':
      case '\\':
        break;
      default:  // other control bytes: \u00XX
        memcpy(esc + 1, "u00", 3);
        esc[4] = kHex[c >> 4];
        esc[5] = kHex[c & 15];
        n = 6;
    }
    r = put(esc, n);
  }
  return r == 0 ? put("\"", 1) : r;
}

}  // namespace

int json_put_string(sbuf* b, const char* s) {
  const size_t start = b->n;
  int r = json_string_pieces(s, [b](const char* p, size_t n) { return sb_putn(b, p, n); });
  if (r != 0 && b->s != nullptr) {  // a failed append leaves the buffer as it was
    b->n = start;
    b->s[start] = 0;
  }
  return r;
}

size_t json_string_into(char* out, size_t cap, size_t at, const char* s) {
  size_t n = at;
  json_string_pieces(s, [&](const char* p, size_t k) {
    if (n < cap) {
      size_t room = cap - 1 - n;
      memcpy(out + n, p, k < room ? k : room);
    }
    n += k;
    return 0;
  });
  if (cap > 0) out[n < cap ? n : cap - 1] = 0;
  return n;
}
