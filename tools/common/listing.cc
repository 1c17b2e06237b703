#include "common/listing.h"

#include <stdlib.h>
#include <yyjson.h>

#include <algorithm>

namespace {

std::string quoted(const std::string& s) { return "\"" + shown_text(s) + "\""; }

// The records of doc's array whose FullName is not in drop, written anew.
std::string without(const std::string& doc, const std::vector<std::string>& drop) {
  yyjson_doc* d = yyjson_read(doc.data(), doc.size(), 0);
  std::string out = "[";
  yyjson_val* arr = d ? yyjson_doc_get_root(d) : nullptr;
  size_t i, n;
  yyjson_val* v;
  yyjson_arr_foreach(arr, i, n, v) {
    const char* fn = yyjson_get_str(yyjson_obj_get(v, "FullName"));
    if (fn != nullptr && std::find(drop.begin(), drop.end(), fn) != drop.end()) continue;
    size_t len = 0;
    char* text = yyjson_val_write(v, 0, &len);
    if (text == nullptr) continue;
    out += (out.size() > 1 ? "," : "") + std::string(text, len);
    free(text);
  }
  yyjson_doc_free(d);
  return out + "]";
}

// What a listing that came back empty stands for: an empty folder (true),
// a file (its record into *file), or nothing by that name (false, *why).
bool classify_empty(client_conn& c, const std::string& id, file_record* file, bool* is_file,
                    std::string* why) {
  *is_file = false;
  size_t slash = id.rfind('/');
  std::string parent = slash == std::string::npos ? "" : id.substr(0, slash);
  listing up;
  client_err e = parent.empty() ? list_roots(c, &up) : c.sub_folders(parent, &up.dirs);
  if (e.ok() && !parent.empty()) e = c.open_folder(parent, &up.files);
  if (!e.ok()) {
    *why =
        "it lists nothing, and the folder above it cannot be listed to tell an empty folder "
        "from none: " +
        e.message;
    return false;
  }
  for (const folder_record& d : up.dirs)
    if (d.full_name == id) return true;
  for (file_record& f : up.files) {
    if (f.full_name == id) {
      *file = std::move(f);
      *is_file = true;
      return true;
    }
  }
  *why = "no folder or file " + quoted(id) + " on " + c.peer() + " (ls " +
         (parent.empty() ? std::string("") : shown_text(parent) + " ") + "shows what is there)";
  return false;
}

}  // namespace

// Folders gives every root as a folder record; a file root is one that holds
// nothing and that Files names by its root name. Files lists every file of
// every folder root as well, so it is asked only when some root could be a
// file.
client_err list_roots(client_conn& c, listing* r) {
  client_err e = c.folders(&r->dirs, &r->ddoc);
  if (!e.ok()) return e;
  bool maybe_file = false;
  for (const folder_record& d : r->dirs) maybe_file |= !d.has_sub;
  if (!maybe_file) return {};
  std::vector<file_record> all;
  if (!(e = c.files(&all)).ok()) return e;
  std::vector<std::string> file_roots;
  std::string fdoc;
  for (file_record& f : all) {
    auto it = std::find_if(r->dirs.begin(), r->dirs.end(), [&](const folder_record& d) {
      return !d.has_sub && d.full_name == f.full_name;
    });
    if (it == r->dirs.end()) continue;
    r->dirs.erase(it);
    file_roots.push_back(f.full_name);
    fdoc += (fdoc.empty() ? "" : ",") + f.json;
    r->files.push_back(std::move(f));
  }
  if (file_roots.empty()) return {};
  r->ddoc = without(r->ddoc, file_roots);
  r->fdoc = "[" + fdoc + "]";
  return {};
}

client_err list_folder(client_conn& c, const std::string& id, listing* r, std::string* missing) {
  client_err e = c.sub_folders(id, &r->dirs, &r->ddoc);
  if (e.ok()) e = c.open_folder(id, &r->files, &r->fdoc);
  if (!e.ok() || !r->dirs.empty() || !r->files.empty()) return e;
  file_record f;
  bool is_file = false;
  if (!classify_empty(c, id, &f, &is_file, missing)) return {};
  if (is_file) {
    r->fdoc = "[" + f.json + "]";
    r->files.push_back(std::move(f));
  }
  return {};
}
