/*
 * Exercises the growable text buffer and the JSON string writer that appends to it. A buffer goes
 * through sb_init before its first append and sb_free at the end. The tests read the text by its
 * length n, since it may hold zero bytes, and check separately that a terminator follows it.
 */
#include "sbuf.h"

#include <gtest/gtest.h>

#include <string>

namespace {
// s is null until something is allocated, and a std::string must not be built from null.
std::string text(const sbuf& b) { return std::string(b.s ? b.s : "", b.n); }
}  // namespace

TEST(Sbuf, CapacityDoublesFrom256AndKeepsRoomForTheTerminator) {
  struct Case {
    size_t first;  // bytes of the first append
    size_t cap;
  };
  // Even an empty first append allocates. 255 bytes and a terminator would fill 256 exactly, yet
  // the capacity goes to 512, so sb_putn asks for at least one byte more than that.
  for (Case c : {Case{0, 256}, Case{254, 256}, Case{255, 512}, Case{511, 1024}, Case{1000, 1024}}) {
    SCOPED_TRACE(c.first);
    sbuf b;
    sb_init(&b);
    std::string s(c.first, 'x');
    ASSERT_EQ(0, sb_putn(&b, s.data(), s.size()));
    EXPECT_EQ(c.cap, b.cap);
    EXPECT_EQ(c.first, b.n);
    EXPECT_EQ(0, b.s[b.n]);
    sb_free(&b);
    EXPECT_EQ(nullptr, b.s);
    EXPECT_EQ(0u, b.n + b.cap);
  }

  sbuf b;
  sb_init(&b);
  std::string s(254, 'y');
  ASSERT_EQ(0, sb_putn(&b, s.data(), s.size()));
  ASSERT_EQ(0, sb_putc(&b, 'z'));  // n 255: still fits in 256
  EXPECT_EQ(256u, b.cap);
  ASSERT_EQ(0, sb_putc(&b, 'z'));
  EXPECT_EQ(512u, b.cap);
  EXPECT_EQ(s + "zz", text(b));
  sb_free(&b);
}

TEST(Sbuf, GrowthIsLinearOverManyAppends) {
  sbuf b;
  sb_init(&b);
  int reallocs = 0;
  size_t cap = 0;
  for (int i = 0; i < 1000000; ++i) {
    ASSERT_EQ(0, sb_putc(&b, 'a'));
    if (b.cap != cap) ++reallocs, cap = b.cap;
  }
  // The capacities from 2^8 to 2^20 are 13 steps, and the last holds the million bytes; growing by
  // a fixed 256 would take thousands.
  EXPECT_LE(reallocs, 14);  // 256 .. 2^20+: doubling, not a step per append
  sb_free(&b);
}

TEST(Sbuf, NullAndResetKeepStorageRules) {
  sbuf b;
  sb_init(&b);
  EXPECT_EQ(0, sb_puts(&b, nullptr));
  EXPECT_EQ(nullptr, b.s);  // never allocated
  sb_reset(&b);
  EXPECT_EQ(nullptr, b.s);
  ASSERT_EQ(0, sb_puts(&b, "hello"));
  size_t cap = b.cap;
  // Reset drops the length but keeps the storage for reuse, and ends the text at once so that s
  // reads as empty.
  sb_reset(&b);
  EXPECT_EQ(0u, b.n);
  EXPECT_EQ(cap, b.cap);
  EXPECT_STREQ("", b.s);
  ASSERT_EQ(0, sb_putn(&b, "a\0b", 3));  // counted runs keep zero bytes
  EXPECT_EQ(std::string("a\0b", 3), text(b));
  sb_free(&b);
}

TEST(Sbuf, PrintfGivesTheSameTextThroughStackAndHeap) {
  for (size_t len : {0u, 1u, 255u, 256u, 5000u}) {
    SCOPED_TRACE(len);
    std::string want(len, 'q');
    sbuf b;
    sb_init(&b);
    ASSERT_EQ(0, sb_puts(&b, "<"));
    ASSERT_EQ(0, sb_printf(&b, "%s%d", want.c_str(), 7));
    EXPECT_EQ("<" + want + "7", text(b));
    sb_free(&b);
  }
}

TEST(Json, EscapesExactlyQuoteBackslashAndControlBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"\x01", "\"\\u0001\""},
      {"\x0b", "\"\\u000b\""},
      {"\x1b", "\"\\u001b\""},
      {"\x1f", "\"\\u001f\""},
      {"/\x7f", "\"/\x7f\""},
      {"caf\xc3\xa9 \xff", "\"caf\xc3\xa9 \xff\""},  // high bytes pass unchecked
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    sbuf b;
    sb_init(&b);
    ASSERT_EQ(0, json_put_string(&b, c.in.c_str()));
    EXPECT_EQ(c.want, text(b));
    sb_free(&b);
  }
  sbuf b;
  sb_init(&b);
  ASSERT_EQ(0, json_put_string(&b, nullptr));
  EXPECT_EQ("\"\"", text(b));
  sb_free(&b);
}

TEST(Json, EveryControlByteBecomesAValidEscape) {
  // Starts at 1 because a zero byte would end the input string.
  for (int c = 1; c < 0x20; ++c) {
    SCOPED_TRACE(c);
    char in[2] = {static_cast<char>(c), 0};
    sbuf b;
    sb_init(&b);
    ASSERT_EQ(0, json_put_string(&b, in));
    std::string out = text(b);
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ('\\', out[1]);
    for (char ch : out) EXPECT_GE(static_cast<unsigned char>(ch), 0x20);
    if (out.size() == 8) {
      char want[8];
      snprintf(want, sizeof want, "\\u%04x", c);
      EXPECT_EQ(want, out.substr(1, 6));
    } else {
      EXPECT_EQ(4u, out.size());  // one of the five short escapes
    }
    sb_free(&b);
  }
}
