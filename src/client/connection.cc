// One connection: connect with a bound, bounded sends and receives, and the
// messages that say what went wrong where.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "client.h"
#include "plat_connect.h"
#include "proto.h"
#include "text.h"

namespace {

// Opens a TCP connection to one server, moves action words and length-prefixed strings over it
// within time limits, and words the error when something fails. connect() stores the target and
// options, and open_socket() turns them into a connected socket, by way of the resolve hook if one
// is set. Errors in send_bytes() and recv_bytes() go through fail(), which closes the socket and
// sets failed_. before_request() reads that flag to decide whether a request may bring the
// connection back through renew(), so close() and end() clear it. peer_, set in connect_to(),
// names the server in the messages.
std::string secs(int ms) {
  char b[32];
  if (ms % 1000 == 0)
    snprintf(b, sizeof b, "%d s", ms / 1000);
  else
    snprintf(b, sizeof b, "%.1f s", ms / 1000.0);
  return b;
}

// Letters, digits and "-" in dot-separated labels of 1 to 63 bytes.
bool is_host_name(const std::string& h) {
  // 253 characters is the longest DNS name in text form.
  if (h.empty() || h.size() > 253) return false;
  size_t label = 0;
  char prev = '.';
  for (char c : h) {
    if (c == '.') {
      // An empty label fails here, so ".a" and "a..b" are refused, as is "a-.b" for the hyphen
      // before the dot.
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else if (isalnum(static_cast<unsigned char>(c)) || (c == '-' && label > 0)) {
      if (++label > 63) return false;
    } else {
      return false;
    }
    prev = c;
  }
  // The last label has no dot after it to trigger the check above. A single trailing dot passes,
  // as in "a.b.".
  return prev != '-';
}

// Looks at the character set only: "1.2" and the empty string count as literals too. connect_to()
// uses it to decide whether a name look-up is needed.
bool is_ipv4_literal(const std::string& h) {
  return h.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

// Gives a reply of n bytes the longer of read_ms and the time it takes at kReplyFloorRate bytes a
// second. Twice that many bytes take 2000 ms at the floor: with read_ms 1500 the result is 2000,
// with read_ms 5000 it is 5000.
int64_t reply_budget_ms(int read_ms, uint64_t n) {
  const int64_t at_floor = static_cast<int64_t>(n * 1000 / kReplyFloorRate);
  return at_floor > read_ms ? at_floor : read_ms;
}

bool parse_host_port(const std::string& s, int default_port, std::string* host, int* port,
                     std::string* why) {
  std::string h = s;
  int p = default_port;
  size_t colon = s.rfind(':');
  if (colon != std::string::npos) {
    h = s.substr(0, colon);
    std::string ps = s.substr(colon + 1);
    char* end = nullptr;
    // For an empty port end stays null, so the test below must check ps.empty() before it reads
    // *end.
    long v = ps.empty() ? -1 : strtol(ps.c_str(), &end, 10);
    // strtol accepts leading blanks and a sign, so " 80" and "+80" would pass without the
    // digits-only test. A number too big for long is clamped and then fails the range check.
    if (ps.empty() || *end != '\0' || ps.find_first_not_of("0123456789") != std::string::npos ||
        v < 1 || v > 65535) {
      *why = "\"" + ps + "\" is not a port (1 to 65535)";
      return false;
    }
    p = static_cast<int>(v);
  }
  if (h == "localhost") h = "127.0.0.1";
  // An empty host, as in ":80", also takes this branch and is refused, since sscanf converts
  // nothing.
  if (h.find_first_not_of("0123456789.") == std::string::npos) {
    unsigned a, b, c, d;
    char tail;
    // The trailing %c catches leftovers: "1.2.3.4.5" and "1.2.3.4567" both convert five items
    // instead of four.
    if (sscanf(h.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 ||
        c > 255 || d > 255) {
      *why = "\"" + h + "\" is not an IPv4 address (such as 192.168.1.20)";
      return false;
    }
  } else if (!is_host_name(h)) {
    *why = "\"" + h + "\" is neither an IPv4 address (such as 192.168.1.20) nor a host name";
    return false;
  }
  *host = h;
  *port = p;
  return true;
}

// Says End to the server through end() if a socket is still open. A moved-from object has fd_ at
// -1 and sends nothing.
client_conn::~client_conn() {
  if (fd_ >= 0) (void)end();
}

// Assignment closes any fd_ that is not negative, so this relies on fd_ starting out negative.
client_conn::client_conn(client_conn&& o) noexcept { *this = std::move(o); }

client_conn& client_conn::operator=(client_conn&& o) noexcept {
  if (this == &o) return *this;
  // The connection being replaced is dropped without an End, unlike in the destructor.
  if (fd_ >= 0) plat_sock_close(fd_);
  // Leaves -1 behind, so that just one object owns the socket and closes it.
  fd_ = std::exchange(o.fd_, -1);
  host_ = std::move(o.host_);
  port_ = o.port_;
  peer_ = std::move(o.peer_);
  opt_ = o.opt_;
  shook_ = o.shook_;
  open_json_ = std::move(o.open_json_);
  open_size_ = o.open_size_;
  last_used_ms_ = o.last_used_ms_;
  failed_ = std::exchange(o.failed_, false);
  pending_ = std::exchange(o.pending_, 0);
  stale_ = std::move(o.stale_);
  reopen_due_ = std::exchange(o.reopen_due_, false);
  rcv_ms_ = o.rcv_ms_;
  return *this;
}

// Drops the socket without telling the server. Clearing failed_ keeps before_request() from
// reconnecting; host_, opt_, shook_ and open_json_ stay, because renew() calls this and still
// needs them.
void client_conn::close() {
  if (fd_ >= 0) plat_sock_close(fd_);
  fd_ = -1;
  pending_ = 0;
  failed_ = false;
}

client_err client_conn::end() {
  client_err e;
  if (fd_ >= 0) {
    // A short bound: the server needs nothing more from us.
    (void)plat_sock_timeouts(fd_, opt_.read_ms < 2000 ? opt_.read_ms : 2000);
    e = send_action(0, "End");
  }
  // If sending End failed, fail() has set failed_; this clears it again, so an ended connection is
  // not revived by a later request.
  close();
  open_json_.clear();
  open_size_ = 0;
  stale_.clear();
  reopen_due_ = false;
  return e;
}

// Hands its argument back so that callers can close and return in one statement. pending_ drops to
// zero because replies due on the old socket can no longer arrive.
client_err client_conn::fail(client_err e) {
  if (fd_ >= 0) plat_sock_close(fd_);
  fd_ = -1;
  pending_ = 0;
  failed_ = true;
  return e;
}

void client_conn::mark_used() { last_used_ms_ = plat_monotonic_ms(); }

void client_conn::note(const std::string& line) const {
  if (opt_.trace != nullptr) opt_.trace(opt_.trace_ctx, line.c_str());
}

// Leaves fd_ alone: the new socket goes to *out, and the caller owns it.
client_err client_conn::connect_to(const std::string& host, int port, int* out) {
  char pb[16];
  snprintf(pb, sizeof pb, "%d", port);
  peer_ = host == host_ ? host + ":" + pb : host_ + " (" + host + ":" + pb + ")";
  int err = 0;
  char ip[16];
  snprintf(ip, sizeof ip, "%.15s", host.c_str());
  // Looked up again on each connect: a host on a home network may have
  // been given another address since.
  if (!is_ipv4_literal(host) &&
      plat_resolve_ipv4(host.c_str(), opt_.connect_ms, opt_.cancel, ip, &err) != 0) {
    switch (err) {
      case EINTR:
        return client_error(client_fault::interrupted, "interrupted", EINTR);
      case ETIMEDOUT:
        return client_error(client_fault::timed_out,
                            "no address for " + host + " within " + secs(opt_.connect_ms) +
                                " (the name server did not answer); try its IPv4 address",
                            err);
      case ENOENT:
        return client_error(client_fault::unreachable,
                            "cannot resolve " + host +
                                ": no such host, or none with an IPv4 "
                                "address; try its IPv4 address",
                            err);
      default:
        return client_error(
            client_fault::unreachable,
            "cannot resolve " + host + ": " +
                (err == EAGAIN ? std::string("the name server failed for now") : plat_errtext(err)),
            err);
    }
  }
  note(std::string("* connecting to ") + ip + ":" + pb +
       (strcmp(ip, host.c_str()) == 0 ? "" : " (" + host + ")"));
  sock_t s = plat_tcp_connect(ip, port, opt_.connect_ms, &err);
  if (s < 0) {
    switch (err) {
      case EINVAL:
        return client_error(
            client_fault::bad_address,
            "cannot connect to " + peer_ + ": not an IPv4 address or host name and a port", err);
      case ECONNREFUSED:
        return client_error(client_fault::refused,
                            "connection refused by " + peer_ + ": nothing listens on that port",
                            err);
      case ETIMEDOUT:
        return client_error(client_fault::timed_out,
                            "no answer from " + peer_ + " within " + secs(opt_.connect_ms) +
                                " (connect): is the address right and the server running?",
                            err);
      default:
        return client_error(client_fault::unreachable,
                            "cannot connect to " + peer_ + ": " + plat_errtext(err), err);
    }
  }
  *out = s;
  return {};
}

client_err client_conn::open_socket() {
  std::string failed;
  client_err first;
  int s = -1;
  for (;;) {
    // Copied afresh in each round, so the hook gets the original name and not the address it
    // returned before.
    std::string host = host_;
    int port = port_;
    if (opt_.resolve != nullptr) {
      client_err e = opt_.resolve(opt_, failed, &host, &port);
      // The second look-up failed: the connect error stays the main message and the look-up's
      // reason is appended. An interruption is returned alone.
      if (!e.ok() && !failed.empty() && e.fault != client_fault::interrupted) {
        first.message += "; " + e.message;
        return first;
      }
      if (!e.ok()) return e;
    }
    char pb[16];
    snprintf(pb, sizeof pb, "%d", port);
    if (!failed.empty() && failed == host + ":" + pb) return first;
    client_err e = connect_to(host, port, &s);
    if (e.ok()) break;
    // The hook may have kept an address that no longer answers: asked once
    // more with it, it looks the name up again.
    const bool gone = e.fault == client_fault::refused || e.fault == client_fault::unreachable ||
                      e.fault == client_fault::timed_out;
    if (opt_.resolve == nullptr || !failed.empty() || !gone) return e;
    failed = host + ":" + pb;
    first = e;
  }
  if (plat_sock_timeouts(s, opt_.read_ms) != 0) {
    // Saved first, because closing the socket may change errno.
    int err = errno;
    plat_sock_close(s);
    return client_error(
        client_fault::io,
        "cannot set the time-outs of the connection to " + peer_ + ": " + plat_errtext(err), err);
  }
  fd_ = s;
  // Remembers the receive time-out now set on the socket, so recv_bytes() can tell when it has to
  // change it.
  rcv_ms_ = opt_.read_ms;
  failed_ = false;
  mark_used();
  // The server learns the byte order from the first action word, and only
  // a few words read the same either way round: HandShake is one of them.
  if (opt_.little) {
    handshake_info hi;
    return handshake(&hi);
  }
  return {};
}

// Starts from nothing: the file and handshake state of an earlier connection is cleared, or
// renew() would replay it on the new server. An earlier socket is closed without an End.
client_err client_conn::connect(const std::string& host, int port, const client_options& opt) {
  close();
  host_ = host == "localhost" ? "127.0.0.1" : host;
  port_ = port;
  opt_ = opt;
  shook_ = false;
  open_json_.clear();
  open_size_ = 0;
  stale_.clear();
  reopen_due_ = false;
  return open_socket();
}

client_err client_conn::renew(bool reopen) {
  if (host_.empty()) return client_error(client_fault::bad_address, "not connected to any server");
  close();
  client_err e = open_socket();
  // close() above cleared failed_; setting it again lets the next request that may reconnect have
  // another try.
  if (!e.ok()) return fail(e);
  // Until OpenFile goes out on this connection, a read would get the
  // zeros the server sends when no file is open.
  reopen_due_ = !open_json_.empty();
  if (shook_) {
    handshake_info hi;
    if (!(e = handshake(&hi)).ok()) return e;
  }
  // Without reopen, reopen_due_ stays set, and before_request() reopens the file for the first
  // later request that asks for it.
  if (reopen && reopen_due_) return reopen_file();
  return {};
}

// Gets the connection ready for a request. With may_reconnect false it never renews, so a lost
// connection is reported as an error.
client_err client_conn::before_request(const char* what, bool may_reconnect, bool reopen) {
  // Renewing would throw away the replies still due, so this check comes before the ones that
  // reconnect.
  if (pending_ > 0 && may_reconnect)
    return client_error(
        client_fault::too_large,
        std::string(what) + " while SeekRead blocks are pending: receive them first");
  // Only a connection lost through fail() is brought back; one closed on purpose or never opened
  // gets the error below.
  if (fd_ < 0 && failed_ && may_reconnect) return renew(reopen);
  if (fd_ < 0)
    return client_error(
        client_fault::closed,
        std::string("not connected (") + what +
            "): " + (host_.empty() ? "connect to a server first" : "the connection was lost"));
  // With idle_ms 30000, a connection last used 31000 ms ago is replaced before the request goes
  // out; idle_ms 0 turns this off.
  if (may_reconnect && opt_.idle_ms > 0 && plat_monotonic_ms() - last_used_ms_ > opt_.idle_ms)
    return renew(reopen);
  if (reopen && reopen_due_) return reopen_file();
  return {};
}

client_err client_conn::send_bytes(const void* p, size_t n, const char* what) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  while (n > 0) {
    int err = 0;
    long r = plat_send_some(fd_, b, n, &err);
    if (r > 0) {
      b += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    // A signal alone does not end the send: it goes on with the bytes left unless the cancel flag
    // is set.
    if (err == EINTR) {
      if (opt_.cancel && *opt_.cancel)
        return fail(client_error(client_fault::interrupted, "interrupted", EINTR));
      continue;
    }
    // EAGAIN here means the socket's send time-out ran out. The limit applies to each wait without
    // progress, not to the whole send.
    if (err == EAGAIN)
      return fail(client_error(
          client_fault::timed_out,
          peer_ + " took in nothing for " + secs(opt_.read_ms) + " (" + what + ")", ETIMEDOUT));
    if (err == EPIPE || err == ECONNRESET)
      return fail(
          client_error(client_fault::closed,
                       peer_ + " closed the connection (" + what + "): " + plat_errtext(err), err));
    return fail(client_error(
        client_fault::io,
        std::string("sending ") + what + " to " + peer_ + " failed: " + plat_errtext(err), err));
  }
  mark_used();
  return {};
}

// Every wait ends at the reply's deadline: a server that sends a byte now
// and then cannot hold the caller past it.
client_err client_conn::recv_bytes(void* p, size_t n, const char* what, bool first,
                                   int64_t deadline_ms) {
  unsigned char* b = static_cast<unsigned char*>(p);
  // When first is false, an earlier part of the reply has arrived, so a close is reported as
  // coming in the middle of it.
  bool got_any = !first;
  const size_t want = n;
  while (n > 0) {
    const int64_t left = deadline_ms - plat_monotonic_ms();
    if (left <= 0)
      return fail(client_error(client_fault::timed_out,
                               peer_ + " sent the reply to " + what + " too slowly (" +
                                   std::to_string(want - n) + " of " + std::to_string(want) +
                                   " bytes in time)",
                               ETIMEDOUT));
    // With read_ms 5000 and 1200 ms left to the deadline, the wait is 1200.
    const int wait = static_cast<int>(left < opt_.read_ms ? left : opt_.read_ms);
    if (wait != rcv_ms_) {
      if (plat_sock_recv_timeout(fd_, wait) != 0) {
        int err = errno;
        return fail(client_error(client_fault::io,
                                 "cannot set the receive time-out of the connection to " + peer_ +
                                     ": " + plat_errtext(err),
                                 err));
      }
      rcv_ms_ = wait;
    }
    int err = 0;
    long r = plat_recv_all(fd_, b, n, &err);
    if (r > 0) {
      b += r;
      n -= static_cast<size_t>(r);
      got_any = true;
      // A signal cuts a wait short after some progress, too.
      if (n > 0 && opt_.cancel && *opt_.cancel)
        return fail(client_error(client_fault::interrupted, "interrupted", EINTR));
      continue;
    }
    if (r < 0 && err == EINTR) {
      if (opt_.cancel && *opt_.cancel)
        return fail(client_error(client_fault::interrupted, "interrupted", EINTR));
      continue;
    }
    if (r < 0 && err == EAGAIN) {
      // The shortened wait ran out, not the full read_ms; the next round finds the deadline passed
      // and reports that instead.
      if (wait < opt_.read_ms) continue;  // the deadline, said above
      return fail(client_error(
          client_fault::timed_out,
          peer_ + " sent nothing for " + secs(opt_.read_ms) + " (" + what + ")", ETIMEDOUT));
    }
    // Zero means the server ended the stream in order, so there is no system error to pass on.
    if (r == 0 || err == ECONNRESET)
      return fail(client_error(
          client_fault::closed,
          peer_ + " closed the connection " +
              (got_any ? "in the middle of the reply to " : "instead of answering ") + what,
          r == 0 ? 0 : ECONNRESET));
    return fail(client_error(client_fault::io,
                             std::string("receiving the reply to ") + what + " from " + peer_ +
                                 " failed: " + plat_errtext(err),
                             err));
  }
  mark_used();
  return {};
}

client_err client_conn::send_action(int32_t code, const char* what) {
  note(std::string("> ") + what);
  unsigned char b[PROTO_WORD];
  proto_action_put(b, code, opt_.little);
  return send_bytes(b, sizeof b, what);
}

// Sends a length word and then the bytes; an empty string is the length word alone. Unlike the
// action word, the length does not depend on opt_.little.
client_err client_conn::send_string(const std::string& s, const char* what) {
  unsigned char b[PROTO_WORD];
  proto_string_head(b, static_cast<uint32_t>(s.size()));
  client_err e = send_bytes(b, sizeof b, what);
  if (!e.ok() || s.empty()) return e;
  return send_bytes(s.data(), s.size(), what);
}

// Reads a four-byte big-endian length and then that many bytes. *out changes only on success.
client_err client_conn::recv_string(std::string* out, const char* what, const std::string& hint) {
  unsigned char b[4];
  // Both parts are timed from here, so time spent waiting for the length counts against the budget
  // of the whole reply.
  const int64_t start = plat_monotonic_ms();
  client_err e = recv_bytes(b, 4, what, true, start + opt_.read_ms);
  if (!e.ok()) {
    if (e.fault == client_fault::closed && !hint.empty()) e.message += ": " + hint;
    return e;
  }
  uint32_t n = be32_get(b);
  note("< " + std::to_string(n) + " bytes (" + what + ")");
  // Checked before the string is allocated, since the length word could ask for almost 4 GiB. The
  // connection is closed because the announced bytes are left unread.
  if (n > opt_.max_string) {
    char m[64];
    snprintf(m, sizeof m, "%u bytes", n);
    return fail(client_error(client_fault::protocol,
                             peer_ + " announced a reply of " + m + " to " + what +
                                 ", more than any server sends: not a server of this protocol?"));
  }
  std::string s(n, '\0');
  if (n > 0) {
    // The budget covers the length word too. 4ull makes the sum 64 bits wide, so an n near the
    // 32-bit limit does not wrap.
    e = recv_bytes(s.data(), n, what, false, start + reply_budget_ms(opt_.read_ms, 4ull + n));
    if (!e.ok()) return e;
  }
  *out = std::move(s);
  return {};
}
