// Outgoing connections: a non-blocking connect bounded by a poll, so an
// address that drops packets costs the caller its time-out, not minutes.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "plat_connect.h"

sock_t plat_tcp_connect(const char* ip, int port, int timeout_ms, int* err) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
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
      if (getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
      if (soerr != 0) {
        *err = soerr;
        close(s);
        return -1;
      }
      break;
    }
  }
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

long plat_recv_all(sock_t s, void* buf, size_t n, int* err) {
  // One call per block: the kernel fills the buffer as data arrives, with
  // no poll before each piece.
  ssize_t r = recv(s, buf, n, MSG_WAITALL);
  *err = r < 0 ? (errno == EWOULDBLOCK ? EAGAIN : errno) : 0;
  return static_cast<long>(r);
}

long plat_send_some(sock_t s, const void* buf, size_t n, int* err) {
  ssize_t r = send(s, buf, n, MSG_NOSIGNAL);
  *err = r < 0 ? (errno == EWOULDBLOCK ? EAGAIN : errno) : 0;
  return static_cast<long>(r);
}
