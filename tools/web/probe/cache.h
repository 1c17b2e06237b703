// Probe results on disk, one file per (server, identifier, size), so a
// folder seen before shows its details at once and a file whose size
// changed is probed again. Bounded: past max_bytes the least recently
// used entries go first. Safe from any thread.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>

struct probe_entry {
  std::string json;       // empty: the probe found nothing (kept, so it is not retried)
  std::string poster320;  // JPEG, or empty
  std::string poster160;
};

// Where entries live: $XDG_CACHE_HOME/dova3s/probe, else ~/.cache/dova3s/probe;
// empty when neither can be told.
std::string probe_cache_dir();

class probe_cache {
 public:
  probe_cache(std::string dir, uint64_t max_bytes) : dir_(std::move(dir)), max_(max_bytes) {}
  bool get(const std::string& key, probe_entry* out);
  void put(const std::string& key, const probe_entry& e);
  const std::string& dir() const { return dir_; }

 private:
  std::string path_of(const std::string& key) const;
  void trim();  // with mu_ held

  std::mutex mu_;
  const std::string dir_;
  const uint64_t max_;
  bool made_ = false;
};
