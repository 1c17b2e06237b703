// The server's tree as local paths: "/" holds one entry per root, below it
// the folders and files of each folder. Listings are fetched when first
// needed and kept for the cache time; a file's size is asked when the file
// is first looked at and kept with its listing. All requests go over one
// kept connection. Safe to call from any number of threads.
#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client.h"
#include "server.h"

namespace mount {

struct Entry {
  std::string name;
  bool folder = false;
  std::string id;     // a folder's identifier
  file_record file;   // files: the record to open it by
  uint64_t size = 0;  // files, from stat()
};

class Catalog {
 public:
  using Clock = std::chrono::steady_clock;

  Catalog(const Server& server, std::chrono::milliseconds cache_time);

  // 0 and *out filled (a file's size included), or -errno: -ENOENT,
  // -ENOTDIR, -EIO when the server could not be asked.
  int stat(const std::string& path, Entry* out);
  int list(const std::string& path, std::vector<Entry>* out);

 private:
  struct Listing {
    Clock::time_point fetched;
    std::vector<Entry> entries;  // server order, unusable names left out
  };

  int listing(const std::string& path, std::shared_ptr<const Listing>* out);
  int fetch(const std::string& path, const std::string& id, Listing* out);
  int fetch_roots(Listing* out);
  int find(const std::string& path, Entry* out);
  int find_unlisted(const std::string& parent, const std::string& name, Entry* out);
  // fetch's answer for a folder the server would not list; never returned
  // to a caller.
  static constexpr int kTooLong = -10000;

  // Runs one request sequence on the kept connection; 0 or -EIO.
  template <typename F>
  int ask(F&& f);

  const Server server_;
  const std::chrono::milliseconds cache_time_;

  // One request sequence at a time on conn_; the wait for a turn is
  // bounded, so that callers queued behind a silent server fail in time.
  std::mutex turn_mu_;
  std::condition_variable turn_free_;
  bool turn_taken_ = false;
  client_conn conn_;

  std::mutex mu_;  // guards listings_ and sizes_; never held over the network
  std::map<std::string, std::shared_ptr<const Listing>> listings_;  // by local path
  std::map<std::string, uint64_t> sizes_;  // by local path; dropped with their listing
};

// True when a name from the server can be a local name.
bool usable_name(const std::string& name);
// True when id names something inside the folder parent_id.
bool extends(const std::string& parent_id, const std::string& id);

}  // namespace mount
