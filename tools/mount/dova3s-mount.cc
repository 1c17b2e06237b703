// dova3s-mount: a server's roots as a read-only folder, so that any program
// can open, seek in and read the shared files where they lie.
#define FUSE_USE_VERSION 312

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "catalog.h"
#include "client.h"
#include "common/byte_count.h"
#include "reader.h"

namespace {

constexpr int kDefaultPort = 8766;
constexpr const char* kVersion = DOVA3S_VERSION_TEXT;

struct State {
  mount::Server server;
  double cache_s = 10;
  uint32_t block = 1u << 20;
  int conns = 8;
  std::unique_ptr<mount::Catalog> catalog;
  std::unique_ptr<conn_pool> pool;
  time_t started = 0;
  // Files not yet released. A stop can come before the release of a file
  // just closed, and libfuse then never delivers it: these close with the
  // pool.
  std::mutex open_mu;
  std::unordered_set<remote_file*> open;
};

State* state() { return static_cast<State*>(fuse_get_context()->private_data); }

// libfuse cancels its worker threads at exit; a thread inside a request is
// let finish it (every wait is bounded), so no C++ frame is unwound by it.
class NoCancel {
 public:
  NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
  ~NoCancel() { pthread_setcancelstate(old_, nullptr); }

 private:
  int old_;
};

// Nothing may unwind into libfuse's C frames.
template <typename F>
int guarded(F&& f) noexcept {
  NoCancel nc;
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  } catch (...) {
    return -EIO;
  }
}

void fill_stat(const State& s, const mount::Entry& e, struct stat* st) {
  memset(st, 0, sizeof *st);
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_atime = st->st_mtime = st->st_ctime = s.started;  // the server has no times
  st->st_blksize = s.block;
  if (e.folder) {
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
  } else {
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(e.size);
    st->st_blocks = static_cast<blkcnt_t>((e.size + 511) / 512);
  }
}

remote_file* handle(struct fuse_file_info* fi) {
  return reinterpret_cast<remote_file*>(static_cast<uintptr_t>(fi->fh));
}

int op_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  return guarded([&] {
    State* s = state();
    mount::Entry e;
    if (fi != nullptr && fi->fh != 0) {
      e.size = handle(fi)->size();
    } else {
      int rc = s->catalog->stat(path, &e);
      if (rc != 0) return rc;
    }
    fill_stat(*s, e, st);
    return 0;
  });
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
  return guarded([&] {
    std::vector<mount::Entry> entries;
    int rc = state()->catalog->list(path, &entries);
    if (rc != 0) return rc;
    filler(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
    filler(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
    for (const mount::Entry& e : entries) {
      struct stat st;
      memset(&st, 0, sizeof st);
      st.st_mode = e.folder ? S_IFDIR : S_IFREG;
      if (filler(buf, e.name.c_str(), &st, 0, fuse_fill_dir_flags(0)) != 0) break;
    }
    return 0;
  });
}

int op_open(const char* path, struct fuse_file_info* fi) {
  return guarded([&] {
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) != 0) return -EROFS;
    State* s = state();
    mount::Entry e;
    int rc = s->catalog->stat(path, &e);
    if (rc != 0) return rc;
    if (e.folder) return -EISDIR;
    std::unique_ptr<remote_file> f;
    client_err err = remote_file::open(s->pool.get(), e.file, &f);
    if (!err.ok()) {
      mount::report(err);
      return -EIO;
    }
    // A file the listing showed but the server no longer opens reads as
    // size 0; say it is gone rather than empty.
    if (f->size() == 0 && e.size != 0) return -ENOENT;
    {
      std::lock_guard<std::mutex> g(s->open_mu);
      s->open.insert(f.get());
    }
    fi->fh = reinterpret_cast<uintptr_t>(f.release());
    // Every read goes to the server at the kernel's offset, in blocks of up
    // to max_read; no stale pages outlive an open.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
  });
}

int op_read(const char*, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  return guarded([&] {
    if (off < 0) return -EINVAL;
    size_t got = 0;
    client_err e = handle(fi)->read(buf, size, static_cast<uint64_t>(off), &got);
    if (!e.ok()) {
      mount::report(e);
      return -EIO;
    }
    return static_cast<int>(got);
  });
}

int op_release(const char*, struct fuse_file_info* fi) {
  return guarded([&] {
    State* s = state();
    remote_file* f = handle(fi);
    {
      std::lock_guard<std::mutex> g(s->open_mu);
      s->open.erase(f);
    }
    delete f;
    fi->fh = 0;
    return 0;
  });
}

int op_statfs(const char*, struct statvfs* sv) {
  memset(sv, 0, sizeof *sv);
  sv->f_bsize = state()->block;
  sv->f_frsize = 512;
  sv->f_namemax = 255;
  sv->f_flag = ST_RDONLY;
  return 0;
}

