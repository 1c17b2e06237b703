// The root registry and its exported functions.
#include "registry.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "boundary.h"
#include "dova3s/dova3s.h"
#include "state_reset.h"
#include "text.h"

static roots R;
static std::once_flag s_roots_once;

roots* roots_get() {
  std::call_once(s_roots_once, [] { plat_mutex_init(&R.lock); });
  return &R;
}

void root_basename(const char* path, char* out, int n) {
  const char* cut = last_sep(path);
  snprintf(out, static_cast<size_t>(n), "%s", cut ? cut + 1 : path);
}

const char* rel_of(const char* id, const char* rootname) {
  size_t n = strlen(rootname);
  if (strncmp(id, rootname, n) == 0 && (id[n] == '/' || id[n] == '\\')) return id + n + 1;
  return id;
}

// The first live slot with exactly this name, or at exactly this path; -1
// when none. Caller holds the lock.
static int live_named(const roots* T, const char* name) {
  for (int i = 0; i < T->n; ++i)
    if (!T->root[i].removed && strcmp(T->root[i].name, name) == 0) return i;
  return -1;
}

static int live_at(const roots* T, const char* path) {
  for (int i = 0; i < T->n; ++i)
    if (!T->root[i].removed && strcmp(T->root[i].allow, path) == 0) return i;
  return -1;
}

int roots_find(roots* T, const char* name, char** path) {
  plat_guard g(&T->lock);
  int i = live_named(T, name);
  if (i >= 0 && path != nullptr) *path = x_strdup(T->root[i].allow);
  return i;
}

char* roots_path_copy(roots* T, int slot) {
  plat_guard g(&T->lock);
  return x_strdup(T->root[slot].allow);
}

bool roots_slot_contains(roots* T, int slot, const char* canon) {
  plat_guard g(&T->lock);
  return plat_path_under(canon, T->root[slot].allow) != 0;
}

bool roots_any_contains(roots* T, const char* canon) {
  plat_guard g(&T->lock);
  for (int i = 0; i < T->n; ++i)
    if (!T->root[i].removed && plat_path_under(canon, T->root[i].allow)) return true;
  return false;
}

bool roots_is_live_path(roots* T, const char* path) {
  plat_guard g(&T->lock);
  return live_at(T, path) >= 0;
}

int roots_live(roots* T, int* out, int max, int skip) {
  plat_guard g(&T->lock);
  int k = 0;
  for (int i = 0; i < T->n && k < max; ++i)
    if (!T->root[i].removed && i != skip) out[k++] = i;
  return k;
}

const sroot* roots_live_slot(roots* T, int i) {
  if (i < 0 || i >= T->n || T->root[i].removed) return nullptr;
  return &T->root[i];
}

void roots_visit_with(roots* T, roots_visitor fn, void* ctx) {
  plat_guard g(&T->lock);
  for (int i = 0; i < T->n; ++i)
    if (!T->root[i].removed && !fn(ctx, i, T->root[i])) return;
}

// A removed slot at exactly this path and of this kind whose name no live
// root holds now, or -1. Caller holds the lock.
static int revivable(const roots* T, const char* path, int is_file) {
  for (int i = 0; i < T->n; ++i) {
    const sroot& s = T->root[i];
    if (s.removed && s.is_file == is_file && strcmp(s.allow, path) == 0 &&
        live_named(T, s.name) < 0)
      return i;
  }
  return -1;
}

