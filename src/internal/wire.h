// Wire primitives over a socket, and a connection's reads through its
// receive buffer. Each returns 0 or -1.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "plat.h"

struct conn;

int sock_set_nodelay(sock_t s);
int sock_recv_exact(sock_t s, unsigned char* buf, size_t n, int timeout_ms);
int sock_send_all(sock_t s, const unsigned char* buf, size_t n, int timeout_ms);
int w_u64(sock_t s, uint64_t v, int timeout_ms);
int w_string(sock_t s, const char* str, int timeout_ms);
int send_string_buf(conn* c, const char* str);
// A connection's socket is read only through its receive buffer, which may
// take in more than the piece asked for. Arguments wait up to read_ms, the
// action word up to idle_ms.
int conn_recv_exact(conn* c, unsigned char* buf, size_t n, int timeout_ms);
int conn_read_u32(conn* c, uint32_t* out);
int conn_read_u64(conn* c, uint64_t* out);
int conn_read_string(conn* c, char** out);  // *out heap, caller frees
int conn_read_action(conn* c, int32_t* out);
