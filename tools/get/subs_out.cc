/*
 * Writes subtitle data to files without overwriting by accident. save picks a name this run has
 * not written, then write_new tries to create it; only when that name is already on the disk does
 * force_ decide between keeping the old file and replacing it through download_target. made_ gains
 * a name after a successful write, so a kept or failed name is tried again for the next subtitle
 * that bears it.
 */
#include "subs_out.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client.h"
#include "local_file.h"

namespace {

bool ends_with(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The whole of data into a name that did not exist: O_EXCL, so a file that
// appeared meanwhile is not replaced; a cut file is not left behind.
int write_new(const std::string& path, const std::string& data, std::string* why) {
  int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    // errno is saved before the string work can change it. EEXIST leaves why alone, as save
    // settles that case.
    int err = errno;
    if (err != EEXIST) *why = "cannot create " + path + ": " + strerror(err);
    return err;
  }
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t r = write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *why = "cannot write " + path + ": " + strerror(errno);
      close(fd);
      unlink(path.c_str());
      return EIO;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  // Some write errors show up only at close.
  if (close(fd) != 0) {
    *why = "cannot close " + path + ": " + strerror(errno);
    unlink(path.c_str());
    return EIO;
  }
  return 0;
}

}  // namespace

std::string numbered_name(const std::string& name, int n) {
  const std::string tag = "." + std::to_string(n);
  size_t dot = name.rfind('.');
  // Without an extension the number goes last: film gives film.2, .srt gives .srt.2.
  if (dot == 0 || dot == std::string::npos) dot = name.size();
  std::string stem = name.substr(0, dot), ext = name.substr(dot);
  while (stem.size() + tag.size() + ext.size() > kLocalNameMax && !stem.empty()) {
    // Drops whole UTF-8 characters: of C3 A9 the A9 goes here and the lead byte C3 below.
    stem.pop_back();
    while (!stem.empty() && (static_cast<unsigned char>(stem.back()) & 0xC0) == 0x80)
      stem.pop_back();
    if (!stem.empty() && static_cast<unsigned char>(stem.back()) >= 0xC0) stem.pop_back();
  }
  return stem + tag + ext;
}

std::string subtitle_writer::where(const std::string& name) const {
  return dir_.empty() ? name : dir_ + "/" + name;
}

subtitle_writer::outcome subtitle_writer::save(const std::string& safe, const std::string& data,
                                               std::string* path, std::string* why) {
  // NAME.part belongs to a download of NAME, which -C would continue.
  std::string name = ends_with(safe, ".part") ? safe + "_" : safe;
  std::string pick = name;
  // Numbers the base name each time, so a third Film.en.srt becomes Film.en.3.srt and not
  // Film.en.2.3.srt.
  for (int n = 2; made_.count(pick) != 0; ++n) pick = numbered_name(name, n);
  *path = where(pick);
  int err = write_new(*path, data, why);
  if (err == 0) {
    made_.insert(pick);
    return saved;
  }
  if (err != EEXIST) return failed;
  if (!force_) return kept;
  download_target out;
  uint64_t start = 0;
  if (!out.open(*path, false, data.size(), &start, why) ||
      !out.write(data.data(), data.size(), why) || !out.commit(why))
    return failed;
  made_.insert(pick);
  return saved;
}