int op_access(const char*, int mask) { return (mask & W_OK) != 0 ? -EROFS : 0; }

// Everything that would change the tree.
int rofs_path(const char*) { return -EROFS; }
int rofs_mode(const char*, mode_t) { return -EROFS; }
int rofs_two(const char*, const char*) { return -EROFS; }
int op_mknod(const char*, mode_t, dev_t) { return -EROFS; }
int op_rename(const char*, const char*, unsigned int) { return -EROFS; }
int op_chmod(const char*, mode_t, struct fuse_file_info*) { return -EROFS; }
int op_chown(const char*, uid_t, gid_t, struct fuse_file_info*) { return -EROFS; }
int op_truncate(const char*, off_t, struct fuse_file_info*) { return -EROFS; }
int op_write(const char*, const char*, size_t, off_t, struct fuse_file_info*) { return -EROFS; }
int op_create(const char*, mode_t, struct fuse_file_info*) { return -EROFS; }
int op_utimens(const char*, const struct timespec[2], struct fuse_file_info*) { return -EROFS; }
int op_setxattr(const char*, const char*, const char*, size_t, int) { return -EROFS; }
int op_fallocate(const char*, int, off_t, off_t, struct fuse_file_info*) { return -EROFS; }

void* op_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  State* s = state();
  // The kernel keeps names and attributes exactly as long as the catalog.
  cfg->entry_timeout = cfg->attr_timeout = cfg->negative_timeout = s->cache_s;
  cfg->use_ino = 0;
  conn->max_read = s->block;
  s->catalog = std::make_unique<mount::Catalog>(
      s->server, std::chrono::milliseconds(static_cast<long long>(s->cache_s * 1000)));
  pool_options po;
  po.host = s->server.host;
  po.port = s->server.port;
  po.opt = s->server.opt;
  po.conns = s->conns;
  po.wait_ms = s->server.timeout_ms;
  po.fault = [](void*, const client_err& e) { mount::report(e); };
  s->pool = std::make_unique<conn_pool>(po);
  return s;
}

void op_destroy(void* data) {
  State* s = static_cast<State*>(data);
  // The loop has ended and joined its workers: no request still uses these.
  for (remote_file* f : s->open) delete f;
  s->open.clear();
  s->pool.reset();
  s->catalog.reset();
}

struct fuse_operations make_ops() {
  struct fuse_operations o;
  memset(&o, 0, sizeof o);
  o.getattr = op_getattr;
  o.readdir = op_readdir;
  o.open = op_open;
  o.read = op_read;
  o.release = op_release;
  o.statfs = op_statfs;
  o.access = op_access;
  o.init = op_init;
  o.destroy = op_destroy;
  o.mknod = op_mknod;
  o.mkdir = rofs_mode;
  o.unlink = rofs_path;
  o.rmdir = rofs_path;
  o.symlink = rofs_two;
  o.link = rofs_two;
  o.rename = op_rename;
  o.chmod = op_chmod;
  o.chown = op_chown;
  o.truncate = op_truncate;
  o.write = op_write;
  o.create = op_create;
  o.utimens = op_utimens;
  o.setxattr = op_setxattr;
  o.removexattr = rofs_two;
  o.fallocate = op_fallocate;
  return o;
}

// ---- command line ----

struct Args {
  char* cache = nullptr;
  char* timeout = nullptr;
  char* conns = nullptr;
  char* block = nullptr;
  char* order = nullptr;
  int help = 0;
  int version = 0;
  int nonempty = 0;
  std::string host;  // HOST[:PORT]
  int positional = 0;
  ~Args() {
    for (char* p : {cache, timeout, conns, block, order}) free(p);
  }
};

enum { kKeyHelp, kKeyVersion, kKeyNonempty };

#define ARG(t, m) \
  { t, offsetof(Args, m), 0 }
const struct fuse_opt kOpts[] = {
    ARG("cache=%s", cache),
    ARG("timeout=%s", timeout),
    ARG("conns=%s", conns),
    ARG("block=%s", block),
    ARG("order=%s", order),
    FUSE_OPT_KEY("-h", kKeyHelp),
    FUSE_OPT_KEY("--help", kKeyHelp),
    FUSE_OPT_KEY("-V", kKeyVersion),
    FUSE_OPT_KEY("--version", kKeyVersion),
    FUSE_OPT_KEY("nonempty", kKeyNonempty),
    FUSE_OPT_END,
};
#undef ARG

