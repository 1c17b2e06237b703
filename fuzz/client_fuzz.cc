// The player side fed a hostile server: the input scripts what a server on
// 127.0.0.1 answers (handshake, listing, subtitles, size, content, a cut
// connection) and what the local folder already holds; the client then
// does what dova3s-get does with it: list, open, download (or continue a
// part), and save the subtitles.
//
// Input: one flags byte, then five fields of a 2-byte big-endian length and
// that many bytes (handshake, OpenFolder answer, Subtitle answer, local
// part, content), then an 8-byte size and a 2-byte cut point. Missing
// bytes read as empty or zero.
//
// Oracle: no sanitizer report, no hang (libFuzzer's -timeout); nothing
// written outside the output folder and nothing there but plain files with
// safe names; a completed download holds the server's bytes wherever the
// run wrote or checked them; a saved subtitle holds its decoded data; every
// byte the shared reader hands out is the server's byte at that place.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "get/local_file.h"
#include "get/resume_check.h"
#include "get/subs_out.h"
#include "reader.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void oracle(const char* what) {
  fprintf(stderr, "client_fuzz oracle: %s\n", what);
  abort();
}

struct Script {
  uint8_t flags = 0;
  std::string handshake, listing, subtitles, part, content;
  uint64_t size = 0;
  uint32_t cut = 0;  // close once after this many block bytes (0: never)
};

Script parse(const uint8_t* d, size_t n) {
  Script s;
  size_t i = 0;
  if (i < n) s.flags = d[i++];
  std::string* fields[] = {&s.handshake, &s.listing, &s.subtitles, &s.part, &s.content};
  for (std::string* f : fields) {
    size_t len = 0;
    if (i + 2 <= n) len = (size_t{d[i]} << 8) | d[i + 1], i += 2;
    len = std::min(len, n - i);
    f->assign(reinterpret_cast<const char*>(d + i), len);
    i += len;
  }
  for (int k = 0; k < 8; ++k) s.size = (s.size << 8) | (i < n ? d[i++] : 0);
  for (int k = 0; k < 2; ++k) s.cut = (s.cut << 8) | (i < n ? d[i++] : 0);
  // Small sizes unless the flag asks for the raw one: a download of all of
  // a huge size would only measure the loopback.
  if ((s.flags & 2) == 0) s.size %= 200000;
  return s;
}

