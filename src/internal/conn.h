// One client connection: its state, the loop that serves it and the action
// handlers the loop dispatches to.
#pragma once

#include "plat.h"

struct roots;

// Per-connection state, owned by the thread that serves the connection.
struct conn {
  sock_t s;   // the connected socket; owned by the caller, never closed here
  roots* R;   // the registry, passed on to the handlers
  int order;  // action byte order: 0 undecided, 1 big, 2 little
  int idle_ms;
  int read_ms;
  plat_file* f;      // the open file, or null
  long long fsize;   // its size when opened; 0 when none
  long long offset;  // position of the next Read (any 64-bit value a Seek sent)
  int unknown_streak;
  int zero_copy;    // 1: serve file bytes with sendfile; 0: buffer path
  int nonblock;     // the socket has been switched to non-blocking (kept so)
  int short_queue;  // the socket's unsent queue has been bounded (or left)
  // When the wait for the next request began, while a conn_serve that
  // returned CONN_QUIET has left that wait open; 0 otherwise.
  int64_t quiet_since;
  // Received bytes not yet consumed: rbuf[rpos..rlen).
  unsigned rpos, rlen;
  unsigned char rbuf[64];
};

// Serves one connection until it ends; 0 after End, -3/-5/-6 otherwise.
int dova3s_serve_conn(sock_t s, roots* RT);

// The same in steps, for a server that keeps quiet connections off their
// threads. conn_begin sets up a zeroed record; conn_serve serves it until
// it ends (the result above, its file closed) or, with quiet_ms >= 0, until
// no byte of the next request came for quiet_ms: then CONN_QUIET, with
// everything kept for a later conn_serve. The idle time-out counts from
// when that wait began, across the calls.
constexpr int CONN_QUIET = 1;
void conn_begin(conn* c, sock_t s, roots* RT);
int conn_serve(conn* c, int quiet_ms);
// Ends a connection that conn_serve left quiet: closes its file.
void conn_drop(conn* c);

// ---- action handlers: 0 to go on, or the code that ends the loop ----
int act_handshake(conn* c);
int act_size(conn* c);
int act_read(conn* c);
int act_openfile(conn* c);
int act_seek(conn* c);
int act_seekread(conn* c);
int act_files(conn* c);
int act_folders(conn* c);
int act_openfolder(conn* c);
int act_subfolders(conn* c);
int act_subtitle(conn* c);

// Test switch: whether new connections try sendfile for file bytes
// (default on). The buffer path is always the fallback.
void stream_set_zero_copy(int on);
int stream_zero_copy();
// Test switch: whether a streaming connection bounds its socket's queue of
// unsent bytes (default on). Off, the kernel's whole send buffer queues.
void stream_set_short_queue(int on);
