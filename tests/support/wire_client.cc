/*
 * Plays the client side of the wire protocol, and can also run dova3s_serve_conn on a thread of
 * its own against the other end. Requests go through raw and exact reads through read_exact, which
 * rely on the bounded helpers for sockets. A client that serves owns the thread and a heap cell
 * for its result; the roots passed in must live until that thread is joined.
 */
#include "wire_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "conn.h"
#include "loopback.h"

WireClient WireClient::connect_tcp(int port, bool little) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    fd = -1;
  }
  if (fd >= 0) {
    int one = 1;
    // Requests go out in small pieces; without this, Nagle's algorithm could hold one back until
    // the previous one is acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return WireClient(fd, little);
}

WireClient WireClient::serve_pair(roots* R, bool little) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return WireClient(-1, little);
  WireClient c(sv[0], little);
  // On the heap because the thread keeps this address while the WireClient itself may be moved.
  // -100 stands until the loop returns.
  c.result_ = new int(-100);
  int* res = c.result_;
  int srv = sv[1];
  c.server_ = std::thread([srv, R, res] {
    *res = dova3s_serve_conn(srv, R);
    close(srv);
  });
  return c;
}

WireClient WireClient::serve_tcp(roots* R, bool little) {
  int port = 0;
  int lfd = listen_loopback(1, &port);
  if (lfd < 0) return WireClient(-1, little);
  // The kernel completes the connection from the listen backlog, so one thread can connect first
  // and accept afterwards.
  WireClient c = connect_tcp(port, little);
  pollfd q{lfd, POLLIN, 0};
  int srv = (c.ok() && poll(&q, 1, 5000) == 1) ? accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  close(lfd);
  // No thread was started; the closed client makes ok() false for the caller.
  if (srv < 0) {
    c.close_now();
    return c;
  }
  c.result_ = new int(-100);
  int* res = c.result_;
  c.server_ = std::thread([srv, R, res] {
    *res = dova3s_serve_conn(srv, R);
    close(srv);
  });
  return c;
}

WireClient::WireClient(WireClient&& o) noexcept
    : fd_(o.fd_), little_(o.little_), server_(std::move(o.server_)), result_(o.result_) {
  // The emptied source must neither close the descriptor nor delete the result cell when it is
  // destroyed.
  o.fd_ = -1;
  o.result_ = nullptr;
}

WireClient::~WireClient() {
  // The order matters: closing first lets the server see the end of the stream, the join waits for
  // its thread, and only then is the cell it writes to deleted.
  close_now();
  if (server_.joinable()) server_.join();
  delete result_;
}

void WireClient::close_now() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

int WireClient::served_result() {
  // End the session first, with end() or close_now(); a loop still waiting for requests would keep
  // this join waiting too.
  if (server_.joinable()) server_.join();
  return result_ ? *result_ : -100;
}

bool WireClient::raw(const void* p, size_t n) { return send_within(fd_, p, n); }

bool WireClient::action(int32_t code) {
  unsigned char b[PROTO_WORD];
  // Only the action code follows little_; u32 and u64 are big-endian for both kinds of player.
  proto_action_put(b, code, little_);
  return raw(b, sizeof b);
}

bool WireClient::u32(uint32_t v) {
  unsigned char b[4];
  be32_put(b, v);
  return raw(b, 4);
}

bool WireClient::u64(uint64_t v) {
  unsigned char b[8];
  be64_put(b, v);
  return raw(b, 8);
}

bool WireClient::str(const std::string& s) {
  // "abc" goes out as 00 00 00 03 61 62 63. An empty text sends just the four zero bytes.
  return u32(static_cast<uint32_t>(s.size())) && raw(s.data(), s.size());
}

bool WireClient::read_exact(void* p, size_t n, int timeout_ms) {
  return recv_within(fd_, p, n, timeout_ms);
}

bool WireClient::read_u64(uint64_t* v, int timeout_ms) {
  unsigned char b[8];
  if (!read_exact(b, 8, timeout_ms)) return false;
  *v = be64_get(b);
  return true;
}

bool WireClient::read_str(std::string* s, int timeout_ms) {
  unsigned char b[4];
  if (!read_exact(b, 4, timeout_ms)) return false;
  uint32_t n = be32_get(b);
  s->assign(n, '\0');
  return read_exact(s->data(), n, timeout_ms);
}

std::string WireClient::read_bytes(size_t n, int timeout_ms) {
  std::string s(n, '\0');
  // A partial read is dropped; read_until_closed is the one that keeps it.
  if (!read_exact(s.data(), n, timeout_ms)) return "";
  return s;
}

bool WireClient::closed_by_peer(int timeout_ms) {
  pollfd q{fd_, POLLIN, 0};
  if (poll(&q, 1, timeout_ms) <= 0) return false;
  char c;
  // If data is waiting instead of a close, one byte of it is consumed and the answer is false.
  ssize_t r = recv(fd_, &c, 1, 0);
  return r == 0 || (r < 0 && errno == ECONNRESET);
}

std::string WireClient::read_until_closed(size_t n, bool* closed, int timeout_ms) {
  std::string s(n, '\0');
  size_t got = 0;
  *closed = false;
  while (got < n) {
    pollfd q{fd_, POLLIN, 0};
    // Silence leaves *closed false, which tells it apart from a close with the same bytes
    // received.
    if (poll(&q, 1, timeout_ms) <= 0) break;
    ssize_t r = recv(fd_, s.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *closed = r == 0 || errno == ECONNRESET;
      break;
    }
    got += static_cast<size_t>(r);
  }
  s.resize(got);
  return s;
}

bool WireClient::silent_for(int wait_ms) {
  pollfd q{fd_, POLLIN, 0};
  // A close also makes the socket readable, so poll returns 1 and the result is false.
  return poll(&q, 1, wait_ms) == 0;
}

std::string WireClient::handshake() {
  std::string doc;
  if (!action(ACT_HANDSHAKE) || !read_str(&doc)) return "";
  return doc;
}

void WireClient::end() {
  action(ACT_END);
  close_now();
}
