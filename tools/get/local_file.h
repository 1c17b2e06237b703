// Where downloaded bytes go. A file is written as NAME.part beside NAME and
// renamed only when complete, so NAME is never a partial file and the part
// survives an interruption for -C. Standard output is written as the bytes
// come; any other name must be a regular file or a new one.
#pragma once

#include <stdint.h>

#include <string>

class download_target {
 public:
  download_target() = default;
  ~download_target();
  download_target(const download_target&) = delete;
  download_target& operator=(const download_target&) = delete;

  // path "-" is standard output. resume continues NAME.part, or NAME itself
  // when there is no part; *start is where the download begins. false with
  // a message when the local side cannot be used.
  bool open(const std::string& path, bool resume, uint64_t remote_size, uint64_t* start,
            std::string* why);
  bool write(const void* p, size_t n, std::string* why);
  // n bytes at off of what resume continues (the part, or NAME when it is
  // complete already), as they are on the disk.
  bool read_back(uint64_t off, void* p, size_t n, std::string* why) const;
  // A download that continued NAME itself and stops before writing: NAME
  // gets its own name back.
  void give_back();
  // The part cut to its first n bytes, the next write going after them;
  // nothing for standard output.
  bool shorten(uint64_t n, std::string* why);
  // Flushes to the disk and renames the part into place.
  bool commit(std::string* why);

  bool is_stream() const { return stream_; }
  bool complete_already() const { return complete_; }
  const std::string& part() const { return part_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  bool stream_ = false;
  bool complete_ = false;  // resume found the whole file already there
  bool own_fd_ = false;
  bool was_path_ = false;  // the part is NAME renamed by open
  std::string path_, part_;
};
