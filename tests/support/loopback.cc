/*
 * Moves exact byte counts over sockets with bounded waits, and hands out loopback ports that the
 * kernel picks. Listeners and refusing ports share the same bind step and differ only in whether
 * listen follows.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

bool send_within(int fd, const void* p, size_t n, int timeout_ms) {
  const char* b = static_cast<const char*>(p);
  while (n > 0) {
    pollfd q{fd, POLLOUT, 0};
    // The limit starts afresh for each wait, so a slow but steady peer can take longer than
    // timeout_ms in total.
    if (poll(&q, 1, timeout_ms) <= 0) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would end the
    // whole test process.
    ssize_t r = send(fd, b, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool recv_within(int fd, void* p, size_t n, int timeout_ms) {
  char* b = static_cast<char*>(p);
  while (n > 0) {
    pollfd q{fd, POLLIN, 0};
    if (poll(&q, 1, timeout_ms) <= 0) return false;
    ssize_t r = recv(fd, b, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the peer closed before all n bytes came.
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

sockaddr_in loopback_addr(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Binds fd to a free loopback port; its number, or 0 when that fails.
static int bind_free_port(int fd) {
  sockaddr_in a = loopback_addr();
  socklen_t len = sizeof a;
  // Binding to port 0 lets the kernel choose, and getsockname then tells which port it was.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  return ntohs(a.sin_port);
}

int listen_loopback(int backlog, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int p = bind_free_port(fd);
  if (p == 0 || listen(fd, backlog) != 0) {
    // The descriptor may be valid even though bind or listen failed, so it is closed here.
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = p;
  return fd;
}

RefusingPort::RefusingPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  port_ = bind_free_port(fd_);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) close(fd_);
}