bool recv_n(int fd, void* p, size_t n) {
  char* b = static_cast<char*>(p);
  while (n > 0) {
    pollfd q{fd, POLLIN, 0};
    if (poll(&q, 1, 2000) != 1) return false;
    ssize_t r = recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool send_n(int fd, const void* p, size_t n) {
  const char* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t r = send(fd, b, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

uint32_t be32(const unsigned char* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// In one send: a second small one would wait for the client's delayed ACK.
bool send_str(int fd, const std::string& s) {
  std::string all(4, '\0');
  for (int i = 0; i < 4; ++i) all[i] = static_cast<char>(s.size() >> (24 - 8 * i));
  all += s;
  return send_n(fd, all.data(), all.size());
}

// The byte at i of the file as this server sends it: zeros past the content.
char server_byte(const Script& s, uint64_t i) { return i < s.content.size() ? s.content[i] : 0; }

// One connection, answered from the script, until it ends.
void serve(int fd, Script& s, uint64_t* sent) {
  for (;;) {
    unsigned char w[4];
    if (!recv_n(fd, w, 4)) return;
    uint32_t code = be32(w);
    std::string arg;
    unsigned char b[12];
    switch (code) {
      case 0:
        return;
      case 3320:
        if (!send_str(fd, s.handshake)) return;
        break;
      case 3:
      case 5:
        if (!send_str(fd, "[]")) return;
        break;
      case 4:
      case 6:
      case 8:
      case 9: {
        if (!recv_n(fd, b, 4)) return;
        uint32_t n = be32(b);
        if (n > (1u << 20)) return;
        arg.resize(n);
        if (!recv_n(fd, arg.data(), n)) return;
        if (code == 6 && !send_str(fd, s.listing)) return;
        if (code == 8 && !send_str(fd, s.subtitles)) return;
        if (code == 9 && !send_str(fd, "[]")) return;
        break;
      }
      case 1: {
        unsigned char z[8];
        for (int i = 0; i < 8; ++i) z[i] = static_cast<unsigned char>(s.size >> (56 - 8 * i));
        if (!send_n(fd, z, 8)) return;
        break;
      }
      case 10: {
        if (!recv_n(fd, b, 12)) return;
        uint32_t count = be32(b);
        uint64_t pos = (uint64_t{be32(b + 4)} << 32) | be32(b + 8);
        if (count > (4u << 20)) return;
        std::string blk(count, '\0');
        for (uint32_t i = 0; i < count; ++i) blk[i] = server_byte(s, pos + i);
        if (s.cut > 0 && *sent + count > s.cut) {
          (void)send_n(fd, blk.data(), s.cut - *sent);
          s.cut = 0;  // the next connection is served in full
          return;
        }
        *sent += count;
        if (!send_n(fd, blk.data(), count)) return;
        break;
      }
      default:
        return;
    }
  }
}

struct Server {
  int lfd = -1, port = 0;
  Server() {
    lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(lfd, 8) != 0 || getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      abort();
    port = ntohs(a.sin_port);
  }
};

// Everything under out is a plain file with a name that could have come
// from safe_local_name (or be its part, or a numbered copy).
void check_tree(const std::string& base) {
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(base)) top.push_back(e.path().filename());
  if (top.size() != 1 || top[0] != "out") oracle("something was written beside the output folder");
  for (const auto& e : fs::directory_iterator(base + "/out")) {
    std::string n = e.path().filename();
    if (!e.is_regular_file() || e.is_symlink()) oracle("not a plain file in the output folder");
    if (n.size() > 255 || n[0] == '.') oracle("an unsafe name in the output folder");
    for (size_t i = 0; i < n.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(n[i]);
      if (c < 0x20 || c == 0x7f || c == '\\') oracle("a control or a backslash in a file name");
      unsigned char next = i + 1 < n.size() ? static_cast<unsigned char>(n[i + 1]) : 0;
      if (c == 0xC2 && next >= 0x80 && next < 0xA0) oracle("a C1 control in a file name");
    }
  }
}

void download(client_conn& c, const Script& s, const file_record& rec, const std::string& out_dir) {
  std::string name;
  if (!safe_local_name(rec.name, &name)) return;
  if (name.size() > kLocalNameMax || name.find('/') != std::string::npos)
    oracle("safe_local_name gave an unsafe name");
  uint64_t size = 0;
  if (!c.open_file(rec, &size).ok()) return;
  if (size >= (1ull << 63)) oracle("a size of 2^63 or more was taken");
  if (size > 200000) return;
  const std::string path = out_dir + "/" + name;
  const bool resume = (s.flags & 1) != 0;
  if (resume) {
    FILE* f = fopen((path + ".part").c_str(), "wb");
    if (f == nullptr) return;
    fwrite(s.part.data(), 1, s.part.size(), f);
    fclose(f);
  }
  download_target out;
  uint64_t pos = 0;
  std::string why;
  if (!out.open(path, resume, size, &pos, &why)) return;
  uint64_t checked_from = pos;
  if (pos > 0) {
    auto fetch = [&](uint64_t at, char* buf, uint32_t n) { return c.seek_read(at, buf, n); };
    if (resume_matches(fetch, out, pos, 65536, &why) != 1) {
      out.give_back();
      return;
    }
    checked_from = pos > kResumeCheckBytes ? pos - kResumeCheckBytes : 0;
  }
  std::vector<char> buf(65536);
  while (pos < size) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(buf.size(), size - pos));
    client_err e = c.seek_read(pos, buf.data(), n);
    if (!e.ok() && e.fault == client_fault::closed) e = c.seek_read(pos, buf.data(), n);
    if (!e.ok()) return;
    if (!out.write(buf.data(), n, &why)) return;
    pos += n;
  }
  if (!out.commit(&why)) return;
  // Claimed complete: the bytes written or checked are the server's.
  std::string got;
  {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) oracle("a committed download is missing");
    char tmp[65536];
    size_t r;
    while ((r = fread(tmp, 1, sizeof tmp, f)) > 0) got.append(tmp, r);
    fclose(f);
  }
  if (got.size() != size) oracle("a committed download has another size");
  for (uint64_t i = checked_from; i < size; ++i)
    if (got[i] != server_byte(s, i)) oracle("a committed download holds bytes not the server's");
}

// The file again through the shared reader, in reads of changing lengths
// and then back to the start: whatever it hands out, over cuts and the
// reconnects after them, is the server's byte at that place.
void read_through_pool(const Script& s, const file_record& rec, int port) {
  pool_options o;
  o.host = "127.0.0.1";
  o.port = port;
  o.conns = 1;  // the server takes one connection at a time
  o.wait_ms = 2000;
  o.opt.connect_ms = 2000;
  o.opt.read_ms = 1000;
  o.opt.idle_ms = 0;
  o.block = 16u << 10;
  o.file_window = 128u << 10;
  conn_pool pool(o);
  std::unique_ptr<remote_file> f;
  if (!remote_file::open(&pool, rec, &f).ok() || f->size() > 200000) return;
  const uint64_t size = f->size();
  std::string buf(size + 1, '\0');
  auto check = [&](uint64_t at, size_t want) {
    size_t n = 0;
    if (!f->read(buf.data(), want, at, &n).ok()) return false;
    if (n != std::min<uint64_t>(want, at < size ? size - at : 0))
      oracle("the reader gave a short read inside the file");
    for (size_t i = 0; i < n; ++i)
      if (buf[i] != server_byte(s, at + i)) oracle("the reader handed out bytes not the server's");
    return n > 0;
  };
  uint64_t at = 0;
  for (size_t k = 1; at < size; ++k) {
    const size_t want = std::min<size_t>(1 + (k * 7919 + s.flags) % 40000, buf.size());
    if (!check(at, want)) return;
    at += std::min<uint64_t>(want, size - at);
  }
  (void)check(0, std::min<size_t>(100, buf.size()));
}

std::string g_base;

void remove_base() { fs::remove_all(g_base); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server srv;
  if (g_base.empty()) {
    char t[] = "/tmp/dova3s-client-fuzz-XXXXXX";
    if (mkdtemp(t) == nullptr) abort();
    g_base = t;
    atexit(remove_base);
  }
  const std::string& base = g_base;
  Script s = parse(data, size);
  fs::remove_all(base + "/out");
  fs::create_directory(base + "/out");

  std::atomic<bool> stop{false};
  Script served = s;
  std::thread server([&] {
    uint64_t sent = 0;
    while (!stop) {
      pollfd q{srv.lfd, POLLIN, 0};
      if (poll(&q, 1, 10) != 1) continue;
      int fd = accept4(srv.lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      serve(fd, served, &sent);
      close(fd);
    }
  });
  {
    client_options o;
    o.connect_ms = 2000;
    o.read_ms = 2000;
    o.idle_ms = 0;
    client_conn c;
    handshake_info hi;
    std::vector<file_record> recs;
    if (c.connect("127.0.0.1", srv.port, o).ok() && c.handshake(&hi).ok() &&
        c.open_folder("X", &recs).ok()) {
      if (hi.version != 3) oracle("a handshake of another version was taken");
      if (!recs.empty()) {
        download(c, s, recs[0], base + "/out");
        std::vector<subtitle_file> subs;
        if (c.subtitles(recs[0], &subs).ok()) {
          subtitle_writer w(base + "/out", (s.flags & 8) != 0);
          for (const subtitle_file& sf : subs) {
            std::string name, path, why;
            if (!safe_local_name(sf.name, &name)) continue;
            if (w.save(name, sf.data, &path, &why) == subtitle_writer::saved) {
              FILE* f = fopen(path.c_str(), "rb");
              if (f == nullptr) oracle("a saved subtitle is missing");
              std::string got(sf.data.size() + 1, '\0');
              size_t r = fread(got.data(), 1, got.size(), f);
              fclose(f);
              if (r != sf.data.size() || got.compare(0, r, sf.data) != 0)
                oracle("a saved subtitle does not hold its data");
            }
          }
        }
      }
    }
    c.close();
    if (!recs.empty()) read_through_pool(s, recs[0], srv.port);
  }
  stop = true;
  server.join();
  check_tree(base);
  return 0;
}
