// Client names to canonical host paths inside a registered root. This is
// the confinement boundary: every path handed out comes from plat_realpath
// and has passed plat_path_under against its root's canonical path.
//
// Locking: resolve_id and resolve_listing_target hold the registry lock
// only to read slots (names, the candidate list, one allow, a containment
// test); realpath and stat run unlocked. The bare-name search holds it
// throughout. No network I/O ever happens here.
#include "resolve.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "filearg.h"
#include "registry.h"
#include "result.h"
#include "text.h"

namespace {

constexpr int ROOTNAME_MAX = 256;
constexpr int REST_MAX = 1024;
constexpr size_t ID_MAX = 1200;
constexpr int CAND_MAX = 2048;
constexpr int BASENAME_MAX = 512;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool type_ok(const plat_stat_t& st, int want_dir) {
  return want_dir ? st.is_dir != 0 : st.is_file != 0;
}

// The checks of an identifier before any lookup; 0 when it may be split.
int id_refusal(const char* id) {
  if (!has_text(id)) return RC_INVALID;
  if (strlen(id) > ID_MAX) return RC_LIMIT;
  return leaves_root(id, escape_check::full) ? RC_REFUSED : RC_OK;
}

// The candidate search of identifiers and listing targets: tail joined to
// the path of each slot of order in turn (resolution's join, which cuts).
// try_one(slot, allow, cand) answers NEXT_SLOT to go on, or the result.
constexpr int NEXT_SLOT = 1;
template <class F>
int search_slots(roots* R, const int* order, int n, const char* tail, F&& try_one) {
  char cand[CAND_MAX];
  for (int k = 0; k < n; ++k) {
    heap_str allow(roots_path_copy(R, order[k]));
    if (!allow) return RC_NO_MEMORY;
    path_join_cut(cand, sizeof cand, allow.get(), tail);
    int r = try_one(order[k], allow.get(), cand);
    if (r != NEXT_SLOT) return r;
  }
  return RC_NOT_FOUND;
}

}  // namespace

bool leaves_root(const char* text, escape_check check) {
  if (strstr(text, "..") != nullptr) return true;
  if (check == escape_check::dotdot) return false;
  if (text[0] == '/' || text[0] == '\\') return true;
  if (check == escape_check::dotdot_rooted) return false;
  return plat_is_absolute(text) || strchr(text, '\\') != nullptr ||
         (is_ascii_letter(text[0]) && text[1] == ':');  // a drive letter
}

int id_split(const char* id, char* rootname, int rn, char* rest, int rn2) {
  rootname[0] = 0;
  rest[0] = 0;
  if (id == nullptr || *id == 0) return -1;
  const char* slash = strchr(id, '/');
  size_t head = slash ? static_cast<size_t>(slash - id) : strlen(id);
  if (head >= static_cast<size_t>(rn)) return -1;
  memcpy(rootname, id, head);
  rootname[head] = 0;
  if (slash == nullptr || slash[1] == 0) return 0;
  size_t tail = strlen(slash + 1);
  if (tail >= static_cast<size_t>(rn2)) {
    rootname[0] = 0;
    return -1;
  }
  memcpy(rest, slash + 1, tail + 1);
  return 0;
}

int resolve_id(roots* R, const char* id, int want_dir, char** out, int* slot_out) {
  *out = nullptr;
  int bad = id_refusal(id);
  if (bad != RC_OK) return bad;
  char rootname[ROOTNAME_MAX];
  char rest[REST_MAX];
  if (id_split(id, rootname, ROOTNAME_MAX, rest, REST_MAX) != 0) return RC_INVALID;

  // The named root first, then every other live root in slot order.
  int order[ROOTS_MAX];
  int n = 0;
  int named = roots_find(R, rootname);
  if (named >= 0) order[n++] = named;
  n += roots_live(R, order + n, ROOTS_MAX - n, named);

  return search_slots(R, order, n, rest, [&](int slot, const char* allow, const char* cand) -> int {
    plat_stat_t st;
    if (rest[0] == 0) {
      // The identifier named a root alone: the root itself, if of the
      // wanted kind and still at its canonical path (no link swapped in
      // further up).
      if (plat_stat(allow, &st, 0) != 0 || !type_ok(st, want_dir)) return NEXT_SLOT;
      heap_str canon(plat_realpath(allow));
      if (!canon || strcmp(canon.get(), allow) != 0) return NEXT_SLOT;
      *out = canon.release();
      if (slot_out != nullptr) *slot_out = slot;
      return RC_OK;
    }
    heap_str canon(plat_realpath(cand));
    if (!canon) return NEXT_SLOT;
    if (!roots_slot_contains(R, slot, canon.get())) return NEXT_SLOT;  // a link led outside
    if (plat_stat(canon.get(), &st, 0) != 0 || !type_ok(st, want_dir)) return NEXT_SLOT;
    *out = canon.release();
    if (slot_out != nullptr) *slot_out = slot;
    return RC_OK;
  });
}

