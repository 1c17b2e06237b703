#include "web/probe/details.h"

#include <math.h>
#include <stdlib.h>
#include <yyjson.h>

#include <initializer_list>
#include <utility>

namespace {

constexpr size_t kTextMax = 512;

struct num_rule {
  const char* key;
  double max;
};

void copy_num(yyjson_val* from, yyjson_mut_doc* d, yyjson_mut_val* to, num_rule r) {
  yyjson_val* v = yyjson_obj_get(from, r.key);
  if (!yyjson_is_num(v)) return;
  double x = yyjson_get_num(v);
  if (!isfinite(x) || x < 0 || x > r.max) return;
  if (x == floor(x) && x < 9e15)
    yyjson_mut_obj_add_int(d, to, r.key, static_cast<int64_t>(x));
  else
    yyjson_mut_obj_add_real(d, to, r.key, x);
}

void copy_text(yyjson_val* from, yyjson_mut_doc* d, yyjson_mut_val* to, const char* key) {
  yyjson_val* v = yyjson_obj_get(from, key);
  if (!yyjson_is_str(v)) return;
  std::string_view s(yyjson_get_str(v), yyjson_get_len(v));
  // yyjson read it as valid UTF-8 already; a NUL inside is not text.
  if (s.empty() || s.size() > kTextMax || s.find('\0') != std::string_view::npos) return;
  yyjson_mut_obj_add_strncpy(d, to, key, s.data(), s.size());
}

// An object member of `from` copied with the rules given, left out when
// nothing of it is kept.
template <typename F>
void copy_obj(yyjson_val* from, yyjson_mut_doc* d, yyjson_mut_val* to, const char* key, F fill) {
  yyjson_val* v = yyjson_obj_get(from, key);
  if (!yyjson_is_obj(v)) return;
  yyjson_mut_val* o = yyjson_mut_obj(d);
  fill(v, o);
  if (yyjson_mut_obj_size(o) > 0) yyjson_mut_obj_add_val(d, to, key, o);
}

}  // namespace

bool clean_details(std::string_view child_json, std::string* out) {
  yyjson_doc* in = yyjson_read(child_json.data(), child_json.size(), 0);
  yyjson_val* root = in != nullptr ? yyjson_doc_get_root(in) : nullptr;
  if (!yyjson_is_obj(root)) {
    yyjson_doc_free(in);
    return false;
  }
  yyjson_mut_doc* d = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val* o = yyjson_mut_obj(d);
  yyjson_mut_doc_set_root(d, o);
  // A week is longer than any film; 100 Gbit/s than any stream.
  copy_num(root, d, o, {"duration", 7 * 86400.0});
  copy_text(root, d, o, "container");
  copy_num(root, d, o, {"bit_rate", 1e11});
  copy_obj(root, d, o, "video", [&](yyjson_val* v, yyjson_mut_val* to) {
    copy_text(v, d, to, "codec");
    copy_text(v, d, to, "profile");
    copy_num(v, d, to, {"level", 1000});
    copy_num(v, d, to, {"width", 65535});
    copy_num(v, d, to, {"height", 65535});
    copy_num(v, d, to, {"fps", 1000});
  });
  copy_obj(root, d, o, "audio", [&](yyjson_val* v, yyjson_mut_val* to) {
    copy_text(v, d, to, "codec");
    copy_text(v, d, to, "profile");
    copy_num(v, d, to, {"channels", 64});
    copy_num(v, d, to, {"sample_rate", 1e6});
  });
  copy_obj(root, d, o, "tags", [&](yyjson_val* v, yyjson_mut_val* to) {
    for (const char* k : {"title", "artist", "album", "track"}) copy_text(v, d, to, k);
  });
  copy_text(root, d, o, "sandbox");
  // Only a child under test hooks writes it: what its tries to leave the
  // sandbox got (0, or the error number).
  copy_obj(root, d, o, "escape", [&](yyjson_val* v, yyjson_mut_val* to) {
    copy_num(v, d, to, {"open", 4096});
    copy_num(v, d, to, {"socket", 4096});
  });
  size_t n = 0;
  char* t = yyjson_mut_write(d, 0, &n);
  bool ok = t != nullptr;
  if (ok) out->assign(t, n);
  free(t);
  yyjson_mut_doc_free(d);
  yyjson_doc_free(in);
  return ok;
}
