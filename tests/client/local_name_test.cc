#include <gtest/gtest.h>

#include <string>

#include "client.h"

TEST(SafeLocalName, NamesFromTheServerStayOneHarmlessComponent) {
  struct Case {
    const char* in;
    const char* want;  // null: refused
  };
  const Case kCases[] = {
      {"Film.mkv", "Film.mkv"},
      {"Ünïcode ✓.srt", "Ünïcode ✓.srt"},
      {"../x", "_._x"},
      {"/etc/x", "_etc_x"},
      {"a/b", "a_b"},
      {"a\\b", "a_b"},
      {".hidden", "_hidden"},
      {"..", nullptr},
      {".", nullptr},
      {"", nullptr},
      {"line\nbreak", "line_break"},
      {"tab\tand\x7f", "tab_and_"},
      {"...", "_.."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    std::string out = "kept";
    EXPECT_EQ(c.want != nullptr, safe_local_name(c.in, &out));
    EXPECT_EQ(c.want ? c.want : "kept", out);
  }
}

TEST(SafeLocalName, LongNamesAreCutToOneComponentOnACharacterBoundary) {
  std::string name;
  for (int i = 0; i < 200; ++i) name += "é";  // two bytes each
  std::string out;
  ASSERT_TRUE(safe_local_name(name, &out));
  EXPECT_EQ(254u, out.size());
  EXPECT_EQ(0, name.compare(0, out.size(), out));
}
