// OpenFile, Size, Read, Seek and SeekRead: one open file per connection,
// read at positions the player chooses.
//
// Positions arrive as unsigned 64-bit values and are kept in the signed
// offset; all arithmetic on them is unsigned, so no position can overflow.
// A position of 2^63 or more cannot be read and answers zeros.
//
// A block reply is exactly count bytes: the file's bytes at the position,
// then zeros for whatever lies at or past the end of the file. Below the
// size Size reported every byte must be the file's: a read that fails, or
// a file that now ends sooner (cut short since the open), ends the
// connection instead. The player must see it close, never bytes that are
// not the file's (a disk removed mid-film, a recording re-encoded in
// place). Two ways to deliver a block, with the same bytes on the wire:
//  - zero copy (default): sendfile from the page cache to the socket, then
//    zeros from a static page; no buffer of count bytes is allocated.
//  - buffer: positional reads into a zero-filled buffer of count bytes,
//    then one send of the buffer. Used when the switch is off, and for the
//    rest of a connection once the kernel refuses sendfile for its file or
//    socket before any byte went out.
// Neither ever blocks inside a send: each wait for room in the socket is a
// poll bounded by the read time-out, so a peer that stops reading costs the
// thread at most that long.
//
// From its first block of kLargeBlock bytes or more, a connection to a
// peer on this machine keeps at most kUnsentMost bytes not yet sent
// (TCP_NOTSENT_LOWAT), unless switched off: a long queue of unsent block
// bytes went out at the congestion control's pacing rate rather than as
// the peer read, a fifth of the rate on loopback. Across a wire the queue
// is what keeps it busy between the thread's wake-ups: bounded, a player
// 19 ms away read a fifth less. Smaller blocks go out whole without it,
// and bounded they would cost a second send each.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "config.h"
#include "conn.h"
#include "filearg.h"
#include "resolve.h"
#include "result.h"
#include "wire.h"

namespace {

std::atomic<int> s_zero_copy{1};
std::atomic<int> s_short_queue{1};

constexpr int kUnsentMost = 65536;
constexpr uint32_t kLargeBlock = 4 * kUnsentMost;

constexpr uint64_t POS_MAX = INT64_MAX;  // the last position a file can have
constexpr int FALLBACK = 1;              // sendfile failed: use the buffer

alignas(64) const unsigned char kZeros[65536] = {};

void drop_file(conn* c) {
  plat_fclose(c->f);
  c->f = nullptr;
  c->fsize = 0;
  c->offset = 0;
}

int send_zeros(conn* c, uint64_t n) {
  while (n > 0) {
    size_t piece = n < sizeof kZeros ? static_cast<size_t>(n) : sizeof kZeros;
    if (sock_send_all(c->s, kZeros, piece, c->read_ms) != 0) return -1;
    n -= piece;
  }
  return 0;
}

bool over_limit(uint32_t count) {
  int lim = cfg_max_read();
  return lim < 0 || count > static_cast<uint32_t>(lim);
}

// How many of count bytes at pos a file could hold: none from 2^63 on, and
// never past it (the kernel refuses a read that would pass it).
uint64_t readable(const conn* c, uint32_t count, uint64_t pos) {
  if (c->f == nullptr || pos > POS_MAX) return 0;
  return count < POS_MAX - pos ? count : POS_MAX - pos;
}

// Positional reads straight into the reply buffer until want bytes or the
// end of the file. One read is the usual case; a short one is read on from,
// since it ends before a failing part of the file as well as at the end.
// *got: the bytes read. -1 when a read failed.
int fill_block(plat_file* f, uint64_t pos, unsigned char* buf, uint64_t want, uint64_t* got) {
  uint64_t done = 0;
  while (done < want) {
    long long r = plat_fread_at(f, static_cast<int64_t>(pos + done), buf + done,
                                static_cast<size_t>(want - done));
    if (r < 0) return -1;
    if (r == 0) break;  // end of file: zeros follow
    done += static_cast<uint64_t>(r);
  }
  *got = done;
  return 0;
}

// How many of count bytes at pos must come from the file: those below the
// size reported at opening.
uint64_t owed(const conn* c, uint32_t count, uint64_t pos) {
  if (c->f == nullptr || c->fsize <= 0 || pos >= static_cast<uint64_t>(c->fsize)) return 0;
  uint64_t left = static_cast<uint64_t>(c->fsize) - pos;
  return count < left ? count : left;
}

// The buffer path.
int block_buffered(conn* c, uint32_t count, uint64_t pos, uint64_t* got) {
  // calloc zero-fills: whatever lies past the end goes out as zeros.
  unsigned char* buf = static_cast<unsigned char*>(calloc(count > 1 ? count : 1, 1));
  if (buf == nullptr) return RC_NO_MEMORY;
  uint64_t want = readable(c, count, pos);
  int rc = RC_OK;
  if (want > 0 && fill_block(c->f, pos, buf, want, got) != 0) rc = RC_TRANSPORT;
  if (rc == RC_OK && *got < owed(c, count, pos)) rc = RC_TRANSPORT;  // cut short
  if (rc == RC_OK && sock_send_all(c->s, buf, count, c->read_ms) != 0) rc = RC_TRANSPORT;
  free(buf);
  return rc;
}

// The zero-copy path: file bytes by sendfile, then zeros. FALLBACK when
// sendfile failed before anything was sent.
int block_sendfile(conn* c, uint32_t count, uint64_t pos, uint64_t* got) {
  uint64_t want = readable(c, count, pos);
  // sendfile cannot take back what it sent: a file now shorter than the
  // block needs ends the connection before any of it goes out. Should it
  // shrink after this look, the short sendfile below still ends it.
  uint64_t need = owed(c, count, pos);
  if (need > 0) {
    int64_t now = plat_fsize_now(c->f);
    if (now >= 0 && static_cast<uint64_t>(now) < pos + need) return RC_TRANSPORT;
  }
  // At or past the end no byte can be read, and far past it sendfile fails
  // before sending anything: zeros then, without asking the kernel, so the
  // connection keeps this path. The file may have grown since opening, and
  // files of size 0 (such as /proc's) may still hold bytes.
  if (want > 0 && pos >= static_cast<uint64_t>(c->fsize)) {
    int64_t now = plat_fsize_now(c->f);
    if (now > 0 && pos >= static_cast<uint64_t>(now)) want = 0;
  }
  uint64_t sent = 0;
  if (want > 0) {
    // sendfile takes no MSG_DONTWAIT: the socket becomes non-blocking at
    // the first block and stays so, as every other receive and send of
    // the connection waits by poll alone.
    if (!c->nonblock) {
      if (plat_sock_nonblock(c->s, 1) != 0) return FALLBACK;
      c->nonblock = 1;
    }
    int64_t off = static_cast<int64_t>(pos);
    int rc = RC_OK;
    while (sent < want) {
      long r = plat_sendfile(c->s, c->f, &off, static_cast<size_t>(want - sent));
      if (r > 0) {
        sent += static_cast<uint64_t>(r);
      } else if (r == 0 || r == PLAT_PAST_END) {
        if (sent < need) rc = RC_TRANSPORT;  // cut short: no zeros after a part
        break;                               // end of file: zeros follow
      } else if (r == PLAT_AGAIN) {
        if (plat_poll1(c->s, 2, c->read_ms) <= 0) {
          rc = RC_TRANSPORT;
          break;
        }
      } else if (sent == 0) {
        // Refused, or a read error: the buffer path tells them apart.
        rc = FALLBACK;
        break;
      } else {
        rc = RC_TRANSPORT;  // failed midway: the rest is not known to be zeros
        break;
      }
    }
    if (rc != RC_OK) return rc;
  }
  *got = sent;
  return send_zeros(c, count - sent) == 0 ? RC_OK : RC_TRANSPORT;
}

// Sends one block of count bytes for the position; *got is how many came
// from the file.
int serve_block(conn* c, uint32_t count, uint64_t pos, uint64_t* got) {
  *got = 0;
  if (!c->short_queue && count >= kLargeBlock) {
    c->short_queue = 1;
    // A socketpair has no such option: the refusal is harmless.
    if (s_short_queue.load(std::memory_order_relaxed) && plat_sock_peer_here(c->s))
      (void)plat_sock_unsent_most(c->s, kUnsentMost);
  }
  if (c->zero_copy) {
    int rc = block_sendfile(c, count, pos, got);
    if (rc != FALLBACK) return rc;
    c->zero_copy = 0;  // for the rest of this connection
  }
  return block_buffered(c, count, pos, got);
}

}  // namespace

