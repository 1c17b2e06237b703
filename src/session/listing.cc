// Catalogue listings: the folder and file records, the folder listings the
// wire actions and the host query share, and the four listing actions.
#include "listing.h"

#include <string.h>

#include "conn.h"
#include "registry.h"
#include "resolve.h"
#include "result.h"
#include "text.h"
#include "wire.h"

namespace {

// A folder path and its length, measured once per listing.
struct host_dir {
  const char* path;
  size_t len;
};

// hostdir/name must fit 2048 bytes: a longer path would have been cut to
// the path of some other entry, so such an entry counts as one that cannot
// be examined.
constexpr size_t HOST_MAX = 2048;

// The listed identifier: prefix/name, or name alone; cut at 1399 bytes.
void full_name(char (&out)[1400], const char* prefixid, size_t plen, const char* name,
               size_t namelen) {
  size_t n = 0;
  auto put = [&](const char* p, size_t len) {
    size_t room = sizeof out - 1 - n;
    if (len > room) len = room;
    memcpy(out + n, p, len);
    n += len;
  };
  put(prefixid, plen);
  if (plen > 0) put("/", 1);
  put(name, namelen);
  out[n] = 0;
}

// From the last '.' on, dot included; "" without a dot.
const char* file_type(const char* name) {
  const char* dot = strrchr(name, '.');
  return dot ? dot : "";
}

// What an entry is with links followed, as its status would say: the
// directory's own type answers for plain files and folders, so only links
// and entries of unknown type cost a status. The type is trusted once one
// status in the folder has succeeded: in a folder that can be read but not
// searched every status fails and every entry is skipped.
//
// A link counts only when it leads to a place under the root: one leading
// out (or nowhere) could not be opened by its identifier, and what lies
// behind it is not the player's to see, not even whether it holds entries.
class entry_kinds {
 public:
  entry_kinds(plat_dir* d, const host_dir& h, const char* root) : d_(d), h_(h), root_(root) {}
  // PLAT_DT_FILE, PLAT_DT_DIR, or PLAT_DT_OTHER for anything else, for
  // entries whose status cannot be taken and for links leading out of the
  // root. For a link that counts, *target gets its canonical path.
  int kind(const char* name, size_t len, int type, heap_str* target) {
    if (type == PLAT_DT_OTHER) return PLAT_DT_OTHER;  // devices, pipes, sockets: no link
    if (searchable_ && (type == PLAT_DT_FILE || type == PLAT_DT_DIR)) return type;
    plat_stat_t st;
    if (plat_stat_at(d_, name, &st) != 0) return PLAT_DT_OTHER;
    searchable_ = true;
    if (st.is_link && !stays_under_root(name, len, target)) return PLAT_DT_OTHER;
    return st.is_dir ? PLAT_DT_DIR : st.is_file ? PLAT_DT_FILE : PLAT_DT_OTHER;
  }

 private:
  bool stays_under_root(const char* name, size_t len, heap_str* target) {
    char host[HOST_MAX];
    if (!path_join_n(host, sizeof host, h_.path, h_.len, name, len)) return false;
    target->reset(plat_realpath(host));
    return *target && plat_path_under(target->get(), root_);
  }

