/*
 * Probes remote files, each in a child process of its own, and keeps the answers on disk. Direct
 * probes and background workers take the same path: open the file through the pool, look in the
 * cache, wait for a turn, then start a child and serve its byte requests until it is done. mu_
 * guards the count of running children, qmu_ the queue and the pending ids. A caller can queue
 * files with prefetch, wait in settle, then read the results through cached.
 */
#include "web/probe/prober.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "web/probe/details.h"
#include "web/probe/probe_wire.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kTurnWaitMs = 30000;

// Never negative, because poll takes a negative timeout as no limit. Past the deadline it gives 0,
// so poll only looks and returns at once.
int ms_left(clock_type::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// n bytes from the child by the deadline; false when it is late, ends or
// fails.
bool read_by(int fd, void* buf, size_t n, clock_type::time_point end) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    pollfd pf{fd, POLLIN, 0};
    int r = poll(&pf, 1, ms_left(end));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t got = read(fd, p, n);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The same for writing: a child that stops reading cannot hold the
// gateway's thread past the deadline.
bool write_by(int fd, const void* buf, size_t n, clock_type::time_point end) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    pollfd pf{fd, POLLOUT, 0};
    int r = poll(&pf, 1, ms_left(end));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // Needs the descriptor non-blocking, as spawn sets it: poll promises some room, not room for n
    // bytes, and a blocking write would wait for the rest.
    ssize_t put = write(fd, p, n);
    if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

bool is_jpeg(const std::string& s) {
  return s.size() > 4 && static_cast<unsigned char>(s[0]) == 0xff &&
         static_cast<unsigned char>(s[1]) == 0xd8;
}

pool_options probe_pool(const std::string& host, int port, const client_options& opt) {
  pool_options po;
  po.host = host;
  po.port = port;
  po.opt = opt;
  po.conns = kProbesAtOnce;
  po.wait_ms = opt.read_ms;
  // A parser reads a little here and a little there: read-ahead past what
  // it asks is mostly wasted.
  po.file_window = kProbeWindow;
  po.block = 64u << 10;
  po.pool_window = static_cast<int64_t>(kProbesAtOnce) * 2 * kProbeWindow;
  return po;
}

// Owns the child and the gateway's ends of its pipes, so each return from run_child closes them
// and kills and reaps the child. A pid of -1 means nothing is left to kill.
struct child_proc {
  pid_t pid = -1;
  int to = -1;    // the child's stdin
  int from = -1;  // its stdout

  ~child_proc() {
    if (to >= 0) close(to);
    if (from >= 0) close(from);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

bool spawn(const probe_setup& s, child_proc* c, std::string* why) {
  int to[2], from[2];
  if (pipe2(to, O_CLOEXEC) != 0) return *why = "cannot make a pipe", false;
  if (pipe2(from, O_CLOEXEC) != 0) {
    close(to[0]);
    close(to[1]);
    return *why = "cannot make a pipe", false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else of the gateway's: no listener, no connection, no file.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The gateway blocks its stop signals for sigwait; the child starts
  // with none blocked and every handler at its default.
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &all);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv{const_cast<char*>(s.child.c_str())};
  static char hooks[] = "--test-hooks";
  if (s.test_hooks) argv.push_back(hooks);
  argv.push_back(nullptr);
  // An empty environment: nothing of the gateway's settings reaches it.
  char* envp[] = {nullptr};
  int r = posix_spawn(&c->pid, s.child.c_str(), &fa, &at, argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  // The child holds its own copies. Were from[1] left open here, reading would never see the end
  // of file when the child dies.
  close(to[0]);
  close(from[1]);
  c->to = to[1];
  c->from = from[0];
  // posix_spawn returns the error number itself; the pid it leaves on failure is unspecified and
  // must not reach the destructor.
  if (r != 0) {
    c->pid = -1;
    return *why = std::string("cannot start the probe: ") + strerror(r), false;
  }
  fcntl(c->to, F_SETFL, fcntl(c->to, F_GETFL) | O_NONBLOCK);
  return true;
}

}  // namespace

std::string probe_child_path() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = 0;
    std::string dir(self);
    dir.resize(dir.rfind('/') + 1);
    std::string beside = dir + "dova3s-web-probe";
    if (access(beside.c_str(), X_OK) == 0) return beside;
  }
#ifdef DOVA3S_LIBEXECDIR
  std::string installed = DOVA3S_LIBEXECDIR "/dova3s-web-probe";
  if (access(installed.c_str(), X_OK) == 0) return installed;
#endif
  return "";
}

// Members are initialised in the order the class declares them, so s_ must come before cache_,
// which reads the directory from it.
prober::prober(const std::string& host, int port, const client_options& opt, probe_setup s)
    : s_(std::move(s)), pool_(probe_pool(host, port, opt)), cache_(s_.cache_dir, kProbeCacheMax) {}

// Queued files are dropped, but a probe already running is finished before join returns. The joins
// come after qmu_ is released, since a worker needs it to see quitting_.
prober::~prober() {
  {
    std::lock_guard<std::mutex> lock(qmu_);
    quitting_ = true;
    queue_.clear();
  }
  qcv_.notify_all();
  for (std::thread& t : workers_) t.join();
}

std::string prober::key_of(const std::string& id, uint64_t size) const {
  return s_.server + "\n" + id + "\n" + std::to_string(size);
}

// Answers from disk alone, with no connection or child. True also covers a remembered failure,
// whose json is empty.
bool prober::cached(const std::string& id, uint64_t size, probe_entry* out) {
  return enabled() && size > 0 && cache_.get(key_of(id, size), out);
}

bool prober::prefetch(const std::vector<std::pair<file_record, std::string>>& files) {
  if (!enabled() || files.empty()) return false;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(qmu_);
    if (quitting_) return false;
    first = queue_.empty();
    for (const auto& f : files) {
      // An id is pending from queueing until its probe ends, so one being probed now is not queued
      // a second time.
      if (pending_.count(f.second) != 0) continue;
      if (queue_.size() >= kProbeQueueMax) {
        // A full queue gives up its oldest entry for the newest. Its pending mark goes too, or
        // settle would wait for a probe that never runs.
        pending_.erase(pending_.find(queue_.front().second));
        queue_.pop_front();
      }
      queue_.push_back(f);
      pending_.insert(f.second);
    }
    // The workers take turns with the page's own probes, within the same
    // bound of kProbesAtOnce.
    while (workers_.size() < static_cast<size_t>(kProbesAtOnce))
      workers_.emplace_back([this] { work(); });
  }
  qcv_.notify_all();
  // A dropped entry may be just what a settle call is waiting for.
  qdone_.notify_all();
  return first;
}

