/*
 * Checks the byte layout of the protocol's numbers and frames. Values are written into plain byte
 * buffers and then either read back or compared with literal bytes, so an error made alike in
 * writer and reader still shows. Action words exist in both byte orders, while lengths and offsets
 * are big-endian.
 */
#include <gtest/gtest.h>

#include <string>

#include "proto.h"

TEST(Codec, BigEndianRoundTripsAtAnyAlignment) {
  unsigned char b[13] = {};
  be32_put(b + 1, 1);
  // The length is passed explicitly because the text begins with zero bytes, which would otherwise
  // end it at once.
  EXPECT_EQ(std::string("\0\0\0\1", 4), std::string(reinterpret_cast<char*>(b + 1), 4));
  be32_put(b + 1, 258);
  EXPECT_EQ(std::string("\0\0\1\2", 4), std::string(reinterpret_cast<char*>(b + 1), 4));
  const unsigned char v256[8] = {0, 0, 0, 0, 0, 0, 1, 0};
  EXPECT_EQ(256u, be64_get(v256));
  for (uint64_t v : {0ull, 1ull, 0x0102030405060708ull, ~0ull, 1ull << 63}) {
    be64_put(b + 3, v);
    EXPECT_EQ(v, be64_get(b + 3));
    EXPECT_EQ(static_cast<unsigned char>(v >> 56), b[3]);
  }
  // The top bit is set, so a reader that went through a signed type and widened it wrongly would
  // show here.
  be32_put(b + 5, 0xF80C0000u);
  EXPECT_EQ(0xF80C0000u, be32_get(b + 5));
}

// The codes as the wire carries them: the one place they are spelled out
// as numbers, so a wrong constant cannot hide behind its own name.
TEST(Codec, ActionWordsInBothOrdersAndTheirNames) {
  struct Case {
    int32_t code;
    int32_t wire;
    const char* name;
  };
  const Case kCases[] = {
      {ACT_END, 0, "End"},
      {ACT_SIZE, 1, "Size"},
      {ACT_READ, 2, "Read"},
      {ACT_FILES, 3, "Files"},
      {ACT_OPENFILE, 4, "OpenFile"},
      {ACT_FOLDERS, 5, "Folders"},
      {ACT_OPENFOLDER, 6, "OpenFolder"},
      {ACT_SEEK, 7, "Seek"},
      {ACT_SUBTITLE, 8, "Subtitle"},
      {ACT_SUBFOLDERS, 9, "SubFolders"},
      {ACT_SEEKREAD, 10, "SeekRead"},
      {ACT_HANDSHAKE, 3320, "HandShake"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.wire, c.code);
    EXPECT_STREQ(c.name, proto_action_name(c.code));
    for (bool little : {false, true}) {
      unsigned char b[PROTO_WORD];
      proto_action_put(b, c.code, little);
      // The reader takes the order through a pointer: 1 means big-endian and 2 little-endian.
      int order = little ? 2 : 1;
      EXPECT_EQ(c.code, proto_action_get(b, &order));
    }
  }
  EXPECT_STREQ("Unknown", proto_action_name(11));
  EXPECT_STREQ("Unknown", proto_action_name(-3320));
}

TEST(Codec, FramesAreTheBytesOfTheWire) {
  unsigned char head[PROTO_WORD];
  proto_string_head(head, 0x01020304u);
  EXPECT_EQ(std::string("\1\2\3\4", 4), std::string(reinterpret_cast<char*>(head), 4));
  unsigned char act[PROTO_WORD];
  proto_action_put(act, ACT_HANDSHAKE, true);
  // 3320 is 0x0CF8, so little-endian order puts f8 first, then 0c and two zeros.
  EXPECT_EQ(std::string("\xf8\x0c\0\0", 4), std::string(reinterpret_cast<char*>(act), 4));
  unsigned char sr[PROTO_SEEKREAD];
  proto_seekread_put(sr, 0x10000u, 0x0102030405060708ull);
  // The four-byte number comes first, 0x10000 as 00 01 00 00, followed by the eight-byte one.
  EXPECT_EQ(std::string("\0\1\0\0\1\2\3\4\5\6\7\x08", 12),
            std::string(reinterpret_cast<char*>(sr), 12));
}
