// Client names to canonical host paths inside a registered root. This is
// the confinement boundary: every path handed out comes from plat_realpath
// and has passed plat_path_under against its root's canonical path.
//
// Locking: resolve_id and resolve_listing_target hold the registry lock
// only to read slots (names, the candidate list, one allow, a containment
// test); realpath and stat run unlocked. The bare-name search holds it
// throughout. No network I/O ever happens here.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "result.h"
#include "session.h"
#include "text.h"

namespace {

constexpr int ROOTNAME_MAX = 256;
constexpr int REST_MAX = 1024;
constexpr size_t ID_MAX = 1200;
constexpr int CAND_MAX = 2048;
constexpr int BASENAME_MAX = 512;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// allow + separator + tail in CAND_MAX bytes (longer text is cut; the cut
// path is still canonicalised and tested like any other).
void join_candidate(char* buf, const char* allow, const char* tail) {
  size_t n = strlen(allow);
  bool sep = *tail != 0 && n > 0 && allow[n - 1] != '/' && allow[n - 1] != '\\';
  snprintf(buf, CAND_MAX, "%s%s%s", allow, sep ? "/" : "", tail);
}

bool type_ok(const plat_stat_t& st, int want_dir) {
  return want_dir ? st.is_dir != 0 : st.is_file != 0;
}

// The checks of an identifier before any lookup; 0 when it may be split.
int id_refusal(const char* id) {
  if (id == nullptr || *id == 0) return RC_INVALID;
  if (strlen(id) > ID_MAX) return RC_LIMIT;
  if (strstr(id, "..") != nullptr) return RC_REFUSED;
  if (id[0] == '/' || id[0] == '\\') return RC_REFUSED;
  if (plat_is_absolute(id)) return RC_REFUSED;
  if (strchr(id, '\\') != nullptr) return RC_REFUSED;
  if (is_ascii_letter(id[0]) && id[1] == ':') return RC_REFUSED;  // drive letter
  return RC_OK;
}

}  // namespace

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

