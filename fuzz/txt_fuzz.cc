// A server's TXT record as anyone on the network may send it, through the
// browse side's reader.
//
// Input: the record's bytes as they travel (length-prefixed strings).
//
// Oracle: no sanitizer report; what is read is what a terminal and a JSON
// document may take: a version of -1 or a plain number, a platform text of
// at most 63 bytes of valid UTF-8 without control characters.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "text.h"
#include "txt_record.h"

namespace {

bool shown_safely(const std::string& s) {
  if (s.find('\0') != std::string::npos || !utf8_valid(s.c_str())) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  txt_info t;
  parse_txt_record(data, size, &t);
  if (t.version < -1) abort();
  if (!t.has_platform && !t.platform.empty()) abort();
  if (t.platform.size() > kTxtPlatformMax || !shown_safely(t.platform)) abort();
  // The same cleaning serves names in the listing.
  const std::string whole = clean_text(data, size, size);
  if (whole.size() > size || !shown_safely(whole)) abort();
  return 0;
}
