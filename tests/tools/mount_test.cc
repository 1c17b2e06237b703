// dova3s-mount end to end: the library serves a fixture tree on loopback,
// the tool mounts it under a temporary folder, and the tests read through
// the kernel as any program would.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dova3s/dova3s.h"
#include "fake_server.h"
#include "fixture.h"
#include "fresh_state.h"
#include "live_server.h"
#include "open_fds.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

int sh(const std::string& cmd) { return system(cmd.c_str()); }

// Reasons the tests cannot run here; empty when they can.
std::string missing_fuse() {
#ifndef DOVA3S_MOUNT_BIN
  return "dova3s-mount was not built (libfuse3 missing at configure time)";
#else
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse on this machine";
  if (sh("command -v fusermount3 >/dev/null 2>&1") != 0) return "fusermount3 is not installed";
  return "";
#endif
}

bool mounted_at(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.find(" " + dir + " ") != std::string::npos) return true;
  return false;
}

// Polls `done` every 20 ms for at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool has_children() {
  std::string me = std::to_string(getpid());
  for (const auto& p : fs::directory_iterator("/proc")) {
    std::ifstream st(p.path() / "stat");
    std::string line;
    if (!std::getline(st, line)) continue;
    // pid (comm) state ppid ...
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me) return true;
  }
  return false;
}

// The tool in the foreground on `dir`; unmounted on destruction whatever
// happened.
class Mount {
 public:
  Mount(int port, const std::string& dir, const std::string& opts) : dir_(dir) {
#ifdef DOVA3S_MOUNT_BIN
    log_ = dir + ".log";
    std::string server = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args = {DOVA3S_MOUNT_BIN, "-f", "-o", opts, server, dir};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ready_ = pid_ > 0 && eventually([&] { return mounted_at(dir_) || exited(); });
    ready_ = ready_ && mounted_at(dir_);
#else
    (void)port;
    (void)opts;
#endif
  }
  ~Mount() {
    if (pid_ > 0 && !exited()) {
      kill(pid_, SIGTERM);
      if (!eventually([&] { return exited(); })) {
        kill(pid_, SIGKILL);
        eventually([&] { return exited(); });
      }
    }
    if (mounted_at(dir_)) sh("fusermount3 -uz " + dir_ + " 2>/dev/null");
  }

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  std::string log() const { return read_all(log_); }

  // True once the process has ended; its status is then in status().
  bool exited() {
    if (pid_ <= 0 || done_) return true;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
    return done_;
  }
  int status() const { return status_; }

 private:
  std::string dir_;
  std::string log_;
  pid_t pid_ = -1;
  bool ready_ = false;
  bool done_ = false;
  int status_ = 0;
};

// A loopback relay in front of the server that can fall silent (a server
// that stops answering) or drop everything and refuse (a server that is
// gone), and come back on the same port.
class Relay {
 public:
  enum Mode { kForward, kSilent, kDown };

  explicit Relay(int target) : target_(target) {
    listen_at(0);
    if (pipe(wake_) != 0) abort();
    thread_ = std::thread([this] { loop(); });
  }
  ~Relay() {
    quit_ = true;
    poke();
    thread_.join();
    for (auto& p : pairs_) close_pair(p);
    if (lfd_ >= 0) close(lfd_);
    close(wake_[0]);
    close(wake_[1]);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }
  void set(Mode m) {
    {
      std::lock_guard<std::mutex> g(mu_);
      mode_ = m;
    }
    poke();
    // The change holds once the loop has taken it.
    eventually([&] { return applied_.load() == m; });
  }

 private:
  void poke() { (void)!write(wake_[1], "x", 1); }

