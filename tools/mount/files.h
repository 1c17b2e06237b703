// Open files: each holds a connection of its own, taken from a small pool
// with a cap and given back on release, so that one file's reads never
// queue behind another's. Each read is one SeekRead at the kernel's offset.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client.h"
#include "server.h"

namespace mount {

class Pool {
 public:
  Pool(const Server& server, int cap) : server_(server), cap_(cap) {}

  // A kept connection or a new one; waits up to the time-out for a place
  // when `cap` are taken. Null when none could be had. *reused says whether
  // it served before (and so may have been closed by the server since).
  std::unique_ptr<client_conn> take(bool* reused);
  // Frees the place; a connection still usable is kept for the next taker.
  void give(std::unique_ptr<client_conn> conn);

 private:
  const Server server_;
  const int cap_;
  std::mutex mu_;
  std::condition_variable freed_;
  int taken_ = 0;
  std::vector<std::unique_ptr<client_conn>> idle_;
};

class OpenFile {
 public:
  // 0 or -errno. `rec` names the file as its listing did.
  static int open(Pool* pool, const file_record& rec, std::unique_ptr<OpenFile>* out);
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // Bytes read (fewer only at the end of the file) or -EIO.
  int read(char* buf, size_t n, uint64_t off);
  // The size the server gave when the file was opened.
  uint64_t size() const { return size_; }

 private:
  explicit OpenFile(Pool* pool) : pool_(pool) {}
  bool drop_ahead();

  Pool* const pool_;
  uint64_t size_ = 0;
  std::mutex mu_;                      // guards everything below
  std::unique_ptr<client_conn> conn_;  // reconnects and reopens the file after a failure
  // While a file is read in order, the next block is asked for as soon as
  // one is answered, so that the server sends it while the kernel hands
  // the last one to the reader.
  struct {
    bool asked = false;
    uint64_t pos = 0;
    uint32_t n = 0;
  } ahead_;
  uint64_t next_ = 0;  // where a read in order would start
};

}  // namespace mount