  plat_dir* d_;
  const host_dir& h_;
  const char* root_;
  bool searchable_ = false;
};

// 1 when the folder d yields an entry; with visible_only, one whose name
// does not begin with '.'. 0 for no folder.
int has_entry(plat_dir_ptr d, bool visible_only) {
  if (!d) return 0;
  for (const char* nm; (nm = plat_readdir(d.get())) != nullptr;)
    if (!visible_only || nm[0] != '.') return 1;
  return 0;
}

// The same for the folder at a canonical path, which must still be there
// (exact), not a link swapped in for it.
int folder_has_entry(const char* canon, bool visible_only) {
  return has_entry(plat_dir_ptr(plat_opendir_exact(canon)), visible_only);
}

int comma(sbuf* out, bool* first) {
  if (*first) {
    *first = false;
    return 0;
  }
  return sb_putc(out, ',');
}

// Calls each(name, len, target) for the entries of d of kind want
// (PLAT_DT_FILE or PLAT_DT_DIR) that a listing shows: not hidden,
// well-formed UTF-8 (a name a strict JSON parser would refuse would cost
// the whole listing), short enough to join to h, and no link leading out
// of root. target is a link's canonical path, or null for a plain entry.
// 0, or the first non-zero each returned.
template <class F>
int each_listed(plat_dir* d, const host_dir& h, const char* root, int want, F&& each) {
  entry_kinds kinds(d, h, root);
  int type;
  for (const char* nm; (nm = plat_readdir_type(d, &type)) != nullptr;) {
    if (nm[0] == '.') continue;
    size_t len = strlen(nm);
    if (utf8_prefix(nm, len) != len) continue;
    if (!path_fits(h.len, len, HOST_MAX)) continue;
    heap_str target;
    if (kinds.kind(nm, len, type, &target) != want) continue;
    int r = each(nm, len, target.get());
    if (r != 0) return r;
  }
  return 0;
}

// Appends the file records of an open folder; 0 or -1.
int file_records(plat_dir* d, const char* hostdir, const char* root, const char* prefixid,
                 const char* foldername, sbuf* out, bool* first) {
  const host_dir h{hostdir, strlen(hostdir)};
  const size_t plen = strlen(prefixid);
  return each_listed(d, h, root, PLAT_DT_FILE, [&](const char* nm, size_t len, const char*) {
    char full[1400];
    full_name(full, prefixid, plen, nm, len);
    if (comma(out, first) != 0 || file_json(out, nm, file_type(nm), foldername, full) != 0)
      return -1;
    return 0;
  });
}

// One whole array into out: '[', what body appends (0, or -1 when an
// append failed), ']'. 0, or -5 with out emptied: never a cut array.
template <class F>
int array_doc(sbuf* out, F&& body) {
  sb_reset(out);
  bool first = true;
  if (sb_putc(out, '[') == 0 && body(&first) == 0 && sb_putc(out, ']') == 0) return 0;
  sb_reset(out);
  return RC_NO_MEMORY;
}

// The array of a root listing: each(s, first) appends the records of one
// live root (0 or -1), in slot order under the registry lock. Roots whose
// names a strict JSON parser would refuse are left out.
template <class F>
int roots_array(roots* R, sbuf* out, F&& each) {
  return array_doc(out, [&](bool* first) {
    int r = 0;
    roots_visit(R, [&](int, const sroot& s) {
      if (utf8_valid(s.name)) r = each(s, first);
      return r == 0;
    });
    return r;
  });
}

// Every failure of a listing answers "[]": the answer is replaced by it.
int answer_empty(sbuf* out) {
  sb_reset(out);
  return sb_puts(out, "[]") == 0 ? 0 : RC_NO_MEMORY;
}

}  // namespace

namespace {
// Literal pieces of the records, appended with their lengths known.
template <size_t N>
int put_lit(sbuf* b, const char (&lit)[N]) {
  return sb_putn(b, lit, N - 1);
}
}  // namespace

int folder_json(sbuf* b, const char* name, const char* fullname, int hassub) {
  if (put_lit(b, "{\"Name\":") != 0 || json_put_string(b, name) != 0 ||
      put_lit(b, ",\"FullName\":") != 0 || json_put_string(b, fullname) != 0)
    return -1;
  return hassub ? put_lit(b, ",\"HasSubFolder\":true}") : put_lit(b, ",\"HasSubFolder\":false}");
}

int file_json(sbuf* b, const char* name, const char* filetype, const char* folder,
              const char* fullname) {
  // The same choice content_type_for makes, without formatting it.
  bool audio = name != nullptr && iext_of(name, AUDIO_EXTS);
  if (put_lit(b, "{\"Name\":") != 0 || json_put_string(b, name) != 0 ||
      (audio ? put_lit(b, ",\"ContentType\":\"audio\",\"FileType\":")
             : put_lit(b, ",\"ContentType\":\"video\",\"FileType\":")) != 0 ||
      json_put_string(b, filetype) != 0 || put_lit(b, ",\"Folder\":") != 0 ||
      json_put_string(b, folder) != 0 || put_lit(b, ",\"FullName\":") != 0 ||
      json_put_string(b, fullname) != 0 || sb_putc(b, '}') != 0)
    return -1;
  return 0;
}

