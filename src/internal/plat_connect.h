// Outgoing TCP connections, for the player side (the client library, not
// the server's shared object).
#pragma once

#include <signal.h>

#include "plat.h"

// A connected IPv4 TCP socket to ip:port (blocking, TCP_NODELAY, close on
// exec), or -1 with *err set to the OS reason (ETIMEDOUT when timeout_ms
// passed first, EINVAL for an address that is not an IPv4 literal).
sock_t plat_tcp_connect(const char* ip, int port, int timeout_ms, int* err);
// The first IPv4 address of host name `name`, dotted, into ip (16 bytes),
// waiting at most timeout_ms: the lookup runs in a thread of its own that
// is left behind when the time runs out, since getaddrinfo cannot be cut
// short. A non-zero *cancel after a signal ends the wait early. 0, or -1
// with *err: ETIMEDOUT, ENOENT (no such name, or none with an IPv4
// address), EAGAIN (the name server failed for now), EINTR, or another
// reason.
int plat_resolve_ipv4(const char* name, int timeout_ms, const volatile sig_atomic_t* cancel,
                      char* ip, int* err);
// Bounds every later blocking receive and send on s to ms of silence each
// (SO_RCVTIMEO, SO_SNDTIMEO); 0 or -1.
int plat_sock_timeouts(sock_t s, int ms);
// The same for receives alone; 0 or -1.
int plat_sock_recv_timeout(sock_t s, int ms);
// A blocking receive that waits for all n bytes (MSG_WAITALL) within the
// socket's receive time-out: the count received, which is short when the
// time-out or a signal cut the wait after some progress; 0 when the peer
// closed; -1 with *err (EAGAIN: the time-out passed with nothing received;
// EINTR: a signal came first).
long plat_recv_all(sock_t s, void* buf, size_t n, int* err);
// A blocking send within the socket's send time-out, MSG_NOSIGNAL; as
// plat_recv_all for the result.
long plat_send_some(sock_t s, const void* buf, size_t n, int* err);
