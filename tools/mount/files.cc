#include "files.h"

#include <errno.h>

#include <algorithm>
#include <chrono>

namespace mount {

std::unique_ptr<client_conn> Pool::take(bool* reused) {
  {
    std::unique_lock<std::mutex> g(mu_);
    if (!freed_.wait_for(g, std::chrono::milliseconds(server_.timeout_ms),
                         [&] { return taken_ < cap_; }))
      return nullptr;
    ++taken_;
    if (!idle_.empty()) {
      std::unique_ptr<client_conn> c = std::move(idle_.back());
      idle_.pop_back();
      *reused = true;
      return c;
    }
  }
  *reused = false;
  auto c = std::make_unique<client_conn>();
  client_err e = c->connect(server_.host, server_.port, server_.opt);
  if (e.ok()) return c;
  report(e);
  give(nullptr);
  return nullptr;
}

void Pool::give(std::unique_ptr<client_conn> conn) {
  std::unique_ptr<client_conn> drop;
  {
    std::lock_guard<std::mutex> g(mu_);
    --taken_;
    if (conn != nullptr && conn->connected())
      idle_.push_back(std::move(conn));
    else
      drop = std::move(conn);
    freed_.notify_one();
  }
}

int OpenFile::open(Pool* pool, const file_record& rec, std::unique_ptr<OpenFile>* out) {
  std::unique_ptr<OpenFile> f(new OpenFile(pool));
  bool reused = false;
  f->conn_ = pool->take(&reused);
  if (f->conn_ == nullptr) return -EIO;
  client_err e = f->conn_->open_file(rec, &f->size_);
  // A kept connection the server closed while it idled: the next request
  // opens a new one by itself.
  if (!e.ok() && reused && e.fault == client_fault::closed) e = f->conn_->open_file(rec, &f->size_);
  if (!e.ok()) {
    report(e);
    return -EIO;
  }
  *out = std::move(f);
  return 0;
}

OpenFile::~OpenFile() {
  if (conn_ == nullptr) return;
  drop_ahead();  // so that the connection can be kept; a failed one is not
  pool_->give(std::move(conn_));
}

// Receives and drops the block asked ahead when the kernel wants another.
bool OpenFile::drop_ahead() {
  if (!ahead_.asked) return true;
  ahead_.asked = false;
  std::unique_ptr<char[]> junk(new char[ahead_.n]);
  client_err e = conn_->recv_block(junk.get(), ahead_.n);
  if (!e.ok()) report(e);
  return e.ok();
}

int OpenFile::read(char* buf, size_t n, uint64_t off) {
  std::lock_guard<std::mutex> g(mu_);
  // The server pads reads past the end with zeros; the end is the size it
  // gave at open.
  if (off >= size_) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - off));
  const size_t block = conn_->options().max_read;  // the kernel asks for no more
  size_t done = 0;
  while (done < n) {
    uint32_t part = static_cast<uint32_t>(std::min(n - done, block));
    uint64_t at = off + done;
    client_err e;
    if (ahead_.asked && ahead_.pos == at && ahead_.n == part) {
      ahead_.asked = false;
      e = conn_->recv_block(buf + done, part);
    } else {
      if (!drop_ahead()) return -EIO;
      e = conn_->seek_read(at, buf + done, part);
    }
    // Closed by the server (its idle time-out while the player paused): once
    // more, on a new connection. A silent server is not retried; the next
    // read tries afresh.
    if (!e.ok() && e.fault == client_fault::closed) e = conn_->seek_read(at, buf + done, part);
    if (!e.ok()) {
      report(e);
      return -EIO;
    }
    done += part;
  }
  if (off == next_ && off + n < size_) {
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(n, size_ - off - n));
    if (want <= block && conn_->send_seek_read(off + n, want).ok()) {
      ahead_.asked = true;
      ahead_.pos = off + n;
      ahead_.n = want;
    }
  }
  next_ = off + n;
  return static_cast<int>(done);
}

}  // namespace mount
