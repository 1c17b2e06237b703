// The subtitle query for the host: the video is named under a folder path
// the host passes in, not through the registry.
#include <stdio.h>
#include <string.h>

#include "boundary.h"
#include "dova3s/dova3s.h"
#include "filearg.h"
#include "registry.h"
#include "resolve.h"
#include "result_buffer.h"
#include "subtitle.h"
#include "text.h"

namespace {

// The candidate path of the video, or a refusal. A candidate that only
// fits cut would name some other file, so it is refused as too long.
const char* candidate(const char* root_path, const char* rootname, const filearg& fa,
                      char (&cand)[2048]) {
  bool fits;
  if (has_text(fa.fullname)) {
    if (leaves_root(fa.fullname, escape_check::dotdot_rooted))
      return record_empty(RC_REFUSED, "refused");
    // With rootname "Movies", "Movies/a.mkv" is joined as "a.mkv", while "Movies2/a.mkv" stays
    // whole because a separator must follow the name.
    fits = path_join(cand, sizeof cand, root_path, rel_of(fa.fullname, rootname));
  } else if (has_text(fa.folder) && fa.name != nullptr) {
    // A null Name beside a Folder takes the last branch instead and ends in the same "no name".
    if (*fa.name == 0) return record_empty(RC_INVALID, "no name");
    if (leaves_root(fa.folder, escape_check::dotdot)) return record_empty(RC_REFUSED, "refused");
    char folder[2048];
    fits = path_join(folder, sizeof folder, root_path, rel_of(fa.folder, rootname)) &&
           path_join(cand, sizeof cand, folder, fa.name);
  } else {
    if (!has_text(fa.name)) return record_empty(RC_INVALID, "no name");
    if (leaves_root(fa.name, escape_check::dotdot)) return record_empty(RC_REFUSED, "refused");
    fits = path_join(cand, sizeof cand, root_path, fa.name);
  }
  if (!fits) return record_empty(RC_LIMIT, "too long");
  return nullptr;
}

const char* subtitles_json(const char* root_path, const char* file_json) {
  if (!has_text(root_path) || !has_text(file_json)) return record_empty(RC_INVALID, "arg");
  filearg_owner arg;
  // Needs FullName or Name as a string: {"Folder":"a"} alone already fails here.
  if (parse_file_arg(file_json, &arg.fa) != 0) return record_empty(RC_INVALID, "json");
  char rootname[256];
  root_basename(root_path, rootname, sizeof rootname);
  char cand[2048];
  // Null means cand is filled; any other pointer is the refusal's answer, passed on as it is.
  if (const char* refused = candidate(root_path, rootname, arg.fa, cand)) return refused;

  heap_str canon(plat_realpath(cand));
  if (!canon) return record_empty(RC_NOT_FOUND, "no entry");
  plat_stat_t st;
  if (plat_stat(canon.get(), &st, 1) != 0 || !st.is_file)
    return record_empty(RC_NOT_FOUND, "not a file");
  // Judges the canonical path, so a link under the folder that leads elsewhere is refused even
  // though its text passed candidate().
  if (!plat_path_under(canon.get(), root_path)) return record_empty(RC_REFUSED, "refused");

  sbuf_owner doc;
  // The limit is the longest text result_publish accepts, one byte being kept for the terminating
  // zero.
  int r = subtitle_document(canon.get(), nullptr, nullptr, root_path, RESULT_CAP - 1, doc.get());
  if (r == RC_LIMIT)
    return record_empty(RC_LIMIT, "answer too long for the result buffer (more than %zu bytes)",
                        RESULT_CAP - 1);
  if (r != 0) return record_empty(RC_NO_MEMORY, "out of memory");
  // The text is copied into the static buffer before doc goes out of scope, so the returned
  // pointer does not depend on doc.
  return result_publish_ok(doc.get());
}

}  // namespace

extern "C" const char* dova3s_subtitles_json(const char* root_path, const char* file_json) {
  return c_call_text([&] { return subtitles_json(root_path, file_json); });
}
