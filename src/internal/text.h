// Small pure helpers: classification of file names by extension, stems,
// UTF-8, paths and a null-tolerant string copy. All reentrant.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>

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

// A text that is there and not empty.
inline bool has_text(const char* s) { return s != nullptr && *s != 0; }

// ---- paths ----
// The last '/' or backslash of p, or null: where a path is split into
// folder and name, both count.
const char* last_sep(const char* p);

// Joining a folder and a name into a fixed area of n bytes, by one of two
// policies on purpose:
//  - path_join refuses (false) what does not fit whole: a cut path would
//    name some other entry, which the caller would then open, list or hand
//    out. sep goes between: "/", or "" for a dir that already ends in its
//    separator.
//  - path_join_cut, resolution's, cuts: what it joins is canonicalised and
//    tested against its root like any other path, so a cut one can only go
//    unfound. The '/' is left out when dir already ends in a separator or
//    name is empty.
bool path_join(char* out, size_t n, const char* dir, const char* name, const char* sep = "/");
void path_join_cut(char* out, size_t n, const char* dir, const char* name);
// path_join with "/" and the lengths known, for loops over one folder.
inline bool path_fits(size_t dirlen, size_t namelen, size_t n) { return dirlen + 1 + namelen < n; }
bool path_join_n(char* out, size_t n, const char* dir, size_t dirlen, const char* name,
                 size_t namelen);
// dir "/" name as a heap text (caller frees), or null: where nothing bounds
// the texts.
char* path_join_heap(const char* dir, const char* name);

// Owner of a malloc'd text.
struct free_deleter {
  void operator()(void* p) const { free(p); }
};
using heap_str = std::unique_ptr<char, free_deleter>;
