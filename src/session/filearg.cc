// The JSON file argument of OpenFile and Subtitle: four optional strings
// copied out of one strict parse. The only JSON parsing in the library.
#include "filearg.h"

#include <stdlib.h>
#include <string.h>
#include <yyjson.h>

#include "text.h"

// The first member with exactly this key, when it is a string; a later
// duplicate never counts, even when the first is not a string.
static char* member_copy(yyjson_val* obj, const char* key) {
  const char* v = yyjson_get_str(yyjson_obj_get(obj, key));
  return v != nullptr ? x_strdup(v) : nullptr;  // out of memory: as if absent
}

int parse_file_arg(const char* json, filearg* fa) {
  size_t len = strlen(json);
  // Flags 0: strict standard JSON, no comments, BOM or invalid UTF-8.
  yyjson_doc* doc = yyjson_read(json, len, 0);
  fa->fullname = fa->folder = fa->name = fa->filetype = nullptr;
  if (doc == nullptr) return -1;
  // A root that is not an object yields no members (yyjson_obj_get answers
  // null), so it ends up refused below like an object without a name.
  yyjson_val* root = yyjson_doc_get_root(doc);
  fa->fullname = member_copy(root, "FullName");
  fa->folder = member_copy(root, "Folder");
  fa->name = member_copy(root, "Name");
  fa->filetype = member_copy(root, "FileType");
  yyjson_doc_free(doc);
  if (fa->fullname != nullptr || fa->name != nullptr) return 0;
  filearg_free(fa);
  return -1;
}

void filearg_free(filearg* fa) {
  free(fa->fullname);
  free(fa->folder);
  free(fa->name);
  free(fa->filetype);
  fa->fullname = fa->folder = fa->name = fa->filetype = nullptr;
}
