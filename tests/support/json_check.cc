#include "json_check.h"

#include <yyjson.h>

bool parses_as_json(const std::string& text) {
  yyjson_doc* doc = yyjson_read(text.data(), text.size(), 0);
  if (doc == nullptr) return false;
  yyjson_doc_free(doc);
  return true;
}
