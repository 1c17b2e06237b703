// The root registry: 64 slots filled in order, never compacted. A removed
// root's slot is only given back to the same path (same kind, its name free
// again), so a slot's texts never change and live for the whole process:
// readers may keep a slot index and its texts after releasing the lock.
//
// Only registry.cc touches the lock and the removed marks, and only it walks
// the table. Every call below takes the lock for its own length and does no
// file-system work under it, except: roots_add resolves and examines the
// path before taking the lock; roots_visit holds it across the whole walk,
// the visitor's file-system work included (so registrations and removals
// wait for it); roots_live_slot reads without it. Nothing here does network
// input or output, and the caller must not either while a visit runs.
#pragma once

#include <type_traits>

#include "plat.h"

constexpr int ROOTS_MAX = 64;

struct sroot {
  char* name;   // display name, owned by the slot
  char* allow;  // canonical absolute path, owned by the slot
  int is_file;  // 1 single regular file, 0 folder
  int removed;  // 0 live, 1 removed; back to 0 when the same path returns
};

struct roots {
  plat_mutex lock;  // recursive; guards n, removed marks and slot filling
  sroot root[ROOTS_MAX];
  int n;  // slots filled, removed ones included
};

roots* roots_get();                         // the one registry, lock initialised once
int roots_add(roots* R, const char* path);  // slot index or result code; records

// The first live slot named exactly name, or -1. With path, the same
// section also hands out a heap copy of that slot's path (null when out of
// memory; the caller frees).
int roots_find(roots* R, const char* name, char** path = nullptr);
// Heap copy of a filled slot's canonical path (caller frees); null when out
// of memory.
char* roots_path_copy(roots* R, int slot);
// Whether the canonical path canon lies at or under one slot's path, or
// under any live root's, or is exactly a live root's path.
bool roots_slot_contains(roots* R, int slot, const char* canon);
bool roots_any_contains(roots* R, const char* canon);
bool roots_is_live_path(roots* R, const char* path);
// The indexes of the live slots in slot order, skip left out, at most max
// of them; returns how many were written.
int roots_live(roots* R, int* out, int max, int skip = -1);
// Slot i when it is live, or null. Without the lock: only host calls change
// the table (the host serialises them), and slots never move.
const sroot* roots_live_slot(roots* R, int i);

// Calls fn(slot, s) for each live slot in order until it returns false,
// holding the lock throughout.
using roots_visitor = bool (*)(void* ctx, int slot, const sroot& s);
void roots_visit_with(roots* R, roots_visitor fn, void* ctx);
template <class F>
void roots_visit(roots* R, F&& fn) {
  using fn_t = std::remove_reference_t<F>;
  roots_visit_with(
      R, [](void* ctx, int slot, const sroot& s) { return (*static_cast<fn_t*>(ctx))(slot, s); },
      const_cast<void*>(static_cast<const void*>(&fn)));
}

void root_basename(const char* path, char* out, int n);
// The text of id after a leading rootname and one "/" or backslash; id itself
// when it does not begin so. An empty rootname strips one leading separator.
const char* rel_of(const char* id, const char* rootname);
