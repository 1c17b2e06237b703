// Standard Base64 with padding, as one unbroken line.
#include "sbuf.h"

// Indexed by a six-bit value from 0 to 63, so the order of the characters is the encoding itself.
static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_put(sbuf* b, const unsigned char* p, size_t n) {
  // One growth for the whole text rather than one per character.
  size_t out = (n + 2) / 3 * 4;
  // Empty input appends nothing and succeeds.
  if (n > 0 && sb_grow(b, out) != 0) return -1;
  char quad[4];
  size_t i = 0;
  // Each three bytes split into four six-bit values: 4D 61 6E gives 19, 22, 5, 46, written as
  // TWFu.
  for (; i + 3 <= n; i += 3) {
    quad[0] = kAlphabet[p[i] >> 2];
    quad[1] = kAlphabet[((p[i] & 3) << 4) | (p[i + 1] >> 4)];
    quad[2] = kAlphabet[((p[i + 1] & 15) << 2) | (p[i + 2] >> 6)];
    quad[3] = kAlphabet[p[i + 2] & 63];
    if (sb_putn(b, quad, 4) != 0) return -1;
  }
  // One byte left fills two characters, its last two bits padded with zeros: 4D gives TQ==.
  if (n - i == 1) {
    quad[0] = kAlphabet[p[i] >> 2];
    quad[1] = kAlphabet[(p[i] & 3) << 4];
    quad[2] = quad[3] = '=';
    return sb_putn(b, quad, 4);
  }
  // Two bytes left fill three: 4D 61 gives TWE=.
  if (n - i == 2) {
    quad[0] = kAlphabet[p[i] >> 2];
    quad[1] = kAlphabet[((p[i] & 3) << 4) | (p[i + 1] >> 4)];
    quad[2] = kAlphabet[(p[i + 1] & 15) << 2];
    quad[3] = '=';
    return sb_putn(b, quad, 4);
  }
  return 0;
}
