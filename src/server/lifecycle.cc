// Server lifecycle: start and stop, the listener thread, the connection
// threads, and the live-connection count.
//
// A connection thread serves one connection at a time. When it is done it
// waits a short while for the listener to hand it the next one, so a busy
// server does not create a thread per connection; waiting threads are not
// connections and end by themselves when nothing comes, or at a stop.
//
// Connection threads are joinable and joined by whoever sees them done: the
// listener, stop, or a read of the count. So once stop has returned and the
// count reads 0, no thread of the library runs its code any more, and the
// host may unload it.
//
// The listening socket is opened by start before the listener exists and
// closed by stop only after the listener has been joined, so the listener
// can never poll or accept on a descriptor number that was closed and reused
// meanwhile. Start and stop bodies run one at a time under s_control, so
// concurrent host calls never build two listeners or lose a socket.
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>

#include "boundary.h"
#include "config.h"
#include "conn.h"
#include "dova3s/dova3s.h"
#include "plat.h"
#include "registry.h"
#include "state_reset.h"

namespace {

constexpr int kPollMs = 200;
// How long a finished connection thread waits for the next connection.
constexpr int kIdleWaitMs = 1000;
// Connections accepted per wake-up at most, so stop is seen between bursts.
constexpr int kAcceptBatch = 256;

enum class wstate { serving, idle, done };

// One connection thread. Every field under s_pool_mu, except that the
// listener fills s and peer before the thread exists.
struct worker {
  plat_cond cv;
  plat_thread t{};
  bool joinable = false;  // t is set: the thread was created
  wstate st = wstate::serving;
  bool quit = false;  // stop: leave instead of waiting
  sock_t s = -1;      // the connection handed over
  uint32_t peer = 0;  // whose connection is being served
  worker* next_idle = nullptr;
  worker* prev = nullptr;  // in s_all
  worker* next = nullptr;
  // The listener signals cv after letting go of the lock; until then the
  // record must stay.
  std::atomic<bool> waking{false};
  worker() { plat_cond_init(&cv); }
  worker(const worker&) = delete;
  worker& operator=(const worker&) = delete;
};

}  // namespace

// Atomics where the fields are read without the lock; written under `lock`.
static struct {
  plat_mutex lock;  // recursive; guards running, starting, port, listener
  // Written only by start and stop under s_control, before the listener is
  // started and after it is joined; the listener only reads it.
  sock_t listen_sock;
  plat_thread listener;
  std::atomic<int> running;
  std::atomic<int> port;
  std::atomic<int> starting;
} G_SRV = {{}, -1, {}, {0}, {0}, {0}};  // lock: initialised once, by srv_init_once

// Connections handed over and not yet ended; changed under s_pool_mu, so it
// agrees with the workers' states.
static std::atomic<long long> s_conn_count{0};
// Connection threads not yet joined; only the test reset reads it.
static std::atomic<int> s_conn_threads{0};
// Serialises whole start and stop bodies. Never taken by the listener or the
// connection threads, so holding it across the join cannot deadlock.
static std::mutex s_control;
static std::once_flag s_srv_once;
static plat_mutex s_pool_mu;     // initialised with G_SRV.lock
static worker* s_all = nullptr;  // every worker not yet joined
// Waiting workers, the one that waited least first: it is the warmest, and
// the others time out and end when fewer are needed.
static worker* s_idle = nullptr;
// Set when a worker's thread ends, so the listener walks the list only then.
static std::atomic<bool> s_reap_due{false};

static void srv_init_once() {
  std::call_once(s_srv_once, [] {
    plat_mutex_init(&G_SRV.lock);
    plat_mutex_init(&s_pool_mu);
  });
}

