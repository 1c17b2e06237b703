// Pure path tests. Callers pass canonical paths, so no normalisation here.
#include <string.h>

#include "plat.h"

int plat_path_under(const char* path, const char* root) {
  size_t n = strlen(root);
  if (strncmp(path, root, n) != 0) return 0;
  char c = path[n];
  if (c == 0 || c == '/') return 1;
  return (n == 1 && root[0] == '/') ? 1 : 0;  // everything is under "/"
}

int plat_is_absolute(const char* path) { return path != nullptr && path[0] == '/'; }
