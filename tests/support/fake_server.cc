/*
 * Serves connections one after another on a background thread, each until the client ends it, an
 * exchange fails or the script breaks it off. For each request, serve() reads the action word and
 * its arguments in full before it looks at the script, so a silent server still keeps the stream
 * in step. Answers mostly go out through reply(), which can slice them. The loops watch stop_ so
 * that the destructor can join the thread, and mu_ guards the one string shared with the test's
 * thread.
 */
#include "fake_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "loopback.h"
#include "proto.h"

namespace {

// The first byte is the most significant: 00 00 0c f8 with n = 4 gives 3320.
uint64_t get_be(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

bool recv_u32(int fd, uint32_t* v) {
  unsigned char b[4];
  if (!recv_within(fd, b, 4)) return false;
  *v = static_cast<uint32_t>(get_be(b, 4));
  return true;
}

bool recv_str(int fd, std::string* s) {
  uint32_t n;
  // A length above 1 MiB is refused before any memory is set aside for it.
  if (!recv_u32(fd, &n) || n > (1u << 20)) return false;
  s->assign(n, '\0');
  return recv_within(fd, s->data(), n);
}

}  // namespace

bool FakeServer::reply(int fd, const void* p, size_t n) {
  if (s_.trickle_ms <= 0) return send_within(fd, p, n);
  const char* b = static_cast<const char*>(p);
  // A stop with bytes left counts as a failed reply. trickle_bytes must be at least 1, or n would
  // never shrink.
  while (n > 0 && !stop_) {
    size_t k = std::min(n, s_.trickle_bytes);
    if (!send_within(fd, b, k)) return false;
    b += k;
    n -= k;
    std::this_thread::sleep_for(std::chrono::milliseconds(s_.trickle_ms));
  }
  return n == 0;
}

FakeServer::FakeServer(FakeScript s) : s_(std::move(s)) {
  int port = 0;
  lfd_ = listen_loopback(8, &port);
  // Without a listening socket no thread starts and port() stays 0.
  if (lfd_ < 0) return;
  port_ = port;
  th_ = std::thread([this] {
    while (!stop_) {
      pollfd q{lfd_, POLLIN, 0};
      // The 50 ms bound lets the loop notice stop_ when no client comes.
      if (poll(&q, 1, 50) != 1) continue;
      int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd, ++conns_);  // one connection at a time is all a test needs
      close(fd);
    }
  });
}

FakeServer::~FakeServer() {
  stop_ = true;
  // Joined before lfd_ is closed, because the thread polls and accepts on it until it ends.
  if (th_.joinable()) th_.join();
  if (lfd_ >= 0) close(lfd_);
}

std::string FakeServer::last_open() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_open_;
}

