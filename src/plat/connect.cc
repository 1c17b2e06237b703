// Outgoing connections: a non-blocking connect bounded by a poll, so an
// address that drops packets costs the caller its time-out, not minutes.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "plat_connect.h"

namespace {

// Shared with the lookup thread, which may outlive the caller's wait.
struct lookup {
  // Guards done, err and ip. The name is filled in before the thread starts and only read
  // afterwards, so run_lookup reads it without the lock.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int err = 0;
  char ip[INET_ADDRSTRLEN] = {0};
  std::string name;
};

// Does the blocking getaddrinfo and the formatting on locals, and takes m only to publish err, ip
// and done together. The waiter can therefore test its cancel flag and deadline while the lookup
// is still running.
void run_lookup(const std::shared_ptr<lookup>& l) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  int r = getaddrinfo(l->name.c_str(), nullptr, &hints, &res);
  char ip[INET_ADDRSTRLEN] = {0};
  int err = 0;
  if (r == 0 && res != nullptr && res->ai_family == AF_INET) {
    const struct sockaddr_in* a = reinterpret_cast<const struct sockaddr_in*>(res->ai_addr);
    if (inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip) == nullptr) err = errno;
  } else if (r == 0 || r == EAI_NONAME || r == EAI_NODATA || r == EAI_ADDRFAMILY) {
    // Also reached when the lookup succeeds but its first result is not an IPv4 address.
    err = ENOENT;
  } else if (r == EAI_AGAIN) {
    err = EAGAIN;
  } else if (r == EAI_SYSTEM) {
    // An err of 0 would read as success to the waiter, so a missing errno becomes EIO.
    err = errno != 0 ? errno : EIO;
  } else {
    err = EIO;
  }
  if (res != nullptr) freeaddrinfo(res);
  std::lock_guard<std::mutex> g(l->m);
  l->err = err;
  memcpy(l->ip, ip, sizeof ip);
  l->done = true;
  l->cv.notify_all();
}

}  // namespace

// On success ip receives dotted text and must have room for INET_ADDRSTRLEN bytes; on failure it
// is left untouched. After a cancel or time-out the detached thread runs on, and its own
// shared_ptr keeps the lookup state alive until it ends.
int plat_resolve_ipv4(const char* name, int timeout_ms, const volatile sig_atomic_t* cancel,
                      char* ip, int* err) {
  std::shared_ptr<lookup> l;
  try {
    l = std::make_shared<lookup>();
    l->name = name;
    std::thread([l] { run_lookup(l); }).detach();
  } catch (...) {
    *err = EAGAIN;  // no memory or no thread for the lookup
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> g(l->m);
  // In short slices, so that a Ctrl-C is seen without waiting out the time.
  while (!l->done) {
    if (cancel != nullptr && *cancel) {
      *err = EINTR;
      return -1;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      *err = ETIMEDOUT;
      return -1;
    }
    // Releases the lock while waiting, so the result can be published. With 250 ms left the slices
    // are at most 100, 100 and 50 ms.
    l->cv.wait_for(g, std::min<std::chrono::steady_clock::duration>(
                          deadline - now, std::chrono::milliseconds(100)));
  }
  if (l->err != 0) {
    *err = l->err;
    return -1;
  }
  memcpy(ip, l->ip, INET_ADDRSTRLEN);
  *err = 0;
  return 0;
}

// Returns a connected socket in blocking mode, which the caller must close, or -1 with *err set
// and nothing left open.
sock_t plat_tcp_connect(const char* ip, int port, int timeout_ms, int* err) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // The port is tested as an int because the cast above has already cut it to 16 bits: 65616 would
  // become 80.
  if (ip == nullptr || inet_pton(AF_INET, ip, &a.sin_addr) != 1 || port <= 0 || port > 65535) {
    *err = EINVAL;
    return -1;
  }
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) {
    *err = errno;
    return -1;
  }
  int r = connect(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
  if (r != 0 && errno != EINPROGRESS) {
    *err = errno;
    close(s);
    return -1;
  }
  if (r != 0) {
    const int64_t t0 = plat_monotonic_ms();
    for (;;) {
      // Worked out anew each turn, so signals cannot stretch the wait: 3000 ms interrupted after
      // 1200 leaves 1800.
      int left = timeout_ms - static_cast<int>(plat_monotonic_ms() - t0);
      if (left <= 0) {
        *err = ETIMEDOUT;
        close(s);
        return -1;
      }
      struct pollfd p = {s, POLLOUT, 0};
      int pr = poll(&p, 1, left);
      if (pr < 0 && errno == EINTR) continue;  // retry with what is left
      if (pr < 0) {
        *err = errno;
        close(s);
        return -1;
      }
      if (pr == 0) continue;  // the next turn sees the time-out
      int soerr = 0;
      socklen_t len = sizeof soerr;
      // A failed connect also ends the poll, so the socket's pending error tells success from
      // refusal.
      if (getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
      if (soerr != 0) {
        *err = soerr;
        close(s);
        return -1;
      }
      break;
    }
  }
  // Back to blocking, or later receives would return at once instead of waiting for data.
  if (plat_sock_nonblock(s, 0) != 0) {
    *err = errno;
    close(s);
    return -1;
  }
  (void)plat_set_nodelay(s);
  *err = 0;
  return s;
}

int plat_sock_timeouts(sock_t s, int ms) {
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  // The remainder goes in as microseconds: 2500 ms is 2 s and 500000 us. Zero means no time limit.
  tv.tv_usec = (ms % 1000) * 1000;
  if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return -1;
  return setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 ? 0 : -1;
}

int plat_sock_recv_timeout(sock_t s, int ms) {
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 ? 0 : -1;
}

// Can return fewer than n bytes with *err 0, when the peer closes or the time-out strikes after
// some data; 0 for a non-zero n means the peer closed.
long plat_recv_all(sock_t s, void* buf, size_t n, int* err) {
  // One call per block: the kernel fills the buffer as data arrives, with
  // no poll before each piece.
  ssize_t r = recv(s, buf, n, MSG_WAITALL);
  *err = r < 0 ? (errno == EWOULDBLOCK ? EAGAIN : errno) : 0;
  return static_cast<long>(r);
}

long plat_send_some(sock_t s, const void* buf, size_t n, int* err) {
  // May take only part of the buffer, so the caller continues from the returned count.
  // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a signal.
  ssize_t r = send(s, buf, n, MSG_NOSIGNAL);
  *err = r < 0 ? (errno == EWOULDBLOCK ? EAGAIN : errno) : 0;
  return static_cast<long>(r);
}
