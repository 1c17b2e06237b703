// Classification of file names by extension, stems and string copies.
#include <stdio.h>
#include <string.h>

#include "text.h"

// The null entry ends the list for iext_of, which takes no count.
const char* const AUDIO_EXTS[] = {".wma",  ".m4a", ".mp3",  ".aac",
                                  ".flac", ".wav", ".opus", nullptr};

const char* const SUB_EXTS[] = {".aqt",   ".jss",   ".vtt", ".ttml", ".gsub", ".sub",
                                ".ttxt",  ".txt",   ".pjs", ".psb",  ".rt",   ".smi",
                                ".stl",   ".ssf",   ".srt", ".ssa",  ".ass",  ".idx",
                                ".style", ".delay", ".lrc", ".json", ".xml",  nullptr};

// Bytes from 0x80 up pass unchanged, so UTF-8 text is compared exactly.
static int fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Whole-string comparison folding only ASCII letters.
static int _strnicmp_local(const char* a, const char* b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  while (*x && *y) {
    int d = fold(*x) - fold(*y);
    if (d != 0) return d;
    ++x;
    ++y;
  }
  // At least one string has ended here: the result is 0 only when both have, so a mere prefix is
  // not equal.
  return fold(*x) - fold(*y);
}

int iext_of(const char* filename, const char* const* list) {
  const char* dot = strrchr(filename, '.');
  if (dot == nullptr) return 0;
  size_t len = strlen(dot);
  for (; *list != nullptr; ++list)
    if (strlen(*list) == len && _strnicmp_local(dot, *list) == 0) return 1;
  return 0;
}

int is_subtitle_ext(const char* filename) { return iext_of(filename, SUB_EXTS); }

int content_type_for(const char* filename, char* out, int outlen) {
  // Whatever is not a listed audio extension, even no extension at all, counts as video.
  snprintf(out, static_cast<size_t>(outlen), "%s",
           iext_of(filename, AUDIO_EXTS) ? "audio" : "video");
  return 0;
}

// Drops only the last extension: film.en.srt gives film.en. A longer stem is cut to outlen - 1
// bytes, perhaps inside a UTF-8 character; outlen must be at least 1.
char* stem_of(const char* name, char* out, int outlen) {
  const char* dot = strrchr(name, '.');
  size_t len = dot ? static_cast<size_t>(dot - name) : strlen(name);
  if (len >= static_cast<size_t>(outlen)) len = static_cast<size_t>(outlen) - 1;
  memcpy(out, name, len);
  out[len] = 0;
  return out;
}

// The caller frees the copy. Null comes back for a null input and when memory runs out.
char* x_strdup(const char* s) {
  if (s == nullptr) return nullptr;
  size_t n = strlen(s) + 1;
  char* p = static_cast<char*>(malloc(n));
  if (p != nullptr) memcpy(p, s, n);
  return p;
}

// Bytes of the well-formed character at p (1 to 4), or 0.
static size_t utf8_char(const unsigned char* p) {
  unsigned c = p[0];
  if (c < 0x80) return 1;
  size_t n;
  unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // C0 and C1 could only begin overlong forms, and 80 to BF never begin a character.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // The terminating zero is below every lower bound, so a character cut off by the end of the
  // string fails here before anything past it is read.
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

size_t utf8_prefix(const char* s, size_t max) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  size_t at = 0;
  while (p[at] != 0) {
    size_t n = utf8_char(p + at);
    // Stops before a malformed character or one that would cross max, so the prefix never ends
    // inside a character.
    if (n == 0 || at + n > max) break;
    at += n;
  }
  return at;
}

int utf8_valid(const char* s) {
  if (s == nullptr) return 1;
  size_t n = strlen(s);
  // The prefix reaches the full length only if no malformed character stopped it.
  return utf8_prefix(s, n) == n ? 1 : 0;
}
