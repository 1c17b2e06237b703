// Wire primitives: big-endian integers, length-prefixed strings and the
// action word. No receive or send ever blocks: each wait for data or room is
// a poll that gets the whole time-out afresh, so a time-out bounds silence,
// not the length of a transfer.
//
// A connection reads its small pieces (action words, counts, positions)
// through a buffer of its own, so a request that arrived whole is taken in
// one receive; every read of a connection goes through it.
#include "wire.h"

#include <stdlib.h>
#include <string.h>

#include "config.h"
#include "conn.h"
#include "proto.h"
#include "text.h"

int sock_set_nodelay(sock_t s) { return plat_set_nodelay(s); }

int sock_recv_exact(sock_t s, unsigned char* buf, size_t n, int timeout_ms) {
  size_t got = 0;
  while (got < n) {
    if (plat_poll1(s, 1, timeout_ms) <= 0) return -1;  // time-out, error or interrupted wait
    int retry = 0;
    long r = plat_recv(s, buf + got, n - got, &retry);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && retry) {
      continue;  // Retry after a fresh wait.
    } else {
      return -1;  // peer closed, or a receive error
    }
  }
  return 0;
}

// Sends head then body (either may be empty) in as few sends as the socket
// takes; a poll waits only when there is no room.
static int send_two(sock_t s, const unsigned char* head, size_t hn, const unsigned char* body,
                    size_t bn, int timeout_ms) {
  while (hn + bn > 0) {
    int retry = 0;
    long r = plat_send2_nowait(s, head, hn, body, bn, &retry);
    if (r > 0) {
      size_t k = static_cast<size_t>(r);
      size_t h = k < hn ? k : hn;
      head += h;
      hn -= h;
      body += k - h;
      bn -= k - h;
    } else if (r < 0 && retry) {
      if (plat_poll1(s, 2, timeout_ms) <= 0) return -1;
    } else {
      return -1;
    }
  }
  return 0;
}

int sock_send_all(sock_t s, const unsigned char* buf, size_t n, int timeout_ms) {
  return send_two(s, buf, n, nullptr, 0, timeout_ms);
}

int conn_recv_exact(conn* c, unsigned char* buf, size_t n, int timeout_ms) {
  size_t have = c->rlen - c->rpos;
  size_t k = have < n ? have : n;
  memcpy(buf, c->rbuf + c->rpos, k);
  c->rpos += static_cast<unsigned>(k);
  buf += k;
  n -= k;
  if (n >= sizeof c->rbuf) return sock_recv_exact(c->s, buf, n, timeout_ms);
  while (n > 0) {  // the buffer is empty here
    if (plat_poll1(c->s, 1, timeout_ms) <= 0) return -1;
    int retry = 0;
    long r = plat_recv(c->s, c->rbuf, sizeof c->rbuf, &retry);
    if (r > 0) {
      k = static_cast<size_t>(r) < n ? static_cast<size_t>(r) : n;
      memcpy(buf, c->rbuf, k);
      buf += k;
      n -= k;
      c->rpos = static_cast<unsigned>(k);
      c->rlen = static_cast<unsigned>(r);
    } else if (!(r < 0 && retry)) {
      return -1;
    }
  }
  return 0;
}

int conn_read_u32(conn* c, uint32_t* out) {
  unsigned char b[4];
  if (conn_recv_exact(c, b, 4, c->read_ms) != 0) return -1;
  *out = be32_get(b);
  return 0;
}

int conn_read_u64(conn* c, uint64_t* out) {
  unsigned char b[8];
  if (conn_recv_exact(c, b, 8, c->read_ms) != 0) return -1;
  *out = be64_get(b);
  return 0;
}

int conn_read_string(conn* c, char** out) {
  uint32_t n;
  if (conn_read_u32(c, &n) != 0) return -1;
  // Refused before any of the text is read: the length alone decides.
  if (n > static_cast<uint32_t>(cfg_max_string())) return -1;
  heap_str buf(static_cast<char*>(malloc(static_cast<size_t>(n) + 1)));
  if (!buf) return -1;
  unsigned char* p = reinterpret_cast<unsigned char*>(buf.get());
  if (n > 0 && conn_recv_exact(c, p, n, c->read_ms) != 0) return -1;
  // An embedded NUL would make the text mean less than what was sent.
  if (memchr(p, 0, n) != nullptr) return -1;
  p[n] = 0;
  *out = buf.release();
  return 0;
}

int conn_read_action(conn* c, int32_t* out) {
  unsigned char b[PROTO_WORD];
  if (conn_recv_exact(c, b, sizeof b, c->idle_ms) != 0) return -1;
  *out = proto_action_get(b, &c->order);
  return 0;
}

int w_u64(sock_t s, uint64_t v, int timeout_ms) {
  unsigned char b[8];
  be64_put(b, v);
  return sock_send_all(s, b, 8, timeout_ms);
}

int w_string(sock_t s, const char* str, int timeout_ms) {
  size_t n = str ? strlen(str) : 0;
  if (n > static_cast<size_t>(cfg_max_string())) return -1;  // nothing of it goes out
  unsigned char len[PROTO_WORD];
  proto_string_head(len, static_cast<uint32_t>(n));
  // Length and text together: one segment for a short reply, not two.
  return send_two(s, len, sizeof len, reinterpret_cast<const unsigned char*>(str), n, timeout_ms);
}

int send_string_buf(conn* c, const char* str) { return w_string(c->s, str, c->read_ms); }
