/*
 * Checks the two functions that make text from a server fit for local use: safe_local_name for
 * file names, shown_text for the terminal.
 */
#include <gtest/gtest.h>

#include <string>

#include "client.h"

TEST(SafeLocalName, NamesFromTheServerStayOneHarmlessComponent) {
  struct Case {
    const char* in;
    const char* want;  // null: refused
  };
  // A leading dot and each separator or control character become '_', so "../x" gives "_._x". A
  // two-byte control such as U+009B becomes a single '_'.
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
      {"csi\xc2\x9b"
       "2J",
       "csi_2J"},  // U+009B
      {"nel\xc2\x85"
       "end",
       "nel_end"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},  // U+00A0 is no control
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
  EXPECT_EQ(250u, out.size());
  EXPECT_EQ(0, name.compare(0, out.size(), out));
  // The limit is 250 bytes: 125 two-byte characters fill it exactly, but after the "x" only 124
  // fit, giving 1 + 248 = 249.
  ASSERT_TRUE(safe_local_name("x" + name, &out));
  EXPECT_EQ(249u, out.size());  // not inside a character
  // Room for ".part" beside the name.
  ASSERT_TRUE(safe_local_name(std::string(400, 'a'), &out));
  EXPECT_LE(out.size() + 5, 255u);
}

TEST(ShownText, ControlCharactersNeverReachTheTerminal) {
  // Here each control becomes '?', while slashes stay, as this text is only displayed.
  EXPECT_EQ("a?b?c?d/e\\f", shown_text("a\x1b"
                                       "b\x7f"
                                       "c\xc2\x9b"
                                       "d/e\\f"));
  EXPECT_EQ("\xc3\xa9t\xc3\xa9", shown_text("\xc3\xa9t\xc3\xa9"));
}
