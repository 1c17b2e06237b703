// Host-side browsing: a root slot as JSON, confined path resolution, and
// the folder listings of the wire actions delivered as text.
#include <stdio.h>
#include <string.h>

#include "boundary.h"
#include "dova3s/dova3s.h"
#include "listing.h"
#include "registry.h"
#include "resolve.h"
#include "result_buffer.h"
#include "text.h"

namespace {

// Builds the document in a private buffer and publishes it only when complete, so a failure never
// hands the host half an object. An index without a live slot is RC_INVALID.
const char* root_json(int i) {
  const sroot* slot = roots_live_slot(roots_get(), i);
  if (slot == nullptr) return record_empty(RC_INVALID, "bad index");
  const sroot& s = *slot;
  sbuf_owner doc;
  // The chain stops at the first append that fails. Name and path go through json_put_string for
  // escaping; Kind needs none, being one of two fixed words.
  if (sb_puts(doc.get(), "{\"Name\":") != 0 || json_put_string(doc.get(), s.name) != 0 ||
      sb_puts(doc.get(), ",\"Path\":") != 0 || json_put_string(doc.get(), s.allow) != 0 ||
      sb_printf(doc.get(), ",\"Kind\":\"%s\"}", s.is_file ? "file" : "folder") != 0) {
    return record_empty(RC_NO_MEMORY, "out of memory");
  }
  return result_publish(doc.get());
}

// Writes path into out, cut to outlen - 1 bytes as the interface promises;
// hosts size out for the longest path they accept.
int copy_resolved(const char* path, char* out, int outlen) {
  snprintf(out, static_cast<size_t>(outlen), "%s", path);
  return record(RC_OK, "resolved");
}

// Turns client_path into a canonical path under root in two stages: a test on the text alone, then
// a containment test on what the file system says the path really is. Both are needed, since a
// link can lead out of the root without any suspicious text.
int resolve(const char* root, const char* client_path, char* out, int outlen) {
  if (out == nullptr || outlen <= 0) return record(RC_INVALID, "out");
  // From here on, a failure leaves the host an empty string instead of stale bytes.
  out[0] = 0;
  if (!has_text(root)) return record(RC_INVALID, "root");
  // The containment test compares canonical paths, so the root must be one too: with /srv/a
  // linking to /data/a, entry x resolves to /data/a/x, which is not under the text /srv/a.
  heap_str allow(plat_realpath(root));
  if (!allow) return record(RC_NOT_FOUND, "root");
  plat_stat_t st;
  if (plat_stat(allow.get(), &st, 1) != 0) return record(RC_NOT_FOUND, "stat");
  // No client path means the root itself.
  if (!has_text(client_path)) return copy_resolved(allow.get(), out, outlen);

  if (leaves_root(client_path, escape_check::full)) return record(RC_REFUSED, "refused (D3)");
  if (strlen(client_path) > 1200) return record(RC_LIMIT, "too long");
  char cand[2048];
  if (!path_join(cand, sizeof cand, allow.get(), client_path)) return record(RC_LIMIT, "too long");
  heap_str canon(plat_realpath(cand));
  if (!canon) return record(RC_NOT_FOUND, "no entry");

  // A link as the last component gets its own message; links further up
  // are caught by the containment test below.
  plat_stat_t lst;
  // The 0 asks about the link itself; with 1, as for the root above, its target would be
  // described.
  if (plat_stat(cand, &lst, 0) == 0 && lst.is_link) {
    heap_str target(plat_realpath(cand));
    if (!target || !plat_path_under(target.get(), allow.get()))
      return record(RC_REFUSED, "refused (D3): link escapes the root");
  }
  if (!plat_path_under(canon.get(), allow.get())) return record(RC_REFUSED, "refused (D3)");
  return copy_resolved(canon.get(), out, outlen);
}

// The single-file record: a file named directly by sub_id.
int single_file_json(sbuf* doc, const char* canon, const char* rootname, const char* sub_id) {
  const char* slash = strrchr(canon, '/');
  const char* name = slash ? slash + 1 : canon;
  if (!utf8_valid(name) || !utf8_valid(rootname)) return RC_NOT_FOUND;
  // The last dot counts and stays in the text: a.b.mkv gives .mkv, and a name without a dot gives
  // an empty FileType.
  const char* dot = strrchr(name, '.');
  if (sb_puts(doc, "{\"Name\":") != 0 || json_put_string(doc, name) != 0 ||
      sb_puts(doc, ",\"ContentType\":\"video\",\"FileType\":") != 0 ||
      json_put_string(doc, dot ? dot : "") != 0 || sb_puts(doc, ",\"Folder\":") != 0 ||
      json_put_string(doc, rootname) != 0 || sb_puts(doc, ",\"FullName\":") != 0 ||
      json_put_string(doc, sub_id) != 0 || sb_putc(doc, '}') != 0)
    return RC_NO_MEMORY;
  return 0;
}

// After a builder: -4 means the folder could not be listed.
const char* finish(int r, const sbuf* doc, const char* notfound) {
  if (r == RC_NOT_FOUND) return record_empty(RC_NOT_FOUND, "%s", notfound);
  // Any other non-zero code is reported as lack of memory, so a builder with a new kind of failure
  // needs its own case here.
  if (r != 0) return record_empty(RC_NO_MEMORY, "out of memory");
  return result_publish_ok(doc);
}

const char* listing_json(const char* root_path, const char* sub_id, int files) {
  roots* R = roots_get();
  if (!has_text(root_path)) return record_empty(RC_INVALID, "root_path");
  char rootname[256];
  root_basename(root_path, rootname, sizeof rootname);
  sbuf_owner doc;

  // Without a sub_id the answer is the top level, and files has no effect: a live root goes
  // through the registry, any other path must be an existing folder.
  if (!has_text(sub_id)) {
    if (roots_is_live_path(R, root_path))
      return finish(listing_roots(R, doc.get(), root_hassub::visible_entry), doc.get(), "opendir");
    plat_stat_t st;
    if (plat_stat(root_path, &st, 1) != 0 || !st.is_dir)
      return record_empty(RC_NOT_FOUND, "no entry");
    heap_str dir(plat_realpath(root_path));  // the listing opens canonical paths only
    if (!dir) return record_empty(RC_NOT_FOUND, "no entry");
    return finish(listing_folders_host(dir.get(), "", doc.get()), doc.get(), "opendir");
  }
  // Every FullName listed begins with sub_id: one that is not UTF-8 would
  // make every record unreadable to a strict parser.
  if (!utf8_valid(sub_id) || (files && !utf8_valid(rootname)))
    return record_empty(RC_NOT_FOUND, "no entry");

  if (leaves_root(sub_id, escape_check::dotdot_rooted))
    return record_empty(RC_REFUSED, "refused (D3)");
  char cand[2048];
  if (!path_join(cand, sizeof cand, root_path, sub_id)) return record_empty(RC_LIMIT, "too long");
  heap_str canon(plat_realpath(cand));
  if (!canon) return record_empty(RC_NOT_FOUND, "no entry");
  // A missing entry has already been answered as not found, so a refusal here concerns something
  // that exists outside the root, or a root that no longer resolves.
  heap_str base(plat_realpath(root_path));
  if (!base || !plat_path_under(canon.get(), base.get()))
    return record_empty(RC_REFUSED, "refused (D3)");
  plat_stat_t st;
  if (plat_stat(canon.get(), &st, 1) != 0) return record_empty(RC_NOT_FOUND, "stat");
  // A sub_id naming a file yields that one record, whatever files says.
  if (st.is_file)
    return finish(single_file_json(doc.get(), canon.get(), rootname, sub_id), doc.get(),
                  "no entry");
  int r = files ? listing_files_host(canon.get(), sub_id, rootname, doc.get(), base.get())
                : listing_folders_host(canon.get(), sub_id, doc.get(), base.get());
  return finish(r, doc.get(), "opendir");
}

}  // namespace

extern "C" const char* dova3s_root_json(int i) {
  return c_call_text([&] { return root_json(i); });
}

extern "C" int dova3s_resolve(const char* root, const char* client_path, char* out, int outlen) {
  return c_call_int([&] { return resolve(root, client_path, out, outlen); });
}

// A non-zero files asks for the files of a folder, zero for its subfolders.
extern "C" const char* dova3s_listing_json(const char* root_path, const char* sub_id, int files) {
  return c_call_text([&] { return listing_json(root_path, sub_id, files); });
}