int resolve_id(roots* R, const char* id, int want_dir, char** out) {
  *out = nullptr;
  int bad = id_refusal(id);
  if (bad != RC_OK) return bad;
  char rootname[ROOTNAME_MAX];
  char rest[REST_MAX];
  if (id_split(id, rootname, ROOTNAME_MAX, rest, REST_MAX) != 0) return RC_INVALID;

  // The named root first, then every other live root in slot order.
  int order[128];
  int n = 0;
  int named = roots_find(R, rootname);
  if (named >= 0) order[n++] = named;
  n += roots_live(R, order + n, 128 - n, named);
  if (n == 0) return RC_NOT_FOUND;

  char cand[CAND_MAX];
  for (int k = 0; k < n; ++k) {
    int slot = order[k];
    heap_str allow(roots_path_copy(R, slot));
    if (!allow) return RC_NO_MEMORY;
    plat_stat_t st;
    if (rest[0] == 0) {
      // The identifier named a root alone: the root itself, if of the
      // wanted kind and still at its canonical path (no link swapped in
      // further up).
      if (plat_stat(allow.get(), &st, 0) != 0 || !type_ok(st, want_dir)) continue;
      heap_str canon(plat_realpath(allow.get()));
      if (!canon || strcmp(canon.get(), allow.get()) != 0) continue;
      *out = canon.release();
      return RC_OK;
    }
    join_candidate(cand, allow.get(), rest);
    allow.reset();
    heap_str canon(plat_realpath(cand));
    if (!canon) continue;
    if (!roots_slot_contains(R, slot, canon.get())) continue;  // a link led outside
    if (plat_stat(canon.get(), &st, 0) != 0 || !type_ok(st, want_dir)) continue;
    *out = canon.release();
    return RC_OK;
  }
  return RC_NOT_FOUND;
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
    size_t len = strlen(s.allow) + 1 + strlen(name) + 1;
    heap_str built(static_cast<char*>(malloc(len)));
    if (!built) return true;
    snprintf(built.get(), len, "%s/%s", s.allow, name);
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

static bool filled(const char* s) { return s != nullptr && *s != 0; }

int resolve_openfile_core(roots* R, const filearg* fa, char** out) {
  if (filled(fa->fullname)) {
    int r = resolve_id(R, fa->fullname, 0, out);
    if (r == RC_OK) return RC_OK;
    if (strchr(fa->fullname, '/') != nullptr || !filled(fa->name)) return r;
    // A bare FullName that failed: fall back on Folder+Name, then Name.
    filearg no_full = {nullptr, fa->folder, fa->name, fa->filetype};
    if (resolve_openfile_core(R, &no_full, out) == RC_OK) return RC_OK;
    filearg name_only = {nullptr, nullptr, fa->name, fa->filetype};
    return resolve_openfile_core(R, &name_only, out);
  }
  if (filled(fa->folder) && filled(fa->name)) {
    size_t len = strlen(fa->folder) + 1 + strlen(fa->name) + 1;
    heap_str id(static_cast<char*>(malloc(len)));
    if (!id) return RC_NO_MEMORY;
    snprintf(id.get(), len, "%s/%s", fa->folder, fa->name);
    if (resolve_id(R, id.get(), 0, out) == RC_OK) return RC_OK;
  }
  if (!filled(fa->name)) return RC_NOT_FOUND;
  return search_bare_name(R, fa->name, out);
}

int resolve_openfile(roots* R, const filearg* fa, char** out) {
  return resolve_openfile_core(R, fa, out);
}

// Both outs from two texts, or -5 with nothing handed out.
static int hand_out(char* host, const char* id, char** hostout, char** idout) {
  heap_str h(host);
  heap_str i(x_strdup(id));
  if (!h || !i) return RC_NO_MEMORY;
  *hostout = h.release();
  *idout = i.release();
  return RC_OK;
}

// Refusals of the first check, chosen to match resolve_id so that a name
// gets the same code from both: "..", a leading "/" or backslash give -7
// (the path would leave its root); a root name of 256 bytes or more, or a
// rest of 1024 or more, give -1 (malformed identifier).
int resolve_listing_target(roots* R, const char* sub_id, char** hostout, char** idout) {
  *hostout = nullptr;
  *idout = nullptr;
  if (sub_id == nullptr || *sub_id == 0) return RC_OK;  // list the roots
  if (strstr(sub_id, "..") != nullptr || sub_id[0] == '/' || sub_id[0] == '\\') return RC_REFUSED;
  char rootname[ROOTNAME_MAX];
  char rest[REST_MAX];
  if (id_split(sub_id, rootname, ROOTNAME_MAX, rest, REST_MAX) != 0) return RC_INVALID;

  if (rest[0] != 0) {
    char* host = nullptr;
    int r = resolve_id(R, sub_id, 1, &host);
    if (r != RC_OK) return r;
    return hand_out(host, sub_id, hostout, idout);
  }

  char* named_path = nullptr;
  if (roots_find(R, rootname, &named_path) >= 0) {
    // A root by name: its path as registered, even for a file root (the
    // listing refuses that later). The prefix drops any trailing "/".
    return hand_out(named_path, rootname, hostout, idout);
  }
  int order[ROOTS_MAX];
  int n = roots_live(R, order, ROOTS_MAX);
  if (n == 0) return RC_NOT_FOUND;

  char cand[CAND_MAX];
  for (int k = 0; k < n; ++k) {
    int slot = order[k];
    heap_str allow(roots_path_copy(R, slot));
    if (!allow) return RC_NO_MEMORY;
    join_candidate(cand, allow.get(), sub_id);
    allow.reset();
    plat_stat_t st;
    if (plat_stat(cand, &st, 1) != 0 || !st.is_dir) continue;
    heap_str canon(plat_realpath(cand));
    if (!canon) return RC_NOT_FOUND;
    if (!roots_slot_contains(R, slot, canon.get())) continue;
    return hand_out(canon.release(), sub_id, hostout, idout);
  }
  return RC_NOT_FOUND;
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
