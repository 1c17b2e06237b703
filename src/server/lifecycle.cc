// Server lifecycle: start and stop, the listener thread, the connection
// threads, and the live-connection count.
//
// A connection thread serves one connection at a time. When it is done it
// waits a short while for the listener to hand it the next one, so a busy
// server does not create a thread per connection; waiting threads are not
// connections and end by themselves when nothing comes, or at a stop.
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
#include "dova3s/dova3s.h"
#include "plat.h"
#include "registry.h"
#include "session.h"
#include "state_reset.h"

void dova3s_conn_inc();
void dova3s_conn_dec();

namespace {

constexpr int kPollMs = 200;
// How long a finished connection thread waits for the next connection.
constexpr int kIdleWaitMs = 1000;
// Connections accepted per wake-up at most, so stop is seen between bursts.
constexpr int kAcceptBatch = 256;

struct connarg {
  sock_t s;  // the accepted socket; the connection thread closes it
};

// A connection thread between connections, on its own stack. The listener
// fills s; stop sets quit. Both under s_idle_mu, which also guards the list.
struct idle_worker {
  plat_cond cv;
  sock_t s = -1;
  bool quit = false;
  idle_worker* next = nullptr;
  idle_worker() { plat_cond_init(&cv); }
  idle_worker(const idle_worker&) = delete;
  idle_worker& operator=(const idle_worker&) = delete;
};

}  // namespace

// Atomics where the fields are read without the lock; written under `lock`.
static struct {
  plat_mutex lock;  // recursive; guards running, starting, port, listener, the count
  // Written only by start and stop under s_control, before the listener is
  // started and after it is joined; the listener only reads it.
  sock_t listen_sock;
  plat_thread listener;
  std::atomic<int> running;
  std::atomic<int> port;
  std::atomic<int> starting;
} G_SRV = {{}, -1, {}, {0}, {0}, {0}};  // lock: initialised once, by srv_init_once

static std::atomic<long long> s_conn_count{0};
// Connection threads alive, waiting ones included; only the test reset reads it.
static std::atomic<int> s_conn_threads{0};
// Serialises whole start and stop bodies. Never taken by the listener or the
// connection threads, so holding it across the join cannot deadlock.
static std::mutex s_control;
static std::once_flag s_srv_once;
// Waiting connection threads, the one that waited least first: it is the
// warmest, and the others time out and end when fewer are needed.
static plat_mutex s_idle_mu;  // initialised with G_SRV.lock
static idle_worker* s_idle = nullptr;
// Records of threads that have ended, kept for the next threads and never
// freed: the listener signals a record after releasing the lock, and a
// record whose thread has moved on only wakes its next owner once for
// nothing.
static idle_worker* s_spare = nullptr;

static void srv_init_once() {
  std::call_once(s_srv_once, [] {
    plat_mutex_init(&G_SRV.lock);
    plat_mutex_init(&s_idle_mu);
  });
}

// The count is atomic: taking the server lock as well would only make the
// connection threads queue behind one another and the listener.
void dova3s_conn_inc() { s_conn_count.fetch_add(1); }

void dova3s_conn_dec() { s_conn_count.fetch_sub(1); }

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

// Hands an accepted socket to a waiting connection thread; false when none
// waits.
static bool hand_to_idle(sock_t cs) {
  plat_lock(&s_idle_mu);
  idle_worker* w = s_idle;
  if (w == nullptr) {
    plat_unlock(&s_idle_mu);
    return false;
  }
  s_idle = w->next;
  w->s = cs;
  plat_unlock(&s_idle_mu);
  plat_cond_signal(&w->cv);  // after the unlock, so w wakes to a free lock
  return true;
}

// Waits for the next connection; -1 when none came in time or the server
// stopped.
static sock_t wait_for_next(idle_worker* w) {
  plat_guard g(&s_idle_mu);
  if (!G_SRV.running.load()) return -1;
  w->s = -1;
  w->next = s_idle;
  s_idle = w;
  const int64_t deadline = plat_monotonic_ms() + kIdleWaitMs;
  while (w->s < 0 && !w->quit && plat_cond_wait_until(&w->cv, &s_idle_mu, deadline) == 0) {
  }
  if (w->s >= 0) return w->s;  // the listener has taken w off the list
  if (!w->quit) {
    for (idle_worker** p = &s_idle; *p != nullptr; p = &(*p)->next)
      if (*p == w) {
        *p = w->next;
        break;
      }
  }
  return -1;
}

// Stop: the waiting threads end now instead of at the end of their wait.
static void release_idle() {
  plat_guard g(&s_idle_mu);
  for (idle_worker* w = s_idle; w != nullptr; w = w->next) {
    w->quit = true;
    plat_cond_signal(&w->cv);
  }
  s_idle = nullptr;
}

static idle_worker* take_record() {
  plat_guard g(&s_idle_mu);
  idle_worker* w = s_spare;
  if (w == nullptr) return new (std::nothrow) idle_worker;
  s_spare = w->next;
  w->quit = false;
  return w;
}

static void give_back(idle_worker* w) {
  plat_guard g(&s_idle_mu);
  w->next = s_spare;
  s_spare = w;
}

static void* conn_thread(void* p) noexcept {
  connarg* a = static_cast<connarg*>(p);
  sock_t s = a->s;
  delete a;
  roots* R = roots_get();
  idle_worker* w = take_record();  // without one the thread serves one connection
  do {
    dova3s_conn_inc();
    (void)dova3s_serve_conn(s, R);
    dova3s_conn_dec();
    plat_sock_close(s);
  } while (w != nullptr && (s = wait_for_next(w)) >= 0);
  if (w != nullptr) give_back(w);
  s_conn_threads.fetch_sub(1);
  return nullptr;
}

// A waiting thread first; a new thread only when none waits.
static void dispatch(sock_t cs) {
  if (hand_to_idle(cs)) return;
  connarg* a = new (std::nothrow) connarg{cs};
  if (a == nullptr) {
    plat_sock_close(cs);
    return;
  }
  plat_thread t;
  s_conn_threads.fetch_add(1);
  if (plat_thread_start(&t, conn_thread, a) != 0) {
    s_conn_threads.fetch_sub(1);
    plat_sock_close(cs);  // the client sees a close without a reply
    delete a;
    return;
  }
  plat_thread_detach(t);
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
    if (!G_SRV.running.load()) break;
    const sock_t ls = G_SRV.listen_sock;
    const auto polled_at = std::chrono::steady_clock::now();
    if (plat_poll1(ls, 1, kPollMs) <= 0) continue;
    // The listening socket is non-blocking: take every connection queued,
    // so a burst does not overflow the backlog between wake-ups.
    for (int i = 0; i < kAcceptBatch; ++i) {
      int exhausted = 0;
      sock_t cs = plat_accept(ls, &exhausted);
      if (cs < 0) {
        if (exhausted) nap_rest_of_period(polled_at);
        break;
      }
      dispatch(cs);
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
  release_idle();
  plat_guard g(&G_SRV.lock);
  G_SRV.port.store(0);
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
  for (int i = 0; i < 1000 && s_conn_threads.load() > 0; ++i)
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

extern "C" int dova3s_connection_count(void) { return static_cast<int>(s_conn_count.load()); }
