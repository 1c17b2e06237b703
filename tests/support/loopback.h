// Socket plumbing the test servers and players share: every wait bounded,
// everything on 127.0.0.1.
#pragma once

#include <stddef.h>

// All n bytes, each wait for room or data at most timeout_ms; false on a
// time-out, a close or a failure.
bool send_within(int fd, const void* p, size_t n, int timeout_ms = 5000);
bool recv_within(int fd, void* p, size_t n, int timeout_ms = 5000);

// A socket listening on 127.0.0.1 at a free port, its number in *port; -1
// (nothing left open) when any step fails.
int listen_loopback(int backlog, int* port);
