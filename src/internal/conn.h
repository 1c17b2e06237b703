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
  int zero_copy;  // 1: serve file bytes with sendfile; 0: buffer path
  int nonblock;   // the socket has been switched to non-blocking (kept so)
  // Received bytes not yet consumed: rbuf[rpos..rlen).
  unsigned rpos, rlen;
  unsigned char rbuf[64];
};

// Serves one connection until it ends; 0 after End, -3/-5/-6 otherwise.
int dova3s_serve_conn(sock_t s, roots* RT);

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