void FakeServer::serve(int fd, int nth) {
  auto send_str = [&](const std::string& s) {
    unsigned char b[4];
    uint32_t n = static_cast<uint32_t>(s.size());
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(n >> (24 - 8 * i));
    std::string all(reinterpret_cast<char*>(b), 4);
    return reply(fd, (all + s).data(), all.size() + s.size());
  };
  const std::string& content = s_.content;
  long sent = 0;
  uint64_t offset = 0;
  for (;;) {
    unsigned char w[4];
    if (stop_ || !recv_within(fd, w, 4)) return;
    uint32_t code = static_cast<uint32_t>(get_be(w, 4));
    // A word that is no known action is read again as little-endian: f8 0c 00 00 is first
    // 0xf80c0000, then 3320. The arguments stay big-endian either way.
    if (code > ACT_SEEKREAD && code != ACT_HANDSHAKE)
      code = w[0] | (w[1] << 8) | (w[2] << 16) | (w[3] << 24);
    std::string arg;
    uint32_t count = 0;
    uint64_t pos = offset;
    bool ok = true;
    switch (code) {
      case ACT_END:
        return;
      case ACT_OPENFILE:
      case ACT_OPENFOLDER:
      case ACT_SUBTITLE:
      case ACT_SUBFOLDERS:
        ok = recv_str(fd, &arg);
        break;
      case ACT_READ:
        ok = recv_u32(fd, &count);
        break;
      case ACT_SEEK: {
        unsigned char b[8];
        ok = recv_within(fd, b, 8);
        offset = get_be(b, 8);
        break;
      }
      case ACT_SEEKREAD: {
        unsigned char b[8];
        ok = recv_u32(fd, &count) && recv_within(fd, b, 8);
        pos = get_be(b, 8);
        break;
      }
      default:
        break;
    }
    if (!ok) return;
    if (s_.silent) continue;
    bool listing = code == ACT_FILES || code == ACT_FOLDERS || code == ACT_OPENFOLDER ||
                   code == ACT_SUBFOLDERS;
    if (listing && s_.close_listings) return;
    switch (code) {
      case ACT_HANDSHAKE:
        ok = send_str(s_.handshake);
        break;
      case ACT_FILES:
      case ACT_FOLDERS:
        ok = send_str(s_.folders);
        break;
      case ACT_OPENFOLDER:
      case ACT_SUBFOLDERS: {
        const auto& m = code == ACT_OPENFOLDER ? s_.open_folder : s_.sub_folders;
        auto it = m.find(arg);
        ok = send_str(it == m.end() ? "[]" : it->second);
        break;
      }
      case ACT_SUBTITLE:
        ok = send_str(s_.subtitles);
        break;
      case ACT_OPENFILE: {
        std::lock_guard<std::mutex> g(mu_);
        last_open_ = arg;
      }
        offset = 0;
        break;
      case ACT_SIZE: {
        unsigned char b[8];
        uint64_t n = s_.size ? *s_.size : content.size();
        n += s_.grow_per_conn * static_cast<uint64_t>(nth - 1);
        // A list overrides both size and growth. With {10, 20} the answers are 10, 20, 20: the
        // count goes on across connections, but the index stops at the last entry.
        if (!s_.sizes.empty()) n = s_.sizes[std::min(sizes_told_++, s_.sizes.size() - 1)];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(n >> (56 - 8 * i));
        ok = reply(fd, b, 8);
        break;
      }
      case ACT_READ:
      case ACT_SEEKREAD: {
        // The block keeps the full count, with zeros past the end of the content. Asking for 10
        // bytes at 6 of 8 gives 2 real bytes and 8 zeros, and offset moves to 8, not 16.
        std::vector<char> blk(count, '\0');
        if (pos < content.size()) {
          size_t n = std::min<uint64_t>(count, content.size() - pos);
          std::copy_n(content.data() + pos, n, blk.data());
        }
        offset = pos + std::min<uint64_t>(count, pos < content.size() ? content.size() - pos : 0);
        size_t n = blk.size();
        // Reaching the limit exactly does not cut. With a limit of 100 and 64 bytes sent, another
        // block of 64 is cut to 36.
        if (s_.cut_after >= 0 && sent + static_cast<long>(n) > s_.cut_after) {
          (void)send_within(fd, blk.data(), static_cast<size_t>(s_.cut_after - sent));
          s_.cut_after = -1;  // the next connection is served in full
          return;
        }
        // Unlike cut_after, this limit is not cleared, so later connections stall at the same
        // point.
        if (s_.stall_after >= 0 && sent + static_cast<long>(n) > s_.stall_after) {
          (void)send_within(fd, blk.data(), static_cast<size_t>(s_.stall_after - sent));
          // Hold the connection open and say nothing until the client goes.
          for (int i = 0; i < 400 && !stop_; ++i) {
            // At most 400 rounds of 50 ms, about 20 s of silence.
            pollfd q{fd, POLLIN, 0};
            char drop[256];  // requests sent ahead are read and ignored
            if (poll(&q, 1, 50) == 1 && recv(fd, drop, sizeof drop, 0) <= 0) break;
          }
          return;
        }
        sent += static_cast<long>(n);
        ok = reply(fd, blk.data(), n);
        break;
      }
      default:
        break;
    }
    if (!ok) return;
  }
}
