#include "web/head_deadline.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// How often the deadlines are looked at: the slack a head may get past its
// deadline.
constexpr auto kTick = std::chrono::milliseconds(250);

// The bytes the kernel has taken in on fd: it sees a head begin even while
// libmicrohttpd has not looked at it yet.
uint64_t bytes_in(int fd) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return 0;
  return ti.tcpi_bytes_received;
}

}  // namespace

head_deadline::head_deadline(unsigned slots, clock::duration deadline)
    : slots_(slots), deadline_(deadline), watcher_([this] { watch(); }) {}

head_deadline::~head_deadline() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  watcher_.join();
}

bool head_deadline::admit() {
  std::lock_guard<std::mutex> g(mu_);
  unsigned live = 0;
  conn* oldest = nullptr;
  for (conn& c : conns_) {
    if (c.cut) continue;
    ++live;
    if (c.in_head && (oldest == nullptr || c.waiting_since < oldest->waiting_since)) oldest = &c;
  }
  if (live < slots_) return true;
  if (oldest == nullptr) return false;
  // Its thread sees the end of the stream and lets the slot go.
  shutdown(oldest->fd, SHUT_RDWR);
  oldest->cut = true;
  return true;
}

void head_deadline::opened(int fd, void** tag) {
  std::lock_guard<std::mutex> g(mu_);
  conn c;
  c.fd = fd;
  c.waiting_since = clock::now();
  conns_.push_back(c);
  *tag = &conns_.back();
}

void head_deadline::closed(void* tag) {
  std::lock_guard<std::mutex> g(mu_);
  conns_.remove_if([tag](const conn& c) { return &c == tag; });
}

void head_deadline::head_done(void* tag) {
  if (tag == nullptr) return;
  std::lock_guard<std::mutex> g(mu_);
  static_cast<conn*>(tag)->in_head = false;
}

void head_deadline::request_done(void* tag) {
  if (tag == nullptr) return;
  std::lock_guard<std::mutex> g(mu_);
  conn* c = static_cast<conn*>(tag);
  c->in_head = true;
  c->base = bytes_in(c->fd);
  c->waiting_since = clock::now();
  c->first_byte = {};
}

void head_deadline::watch() {
  std::unique_lock<std::mutex> g(mu_);
  while (!wake_.wait_for(g, kTick, [this] { return stop_; })) {
    const clock::time_point now = clock::now();
    for (conn& c : conns_) {
      if (!c.in_head || c.cut) continue;
      if (c.first_byte == clock::time_point{}) {
        if (bytes_in(c.fd) > c.base) c.first_byte = now;
      } else if (now - c.first_byte > deadline_) {
        shutdown(c.fd, SHUT_RDWR);
        c.cut = true;
      }
    }
  }
}
