// The server's JSON documents, read strictly: a reply that is not what the
// protocol says is reported, never guessed at.
#include <limits.h>
#include <stdio.h>
#include <yyjson.h>

#include <memory>
#include <utility>

#include "client.h"

namespace {

// Lets a unique_ptr free the yyjson document. Each yyjson_val taken from it points into its
// memory, so the doc_ptr must live until the last value has been copied out; the parsers below
// hold it in a local for that long.
struct doc_deleter {
  void operator()(yyjson_doc* d) const { yyjson_doc_free(d); }
};
using doc_ptr = std::unique_ptr<yyjson_doc, doc_deleter>;

client_err bad(std::string why) { return client_error(client_fault::protocol, std::move(why)); }

// With flags 0 yyjson parses a copy of its own and leaves text as it was, which is what permits
// the const_cast. On failure *out is not touched.
client_err parse(const std::string& text, doc_ptr* out) {
  yyjson_read_err err;
  // Strict: no comments, no trailing commas, no NaN, valid UTF-8.
  yyjson_doc* d = yyjson_read_opts(const_cast<char*>(text.data()), text.size(), 0, nullptr, &err);
  if (d == nullptr) {
    char m[160];
    snprintf(m, sizeof m, "not valid JSON (%s at byte %zu)", err.msg ? err.msg : "error",
             static_cast<size_t>(err.pos));
    return bad(m);
  }
  out->reset(d);
  return {};
}

// *arr points into *doc, so the caller has to keep the document for as long as it uses the array.
// After a failure *arr may be unset or a root of another type.
client_err array_of(const std::string& text, doc_ptr* doc, yyjson_val** arr) {
  client_err e = parse(text, doc);
  if (!e.ok()) return e;
  *arr = yyjson_doc_get_root(doc->get());
  if (!yyjson_is_arr(*arr)) return bad("not a JSON array");
  return {};
}

// A string member; absent is allowed only when !required.
bool str_member(yyjson_val* obj, const char* key, bool required, std::string* out) {
  yyjson_val* v = yyjson_obj_get(obj, key);
  if (v == nullptr) return !required;
  // A JSON null is a member that is present, so {"Platform":null} is refused here even where the
  // member may be absent.
  if (!yyjson_is_str(v)) return false;
  out->assign(yyjson_get_str(v), yyjson_get_len(v));
  return true;
}

client_err record_fault(size_t i, const char* what) {
  char m[160];
  snprintf(m, sizeof m, "record %zu %s", i + 1, what);
  return bad(m);
}

// Each element of arr, which must be an object, made a record by
// fill(i, element, &rec); out is written only when all of them are.
template <class Rec, class F>
client_err each_record(yyjson_val* arr, std::vector<Rec>* out, F&& fill) {
  std::vector<Rec> recs;
  size_t i, n;
  yyjson_val* v;
  yyjson_arr_foreach(arr, i, n, v) {
    if (!yyjson_is_obj(v)) return record_fault(i, "is not an object");
    Rec r;
    client_err e = fill(i, v, &r);
    if (!e.ok()) return e;
    recs.push_back(std::move(r));
  }
  *out = std::move(recs);
  return {};
}

// Where each element of a top-level array starts and ends in text, which
// yyjson has already accepted: a scan that only tracks strings and depth.
std::vector<std::pair<size_t, size_t>> element_spans(const std::string& text) {
  // Spans are half open: [{"a":1}, {"b":2}] gives (1,8) and (10,17). The first '[' is the root's
  // own, since only white space can come before it in an accepted array.
  std::vector<std::pair<size_t, size_t>> spans;
  size_t i = text.find('[');
  if (i == std::string::npos) return spans;
  ++i;
  int depth = 0;
  bool in_str = false;
  size_t start = std::string::npos;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (in_str) {
      // The character after a backslash is skipped, so the quote in \" does not end the string.
      // Brackets and commas inside strings never reach the depth count.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_str = false;
      continue;
    }
    // Set once per element, at its first character; it stays put through nested commas and
    // brackets until the element ends at depth 0.
    if (start == std::string::npos && !is_space(c) && c != ',' && c != ']') start = i;
    if (c == '"') {
      in_str = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || (c == ']' && depth > 0)) {
      // A ']' at depth 0 does not come here: it closes the top-level array and ends the last
      // element below.
      --depth;
    } else if ((c == ',' || c == ']') && depth == 0) {
      // Still npos for an empty array, which so yields no span, matching yyjson's count of 0.
      if (start != std::string::npos) {
        size_t end = i;
        while (end > start && is_space(text[end - 1])) --end;
        spans.emplace_back(start, end);
      }
      start = std::string::npos;
      if (c == ']') break;
    }
  }
  return spans;
}

}  // namespace

