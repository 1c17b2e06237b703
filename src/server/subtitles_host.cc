// The subtitle query for the host: the video is named under a folder path
// the host passes in, not through the registry.
#include <stdio.h>
#include <string.h>

#include "boundary.h"
#include "dova3s/dova3s.h"
#include "registry.h"
#include "result_buffer.h"
#include "session.h"
#include "text.h"

const char* rel_of(const char* id, const char* rootname) {
  size_t n = strlen(rootname);
  if (strncmp(id, rootname, n) == 0 && (id[n] == '/' || id[n] == '\\')) return id + n + 1;
  return id;
}

namespace {

const char* fail(int code, const char* msg) {
  set_error(code, "%s", msg);
  return "";
}

bool filled(const char* s) { return s != nullptr && *s != 0; }

struct filearg_owner {
  filearg fa{};
  ~filearg_owner() { filearg_free(&fa); }
};

// The candidate path of the video, or a refusal. A candidate that only
// fits cut would name some other file, so it is refused as too long.
const char* candidate(const char* root_path, const char* rootname, const filearg& fa,
                      char (&cand)[2048]) {
  int n;
  if (filled(fa.fullname)) {
    if (strstr(fa.fullname, "..") || fa.fullname[0] == '/' || fa.fullname[0] == '\\')
      return fail(RC_REFUSED, "refused");
    n = snprintf(cand, sizeof cand, "%s/%s", root_path, rel_of(fa.fullname, rootname));
  } else if (filled(fa.folder) && fa.name != nullptr) {
    if (*fa.name == 0) return fail(RC_INVALID, "no name");
    if (strstr(fa.folder, "..")) return fail(RC_REFUSED, "refused");
    n = snprintf(cand, sizeof cand, "%s/%s/%s", root_path, rel_of(fa.folder, rootname), fa.name);
  } else {
    if (!filled(fa.name)) return fail(RC_INVALID, "no name");
    if (strstr(fa.name, "..")) return fail(RC_REFUSED, "refused");
    n = snprintf(cand, sizeof cand, "%s/%s", root_path, fa.name);
  }
  if (n < 0 || static_cast<size_t>(n) >= sizeof cand) return fail(RC_LIMIT, "too long");
  return nullptr;
}

const char* subtitles_json(const char* root_path, const char* file_json) {
  if (!filled(root_path) || !filled(file_json)) return fail(RC_INVALID, "arg");
  filearg_owner arg;
  if (parse_file_arg(file_json, &arg.fa) != 0) return fail(RC_INVALID, "json");
  char rootname[256];
  root_basename(root_path, rootname, sizeof rootname);
  char cand[2048];
  if (const char* refused = candidate(root_path, rootname, arg.fa, cand)) return refused;

  heap_str canon(plat_realpath(cand));
  if (!canon) return fail(RC_NOT_FOUND, "no entry");
  plat_stat_t st;
  if (plat_stat(canon.get(), &st, 1) != 0 || !st.is_file) return fail(RC_NOT_FOUND, "not a file");
  if (!plat_path_under(canon.get(), root_path)) return fail(RC_REFUSED, "refused");

  sbuf_owner doc;
  int r = subtitle_document(canon.get(), nullptr, nullptr, root_path, RESULT_CAP - 1, doc.get());
  if (r == RC_LIMIT) {
    set_error(RC_LIMIT, "answer too long for the result buffer (more than %zu bytes)",
              RESULT_CAP - 1);
    return "";
  }
  if (r != 0) return fail(RC_NO_MEMORY, "out of memory");
  const char* text = result_publish(doc.get());
  if (*text) set_error(RC_OK, "ok");
  return text;
}

}  // namespace

extern "C" const char* dova3s_subtitles_json(const char* root_path, const char* file_json) {
  return c_call_text([&] { return subtitles_json(root_path, file_json); });
}
