// Outgoing TCP connections, for the player side (the client library, not
// the server's shared object).
#pragma once

#include "plat.h"

// A connected IPv4 TCP socket to ip:port (blocking, TCP_NODELAY, close on
// exec), or -1 with *err set to the OS reason (ETIMEDOUT when timeout_ms
// passed first, EINVAL for an address that is not an IPv4 literal).
sock_t plat_tcp_connect(const char* ip, int port, int timeout_ms, int* err);
// The OS text for an error number.
const char* plat_strerror(int err);
// Milliseconds of a monotonic clock.
int64_t plat_now_ms();
// One receive that never blocks; *again is set for EINTR and EAGAIN.
long plat_recv_nowait(sock_t s, void* buf, size_t n, int* again);
