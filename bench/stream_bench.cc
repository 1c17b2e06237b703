// Load client and reference servers for bench/bench-stream.
//
//   stream_bench serve-ours <dir> <zero_copy 0|1>   our library on 127.0.0.1
//   stream_bench serve-ceiling <file> <sendfile|buffer>
//                                 the plain loopback ceiling: answers Read
//                                 and SeekRead with no checks at all
//   stream_bench load <wire|http> <port> <conns> <block> <seq|rand> <seconds> <size>
//   stream_bench load file <path> ...   the same reads by pread on a local path
//   stream_bench load <wire|http> <port> <conns> 0 <list|conn> <seconds> 0
//                                 list: OpenFolder m/l (GET /l/);
//                                 conn: connect, HandShake, End (GET /small, close)
//                                 conn1: the same with HandShake and End sent
//                                 together, one round trip like the HTTP request
//                                 ping: HandShake (GET /small) on a kept connection,
//                                 one round trip each
//   stream_bench idle <wire|http> <port> <n>   n connections with one request
//                                 each, kept open until stdin ends
//
// Servers print their port on the first line and run until killed. The
// load client prints "<bytes> <requests> <seconds>" on one line.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "conn.h"
#include "dova3s/dova3s.h"
#include "loopback.h"

namespace {

using clock_type = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  fprintf(stderr, "stream_bench: %s: %s\n", what, strerror(errno));
  exit(1);
}

void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
void put64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}
uint64_t get_be(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

int listen_loopback() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) die("socket");
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 64) != 0) die("bind");
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  printf("%d\n", ntohs(a.sin_port));
  fflush(stdout);
  return s;
}

int serve_ours(const char* dir, int zero_copy) {
  stream_set_zero_copy(zero_copy);
  // The load comes from one address in numbers above the default caps.
  dova3s_config("max_connections", "4096");
  dova3s_config("max_per_peer", "4096");
  const char* roots[] = {dir};
  if (dova3s_start("127.0.0.1", 0, roots, 1) != 0) {
    fprintf(stderr, "stream_bench: start: %s\n", dova3s_last_error());
    return 1;
  }
  printf("%d\n", dova3s_port());
  fflush(stdout);
  for (;;) pause();
}

// One connection of the ceiling: the action words of our protocol, big
// endian, with nothing checked and nothing allocated per request.
void ceiling_conn(int c, int fd, bool use_sendfile) {
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  static std::vector<char> buf(64 << 20, 'x');
  uint64_t pos = 0;
  unsigned char h[12];
  for (;;) {
    if (!bench::recv_all(c, h, 4)) break;
    uint32_t act = static_cast<uint32_t>(get_be(h, 4));
    uint32_t count = 0;
    if (act == 4) {  // OpenFile: skip the argument
      if (!bench::recv_all(c, h, 4)) break;
      std::string arg(get_be(h, 4), '\0');
      if (!bench::recv_all(c, arg.data(), arg.size())) break;
      pos = 0;
      continue;
    }
    if (act == 7) {
      if (!bench::recv_all(c, h, 8)) break;
      pos = get_be(h, 8);
      continue;
    }
    if (act == 2 || act == 10) {
      if (!bench::recv_all(c, h, act == 2 ? 4 : 12)) break;
      count = static_cast<uint32_t>(get_be(h, 4));
      if (act == 10) pos = get_be(h + 4, 8);
    } else {
      break;
    }
    bool ok = true;
    if (use_sendfile) {
      off_t o = static_cast<off_t>(pos);
      size_t left = count;
      while (ok && left > 0) {
        ssize_t r = sendfile(c, fd, &o, left);
        if (r < 0 && errno == EINTR) continue;
        ok = r > 0;
        if (ok) left -= static_cast<size_t>(r);
      }
    } else {
      ok = bench::send_all(c, buf.data(), count);
    }
    if (!ok) break;
    pos += count;
  }
  close(c);
}

int serve_ceiling(const char* file, bool use_sendfile) {
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open");
  int s = listen_loopback();
  for (;;) {
    int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread(ceiling_conn, c, fd, use_sendfile).detach();
  }
}

int connect_loopback(int port) {
  int fd = bench::dial(port);
  if (fd < 0) die("connect");
  return fd;
}

