// Listing cost through the C interface, the counterpart of ListingBench.java:
// the host query on DIR/m (2,000 files: a listing of 10,000 does not fit
// the 256 KiB result buffer) and OpenFolder of DIR/b (10,000 files) over
// 127.0.0.1. Usage: dova3s-bench-listing-c DIR ROUNDS
#include <arpa/inet.h>
#include <dova3s/dova3s.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// Times folder listings two ways: direct calls to dova3s_listing_json in this process, then
// request and reply round trips over a loopback socket to the server that main starts here. Both
// loops run untimed passes first, then divide elapsed monotonic time by the round count. On the
// wire, integers are 32-bit big-endian and each string follows its length. The server must be
// started before the socket part, which asks it for its port.
static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int put32(int fd, uint32_t v) {
  uint32_t be = htonl(v);
  return write(fd, &be, 4) == 4 ? 0 : -1;
}

// A stream read may return fewer bytes than asked, so this loops until n have arrived. End of
// stream counts as failure, as an error does.
static int read_full(int fd, void* buf, size_t n) {
  for (size_t got = 0; got < n;) {
    ssize_t r = read(fd, (char*)buf + got, n - got);
    if (r <= 0) return -1;
    got += (size_t)r;
  }
  return 0;
}

// One string reply into buf; its length, or -1.
static long read_string(int fd, char* buf, size_t cap) {
  uint32_t be;
  if (read_full(fd, &be, 4) != 0) return -1;
  uint32_t n = ntohl(be);
  // The length is checked before the body is read, so an oversized reply cannot overrun buf. Its
  // body then stays unread and the connection is out of step, so callers must give up on -1.
  if (n > cap || read_full(fd, buf, n) != 0) return -1;
  return (long)n;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s DIR ROUNDS\n", argv[0]);
    return 2;
  }
  const char* dir = argv[1];
  int rounds = atoi(argv[2]);
  // Equals the size of the reply buffer below (1 << 20), so raise both together.
  dova3s_config("max_string", "1048576");
  if (dova3s_start("127.0.0.1", 0, &dir, 1) != 0) {
    fprintf(stderr, "start: %s\n", dova3s_last_error());
    return 1;
  }

  size_t bytes = 0;
  // Warm-up: 200 rounds give 21 untimed passes.
  for (int i = 0; i < rounds / 10 + 1; ++i) bytes = strlen(dova3s_listing_json(dir, "m", 1));
  double t0 = now_ms();
  for (int i = 0; i < rounds; ++i) bytes = strlen(dova3s_listing_json(dir, "m", 1));
  double host = (now_ms() - t0) / rounds;
  if (bytes == 0) {
    fprintf(stderr, "listing: %s\n", dova3s_last_error());
    return 1;
  }
  printf("host query, 2,000 files: %.3f ms per listing (%zu bytes)\n", host, bytes);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)dova3s_port())};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    perror("connect");
    return 1;
  }
  static char reply[1 << 20];
  put32(fd, 3320);
  // The reply is dropped, but must be consumed so that the next read starts at the first
  // OpenFolder reply.
  if (read_string(fd, reply, sizeof reply) < 0) return 1;
  const char* slash = strrchr(dir, '/');
  char id[1024];
  // The id starts with the last component of dir: "/srv/media" gives "media/b".
  snprintf(id, sizeof id, "%s/b", slash != NULL ? slash + 1 : dir);
  char req[1100];
  // Code 6, the id length, then the id without its NUL: "media/b" makes 8 + 7 = 15 bytes. An id
  // holds at most 1,023 characters, so req has room.
  uint32_t be[2] = {htonl(6), htonl((uint32_t)strlen(id))};
  memcpy(req, be, 8);
  memcpy(req + 8, id, strlen(id));
  size_t reqlen = 8 + strlen(id);
  long n = 0;
  double wire = 0;
  // Negative indices are the warm-up: with 200 rounds, -21 to -1 run before the clock restarts at
  // 0.
  for (int i = -(rounds / 10 + 1); i < rounds; ++i) {
    if (i == 0) t0 = now_ms();
    // One write per request: split ones wait on Nagle and the delayed ACK.
    if (write(fd, req, reqlen) != (ssize_t)reqlen) return 1;
    // Catches both a failed read (-1) and a reply too short to hold entries.
    if ((n = read_string(fd, reply, sizeof reply)) <= 2) {
      fprintf(stderr, "OpenFolder %s: no listing (longer than max_string?)\n", id);
      return 1;
    }
  }
  wire = (now_ms() - t0) / rounds;
  printf("OpenFolder, 10,000 files: %.3f ms per listing (%ld bytes)\n", wire, n);
  put32(fd, 0);
  close(fd);
  dova3s_stop();
  return 0;
}
