// The Range header as players and browsers send it, and as they get it wrong.
#include <gtest/gtest.h>

#include "web/range.h"

namespace {

constexpr auto W = byte_range::whole;
constexpr auto P = byte_range::part;
constexpr auto U = byte_range::unsatisfiable;

struct Case {
  const char* header;  // null: no Range
  uint64_t size;
  byte_range::kind_t kind;
  uint64_t first, last;
};

const Case kCases[] = {
    {nullptr, 100, W, 0, 0},
    {"bytes=0-0", 100, P, 0, 0},
    {"bytes=0-99", 100, P, 0, 99},
    {"bytes=10-", 100, P, 10, 99},
    {"bytes=10-1000", 100, P, 10, 99},  // past the end: cut to it
    {"bytes=99-", 100, P, 99, 99},
    {"bytes=-1", 100, P, 99, 99},
    {"bytes=-100", 100, P, 0, 99},
    {"bytes=-500", 100, P, 0, 99},      // a suffix longer than the file is all of it
    {" bytes = 5 - 6 ", 100, W, 0, 0},  // blanks inside a number pair are not the form
    {"bytes= 5-6", 100, P, 5, 6},
    {"bytes=100-", 100, U, 0, 0},
    {"bytes=100-200", 100, U, 0, 0},
    {"bytes=-0", 100, U, 0, 0},
    {"bytes=0-", 0, U, 0, 0},  // nothing of an empty file can be sent
    {"bytes=-5", 0, U, 0, 0},
    // Large files: offsets past 4 GiB and at the edge of 64 bits.
    {"bytes=4294967296-4294967300", 5000000000ull, P, 4294967296ull, 4294967300ull},
    {"bytes=4999999999-", 5000000000ull, P, 4999999999ull, 4999999999ull},
    {"bytes=0-18446744073709551615", 10, P, 0, 9},
    {"bytes=18446744073709551616-", 10, W, 0, 0},  // overflow: not a number
    // Answered with the whole file: several ranges, other units, nonsense.
    {"bytes=0-1,5-6", 100, W, 0, 0},
    {"bytes=0-1, 5-6", 100, W, 0, 0},
    {"items=0-1", 100, W, 0, 0},
    {"bytes=5-4", 100, W, 0, 0},
    {"bytes=", 100, W, 0, 0},
    {"bytes=-", 100, W, 0, 0},
    {"bytes=a-b", 100, W, 0, 0},
    {"bytes=1-2x", 100, W, 0, 0},
    {"bytes=--1", 100, W, 0, 0},
    {"bytes 0-1", 100, W, 0, 0},
    {"", 100, W, 0, 0},
};

}  // namespace

TEST(WebRange, EachFormGivesTheBytesAPlayerExpects) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.header ? c.header : "(none)") + " of " + std::to_string(c.size));
    byte_range r = parse_range(c.header, c.size);
    EXPECT_EQ(c.kind, r.kind);
    if (c.kind == P) {
      EXPECT_EQ(c.first, r.first);
      EXPECT_EQ(c.last, r.last);
      EXPECT_LT(r.last, c.size);
    }
  }
}
