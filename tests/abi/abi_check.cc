// The shared library's surface, read from the built file: exactly the
// functions the public header declares are exported, each at DOVA3S_1.0;
// the SONAME is the plain file name; LOAD segments suit 16 KiB pages; no
// text relocations.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::set<std::string> header_functions() {
  std::ifstream in(DOVA3S_HEADER);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  std::set<std::string> names;
  std::regex decl(R"(DOVA3S_API[^;(]*?\b(dova3s_\w+)\s*\()");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), decl); it != std::sregex_iterator();
       ++it)
    names.insert((*it)[1]);
  return names;
}

TEST(Abi, ExportsExactlyTheHeaderFunctionsAtOneVersion) {
  std::set<std::string> want = header_functions();
  EXPECT_EQ(20u, want.size());

  // Defined dynamic symbols: Ndx is not UND.
  std::string syms = run("readelf --dyn-syms -W '" DOVA3S_SO "'");
  ASSERT_FALSE(syms.empty());
  std::set<std::string> got;
  std::istringstream lines(syms);
  std::string line;
  std::regex row(R"(^\s*\d+:\s+[0-9a-f]+\s+\d+\s+(\w+)\s+(\w+)\s+\w+\s+(\w+)\s+(\S+))");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    if (m[3] == "UND") continue;
    std::string name = m[4];
    if (m[1] == "SECTION" || m[1] == "FILE") continue;
    SCOPED_TRACE(line);
    if (name == "DOVA3S_1.0" && m[2] == "GLOBAL" && m[3] == "ABS") continue;  // the version node
    size_t at = name.find('@');
    ASSERT_NE(std::string::npos, at) << "unversioned export " << name;
    std::string base = name.substr(0, at);
    std::string ver = name.substr(name.find_last_of('@') + 1);
    EXPECT_EQ("DOVA3S_1.0", ver);
    EXPECT_EQ("FUNC", m[1]);
    got.insert(base);
  }
  EXPECT_EQ(want, got);
}

TEST(Abi, SonameIsThePlainFileName) {
  std::string dyn = run("readelf -d -W '" DOVA3S_SO "'");
  EXPECT_NE(std::string::npos, dyn.find("Library soname: [libdova3s.so]")) << dyn;
}

TEST(Abi, NoTextRelocations) {
  std::string dyn = run("readelf -d -W '" DOVA3S_SO "'");
  ASSERT_FALSE(dyn.empty());
  EXPECT_EQ(std::string::npos, dyn.find("TEXTREL")) << dyn;
}

TEST(Abi, LoadSegmentsAlignedForSixteenKiBPages) {
  std::string ph = run("readelf -l -W '" DOVA3S_SO "'");
  std::istringstream lines(ph);
  std::string line;
  int loads = 0;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string type;
    f >> type;
    if (type != "LOAD") continue;
    ++loads;
    std::string field, align;
    while (f >> field) align = field;  // the last column is Align
    SCOPED_TRACE(line);
    EXPECT_GE(std::stoul(align, nullptr, 16), 0x4000ul);
  }
  EXPECT_GT(loads, 0);
}

}  // namespace
