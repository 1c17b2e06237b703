// Sockets and readiness polling. Every wait of a served connection is a
// bounded poll, which is what protects a thread from a silent peer: sends
// never block, and a receive follows a poll that saw data.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "plat.h"

int plat_net_init() {
  // A send to a peer that has gone must fail, not end the host process.
  // Connection threads also block it for themselves; this stays for the
  // host's own sockets, which the threading rules promise it for.
  signal(SIGPIPE, SIG_IGN);
  return 0;
}

void plat_sock_close(sock_t s) {
  if (s >= 0) close(s);
}

void plat_sock_shutdown(sock_t s) {
  if (s >= 0) (void)shutdown(s, SHUT_RDWR);
}

int plat_poll1(sock_t s, int want, int timeout_ms) {
  struct pollfd p;
  p.fd = s;
  p.events = 0;
  p.revents = 0;
  if (want & 1) p.events |= POLLIN;
  if (want & 2) p.events |= POLLOUT;
  // A signal must neither end the wait early nor count as a time-out: the
  // wait goes on against its own deadline.
  const int64_t deadline = timeout_ms > 0 ? plat_monotonic_ms() + timeout_ms : 0;
  int r;
  while ((r = poll(&p, 1, timeout_ms)) < 0) {
    if (errno != EINTR) return -1;
    if (timeout_ms > 0) {
      const int64_t left = deadline - plat_monotonic_ms();
      if (left <= 0) return 0;
      timeout_ms = static_cast<int>(left);
    }
  }
  if (r == 0) return 0;
  int ready = 0;
  if (p.revents & (POLLIN | POLLERR | POLLHUP)) ready |= 1;
  if (p.revents & POLLOUT) ready |= 2;
  return ready;
}

sock_t plat_tcp_socket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

void plat_reuseaddr(sock_t s) {
  // Lets a restarted server bind while old connections sit in TIME_WAIT.
  int one = 1;
  (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

int plat_bind_listen(sock_t s, const char* ip, int port, int backlog) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
    errno = EINVAL;
    return -1;
  }
  if (bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) return -1;
  if (listen(s, backlog) != 0) return -1;
  return 0;
}

int plat_local_port(sock_t s) {
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  if (getsockname(s, reinterpret_cast<struct sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

int plat_backlog_max() { return SOMAXCONN; }

sock_t plat_accept(sock_t s, int* fd_exhausted, uint32_t* peer) {
  *fd_exhausted = 0;
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  memset(&a, 0, sizeof a);
  sock_t c = accept4(s, reinterpret_cast<struct sockaddr*>(&a), &len, SOCK_CLOEXEC);
  *peer = (c >= 0 && a.sin_family == AF_INET) ? ntohl(a.sin_addr.s_addr) : 0;
  if (c < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM))
    *fd_exhausted = 1;
  return c;
}

int plat_set_nodelay(sock_t s) {
  int one = 1;
  return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int plat_sock_unsent_most(sock_t s, int n) {
  return setsockopt(s, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &n, sizeof n);
}

int plat_sock_peer_here(sock_t s) {
  struct sockaddr_in mine, peer;
  socklen_t ml = sizeof mine, pl = sizeof peer;
  if (getsockname(s, reinterpret_cast<struct sockaddr*>(&mine), &ml) != 0 ||
      getpeername(s, reinterpret_cast<struct sockaddr*>(&peer), &pl) != 0 ||
      mine.sin_family != AF_INET || peer.sin_family != AF_INET)
    return 0;
  uint32_t p = ntohl(peer.sin_addr.s_addr);
  return (p >> 24) == 127 || peer.sin_addr.s_addr == mine.sin_addr.s_addr;
}

long plat_recv(sock_t s, void* buf, size_t n, int* retry) {
  ssize_t r = recv(s, buf, n, 0);
  *retry = (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK));
  return static_cast<long>(r);
}

long plat_send2_nowait(sock_t s, const void* a, size_t an, const void* b, size_t bn, int* retry) {
  struct iovec v[2];
  v[0].iov_base = const_cast<void*>(a);
  v[0].iov_len = an;
  v[1].iov_base = const_cast<void*>(b);
  v[1].iov_len = bn;
  struct msghdr m;
  memset(&m, 0, sizeof m);
  m.msg_iov = an > 0 ? v : v + 1;
  m.msg_iovlen = an > 0 ? (bn > 0 ? 2 : 1) : 1;
  ssize_t r = sendmsg(s, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
  *retry = (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK));
  return static_cast<long>(r);
}

int plat_poller_new() { return epoll_create1(EPOLL_CLOEXEC); }

void plat_poller_close(int ep) {
  if (ep >= 0) close(ep);
}

int plat_poller_add(int ep, sock_t s, void* tag) {
  struct epoll_event e;
  memset(&e, 0, sizeof e);
  e.events = EPOLLIN;
  e.data.ptr = tag;
  return epoll_ctl(ep, EPOLL_CTL_ADD, s, &e) == 0 ? 0 : -1;
}

void plat_poller_del(int ep, sock_t s) { (void)epoll_ctl(ep, EPOLL_CTL_DEL, s, nullptr); }

int plat_poller_wait(int ep, void** tags, int max, int timeout_ms) {
  struct epoll_event ev[64];
  if (max > 64) max = 64;
  int n = epoll_wait(ep, ev, max, timeout_ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < n; ++i) tags[i] = ev[i].data.ptr;
  return n;
}

int plat_sock_nonblock(sock_t s, int on) {
  // FIONBIO changes only the non-blocking flag, in one call.
  int v = on ? 1 : 0;
  return ioctl(s, FIONBIO, &v) == 0 ? 0 : -1;
}

int plat_ipv4_ok(const char* ip) {
  struct in_addr a;
  return ip != nullptr && inet_pton(AF_INET, ip, &a) == 1;
}

int plat_ipv4_parse(const char* ip, uint32_t* out) {
  struct in_addr a;
  if (ip == nullptr || inet_pton(AF_INET, ip, &a) != 1) return -1;
  *out = ntohl(a.s_addr);
  return 0;
}

int plat_errno() { return errno; }

const char* plat_errtext(int err) { return strerror(err); }