void prober::work() {
  std::unique_lock<std::mutex> lock(qmu_);
  for (;;) {
    qcv_.wait(lock, [&] { return quitting_ || !queue_.empty(); });
    if (quitting_) return;
    auto f = std::move(queue_.front());
    queue_.pop_front();
    // Others can queue and settle while the probe runs. The pending mark stays until probe
    // returns, by when an answer worth keeping has been handed to the cache.
    lock.unlock();
    probe(f.first, f.second);
    lock.lock();
    auto it = pending_.find(f.second);
    if (it != pending_.end()) pending_.erase(it);
    qdone_.notify_all();
  }
}

void prober::settle(const std::vector<std::string>& ids,
                    std::chrono::steady_clock::time_point until) {
  // Ids that were never queued count as settled. Running out of time returns the same way, so the
  // return itself says nothing of the outcome.
  std::unique_lock<std::mutex> lock(qmu_);
  qdone_.wait_until(lock, until, [&] {
    for (const std::string& id : ids)
      if (pending_.count(id) != 0) return false;
    return true;
  });
}

probe_result prober::probe(const file_record& rec, const std::string& id) {
  const auto t0 = clock_type::now();
  probe_result res = probe_timed(rec, id);
  res.us = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - t0).count();
  return res;
}

probe_result prober::probe_timed(const file_record& rec, const std::string& id) {
  probe_result res;
  if (!enabled()) return res.why = "probing is off (dova3s-web-probe not found)", res;
  std::unique_ptr<remote_file> f;
  client_err e = remote_file::open(&pool_, rec, &f);
  if (!e.ok()) return res.why = e.message, res;
  if (f->size() == 0) return res.why = "the file is empty or cannot be opened", res;
  const std::string key = key_of(id, f->size());
  // Looked up before taking a turn, so known files do not wait behind running children. Empty json
  // is a remembered failure: cached is then true and ok false.
  if (cache_.get(key, &res.entry)) {
    res.cached = true;
    res.ok = !res.entry.json.empty();
    if (!res.ok) res.why = "no details for this file (found before)";
    return res;
  }
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!turn_.wait_for(lock, std::chrono::milliseconds(kTurnWaitMs),
                        [&] { return running_ < kProbesAtOnce; }))
      return res.why = "busy: other probes run", res;
    running_++;
  }
  res = run_child(f.get(), rec.name);
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_--;
  }
  turn_.notify_one();
  // A file the server failed to give is tried again next time; one the
  // child could not read is not.
  if (res.ok || res.why.rfind("no details", 0) == 0) cache_.put(key, res.entry);
  return res;
}