int on_arg(void* data, const char* arg, int key, struct fuse_args*) {
  Args* a = static_cast<Args*>(data);
  switch (key) {
    case kKeyHelp:
      a->help = 1;
      return 0;
    case kKeyVersion:
      a->version = 1;
      return 0;
    case kKeyNonempty:
      a->nonempty = 1;
      return 0;
    case FUSE_OPT_KEY_NONOPT:
      // The server first, then the mount point, which libfuse keeps.
      if (a->positional++ == 0) {
        a->host = arg;
        return 0;
      }
      return a->positional == 2 ? 1 : -1;
    default:
      return 1;
  }
}

void usage(FILE* out) {
  fprintf(out,
          "usage: dova3s-mount [options] HOST[:PORT] DIR\n"
          "\n"
          "Shows every root of a dova3s server as a folder under DIR, read-only;\n"
          "reads go to the server as they happen. Unmount with Ctrl-C (with -f),\n"
          "kill, or fusermount3 -u DIR. PORT defaults to %d.\n"
          "\n"
          "options:\n"
          "  -f                  stay in the foreground\n"
          "  -o cache=SECONDS    how long listings and sizes are kept (default 10)\n"
          "  -o timeout=SECONDS  longest wait for the server before a call fails\n"
          "                      with an I/O error (default 10)\n"
          "  -o conns=N          most connections reads use at once (default 8); N + 1\n"
          "                      (the listings one) within the server's max_per_peer\n"
          "  -o block=BYTES      largest read asked of the server, K and M allowed\n"
          "                      (default 1M; at most the server's max_read)\n"
          "  -o order=big|little byte order of action words (default big)\n"
          "  -o nonempty         mount on a folder that is not empty (its entries\n"
          "                      are hidden while mounted)\n"
          "  -o OPT[,OPT...]     any other option is passed to libfuse\n"
          "  -h, --help          this text, then libfuse's options\n"
          "  -V, --version       the version\n"
          "\n"
          "example: dova3s-mount 192.168.1.20:8766 ~/shared && mpv ~/shared/Movies/film.mkv\n",
          kDefaultPort);
}

bool parse_num(const char* text, double lo, double hi, double* out) {
  char* end;
  errno = 0;
  double v = strtod(text, &end);
  if (*text == 0 || *end != 0 || errno != 0 || !(v >= lo && v <= hi)) return false;
  *out = v;
  return true;
}

int bad(const char* what, const char* value) {
  fprintf(stderr, "dova3s-mount: %s: %s\n", what, value);
  return 2;
}

// Why `dir` should not be mounted on, or empty. A mounted folder would be
// hidden, and so would the files of a folder that is not empty.
std::string mount_point_problem(const char* dir, bool nonempty) {
  char real[PATH_MAX];
  if (realpath(dir, real) == nullptr) return std::string(dir) + ": " + strerror(errno);
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  // id parent major:minor root MOUNT-POINT ...; spaces in it are \040.
  while (std::getline(in, line)) {
    size_t p = 0;
    for (int field = 0; field < 4 && p != std::string::npos; ++field) p = line.find(' ', p + 1);
    if (p == std::string::npos) continue;
    size_t end = line.find(' ', p + 1);
    std::string at = line.substr(p + 1, end - p - 1);
    for (size_t i; (i = at.find("\\040")) != std::string::npos;) at.replace(i, 4, " ");
    if (at == real)
      return std::string(dir) + " is already a mount point (fusermount3 -u " + dir +
             " unmounts it)";
  }
  if (nonempty) return "";
  DIR* d = opendir(real);
  if (d == nullptr) return std::string(dir) + ": " + strerror(errno);
  bool empty = true;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(d);
  if (!empty)
    return std::string(dir) +
           " is not empty: its files would be hidden while mounted (-o nonempty mounts anyway)";
  return "";
}

