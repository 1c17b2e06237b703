/*
 * Calls the exported frame functions directly, with no server or socket, and compares the caller's
 * buffer byte for byte. Buffers are filled with 0xAA first, so a stray write or an unwanted zero
 * shows. Failures are checked through both the return value and the last error record, which a
 * successful call must leave as it was.
 */
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "dova3s/dova3s.h"
#include "fresh_state.h"

namespace {

using Bytes = std::vector<unsigned char>;

}  // namespace

using Frames = FreshTest;

TEST_F(Frames, ReadBytesCopiesTheSourceThenPadsWithZeros) {
  const unsigned char src[] = {1, 2, 3, 4, 5, 6, 7};
  struct Case {
    const unsigned char* src;
    int srclen;
    unsigned count;
    Bytes want;
  };
  const Case cases[] = {
      {src, 3, 5, {1, 2, 3, 0, 0}}, {src, 7, 4, {1, 2, 3, 4}},  // a longer source is cut to count
      {src, 5, 5, {1, 2, 3, 4, 5}}, {nullptr, 5, 3, {0, 0, 0}},
      {src, -2, 3, {0, 0, 0}},      {src, 0, 2, {0, 0}},
  };
  // A null source or a negative srclen counts as an empty source, not as an error: the whole block
  // is then zeros and the call still returns count.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "srclen " << c.srclen << " count " << c.count);
    // Two bytes more than the call is told about, to catch writes past the end.
    Bytes out(c.count + 2, 0xAA);
    EXPECT_EQ(
        static_cast<int>(c.count),
        dova3s_frame_read_bytes(c.src, c.srclen, c.count, out.data(), static_cast<int>(c.count)));
    Bytes want = c.want;
    want.push_back(0xAA);  // nothing written past count
    want.push_back(0xAA);
    EXPECT_EQ(want, out);
  }
}

TEST_F(Frames, ReadBytesBoundsAndTheirMessages) {
  ASSERT_EQ(0, dova3s_config("max_read", "1024"));
  Bytes out(2048, 0xAA);
  unsigned char* o = out.data();
  struct Case {
    unsigned count;
    unsigned char* out;
    int outlen;
    int want;
    const char* msg;  // null: success, nothing recorded
  };
  // The limit is set to 1024, so counts 1024 and 1025 sit on either side of it. In the last row
  // both checks would fail, and -1 rather than -6 shows that outlen is tested first.
  const Case cases[] = {
      {0, o, 0, 0, nullptr},  // nothing asked, nothing needed
      {10, o, 10, 10, nullptr},     {10, o, 9, -1, "outlen"},       {0, nullptr, 10, -1, "outlen"},
      {5, o, -1, -1, "outlen"},     {1024, o, 2048, 1024, nullptr},  // exactly max_read
      {1025, o, 2048, -6, "count"}, {1025, o, 1024, -1, "outlen"},   // size before limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count << " outlen " << c.outlen);
    dova3s_config("max_read", "1024");
    // Several rows also expect -1, so the code alone could not tell a new record from this one;
    // the message can.
    dova3s_config("no_such_key", "");  // a known earlier record: -1 "unknown key"
    // Needed in each round, since an earlier successful row has already overwritten the start with
    // zeros.
    std::fill(out.begin(), out.end(), 0xAA);
    EXPECT_EQ(c.want, dova3s_frame_read_bytes(nullptr, 0, c.count, c.out, c.outlen));
    if (c.msg) {
      EXPECT_EQ(c.want, dova3s_last_code());
      EXPECT_STREQ(c.msg, dova3s_last_error());
      EXPECT_EQ(0xAA, out[0]);  // the destination is not written on failure
    } else {
      EXPECT_STREQ("unknown key", dova3s_last_error());
    }
  }
}

TEST_F(Frames, SeekReadWritesCountThenPositionBigEndian) {
  // The frame takes 12 bytes, 4 for the count and 8 for the position; the last two must keep their
  // 0xAA. Position 256 is 0x100, hence the 1, 0 at the end of the frame.
  unsigned char out[14];
  memset(out, 0xAA, sizeof out);
  ASSERT_EQ(12, dova3s_frame_seekread(1, 256, out, 12));
  const unsigned char want[] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0xAA, 0xAA};
  EXPECT_EQ(0, memcmp(want, out, sizeof out));

  // A count above INT32_MAX is written unchanged, and eight different position bytes reveal any
  // swap. A larger outlen still returns 12, the bytes written.
  ASSERT_EQ(12, dova3s_frame_seekread(0xFFFFFFFEu, 0x0102030405060708ULL, out, 14));
  const unsigned char want2[] = {0xFF, 0xFF, 0xFF, 0xFE, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(0, memcmp(want2, out, 12));

  memset(out, 0xAA, sizeof out);
  EXPECT_EQ(-1, dova3s_frame_seekread(1, 2, out, 11));
  EXPECT_EQ(-1, dova3s_last_code());
  EXPECT_STREQ("outlen", dova3s_last_error());
  EXPECT_EQ(0xAA, out[0]);
  EXPECT_EQ(-1, dova3s_frame_seekread(1, 2, nullptr, 12));

  // Success leaves the earlier failure in place.
  EXPECT_EQ(12, dova3s_frame_seekread(1, 2, out, 12));
  EXPECT_EQ(-1, dova3s_last_code());
  EXPECT_STREQ("outlen", dova3s_last_error());
}

TEST_F(Frames, ActionNames) {
  // Besides the known codes, the table tries the neighbours of both ranges (-1, 11, 3319, 3321)
  // and the lowest int, which must give a name too rather than null.
  const std::pair<int, const char*> cases[] = {
      {0, "End"},
      {1, "Size"},
      {2, "Read"},
      {3, "Files"},
      {4, "OpenFile"},
      {5, "Folders"},
      {6, "OpenFolder"},
      {7, "Seek"},
      {8, "Subtitle"},
      {9, "SubFolders"},
      {10, "SeekRead"},
      {3320, "HandShake"},
      {-1, "Unknown"},
      {11, "Unknown"},
      {3319, "Unknown"},
      {3321, "Unknown"},
      {INT32_MIN, "Unknown"},
  };
  for (const auto& [code, name] : cases) {
    SCOPED_TRACE(code);
    EXPECT_STREQ(name, dova3s_frame_action_name(code));
  }
}