client_err parse_handshake(const std::string& text, handshake_info* out) {
  doc_ptr doc;
  client_err e = parse(text, &doc);
  if (!e.ok()) return e;
  yyjson_val* root = yyjson_doc_get_root(doc.get());
  if (!yyjson_is_obj(root)) return bad("not a JSON object");
  yyjson_val* ver = yyjson_obj_get(root, "Version");
  // A number written 1.0 is a real to yyjson and is refused, as is an absent member.
  if (!yyjson_is_int(ver)) return bad("no integer \"Version\"");
  // A number the int cannot hold must not wrap into a version we speak.
  const bool in_range =
      yyjson_is_uint(ver) ? yyjson_get_uint(ver) <= INT_MAX : yyjson_get_sint(ver) >= INT_MIN;
  // Without this check 4294967297 would become 1 in a 32-bit int.
  if (!in_range) return bad("a \"Version\" out of range");
  handshake_info hi;
  hi.version = static_cast<int>(yyjson_get_sint(ver));
  if (!str_member(root, "Platform", false, &hi.platform)) return bad("\"Platform\" is not a text");
  hi.json = text;
  *out = std::move(hi);
  return {};
}

client_err parse_folder_records(const std::string& text, std::vector<folder_record>* out) {
  doc_ptr doc;
  yyjson_val* arr = nullptr;
  client_err e = array_of(text, &doc, &arr);
  if (!e.ok()) return e;
  return each_record(arr, out, [](size_t i, yyjson_val* v, folder_record* r) -> client_err {
    if (!str_member(v, "Name", true, &r->name) || !str_member(v, "FullName", true, &r->full_name))
      return record_fault(i, "lacks a text \"Name\" or \"FullName\"");
    yyjson_val* hs = yyjson_obj_get(v, "HasSubFolder");
    // Absent means false, but a null or a 0 is a fault.
    if (hs != nullptr && !yyjson_is_bool(hs))
      return record_fault(i, "has a \"HasSubFolder\" that is not true or false");
    r->has_sub = hs != nullptr && yyjson_get_bool(hs);
    return {};
  });
}

client_err parse_file_records(const std::string& text, std::vector<file_record>* out) {
  doc_ptr doc;
  yyjson_val* arr = nullptr;
  client_err e = array_of(text, &doc, &arr);
  if (!e.ok()) return e;
  std::vector<std::pair<size_t, size_t>> spans = element_spans(text);
  // Equal counts also keep spans[i] below within bounds, since i runs over the elements yyjson
  // found.
  if (spans.size() != yyjson_arr_size(arr)) return bad("records cannot be told apart");
  return each_record(arr, out, [&](size_t i, yyjson_val* v, file_record* r) -> client_err {
    if (!str_member(v, "Name", true, &r->name) || !str_member(v, "FullName", true, &r->full_name))
      return record_fault(i, "lacks a text \"Name\" or \"FullName\"");
    if (!str_member(v, "ContentType", false, &r->content_type) ||
        !str_member(v, "FileType", false, &r->file_type) ||
        !str_member(v, "Folder", false, &r->folder))
      return record_fault(i, "has a member that should be a text and is not");
    // The record's own bytes, not a rewritten form, so members that have no field here are kept
    // too; open_file and subtitles send this text back as their argument.
    r->json = text.substr(spans[i].first, spans[i].second - spans[i].first);
    return {};
  });
}

client_err parse_subtitles(const std::string& text, std::vector<subtitle_file>* out) {
  doc_ptr doc;
  yyjson_val* arr = nullptr;
  client_err e = array_of(text, &doc, &arr);
  if (!e.ok()) return e;
  return each_record(arr, out, [](size_t i, yyjson_val* v, subtitle_file* s) -> client_err {
    std::string b64;
    if (!str_member(v, "Name", true, &s->name) || !str_member(v, "Base64", true, &b64))
      return record_fault(i, "lacks a text \"Name\" or \"Base64\"");
    // One text that does not decode fails the whole answer, and each_record then leaves out as it
    // was.
    if (!base64_decode(b64.data(), b64.size(), &s->data))
      return record_fault(i, "holds a \"Base64\" text that is not valid Base64");
    return {};
  });
}