// Runs one child from start to end, answering its messages as they come. The wording of the
// reasons matters: probe_timed stores a failure whose reason begins with "no details", while a
// child that could not be started is not remembered.
probe_result prober::run_child(remote_file* f, const std::string& name) {
  probe_result res;
  child_proc c;
  if (!spawn(s_, &c, &res.why)) return res;
  started_++;
  // One deadline for the whole exchange, not for each message; time spent reading from the server
  // counts too.
  const auto end = clock_type::now() + std::chrono::milliseconds(kProbeTimeMs);
  std::string start = "S";
  probe_put_u64(&start, f->size());
  // The length and the bytes are cut alike: a name of 1500 bytes goes as 1024, the most the child
  // accepts.
  probe_put_u16(&start, static_cast<uint16_t>(std::min(name.size(), kProbeNameMax)));
  start.append(name, 0, std::min(name.size(), kProbeNameMax));
  bool talking = write_by(c.to, start.data(), start.size(), end);
  std::string details;
  std::vector<char> buf;
  bool done = false;
  std::string fault;
  while (talking && !done) {
    unsigned char tag;
    if (!read_by(c.from, &tag, 1, end)) break;
    unsigned char h[12];
    switch (tag) {
      case 'R': {
        if (!read_by(c.from, h, 12, end)) return res.why = "no details for this file (late)", res;
        uint64_t off = probe_get_u64(h);
        uint32_t n = probe_get_u32(h + 8);
        if (n > kProbeAskMax) return res.why = "no details for this file (bad request)", res;
        // The budget spent, the child hears "nothing more" and makes do.
        n = static_cast<uint32_t>(std::min<uint64_t>(n, kProbeBudget - res.asked));
        size_t got = 0;
        buf.resize(n);
        if (n > 0 && off < f->size()) {
          client_err e = f->read(buf.data(), n, off, &got);
          if (!e.ok()) {
            fault = e.message;
            got = 0;
          }
        }
        res.asked += got;
        std::string b = "B";
        probe_put_u32(&b, static_cast<uint32_t>(got));
        talking = write_by(c.to, b.data(), b.size(), end) &&
                  (got == 0 || write_by(c.to, buf.data(), got, end));
        break;
      }
      case 'D': {
        if (!read_by(c.from, h, 4, end)) return res.why = "no details for this file (late)", res;
        uint32_t n = probe_get_u32(h);
        if (n > kProbeDetailsMax || !details.empty())
          return res.why = "no details for this file (bad answer)", res;
        details.resize(n);
        if (!read_by(c.from, details.data(), n, end))
          return res.why = "no details for this file (late)", res;
        break;
      }
      case 'P': {
        if (!read_by(c.from, h, 6, end)) return res.why = "no details for this file (late)", res;
        uint16_t w = probe_get_u16(h);
        uint32_t n = probe_get_u32(h + 2);
        std::string* into = w == 320   ? &res.entry.poster320
                            : w == 160 ? &res.entry.poster160
                                       : nullptr;
        if (n > kProbePosterMax || into == nullptr || !into->empty())
          return res.why = "no details for this file (bad answer)", res;
        into->resize(n);
        if (!read_by(c.from, into->data(), n, end))
          return res.why = "no details for this file (late)", res;
        if (!is_jpeg(*into)) into->clear();
        break;
      }
      case 'E':
        // The exit status is not waited for; child_proc kills and reaps the child on return.
        done = true;
        break;
      default:
        return res.why = "no details for this file (bad answer)", res;
    }
  }
  // Checked even when the child finished: it worked from a file cut short by a failed read, so its
  // answer says nothing certain about the file.
  if (!fault.empty()) return res.why = fault, res;
  if (!done) {
    // Ended, crashed or late: which one, for the log.
    int st = 0;
    // A child already dead keeps its own status, so this kill shows as SIGKILL only if it was
    // still running. The clock below then tells late from ended early.
    kill(c.pid, SIGKILL);
    waitpid(c.pid, &st, 0);
    // Reaped already; the number may belong to another process by the time the destructor runs.
    c.pid = -1;
    // Out of CPU seconds is as late as out of wall time.
    if (WIFSIGNALED(st) && WTERMSIG(st) == SIGXCPU)
      res.why = "no details for this file (the probe took too long)";
    else if (WIFSIGNALED(st) && WTERMSIG(st) != SIGKILL)
      res.why = "no details for this file (the probe died of signal " +
                std::to_string(WTERMSIG(st)) + ")";
    else
      res.why = clock_type::now() >= end ? "no details for this file (the probe took too long)"
                                         : "no details for this file (the probe ended early)";
    res.entry = probe_entry{};
    return res;
  }
  // Also the way out for a child that said it was done without sending details; posters alone are
  // not kept.
  if (details.empty() || !clean_details(details, &res.entry.json)) {
    res.entry = probe_entry{};
    return res.why = "no details for this file", res;
  }
  res.ok = true;
  return res;
}
