// Big-endian packing for the wire; any alignment.
#include "text.h"

// Fills from the last byte back, taking the low eight bits each time: 0x01020304 is stored as 01
// 02 03 04.
void be32_put(unsigned char* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}

void be64_put(unsigned char* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}

uint32_t be32_get(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}

uint64_t be64_get(const unsigned char* p) {
  uint64_t v = 0;
  // The first byte read ends up highest.
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
