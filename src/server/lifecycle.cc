// Server lifecycle: start and stop, the listener thread, the connection
// threads, and the live-connection count.
//
// A connection thread serves one connection at a time. When it is done it
// waits a short while for the listener to hand it the next one, so a busy
// server does not create a thread per connection; waiting threads are not
// connections and end by themselves when nothing comes, or at a stop.
//
// A connection quiet between requests for longer than kQuietMs is parked:
// its state stays on the heap, its socket joins the listener's readiness
// set, and its thread is free for other work. When its next request comes
// the listener hands it to a thread again; when its idle time-out passes
// first, the listener ends it. A parked connection is still a connection,
// counted and held against the caps. At a stop the listener hands every
// parked connection back to a thread of its own before it ends, so they
// outlive the stop as served ones do.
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
// How long a connection may wait for its next request on its thread. Long
// against a round trip, so a player that keeps asking stays on its thread;
// short against the idle time-out (at least a second).
constexpr int kQuietMs = 50;
// Readiness reports taken per wake-up.
constexpr int kReadyBatch = 64;

enum class wstate { serving, idle, done };

// One connection: its state outlives the thread serving it while parked.
struct live {
  conn c{};
  bool fresh = true;     // accepted, not served yet
  uint32_t peer = 0;     // whose connection it is
  int64_t deadline = 0;  // parked: when the idle time-out ends it
  live* prev = nullptr;  // in s_parked
  live* next = nullptr;
};

// One connection thread. Every field under s_pool_mu, except that the
// listener fills job and peer before the thread exists.
struct worker {
  plat_cond cv;
  plat_thread t{};
  bool joinable = false;  // t is set: the thread was created
  wstate st = wstate::serving;
  bool quit = false;    // stop: leave instead of waiting
  live* job = nullptr;  // the connection handed over
  uint32_t peer = 0;    // whose connection is being served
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
// Parked connections, and the readiness set they wait in: the listener's,
// while it takes them (-1 otherwise). Both under s_pool_mu.
static live* s_parked = nullptr;
static int s_park_ep = -1;
// No parked connection's time-out ends before this; written under
// s_pool_mu, read by the listener to bound its wait.
static std::atomic<int64_t> s_park_next{INT64_MAX};
// Test switch: whether quiet connections are parked (default on).
static std::atomic<int> s_parking{1};
// The listener's readiness set: written by start and stop only, around the
// listener's life, like listen_sock.
static int s_listen_ep = -1;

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
  for (live* L = s_parked; L != nullptr; L = L->next)
    if (L->peer == peer) ++n;
  return n;
}

static void unlink_parked(live* L) {
  if (L->prev != nullptr)
    L->prev->next = L->next;
  else
    s_parked = L->next;
  if (L->next != nullptr) L->next->prev = L->prev;
  L->prev = L->next = nullptr;
}

