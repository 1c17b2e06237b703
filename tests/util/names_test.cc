/*
 * Pins down the helpers that judge a name by its extension, take its stem, copy it and check its
 * UTF-8. The table tests put each input in the trace, so a failure names its case. Output areas
 * are kept small or names long on purpose, to show where text is cut.
 */
#include <gtest/gtest.h>

#include <string>

#include "text.h"

TEST(Names, ContentTypeIsAudioOnlyForAudioExtensions) {
  struct Case {
    const char* name;
    const char* want;
  };
  // Only the text after the last dot counts: "a.mp3.part" ends in "part" and "mp3" has no dot, so
  // both get "video", the answer for whatever is not known as audio.
  const Case kCases[] = {
      {"song.MP3", "audio"}, {"song.Opus", "audio"},  {"a.flac", "audio"}, {"a.wav", "audio"},
      {"song.m4b", "video"}, {"clip.mkv", "video"},   {"README", "video"}, {"photo.jpg", "video"},
      {"mp3", "video"},      {"a.mp3.part", "video"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    char out[16];
    EXPECT_EQ(0, content_type_for(c.name, out, sizeof out));
    EXPECT_STREQ(c.want, out);
  }
  // Four bytes hold three letters and the terminator, so "audio" is cut to "aud" and not written
  // past the area.
  char small[4];
  content_type_for("x.mp3", small, sizeof small);
  EXPECT_STREQ("aud", small);
}

TEST(Names, SubtitleExtensionMatchesWholeSuffixFoldingAsciiOnly) {
  struct Case {
    const char* name;
    int want;
  };
  const Case kCases[] = {
      {"Film.SRT", 1}, {"Film.sRt", 1}, {"a.b.SsA", 1},  {".srt", 1},         {"x.rt", 1},
      {"x.style", 1},  {"x.json", 1},   {"x.xml", 1},    {"Film.srt.bak", 0}, {"srt", 0},
      {"Film.", 0},    {"a.srt ", 0},   {"x.styles", 0}, {"x.SR\xc5\xa4", 0},  // only A-Z fold
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, is_subtitle_ext(c.name));
  }
}

TEST(Names, StemIsTheTextBeforeTheLastDotCutToTheArea) {
  struct Case {
    std::string name;
    std::string want;
  };
  const Case kCases[] = {
      {"Movie.2019.mkv", "Movie.2019"},
      {"Movie", "Movie"},
      {".hidden", ""},
      {"a.", "a"},
      {std::string(600, 'n'), std::string(511, 'n')},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    char out[512];
    // stem_of returns out itself; 512 bytes hold 511 of the 600 letters and the terminator.
    EXPECT_EQ(out, stem_of(c.name.c_str(), out, sizeof out));
    EXPECT_EQ(c.want, out);
  }
}

TEST(Names, StrdupToleratesNull) {
  EXPECT_EQ(nullptr, x_strdup(nullptr));
  // An empty string gives a non-null copy, so it stays distinct from null.
  heap_str e(x_strdup(""));
  ASSERT_TRUE(e);
  EXPECT_STREQ("", e.get());
}

TEST(Names, Utf8IsCheckedAsStrictParsersDo) {
  // prefix_in_4 counts bytes, not characters, and stops before the first sequence that is broken
  // or would pass the fourth byte.
  const struct {
    const char* s;
    int valid;
    size_t prefix_in_4;  // utf8_prefix(s, 4)
  } cases[] = {
      {"", 1, 0},
      {"abcdef", 1, 4},
      {"a\xc3\xa9", 1, 3},
      {"\xf0\x9f\x8e\xac", 1, 4},      // U+1F3AC
      {"a\xf0\x9f\x8e\xac", 1, 1},     // does not fit whole
      {"\xf4\x8f\xbf\xbf", 1, 4},      // U+10FFFF, the last
      {"\xf4\x90\x80\x80", 0, 0},      // above it
      {"\xe9t\xe9", 0, 0},             // Latin-1
      {"ab\xe2\x82", 0, 2},            // cut sequence
      {"\xc0\xaf", 0, 0},              // overlong '/'
      {"\xe0\x80\xaf", 0, 0},          // overlong, three bytes
      {"\xed\xa0\x80", 0, 0},          // surrogate
      {"\xed\x9f\xbf", 1, 3},          // U+D7FF, just below them
      {"\x80", 0, 0},                  // lone continuation byte
      {"\xf8\x88\x80\x80\x80", 0, 0},  // five-byte form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(c.valid, utf8_valid(c.s));
    EXPECT_EQ(c.prefix_in_4, utf8_prefix(c.s, 4));
  }
}
