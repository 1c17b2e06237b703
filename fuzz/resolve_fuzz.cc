// The file argument, the resolver and the documents built from what it
// resolves. The first byte chooses the entry point, the rest is the JSON
// argument or identifier.
//
// Oracle: whatever is resolved for opening lies inside a registered root
// (worked out again with realpath), no canary file is ever read (the reads
// are wrapped at link time), and no document holds canary bytes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "dova3s/dova3s.h"
#include "filearg.h"
#include "fixture.h"
#include "listing.h"
#include "registry.h"
#include "resolve.h"
#include "sbuf.h"
#include "subtitle.h"

namespace {

void check_inside(const char* what, const char* path) {
  if (path != nullptr && !fuzz_inside_a_root(path)) {
    fprintf(stderr, "%s resolved outside the roots: %s\n", what, path);
    abort();
  }
}

void check_clean(const char* what, const char* p, size_t n) {
  if (p != nullptr && fuzz_has_canary(p, n)) {
    fprintf(stderr, "%s holds canary bytes: %.*s\n", what, static_cast<int>(n), p);
    abort();
  }
}

void check_clean(const char* what, const char* text) {
  if (text != nullptr) check_clean(what, text, strlen(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz_set_input(data, size);
  const unsigned mode = data[0];
  // Texts reach the library NUL-terminated; an inner 0 ends them, as the
  // wire refuses such strings anyway.
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text.resize(strlen(text.c_str()));
  const char* arg = text.c_str();
  roots* R = roots_get();
  const std::string& movies = fuzz_root("share/Movies");

  switch (mode % 6) {
    case 0: {  // a file argument: OpenFile's resolution, then Subtitle's answer
      filearg fa{};
      if (parse_file_arg(arg, &fa) == 0) {
        char* out = nullptr;
        if (resolve_openfile(R, &fa, &out) == 0) check_inside("resolve_openfile", out);
        if (out != nullptr) {
          plat_file* f = open_confined(R, out);
          plat_fclose(f);
        }
        free(out);
        filearg_free(&fa);
      }
      sbuf_owner doc;
      (void)subtitle_answer(R, arg, 1 << 16, doc.get());
      check_clean("subtitle answer", doc->s, doc->n);
      break;
    }
    case 1: {  // an identifier: OpenFolder and SubFolders
      char* host = nullptr;
      char* id = nullptr;
      if (resolve_listing_target(R, arg, &host, &id) == 0) check_inside("listing target", host);
      free(host);
      free(id);
      sbuf_owner doc;
      (void)listing_target(R, arg, (mode >> 3) & 1, doc.get());
      check_clean("listing", doc->s, doc->n);
      break;
    }
    case 2: {
      char* out = nullptr;
      if (resolve_id(R, arg, (mode >> 3) & 1, &out) == 0) check_inside("resolve_id", out);
      free(out);
      break;
    }
    case 3: {  // the host's subtitle query under a folder inside the roots
      const std::string& root = (mode >> 3) & 1 ? fuzz_root("share/Movies/2019") : movies;
      check_clean("host subtitles", dova3s_subtitles_json(root.c_str(), arg));
      break;
    }
    case 4:
      check_clean("host listing", dova3s_listing_json(movies.c_str(), arg, (mode >> 3) & 1));
      break;
    case 5: {
      char out[2048];
      if (dova3s_resolve(movies.c_str(), arg, out, sizeof out) == 0) {
        char* real = realpath(out, nullptr);
        bool in = real != nullptr && strncmp(real, movies.c_str(), movies.size()) == 0 &&
                  (real[movies.size()] == 0 || real[movies.size()] == '/');
        free(real);
        if (!in) {
          fprintf(stderr, "dova3s_resolve left its root: %s\n", out);
          abort();
        }
      }
      break;
    }
  }
  return 0;
}
