// Path pieces: the last separator, and joining a folder and a name.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "text.h"

// Either kind of separator counts, and the later one wins: a/b\c gives the backslash. Null when
// there is neither.
const char* last_sep(const char* p) {
  const char* a = strrchr(p, '/');
  const char* b = strrchr(p, '\\');
  return a > b ? a : b;
}

bool path_join(char* out, size_t n, const char* dir, const char* name, const char* sep) {
  int w = snprintf(out, n, "%s%s%s", dir, sep, name);
  // snprintf returns the length the whole path needs, so a result of n or more means out holds a
  // cut path.
  return w >= 0 && static_cast<size_t>(w) < n;
}

bool path_join_n(char* out, size_t n, const char* dir, size_t dirlen, const char* name,
                 size_t namelen) {
  // Checked before copying: on false, out is left untouched.
  if (!path_fits(dirlen, namelen, n)) return false;
  memcpy(out, dir, dirlen);
  out[dirlen] = '/';
  memcpy(out + dirlen + 1, name, namelen);
  out[dirlen + 1 + namelen] = 0;
  return true;
}

void path_join_cut(char* out, size_t n, const char* dir, const char* name) {
  size_t len = strlen(dir);
  // No separator is added after one already there, nor for an empty dir or name.
  bool sep = *name != 0 && len > 0 && dir[len - 1] != '/' && dir[len - 1] != '\\';
  snprintf(out, n, "%s%s%s", dir, sep ? "/" : "", name);
}

char* path_join_heap(const char* dir, const char* name) {
  // The two extra bytes hold the slash and the terminator.
  size_t len = strlen(dir) + 1 + strlen(name) + 1;
  char* p = static_cast<char*>(malloc(len));
  if (p != nullptr) snprintf(p, len, "%s/%s", dir, name);
  return p;
}
