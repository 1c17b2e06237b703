#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "client.h"

namespace {

TEST(ServiceName, CaseFoldsBeyondAscii) {
  struct row {
    const char* a;
    const char* b;
    bool same;
  } rows[] = {
      {"Living room", "LIVING ROOM", true},
      {"café", "Café", true},
      {"CAFÉ", "café", true},
      {"ÜMLAUT", "ümlaut", true},
      {"ΟΔΟΣ", "οδος", true},    // the final sigma folds with the capital
      {"µ-Box", "Μ-BOX", true},  // the micro sign is the Greek letter
      {"Ñoño", "ÑOÑO", true},
      {"Straße", "STRASSE", false},  // one to two is full folding, not simple
      {"café", "cafe", false},
      {"Study", "Study #2", false},
      {"Study", "Stud", false},
      {"\xff"
       "abc",
       "\xfe"
       "abc",
       false},  // a byte that is no UTF-8 matches only itself
      {"\xff"
       "ABC",
       "\xff"
       "abc",
       true},
  };
  for (const row& r : rows) EXPECT_EQ(r.same, same_service_name(r.a, r.b)) << r.a << " / " << r.b;
}

TEST(ServiceName, ControlCharactersAreWrittenAsEscapesThatReadBack) {
  const std::string names[] = {"Tab\there", "back\\slash\ttab", "bell\x07", "nl\nand\rcr",
                               "del\x7f"};
  for (const std::string& n : names) {
    const std::string e = escaped_service_name(n);
    EXPECT_EQ(std::string::npos, e.find_first_of("\t\n\r\x07\x7f")) << e;
    std::string back;
    ASSERT_TRUE(unescaped_service_name(e, &back)) << e;
    EXPECT_EQ(n, back);
  }
  EXPECT_EQ("Tab\\there", escaped_service_name("Tab\there"));
  // A name without control characters is printed as it is, backslash and all.
  EXPECT_EQ("a\\b", escaped_service_name("a\\b"));

  struct row {
    const char* in;
    const char* out;  // nullptr: not read as escapes
  } rows[] = {
      {"It's\\tTab", "It's\tTab"}, {"a\\u0009b", "a\tb"}, {"q\\\"d\\/", "q\"d/"},
      {"x\\x1b", "x\x1b"},         {"plain", nullptr},    {"a\\q", nullptr},
      {"trailing\\", nullptr},     {"a\\x4", nullptr},    {"a\\u0041", nullptr},
      {"a\\x41", nullptr},
  };
  for (const row& r : rows) {
    std::string got;
    EXPECT_EQ(r.out != nullptr, unescaped_service_name(r.in, &got)) << r.in;
    if (r.out != nullptr) {
      EXPECT_EQ(r.out, got) << r.in;
    }
  }
}

// What a POSIX shell makes of text pasted into it as one argument.
std::string pasted(const std::string& word) {
  FILE* p = popen(("printf %s " + word).c_str(), "r");  // popen runs /bin/sh -c
  if (p == nullptr) return "(popen failed)";
  std::string out;
  char b[256];
  size_t n;
  while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
  return WEXITSTATUS(pclose(p)) == 0 ? out : "(shell failed)";
}

TEST(ServiceName, AShellWordPastesBackAsTheName) {
  const std::string names[] = {
      "Study",     "Living room", "Café \"Ñoño\" 🎬", "It's mine", "$HOME `x` *?[a]",
      "a;b|c&d>e", "back\\slash", "~tilde #hash",    "''",        "映画"};
  for (const std::string& n : names) EXPECT_EQ(n, pasted(shell_word(n))) << shell_word(n);
  EXPECT_EQ("Study", shell_word("Study"));
  EXPECT_EQ("'Living room'", shell_word("Living room"));
  EXPECT_EQ("'It'\\''s'", shell_word("It's"));
}

}  // namespace
