// Open files and the connections they read over.
//
// Connections come from a small pool per read, not per open: an open file
// holds one only while blocks it asked for are still on the way, and gives
// it back when another file waits. A connection that last served another
// file is switched with OpenFile and Size in the same send as the SeekRead,
// and the size must match the one this open started with, so one open
// never reads two versions of a file.
//
// While a file is read in order, a window of SeekReads stays in flight on
// its connection, grown toward twice the bandwidth-delay product measured
// on it; small reads are served from the blocks already received, and a
// seek outside the window drops it. Read-ahead memory is bounded per file
// (kFileWindowMax) and per mount (kMountWindowMax); a read may exceed the
// mount's bound only by the blocks it needs itself (at most max_read).
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client.h"
#include "server.h"

namespace mount {

constexpr size_t kFileWindowMax = 8u << 20;
constexpr int64_t kMountWindowMax = 64 << 20;

class OpenFile;

class Pool {
 public:
  Pool(const Server& server, int cap) : server_(server), cap_(cap) {}

  struct Lease {
    std::unique_ptr<client_conn> conn;
    uint64_t opener = 0;  // the open file whose OpenFile the connection saw last
    bool reused = false;  // it served before, so the server may have closed it since
  };

  // A connection for open file `who` (the one it used last when that one is
  // idle). At the cap, waits up to the time-out, taking a connection back
  // from a file that holds one between reads; with `wait` false returns at
  // once. An empty lease when none could be had.
  Lease take(uint64_t who, const OpenFile* self, bool wait);
  // Frees the place; a connection still usable is kept for the next taker.
  void give(Lease lease);

  // Files that keep a connection between reads, to be asked for it.
  void hold(OpenFile* f);
  void unhold(OpenFile* f);
  // A read-modify-write, not a load: it reads the latest count, and a
  // taker's increment after it is ordered after everything before it.
  bool wanted() { return waiting_.fetch_add(0) > 0; }
  uint32_t max_read() const { return server_.opt.max_read; }

  // Read-ahead bytes against the mount's bound; `force` for a block a read
  // needs itself.
  bool reserve(size_t n, bool force);
  void release(size_t n) { window_bytes_ -= static_cast<int64_t>(n); }

 private:
  const Server server_;
  const int cap_;
  std::mutex mu_;
  std::condition_variable freed_;
  int taken_ = 0;
  std::vector<Lease> idle_;
  std::vector<OpenFile*> holders_;
  std::atomic<int> waiting_{0};
  std::atomic<int64_t> window_bytes_{0};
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
  friend class Pool;
  struct Block {
    uint64_t pos = 0;
    uint32_t n = 0;
    bool got = false;
    bool sized = false;  // the Size reply of a switch comes before it
    int64_t sent_us = 0;
    bool probe = false;  // sent with nothing else in flight: times the round trip
    std::unique_ptr<char[]> data;
  };

  OpenFile(Pool* pool, uint64_t id) : pool_(pool), id_(id) {}
  int read_locked(char* buf, size_t n, uint64_t off);
  int read_once(char* buf, size_t n, uint64_t off, client_err* e);
  client_err ask(uint64_t pos, uint32_t n, bool needed);
  client_err recv_next();
  void top_up(uint64_t from, size_t read_n);
  void drop_window();
  // With mu_ held: receives what is in flight and gives the connection back.
  void yield_locked();
  void give_lease();
  uint64_t window_end() const { return win_.empty() ? 0 : win_.back().pos + win_.back().n; }

  Pool* const pool_;
  const uint64_t id_;
  std::string json_;  // the OpenFile argument
  uint64_t size_ = 0;
  std::mutex mu_;      // guards everything below
  Pool::Lease lease_;  // held while blocks are in flight
  bool holding_ = false;
  std::deque<Block> win_;  // contiguous, in file order; the last `inflight_` not yet received
  size_t inflight_ = 0;
  size_t win_bytes_ = 0;
  uint64_t next_ = 0;         // where a read in order would start
  size_t target_ = 0;         // bytes to keep asked ahead of the reader
  double rate_ = 0;           // bytes per microsecond, smoothed
  int64_t rtt_us_ = 0;        // smallest round trip seen, 0 before the first
  int64_t last_done_us_ = 0;  // when the last block came in
  bool changed_ = false;      // the server's file is no longer the one opened
};

}  // namespace mount
