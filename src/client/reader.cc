// The pool of connections and the read-ahead window of each open file.
#include "reader.h"

#include <string.h>

#include <algorithm>
#include <chrono>

namespace {

constexpr uint32_t kMinAsk = 64u << 10;  // a read that misses asks at least this
// In flight at a seek: received and dropped up to this much, above it the
// connection is closed instead (a new one costs about one round trip).
constexpr size_t kDrainMax = 512u << 10;

std::atomic<uint64_t> g_next_id{1};

int64_t now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// How long the pool stays at the size a server's refusals left it at.
constexpr auto kLoweredFor = std::chrono::seconds(30);

client_err no_connection(const conn_pool* pool, int cap, int wait_ms) {
  return client_error(client_fault::timed_out, "no connection to " + pool->options().host +
                                                   " came free within " + std::to_string(wait_ms) +
                                                   " ms (all " + std::to_string(cap) + " busy)");
}

// A server that closes connections: a restart or its idle time-out.
bool closed(const client_err& e) { return e.fault == client_fault::closed; }

}  // namespace

int conn_pool::cap_locked() {
  if (lowered_ > 0 && std::chrono::steady_clock::now() >= lowered_until_) lowered_ = 0;
  return lowered_ > 0 ? lowered_ : o_.conns;
}

client_err conn_pool::open_conn(client_conn* c, bool* turned_away) {
  client_err e = c->connect(o_.host, o_.port, o_.opt);
  // A little-endian connection has made its HandShake in the connect.
  if (e.ok() && !o_.opt.little) {
    handshake_info hi;
    e = c->handshake(&hi);
  }
  *turned_away = closed(e);
  return e;
}

conn_pool::~conn_pool() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  spare_wanted_.notify_all();
  if (opener_.joinable()) opener_.join();
}

void conn_pool::refill_locked() {
  if (o_.spare <= 0) return;
  ++spare_asks_;
  if (!opener_.joinable()) opener_ = std::thread([this] { spare_loop(); });
  spare_wanted_.notify_one();
}

void conn_pool::spare_loop() {
  std::unique_lock<std::mutex> g(mu_);
  uint64_t seen = 0;
  while (!stop_) {
    const int open = taken_ + static_cast<int>(idle_.size());
    if (static_cast<int>(idle_.size()) >= o_.spare || open >= cap_locked()) {
      seen = spare_asks_;
      spare_wanted_.wait(g, [&] { return stop_ || spare_asks_ != seen; });
      continue;
    }
    g.unlock();
    lease l;
    l.conn = std::make_unique<client_conn>();
    bool turned_away = false;
    const client_err e = open_conn(l.conn.get(), &turned_away);
    g.lock();
    // A taker may have opened its own meanwhile: over the cap, the spare
    // is let go. One that failed waits for the next take to try again.
    if (!e.ok()) {
      seen = spare_asks_;
      spare_wanted_.wait(g, [&] { return stop_ || spare_asks_ != seen; });
    } else if (taken_ + static_cast<int>(idle_.size()) < cap_locked()) {
      idle_.push_back(std::move(l));
      freed_.notify_one();
    }
  }
}