  void listen_at(int port) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd_, 16);
    socklen_t n = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }

  static void close_pair(std::pair<int, int>& p) {
    close(p.first);
    close(p.second);
  }

  int upstream() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Copies what one side has to the other; false when either side ended.
  static bool pump(int from, int to) {
    char buf[1 << 16];
    ssize_t n = recv(from, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    for (ssize_t off = 0; n > 0 && off < n;) {
      ssize_t w = send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += w;
    }
    return true;
  }

  void loop() {
    while (!quit_) {
      Mode m;
      {
        std::lock_guard<std::mutex> g(mu_);
        m = mode_;
      }
      if (m == kDown && lfd_ >= 0) {
        close(lfd_);
        lfd_ = -1;
        for (auto& p : pairs_) close_pair(p);
        pairs_.clear();
      } else if (m != kDown && lfd_ < 0) {
        listen_at(port_);
      }
      applied_ = m;
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}};
      if (m == kForward) {
        fds.push_back({lfd_, POLLIN, 0});
        for (auto& p : pairs_) {
          fds.push_back({p.first, POLLIN, 0});
          fds.push_back({p.second, POLLIN, 0});
        }
      }
      if (poll(fds.data(), fds.size(), 100) <= 0) continue;
      if (fds[0].revents != 0) {
        char b[16];
        (void)!read(wake_[0], b, sizeof b);
        continue;
      }
      if (fds[1].revents != 0) {
        int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        int u = c >= 0 ? upstream() : -1;
        if (u >= 0) {
          pairs_.push_back({c, u});
          ++accepted_;
        } else if (c >= 0) {
          close(c);
        }
        continue;  // the pair list changed under the poll set
      }
      for (size_t i = 0; i < pairs_.size(); ++i) {
        bool ok = true;
        if (fds[2 + 2 * i].revents != 0) ok = pump(pairs_[i].first, pairs_[i].second);
        if (ok && fds[3 + 2 * i].revents != 0) ok = pump(pairs_[i].second, pairs_[i].first);
        if (!ok) {
          close_pair(pairs_[i]);
          pairs_[i] = {-1, -1};
        }
      }
      std::erase_if(pairs_, [](const std::pair<int, int>& p) { return p.first < 0; });
    }
  }

  const int target_;
  int lfd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  Mode mode_ = kForward;
  std::atomic<int> applied_{kForward};
  std::atomic<bool> quit_{false};
  std::atomic<int> accepted_{0};
  std::vector<std::pair<int, int>> pairs_;  // (player side, server side); loop thread only
  std::thread thread_;
};

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

constexpr uint64_t kSparseSize = (5ull << 30) + 12345;  // above 4 GiB
constexpr uint64_t kMarkAt = (4ull << 30) + (1 << 20) - 7;

class MountTest : public FreshTest {
 protected:
  void SetUp() override {
    std::string why = missing_fuse();
    if (!why.empty()) GTEST_SKIP() << why;
    // Files around the 1 MiB read size, and an empty one.
    media_.file("Movies/a.mkv", "tiny");
    media_.file("Movies/empty.mp4", "");
    big_ = random_bytes((3 << 20) + 4097, 1);
    media_.file("Movies/big.mkv", big_);
    media_.file("Movies/2019/b.mp4", random_bytes((1 << 20), 2));
    media_.file("Movies/2019/b.srt", "1\n00:00:01,000 --> 00:00:02,000\nhi\n");
    media_.dir("Movies/2019/empty");
    media_.file("Music/x.mp3", random_bytes(70000, 3));
    media_.file("single/one.mp3", random_bytes(1000, 4));
    {
      std::string p = media_ / "Movies/sparse.mkv";
      int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(kSparseSize)));
      ASSERT_EQ(8, pwrite(fd, "MARK4GIB", 8, static_cast<off_t>(kMarkAt)));
      close(fd);
    }
    roots_ = {media_ / "Movies", media_ / "Music", media_ / "single/one.mp3"};
    std::vector<const char*> r;
    for (const std::string& s : roots_) r.push_back(s.c_str());
    ASSERT_EQ(0, dova3s_start("127.0.0.1", 0, r.data(), static_cast<int>(r.size())))
        << dova3s_last_error();
    port_ = dova3s_port();
    mnt_ = mnt_base_.dir("m");
  }
  // What the mount must show: relative path -> size, folders as -1.
  std::map<std::string, int64_t> expected_tree() {
    std::map<std::string, int64_t> want;
    for (const char* root : {"Movies", "Music"}) {
      want[root] = -1;
      for (const auto& e : fs::recursive_directory_iterator(media_ / root)) {
        std::string rel = std::string(root) + "/" + fs::relative(e.path(), media_ / root).string();
        want[rel] = e.is_directory() ? -1 : static_cast<int64_t>(e.file_size());
      }
    }
    want["one.mp3"] = 1000;
    return want;
  }

  std::map<std::string, int64_t> mounted_tree() {
    std::map<std::string, int64_t> got;
    for (const auto& e : fs::recursive_directory_iterator(mnt_)) {
      std::string rel = fs::relative(e.path(), mnt_).string();
      got[rel] = e.is_directory() ? -1 : static_cast<int64_t>(e.file_size());
    }
    return got;
  }

  std::string opts(const std::string& extra = "") {
    return "cache=1,timeout=2" + (extra.empty() ? "" : "," + extra);
  }

  TempDir media_;
  TempDir mnt_base_;
  std::vector<std::string> roots_;
  std::string big_;
  std::string mnt_;
  int port_ = 0;
};

