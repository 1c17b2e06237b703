// Subtitle discovery: the files beside a video whose names contain its
// stem, each read whole (one at a time) and inlined as Base64.
#include "subtitle.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "config.h"
#include "conn.h"
#include "filearg.h"
#include "registry.h"
#include "resolve.h"
#include "result.h"
#include "text.h"
#include "wire.h"

namespace {

// Where a subtitle file handed out may really lie (links are followed):
// under root_path when given; else under a live folder root of R, or beside
// a live single-file root of R with that root's own stem in its name.
struct sub_scope {
  roots* R;               // wire: the live roots; or null
  const char* root_path;  // host query: this folder; or null
  size_t max_doc;         // longest document worth building
};

// A file beside a single-file root counts only when its own name is
// subtitle-typed and holds the stem of that root's name; the player's stem
// plays no part here.
bool beside_file_root(const char* real, const char* allow) {
  const char* slash = strrchr(allow, '/');
  if (slash == nullptr) return false;
  size_t n = static_cast<size_t>(slash - allow) + 1;
  if (strncmp(real, allow, n) != 0) return false;
  const char* name = real + n;
  if (*name == 0 || strchr(name, '/') != nullptr || !is_subtitle_ext(name)) return false;
  char stem[512];
  stem_of(slash + 1, stem, sizeof stem);
  return strstr(name, stem) != nullptr;
}

// Where the opened file really is decides, not the name it was found by:
// a link beside the video may point anywhere.
bool allowed(const char* real, const sub_scope& sc) {
  if (sc.root_path != nullptr) return plat_path_under(real, sc.root_path) != 0;
  if (sc.R == nullptr) return false;
  bool found = false;
  roots_visit(sc.R, [&](int, const sroot& r) {
    found = r.is_file ? beside_file_root(real, r.allow) : plat_path_under(real, r.allow) != 0;
    return !found;
  });
  return found;
}

// Reads up to size bytes from the start; the count read, or -1.
long long read_whole(plat_file* f, unsigned char* buf, int64_t size) {
  int64_t got = 0;
  while (got < size) {
    long long r = plat_fread_at(f, got, buf + got, static_cast<size_t>(size - got));
    if (r < 0) return -1;
    if (r == 0) break;  // the file shrank
    got += r;
  }
  return got;
}

// Appends the subtitle entries of folder dir (ending in its separator)
// whose names contain stem. 0; -1 when an append failed; -6 when the
// document (with its closing ']') would pass scope.max_doc.
int subtitle_scan(const char* dir, const char* stem, sbuf* doc, const sub_scope& scope) {
  plat_dir_ptr d(plat_opendir(dir));
  if (!d) return 0;
  int64_t limit = cfg_sub_max_bytes();
  bool first = true;
  for (const char* nm; (nm = plat_readdir(d.get())) != nullptr;) {
    if (!utf8_valid(nm)) continue;  // a strict parser would refuse the whole document
    char child[2048];
    if (!path_join(child, sizeof child, dir, nm, "")) continue;  // dir ends in its separator
    plat_stat_t st;
    if (plat_stat(child, &st, 1) != 0 || !st.is_file || !is_subtitle_ext(nm) ||
        strstr(nm, stem) == nullptr || st.size > limit)
      continue;
    plat_file_ptr f(plat_fopen_read(child));  // regular files only, checked on the descriptor
    if (!f) continue;
    heap_str real(plat_opened_path(f.get(), child));
    if (!real || !allowed(real.get(), scope)) continue;
    int64_t size = plat_fsize(f.get());
    if (size > limit) continue;
    // Only an entry that will be sent counts against the limit: the fixed
    // bytes, the name, the Base64 text and the closing ']' at the least.
    // Past it the answer cannot be delivered, so the file is not even read.
    size_t least =
        doc->n + (first ? 0 : 1) + 24 + strlen(nm) + static_cast<size_t>((size + 2) / 3 * 4);
    if (least > scope.max_doc) return RC_LIMIT;
    std::unique_ptr<unsigned char, free_deleter> buf(
        static_cast<unsigned char*>(malloc(static_cast<size_t>(size) + 1)));
    if (!buf) continue;
    long long got = read_whole(f.get(), buf.get(), size);
    if (got < 0) continue;

    if ((!first && sb_putc(doc, ',') != 0) || sb_puts(doc, "{\"Name\":") != 0 ||
        json_put_string(doc, nm) != 0 || sb_puts(doc, ",\"Base64\":\"") != 0 ||
        base64_put(doc, buf.get(), static_cast<size_t>(got)) != 0 || sb_puts(doc, "\"}") != 0)
      return -1;
    first = false;
    if (doc->n + 1 > scope.max_doc) return RC_LIMIT;
  }
  return 0;
}

}  // namespace

int subtitle_document(const char* host, const char* stem_src, roots* R, const char* root_path,
                      size_t max_doc, sbuf* doc) {
  sb_reset(doc);
  if (sb_putc(doc, '[') != 0) return -1;
  char dir[2048];
  int hn = snprintf(dir, sizeof dir, "%s", host);
  const char* sep = last_sep(host);
  // A path cut to fit would name some other folder: list nothing then.
  if (sep != nullptr && hn >= 0 && static_cast<size_t>(hn) < sizeof dir) {
    dir[sep - host + 1] = 0;
    char stem[512];
    stem_of(has_text(stem_src) ? stem_src : sep + 1, stem, sizeof stem);
    sub_scope scope{R, root_path, max_doc};
    int r = subtitle_scan(dir, stem, doc, scope);
    if (r != 0) return r;
  }
  return sb_putc(doc, ']');
}

int subtitle_answer(roots* R, const char* json, size_t max_doc, sbuf* doc) {
  sb_reset(doc);
  filearg_owner arg;
  if (parse_file_arg(json, &arg.fa) != 0) return RC_TRANSPORT;
  char* raw = nullptr;
  if (resolve_openfile(R, &arg.fa, &raw) != 0) return RC_TRANSPORT;
  heap_str host(raw);
  // A folder (a root itself, reached by "." or "..") has no subtitles: its
  // parent is no video's folder.
  plat_stat_t st;
  if (plat_stat(host.get(), &st, 1) != 0 || !st.is_file) return sb_puts(doc, "[]") == 0 ? 0 : -1;
  int r = subtitle_document(host.get(), arg.fa.name, R, nullptr, max_doc, doc);
  if (r == RC_LIMIT) return RC_TRANSPORT;
  return r;
}

// Any failure ends the connection without a reply.
static int do_subtitle(conn* c, const char* json) {
  sbuf_owner doc;
  // A document past max_string would be refused by the send: not built.
  size_t max_doc = static_cast<size_t>(cfg_max_string());
  int r = subtitle_answer(c->R, json, max_doc, doc.get());
  if (r == RC_TRANSPORT) return RC_TRANSPORT;
  // Out of memory: the empty answer, never a cut one.
  const char* text = (r == 0 && doc->s != nullptr) ? doc->s : "[]";
  return send_string_buf(c, text) == 0 ? RC_OK : RC_TRANSPORT;
}

int act_subtitle(conn* c) {
  char* raw = nullptr;
  if (conn_read_string(c, &raw) != 0) return RC_TRANSPORT;
  heap_str json(raw);
  return do_subtitle(c, json.get());
}
