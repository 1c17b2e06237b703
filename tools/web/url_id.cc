/*
 * Turns percent-encoded URL text into checked identifiers and encodes identifiers back into URL
 * text. Both readers decode first and then run the same checks on the decoded bytes, so an escaped
 * dot or NUL is judged like a literal one. The caller's identifier is assigned only after every
 * check has passed; on failure only the message is set.
 */
#include "url_id.h"

#include <stdint.h>

#include "text.h"

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Makes a single pass, so decoded text is not decoded again: "%252F" gives "%2F", not "/".
bool decode(const std::string& raw, bool plus_space, std::string* out, std::string* why) {
  std::string s;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" at the end has size 2, and 0 + 2 < 2 fails. For
      // "%2F", 2 * 16 + 15 gives 47, the slash.
      int h = i + 2 < raw.size() ? hex(raw[i + 1]) : -1;
      int l = h >= 0 ? hex(raw[i + 2]) : -1;
      if (h < 0 || l < 0)
        return *why = "a \"%\" in the address is not followed by two hex digits", false;
      s += static_cast<char>(h * 16 + l);
      i += 2;
    } else if (c == '+' && plus_space) {
      s += ' ';
    } else {
      s += c;
    }
  }
  *out = std::move(s);
  return true;
}

// A dot segment between "/" or "\\" (the server splits at both).
bool has_dot_segment(const std::string& part) {
  size_t start = 0;
  for (size_t i = 0; i <= part.size(); ++i) {
    if (i < part.size() && part[i] != '\\') continue;
    std::string seg = part.substr(start, i - start);
    if (seg == "." || seg == "..") return true;
    start = i + 1;
  }
  return false;
}

bool check(const std::string& id, std::string* why) {
  if (id.empty()) return *why = "no identifier given", false;
  if (id.size() > kIdentifierMax) return *why = "the identifier is too long", false;
  // Must come before the UTF-8 check, which gets a C string and would see only the bytes before a
  // NUL.
  if (id.find('\0') != std::string::npos) return *why = "the identifier holds a NUL byte", false;
  if (!utf8_valid(id.c_str())) return *why = "the identifier is not valid UTF-8", false;
  size_t start = 0;
  // Runs one step past the last byte so that the final part is checked too; "a/" ends in an empty
  // part and is refused.
  for (size_t i = 0; i <= id.size(); ++i) {
    if (i < id.size() && id[i] != '/') continue;
    std::string part = id.substr(start, i - start);
    if (part.empty()) return *why = "the identifier has an empty part", false;
    if (has_dot_segment(part)) return *why = "the identifier has a \".\" or \"..\" part", false;
    start = i + 1;
  }
  return true;
}

}  // namespace

bool id_from_path(const std::string& raw, std::string* id, std::string* why) {
  std::string out;
  // Parts first, then decoding: an encoded "/" would join two parts into one
  // name that no listing gives.
  size_t start = 0;
  for (size_t i = 0; i <= raw.size(); ++i) {
    if (i < raw.size() && raw[i] != '/') continue;
    std::string part;
    if (!decode(raw.substr(start, i - start), false, &part, why)) return false;
    if (part.find('/') != std::string::npos)
      return *why = "a part of the identifier holds an encoded \"/\"", false;
    out += (start == 0 ? "" : "/") + part;
    start = i + 1;
  }
  if (!check(out, why)) return false;
  *id = std::move(out);
  return true;
}

bool id_from_query(const std::string& raw, std::string* id, std::string* why) {
  std::string out;
  // Decoded whole, so "a%2Fb" becomes two parts here, while a path refuses it. A literal plus has
  // to arrive as "%2B".
  if (!decode(raw, true, &out, why) || !check(out, why)) return false;
  *id = std::move(out);
  return true;
}

std::string pct_encode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, since a negative char would make the shift below index outside the digits. Byte 0xC3
  // gives "%C3".
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string id_to_path(const std::string& id) {
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i <= id.size(); ++i) {
    if (i < id.size() && id[i] != '/') continue;
    out += (start == 0 ? "" : "/") + pct_encode(id.substr(start, i - start));
    start = i + 1;
  }
  return out;
}
