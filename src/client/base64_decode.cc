// Base64 back to bytes, refusing anything the server's encoder never writes.
#include "client.h"

namespace {

int value_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool base64_decode(const char* s, size_t n, std::string* out) {
  if (n % 4 != 0) return false;
  // Gathered apart from *out, so a refusal partway leaves the caller's string as it was.
  std::string bytes;
  bytes.reserve(n / 4 * 3);
  for (size_t i = 0; i < n; i += 4) {
    const unsigned char* q = reinterpret_cast<const unsigned char*>(s + i);
    bool last = i + 4 == n;
    // Counts only "=" at the end of the group. In "AB=C" pad stays 0, so value_of meets the "="
    // and refuses it.
    int pad = (q[3] == '=') + (q[3] == '=' && q[2] == '=');
    if (pad > 0 && !last) return false;
    int v[4];
    for (int k = 0; k < 4 - pad; ++k) {
      v[k] = value_of(q[k]);
      if (v[k] < 0) return false;
    }
    bytes += static_cast<char>((v[0] << 2) | (v[1] >> 4));
    // "TWE=" has values 19, 22 and 4: 19<<2 | 22>>4 is 77, then 6<<4 | 4>>2 is 97, giving "Ma".
    if (pad < 2) bytes += static_cast<char>(((v[1] & 15) << 4) | (v[2] >> 2));
    if (pad < 1) bytes += static_cast<char>(((v[2] & 3) << 6) | v[3]);
  }
  *out = std::move(bytes);
  return true;
}