conn_pool::lease conn_pool::take(uint64_t who, const remote_file* self, bool wait, client_err* e) {
  std::unique_lock<std::mutex> g(mu_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o_.wait_ms);
  for (;;) {
    if (taken_ >= cap_locked() && !wait) {
      *e = no_connection(this, cap_locked(), 0);
      return {};
    }
    // Counted only while waiting: files that hold a connection give it back
    // when they see a waiter.
    const bool waits = taken_ >= cap_locked();
    if (waits) ++waiting_;
    while (taken_ >= cap_locked()) {
      // A file between reads gives its connection back at once. try_lock
      // only: a file inside a read sees wanted() once it lets go of mu_,
      // and gives it then.
      remote_file* victim = nullptr;
      for (remote_file* f : holders_) {
        if (f != self && f->mu_.try_lock()) {
          victim = f;
          break;
        }
      }
      if (victim != nullptr) {
        g.unlock();
        victim->yield_locked();
        victim->mu_.unlock();
        g.lock();
        continue;
      }
      if (freed_.wait_until(g, deadline) == std::cv_status::timeout && taken_ >= cap_locked()) {
        --waiting_;
        *e = no_connection(this, cap_locked(), o_.wait_ms);
        return {};
      }
    }
    if (waits) --waiting_;
    ++taken_;
    if (!idle_.empty()) {
      auto it =
          std::find_if(idle_.begin(), idle_.end(), [&](const lease& l) { return l.opener == who; });
      if (it == idle_.end()) it = idle_.end() - 1;
      lease l = std::move(*it);
      idle_.erase(it);
      l.reused = true;
      refill_locked();
      return l;
    }
    refill_locked();
    g.unlock();
    lease l;
    l.conn = std::make_unique<client_conn>();
    bool turned_away = false;
    *e = open_conn(l.conn.get(), &turned_away);
    if (e->ok()) return l;
    l.conn.reset();
    g.lock();
    --taken_;
    freed_.notify_one();
    // Over the server's cap for this address: it serves the connections
    // open now, so wait for one of them. With none open the server is full
    // of others' connections, and the read fails.
    const int open = taken_ + static_cast<int>(idle_.size());
    if (!turned_away || open == 0) {
      if (turned_away)
        *e = client_error(client_fault::refused,
                          e->message +
                              ": it takes no more connections from this address (its per-peer "
                              "or total cap), or none from here at all (its allow list)");
      return {};
    }
    const bool news = lowered_ != open;
    lowered_ = open;
    lowered_until_ = std::chrono::steady_clock::now() + kLoweredFor;
    if (news) {
      g.unlock();
      tell(client_error(client_fault::refused,
                        e->message + ": the server takes no more connections from here; using " +
                            std::to_string(open) + " for a while"));
      g.lock();
    }
    *e = {};
  }
}

void conn_pool::give(lease l) {
  lease drop;
  std::lock_guard<std::mutex> g(mu_);
  --taken_;
  if (l.conn != nullptr && l.conn->connected() && l.conn->pending_blocks() == 0)
    idle_.push_back(std::move(l));
  else
    drop = std::move(l);
  freed_.notify_one();
}

void conn_pool::drop_idle() {
  std::vector<lease> drop;
  std::lock_guard<std::mutex> g(mu_);
  drop.swap(idle_);
  freed_.notify_all();
}

void conn_pool::hold(remote_file* f) {
  std::lock_guard<std::mutex> g(mu_);
  holders_.push_back(f);
}

void conn_pool::unhold(remote_file* f) {
  std::lock_guard<std::mutex> g(mu_);
  std::erase(holders_, f);
}

bool conn_pool::reserve(size_t n, bool force) {
  const int64_t was = window_bytes_.fetch_add(static_cast<int64_t>(n));
  if (force || was + static_cast<int64_t>(n) <= o_.pool_window) return true;
  window_bytes_ -= static_cast<int64_t>(n);
  return false;
}

client_err conn_pool::run(const std::function<client_err(client_conn&)>& f) {
  client_err e;
  // A kept connection the server has closed: once more on a new one, and
  // as often as the pool holds connections, in case that one was kept too.
  for (int tries = 0; tries <= o_.conns; ++tries) {
    lease l = take(0, nullptr, true, &e);
    if (l.conn == nullptr) return e;
    const std::string json = l.conn->open_json();
    const uint64_t size = l.conn->open_size();
    e = f(*l.conn);
    // f opened a file of its own: the one open before is no longer the
    // server's open file on this connection.
    if (l.conn->open_json() != json || l.conn->open_size() != size) l.opener = 0;
    const bool again = closed(e) && l.reused;
    give(std::move(l));
    if (!again) break;
    drop_idle();
  }
  return e;
}