void stream_set_zero_copy(int on) { s_zero_copy.store(on ? 1 : 0); }
void stream_set_short_queue(int on) { s_short_queue.store(on ? 1 : 0); }
int stream_zero_copy() { return s_zero_copy.load(); }

int act_openfile(conn* c) {
  char* text = nullptr;
  if (conn_read_string(c, &text) != 0) return RC_TRANSPORT;
  filearg fa = {nullptr, nullptr, nullptr, nullptr};
  int parsed = parse_file_arg(text, &fa);
  free(text);
  if (parsed != 0) {
    drop_file(c);
    return RC_OK;
  }
  char* path = nullptr;
  int r = resolve_openfile(c->R, &fa, &path);
  filearg_free(&fa);
  if (r != RC_OK) {
    drop_file(c);
    return RC_OK;
  }
  plat_stat_t st;
  if (plat_stat(path, &st, 1) != 0 || !st.is_file) {
    free(path);
    drop_file(c);
    return RC_OK;
  }
  drop_file(c);
  // The open checks the type again on the descriptor itself; Size reports
  // what that check saw, not the status read before the open.
  c->f = open_confined(c->R, path);
  free(path);
  if (c->f == nullptr) return RC_OK;
  c->fsize = plat_fsize(c->f);
  c->offset = 0;
  return RC_OK;
}

int act_size(conn* c) {
  uint64_t size = c->f != nullptr ? static_cast<uint64_t>(c->fsize) : 0;
  return w_u64(c->s, size, c->read_ms) == 0 ? RC_OK : RC_TRANSPORT;
}

int act_read(conn* c) {
  uint32_t count;
  if (conn_read_u32(c, &count) != 0) return RC_TRANSPORT;
  if (over_limit(count)) return RC_LIMIT;
  uint64_t pos = static_cast<uint64_t>(c->offset);
  uint64_t got;
  int rc = serve_block(c, count, pos, &got);
  c->offset = static_cast<long long>(pos + got);
  return rc;
}

int act_seek(conn* c) {
  uint64_t pos;
  if (conn_read_u64(c, &pos) != 0) return RC_TRANSPORT;
  c->offset = static_cast<long long>(pos);
  return RC_OK;
}

int act_seekread(conn* c) {
  uint32_t count;
  uint64_t pos;
  if (conn_read_u32(c, &count) != 0) return RC_TRANSPORT;
  if (conn_read_u64(c, &pos) != 0) return RC_TRANSPORT;
  if (over_limit(count)) return RC_LIMIT;
  bool had_file = c->f != nullptr;
  uint64_t got;
  int rc = serve_block(c, count, pos, &got);
  if (had_file) c->offset = static_cast<long long>(pos + got);
  return rc;
}