static bool valid_bind_ip(const char* ip) {
  if (ip == nullptr || *ip == 0 || strcmp(ip, "0.0.0.0") == 0) return false;
  unsigned a, b, c, d;
  char extra;
  if (sscanf(ip, "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) != 4) return false;
  if (a > 255 || b > 255 || c > 255 || d > 255) return false;
  if (a == 255 && b == 255 && c == 255 && d == 255) return false;
  if (a >= 224 && a <= 239) return false;  // multicast
  return plat_ipv4_ok(ip) != 0;
}

// ---- the worker list, all under s_pool_mu ----

static void link_worker(worker* w) {
  w->prev = nullptr;
  w->next = s_all;
  if (s_all != nullptr) s_all->prev = w;
  s_all = w;
}

static void unlink_worker(worker* w) {
  if (w->prev != nullptr)
    w->prev->next = w->next;
  else
    s_all = w->next;
  if (w->next != nullptr) w->next->prev = w->prev;
}

static int peer_load(uint32_t peer) {
  int n = 0;
  for (worker* w = s_all; w != nullptr; w = w->next)
    if (w->st == wstate::serving && w->peer == peer) ++n;
  return n;
}

// Takes the workers whose threads have ended (or are about to) off the list.
static worker* take_done() {
  worker* got = nullptr;
  for (worker* w = s_all; w != nullptr;) {
    worker* next = w->next;
    if (w->joinable && (w->st == wstate::done || w->quit)) {
      if (w->waking.load(std::memory_order_acquire)) {
        s_reap_due.store(true);  // the next round takes it
        w = next;
        continue;
      }
      unlink_worker(w);
      w->next_idle = got;
      got = w;
    }
    w = next;
  }
  return got;
}

// Outside the lock: a thread taken is at most a few instructions from its end.
static void join_all(worker* w) {
  while (w != nullptr) {
    worker* next = w->next_idle;
    plat_thread_join(w->t);
    delete w;
    s_conn_threads.fetch_sub(1);
    w = next;
  }
}

static void reap() {
  worker* done;
  {
    plat_guard g(&s_pool_mu);
    done = take_done();
  }
  join_all(done);
}

// After a connection: waits for the next one; -1 when none came in time or
// the server stopped. Called and returns with s_pool_mu held.
static sock_t wait_for_next(worker* w) {
  if (!G_SRV.running.load() || w->quit) return -1;
  w->s = -1;
  w->st = wstate::idle;
  w->next_idle = s_idle;
  s_idle = w;
  const int64_t deadline = plat_monotonic_ms() + kIdleWaitMs;
  while (w->s < 0 && !w->quit && plat_cond_wait_until(&w->cv, &s_pool_mu, deadline) == 0) {
  }
  if (w->s >= 0) return w->s;  // the listener has taken w off the list
  if (!w->quit) {
    for (worker** p = &s_idle; *p != nullptr; p = &(*p)->next_idle)
      if (*p == w) {
        *p = w->next_idle;
        break;
      }
  }
  return -1;
}

static void* conn_thread(void* p) noexcept {
  worker* w = static_cast<worker*>(p);
  roots* R = roots_get();
  sock_t s = w->s;
  for (;;) {
    (void)dova3s_serve_conn(s, R);
    plat_sock_close(s);
    plat_guard g(&s_pool_mu);
    // The count drops in the same step as the thread turns idle or done, so
    // a reader that sees 0 finds every ended thread ready to be joined.
    s_conn_count.fetch_sub(1);
    s = wait_for_next(w);
    if (s < 0) {
      w->st = wstate::done;
      s_reap_due.store(true);
      return nullptr;
    }
  }
}

// Stop: the waiting threads end now instead of at the end of their wait.
static void release_idle() {
  plat_guard g(&s_pool_mu);
  for (worker* w = s_idle; w != nullptr; w = w->next_idle) {
    w->quit = true;
    plat_cond_signal(&w->cv);
  }
  s_idle = nullptr;
}

// Counts the connection from here on, and gives it to a waiting thread, or
// else to a new one. Over either cap it is closed unread and not counted.
static void dispatch(sock_t cs, uint32_t peer) {
  worker* woken = nullptr;
  {
    plat_guard g(&s_pool_mu);
    const int most = cfg_max_connections(), per_peer = cfg_max_per_peer();
    // Under the total, a peer can reach its own cap only when that is lower.
    if (s_conn_count.load() >= most || (per_peer < most && peer_load(peer) >= per_peer)) {
      plat_sock_close(cs);
      return;
    }
    s_conn_count.fetch_add(1);
    if (worker* w = s_idle) {
      s_idle = w->next_idle;
      w->s = cs;
      w->peer = peer;
      w->st = wstate::serving;
      w->waking.store(true, std::memory_order_relaxed);
      woken = w;
    }
  }
  if (woken != nullptr) {
    // After the unlock: signalled under it, the worker would wake only to
    // sleep again on the lock the listener still holds.
    plat_cond_signal(&woken->cv);
    woken->waking.store(false, std::memory_order_release);
    return;
  }
  worker* w = new (std::nothrow) worker;
  plat_thread t;
  if (w != nullptr) {
    w->s = cs;
    w->peer = peer;
    {
      plat_guard g(&s_pool_mu);
      link_worker(w);
    }
    s_conn_threads.fetch_add(1);
    if (plat_thread_start(&t, conn_thread, w) == 0) {
      plat_guard g(&s_pool_mu);
      w->t = t;
      w->joinable = true;
      return;
    }
    {
      plat_guard g(&s_pool_mu);
      unlink_worker(w);
    }
    s_conn_threads.fetch_sub(1);
    delete w;
  }
  {
    plat_guard g(&s_pool_mu);
    s_conn_count.fetch_sub(1);
  }
  plat_sock_close(cs);  // the client sees a close without a reply
}

// After an accept failed for lack of descriptors or memory the connection is
// still queued, so the next poll would answer at once and the loop would
// spin a core. Waits out the rest of the poll period instead, in short
// slices so that a stop is not held up.
static void nap_rest_of_period(std::chrono::steady_clock::time_point polled_at) {
  const auto until = polled_at + std::chrono::milliseconds(kPollMs);
  while (G_SRV.running.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

static void* listener_thread(void*) noexcept {
  for (;;) {
    if (s_reap_due.exchange(false)) reap();
    if (!G_SRV.running.load()) break;
    const sock_t ls = G_SRV.listen_sock;
    const auto polled_at = std::chrono::steady_clock::now();
    if (plat_poll1(ls, 1, kPollMs) <= 0) continue;
    // The listening socket is non-blocking: take every connection queued,
    // so a burst does not overflow the backlog between wake-ups.
    for (int i = 0; i < kAcceptBatch; ++i) {
      int exhausted = 0;
      uint32_t peer = 0;
      sock_t cs = plat_accept(ls, &exhausted, &peer);
      if (cs < 0) {
        if (exhausted) nap_rest_of_period(polled_at);
        break;
      }
      if (!cfg_peer_allowed(peer)) {
        plat_sock_close(cs);
        continue;
      }
      // Without a thread the connection is closed: the queue still drains,
      // so the players behind it are turned away at once, not in turns.
      dispatch(cs, peer);
    }
  }
  return nullptr;
}

static void set_starting(int v) {
  plat_guard g(&G_SRV.lock);
  G_SRV.starting.store(v);
}

static int start(const char* bind_ip, int port, const char* const* rootv, int nroots) {
  srv_init_once();
  roots* R = roots_get();
  std::lock_guard<std::mutex> ctl(s_control);  // waits out a stop under way
  if (G_SRV.running.load() || G_SRV.starting.load()) return record(RC_ALREADY, "already running");
  if (!valid_bind_ip(bind_ip))
    return record(RC_INVALID, "bind_ip must be an IPv4 literal of one interface (D12)");
  if (static_cast<unsigned>(port) >= 65536u) return record(RC_INVALID, "port range");
  if (rootv == nullptr && nroots > 0) return record(RC_INVALID, "roots NULL");
  plat_net_init();
  set_starting(1);
  // Whatever way start leaves (an exception included), it is no longer starting.
  struct starting_reset {
    ~starting_reset() { set_starting(0); }
  } reset_on_exit;
  for (int i = 0; i < nroots; ++i) {
    int r = roots_add(R, rootv[i]);  // records its own outcome
    if (r < 0) return r;
  }
  sock_t ls = plat_tcp_socket();
  if (ls < 0) return record(RC_TRANSPORT, "socket() failed: %s", plat_errtext(plat_errno()));
  plat_reuseaddr(ls);
  if (plat_bind_listen(ls, bind_ip, port, plat_backlog_max()) != 0 ||
      plat_sock_nonblock(ls, 1) != 0) {
    const int err = plat_errno();  // the reason, before close can change it
    plat_sock_close(ls);
    return record(RC_TRANSPORT, "bind/listen failed: %s", plat_errtext(err));
  }
  int bound = plat_local_port(ls);
  if (bound < 0) bound = port;
  G_SRV.listen_sock = ls;
  {
    plat_guard g(&G_SRV.lock);
    G_SRV.port.store(bound);
    G_SRV.running.store(1);
    G_SRV.starting.store(0);
  }
  plat_thread t;
  if (plat_thread_start(&t, listener_thread, nullptr) != 0) {
    {
      plat_guard g(&G_SRV.lock);
      G_SRV.running.store(0);
    }
    plat_sock_close(ls);
    G_SRV.listen_sock = -1;
    return record(RC_TRANSPORT,
                  "thread start failed");  // the bound port stays readable, as it was learnt
  }
  {
    plat_guard g(&G_SRV.lock);
    G_SRV.listener = t;
  }
  return record(RC_OK, "listening on %s:%d", bind_ip, bound);
}

static void stop() {
  srv_init_once();
  // A start still under way is not running yet and is left alone.
  if (!G_SRV.running.load()) return;
  std::lock_guard<std::mutex> ctl(s_control);
  plat_thread t;
  {
    plat_guard g(&G_SRV.lock);
    if (!G_SRV.running.load()) return;  // another stop came first
    G_SRV.running.store(0);
    t = G_SRV.listener;
  }
  // Wake the listener's poll now rather than at the end of its period; the
  // descriptor itself stays open until the listener has ended.
  plat_sock_shutdown(G_SRV.listen_sock);
  plat_thread_join(t);
  plat_sock_close(G_SRV.listen_sock);
  G_SRV.listen_sock = -1;
  // A barrier for unloading: the waiting threads are told to leave and
  // joined, and so is every thread already done; only threads still
  // serving a connection remain, and they are counted.
  release_idle();
  reap();
  plat_guard g(&G_SRV.lock);
  G_SRV.port.store(0);
}

// The count, and the threads of ended connections joined first: read in one
// step with their states, so 0 here means none of them runs any more.
static int connection_count() {
  long long n;
  worker* done;
  {
    plat_guard g(&s_pool_mu);
    n = s_conn_count.load();
    done = take_done();
  }
  join_all(done);
  return static_cast<int>(n);
}

int reset_state_for_tests() {
  stop();
  const int threads = s_conn_threads.load();
  {
    plat_guard g(&G_SRV.lock);
    G_SRV.port.store(0);  // a start that failed after binding keeps it
  }
  // Connections read slot texts, and tests count threads: every connection
  // thread must be gone first. Stop has released the waiting ones, and a
  // test's clients close on its way out, so this is short.
  for (int i = 0; i < 1000 && (connection_count(), s_conn_threads.load() > 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stream_set_zero_copy(1);
  plat_fd_readback_set(1);
  roots_reset();
  cfg_reset();
  error_reset();
  return threads;
}

extern "C" int dova3s_start(const char* bind_ip, int port, const char* const* roots, int nroots) {
  return c_call_int([&] { return start(bind_ip, port, roots, nroots); });
}

extern "C" void dova3s_stop(void) {
  c_call_void([] { stop(); });
}

extern "C" int dova3s_is_running(void) { return G_SRV.running.load(); }

extern "C" int dova3s_port(void) { return G_SRV.port.load(); }

extern "C" int dova3s_connection_count(void) {
  srv_init_once();
  return connection_count();
}
