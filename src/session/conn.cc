// The connection loop: reads action words, dispatches them one at a time and
// ends on End, a transport failure or time-out, or a protocol limit.
#include "conn.h"

#include <new>

#include "config.h"
#include "proto.h"
#include "result.h"
#include "wire.h"

namespace {

constexpr int32_t kLastTabled = ACT_SEEKREAD;
// The sixteenth unknown word since the last reset ends the connection.
constexpr int kUnknownTolerated = 15;

struct action_entry {
  int (*handler)(conn*);  // null only for End, which the loop handles itself
  bool resets_unknown;    // a completed action of this kind forgives unknown words
};

// Indexed by code, End to SeekRead. Each action has exactly one entry, so
// adding or changing one touches no other.
const action_entry kActions[kLastTabled + 1] = {
    {nullptr, false},         // ACT_END
    {act_size, false},        // ACT_SIZE
    {act_read, false},        // ACT_READ
    {act_files, false},       // ACT_FILES
    {act_openfile, false},    // ACT_OPENFILE
    {act_folders, false},     // ACT_FOLDERS
    {act_openfolder, false},  // ACT_OPENFOLDER
    {act_seek, true},         // ACT_SEEK
    {act_subtitle, true},     // ACT_SUBTITLE
    {act_subfolders, true},   // ACT_SUBFOLDERS
    {act_seekread, true},     // ACT_SEEKREAD
};

// The host may restore SIGPIPE's default at any time, and sendfile has no
// MSG_NOSIGNAL: the serving thread keeps the signal to itself.
struct sigpipe_shield {
  int was_blocked = plat_sigpipe_block();
  ~sigpipe_shield() { plat_sigpipe_unblock(was_blocked); }
};

// Waits for the first byte of the next request, within what is left of the
// idle time-out and at most quiet_ms: RC_OK when one came (or is already
// buffered), CONN_QUIET when quiet_ms passed, RC_TRANSPORT at the time-out
// or when the peer has gone. What came is taken into the receive buffer,
// so the wait costs no more calls than the action word's own.
int wait_for_request(conn* c, int quiet_ms) {
  if (c->rpos != c->rlen) return RC_OK;
  const int64_t now = plat_monotonic_ms();
  if (c->quiet_since == 0) c->quiet_since = now;
  // A request already waiting is served, however late this thread is.
  int64_t left = c->quiet_since + c->idle_ms - now;
  if (left < 0) left = 0;
  const bool may_quit = quiet_ms >= 0 && quiet_ms < left;
  const int r = plat_poll1(c->s, 1, may_quit ? quiet_ms : static_cast<int>(left));
  if (r < 0) return RC_TRANSPORT;
  if (r == 0) return may_quit ? CONN_QUIET : RC_TRANSPORT;
  c->quiet_since = 0;
  int retry = 0;
  long got = plat_recv(c->s, c->rbuf, sizeof c->rbuf, &retry);
  if (got > 0) {
    c->rpos = 0;
    c->rlen = static_cast<unsigned>(got);
  } else if (!(got < 0 && retry)) {
    return RC_TRANSPORT;  // closed, or a receive error
  }
  return RC_OK;
}

// quiet_ms < 0: the wait for an action word is conn_read_action's alone.
int serve_loop(conn* c, int quiet_ms) {
  for (;;) {
    if (quiet_ms >= 0 || c->quiet_since != 0) {
      int w = wait_for_request(c, quiet_ms);
      if (w != RC_OK) return w;
    }
    int32_t action;
    if (conn_read_action(c, &action) != 0) return RC_TRANSPORT;
    if (action == ACT_END) return RC_OK;
    int rc;
    if (action > ACT_END && action <= kLastTabled) {
      const action_entry& e = kActions[action];
      rc = e.handler(c);
      if (rc != 0) return rc;
      if (e.resets_unknown) c->unknown_streak = 0;
    } else if (action == ACT_HANDSHAKE) {
      rc = act_handshake(c);
      if (rc != 0) return rc;
    } else {
      // Nothing after an unknown word is read and nothing is answered.
      int prev = c->unknown_streak++;
      if (prev >= kUnknownTolerated) return RC_LIMIT;
    }
  }
}

}  // namespace

int act_handshake(conn* c) {
  // Built here, never in the host's shared result buffer: host calls and
  // other connections may be using that at the same moment.
  char platform[PLATFORM_MAX];
  cfg_platform(platform);
  char doc[HANDSHAKE_MAX];
  if (handshake_doc(platform, doc, sizeof doc) < 0) return RC_NO_MEMORY;
  if (send_string_buf(c, doc) != 0) return RC_TRANSPORT;
  return RC_OK;
}

void conn_begin(conn* c, sock_t s, roots* RT) {
  c->s = s;
  c->R = RT;
  const conn_settings cs = cfg_conn_settings();
  c->idle_ms = cs.idle_ms;
  c->read_ms = cs.read_ms;
  c->order = cs.order;
  c->zero_copy = stream_zero_copy();
  (void)sock_set_nodelay(s);  // a socketpair or an old kernel may refuse; harmless
}

void conn_drop(conn* c) {
  plat_fclose(c->f);
  c->f = nullptr;
}

int conn_serve(conn* c, int quiet_ms) {
  sigpipe_shield shield;
  int rc;
  // Runs on a connection thread: nothing may escape it.
  try {
    rc = serve_loop(c, quiet_ms);
  } catch (const std::bad_alloc&) {
    rc = RC_NO_MEMORY;
  } catch (...) {
    rc = RC_TRANSPORT;
  }
  if (rc != CONN_QUIET) conn_drop(c);  // every way out of the loop closes the file
  return rc;
}

int dova3s_serve_conn(sock_t s, roots* RT) {
  conn c{};
  conn_begin(&c, s, RT);
  return conn_serve(&c, -1);
}
