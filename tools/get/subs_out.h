// Where subs puts the subtitle files: a run never replaces a file it did not
// write itself, nor a download's part, and two subtitles of one name both
// stay (the second gets a number, as in "Film.en.2.srt").
#pragma once

#include <set>
#include <string>

class subtitle_writer {
 public:
  // force: an existing regular file of the same name is replaced.
  subtitle_writer(std::string dir, bool force) : dir_(std::move(dir)), force_(force) {}

  enum outcome { saved, kept, failed };
  // name is a safe_local_name; *path is where the data went or the file
  // that was kept.
  outcome save(const std::string& name, const std::string& data, std::string* path,
               std::string* why);

 private:
  std::string where(const std::string& name) const;
  std::string dir_;
  bool force_;
  std::set<std::string> made_;  // names written in this run
};

// "Film.en.srt", 2 -> "Film.en.2.srt"; no longer than the longest safe name.
std::string numbered_name(const std::string& name, int n);
