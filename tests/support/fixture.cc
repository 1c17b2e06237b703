/*
 * Builds throwaway folder trees for tests and states what may be said about them. TempDir owns a
 * unique folder and removes it with its contents; the other fixtures fill one with files whose
 * text is mostly derived from their names, so that an expected answer can be computed without
 * reading them back. FilmFolder gives the subtitle list its video should get, and PrivateBeside
 * checks a text for traces of its secrets.
 */
#include "fixture.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "json_check.h"

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "dova3s-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  // Resolved so that later paths compare equal even where the temporary folder is reached through
  // a symbolic link.
  char* canon = realpath(tmpl.c_str(), nullptr);
  path_ = canon;
  free(canon);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code reports a failed removal without throwing, which would end the
  // process from a destructor.
  fs::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& rel, const std::string& content) {
  fs::path p = fs::path(path_) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

std::string TempDir::dir(const std::string& rel) {
  fs::path p = fs::path(path_) / rel;
  fs::create_directories(p);
  return p.string();
}

std::string TempDir::link(const std::string& rel, const std::string& target) {
  fs::path p = fs::path(path_) / rel;
  fs::create_directories(p.parent_path());
  // The target is stored as given, so it may be missing, and a relative one is resolved from the
  // link's own folder.
  if (symlink(target.c_str(), p.c_str()) != 0) throw std::runtime_error("symlink");
  return p.string();
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> dir_entries(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  // A folder that cannot be opened gives the same empty list as an empty one.
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

FilmFolder::FilmFolder() {
  dir = t.dir("Movies");
  video = t.file("Movies/Film.mkv", "video bytes");
  for (const char* n : {"Film.srt", "Film.en.ass", "film.srt", "Other.srt", "Film.srt.bak",
                        "Film.jpg", "MyFilm.srt", "Film2.vtt", "Film.SRT"})
    t.file(std::string("Movies/") + n, std::string("text of ") + n);
  t.dir("Movies/Film.sub");
}

std::string FilmFolder::want() const {
  std::map<std::string, std::string> m;
  // These contain Film in that exact case and end in a subtitle extension in either case. That
  // leaves out film.srt, Other.srt, Film.srt.bak, Film.jpg and the folder Film.sub.
  for (const char* n : {"Film.srt", "Film.en.ass", "MyFilm.srt", "Film2.vtt", "Film.SRT"})
    m[n] = subtitle_rec(n, std::string("text of ") + n);
  return in_dir_order(dir, m);
}

PrivateBeside::PrivateBeside() {
  movies = t.dir("share/Movies");
  t.file("share/Movies/film.mkv", "video");
  t.file("share/Movies/film.srt", "movie sub");
  single = t.file("dl/film.mp4", "video");
  t.file("dl/film.en.srt", "single sub");
  for (const std::string& s : secrets) t.file(s, "SECRET of " + s);
}

void PrivateBeside::expect_clean(const std::string& text) const {
  for (const std::string& s : secrets) {
    // The first folder is dropped from the name, so a/b/c is looked for as b/c; without a slash,
    // npos + 1 is 0 and the whole name is used.
    EXPECT_EQ(std::string::npos, text.find(s.substr(s.find('/') + 1))) << text;
    EXPECT_EQ(std::string::npos, text.find(base64_of("SECRET of " + s))) << text;
  }
}
