// The request head's own deadline, and room for new connections. A client
// that sends its request line and headers a byte at a time renews
// libmicrohttpd's idle time-out with each byte and can hold a slot for as
// long as it likes; here the head gets one deadline counted from its first
// byte, and a new connection that finds every slot taken closes the oldest
// one still waiting for its head.
#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

class head_deadline {
 public:
  using clock = std::chrono::steady_clock;
  head_deadline(unsigned slots, clock::duration deadline);
  ~head_deadline();
  head_deadline(const head_deadline&) = delete;
  head_deadline& operator=(const head_deadline&) = delete;

  // A new connection may come in: a slot is free, or one was made by
  // closing the connection that has waited longest for its head.
  bool admit();
  // The connection on fd has started; *tag names it in the calls below.
  void opened(int fd, void** tag);
  void closed(void* tag);
  // Its head is whole / its request is over and the next head may come.
  void head_done(void* tag);
  void request_done(void* tag);

 private:
  struct conn {
    int fd = -1;
    bool in_head = true;
    bool cut = false;
    uint64_t base = 0;                // bytes received when the wait began
    clock::time_point waiting_since;  // when the wait for a head began
    clock::time_point first_byte{};   // of the head; zero until seen
  };
  void watch();

  const unsigned slots_;
  const clock::duration deadline_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::list<conn> conns_;
  std::thread watcher_;
};
