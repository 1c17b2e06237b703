// SubRip to WebVTT: what a browser's text track needs, from what SubRip
// files hold in the wild.
#include <gtest/gtest.h>

#include <string>

#include "web/srt_vtt.h"

namespace {

// Passes SubRip text through srt_to_vtt and compares the complete WebVTT result, so the header,
// blank lines and escapes count as much as the words. One loop runs the table of small inputs, and
// a second test builds a large input in memory and counts the cues that come out. The conversion
// reports no error: input without a usable cue gives just the WEBVTT line.
struct Case {
  const char* name;
  std::string srt;
  std::string vtt;
};

// The byte order mark is a literal of its own because a hex escape takes in all hex digits that
// follow, so \xbf and the 1 after it would become one escape. Digits after the comma are a
// fraction, not a count: 5 becomes 500 and 75 becomes 750. An override block runs from its opener
// to the first closing brace, while an opener without a closer stays as text. The last row's
// length of 7 keeps the leading NUL and leaves off the final line break.
const Case kCases[] = {
    {"two cues",
     "1\n00:00:01,000 --> 00:00:02,500\nHello\n\n2\n00:00:03,000 --> 00:00:04,000\nTwo\nlines\n",
     "WEBVTT\n\n00:00:01.000 --> 00:00:02.500\nHello\n\n00:00:03.000 --> "
     "00:00:04.000\nTwo\nlines\n"},
    {"CRLF, BOM, no final break",
     "\xef\xbb\xbf"
     "1\r\n00:00:01,000 --> 00:00:02,000\r\nHi",
     "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nHi\n"},
    {"bare CR", "1\r00:00:01,000 --> 00:00:02,000\rHi\r\r",
     "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nHi\n"},
    {"hours past 99, short milliseconds, no number line", "123:04:05,5 --> 123:04:06,75\nLate\n",
     "WEBVTT\n\n123:04:05.500 --> 123:04:06.750\nLate\n"},
    {"a dot before the milliseconds, box coordinates dropped",
     "1\n00:00:01.000 --> 00:00:02.000 X1:10 X2:20 Y1:5 Y2:9\nBox\n",
     "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nBox\n"},
    {"kept and dropped markup",
     "1\n00:00:01,000 --> 00:00:02,000\n<B>bold</B> <i>it</i> <u>u</u>\n<font "
     "color=\"#ff0000\">red</font>{\\an8}top\n",
     "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n<b>bold</b> <i>it</i> <u>u</u>\nredtop\n"},
    {"text that is not markup is escaped",
     "1\n00:00:01,000 --> 00:00:02,000\na < b && c > d --> e\n1 <2\n",
     "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\na &lt; b &amp;&amp; c &gt; d --&gt; e\n1 &lt;2\n"},
    {"stray openers before markup and an unclosed tag",
     "1\n00:00:01,000 --> 00:00:02,000\n<<b>x</b> {\\ y {\\an1}z <</I> <> <Font a>f\n",
     "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n&lt;<b>x</b> z &lt;</i> &lt;&gt; f\n"},
    {"a line of openers with no closer", "1\n00:00:01,000 --> 00:00:02,000\n<<{\\{\\\n",
     "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n&lt;&lt;{\\{\\\n"},
    {"script is not let through as markup",
     "1\n00:00:01,000 --> 00:00:02,000\n<script>alert(1)</script><img src=x onerror=y>\n",
     "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nalert(1)\n"},
    {"a block without a timing line is dropped, the next kept",
     "1\nno time here\nstray\n\n2\n00:00:05,000 --> 00:00:06,000\nKept\n",
     "WEBVTT\n\n00:00:05.000 --> 00:00:06.000\nKept\n"},
    {"bad times", "1\n00:61:00,000 --> 00:62:00,000\nNo\n\n00:00:01,000 -> 00:00:02,000\nNo\n",
     "WEBVTT\n"},
    {"blank lines and spaces between blocks",
     "\n\n  \n1\n00:00:01,000 --> 00:00:02,000\nA\n \n\n\n2\n00:00:03,000 --> 00:00:04,000\nB\n",
     "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nA\n\n00:00:03.000 --> 00:00:04.000\nB\n"},
    {"Windows-1252 text becomes UTF-8",
     "1\n00:00:01,000 --> 00:00:02,000\nCaf\xe9 \x93q\x94 \x80\n",
     "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nCaf\xc3\xa9 \xe2\x80\x9cq\xe2\x80\x9d "
     "\xe2\x82\xac\n"},
    {"UTF-8 text is kept", "1\n00:00:01,000 --> 00:00:02,000\n\xe6\x98\xa0\xe7\x94\xbb \xc3\xa9\n",
     "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n\xe6\x98\xa0\xe7\x94\xbb \xc3\xa9\n"},
    {"empty", "", "WEBVTT\n"},
    {"NUL bytes and garbage", std::string("\x00\x01\xff\n-->\n", 7), "WEBVTT\n"},
};

}  // namespace

TEST(WebSrtVtt, CueTimesAndTextAreKept) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both sides are std::string, so the comparison covers the full length and bytes after a NUL
    // are not lost.
    EXPECT_EQ(c.vtt, srt_to_vtt(c.srt));
  }
}

// A large file converts in one pass (no quadratic step) and keeps every cue.
TEST(WebSrtVtt, ManyCues) {
  std::string srt;
  for (int i = 0; i < 20000; ++i)
    srt += std::to_string(i + 1) + "\n00:00:01,000 --> 00:00:02,000\nline " + std::to_string(i) +
           "\n\n";
  std::string vtt = srt_to_vtt(srt);
  size_t cues = 0;
  // The search goes on from p + 1 after each hit. The cue texts hold no arrow, so the number of
  // hits is the number of timing lines.
  for (size_t p = vtt.find(" --> "); p != std::string::npos; p = vtt.find(" --> ", p + 1)) ++cues;
  EXPECT_EQ(20000u, cues);
  EXPECT_NE(std::string::npos, vtt.find("line 19999\n"));
}
