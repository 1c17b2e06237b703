// Reading open files over a small pool of connections, with read-ahead.
//
// Connections come from the pool per read, not per open: an open file
// keeps the connection it last read on (at first the one that opened it,
// whose server-side handle still reads the version it opened) until
// another file waits for one. A connection that last served another file
// is switched with OpenFile and Size in the same send as the SeekRead, and
// the size must match the one this open started with; a file replaced by
// one of the same size is not told apart by that.
//
// While a file is read in order, a window of SeekReads stays in flight on
// its connection, grown toward twice the bandwidth-delay product measured
// on it; small reads are served from the blocks already received, and a
// seek outside the window drops it. Read-ahead memory is bounded per file
// and per pool (pool_options); a read may exceed the pool's bound only by
// the blocks it needs itself.
//
// A read that finds its connection closed (a restart of the server, its
// idle time-out) drops the kept connections with it and goes on over new
// ones. A new connection the server closes before answering its HandShake
// (over its per-peer or total cap) lowers the pool's size for a while to
// the connections that are open, instead of failing a read.
//
// With pool_options::spare set, a thread of the pool keeps that many
// connections open and idle while there is room under the cap, so that a
// file opened while the others are busy need not wait for a connect.
//
// Every new connection goes through client_conn::connect, which looks the
// host up afresh each time. Nothing here prints: faults come back as
// client_err, and those no caller receives (a file giving its connection
// to another, a lowered size) go to pool_options::fault when set.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client.h"

struct pool_options {
  std::string host;  // an IPv4 literal or a host name
  int port = 0;
  client_options opt;             // each connection's waits, byte order and max_read
  int conns = 8;                  // most connections open at once
  int wait_ms = 10000;            // longest wait for a free connection
  size_t file_window = 8u << 20;  // read-ahead bytes per open file
  uint32_t block = 256u << 10;    // bytes per read-ahead request, at most opt.max_read
  // A read whose connection the server closed goes on over a new one;
  // false fails it at once, for a caller that keeps what it has and goes
  // on later by itself (a download's part).
  bool reconnect = true;
  int64_t pool_window = 64 << 20;  // read-ahead bytes of all files together
  // Idle connections kept ready, opened in the background as others are
  // taken: a file opened while the others are busy starts without a
  // connect and HandShake (two round trips). Within conns.
  int spare = 0;
  // Called, from any thread, with faults no caller is told of.
  void (*fault)(void* ctx, const client_err& e) = nullptr;
  void* fault_ctx = nullptr;
};

class remote_file;

// Owns the connections; outlives every remote_file opened on it. Safe to
// use from any number of threads.
class conn_pool {
 public:
  explicit conn_pool(pool_options o) : o_(std::move(o)) {}
  ~conn_pool();
  conn_pool(const conn_pool&) = delete;
  conn_pool& operator=(const conn_pool&) = delete;

  const pool_options& options() const { return o_; }

  // f on a pooled connection that no open file needs meanwhile (listings,
  // subtitles). A kept connection the server has closed is renewed and f
  // run once more.
  client_err run(const std::function<client_err(client_conn&)>& f);
  // A connection the caller made already (a tool's first one, HandShake
  // done) joins the kept ones, so that the first open need not make
  // another; dropped when the pool is full.
  void adopt(client_conn c);

 private:
  friend class remote_file;
  struct lease {
    std::unique_ptr<client_conn> conn;
    uint64_t opener = 0;  // the open file whose OpenFile the connection saw last
    bool reused = false;  // it served before, so the server may have closed it since
  };

  // A connection for open file `who` (the one it used last when that one is
  // idle). At the cap, waits up to wait_ms, taking a connection back from a
  // file that holds one between reads; with `wait` false returns at once.
  // An empty lease and *e when none could be had.
  lease take(uint64_t who, const remote_file* self, bool wait, client_err* e);
  // Frees the place; a connection still usable is kept for the next taker.
  void give(lease l);
  // The server closed one of the kept connections: the idle ones are closed
  // too, most likely, and are let go rather than each tried in turn.
  void drop_idle();
  // A new connection and its HandShake; *turned_away when the server
  // closed it unanswered.
  client_err open_conn(client_conn* c, bool* turned_away);
  // With mu_ held: the connections that may be open now.
  int cap_locked();
  // With mu_ held: wakes the thread that opens spare connections until
  // o_.spare are idle or on their way.
  void refill_locked();
  void spare_loop();

  // Files that keep a connection between reads, to be asked for it.
  void hold(remote_file* f);
  void unhold(remote_file* f);
  // A read-modify-write, not a load: it reads the latest count, and a
  // taker's increment after it is ordered after everything before it.
  bool wanted() { return waiting_.fetch_add(0) > 0; }
  uint32_t max_read() const { return o_.opt.max_read; }
  uint32_t ahead_block() const { return std::max(1u, std::min(o_.block, o_.opt.max_read)); }

