// The shared library's surface, read from the built file: exactly the
// functions the public header declares are exported, each at DOVA3S_1.0;
// the SONAME is the plain file name; LOAD segments suit 16 KiB pages; no
// text relocations; bound at load with read-only relocations. The
// self-contained build's test points DOVA3S_ABI_SO at its own library and
// DOVA3S_ABI_NEEDED at the libraries it may need. DOVA3S_ABI_JNI says the
// file is the Java binding's JNI library, whose one export is JNI_OnLoad.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

std::string so_path() {
  const char* p = getenv("DOVA3S_ABI_SO");
  return p != nullptr && *p != 0 ? p : DOVA3S_SO;
}

bool jni() { return getenv("DOVA3S_ABI_JNI") != nullptr; }

std::string readelf(const std::string& opts) {
  return run("readelf " + opts + " -W '" + so_path() + "'");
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
  if (jni()) want = {"JNI_OnLoad"};

  // Defined dynamic symbols: Ndx is not UND.
  std::string syms = readelf("--dyn-syms");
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
    if (jni()) {
      // The natives are registered at load: nothing else is looked up by name.
      EXPECT_EQ("FUNC", m[1]);
      got.insert(name);
      continue;
    }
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
  std::string dyn = readelf("-d");
  std::string file = so_path().substr(so_path().find_last_of('/') + 1);
  EXPECT_NE(std::string::npos, dyn.find("Library soname: [" + file + "]")) << dyn;
}

TEST(Abi, NoTextRelocations) {
  std::string dyn = readelf("-d");
  ASSERT_FALSE(dyn.empty());
  EXPECT_EQ(std::string::npos, dyn.find("TEXTREL")) << dyn;
}

TEST(Abi, LoadSegmentsAlignedForSixteenKiBPages) {
  std::string ph = readelf("-l");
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

TEST(Abi, BoundNowWithReadOnlyRelocations) {
  std::string dyn = readelf("-d");
  EXPECT_NE(std::string::npos, dyn.find("BIND_NOW")) << dyn;
  EXPECT_NE(std::string::npos, readelf("-l").find("GNU_RELRO"));
}

// A self-contained build may need the C library's own objects and, where
// the machine has only a shared one, yyjson; nothing of the C++ runtime.
// The JNI library may need libdova3s.so and the C library.
TEST(Abi, SelfContainedNeedsOnlyTheCLibrary) {
  const char* allowed_env = getenv("DOVA3S_ABI_NEEDED");
  if (allowed_env == nullptr) GTEST_SKIP() << "no list of allowed libraries given";
  std::vector<std::string> allowed;
  std::istringstream list(allowed_env);
  for (std::string prefix; std::getline(list, prefix, ',');) allowed.push_back(prefix);

  std::string dyn = readelf("-d");
  std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  int count = 0;
  for (auto it = std::sregex_iterator(dyn.begin(), dyn.end(), needed); it != std::sregex_iterator();
       ++it) {
    const std::string lib = (*it)[1];
    ++count;
    bool ok = false;
    for (const auto& prefix : allowed) ok = ok || lib.rfind(prefix, 0) == 0;
    EXPECT_TRUE(ok) << "needs " << lib;
  }
  EXPECT_GT(count, 0) << dyn;
}

// Every C library call of the library exists in Android's C library; the
// list says at which API level. Only the default build is read: a
// self-contained one also carries the host C++ runtime's own calls.
TEST(Abi, CallsOnlyWhatAndroidProvides) {
  if (getenv("DOVA3S_ABI_SO") != nullptr && !jni())
    GTEST_SKIP() << "read on the default build only";
  std::set<std::string> known;
  std::ifstream list(DOVA3S_BIONIC_CALLS);
  ASSERT_TRUE(list.good());
  for (std::string line; std::getline(list, line);) {
    std::istringstream f(line);
    std::string name;
    if (f >> name && name[0] != '#') known.insert(name);
  }
  std::string syms = readelf("--dyn-syms");
  std::regex call(R"(\sUND\s+(\w+)@GLIBC_[0-9])");
  int calls = 0;
  for (auto it = std::sregex_iterator(syms.begin(), syms.end(), call); it != std::sregex_iterator();
       ++it) {
    ++calls;
    const std::string name = (*it)[1];
    // Fortify checks come from the C library's headers, which differ there.
    if (std::regex_match(name, std::regex(R"(__\w+_chk)"))) continue;
    EXPECT_EQ(1u, known.count(name)) << name << " is not in tests/abi/bionic_calls.txt";
  }
  EXPECT_GT(calls, jni() ? 3 : 20);
}

}  // namespace
