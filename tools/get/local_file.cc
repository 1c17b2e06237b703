/*
 * Puts a download's bytes on standard output or into a part file that takes its final name at the
 * end. open checks the names, picks the start offset and sets the descriptor and flags the other
 * methods go by; write then continues in order from that offset, and commit flushes, closes and
 * renames. With resume, read_back lets the caller compare the kept bytes first, and give_back
 * undoes open's rename when the download stops before writing.
 */
#include "local_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads errno, so it must run before another call can change it.
std::string os_why(const std::string& what, const std::string& path) {
  return "cannot " + what + " " + path + ": " + strerror(errno);
}

std::string num(uint64_t n) { return std::to_string(n); }

}  // namespace

download_target::~download_target() {
  // own_fd_ stays false for standard output, which is therefore left open.
  if (own_fd_ && fd_ >= 0) close(fd_);
}

bool download_target::open(const std::string& path, bool resume, uint64_t remote_size,
                           uint64_t* start, std::string* why) {
  path_ = path;
  *start = 0;
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    stream_ = true;
    return true;
  }
  // The name itself, never what a link there points at: a link planted at
  // the output path must not lead the bytes into a pipe, a device or
  // another file.
  struct stat st;
  bool exists = lstat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    *why = path + " is a folder; name a file with -o";
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    *why = path +
           " is not a regular file (a link, a pipe or a device); remove it, or write to "
           "standard output with -o -";
    return false;
  }
  part_ = path + ".part";
  struct stat ps;
  bool have_part = lstat(part_.c_str(), &ps) == 0;
  if (have_part && !S_ISREG(ps.st_mode)) {
    *why = part_ + " is not a regular file; remove it first";
    return false;
  }
  // O_NONBLOCK: a pipe swapped in after the checks fails the open below
  // instead of blocking it.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  if (resume) {
    const std::string& from = have_part ? part_ : path;
    // A part wins over NAME. With 1000 remote bytes, a part of 700 starts the download at 700, one
    // of 1200 is refused, and with neither file it starts at 0.
    uint64_t have = have_part ? static_cast<uint64_t>(ps.st_size)
                              : (exists ? static_cast<uint64_t>(st.st_size) : 0);
    if (have > remote_size) {
      *why = from + " holds " + num(have) + " bytes, more than the " + num(remote_size) +
             " bytes of the remote file: it is not a part of it; remove it, or download "
             "without -C";
      return false;
    }
    if (!have_part && exists && have == remote_size) {
      // No descriptor is opened on this path: fd_ stays -1, read_back turns to NAME and commit has
      // nothing to do.
      complete_ = true;
      *start = have;
      return true;
    }
    // Continuing NAME itself: it becomes the part until it is whole again.
    if (!have_part && exists) {
      if (rename(path.c_str(), part_.c_str()) != 0)
        return *why = os_why("rename " + path + " to", part_), false;
      was_path_ = true;
    }
    *start = have;
  } else {
    // Only the part is emptied; an existing NAME keeps its content until commit renames over it.
    flags |= O_TRUNC;
  }
  fd_ = ::open(part_.c_str(), flags, 0644);
  if (fd_ < 0) return *why = os_why("create", part_), false;
  own_fd_ = true;
  struct stat fs;
  // Looks at the file actually opened, since the name may have been replaced after lstat.
  if (fstat(fd_, &fs) != 0 || !S_ISREG(fs.st_mode))
    return *why = part_ + " is not a regular file; remove it first", false;
  if (lseek(fd_, static_cast<off_t>(*start), SEEK_SET) < 0)
    return *why = os_why("seek in", part_), false;
  return true;
}

void download_target::give_back() {
  if (!was_path_) return;
  if (own_fd_ && fd_ >= 0) close(fd_);
  // Keeps the destructor from closing the same number again. was_path_ stays set if the rename
  // fails, so another call would retry it.
  fd_ = -1;
  if (rename(part_.c_str(), path_.c_str()) == 0) was_path_ = false;
}

bool download_target::read_back(uint64_t off, void* p, size_t n, std::string* why) const {
  const std::string& from = complete_ ? path_ : part_;
  // fd_ is write-only, so reading takes its own descriptor, which also leaves the offset of write
  // alone.
  int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return *why = os_why("read", from), false;
  char* b = static_cast<char*>(p);
  bool ok = true;
  while (n > 0) {
    ssize_t r = pread(fd, b, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    // pread may return fewer bytes than asked, and the loop goes on; 0 means the file ended before
    // n bytes were read.
    if (r <= 0) {
      *why = r == 0 ? from + " is shorter than it was" : os_why("read", from);
      ok = false;
      break;
    }
    b += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  close(fd);
  return ok;
}

bool download_target::write(const void* p, size_t n, std::string* why) {
  const char* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t r = ::write(fd_, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // EPIPE arrives as an error only because main.cc ignores SIGPIPE.
      if (path_ == "-" && errno == EPIPE)
        *why = "standard output was closed (did the player quit?)";
      else
        *why = os_why("write", part_.empty() ? path_ : part_);
      return false;
    }
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool download_target::shorten(uint64_t n, std::string* why) {
  if (stream_) return true;
  if (ftruncate(fd_, static_cast<off_t>(n)) != 0) return *why = os_why("shorten", part_), false;
  // ftruncate does not move the offset: after a cut from 1000 bytes to 600, the next write would
  // land at 1000 and leave a gap of zeros.
  if (lseek(fd_, static_cast<off_t>(n), SEEK_SET) < 0)
    return *why = os_why("seek in", part_), false;
  return true;
}

bool download_target::commit(std::string* why) {
  if (stream_ || complete_) return true;
  // What was fetched is on the disk before the name says it is complete.
  if (fdatasync(fd_) != 0) return *why = os_why("flush", part_), false;
  if (close(fd_) != 0) {
    // The number is given up even when close fails, because closing it again could hit a
    // descriptor opened since.
    fd_ = -1;
    return *why = os_why("close", part_), false;
  }
  fd_ = -1;
  if (rename(part_.c_str(), path_.c_str()) != 0)
    return *why = os_why("rename " + part_ + " to", path_), false;
  return true;
}
