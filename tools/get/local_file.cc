#include "local_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string os_why(const std::string& what, const std::string& path) {
  return "cannot " + what + " " + path + ": " + strerror(errno);
}

std::string num(uint64_t n) { return std::to_string(n); }

}  // namespace

download_target::~download_target() {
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
  struct stat st;
  bool exists = stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    *why = path + " is a folder; name a file with -o";
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or a pipe (/dev/null, a player's fifo): no part, no rename.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) return *why = os_why("open", path), false;
    own_fd_ = true;
    stream_ = true;
    return true;
  }
  part_ = path + ".part";
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
  if (resume) {
    struct stat ps;
    bool have_part = lstat(part_.c_str(), &ps) == 0;
    if (have_part && !S_ISREG(ps.st_mode)) {
      *why = part_ + " is not a regular file; remove it first";
      return false;
    }
    const std::string& from = have_part ? part_ : path;
    uint64_t have = have_part ? static_cast<uint64_t>(ps.st_size)
                              : (exists ? static_cast<uint64_t>(st.st_size) : 0);
    if (have > remote_size) {
      *why = from + " holds " + num(have) + " bytes, more than the " + num(remote_size) +
             " bytes of the remote file: it is not a part of it; remove it, or download "
             "without -C";
      return false;
    }
    if (!have_part && exists && have == remote_size) {
      complete_ = true;
      *start = have;
      return true;
    }
    // Continuing NAME itself: it becomes the part until it is whole again.
    if (!have_part && exists && rename(path.c_str(), part_.c_str()) != 0)
      return *why = os_why("rename " + path + " to", part_), false;
    *start = have;
  } else {
    flags |= O_TRUNC;
  }
  fd_ = ::open(part_.c_str(), flags, 0644);
  if (fd_ < 0) return *why = os_why("create", part_), false;
  own_fd_ = true;
  if (lseek(fd_, static_cast<off_t>(*start), SEEK_SET) < 0)
    return *why = os_why("seek in", part_), false;
  return true;
}

bool download_target::write(const void* p, size_t n, std::string* why) {
  const char* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t r = ::write(fd_, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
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

bool download_target::commit(std::string* why) {
  if (stream_ || complete_) return true;
  // What was fetched is on the disk before the name says it is complete.
  if (fdatasync(fd_) != 0) return *why = os_why("flush", part_), false;
  if (close(fd_) != 0) {
    fd_ = -1;
    return *why = os_why("close", part_), false;
  }
  fd_ = -1;
  if (rename(part_.c_str(), path_.c_str()) != 0)
    return *why = os_why("rename " + part_ + " to", path_), false;
  return true;
}
