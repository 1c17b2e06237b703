/*
 * Checks what base64_put appends to an sbuf: the padding for each remainder of three, both ends of
 * the alphabet, and what the buffer still holds when growth fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "alloc_fail.h"
#include "sbuf.h"

namespace {

std::string b64(const std::string& in, const std::string& before = "") {
  sbuf_owner b;
  EXPECT_EQ(0, sb_puts(b.get(), before.c_str()));
  EXPECT_EQ(0, base64_put(b.get(), reinterpret_cast<const unsigned char*>(in.data()), in.size()));
  return sb_text(b.get());
}

}  // namespace

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(want, b64(in));
    EXPECT_EQ(std::string("[") + want, b64(in, "["));  // appends after what is there
  }
}

TEST(Base64, HighBitsUseTheLastAlphabetCharacters) {
  // The bits 111110 111111 1111(00) are 62, 63 and 60, so "+", "/" and "8", then one pad.
  EXPECT_EQ("+/8=", b64("\xfb\xff"));
  EXPECT_EQ("////", b64("\xff\xff\xff"));
  EXPECT_EQ("AAAA", b64(std::string(3, '\0')));
  // Every byte value once: the length and alphabet of the whole text.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string out = b64(all);
  // 85 full groups of three give 340 characters and the leftover byte 0xFF gives "/w==", so 344.
  EXPECT_EQ(344u, out.size());
  EXPECT_EQ("AAECAwQF", out.substr(0, 8));
  EXPECT_EQ("+/w==", out.substr(339));
  EXPECT_EQ(
      std::string::npos,
      out.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="));
}

TEST(Base64, AFailedGrowthLeavesTheBufferAsItWas) {
  sbuf_owner b;
  ASSERT_EQ(0, sb_puts(b.get(), "[x"));
  std::string big(3000, 'a');
  // Set up only after the first append, so that one can allocate; 3000 bytes then need 4000
  // characters, which forces the buffer to grow.
  ReallocFailsFrom fail(1024);
  EXPECT_EQ(-1,
            base64_put(b.get(), reinterpret_cast<const unsigned char*>(big.data()), big.size()));
  EXPECT_EQ("[x", std::string(sb_text(b.get())));
  EXPECT_EQ(2u, b->n);
}
