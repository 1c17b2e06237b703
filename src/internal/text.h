// Small pure helpers: big-endian packing, classification of file names by
// extension, stems and a null-tolerant string copy. All reentrant.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <memory>

void be32_put(unsigned char* p, uint32_t v);
void be64_put(unsigned char* p, uint64_t v);
uint32_t be32_get(const unsigned char* p);
uint64_t be64_get(const unsigned char* p);

extern const char* const AUDIO_EXTS[];  // null-terminated, lower case, with dot
extern const char* const SUB_EXTS[];

int iext_of(const char* filename, const char* const* list);
int is_subtitle_ext(const char* filename);
int content_type_for(const char* filename, char* out, int outlen);  // "audio"/"video"
char* stem_of(const char* name, char* out, int outlen);
char* x_strdup(const char* s);  // heap copy (caller frees) or null
// 1 when s is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF), as a strict JSON parser demands.
int utf8_valid(const char* s);
// The length of the longest well-formed UTF-8 prefix of s that is at most
// max bytes long: s cut at the last whole character.
size_t utf8_prefix(const char* s, size_t max);

// Owner of a malloc'd text.
struct free_deleter {
  void operator()(void* p) const { free(p); }
};
using heap_str = std::unique_ptr<char, free_deleter>;
