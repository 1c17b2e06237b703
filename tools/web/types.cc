/*
 * Maps file names to content types through two constant tables, one for media and one for the
 * page's own files. Both lookups go through by_ext and fall back to "application/octet-stream", so
 * callers never get null. The strings returned are literals and need no freeing.
 */
#include "types.h"

#include <string.h>
#include <strings.h>

namespace {

struct ext_type {
  const char* ext;
  const char* type;
};

const ext_type kMedia[] = {
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"wmv", "video/x-ms-wmv"},
    {"flv", "video/x-flv"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"ts", "video/mp2t"},
    {"m2ts", "video/mp2t"},
    {"3gp", "video/3gpp"},
    {"ogv", "video/ogg"},
    {"mp3", "audio/mpeg"},
    {"flac", "audio/flac"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"wav", "audio/wav"},
    {"wma", "audio/x-ms-wma"},
    {"mka", "audio/x-matroska"},
    {"srt", "application/x-subrip"},
    {"vtt", "text/vtt"},
    {"ass", "text/x-ssa"},
    {"ssa", "text/x-ssa"},
    {"sub", "text/plain"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
};

const ext_type kPage[] = {
    {"html", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"ico", "image/x-icon"},
    {"txt", "text/plain; charset=utf-8"},
};

template <size_t N>
const char* by_ext(const ext_type (&table)[N], const std::string& name) {
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory, so "a.b/film" has no extension.
  if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return nullptr;
  const char* ext = name.c_str() + dot + 1;
  // N is deduced from the table, so adding a row needs no count; the first matching row wins.
  for (const ext_type& e : table)
    if (strcasecmp(e.ext, ext) == 0) return e.type;
  return nullptr;
}

}  // namespace

const char* media_type(const std::string& name) {
  const char* t = by_ext(kMedia, name);
  return t != nullptr ? t : "application/octet-stream";
}

// type must not be null. Subtitles and images in kMedia give false, as does the fallback type.
bool playable_type(const char* type) {
  return strncmp(type, "video/", 6) == 0 || strncmp(type, "audio/", 6) == 0;
}

std::vector<const char*> media_types() {
  std::vector<const char*> out;
  for (const ext_type& e : kMedia) {
    bool seen = false;
    // Compares the text, since equal literals need not share an address: "mp4" and "m4v" give
    // "video/mp4" once.
    for (const char* t : out) seen |= strcmp(t, e.type) == 0;
    if (!seen) out.push_back(e.type);
  }
  return out;
}

// Kept apart from media_type, which has no row for "js" or "css".
const char* page_type(const std::string& name) {
  const char* t = by_ext(kPage, name);
  return t != nullptr ? t : "application/octet-stream";
}