struct load_args {
  bool http;
  bool file;  // pread on a local path (a mounted server) instead of a socket
  const char* path;
  int port;
  uint32_t block;
  bool random;
  double seconds;
  uint64_t size;
  std::string mode;
};

struct tally {
  uint64_t bytes = 0;
  uint64_t requests = 0;
  bool failed = false;
};

// One HTTP/1.1 Range request on a keep-alive connection; the body is read
// into body (block bytes). Headers are read in small pieces until their end.
bool http_range(int fd, uint64_t pos, uint32_t block, char* body, std::string& hdr) {
  char req[256];
  int n = snprintf(req, sizeof req,
                   "GET /bench.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=%llu-%llu\r\n\r\n",
                   static_cast<unsigned long long>(pos),
                   static_cast<unsigned long long>(pos + block - 1));
  if (!bench::send_all(fd, req, static_cast<size_t>(n))) return false;
  hdr.clear();
  size_t end;
  char piece[4096];
  for (;;) {
    ssize_t r = recv(fd, piece, sizeof piece, 0);
    if (r <= 0) return false;
    hdr.append(piece, static_cast<size_t>(r));
    end = hdr.find("\r\n\r\n");
    if (end != std::string::npos) break;
  }
  size_t cl = hdr.find("Content-Length: ");
  if (cl == std::string::npos || hdr.compare(9, 3, "206") != 0) return false;
  uint64_t len = strtoull(hdr.c_str() + cl + 16, nullptr, 10);
  size_t have = hdr.size() - (end + 4);
  if (len != block || have > len) return false;
  memcpy(body, hdr.data() + end + 4, have);
  return bench::recv_all(fd, body + have, len - have);
}

// One block by pread, as a program reading a mounted server does.
bool file_read(int fd, uint64_t pos, uint32_t block, char* body) {
  for (uint32_t got = 0; got < block;) {
    ssize_t r = pread(fd, body + got, block - got, static_cast<off_t>(pos + got));
    if (r <= 0) return false;
    got += static_cast<uint32_t>(r);
  }
  return true;
}

void load_conn(const load_args& a, unsigned seed, clock_type::time_point stop, tally* t) {
  int fd = a.file ? open(a.path, O_RDONLY | O_CLOEXEC) : connect_loopback(a.port);
  if (fd < 0) die("open");
  std::vector<char> body(a.block);
  std::mt19937_64 rng(seed);
  uint64_t blocks = a.size / a.block;
  uint64_t pos = (seed * 7919 % blocks) * a.block;  // connections start apart
  unsigned char req[16];
  std::string hdr;
  if (!a.http && !a.file) {
    static const char arg[] = "{\"Name\":\"bench.bin\"}";
    put32(req, 4);
    put32(req + 4, sizeof arg - 1);
    if (!bench::send_all(fd, req, 8) || !bench::send_all(fd, arg, sizeof arg - 1)) t->failed = true;
  }
  bool first = true;
  while (!t->failed && clock_type::now() < stop) {
    if (a.random)
      pos = (rng() % blocks) * a.block;
    else if (pos + a.block > a.size)
      pos = 0;
    bool ok;
    if (a.file) {
      ok = file_read(fd, pos, a.block, body.data());
    } else if (a.http) {
      ok = http_range(fd, pos, a.block, body.data(), hdr);
    } else {
      size_t n;
      if (a.random || first || pos == 0) {  // SeekRead: count, position
        put32(req, 10);
        put32(req + 4, a.block);
        put64(req + 8, pos);
        n = 16;
      } else {  // Read continues where the last block ended
        put32(req, 2);
        put32(req + 4, a.block);
        n = 8;
      }
      ok = bench::send_all(fd, req, n) && bench::recv_all(fd, body.data(), a.block);
    }
    if (!ok) {
      t->failed = true;
      break;
    }
    first = false;
    t->bytes += a.block;
    t->requests += 1;
    pos += a.block;
  }
  if (!a.http && !a.file) {
    put32(req, 0);
    bench::send_all(fd, req, 4);
  }
  close(fd);
}

