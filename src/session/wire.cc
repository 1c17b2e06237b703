// Wire primitives: big-endian integers, length-prefixed strings and the
// action word. Every receive and send waits for readiness first, and each
// wait gets the whole time-out afresh, so a time-out bounds silence, not the
// length of a transfer.
#include <stdlib.h>
#include <string.h>

#include "config.h"
#include "session.h"
#include "text.h"

int sock_set_nodelay(sock_t s) { return plat_set_nodelay(s); }

int sock_recv_exact(sock_t s, unsigned char* buf, size_t n, int timeout_ms) {
  size_t got = 0;
  while (got < n) {
    if (plat_poll1(s, 1, timeout_ms) <= 0) return -1;  // time-out, error or interrupted wait
    int eintr = 0;
    long r = plat_recv(s, buf + got, n - got, &eintr);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && eintr) {
      continue;  // Retry after a fresh wait.
    } else {
      return -1;  // peer closed, or a receive error
    }
  }
  return 0;
}

int sock_send_all(sock_t s, const unsigned char* buf, size_t n, int timeout_ms) {
  size_t sent = 0;
  while (sent < n) {
    if (plat_poll1(s, 2, timeout_ms) <= 0) return -1;
    int retry = 0;
    // Never blocks: only the poll above may wait, so the time-out holds
    // even when the reply is larger than the free buffer space.
    long r = plat_send_nowait(s, buf + sent, n - sent, &retry);
    if (r > 0) {
      sent += static_cast<size_t>(r);
    } else if (r < 0 && retry) {
      continue;  // Retry after a fresh wait.
    } else {
      return -1;
    }
  }
  return 0;
}

int read_u32(sock_t s, uint32_t* out, int timeout_ms) {
  unsigned char b[4];
  if (sock_recv_exact(s, b, 4, timeout_ms) != 0) return -1;
  *out = be32_get(b);
  return 0;
}

int read_u64(sock_t s, uint64_t* out, int timeout_ms) {
  unsigned char b[8];
  if (sock_recv_exact(s, b, 8, timeout_ms) != 0) return -1;
  *out = be64_get(b);
  return 0;
}

int read_string(sock_t s, char** out, int timeout_ms) {
  uint32_t n;
  if (read_u32(s, &n, timeout_ms) != 0) return -1;
  // Refused before any of the text is read: the length alone decides.
  if (n > static_cast<uint32_t>(cfg_max_string())) return -1;
  heap_str buf(static_cast<char*>(malloc(static_cast<size_t>(n) + 1)));
  if (!buf) return -1;
  unsigned char* p = reinterpret_cast<unsigned char*>(buf.get());
  if (n > 0 && sock_recv_exact(s, p, n, timeout_ms) != 0) return -1;
  // An embedded NUL would make the text mean less than what was sent.
  if (memchr(p, 0, n) != nullptr) return -1;
  p[n] = 0;
  *out = buf.release();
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
  unsigned char len[4];
  be32_put(len, static_cast<uint32_t>(n));
  if (sock_send_all(s, len, 4, timeout_ms) != 0) return -1;
  if (n == 0) return 0;
  return sock_send_all(s, reinterpret_cast<const unsigned char*>(str), n, timeout_ms);
}

int send_string_buf(conn* c, const char* str) { return w_string(c->s, str, c->read_ms); }

int action_valid(int32_t v) { return v == 0 || v == 7 || v == 8 || v == 9 || v == 10 || v == 3320; }

int read_action(sock_t s, int* order, int32_t* out, int timeout_ms) {
  unsigned char b[4];
  if (sock_recv_exact(s, b, 4, timeout_ms) != 0) return -1;
  uint32_t be = be32_get(b);
  uint32_t le = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  if (*order == 0) {
    // Decided once, on the first word; anything unrecognisable is big-endian.
    if (action_valid(static_cast<int32_t>(be)))
      *order = 1;
    else if (action_valid(static_cast<int32_t>(le)))
      *order = 2;
    else
      *order = 1;
  }
  *out = static_cast<int32_t>(*order == 2 ? le : be);
  return 0;
}