// Steps under the registry lock: duplicate test, a removed slot of the same
// path coming back, limit, display name, fill.
static int fill_slot(roots* T, heap_str& canon, int is_file) {
  plat_guard g(&T->lock);
  if (live_at(T, canon.get()) >= 0)
    return RC_ALREADY;  // before the limit: a full table still says -2
  // Toggling a folder off and on must not use up the table. The slot's texts
  // are unchanged, so an index a reader kept still names the same root.
  if (int i = revivable(T, canon.get(), is_file); i >= 0) {
    T->root[i].removed = 0;
    return i;
  }
  if (T->n >= ROOTS_MAX) return RC_LIMIT;
  char cand[512];
  root_basename(canon.get(), cand, sizeof cand);
  // Clashing names get '~' appended; at 509 bytes and more a clash is kept.
  for (size_t len = strlen(cand); len < 509 && live_named(T, cand) >= 0; ++len) {
    cand[len] = '~';
    cand[len + 1] = 0;
  }
  char* name = x_strdup(cand);
  if (name == nullptr) return RC_NO_MEMORY;  // never fill a slot without a name
  sroot& s = T->root[T->n];
  s.name = name;
  s.allow = canon.release();
  s.is_file = is_file;
  s.removed = 0;
  return T->n++;
}

int roots_add(roots* T, const char* path) {
  if (path == nullptr || *path == 0) return record(RC_INVALID, "path required");
  if (strlen(path) > 1024) return record(RC_INVALID, "path too long");
  heap_str canon(plat_realpath(path));
  if (!canon) return record(RC_NOT_FOUND, "cannot resolve %s", path);
  plat_stat_t st;
  if (plat_stat(canon.get(), &st, 1) != 0) return record(RC_NOT_FOUND, "stat failed");
  if (!st.is_dir && !st.is_file) return record(RC_INVALID, "not a file or folder");
  int slot = fill_slot(T, canon, st.is_file);
  switch (slot) {
    case RC_ALREADY:
      set_error(RC_ALREADY, "root already added");
      break;
    case RC_LIMIT:
      set_error(RC_LIMIT, "too many roots");
      break;
    case RC_NO_MEMORY:
      set_error(RC_NO_MEMORY, "out of memory");
      break;
    default:
      set_error(RC_OK, "root %d added", slot);
  }
  return slot;
}

// Whether path is canon written with doubled or trailing '/': a root whose
// folder is gone no longer resolves, and its stored path is the only name
// left to remove it by.
static bool spells(const char* path, const char* canon) {
  const char* c = canon;
  for (const char* p = path; *p; ++p, ++c) {
    if (*p == '/') {
      while (p[1] == '/') ++p;
      if (p[1] == 0 && c != canon) break;  // a trailing one, but never all of "/"
    }
    if (*p != *c) return false;
  }
  return *c == 0;
}

static int live_spelled(const roots* T, const char* path) {
  for (int i = 0; i < T->n; ++i)
    if (!T->root[i].removed && spells(path, T->root[i].allow)) return i;
  return -1;
}

static int remove_root(const char* path) {
  roots* T = roots_get();
  heap_str canon(plat_realpath(path ? path : ""));
  int r = RC_NOT_FOUND;
  {
    plat_guard g(&T->lock);
    // Left live, a gone folder's root would serve whatever is made at its
    // path later, and block a new host from adding that path.
    int i = canon ? live_at(T, canon.get()) : path ? live_spelled(T, path) : -1;
    if (i >= 0) {
      T->root[i].removed = 1;
      r = RC_OK;
    }
  }
  if (!canon && r != RC_OK) return record(RC_NOT_FOUND, "cannot resolve");
  if (r == RC_OK)
    set_error(RC_OK, "removed");
  else
    set_error(RC_NOT_FOUND, "not a root");
  return r;
}

void roots_reset() {
  roots* T = roots_get();
  plat_guard g(&T->lock);
  for (int i = 0; i < T->n; ++i) {
    free(T->root[i].name);
    free(T->root[i].allow);
    T->root[i] = sroot{};
  }
  T->n = 0;
}

extern "C" int dova3s_add_root(const char* path) {
  return c_call_int([&] { return roots_add(roots_get(), path); });
}

extern "C" int dova3s_remove_root(const char* path) {
  return c_call_int([&] { return remove_root(path); });
}

extern "C" int dova3s_root_count(void) {
  return c_call_int([] {
    int live = 0;
    roots_visit(roots_get(), [&](int, const sroot&) {
      ++live;
      return true;
    });
    return live;
  });
}