void conn_pool::adopt(client_conn c) {
  lease l;
  l.conn = std::make_unique<client_conn>(std::move(c));
  std::lock_guard<std::mutex> g(mu_);
  if (!l.conn->connected() || taken_ + static_cast<int>(idle_.size()) >= o_.conns) return;
  idle_.push_back(std::move(l));
  freed_.notify_one();
}

client_err remote_file::open(conn_pool* pool, const file_record& rec,
                             std::unique_ptr<remote_file>* out) {
  return open_with(
      pool, [&](client_conn& c, uint64_t* size) { return c.open_file(rec, size); }, out);
}

client_err remote_file::open_json(conn_pool* pool, const std::string& json,
                                  std::unique_ptr<remote_file>* out) {
  return open_with(
      pool, [&](client_conn& c, uint64_t* size) { return c.open_file_json(json, size); }, out);
}

client_err remote_file::open_id(conn_pool* pool, const std::string& id,
                                std::unique_ptr<remote_file>* out) {
  file_record rec;
  rec.full_name = id;
  return open(pool, rec, out);
}

client_err remote_file::open_with(conn_pool* pool,
                                  const std::function<client_err(client_conn&, uint64_t*)>& how,
                                  std::unique_ptr<remote_file>* out) {
  std::unique_ptr<remote_file> f(new remote_file(pool, g_next_id++));
  client_err e;
  conn_pool::lease l;
  for (int tries = 0; tries <= pool->options().conns; ++tries) {
    l = pool->take(f->id_, f.get(), true, &e);
    if (l.conn == nullptr) return e;
    e = how(*l.conn, &f->size_);
    if (e.ok() || !closed(e) || !l.reused) break;
    pool->give(std::move(l));
    l = conn_pool::lease{};
    pool->drop_idle();
  }
  if (!e.ok()) {
    if (l.conn != nullptr) pool->give(std::move(l));
    return e;
  }
  // Reads stay on this connection while no other file wants it: its handle
  // on the server reads the version opened, whatever replaces the file.
  {
    // Once held, a taker may ask the file for its connection.
    std::lock_guard<std::mutex> g(f->mu_);
    f->json_ = l.conn->open_json();
    l.opener = f->id_;
    f->lease_ = std::move(l);
    f->target_ = 2 * size_t{pool->ahead_block()};
    pool->hold(f.get());
    f->holding_ = true;
  }
  *out = std::move(f);
  return {};
}

remote_file::~remote_file() {
  std::lock_guard<std::mutex> g(mu_);
  drop_window();
  give_lease();
}

void remote_file::give_lease() {
  if (holding_) {
    pool_->unhold(this);
    holding_ = false;
  }
  if (lease_.conn != nullptr) pool_->give(std::move(lease_));
  lease_ = conn_pool::lease{};
}

void remote_file::yield_locked() {
  while (inflight_ > 0) {
    client_err e = recv_next();
    if (!e.ok()) {
      pool_->tell(e);
      drop_window();
      break;
    }
  }
  give_lease();
}

void remote_file::drop_window() {
  if (inflight_ > 0 && lease_.conn != nullptr) {
    size_t bytes = 0;
    for (size_t i = win_.size() - inflight_; i < win_.size(); ++i) bytes += win_[i].n;
    bool ok = bytes <= kDrainMax;
    for (size_t i = win_.size() - inflight_; ok && i < win_.size(); ++i) {
      block& b = win_[i];
      if (b.sized) ok = lease_.conn->recv_open_size(size_).ok();
      ok = ok && lease_.conn->recv_block(b.data.get(), b.n).ok();
    }
    if (!ok) {
      lease_.conn->close();
      give_lease();
    }
  }
  for (block& b : win_) {
    pool_->release(b.n);
    recycle(b);
  }
  win_.clear();
  inflight_ = 0;
  win_bytes_ = 0;
}

void remote_file::recycle(block& b) {
  // A few rooms, so that an idle file holds little.
  if (b.data != nullptr && spare_.size() < 4) spare_.push_back(std::move(b));
}

