/*
 * Converts SubRip subtitles to WebVTT in memory. The text is first brought to UTF-8 and split into
 * lines, then srt_to_vtt walks blocks separated by blank lines, rewriting each timing line through
 * timing and each text line through cue_text. A block without a usable timing line is skipped and
 * the rest still converts, so there is no failure result; input with no cues gives just the
 * header.
 */
#include "srt_vtt.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "text.h"

namespace {

// Handles code points up to 0xffff, enough for from_cp1252, whose largest is 0xfffd. For example
// 0x20ac becomes the bytes e2 82 ac.
void put_utf8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xc0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    *out += static_cast<char>(0xe0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

std::string from_cp1252(const std::string& s) {
  // 0x80..0x9f; 0 where the code page leaves a hole (kept as U+FFFD).
  static const uint16_t k80[32] = {0x20ac, 0,      0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021,
                                   0x02c6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017d, 0,
                                   0,      0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014,
                                   0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0,      0x017e, 0x0178};
  std::string out;
  for (unsigned char b : s) {
    uint32_t c = b;
    if (b >= 0x80 && b < 0xa0) c = k80[b - 0x80] != 0 ? k80[b - 0x80] : 0xfffd;
    put_utf8(c, &out);
  }
  return out;
}

// CR LF, a lone CR and a lone LF each end one line. Empty lines are kept because they separate
// blocks; a last line without a break is kept too.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> v;
  std::string cur;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      v.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) v.push_back(std::move(cur));
  return v;
}

bool blank(const std::string& l) { return l.find_first_not_of(" \t") == std::string::npos; }

// "H:MM:SS,mmm" (or with "."; fewer digits of milliseconds allowed) at *p.
bool timestamp(const char** p, std::string* out) {
  const char* s = *p;
  while (*s == ' ' || *s == '\t') ++s;
  unsigned long h = 0, m = 0, sec = 0, ms = 0;
  int digits = 0;
  if (*s < '0' || *s > '9') return false;
  // The limit of six digits bounds h; a seventh is left in place and fails the colon test that
  // follows.
  for (; *s >= '0' && *s <= '9' && digits < 6; ++s, ++digits) h = h * 10 + (*s - '0');
  if (*s++ != ':') return false;
  for (digits = 0; *s >= '0' && *s <= '9' && digits < 2; ++s, ++digits) m = m * 10 + (*s - '0');
  if (digits == 0 || *s++ != ':') return false;
  for (digits = 0; *s >= '0' && *s <= '9' && digits < 2; ++s, ++digits) sec = sec * 10 + (*s - '0');
  if (digits == 0 || m > 59 || sec > 59) return false;
  if (*s == ',' || *s == '.') {
    ++s;
    int scale = 100;
    // The first three digits weigh 100, 10 and 1, so ",5" is 500 ms and ",05" is 50 ms. Further
    // digits are consumed but not counted, which leaves *p after the number.
    for (digits = 0; *s >= '0' && *s <= '9'; ++s, ++digits)
      if (digits < 3) ms += static_cast<unsigned long>((*s - '0') * scale), scale /= 10;
  }
  char buf[40];
  snprintf(buf, sizeof buf, "%02lu:%02lu:%02lu.%03lu", h, m, sec, ms);
  *out = buf;
  *p = s;
  return true;
}

bool timing(const std::string& line, std::string* out) {
  const char* p = line.c_str();
  std::string a, b;
  if (!timestamp(&p, &a)) return false;
  while (*p == ' ' || *p == '\t') ++p;
  if (strncmp(p, "-->", 3) != 0) return false;
  p += 3;
  if (!timestamp(&p, &b)) return false;
  // Whatever follows (SubRip's X1:... box) has no meaning here.
  *out = a + " --> " + b;
  return true;
}

// One line of cue text: the markup WebVTT shares kept, the rest dropped.
// The next '>' and '}' are looked up only once passed, and a tag is copied
// only when it can be a kept one, so a line of a million '<' stays linear.
std::string cue_text(const std::string& l) {
  static const char* const kKeep[] = {"b", "i", "u", "/b", "/i", "/u"};
  auto lower = [](char t) { return static_cast<char>(t >= 'A' && t <= 'Z' ? t + 32 : t); };
  std::string out;
  size_t gt = 0, brace = 0;
  for (size_t i = 0; i < l.size(); ++i) {
    char c = l[i];
    if (c == '<') {
      // A position still ahead of i is reused, and npos is final, since no later '<' can find a
      // '>' either.
      if (gt != std::string::npos && gt <= i) gt = l.find('>', i);
      if (gt != std::string::npos) {
        size_t len = gt - i - 1;
        std::string tag = len <= 2 ? l.substr(i + 1, len) : "";
        for (char& t : tag) t = lower(t);
        bool known = false;
        for (const char* k : kKeep) known |= tag == k;
        char first = len > 0 ? lower(l[i + 1]) : '\0';
        // A letter or slash after '<' marks a tag: <font color=red> vanishes while its text stays,
        // and <B> comes out as <b>. In "1 < 2 > 0" a blank follows, so the '<' is escaped as text.
        bool markup = first == '/' || (first >= 'a' && first <= 'z');
        if (known) out += "<" + tag + ">";
        if (known || markup) {
          i = gt;
          continue;
        }
      }
      out += "&lt;";
    } else if (c == '{' && i + 1 < l.size() && l[i + 1] == '\\') {
      // Drops override blocks such as {\an8} up to the closing brace; with none ahead, the brace
      // is kept as plain text.
      if (brace != std::string::npos && brace <= i) brace = l.find('}', i);
      if (brace == std::string::npos) {
        out += c;
        continue;
      }
      i = brace;
    } else if (c == '>') {
      // Escaping '>' also keeps a "-->" in the text from being read as a timing line.
      out += "&gt;";
    } else if (c == '&') {
      out += "&amp;";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string srt_to_vtt(const std::string& srt) {
  std::string text = srt;
  if (text.compare(0, 3, "\xef\xbb\xbf") == 0) text.erase(0, 3);
  // utf8_valid stops at a NUL: such a text is not taken as UTF-8 either.
  if (text.find('\0') != std::string::npos || !utf8_valid(text.c_str())) text = from_cp1252(text);
  std::vector<std::string> lines = lines_of(text);
  std::string out = "WEBVTT\n";
  for (size_t i = 0; i < lines.size();) {
    if (blank(lines[i])) {
      ++i;
      continue;
    }
    // A block: its number (optional), its timing line, its text.
    size_t j = i;
    std::string times;
    // When the first line isn't a timing, it is taken as the cue number, whatever it holds, and
    // the next line is tried. A blank next line belongs to no block, so j stays put.
    if (!timing(lines[j], &times) && j + 1 < lines.size() && !blank(lines[j + 1])) ++j;
    // Parses the line at j again, because j may have moved. On failure i runs to the next blank
    // line; it advances by at least one, as lines[i] is not blank here, so the outer loop ends.
    if (!timing(lines[j], &times)) {
      while (i < lines.size() && !blank(lines[i])) ++i;
      continue;
    }
    out += "\n" + times + "\n";
    for (i = j + 1; i < lines.size() && !blank(lines[i]); ++i) out += cue_text(lines[i]) + "\n";
  }
  return out;
}