// The bare-name search: a file root whose own name is name, or name inside
// a folder root. Holds the registry lock from the first slot to the last.
static int search_bare_name(roots* R, const char* name, char** out) {
  int r = RC_NOT_FOUND;
  roots_visit(R, [&](int, const sroot& s) {
    if (s.is_file) {
      heap_str copy(x_strdup(s.allow));
      if (!copy) return true;
      plat_stat_t st;
      if (plat_stat(copy.get(), &st, 1) != 0 || !st.is_file) return true;
      const char* p = copy.get();
      const char* cut = strrchr(p, '/');
      if (cut == nullptr) cut = strrchr(p, '\\');
      char base[BASENAME_MAX];
      snprintf(base, sizeof base, "%s", cut ? cut + 1 : p);
      if (strcmp(base, name) != 0) return true;
      *out = copy.release();
      r = RC_OK;
      return false;
    }
    heap_str built(path_join_heap(s.allow, name));
    if (!built) return true;
    // name may hold "/" and ".."; only the containment test bounds it.
    heap_str canon(plat_realpath(built.get()));
    if (canon && plat_path_under(canon.get(), s.allow)) {
      *out = canon.release();
      r = RC_OK;
      return false;
    }
    return true;
  });
  return r;
}

int resolve_openfile(roots* R, const filearg* fa, char** out) {
  if (has_text(fa->fullname)) {
    int r = resolve_id(R, fa->fullname, 0, out);
    if (r == RC_OK) return RC_OK;
    if (strchr(fa->fullname, '/') != nullptr || !has_text(fa->name)) return r;
    // A bare FullName that failed: fall back on Folder+Name, then Name.
    filearg no_full = {nullptr, fa->folder, fa->name, fa->filetype};
    if (resolve_openfile(R, &no_full, out) == RC_OK) return RC_OK;
    filearg name_only = {nullptr, nullptr, fa->name, fa->filetype};
    return resolve_openfile(R, &name_only, out);
  }
  if (has_text(fa->folder) && has_text(fa->name)) {
    heap_str id(path_join_heap(fa->folder, fa->name));
    if (!id) return RC_NO_MEMORY;
    if (resolve_id(R, id.get(), 0, out) == RC_OK) return RC_OK;
  }
  if (!has_text(fa->name)) return RC_NOT_FOUND;
  return search_bare_name(R, fa->name, out);
}

// The outs from their texts (host is taken over; root, which may be host
// itself, copied when asked for), or -5 with nothing handed out.
static int give_target(char* host, const char* id, const char* root, char** hostout, char** idout,
                       char** rootout) {
  heap_str h(host);
  heap_str i(x_strdup(id));
  heap_str r(rootout != nullptr ? x_strdup(root) : nullptr);
  if (!h || !i || (rootout != nullptr && !r)) return RC_NO_MEMORY;
  *hostout = h.release();
  *idout = i.release();
  if (rootout != nullptr) *rootout = r.release();
  return RC_OK;
}

// Refusals of the first check, chosen to match resolve_id so that a name
// gets the same code from both: "..", a leading "/" or backslash give -7
// (the path would leave its root); a root name of 256 bytes or more, or a
// rest of 1024 or more, give -1 (malformed identifier).
int resolve_listing_target(roots* R, const char* sub_id, char** hostout, char** idout,
                           char** rootout) {
  *hostout = nullptr;
  *idout = nullptr;
  if (rootout != nullptr) *rootout = nullptr;
  if (!has_text(sub_id)) return RC_OK;  // list the roots
  if (leaves_root(sub_id, escape_check::dotdot_rooted)) return RC_REFUSED;
  char rootname[ROOTNAME_MAX];
  char rest[REST_MAX];
  if (id_split(sub_id, rootname, ROOTNAME_MAX, rest, REST_MAX) != 0) return RC_INVALID;

  if (rest[0] != 0) {
    char* host = nullptr;
    int slot = -1;
    int r = resolve_id(R, sub_id, 1, &host, &slot);
    if (r != RC_OK) return r;
    heap_str root(rootout != nullptr ? roots_path_copy(R, slot) : nullptr);
    return give_target(host, sub_id, root.get(), hostout, idout, rootout);
  }

  char* named_path = nullptr;
  if (roots_find(R, rootname, &named_path) >= 0) {
    // A root by name: its path as registered, even for a file root (the
    // listing refuses that later), which is also the root of the listing.
    // The prefix drops any trailing "/".
    return give_target(named_path, rootname, named_path, hostout, idout, rootout);
  }
  int order[ROOTS_MAX];
  int n = roots_live(R, order, ROOTS_MAX);
  return search_slots(R, order, n, sub_id,
                      [&](int slot, const char* allow, const char* cand) -> int {
                        plat_stat_t st;
                        if (plat_stat(cand, &st, 1) != 0 || !st.is_dir) return NEXT_SLOT;
                        heap_str canon(plat_realpath(cand));
                        if (!canon) return RC_NOT_FOUND;
                        if (!roots_slot_contains(R, slot, canon.get())) return NEXT_SLOT;
                        return give_target(canon.release(), sub_id, allow, hostout, idout, rootout);
                      });
}

plat_file* open_confined(roots* R, const char* path) {
  plat_file* f = plat_fopen_read(path);
  if (f == nullptr) return nullptr;
  // The path was checked before the open; a folder on it may have been
  // swapped for a link since. Test what the descriptor actually names.
  heap_str real(plat_opened_path(f, path));
  if (!real || !roots_any_contains(R, real.get())) {
    plat_fclose(f);
    return nullptr;
  }
  return f;
}
