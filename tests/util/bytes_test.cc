/*
 * Checks that the 32-bit and 64-bit helpers store the highest byte first and read the same value
 * back from odd offsets.
 */
#include <gtest/gtest.h>

#include <string>

#include "text.h"

TEST(Bytes, BigEndianRoundTripsAtAnyAlignment) {
  unsigned char b[13] = {};
  be32_put(b + 1, 1);
  EXPECT_EQ(std::string("\0\0\0\1", 4), std::string(reinterpret_cast<char*>(b + 1), 4));
  // 258 is 0x0102, so a swapped byte order would show here.
  be32_put(b + 1, 258);
  EXPECT_EQ(std::string("\0\0\1\2", 4), std::string(reinterpret_cast<char*>(b + 1), 4));
  const unsigned char v256[8] = {0, 0, 0, 0, 0, 0, 1, 0};
  EXPECT_EQ(256u, be64_get(v256));
  for (uint64_t v : {0ull, 1ull, 0x0102030405060708ull, ~0ull, 1ull << 63}) {
    be64_put(b + 3, v);
    EXPECT_EQ(v, be64_get(b + 3));
    EXPECT_EQ(static_cast<unsigned char>(v >> 56), b[3]);
  }
  be32_put(b + 5, 0xF80C0000u);
  EXPECT_EQ(0xF80C0000u, be32_get(b + 5));
}
