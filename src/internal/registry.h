// The root registry: 64 slots filled in order, never compacted or reused.
// A filled slot's texts live for the whole process, so readers may keep a
// slot index and its texts after releasing the lock.
#pragma once

#include "plat.h"

constexpr int ROOTS_MAX = 64;

struct sroot {
  char* name;   // display name, owned by the slot
  char* allow;  // canonical absolute path, owned by the slot
  int is_file;  // 1 single regular file, 0 folder
  int removed;  // 0 live, 1 removed (only ever goes 0 -> 1)
};

struct roots {
  plat_mutex lock;  // recursive; guards n, removed marks and slot filling
  sroot root[ROOTS_MAX];
  int n;  // slots filled, removed ones included
};

roots* roots_get();                         // the one registry, lock initialised once
int roots_add(roots* R, const char* path);  // slot index or result code; records
void root_basename(const char* path, char* out, int n);
// The text of id after a leading rootname and one "/" or backslash; id itself
// when it does not begin so. An empty rootname strips one leading separator.
const char* rel_of(const char* id, const char* rootname);
