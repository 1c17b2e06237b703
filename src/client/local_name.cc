// Names from a server become local file names only through here: a hostile
// or careless server must not make the client write outside its folder.
#include "client.h"

bool safe_local_name(const std::string& name, std::string* out) {
  if (name.empty() || name == "." || name == "..") return false;
  std::string s;
  s.reserve(name.size());
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f)
      s += '_';
    else
      s += static_cast<char>(c);
  }
  if (s[0] == '.') s[0] = '_';  // no hidden files, and never ".."
  // One path component on common file systems; cut on a UTF-8 boundary.
  if (s.size() > 255) {
    size_t cut = 255;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
  }
  *out = std::move(s);
  return true;
}