// Reads a chunked HTTP body (what a generated listing comes as) into body.
bool http_chunked(int fd, std::string& buf, size_t at, std::string& body) {
  body.clear();
  char piece[65536];
  auto more = [&] {
    ssize_t r = recv(fd, piece, sizeof piece, 0);
    if (r <= 0) return false;
    buf.append(piece, static_cast<size_t>(r));
    return true;
  };
  for (;;) {
    size_t eol;
    while ((eol = buf.find("\r\n", at)) == std::string::npos)
      if (!more()) return false;
    size_t len = strtoul(buf.c_str() + at, nullptr, 16);
    at = eol + 2;
    while (buf.size() < at + len + 2)
      if (!more()) return false;
    body.append(buf, at, len);
    at += len + 2;
    if (len == 0) {
      buf.erase(0, at);
      return true;
    }
  }
}

// One listing over a kept connection: OpenFolder, or GET of the folder.
bool one_listing(int fd, bool http, std::string& buf, std::string& body) {
  if (http) {
    static const char req[] = "GET /l/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (!bench::send_all(fd, req, sizeof req - 1)) return false;
    size_t end;
    char piece[65536];
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t r = recv(fd, piece, sizeof piece, 0);
      if (r <= 0) return false;
      buf.append(piece, static_cast<size_t>(r));
    }
    if (buf.compare(9, 3, "200") != 0) return false;
    return http_chunked(fd, buf, end + 4, body);
  }
  static const char id[] = "m/l";
  unsigned char req[8];
  put32(req, 6);
  put32(req + 4, sizeof id - 1);
  uint32_t len;
  if (!bench::send_all(fd, req, 8) || !bench::send_all(fd, id, sizeof id - 1) ||
      !bench::recv_all(fd, &len, 4))
    return false;
  body.resize(ntohl(len));
  return bench::recv_all(fd, body.data(), body.size()) && body.size() > 2;
}

// One round trip on a kept connection: what a conversation pays per round
// trip, without the connect and the close.
bool one_ping(int fd, bool http, std::string& buf) {
  char c[4096];
  if (http) {
    static const char req[] = "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (!bench::send_all(fd, req, sizeof req - 1)) return false;
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t r = recv(fd, c, sizeof c, 0);
      if (r <= 0) return false;
      buf.append(c, static_cast<size_t>(r));
    }
    size_t cl = buf.find("Content-Length: ");
    if (cl == std::string::npos || buf.compare(9, 3, "200") != 0) return false;
    size_t want = end + 4 + strtoul(buf.c_str() + cl + 16, nullptr, 10);
    if (buf.size() > want) return false;  // one answer per request: nothing can follow it
    while (buf.size() < want) {
      ssize_t r = recv(fd, c, sizeof c, 0);
      if (r <= 0) return false;
      buf.append(c, static_cast<size_t>(r));
    }
    buf.clear();
    return true;
  }
  unsigned char hs[4] = {0, 0, 0x0c, 0xf8};
  uint32_t len;
  return bench::send_all(fd, hs, 4) && bench::recv_all(fd, &len, 4) && ntohl(len) <= sizeof c &&
         bench::recv_all(fd, c, ntohl(len));
}

// A whole short conversation on a new connection, closed without leaving
// TIME_WAIT behind on this side.
bool one_conversation(const load_args& a) {
  int fd = bench::dial(a.port, 5);
  if (fd < 0) return false;
  bool ok;
  char c[4096];
  if (a.http) {
    static const char req[] = "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ok = bench::send_all(fd, req, sizeof req - 1);
    ssize_t r;
    size_t got = 0;
    while (ok && (r = recv(fd, c, sizeof c, 0)) > 0) got += static_cast<size_t>(r);
    ok = ok && got > 0;
  } else {
    const unsigned char hs_end[8] = {0, 0, 0x0c, 0xf8, 0, 0, 0, 0};
    const bool together = a.mode == "conn1";
    uint32_t len;
    ok = bench::send_all(fd, hs_end, together ? 8 : 4) && bench::recv_all(fd, &len, 4) &&
         ntohl(len) <= sizeof c && bench::recv_all(fd, c, ntohl(len));
    ok = ok && (together || bench::send_all(fd, hs_end + 4, 4)) && recv(fd, c, 1, 0) == 0;
  }
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(fd);
  return ok;
}

