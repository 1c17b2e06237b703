// Growable NUL-terminated byte buffer in which every JSON document is built.
// Owned by whoever declared it; used by one thread at a time.
#pragma once

#include <stddef.h>

struct sbuf {
  char* s;     // owned heap storage, null until the first successful append
  size_t n;    // bytes held, without the terminator
  size_t cap;  // bytes allocated at s; 0 when s is null
};

// Appends return 0, or -1 when memory could not be obtained (the buffer is
// then exactly as before that append).
void sb_init(sbuf* b);
void sb_free(sbuf* b);
void sb_reset(sbuf* b);
[[nodiscard]] int sb_grow(sbuf* b, size_t need);
int sb_putc(sbuf* b, char c);
int sb_puts(sbuf* b, const char* s);
int sb_putn(sbuf* b, const char* s, size_t n);
int sb_printf(sbuf* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends s (null = "") as a JSON string literal, quotes included.
int json_put_string(sbuf* b, const char* s);
// The same literal written into out from offset at, without the heap: cut
// to fit cap bytes with the terminator. Returns at plus the literal's whole
// length, as if nothing had been cut.
size_t json_string_into(char* out, size_t cap, size_t at, const char* s);
// The text of b, "" when it has no storage.
inline const char* sb_text(const sbuf* b) { return b->s ? b->s : ""; }

// Standard Base64 (RFC 4648 section 4, with padding) of n bytes, appended.
int base64_put(sbuf* b, const unsigned char* p, size_t n);

// Releases the buffer at the end of a scope.
class sbuf_owner {
 public:
  sbuf_owner() { sb_init(&b_); }
  ~sbuf_owner() { sb_free(&b_); }
  sbuf_owner(const sbuf_owner&) = delete;
  sbuf_owner& operator=(const sbuf_owner&) = delete;
  sbuf* get() { return &b_; }
  sbuf* operator->() { return &b_; }

 private:
  sbuf b_;
};
