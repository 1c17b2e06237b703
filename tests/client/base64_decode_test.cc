/*
 * Sends byte strings through base64_put and back through base64_decode, then gives the decoder
 * malformed text, which it must refuse while leaving its output string alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "client.h"
#include "sbuf.h"

namespace {

std::string encode(const std::string& s) {
  sbuf_owner b;
  EXPECT_EQ(0, base64_put(b.get(), reinterpret_cast<const unsigned char*>(s.data()), s.size()));
  return sb_text(b.get());
}

}  // namespace

TEST(Base64Decode, UndoesTheServersEncoderForEveryTailLengthAndByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 0 to 8 meet each remainder modulo 3, and so each padding form, three times; steps of
  // 37 then reach longer inputs.
  for (size_t n = 0; n <= all.size(); n += (n < 8 ? 1 : 37)) {
    std::string in = all.substr(0, n), out = "stale";
    std::string text = encode(in);
    ASSERT_TRUE(base64_decode(text.data(), text.size(), &out)) << n;
    EXPECT_EQ(in, out) << n;
  }
}

TEST(Base64Decode, RefusesWhatTheEncoderNeverWrites) {
  const char* bad[] = {
      "QQ", "QQ=", "Q===", "====", "QQ==QQ==", "QUJD\n", "QU-D", "QU_D", "A=B=", "QUJ "};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    std::string out = "kept";
    EXPECT_FALSE(base64_decode(b, strlen(b), &out));
    EXPECT_EQ("kept", out);
  }
}
