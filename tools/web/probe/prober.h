// The gateway's side of probing: for a file of the dova3s server, its
// details (length, codecs, picture size, tags) and posters, found by the
// sandboxed child dova3s-web-probe, which reads the file only through the
// pipe this side serves from the shared reader. A crash, a hang or a
// memory fault of the child costs that one probe, never the gateway.
//
// Bounds: the child may ask for kProbeBudget bytes in all (the reader
// reads ahead at most kProbeWindow past each place asked), and gets
// kProbeTimeMs of wall time; at most kProbesAtOnce run together, later
// ones wait their turn (the page asks for the rows on screen first).
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "reader.h"
#include "web/probe/cache.h"

constexpr uint64_t kProbeBudget = 4u << 20;
constexpr size_t kProbeWindow = 256u << 10;
constexpr int kProbeTimeMs = 10000;
constexpr int kProbesAtOnce = 2;
constexpr uint64_t kProbeCacheMax = 256u << 20;

struct probe_result {
  bool ok = false;
  probe_entry entry;    // the details (JSON) and the posters
  std::string why;      // when not ok: for the access log
  uint64_t asked = 0;   // bytes the child asked for
  bool cached = false;  // from the cache, no child started
  int64_t us = 0;       // how long it took, the wait for a turn included
};

struct probe_setup {
  std::string child;      // the probe program; empty: probing is off
  std::string cache_dir;  // empty: nothing is kept
  std::string server;     // the server as the cache keys it
  bool test_hooks = false;
};

// Where dova3s-web-probe is: beside the running program, else installed.
std::string probe_child_path();

// Files probed in the background, more than this waiting: the oldest
// requests are dropped (a TV that scrolled on wants the newer ones).
constexpr size_t kProbeQueueMax = 2000;

class prober {
 public:
  prober(const std::string& host, int port, const client_options& opt, probe_setup s);
  ~prober();
  prober(const prober&) = delete;
  prober& operator=(const prober&) = delete;
  bool enabled() const { return !s_.child.empty(); }
  // What the cache holds for file id of that size, asking the server nothing.
  bool cached(const std::string& id, uint64_t size, probe_entry* out);
  // Probes these files in the background, in the order given, after those
  // asked before; one already waiting or running is not asked twice. True
  // when nothing was waiting before them.
  bool prefetch(const std::vector<std::pair<file_record, std::string>>& files);
  // Waits until none of ids is waiting or running, or until `until`.
  void settle(const std::vector<std::string>& ids, std::chrono::steady_clock::time_point until);
  // The details of the file a listing gave as rec; its size at open keys
  // the cache.
  probe_result probe(const file_record& rec, const std::string& id);
  // Children started so far, for the tests of the cache.
  uint64_t started() const { return started_.load(); }

 private:
  probe_result probe_timed(const file_record& rec, const std::string& id);
  std::string key_of(const std::string& id, uint64_t size) const;
  void work();
  probe_result run_child(remote_file* f, const std::string& name);

  const probe_setup s_;
  conn_pool pool_;
  probe_cache cache_;
  std::mutex mu_;
  std::condition_variable turn_;
  int running_ = 0;
  std::atomic<uint64_t> started_{0};
  // The background's queue and what of it is not done yet.
  std::mutex qmu_;
  std::condition_variable qcv_, qdone_;
  std::deque<std::pair<file_record, std::string>> queue_;
  std::multiset<std::string> pending_;
  std::vector<std::thread> workers_;
  bool quitting_ = false;
};
