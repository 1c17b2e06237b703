// A small player for tests: speaks the wire protocol in either action byte
// order over a loopback TCP connection or a socketpair, with every wait
// bounded so a broken server fails a test instead of hanging it.
#pragma once

#include <stdint.h>

#include <string>
#include <thread>
#include <vector>

#include "proto.h"

struct roots;

class WireClient {
 public:
  // Connects to 127.0.0.1:port.
  static WireClient connect_tcp(int port, bool little = false);
  // Serves the other end of a socketpair with dova3s_serve_conn on its own
  // thread; served_result() joins it and returns the loop's result.
  static WireClient serve_pair(roots* R, bool little = false);
  // The same over a loopback TCP connection (127.0.0.1, a free port), for
  // behaviour that depends on TCP: send buffers, sendfile to a TCP socket.
  static WireClient serve_tcp(roots* R, bool little = false);

  WireClient(WireClient&& o) noexcept;
  WireClient& operator=(WireClient&&) = delete;
  ~WireClient();

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool little() const { return little_; }

  // Requests. Each returns false when the bytes could not be sent.
  bool action(int32_t code);
  bool u32(uint32_t v);
  bool u64(uint64_t v);
  bool str(const std::string& s);  // 4-byte big-endian length, then the text
  bool raw(const void* p, size_t n);

  // Replies, waiting at most timeout_ms for each piece.
  bool read_exact(void* p, size_t n, int timeout_ms = 5000);
  bool read_u64(uint64_t* v, int timeout_ms = 5000);
  // A length-prefixed string; false on time-out or close.
  bool read_str(std::string* s, int timeout_ms = 5000);
  std::string read_bytes(size_t n, int timeout_ms = 5000);  // "" on failure
  // True when the server closed the connection within timeout_ms (EOF or
  // reset), having sent nothing more.
  bool closed_by_peer(int timeout_ms = 5000);
  // What arrives of n bytes: all of them, or what came before the server
  // closed the connection (*closed set) or stayed silent for timeout_ms.
  std::string read_until_closed(size_t n, bool* closed, int timeout_ms = 5000);
  // True when nothing arrives for wait_ms and the connection stays open.
  bool silent_for(int wait_ms);

  // Convenience: HandShake and read the document.
  std::string handshake();
  // Sends End and closes the client side.
  void end();
  void close_now();

  // For serve_pair clients: joins the serving thread, returns its result.
  int served_result();

 private:
  explicit WireClient(int fd, bool little) : fd_(fd), little_(little) {}
  int fd_ = -1;
  bool little_ = false;
  std::thread server_;
  int* result_ = nullptr;
};
