// Server names as people type them back.
#include <locale.h>
#include <stdio.h>
#include <wctype.h>

#include <string>

#include "client.h"

namespace {

// The C.UTF-8 tables, whatever the process's own locale: a tool run under
// LANG=C still compares "Café" and "CAFÉ" as one name. Null when the
// machine has no such locale: ASCII case alone then.
locale_t utf8_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// The next code point of s at *i; an invalid byte stands for itself above
// the Unicode range, so it matches only the same byte.
uint32_t next_char(const std::string& s, size_t* i) {
  const unsigned char b = static_cast<unsigned char>(s[*i]);
  const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  uint32_t c = len == 1 ? b : len == 2 ? b & 0x1f : len == 3 ? b & 0x0f : b & 0x07;
  bool ok = len > 0 && *i + len <= s.size();
  for (int k = 1; ok && k < len; ++k) {
    const unsigned char t = static_cast<unsigned char>(s[*i + k]);
    ok = (t & 0xc0) == 0x80;
    c = (c << 6) | (t & 0x3f);
  }
  if (!ok) {
    *i += 1;
    return 0x110000u + b;
  }
  *i += static_cast<size_t>(len);
  return c;
}

// Simple case folding: lower of upper maps "ς" and "σ", "µ" and "μ", "ſ"
// and "s" together as folding does; the Turkish dotted and dotless i fold
// to themselves.
uint32_t folded(uint32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  const locale_t loc = utf8_ctype();
  if (loc == static_cast<locale_t>(0) || c >= 0x110000u || c == 0x130 || c == 0x131) return c;
  return static_cast<uint32_t>(towlower_l(towupper_l(static_cast<wint_t>(c), loc), loc));
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool same_service_name(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (folded(next_char(a, &i)) != folded(next_char(b, &j))) return false;
  return i == a.size() && j == b.size();
}

std::string escaped_service_name(const std::string& s) {
  bool any = false;
  for (char c : s) any |= is_control(static_cast<unsigned char>(c));
  if (!any) return s;
  std::string out;
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (is_control(u)) {
      char b[8];
      snprintf(b, sizeof b, "\\x%02x", u);
      out += b;
    } else {
      out += c;
    }
  }
  return out;
}

bool unescaped_service_name(const std::string& s, std::string* out) {
  if (s.find('\\') == std::string::npos) return false;
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      r += s[i];
      continue;
    }
    if (++i == s.size()) return false;
    switch (s[i]) {
      case '\\':
      case '"':
      case '/':
        r += s[i];
        break;
      case 't':
        r += '\t';
        break;
      case 'n':
        r += '\n';
        break;
      case 'r':
        r += '\r';
        break;
      case 'b':
        r += '\b';
        break;
      case 'f':
        r += '\f';
        break;
      case 'x':
      case 'u': {
        // \xHH as the line output writes it, \u00HH as JSON does: a
        // control character, nothing else.
        const size_t digits = s[i] == 'x' ? 2 : 4;
        if (i + digits >= s.size()) return false;
        int v = 0;
        for (size_t k = 1; k <= digits; ++k) {
          const int d = hex_digit(s[i + k]);
          if (d < 0) return false;
          v = v * 16 + d;
        }
        if (!is_control(static_cast<unsigned char>(v)) || v > 0x7f) return false;
        r += static_cast<char>(v);
        i += digits;
        break;
      }
      default:
        return false;
    }
  }
  *out = std::move(r);
  return true;
}

std::string shell_word(const std::string& s) {
  bool plain = !s.empty();
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    plain &= u >= 0x80 || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
             (u >= '0' && u <= '9') ||
             (c != 0 && std::string("-_./:@,+%").find(c) != std::string::npos);
  }
  if (plain) return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