void other_conn(const load_args& a, clock_type::time_point stop, tally* t) {
  if (a.mode == "conn" || a.mode == "conn1") {
    while (clock_type::now() < stop) {
      if (!one_conversation(a)) {
        t->failed = true;
        return;
      }
      t->requests++;
    }
    return;
  }
  int fd = connect_loopback(a.port);
  std::string buf, body;
  while (clock_type::now() < stop) {
    if (a.mode == "ping" ? !one_ping(fd, a.http, buf) : !one_listing(fd, a.http, buf, body)) {
      t->failed = true;
      break;
    }
    t->bytes += body.size();
    t->requests++;
  }
  if (!a.http) bench::send_all(fd, "\0\0\0\0", 4);
  close(fd);
}

int idle(int argc, char** argv) {
  if (argc != 5) return 2;
  bool http = strcmp(argv[2], "http") == 0;
  int port = atoi(argv[3]), n = atoi(argv[4]);
  std::vector<int> fds;
  char buf[4096];
  for (int i = 0; i < n; ++i) {
    int fd = bench::dial(port, 5);
    if (fd < 0) die("connect");
    if (http) {
      static const char req[] = "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      if (!bench::send_all(fd, req, sizeof req - 1) || recv(fd, buf, sizeof buf, 0) <= 0)
        die("request");
    } else {
      unsigned char hs[4] = {0, 0, 0x0c, 0xf8};
      uint32_t len;
      if (!bench::send_all(fd, hs, 4) || !bench::recv_all(fd, &len, 4) || ntohl(len) > sizeof buf ||
          !bench::recv_all(fd, buf, ntohl(len)))
        die("handshake");
    }
    fds.push_back(fd);
  }
  printf("ready\n");
  fflush(stdout);
  while (read(0, buf, sizeof buf) > 0) {
  }
  for (int fd : fds) close(fd);
  return 0;
}

int load(int argc, char** argv) {
  if (argc != 9) {
    fprintf(
        stderr,
        "usage: stream_bench load wire|http|file port|path conns block seq|rand seconds size\n");
    return 2;
  }
  load_args a;
  a.http = strcmp(argv[2], "http") == 0;
  a.file = strcmp(argv[2], "file") == 0;
  a.path = argv[3];
  a.port = a.file ? 0 : atoi(argv[3]);
  int conns = atoi(argv[4]);
  a.block = static_cast<uint32_t>(strtoul(argv[5], nullptr, 10));
  a.random = strcmp(argv[6], "rand") == 0;
  a.mode = argv[6];
  const bool other = a.mode == "list" || a.mode == "conn" || a.mode == "conn1" || a.mode == "ping";
  a.seconds = atof(argv[7]);
  a.size = strtoull(argv[8], nullptr, 10);
  std::vector<tally> t(static_cast<size_t>(conns));
  std::vector<std::thread> th;
  auto start = clock_type::now();
  auto stop = start + std::chrono::duration_cast<clock_type::duration>(
                          std::chrono::duration<double>(a.seconds));
  for (int i = 0; i < conns; ++i) {
    tally* ti = &t[static_cast<size_t>(i)];
    if (other)
      th.emplace_back(other_conn, std::cref(a), stop, ti);
    else
      th.emplace_back(load_conn, std::cref(a), 1u + static_cast<unsigned>(i), stop, ti);
  }
  for (std::thread& x : th) x.join();
  double secs = std::chrono::duration<double>(clock_type::now() - start).count();
  tally sum;
  for (const tally& x : t) {
    sum.bytes += x.bytes;
    sum.requests += x.requests;
    sum.failed = sum.failed || x.failed;
  }
  if (sum.failed) {
    fprintf(stderr, "stream_bench: a connection failed\n");
    return 1;
  }
  printf("%llu %llu %.3f\n", static_cast<unsigned long long>(sum.bytes),
         static_cast<unsigned long long>(sum.requests), secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && strcmp(argv[1], "serve-ours") == 0) return serve_ours(argv[2], atoi(argv[3]));
  if (argc >= 4 && strcmp(argv[1], "serve-ceiling") == 0)
    return serve_ceiling(argv[2], strcmp(argv[3], "sendfile") == 0);
  if (argc >= 2 && strcmp(argv[1], "load") == 0) return load(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "idle") == 0) return idle(argc, argv);
  fprintf(stderr, "usage: stream_bench serve-ours|serve-ceiling|load ...\n");
  return 2;
}
