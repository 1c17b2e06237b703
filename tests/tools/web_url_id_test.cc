// Identifiers out of URLs, and back: every refused form stays away from the
// server, and every identifier a listing gives comes back as it was.
#include <gtest/gtest.h>

#include <string>

#include "web/url_id.h"

namespace {

struct Case {
  const char* raw;
  const char* want;  // null: refused
};

const Case kPath[] = {
    {"Movies/Film.mkv", "Movies/Film.mkv"},
    {"Movies/Film%20(2019).mkv", "Movies/Film (2019).mkv"},
    {"Movies/a+b.mp4", "Movies/a+b.mp4"},  // "+" is itself in a path
    {"M/%22q%22%27.mp4", "M/\"q\"'.mp4"},
    {"M/%5Cback.mp4", "M/\\back.mp4"},  // a backslash inside a name: the server's to judge
    {"M/x..y", "M/x..y"},
    {"M/...", "M/..."},
    {"%C3%A9t%C3%A9/%E6%98%A0.mkv", "\xc3\xa9t\xc3\xa9/\xe6\x98\xa0.mkv"},
    {"M/%3Cimg%20src%3Dx%3E.mp4", "M/<img src=x>.mp4"},
    {"Root", "Root"},
    {"M/%2e%2e", nullptr},
    {"M/..", nullptr},
    {"../etc/passwd", nullptr},
    {"M/./x", nullptr},
    {"M/a%5C..%5Cb", nullptr},  // ".." between backslashes
    {"M/..%5Cb", nullptr},
    {"M/a%2Fb", nullptr},  // an encoded "/" would make two parts one name
    {"M/a%2f..%2fb", nullptr},
    {"M//x", nullptr},
    {"M/", nullptr},
    {"/M", nullptr},
    {"", nullptr},
    {"M/a%00.mp4", nullptr},
    {"M/a%ff.mp4", nullptr},      // not UTF-8
    {"M/%C0%AE%C0%AE", nullptr},  // overlong "..": not UTF-8 either
    {"M/%ED%A0%80", nullptr},     // a surrogate
    {"M/%", nullptr},
    {"M/%4", nullptr},
    {"M/%zz", nullptr},
};

const Case kQuery[] = {
    {"Movies%2F2019", "Movies/2019"},
    {"Movies/2019", "Movies/2019"},
    {"My+Films", "My Films"},
    {"a%2Bb", "a+b"},
    {"M%2F..", nullptr},
    {"M%2F.%2Fx", nullptr},
    {"M%00", nullptr},
    {"", nullptr},
};

}  // namespace

TEST(WebUrlId, PathsDecodeOrAreRefused) {
  for (const Case& c : kPath) {
    SCOPED_TRACE(c.raw);
    std::string id = "untouched", why;
    bool ok = id_from_path(c.raw, &id, &why);
    EXPECT_EQ(c.want != nullptr, ok) << id;
    if (c.want != nullptr) {
      EXPECT_EQ(c.want, id);
    } else {
      EXPECT_EQ("untouched", id);
      EXPECT_FALSE(why.empty());
    }
  }
}

TEST(WebUrlId, QueriesDecodeOrAreRefused) {
  for (const Case& c : kQuery) {
    SCOPED_TRACE(c.raw);
    std::string id, why;
    bool ok = id_from_query(c.raw, &id, &why);
    EXPECT_EQ(c.want != nullptr, ok);
    if (ok) {
      EXPECT_EQ(c.want, id);
    }
  }
}

TEST(WebUrlId, TooLongIsRefused) {
  std::string id, why;
  std::string at_max = "R/" + std::string(kIdentifierMax - 2, 'a');
  EXPECT_TRUE(id_from_path(at_max, &id, &why));
  EXPECT_FALSE(id_from_path(at_max + "a", &id, &why));
  // The limit holds for the decoded text, however it was written.
  std::string enc;
  for (size_t i = 0; i < kIdentifierMax - 2; ++i) enc += "%61";
  EXPECT_TRUE(id_from_path("R/" + enc, &id, &why));
  EXPECT_FALSE(id_from_path("R/" + enc + "%61", &id, &why));
}

TEST(WebUrlId, AnIdentifierComesBackThroughItsUrl) {
  const char* ids[] = {"Movies/Film (2019).mkv", "a/b%20c/100%",     "M/\"'<>&?#=+;", "Root",
                       "M/\xc3\xa9t\xc3\xa9",    "M/back\\slash.mp4"};
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    std::string path = id_to_path(id);
    EXPECT_EQ(std::string::npos, path.find_first_of("?#\"'<> +&;\\")) << path;
    std::string back, why;
    ASSERT_TRUE(id_from_path(path, &back, &why)) << why;
    EXPECT_EQ(id, back);
    ASSERT_TRUE(id_from_query(pct_encode(id), &back, &why)) << why;
    EXPECT_EQ(id, back);
  }
}
