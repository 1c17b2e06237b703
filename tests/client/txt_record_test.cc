/*
 * Builds TXT record data by hand and checks what the parser recovers from it, be it well formed,
 * damaged or cut short. rdata packs strings into wire form and parse runs the parser over the
 * bytes. One test compares version and platform against a table, where -1 stands for no usable
 * version; the other tries each prefix of a good record.
 */
#include "txt_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// The strings as they travel: each behind its one-byte length.
std::string rdata(const std::vector<std::string>& strings) {
  std::string r;
  for (const std::string& s : strings) {
    // The length is a single byte, so a string here must stay within 255 bytes; the longest in the
    // table, "platform=" and 200 letters, has 209.
    r += static_cast<char>(s.size());
    r += s;
  }
  return r;
}

txt_info parse(const std::string& r) {
  txt_info t;
  t.version = 99;  // what the parser must overwrite
  parse_txt_record(reinterpret_cast<const uint8_t*>(r.data()), r.size(), &t);
  return t;
}

}  // namespace

TEST(TxtRecord, HostileRecordsGiveWhatCanBeRead) {
  struct Case {
    const char* what;
    std::string rdata;
    int version;
    std::optional<std::string> platform;  // none: not given
  };
  // Platform text is held to 63 bytes without splitting a character: 62 letters and a two-byte é
  // make 64, so the whole é goes and 62 remain. Bytes that are not valid UTF-8 become one question
  // mark each, while a C1 control, though two bytes long, becomes a single one.
  const Case kCases[] = {
      {"a server's own", rdata({"txtvers=1", "v=3", "platform=den-tv"}), 3, "den-tv"},
      {"no txtvers, keys without case", rdata({"V=3", "Platform=x"}), 3, "x"},
      {"empty record", "", -1, {}},
      {"a lone zero length", std::string(1, '\0'), -1, {}},
      {"missing keys", rdata({"txtvers=1"}), -1, {}},
      {"version not a number", rdata({"v=three", "platform=x"}), -1, "x"},
      {"version with a sign", rdata({"v=-3"}), -1, {}},
      {"version too long to be one", rdata({"v=99999999999999999999"}), -1, {}},
      {"version empty", rdata({"v="}), -1, {}},
      {"a key alone is a flag", rdata({"v", "platform"}), -1, {}},
      {"no key", rdata({"=3", "v=3"}), 3, {}},
      {"the first of a key counts", rdata({"v=3", "v=4", "platform=a", "platform=b"}), 3, "a"},
      {"another txtvers is not ours", rdata({"txtvers=2", "v=3", "platform=x"}), -1, {}},
      {"another txtvers after the keys", rdata({"v=3", "txtvers=x"}), -1, {}},
      {"a string past the end keeps what came before",
       rdata({"v=3"}) + std::string("\xff") + "platform=x",
       3,
       {}},
      {"overlong platform is cut", rdata({"platform=" + std::string(200, 'p')}), -1,
       std::string(63, 'p')},
      {"cut at a whole character", rdata({"platform=" + std::string(62, 'a') + "\xc3\xa9"}), -1,
       std::string(62, 'a')},
      {"bytes that are not UTF-8", rdata({"platform=a\xff\xc3(\xed\xa0\x80z"}), -1,
       "a?"
       "?(???z"},
      {"controls, C1 and a NUL", rdata({std::string("platform=a\x1b[2J\xc2\x9b\0b", 18)}), -1,
       "a?[2J??b"},
      {"UTF-8 kept", rdata({"platform=T\xc3\xa9l\xc3\xa9 \xe2\x9c\x93"}), -1,
       "T\xc3\xa9l\xc3\xa9 \xe2\x9c\x93"},
      {"an empty platform is given", rdata({"platform="}), -1, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    txt_info t = parse(c.rdata);
    EXPECT_EQ(c.version, t.version);
    // An empty platform counts as given, so presence is checked apart from the text.
    EXPECT_EQ(c.platform.has_value(), t.has_platform);
    if (c.platform) {
      EXPECT_EQ(*c.platform, t.platform);
    }
  }
}

TEST(TxtRecord, EveryCutOfARecordIsSafe) {
  // Each prefix of a real record ends a string somewhere inside it.
  const std::string r = rdata({"txtvers=1", "v=3", "platform=T\xc3\xa9l\xc3\xa9"});
  // The record is 30 bytes long, and n runs from 0 up to and including 30.
  for (size_t n = 0; n <= r.size(); ++n) {
    SCOPED_TRACE(n);
    txt_info t;
    parse_txt_record(reinterpret_cast<const uint8_t*>(r.data()), n, &t);
    EXPECT_TRUE(t.version == -1 || t.version == 3);
    // The platform is the last string, so any shorter prefix leaves its length byte promising more
    // than is there, or loses it altogether, and no partial name may be reported.
    EXPECT_EQ(n == r.size(), t.has_platform);
  }
}
