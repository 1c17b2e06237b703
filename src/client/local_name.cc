// Names from a server become local file names only through here: a hostile
// or careless server must not make the client write outside its folder.
#include "client.h"

namespace {

// U+0080 to U+009F in UTF-8: terminals act on these as on C0 controls
// (U+009B starts an escape sequence).
bool c1_at(const std::string& s, size_t i) {
  return static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() &&
         static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

// Each control byte, and each C1 control (two bytes), as one `with`.
std::string controls_as(const std::string& name, char with, bool slashes) {
  std::string s;
  s.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c1_at(name, i)) {
      s += with;
      ++i;
    } else if (c < 0x20 || c == 0x7f || (slashes && (c == '/' || c == '\\'))) {
      s += with;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

}  // namespace

bool safe_local_name(const std::string& name, std::string* out) {
  if (name.empty() || name == "." || name == "..") return false;
  std::string s = controls_as(name, '_', true);
  if (s[0] == '.') s[0] = '_';  // no hidden files, and never ".."
  // One path component on common file systems, with room for ".part";
  // cut on a UTF-8 boundary.
  if (s.size() > kLocalNameMax) {
    size_t cut = kLocalNameMax;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
  }
  *out = std::move(s);
  return true;
}

std::string shown_text(const std::string& s) { return controls_as(s, '?', false); }