// A quiet connection off its thread, into the listener's set; false when
// it must stay (stopped, switched off, or the set refuses it).
static bool park(live* L) {
  if (s_park_ep < 0 || !s_parking.load(std::memory_order_relaxed)) return false;
  if (plat_poller_add(s_park_ep, L->c.s, L) != 0) return false;
  L->deadline = L->c.quiet_since + L->c.idle_ms;
  L->prev = nullptr;
  L->next = s_parked;
  if (s_parked != nullptr) s_parked->prev = L;
  s_parked = L;
  if (L->deadline < s_park_next.load(std::memory_order_relaxed)) s_park_next.store(L->deadline);
  return true;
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

// After a connection: waits for the next one; null when none came in time
// or the server stopped. Called and returns with s_pool_mu held.
static live* wait_for_next(worker* w) {
  if (!G_SRV.running.load() || w->quit) return nullptr;
  w->job = nullptr;
  w->st = wstate::idle;
  w->next_idle = s_idle;
  s_idle = w;
  const int64_t deadline = plat_monotonic_ms() + kIdleWaitMs;
  while (w->job == nullptr && !w->quit && plat_cond_wait_until(&w->cv, &s_pool_mu, deadline) == 0) {
  }
  if (w->job != nullptr) return w->job;  // the listener has taken w off the list
  if (!w->quit) {
    for (worker** p = &s_idle; *p != nullptr; p = &(*p)->next_idle)
      if (*p == w) {
        *p = w->next_idle;
        break;
      }
  }
  return nullptr;
}

static void end_live(live* L) {
  plat_sock_close(L->c.s);
  delete L;
}

static void* conn_thread(void* p) noexcept {
  plat_thread_name("dova3s-conn");
  worker* w = static_cast<worker*>(p);
  roots* R = roots_get();
  live* L = w->job;
  for (;;) {
    if (L->fresh) {
      conn_begin(&L->c, L->c.s, R);
      L->fresh = false;
    }
    const bool may_park = s_parking.load(std::memory_order_relaxed) && G_SRV.running.load();
    const int rc = conn_serve(&L->c, may_park ? kQuietMs : -1);
    if (rc != CONN_QUIET) end_live(L);
    plat_guard g(&s_pool_mu);
    if (rc == CONN_QUIET) {
      if (!park(L)) continue;  // serve on here
    } else {
      // The count drops in the same step as the thread turns idle or done,
      // so a reader that sees 0 finds every ended thread ready to be joined.
      s_conn_count.fetch_sub(1);
    }
    L = wait_for_next(w);
    if (L == nullptr) {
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

// Gives a counted connection to a waiting thread, or else to a new one.
// Without a thread it ends: the client sees a close without a reply.
static void hand_over(live* L) {
  worker* woken = nullptr;
  {
    plat_guard g(&s_pool_mu);
    if (worker* w = s_idle) {
      s_idle = w->next_idle;
      w->job = L;
      w->peer = L->peer;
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
    w->job = L;
    w->peer = L->peer;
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
  conn_drop(&L->c);
  end_live(L);
  plat_guard g(&s_pool_mu);
  s_conn_count.fetch_sub(1);
}

// Counts the connection from here on and hands it over. Over either cap,
// or without memory for its record, it is closed unread and not counted.
static void dispatch(sock_t cs, uint32_t peer) {
  live* L = new (std::nothrow) live;
  if (L == nullptr) {
    plat_sock_close(cs);
    return;
  }
  L->c.s = cs;
  L->peer = peer;
  {
    plat_guard g(&s_pool_mu);
    const int most = cfg_max_connections(), per_peer = cfg_max_per_peer();
    // Under the total, a peer can reach its own cap only when that is lower.
    if (s_conn_count.load() >= most || (per_peer < most && peer_load(peer) >= per_peer)) {
      end_live(L);
      return;
    }
    s_conn_count.fetch_add(1);
  }
  hand_over(L);
}

// A parked connection whose next request has come (or whose peer has
// gone): off the set and back on a thread.
static void unpark(live* L) {
  {
    plat_guard g(&s_pool_mu);
    unlink_parked(L);
    plat_poller_del(s_park_ep, L->c.s);
  }
  hand_over(L);
}

// Ends the parked connections whose idle time-out has passed.
static void expire_parked() {
  const int64_t now = plat_monotonic_ms();
  if (now < s_park_next.load()) return;
  live* gone = nullptr;
  int n = 0;
  {
    plat_guard g(&s_pool_mu);
    int64_t next = INT64_MAX;
    for (live* L = s_parked; L != nullptr;) {
      live* after = L->next;
      if (L->deadline <= now) {
        unlink_parked(L);  // closing the socket takes it out of the set
        L->next = gone;
        gone = L;
        ++n;
      } else if (L->deadline < next) {
        next = L->deadline;
      }
      L = after;
    }
    s_park_next.store(next);
  }
  if (n == 0) return;
  while (gone != nullptr) {
    live* after = gone->next;
    conn_drop(&gone->c);
    end_live(gone);
    gone = after;
  }
  plat_guard g(&s_pool_mu);
  s_conn_count.fetch_sub(n);
}

// The listener's last step: nothing parks any more, and every parked
// connection goes back to a thread, which serves it to its end.
static void unpark_all() {
  live* all;
  {
    plat_guard g(&s_pool_mu);
    all = s_parked;
    s_parked = nullptr;
    s_park_ep = -1;
    s_park_next.store(INT64_MAX);
  }
  while (all != nullptr) {
    live* after = all->next;
    all->prev = all->next = nullptr;
    hand_over(all);
    all = after;
  }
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

// Waits up to kPollMs, and no later than the first parked connection's
// time-out, for connections to accept (true) and for parked ones that are
// ready, which it hands back to threads.
static bool wait_for_work(sock_t ls, int ep) {
  int wait = kPollMs;
  const int64_t until = s_park_next.load() - plat_monotonic_ms();
  if (until < wait) wait = until > 0 ? static_cast<int>(until) : 0;
  if (ep < 0) return plat_poll1(ls, 1, wait) > 0;
  void* ready[kReadyBatch];
  const int n = plat_poller_wait(ep, ready, kReadyBatch, wait);
  bool accept_due = false;
  for (int i = 0; i < n; ++i) {
    if (ready[i] == nullptr)
      accept_due = true;  // the listening socket's tag
    else
      unpark(static_cast<live*>(ready[i]));
  }
  expire_parked();
  return accept_due;
}

static void* listener_thread(void*) noexcept {
  plat_thread_name("dova3s-listen");
  const sock_t ls = G_SRV.listen_sock;
  const int ep = s_listen_ep;
  for (;;) {
    if (s_reap_due.exchange(false)) reap();
    if (!G_SRV.running.load()) break;
    const auto polled_at = std::chrono::steady_clock::now();
    if (!wait_for_work(ls, ep)) continue;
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
  unpark_all();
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
  // Without a readiness set the listener polls its socket alone, and
  // quiet connections keep their threads.
  s_listen_ep = plat_poller_new();
  if (s_listen_ep >= 0 && plat_poller_add(s_listen_ep, ls, nullptr) != 0) {
    plat_poller_close(s_listen_ep);
    s_listen_ep = -1;
  }
  {
    plat_guard g(&s_pool_mu);
    s_park_ep = s_listen_ep;
  }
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
    {
      plat_guard g(&s_pool_mu);
      s_park_ep = -1;
    }
    plat_poller_close(s_listen_ep);
    s_listen_ep = -1;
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
  plat_poller_close(s_listen_ep);  // nothing parks in it any more
  s_listen_ep = -1;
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

void srv_set_parking(int on) { s_parking.store(on ? 1 : 0); }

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
  stream_set_short_queue(1);
  srv_set_parking(1);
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