std::string pread_str(int fd, size_t n, uint64_t off) {
  std::string s(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, s.data() + got, n - got, static_cast<off_t>(off + got));
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  s.resize(got);
  return s;
}

// The whole of a mounted file, read in order in pieces of chunk bytes,
// equals the file it stands for.
bool reads_as_on_disk(const std::string& mounted, const std::string& src, size_t chunk) {
  int fd = open(mounted.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::string got;
  for (std::string part; !(part = pread_str(fd, chunk, got.size())).empty();) got += part;
  close(fd);
  return got == read_all(src);
}

TEST_F(MountTest, TreeAndEveryFileMatchTheFixture) {
  Mount m(port_, mnt_, opts());
  ASSERT_TRUE(m.ready()) << m.log();
  EXPECT_EQ(expected_tree(), mounted_tree());
  for (const auto& [rel, size] : expected_tree()) {
    if (size < 0 || static_cast<uint64_t>(size) == kSparseSize) continue;
    SCOPED_TRACE(rel);
    std::string src = rel == "one.mp3" ? media_ / "single/one.mp3" : media_ / rel;
    EXPECT_TRUE(read_all(mnt_ + "/" + rel) == read_all(src));
  }
  // A file added on the server shows once the cache time has passed.
  media_.file("Music/new.mp3", "new");
  EXPECT_TRUE(eventually([&] { return fs::exists(mnt_ + "/Music/new.mp3"); }));
  EXPECT_EQ("new", read_all(mnt_ + "/Music/new.mp3"));
}

TEST_F(MountTest, ReadsAtAnyOffsetMatch) {
  Mount m(port_, mnt_, opts());
  ASSERT_TRUE(m.ready()) << m.log();
  int fd = open((mnt_ + "/Movies/big.mkv").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const uint64_t size = big_.size();
  struct Case {
    uint64_t off;
    size_t n;
  };
  std::vector<Case> cases = {
      {0, 1},       {(1 << 20) - 1, 2}, {(1 << 20) - 100, (1 << 20) + 200},
      {2 << 20, 1}, {size - 1, 1},      {size - 10, 100},
      {size, 10},   {size + 5000, 10},  {12345, (3 << 20)},  // spans several requests
  };
  std::mt19937_64 rng(7);
  for (int i = 0; i < 40; ++i) cases.push_back({rng() % size, 1 + rng() % (300 << 10)});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.off << " length " << c.n);
    std::string want = c.off >= size ? "" : big_.substr(c.off, c.n);
    EXPECT_TRUE(pread_str(fd, c.n, c.off) == want);
  }
  close(fd);

  // Above 4 GiB in a sparse file: the marker and the zeros around it.
  fd = open((mnt_ + "/Movies/sparse.mkv").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(std::string(3, '\0') + "MARK4GIB" + std::string(3, '\0'),
            pread_str(fd, 14, kMarkAt - 3));
  EXPECT_EQ(std::string(16, '\0'), pread_str(fd, 16, (4ull << 30) - 8));
  EXPECT_EQ(std::string(5, '\0'), pread_str(fd, 100, kSparseSize - 5));
  close(fd);
}

TEST_F(MountTest, TwoReadersOfOneFileAtOnce) {
  Mount m(port_, mnt_, opts());
  ASSERT_TRUE(m.ready()) << m.log();
  auto reader = [&](size_t chunk, uint64_t start) {
    int fd = open((mnt_ + "/Movies/big.mkv").c_str(), O_RDONLY);
    if (fd < 0) return false;
    bool same = true;
    // Each walks the whole file from its own start, wrapping around.
    for (uint64_t done = 0; done < big_.size() && same; done += chunk) {
      uint64_t off = (start + done) % big_.size();
      same = pread_str(fd, chunk, off) == big_.substr(off, chunk);
    }
    close(fd);
    return same;
  };
  auto a = std::async(std::launch::async, reader, 65536, 0);
  auto b = std::async(std::launch::async, reader, 100000, big_.size() / 2);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

TEST_F(MountTest, EveryChangeIsRefused) {
  // Mounted read-write too, so that the tool's own answers are tested and
  // not only the kernel's read-only flag.
  for (const char* mode : {"ro", "rw"}) {
    SCOPED_TRACE(mode);
    Mount m(port_, mnt_, opts(mode));
    ASSERT_TRUE(m.ready()) << m.log();
    const std::string f = mnt_ + "/Movies/a.mkv";
    struct Case {
      const char* what;
      std::function<int()> call;
    };
    const Case cases[] = {
        {"open for writing", [&] { return open(f.c_str(), O_WRONLY); }},
        {"open for reading and writing", [&] { return open(f.c_str(), O_RDWR); }},
        {"open truncating", [&] { return open(f.c_str(), O_RDONLY | O_TRUNC); }},
        {"create",
         [&] { return open((mnt_ + "/Movies/n.mkv").c_str(), O_WRONLY | O_CREAT, 0644); }},
        {"create at the top",
         [&] { return open((mnt_ + "/n").c_str(), O_WRONLY | O_CREAT, 0644); }},
        {"mkdir", [&] { return mkdir((mnt_ + "/Movies/d").c_str(), 0755); }},
        {"rmdir", [&] { return rmdir((mnt_ + "/Movies/2019/empty").c_str()); }},
        {"unlink", [&] { return unlink(f.c_str()); }},
        {"rename", [&] { return rename(f.c_str(), (mnt_ + "/Movies/b.mkv").c_str()); }},
        {"symlink", [&] { return symlink("a.mkv", (mnt_ + "/Movies/l").c_str()); }},
        {"link", [&] { return link(f.c_str(), (mnt_ + "/Movies/h").c_str()); }},
        {"truncate", [&] { return truncate(f.c_str(), 0); }},
        {"chmod", [&] { return chmod(f.c_str(), 0666); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      errno = 0;
      int rc = c.call();
      EXPECT_EQ(-1, rc);
      EXPECT_EQ(EROFS, errno) << strerror(errno);
      if (rc >= 0) close(rc);
    }
    EXPECT_EQ("tiny", read_all(media_ / "Movies/a.mkv"));
    EXPECT_EQ(expected_tree(), mounted_tree());
  }
}

// A call made in a thread, so that a hang fails the test instead of
// stalling it.
struct Outcome {
  bool returned = false;
  ssize_t rc = 0;
  int err = 0;
  std::string data;
};
Outcome bounded(std::function<Outcome()> call) {
  auto task = std::make_shared<std::packaged_task<Outcome()>>(std::move(call));
  std::future<Outcome> f = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (f.wait_for(60s) != std::future_status::ready) return Outcome{};
  Outcome o = f.get();
  o.returned = true;
  return o;
}
Outcome bounded_pread(int fd, size_t n, uint64_t off) {
  return bounded([=] {
    Outcome o;
    o.data.resize(n);
    o.rc = pread(fd, o.data.data(), n, static_cast<off_t>(off));
    o.err = errno;
    o.data.resize(o.rc > 0 ? static_cast<size_t>(o.rc) : 0);
    return o;
  });
}
// 0 when the folder could be listed, else -1 and the reason.
Outcome bounded_list(const std::string& dir) {
  return bounded([=] {
    Outcome o;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
      o.rc = -1;
      o.err = errno;
      return o;
    }
    errno = 0;
    while (readdir(d) != nullptr) {
    }
    o.err = errno;
    o.rc = o.err == 0 ? 0 : -1;
    closedir(d);
    return o;
  });
}

TEST_F(MountTest, AGoneServerGivesAnErrorAndTheMountServesAgainAfter) {
  Relay relay(port_);
  Mount m(relay.port(), mnt_, opts());
  ASSERT_TRUE(m.ready()) << m.log();
  int fd = open((mnt_ + "/Movies/big.mkv").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(bounded_pread(fd, 1000, 0).data == big_.substr(0, 1000));

  struct Case {
    const char* what;
    Relay::Mode mode;
    const char* unlisted;  // a folder not looked at before
  };
  const Case cases[] = {{"server silent", Relay::kSilent, "/Movies/2019"},
                        {"server gone", Relay::kDown, "/Movies/2019/empty"}};
  uint64_t off = 1 << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    relay.set(c.mode);
    Outcome o = bounded_pread(fd, 65536, off);
    ASSERT_TRUE(o.returned) << "the read hung";
    EXPECT_EQ(-1, o.rc);
    EXPECT_EQ(EIO, o.err) << strerror(o.err);
    o = bounded_list(mnt_ + c.unlisted);
    ASSERT_TRUE(o.returned) << "the listing hung";
    EXPECT_EQ(-1, o.rc);
    EXPECT_EQ(EIO, o.err) << strerror(o.err);

    relay.set(Relay::kForward);
    // The open file reads again, the folder lists, and a file opened anew reads.
    o = bounded_pread(fd, 65536, off);
    ASSERT_TRUE(o.returned) << "the read hung";
    EXPECT_TRUE(o.data == big_.substr(off, 65536)) << o.rc << " " << strerror(o.err);
    EXPECT_EQ(0, bounded_list(mnt_ + c.unlisted).rc);
    EXPECT_TRUE(read_all(mnt_ + "/Music/x.mp3") == read_all(media_ / "Music/x.mp3"));
    off += 1 << 20;
  }
  close(fd);
}

TEST_F(MountTest, OpensBeyondTheConnectionCapAllRead) {
  Relay relay(port_);  // counts the connections made
  Mount m(relay.port(), mnt_, opts("conns=2"));
  ASSERT_TRUE(m.ready()) << m.log();
  // Released connections are used again: many opens in turn, few connections
  // (the check before mounting, the listing one, at most the cap for files).
  for (int i = 0; i < 10; ++i) EXPECT_EQ("tiny", read_all(mnt_ + "/Movies/a.mkv"));
  EXPECT_LE(relay.accepted(), 4);
  // Three times the cap open at once, read in turns: every open succeeds and
  // every file reads whole, over no more connections than before.
  const char* names[] = {"Movies/big.mkv", "Movies/2019/b.mp4", "Music/x.mp3",
                         "Movies/a.mkv",   "Movies/big.mkv",    "one.mp3"};
  struct Reader {
    int fd;
    std::string want, got;
  };
  std::vector<Reader> rs;
  for (const char* n : names) {
    std::string src = std::string(n) == "one.mp3" ? media_ / "single/one.mp3" : media_ / n;
    int fd = open((mnt_ + "/" + n).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << n << ": " << strerror(errno);
    rs.push_back({fd, read_all(src), ""});
  }
  for (bool more = true; more;) {
    more = false;
    for (Reader& r : rs) {
      if (r.got.size() >= r.want.size()) continue;
      std::string part = pread_str(r.fd, 100000, r.got.size());
      ASSERT_FALSE(part.empty()) << "a read failed: " << strerror(errno);
      r.got += part;
      more = true;
    }
  }
  for (size_t i = 0; i < rs.size(); ++i) {
    EXPECT_TRUE(rs[i].got == rs[i].want) << names[i];
    close(rs[i].fd);
  }
  EXPECT_LE(relay.accepted(), 4);
}

// Files open at once through the mount, read in turns.
class OpenSet {
 public:
  OpenSet(const std::string& mnt, const std::string& media, const std::vector<std::string>& rels) {
    for (const std::string& rel : rels)
      files_.push_back(
          {rel, open((mnt + "/" + rel).c_str(), O_RDONLY), read_all(media + "/" + rel)});
  }
  ~OpenSet() {
    for (const File& f : files_)
      if (f.fd >= 0) close(f.fd);
  }
  // n bytes of each at `at` times its size (1: its last n bytes), all at
  // once from threads of their own; "" when every read gave the right
  // bytes, else the first that did not.
  std::string read_each(double at, size_t n) {
    std::vector<std::future<std::string>> done;
    for (const File& f : files_)
      done.push_back(std::async(std::launch::async, [&f, at, n] {
        const uint64_t size = f.want.size();
        const uint64_t off = std::min(static_cast<uint64_t>(at * static_cast<double>(size)),
                                      size - std::min<uint64_t>(n, size));
        Outcome o = bounded_pread(f.fd, n, off);
        if (!o.returned) return f.rel + ": the read hung";
        if (o.rc < 0) return f.rel + ": " + strerror(o.err);
        if (o.data != f.want.substr(off, n))
          return f.rel + ": wrong bytes at " + std::to_string(off);
        return std::string();
      }));
    std::string first;
    for (auto& d : done) {
      std::string r = d.get();
      if (first.empty()) first = r;
    }
    return first;
  }
  // Each whole, in turns of `chunk`.
  std::string read_all_in_turns(size_t chunk) {
    for (uint64_t off = 0;; off += chunk) {
      bool more = false;
      for (const File& f : files_) {
        if (off >= f.want.size()) continue;
        more = true;
        Outcome o = bounded_pread(f.fd, chunk, off);
        if (!o.returned || o.rc < 0 || o.data != f.want.substr(off, chunk))
          return f.rel + ": read at " + std::to_string(off) + " failed or was wrong";
      }
      if (!more) return "";
    }
  }

 private:
  struct File {
    std::string rel;
    int fd;
    std::string want;
  };
  std::vector<File> files_;
};

// The server restarted, or its idle time-out closed what the mount kept:
// every open file reads on, with the right bytes, over new connections.
TEST_F(MountTest, OpenFilesReadOnAfterTheServerDroppedTheirConnections) {
  const std::vector<std::string> four = {"Movies/big.mkv", "Movies/2019/b.mp4", "Music/x.mp3",
                                         "Movies/big.mkv"};
  for (bool restart : {true, false}) {
    SCOPED_TRACE(restart ? "server restarted" : "idle time-out of 1 s, a pause of 3 s");
    // Idle connections are dropped after a second from here on.
    if (!restart) {
      ASSERT_EQ(0, dova3s_config("idle_timeout_ms", "1000"));
    }
    Relay relay(port_);
    Mount m(relay.port(), mnt_, opts());
    ASSERT_TRUE(m.ready()) << m.log();
    OpenSet files(mnt_, media_.path(), four);
    // Their ends: nothing is read ahead, so each connection goes back to
    // the mount's idle ones.
    ASSERT_EQ("", files.read_each(1, 65536));
    if (restart) {
      // Every connection ends and the port refuses, then serves again.
      relay.set(Relay::kDown);
      relay.set(Relay::kForward);
    } else {
      std::this_thread::sleep_for(3s);
    }
    EXPECT_EQ("", files.read_each(0, 65536)) << m.log();
    EXPECT_EQ("", files.read_each(0.25, 300000)) << m.log();
  }
}

// conns above the server's per-peer cap: the connections it refuses make
// the mount use fewer for a while, and no read fails for them.
TEST_F(MountTest, ConnsAboveTheServersPerPeerCapAllRead) {
  ASSERT_EQ(0, dova3s_config("max_per_peer", "3"));
  Mount m(port_, mnt_, opts("conns=8"));
  ASSERT_TRUE(m.ready()) << m.log();
  OpenSet files(mnt_, media_.path(),
                {"Movies/big.mkv", "Movies/2019/b.mp4", "Music/x.mp3", "Movies/big.mkv",
                 "Movies/a.mkv", "Music/x.mp3"});
  EXPECT_EQ("", files.read_all_in_turns(100000)) << m.log();
  auto reader = [&](const std::string& rel, size_t chunk) {
    return reads_as_on_disk(mnt_ + "/" + rel, media_ / rel, chunk);
  };
  std::vector<std::future<bool>> done;
  for (size_t chunk : {32768, 65536, 131072, 4096})
    done.push_back(std::async(std::launch::async, reader, "Movies/big.mkv", chunk));
  for (auto& d : done) EXPECT_TRUE(d.get()) << m.log();
}

TEST_F(MountTest, ReadersInParallelShareOneConnection) {
  Mount m(port_, mnt_, opts("conns=1"));
  ASSERT_TRUE(m.ready()) << m.log();
  // Each reader in its own thread, in order and in small reads, so that each
  // keeps blocks in flight that the other must wait for or take over.
  auto reader = [&](const std::string& rel, size_t chunk) {
    return reads_as_on_disk(mnt_ + "/" + rel, media_ / rel, chunk);
  };
  auto a = std::async(std::launch::async, reader, "Movies/big.mkv", 32768);
  auto b = std::async(std::launch::async, reader, "Movies/2019/b.mp4", 4096);
  auto c = std::async(std::launch::async, reader, "Movies/big.mkv", 131072);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_TRUE(c.get());
}

// A file replaced on the server while open: the open never returns bytes of
// the new version, even once its reads move to a connection that has to
// open the file again.
TEST_F(MountTest, AnOpenFileNeverMixesTwoVersions) {
  Mount m(port_, mnt_, opts("conns=1"));
  ASSERT_TRUE(m.ready()) << m.log();
  int fd = open((mnt_ + "/Movies/big.mkv").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(pread_str(fd, 65536, 0) == big_.substr(0, 65536));
  std::string v2 = random_bytes(big_.size() + 1, 9);
  media_.file("Movies/big.mkv.new", v2);
  ASSERT_EQ(0,
            rename((media_ / "Movies/big.mkv.new").c_str(), (media_ / "Movies/big.mkv").c_str()));
  // Another file takes the only connection, so the next read must switch back.
  EXPECT_TRUE(read_all(mnt_ + "/Music/x.mp3") == read_all(media_ / "Music/x.mp3"));
  // Far from anything already received: only the server could answer it.
  Outcome o = bounded_pread(fd, 65536, 2 << 20);
  ASSERT_TRUE(o.returned);
  EXPECT_EQ(-1, o.rc);
  EXPECT_EQ(EIO, o.err) << strerror(o.err);
  // Nor may a later read of the same open fall back to the new version.
  o = bounded_pread(fd, 65536, 1 << 20);
  ASSERT_TRUE(o.returned);
  EXPECT_EQ(-1, o.rc);
  EXPECT_NE(std::string::npos, m.log().find("changed")) << m.log();
  close(fd);
  // A new open sees the new version.
  EXPECT_TRUE(read_all(mnt_ + "/Movies/big.mkv") == v2);
}

TEST_F(MountTest, RefusesAMountPointInUse) {
#ifdef DOVA3S_MOUNT_BIN
  auto run_tool = [&](const std::string& dir, const std::string& extra) {
    std::string cmd = std::string(DOVA3S_MOUNT_BIN) + " -o " + opts(extra) +
                      " 127.0.0.1:" + std::to_string(port_) + " " + dir + " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char b[512];
    while (p && fgets(b, sizeof b, p)) out += b;
    int st = p ? pclose(p) : -1;
    return std::make_pair(WIFEXITED(st) ? WEXITSTATUS(st) : -1, out);
  };
  std::string full = mnt_base_.dir("full");
  std::ofstream(full + "/keep.txt") << "mine";
  auto [rc, out] = run_tool(full, "");
  EXPECT_EQ(1, rc) << out;
  EXPECT_NE(std::string::npos, out.find("is not empty")) << out;
  EXPECT_FALSE(mounted_at(full));

  Mount m(port_, mnt_, opts());
  ASSERT_TRUE(m.ready()) << m.log();
  std::tie(rc, out) = run_tool(mnt_, "nonempty");
  EXPECT_EQ(1, rc) << out;
  EXPECT_NE(std::string::npos, out.find("already a mount point")) << out;
  EXPECT_EQ("tiny", read_all(mnt_ + "/Movies/a.mkv"));  // the first mount still serves

  // With nonempty the folder's own files are hidden while mounted and back after.
  {
    Mount over(port_, full, opts("nonempty"));
    ASSERT_TRUE(over.ready()) << over.log();
    EXPECT_FALSE(fs::exists(full + "/keep.txt"));
    EXPECT_EQ("tiny", read_all(full + "/Movies/a.mkv"));
  }
  EXPECT_EQ("mine", read_all(full + "/keep.txt"));
#endif
}

TEST_F(MountTest, UnmountLeavesNothingBehind) {
  struct Case {
    const char* how;
    std::function<void(pid_t)> unmount;
    bool file_open;  // a file still open when the tool stops is closed by it
  };
  const Case cases[] = {
      {"SIGTERM", [](pid_t p) { kill(p, SIGTERM); }, false},
      {"SIGINT", [](pid_t p) { kill(p, SIGINT); }, false},
      {"fusermount3 -u", [&](pid_t) { sh("fusermount3 -u " + mnt_); }, false},
      {"SIGTERM, a file open", [](pid_t p) { kill(p, SIGTERM); }, true},
  };
  const int fds_before = open_fds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    {
      Mount m(port_, mnt_, opts());
      ASSERT_TRUE(m.ready()) << m.log();
      // Files open and listings made, so that every kind of connection exists.
      int fd = open((mnt_ + "/Movies/big.mkv").c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(4096u, pread_str(fd, 4096, 0).size());
      if (!c.file_open) close(fd);
      EXPECT_EQ("tiny", read_all(mnt_ + "/Movies/a.mkv"));
      EXPECT_GT(dova3s_connection_count(), 0);

      c.unmount(m.pid());
      ASSERT_TRUE(eventually([&] { return m.exited(); })) << m.log();
      if (c.file_open) close(fd);
      EXPECT_TRUE(WIFEXITED(m.status()) && WEXITSTATUS(m.status()) == 0) << m.log();
      EXPECT_FALSE(mounted_at(mnt_));
    }
    // The tool ended its connections, left no helper process, and nothing
    // of it stays open here.
    EXPECT_TRUE(eventually([] { return dova3s_connection_count() == 0; }));
    EXPECT_FALSE(has_children());
    EXPECT_EQ(fds_before, open_fds());
  }
}

TEST_F(MountTest, BlockTakesTheByteCountsOfGet) {
  struct Case {
    const char* block;
    unsigned long bsize;  // 0: refused
  };
  const Case kCases[] = {
      {"64K", 65536}, {"1MiB", 1u << 20}, {"524288", 524288}, {"2K", 0}, {"8X", 0}, {"-1M", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.block);
    Mount m(port_, mnt_, opts(std::string("block=") + c.block));
    if (c.bsize == 0) {
      EXPECT_FALSE(m.ready());
      ASSERT_TRUE(eventually([&] { return m.exited(); }));
      EXPECT_TRUE(WIFEXITED(m.status()) && WEXITSTATUS(m.status()) == 2) << m.log();
      EXPECT_TRUE(m.log().find("block wants") != std::string::npos) << m.log();
      continue;
    }
    ASSERT_TRUE(m.ready()) << m.log();
    struct statvfs sv;
    ASSERT_EQ(0, statvfs(mnt_.c_str(), &sv));
    EXPECT_EQ(c.bsize, sv.f_bsize);
    EXPECT_TRUE(read_all(mnt_ + "/Movies/big.mkv") == big_);
  }
}

// A folder whose listing is longer than the server's max_string (the
// library's default, 65536 bytes) cannot be read as a folder, but a file
// in it is found and read by its name.
TEST(MountLongFolder, AFileInAFolderTooLongToListIsStillOpenedByName) {
  std::string why = missing_fuse();
  if (!why.empty()) GTEST_SKIP() << why;
  FreshState fresh;
  TempDir media;
  for (int i = 0; i < 700; ++i)
    media.file("Cam/clip number " + std::to_string(i) + " of a long holiday by the sea.mp4", "");
  const std::string name = "clip number 5 of a long holiday by the sea.mp4";
  media.file("Cam/" + name, "the real bytes");
  LiveServer srv({media / "Cam"});
  ASSERT_TRUE(srv.ok()) << srv.error();
  TempDir base;
  std::string mnt = base.dir("m");
  Mount m(srv.port(), mnt, "cache=1,timeout=2");
  ASSERT_TRUE(m.ready()) << m.log();
  EXPECT_EQ(14u, fs::file_size(mnt + "/Cam/" + name));
  EXPECT_EQ("the real bytes", read_all(mnt + "/Cam/" + name));
  EXPECT_FALSE(fs::exists(mnt + "/Cam/no such clip.mp4"));
  DIR* d = opendir((mnt + "/Cam").c_str());
  ASSERT_NE(nullptr, d);  // the folder itself is known from the roots
  errno = 0;
  while (readdir(d) != nullptr) {
  }
  EXPECT_EQ(EIO, errno);
  closedir(d);
}

// Names a server may send that cannot be local names are left out; the
// rest of the listing still shows, and a name seen twice shows once.
TEST(MountNames, NamesThatCannotBeLocalAreLeftOut) {
  std::string why = missing_fuse();
  if (!why.empty()) GTEST_SKIP() << why;
  auto folder = [](const char* name, const char* full) {
    return std::string("{\"Name\":\"") + name + "\",\"FullName\":\"" + full +
           "\",\"HasSubFolder\":true}";
  };
  auto file = [](const char* name, const char* full) {
    return std::string("{\"Name\":\"") + name +
           "\",\"ContentType\":\"video\",\"FileType\":\".mkv\",\"Folder\":\"R\","
           "\"FullName\":\"" +
           full + "\"}";
  };
  FakeScript s;
  s.folders = "[" + folder("R", "R") + "," + folder("a/b", "a/b") + "," + folder("", "e") + "," +
              folder("..", "..") + "]";
  s.sub_folders["R"] = "[" + folder("../up", "R/../up") + "," + folder("sub", "R/sub") + "," +
                       folder(".", "R/.") + "]";
  s.open_folder["R"] = "[" + file("x/y.mkv", "R/x/y.mkv") + "," + file("", "R/") + "," +
                       file("good.mkv", "R/good.mkv") + "," + file("sub", "R/sub2") + "]";
  s.content = "hello";
  FakeServer srv(s);
  TempDir base;
  std::string mnt = base.dir("m");
  Mount m(srv.port(), mnt, "cache=1,timeout=2");
  ASSERT_TRUE(m.ready()) << m.log();
  std::vector<std::string> got;
  for (const auto& e : fs::recursive_directory_iterator(mnt))
    got.push_back(fs::relative(e.path(), mnt).string() + (e.is_directory() ? "/" : ""));
  std::sort(got.begin(), got.end());
  EXPECT_EQ((std::vector<std::string>{"R/", "R/good.mkv", "R/sub/"}), got);
  // Its size comes over the one connection this stand-in serves at a time.
  EXPECT_EQ(5u, fs::file_size(mnt + "/R/good.mkv"));
}

}  // namespace
