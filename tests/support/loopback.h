// Socket plumbing the test servers and players share: every wait bounded,
// everything on 127.0.0.1.
#pragma once

#include <netinet/in.h>
#include <stddef.h>

// All n bytes, each wait for room or data at most timeout_ms; false on a
// time-out, a close or a failure.
bool send_within(int fd, const void* p, size_t n, int timeout_ms = 5000);
bool recv_within(int fd, void* p, size_t n, int timeout_ms = 5000);

// 127.0.0.1 at port (0: any free port when bound).
sockaddr_in loopback_addr(int port = 0);

// A socket listening on 127.0.0.1 at a free port, its number in *port; -1
// (nothing left open) when any step fails.
int listen_loopback(int backlog, int* port);

// A loopback port that refuses connections for as long as this lives: bound
// and never listening, so no other socket can take it meanwhile, as any
// process could take the port of a listener just closed.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }  // 0 when no port could be bound

 private:
  int fd_ = -1;
  int port_ = 0;
};
