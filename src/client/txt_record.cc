// The browse side's reading of a TXT record.
#include "txt_record.h"

#include <string.h>
#include <strings.h>

#include "text.h"

namespace {

// A decimal number of at most 9 digits, or -1.
int small_number(const uint8_t* p, size_t n) {
  if (n == 0 || n > 9) return -1;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

bool key_is(const uint8_t* p, size_t klen, const char* key) {
  return klen == strlen(key) && strncasecmp(reinterpret_cast<const char*>(p), key, klen) == 0;
}

}  // namespace

std::string clean_text(const uint8_t* p, size_t n, size_t max) {
  std::string in(reinterpret_cast<const char*>(p), n);
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    size_t len = 1;
    std::string piece = "?";
    if (c >= 0x20 && c < 0x7f) {
      piece.assign(1, static_cast<char>(c));
    } else if (c >= 0xc2 && c <= 0xf4) {
      len = c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
      // utf8_valid reads up to a NUL, so a NUL inside the record stops it.
      std::string ch = in.substr(i, len);
      if (ch.size() == len && ch.find('\0') == std::string::npos && utf8_valid(ch.c_str())) {
        // C1 controls are two bytes: c2 80..9f.
        if (!(c == 0xc2 && static_cast<unsigned char>(ch[1]) < 0xa0)) piece = ch;
      } else {
        len = 1;
      }
    }
    if (out.size() + piece.size() > max) break;
    out += piece;
    i += len;
  }
  return out;
}

void parse_txt_record(const uint8_t* rdata, size_t n, txt_info* out) {
  *out = txt_info{};
  txt_info got;
  bool seen_txtvers = false, seen_v = false;
  size_t at = 0;
  while (at < n) {
    const size_t len = rdata[at++];
    if (len > n - at) break;
    const uint8_t* s = rdata + at;
    at += len;
    const uint8_t* eq = static_cast<const uint8_t*>(memchr(s, '=', len));
    // A key alone is a boolean flag, and a string starting "=" has no key:
    // neither says anything here.
    if (eq == nullptr || eq == s) continue;
    const size_t klen = static_cast<size_t>(eq - s);
    const uint8_t* val = eq + 1;
    const size_t vlen = len - klen - 1;
    if (key_is(s, klen, "txtvers")) {
      if (seen_txtvers) continue;
      seen_txtvers = true;
      if (small_number(val, vlen) != 1) return;
    } else if (key_is(s, klen, "v")) {
      if (seen_v) continue;
      seen_v = true;
      got.version = small_number(val, vlen);
    } else if (key_is(s, klen, "platform")) {
      if (got.has_platform) continue;
      got.has_platform = true;
      got.platform = clean_text(val, vlen, kTxtPlatformMax);
    }
  }
  *out = std::move(got);
}
