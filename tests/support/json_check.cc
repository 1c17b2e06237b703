/*
 * Validates JSON with yyjson and builds, by plain concatenation, the text that tests compare
 * listings and subtitle arrays with. The record builders each make one object, and in_dir_order
 * joins such objects into an array.
 */
#include "json_check.h"

#include <yyjson.h>

bool parses_as_json(const std::string& text) {
  // Flags 0 is yyjson's strict mode. A document that was read must be freed here.
  yyjson_doc* doc = yyjson_read(text.data(), text.size(), 0);
  if (doc == nullptr) return false;
  yyjson_doc_free(doc);
  return true;
}

#include "fixture.h"
#include "sbuf.h"

std::string folder_rec(const std::string& name, const std::string& full, bool has) {
  return "{\"Name\":\"" + name + "\",\"FullName\":\"" + full +
         "\",\"HasSubFolder\":" + (has ? "true" : "false") + "}";
}

std::string file_rec(const std::string& name, const std::string& ct, const std::string& type,
                     const std::string& folder, const std::string& full) {
  return "{\"Name\":\"" + name + "\",\"ContentType\":\"" + ct + "\",\"FileType\":\"" + type +
         "\",\"Folder\":\"" + folder + "\",\"FullName\":\"" + full + "\"}";
}

std::string base64_of(const std::string& s) {
  sbuf_owner b;
  base64_put(b.get(), reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return sb_text(b.get());
}

std::string subtitle_rec(const std::string& json_name, const std::string& content) {
  return "{\"Name\":\"" + json_name + "\",\"Base64\":\"" + base64_of(content) + "\"}";
}

// Walks the real folder, not the map, since a map sorts its keys. If the folder yields b, x, a and
// recs holds a and b, the result is [b's record,a's record]; x is skipped.
std::string in_dir_order(const std::string& dir, const std::map<std::string, std::string>& recs) {
  std::string out = "[";
  for (const std::string& n : dir_entries(dir)) {
    auto it = recs.find(n);
    if (it == recs.end()) continue;
    // The opening bracket is one character, so a longer text means a record is already there.
    if (out.size() > 1) out += ",";
    out += it->second;
  }
  return out + "]";
}
