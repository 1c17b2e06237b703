// The connection loop fed arbitrary player bytes over a socketpair. The
// first byte chooses the delivery path, the action byte order and the
// connection caps and allow list (which a served connection must not
// depend on); the rest is what the player sends, after which it closes its sending side and
// reads everything until the server ends the connection.
//
// Oracle: no sanitizer report, no hang (libFuzzer's -timeout), no canary
// byte in anything sent, no canary file ever read, and as many open
// descriptors after each input as before it.
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "conn.h"
#include "dova3s/dova3s.h"
#include "fixture.h"
#include "registry.h"

namespace {

// Scans the reply stream for canaries, keeping a tail so that a canary
// split across two receives is still seen.
struct reply_scan {
  std::string tail;
  bool found = false;
  void add(const char* p, size_t n) {
    tail.append(p, n);
    if (fuzz_has_canary(tail.data(), tail.size())) found = true;
    if (tail.size() > 16) tail.erase(0, tail.size() - 16);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz_set_input(data, size);
  const int fds_before = fuzz_open_fds();
  stream_set_zero_copy(data[0] & 1);
  static const char* const orders[] = {"auto", "big", "little", "auto"};
  dova3s_config("action_byteorder", orders[(data[0] >> 1) & 3]);
  static const struct {
    const char *max_conn, *per_peer, *allow;
  } limits[] = {
      {nullptr, nullptr, nullptr},
      {"1", "1", "127.0.0.1"},
      {"4096", "4096", "0.0.0.0/0"},
      {"2", "1", "10.0.0.0/8, 192.168.0.0/16"},
      {"1", "4096", "255.255.255.255"},
      {nullptr, "1", "127.0.0.0/8,10.0.0.1/32"},
      {"128", nullptr, ""},
      {"3", "2", "0.0.0.0/32"},
  };
  const auto& lim = limits[(data[0] >> 3) & 7];
  dova3s_config("max_connections", lim.max_conn);
  dova3s_config("max_per_peer", lim.per_peer);
  dova3s_config("allow_peers", lim.allow);
  const uint8_t* in = data + 1;
  size_t left = size - 1;

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) abort();
  int srv = sv[1];
  // The server's end is blocking, as an accepted socket is.
  if (plat_sock_nonblock(srv, 0) != 0) abort();
  std::thread server([srv] {
    (void)dova3s_serve_conn(srv, roots_get());
    close(srv);
  });

  reply_scan scan;
  bool open_out = true;
  char buf[65536];
  for (;;) {
    pollfd p{sv[0], static_cast<short>(POLLIN | (open_out ? POLLOUT : 0)), 0};
    int ready = poll(&p, 1, 5000);
    if (ready < 0 && errno == EINTR) continue;  // libFuzzer's timer
    if (ready <= 0) {
      fprintf(stderr, "the server neither read nor answered for 5 s\n");
      abort();
    }
    if (open_out && (p.revents & POLLOUT)) {
      ssize_t w = left > 0 ? send(sv[0], in, left, MSG_NOSIGNAL) : 0;
      if (w > 0) {
        in += w;
        left -= static_cast<size_t>(w);
      }
      if (left == 0 || (w < 0 && errno != EAGAIN && errno != EINTR)) {
        shutdown(sv[0], SHUT_WR);
        open_out = false;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = recv(sv[0], buf, sizeof buf, 0);
      if (r > 0) {
        scan.add(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;  // the server ended the connection
      }
    }
  }
  server.join();
  close(sv[0]);
  if (scan.found) {
    fprintf(stderr, "canary bytes sent to the player\n");
    abort();
  }
  if (fds_before >= 0 && fuzz_open_fds() != fds_before) {
    fprintf(stderr, "descriptors leaked: %d before, %d after\n", fds_before, fuzz_open_fds());
    abort();
  }
  return 0;
}