int listing_folders_host(const char* hostdir, const char* prefixid, sbuf* out, const char* root) {
  plat_dir_ptr d(plat_opendir_exact(hostdir));
  if (!d) return RC_NOT_FOUND;
  if (root == nullptr) root = hostdir;
  return array_doc(out, [&](bool* first) {
    const host_dir h{hostdir, strlen(hostdir)};
    const size_t plen = strlen(prefixid);
    return each_listed(
        d.get(), h, root, PLAT_DT_DIR, [&](const char* nm, size_t len, const char* target) {
          char full[1400];
          full_name(full, prefixid, plen, nm, len);
          // A plain folder is opened inside d itself: a link
          // swapped in for it since is not followed.
          int has = target != nullptr ? folder_has_entry(target, true)
                                      : has_entry(plat_dir_ptr(plat_opendir_at(d.get(), nm)), true);
          if (comma(out, first) != 0 || folder_json(out, nm, full, has) != 0) return -1;
          return 0;
        });
  });
}

int listing_files_host(const char* hostdir, const char* prefixid, const char* foldername, sbuf* out,
                       const char* root) {
  plat_dir_ptr d(plat_opendir_exact(hostdir));
  if (!d) return RC_NOT_FOUND;
  if (root == nullptr) root = hostdir;
  return array_doc(out, [&](bool* first) {
    return file_records(d.get(), hostdir, root, prefixid, foldername, out, first);
  });
}

int listing_roots(roots* R, sbuf* out, root_hassub rule) {
  return roots_array(R, out, [&](const sroot& s, bool* first) {
    int has = 0;
    if (!s.is_file) {
      has = rule == root_hassub::assumed
                ? 1
                : folder_has_entry(s.allow, rule == root_hassub::visible_entry);
    }
    if (comma(out, first) != 0) return -1;
    return folder_json(out, s.name, s.name, has);
  });
}

int listing_root_files(roots* R, sbuf* out) {
  return roots_array(R, out, [&](const sroot& s, bool* first) {
    if (s.is_file) {
      plat_stat_t st;
      if (plat_stat(s.allow, &st, 1) != 0 || !st.is_file) return 0;
      if (comma(out, first) != 0) return -1;
      return file_json(out, s.name, file_type(s.name), s.name, s.name);
    }
    // Straight into the one answer: the records of every folder root
    // join a single array.
    plat_dir_ptr d(plat_opendir_exact(s.allow));
    return d ? file_records(d.get(), s.allow, s.allow, s.name, s.name, out, first) : 0;
  });
}

int listing_target(roots* R, const char* id, int files, sbuf* out) {
  char* host_raw = nullptr;
  char* prefix_raw = nullptr;
  char* root_raw = nullptr;
  // The identifier becomes the prefix of every FullName listed.
  if (id != nullptr && !utf8_valid(id)) return answer_empty(out);
  if (resolve_listing_target(R, id, &host_raw, &prefix_raw, &root_raw) != 0)
    return answer_empty(out);
  heap_str host(host_raw), prefix(prefix_raw), root(root_raw);
  if (!host) return listing_roots(R, out, root_hassub::assumed);

  int r;
  if (files) {
    const char* slash = strrchr(prefix.get(), '/');
    r = listing_files_host(host.get(), prefix.get(), slash ? slash + 1 : prefix.get(), out,
                           root.get());
  } else {
    plat_stat_t st;
    if (plat_stat(host.get(), &st, 1) != 0 || !st.is_dir) return answer_empty(out);
    r = listing_folders_host(host.get(), prefix.get(), out, root.get());
  }
  return r == RC_NOT_FOUND ? answer_empty(out) : r;
}

// A listing that could not be built whole is answered like every other
// listing failure; a cut document must never go out as if it were whole.
static int send_listing(conn* c, int built, const sbuf* doc) {
  const char* text = (built == 0 && doc->s != nullptr) ? doc->s : "[]";
  return send_string_buf(c, text) == 0 ? RC_OK : RC_TRANSPORT;
}

int act_files(conn* c) {
  sbuf_owner doc;
  int built = listing_root_files(c->R, doc.get());  // the lock is released before sending
  return send_listing(c, built, doc.get());
}

int act_folders(conn* c) {
  sbuf_owner doc;
  int built = listing_roots(c->R, doc.get(), root_hassub::any_entry);
  return send_listing(c, built, doc.get());
}

static int open_or_sub_folders(conn* c, int files) {
  char* raw = nullptr;
  if (conn_read_string(c, &raw) != 0) return RC_TRANSPORT;
  heap_str id(raw);
  sbuf_owner doc;
  int built = listing_target(c->R, id.get(), files, doc.get());
  return send_listing(c, built, doc.get());
}

int act_openfolder(conn* c) { return open_or_sub_folders(c, 1); }
int act_subfolders(conn* c) { return open_or_sub_folders(c, 0); }
