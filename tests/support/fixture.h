// Small file-system fixtures for tests: a temporary folder that builds the
// tree a test needs and removes it afterwards.
#pragma once

#include <string>
#include <vector>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Canonical absolute path of the folder (no links in it).
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Each creates parents as needed and returns the absolute path.
  std::string file(const std::string& rel, const std::string& content = "");
  std::string dir(const std::string& rel);
  std::string link(const std::string& rel, const std::string& target);

 private:
  std::string path_;
};

std::string read_all(const std::string& path);

// Entry names of a folder in the order the directory yields them (without
// "." and ".."): the order listings keep.
std::vector<std::string> dir_entries(const std::string& path);

// The folder of the subtitle stem example: Movies/Film.mkv among files that
// do and do not match the stem Film.
struct FilmFolder {
  FilmFolder();
  std::string want() const;  // the subtitle array the video gets
  TempDir t;
  std::string dir, video;
};

// A folder root share/Movies and a single-file root dl/film.mp4, each with
// private files beside it that must never be sent.
struct PrivateBeside {
  PrivateBeside();
  // No name and no content of a private file in the text.
  void expect_clean(const std::string& text) const;
  TempDir t;
  std::string movies, single;
  const std::vector<std::string> secrets = {"share/private.txt", "share/keys.json", "dl/notes.txt",
                                            "dl/other.srt"};
};