// Mounts, serves until unmounted or signalled (SIGINT, SIGTERM, SIGHUP),
// unmounts. 0 after a clean unmount.
int run(struct fuse_args* fargs, State* s, bool nonempty) {
  struct fuse_cmdline_opts co;
  if (fuse_parse_cmdline(fargs, &co) != 0) return 2;
  if (co.mountpoint == nullptr) {
    usage(stderr);
    return 2;
  }
  std::string problem = mount_point_problem(co.mountpoint, nonempty);
  if (!problem.empty()) {
    fprintf(stderr, "dova3s-mount: %s\n", problem.c_str());
    free(co.mountpoint);
    fuse_opt_free_args(fargs);
    return 1;
  }
  const struct fuse_operations ops = make_ops();
  int rc = 1;
  struct fuse* f = fuse_new(fargs, &ops, sizeof ops, s);
  if (f == nullptr) {
    rc = 2;  // an option libfuse does not know; it said which
  } else {
    struct fuse_session* se = fuse_get_session(f);
    if (fuse_mount(f, co.mountpoint) == 0) {
      s->started = time(nullptr);
      // Ctrl-C and SIGTERM unmount even when started from a script that
      // ignores them for background jobs (libfuse keeps an ignored signal).
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      if (fuse_daemonize(co.foreground) == 0 && fuse_set_signal_handlers(se) == 0) {
        if (co.singlethread) {
          rc = fuse_loop(f);
        } else {
          struct fuse_loop_config* lc = fuse_loop_cfg_create();
          fuse_loop_cfg_set_clone_fd(lc, static_cast<unsigned>(co.clone_fd));
          // -1 (not given) would be refused with a warning; keep the defaults.
          if (co.max_idle_threads != UINT_MAX)
            fuse_loop_cfg_set_idle_threads(lc, co.max_idle_threads);
          if (co.max_threads != UINT_MAX) fuse_loop_cfg_set_max_threads(lc, co.max_threads);
          rc = fuse_loop_mt(f, lc);
          fuse_loop_cfg_destroy(lc);
        }
        fuse_remove_signal_handlers(se);
        // A signal ends the loop with its number: that is a clean unmount.
        rc = rc == 0 || rc == SIGINT || rc == SIGTERM || rc == SIGHUP ? 0 : 1;
      }
      fuse_unmount(f);
    }
    fuse_destroy(f);
  }
  free(co.mountpoint);
  fuse_opt_free_args(fargs);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  struct fuse_args fargs = FUSE_ARGS_INIT(argc, argv);
  // Every early return frees the arguments too; freeing them twice is harmless.
  struct FreeArgs {
    struct fuse_args* a;
    ~FreeArgs() { fuse_opt_free_args(a); }
  } free_args{&fargs};
  Args a;
  if (fuse_opt_parse(&fargs, &a, kOpts, on_arg) != 0) {
    fprintf(stderr, "dova3s-mount: too many arguments (see --help)\n");
    return 2;
  }
  if (a.help) {
    usage(stdout);
    printf("\nlibfuse options:\n");
    fflush(stdout);
    fuse_cmdline_help();
    fuse_lib_help(&fargs);
    fuse_opt_free_args(&fargs);
    return 0;
  }
  if (a.version) {
    printf("dova3s-mount %s (libfuse %s)\n", kVersion, fuse_pkgversion());
    return 0;
  }

  State s;
  double v;
  if (a.positional != 2) {
    usage(stderr);
    return 2;
  }
  std::string why;
  if (!parse_host_port(a.host, kDefaultPort, &s.server.host, &s.server.port, &why)) {
    fprintf(stderr, "dova3s-mount: %s\n", why.c_str());
    return 2;
  }
  if (a.cache != nullptr) {
    if (!parse_num(a.cache, 0, 86400, &v)) return bad("cache wants seconds", a.cache);
    s.cache_s = v;
  }
  double timeout_s = 10;
  if (a.timeout != nullptr) {
    if (!parse_num(a.timeout, 0.1, 3600, &v)) return bad("timeout wants seconds", a.timeout);
    timeout_s = v;
  }
  mount::with_timeout(&s.server, static_cast<int>(timeout_s * 1000));
  if (a.conns != nullptr) {
    if (!parse_num(a.conns, 1, 256, &v) || v != static_cast<int>(v))
      return bad("conns wants 1 to 256", a.conns);
    s.conns = static_cast<int>(v);
  }
  if (a.block != nullptr) {
    uint64_t n = 0;
    if (!parse_byte_count(a.block, 4096, 64 << 20, &n))
      return bad("block wants 4096 to 67108864 bytes (such as 65536, 64K or 8M)", a.block);
    s.block = static_cast<uint32_t>(n);
  }
  if (a.order != nullptr) {
    if (strcmp(a.order, "little") == 0)
      s.server.opt.little = true;
    else if (strcmp(a.order, "big") != 0)
      return bad("order wants big or little", a.order);
  }

  // A server that is not there fails here, before anything is mounted.
  s.server.opt.max_read = s.block;
  {
    client_conn probe;
    handshake_info hs;
    client_err e = probe.connect(s.server.host, s.server.port, s.server.opt);
    if (e.ok()) e = probe.handshake(&hs);
    if (!e.ok()) {
      fprintf(stderr, "dova3s-mount: %s\n", e.message.c_str());
      return 1;
    }
  }

  std::string mopts = "-oro,subtype=dova3s,fsname=dova3s:" + s.server.host + ":" +
                      std::to_string(s.server.port) + ",max_read=" + std::to_string(s.block);
  // Before the user's options, so that theirs win.
  fuse_opt_insert_arg(&fargs, 1, mopts.c_str());
  return run(&fargs, &s, a.nonempty != 0);
}