  // Read-ahead bytes against the pool's bound; `force` for a block a read
  // needs itself.
  bool reserve(size_t n, bool force);
  void release(size_t n) { window_bytes_ -= static_cast<int64_t>(n); }
  void tell(const client_err& e) const {
    if (o_.fault != nullptr) o_.fault(o_.fault_ctx, e);
  }

  const pool_options o_;
  std::mutex mu_;
  std::condition_variable freed_;
  int taken_ = 0;
  int lowered_ = 0;  // the size while the server turns more away, 0 when not lowered
  std::chrono::steady_clock::time_point lowered_until_;
  std::vector<lease> idle_;
  bool stop_ = false;
  uint64_t spare_asks_ = 0;  // takes that may want a spare made
  std::condition_variable spare_wanted_;
  std::thread opener_;  // started at the first take, with spare set
  std::vector<remote_file*> holders_;
  std::atomic<int> waiting_{0};
  std::atomic<int64_t> window_bytes_{0};
};

// One open of one file: its size from the open and its read-ahead window.
// Any thread may call read; calls on one remote_file take turns, so a
// reader that wants its own window (an HTTP response) opens its own.
class remote_file {
 public:
  // By the record a listing gave (its json when set, else its full_name),
  // by a JSON file argument, or by an identifier. OpenFile has no reply: a
  // file the server could not open shows only as size 0.
  static client_err open(conn_pool* pool, const file_record& rec,
                         std::unique_ptr<remote_file>* out);
  static client_err open_json(conn_pool* pool, const std::string& json,
                              std::unique_ptr<remote_file>* out);
  static client_err open_id(conn_pool* pool, const std::string& id,
                            std::unique_ptr<remote_file>* out);
  ~remote_file();
  remote_file(const remote_file&) = delete;
  remote_file& operator=(const remote_file&) = delete;

  // Up to n bytes at off into buf; *got is less than n only at the end of
  // the file (0 at or past it). A file found with another size than at
  // open gives client_fault::changed, now and for every later read.
  client_err read(void* buf, size_t n, uint64_t off, size_t* got);
  // The size the server gave when the file was opened.
  uint64_t size() const { return size_; }

 private:
  friend class conn_pool;
  struct block {
    uint64_t pos = 0;
    uint32_t n = 0;
    bool got = false;
    bool sized = false;  // the Size reply of a switch comes before it
    int64_t sent_us = 0;
    bool probe = false;   // sent with nothing else in flight: times the round trip
    bool direct = false;  // received straight into a reader's buffer; data holds none of it
    std::unique_ptr<char[]> data;
    uint32_t cap = 0;  // bytes data holds room for
  };

  remote_file(conn_pool* pool, uint64_t id) : pool_(pool), id_(id) {}
  static client_err open_with(conn_pool* pool,
                              const std::function<client_err(client_conn&, uint64_t*)>& how,
                              std::unique_ptr<remote_file>* out);
  client_err read_locked(char* buf, size_t n, uint64_t off);
  client_err read_once(char* buf, size_t n, uint64_t off);
  client_err ask(uint64_t pos, uint32_t n, bool needed);
  // The oldest block in flight, into `into` when given (room for all of it).
  client_err recv_next(char* into = nullptr);
  void top_up(uint64_t from, size_t read_n);
  void drop_window();
  // A block's room back for the next ask: fresh memory costs a page fault
  // per page, more than the copy out of it.
  void recycle(block& b);
  // The connection failed under blocks still in flight: they are lost
  // with it, and it goes back to be dropped.
  void lose_inflight();
  // With mu_ held: receives what is in flight and gives the connection back.
  void yield_locked();
  void give_lease();
  uint64_t window_end() const { return win_.empty() ? 0 : win_.back().pos + win_.back().n; }

  conn_pool* const pool_;
  const uint64_t id_;
  std::string json_;  // the OpenFile argument
  uint64_t size_ = 0;
  std::mutex mu_;           // guards everything below
  conn_pool::lease lease_;  // kept between reads until another file waits
  bool holding_ = false;
  std::deque<block> win_;     // contiguous, in file order; the last `inflight_` not yet received
  std::vector<block> spare_;  // rooms of blocks done with
  size_t inflight_ = 0;
  size_t win_bytes_ = 0;
  uint64_t next_ = 0;         // where a read in order would start
  size_t target_ = 0;         // bytes to keep asked ahead of the reader
  double rate_ = 0;           // bytes per microsecond, smoothed
  int64_t rtt_us_ = 0;        // smallest round trip seen, 0 before the first
  int64_t last_done_us_ = 0;  // when the last block came in
  std::string changed_;       // why reads fail: the server's file is not the one opened
};

// How far ahead of its reader a file in order keeps SeekReads asked: twice
// the bandwidth-delay product measured on its connection (rate in bytes
// per microsecond and the round trip; 0 before they are known, which
// keeps `was`), so that the wire never waits for a request, at least two
// blocks and two of the reader's reads of read_n, so that a large read
// never waits for a part not yet asked, and at most cap.
size_t window_target(size_t was, double rate, int64_t rtt_us, size_t read_n, uint32_t block,
                     size_t cap);
