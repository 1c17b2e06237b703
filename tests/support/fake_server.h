// A stand-in server for client tests: speaks just enough of the protocol to
// answer with what a test scripts (hostile names, a cut transfer, silence),
// on 127.0.0.1 with every wait bounded.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct FakeScript {
  std::string handshake = "{\"Version\":3,\"Platform\":\"fake\"}";
  std::string folders = "[]";
  std::map<std::string, std::string> open_folder;  // identifier -> answer; others "[]"
  std::map<std::string, std::string> sub_folders;  // identifier -> answer; others "[]"
  std::string subtitles = "[]";
  std::string content;          // the bytes of whatever file is opened
  long cut_after = -1;          // close after this many content bytes went out (>= 0)
  long stall_after = -1;        // fall silent after this many content bytes (>= 0)
  bool silent = false;          // read requests, never answer
  bool close_listings = false;  // answer every listing by closing
  // Replies go out in pieces of trickle_bytes, trickle_ms apart (0: at once).
  int trickle_ms = 0;
  size_t trickle_bytes = 1;
  // Size answers this instead of the length of content, and grows by
  // grow_per_conn with each connection after the first.
  std::optional<uint64_t> size;
  uint64_t grow_per_conn = 0;
  // When not empty, Size answers these in turn over the server's life (the
  // last one from then on), instead of size: a file that changes between
  // two opens.
  std::vector<uint64_t> sizes;
};

class FakeServer {
 public:
  explicit FakeServer(FakeScript s);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  int connections() const { return conns_; }
  // The argument of the last OpenFile received.
  std::string last_open() const;

 private:
  void serve(int fd, int nth);
  bool reply(int fd, const void* p, size_t n);
  FakeScript s_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> conns_{0};
  size_t sizes_told_ = 0;
  std::thread th_;
  mutable std::mutex mu_;
  std::string last_open_;
};