void remote_file::lose_inflight() {
  for (; inflight_ > 0; --inflight_) {
    pool_->release(win_.back().n);
    win_bytes_ -= win_.back().n;
    recycle(win_.back());
    win_.pop_back();
  }
  give_lease();
}

client_err remote_file::ask(uint64_t pos, uint32_t n, bool needed) {
  if (!pool_->reserve(n, needed))
    return client_error(client_fault::too_large, "read-ahead memory is used up");
  block b;
  b.pos = pos;
  b.n = n;
  for (size_t i = 0; i < spare_.size(); ++i) {
    if (spare_[i].cap >= n) {
      b.data = std::move(spare_[i].data);
      b.cap = spare_[i].cap;
      spare_.erase(spare_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  if (b.data == nullptr) {
    b.cap = std::max(n, pool_->ahead_block());
    b.data.reset(new char[b.cap]);
  }
  client_err e;
  if (lease_.conn == nullptr) lease_ = pool_->take(id_, this, needed, &e);
  if (e.ok()) {
    b.sent_us = now_us();
    b.probe = inflight_ == 0;
    b.sized = lease_.opener != id_;
    if (b.sized) {
      e = lease_.conn->send_open_seek_read(json_, size_, pos, n);
      lease_.opener = id_;
    } else {
      e = lease_.conn->send_seek_read(pos, n);
    }
  }
  if (!e.ok()) {
    pool_->release(n);
    recycle(b);
    if (lease_.conn != nullptr && !lease_.conn->connected()) lose_inflight();
    return e;
  }
  if (!holding_) {
    pool_->hold(this);
    holding_ = true;
  }
  win_bytes_ += n;
  win_.push_back(std::move(b));
  ++inflight_;
  return {};
}

// The oldest block in flight, and what it says about the connection.
client_err remote_file::recv_next(char* into) {
  block& b = win_[win_.size() - inflight_];
  client_err e;
  if (b.sized) e = lease_.conn->recv_open_size(size_);
  if (e.ok()) e = lease_.conn->recv_block(into != nullptr ? into : b.data.get(), b.n);
  if (!e.ok()) return e;
  b.got = true;
  b.direct = into != nullptr;
  --inflight_;
  const int64_t t = now_us();
  if (b.probe && (rtt_us_ == 0 || t - b.sent_us < rtt_us_))
    rtt_us_ = std::max<int64_t>(1, t - b.sent_us);
  // Time since the later of its request and the block before it: its share
  // of the wire, or of the reader's pace when that is slower.
  const int64_t took = t - std::max(b.sent_us, last_done_us_);
  last_done_us_ = t;
  if (took > 0 && !b.probe) {
    const double r = static_cast<double>(b.n) / static_cast<double>(took);
    rate_ = rate_ == 0 ? r : 0.75 * rate_ + 0.25 * r;
  }
  return {};
}

size_t window_target(size_t was, double rate, int64_t rtt_us, size_t read_n, uint32_t block,
                     size_t cap) {
  size_t t = was;
  if (rate > 0 && rtt_us > 0) {
    const double bdp = rate * static_cast<double>(rtt_us);
    t = std::clamp(static_cast<size_t>(2 * bdp), std::min<size_t>(2 * size_t{block}, cap), cap);
  }
  return std::min(std::max(t, 2 * read_n), cap);
}

void remote_file::top_up(uint64_t from, size_t read_n) {
  const size_t cap = pool_->options().file_window;
  const uint32_t blk = pool_->ahead_block();
  target_ = window_target(target_, rate_, rtt_us_, read_n, blk, cap);
  while (window_end() < size_ && window_end() - from < target_ && win_bytes_ + blk <= cap) {
    const uint64_t at = window_end();
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(blk, size_ - at));
    if (!ask(at, n, false).ok()) break;
  }
}

client_err remote_file::read_once(char* buf, size_t n, uint64_t off) {
  // Blocks wholly behind the read are done with; a read outside the window
  // is a seek and drops it.
  while (!win_.empty() && win_.front().got && win_.front().pos + win_.front().n <= off) {
    pool_->release(win_.front().n);
    win_bytes_ -= win_.front().n;
    recycle(win_.front());
    win_.pop_front();
  }
  if (!win_.empty() && (off < win_.front().pos || off > window_end())) drop_window();
  // A block that went straight to an earlier reader holds nothing to serve
  // again: a read back into it is a seek.
  for (const block& b : win_) {
    if (b.direct && b.pos < off + n && b.pos + b.n > off) {
      drop_window();
      break;
    }
  }
  size_t done = 0;
  size_t i = 0;  // the block holding off + done
  client_err e;
  while (done < n) {
    const uint64_t at = off + done;
    while (i < win_.size() && win_[i].pos + win_[i].n <= at) ++i;
    if (i == win_.size()) {
      uint64_t want = std::max<uint64_t>(n - done, kMinAsk);
      want = std::min<uint64_t>({want, pool_->max_read(), size_ - at});
      if (!(e = ask(at, static_cast<uint32_t>(want), true)).ok()) return e;
    }
    block& b = win_[i];
    // The block next on the wire, wholly inside the read: received where
    // the reader wants it, without a copy.
    const bool straight =
        !b.got && &win_[win_.size() - inflight_] == &b && b.pos == at && b.n <= n - done;
    if (straight) {
      if (!(e = recv_next(buf + done)).ok()) return e;
      done += b.n;
      continue;
    }
    while (!b.got)
      if (!(e = recv_next()).ok()) return e;
    const size_t from = static_cast<size_t>(at - b.pos);
    const size_t part = std::min<size_t>(n - done, b.n - from);
    memcpy(buf + done, b.data.get() + from, part);
    done += part;
  }
  return {};
}

client_err remote_file::read(void* buf, size_t n, uint64_t off, size_t* got) {
  client_err e;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The server pads reads past the end with zeros; the end is the size it
    // gave at open.
    const size_t want = off >= size_ ? 0 : static_cast<size_t>(std::min<uint64_t>(n, size_ - off));
    if (!changed_.empty()) {
      e = client_error(client_fault::changed, changed_);
    } else if (want > 0) {
      e = read_locked(static_cast<char*>(buf), want, off);
    }
    if (e.ok()) *got = want;
  }
  // Asked only after the unlock: a taker counts itself in wanted() before
  // it tries mu_, so either it finds mu_ free or this sees it waiting.
  // Asked before the unlock, a taker could find mu_ held, see nothing to
  // take and sleep out its whole time-out.
  if (pool_->wanted()) {
    std::lock_guard<std::mutex> g(mu_);
    if (lease_.conn != nullptr) yield_locked();
  }
  return e;
}

client_err remote_file::read_locked(char* buf, size_t n, uint64_t off) {
  const bool in_order = off == next_;
  client_err e = read_once(buf, n, off);
  // Closed by the server (a restart, its idle time-out while the player
  // paused): the connections kept beside this one are let go, and the read
  // goes out again on a new one, as often as the pool holds connections.
  // A silent server is not retried; the next read tries afresh.
  for (int tries = 0; closed(e) && pool_->options().reconnect && tries < pool_->options().conns;
       ++tries) {
    drop_window();
    give_lease();
    pool_->drop_idle();
    e = read_once(buf, n, off);
  }
  if (!e.ok()) {
    if (e.fault == client_fault::changed) changed_ = e.message;
    drop_window();
    give_lease();
    return e;
  }
  next_ = off + n;
  // In order, the window grows toward the wire's capacity; after a seek
  // one block goes ahead, in case the reader goes on from there.
  if (in_order)
    top_up(next_, n);
  else if (window_end() < size_ && window_end() - next_ < pool_->ahead_block())
    (void)ask(window_end(),
              static_cast<uint32_t>(std::min<uint64_t>(pool_->ahead_block(), size_ - window_end())),
              false);
  return {};
}
