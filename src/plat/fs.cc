// File status, canonical paths, directory iteration and positional reads of
// files opened read-only.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "plat.h"

struct plat_dir {
  DIR* d;
};

struct plat_file {
  int fd;
  int64_t size;  // from the fstat of the opened descriptor
};

namespace {

std::atomic<int> s_fd_readback{1};

// The kernel's own record of what fd is, or null (no /proc, or switched off).
char* fd_readback(int fd) {
  if (!s_fd_readback.load(std::memory_order_relaxed)) return nullptr;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX + 1];
  ssize_t n = readlink(link, buf, PATH_MAX);
  if (n <= 0 || n >= PATH_MAX) return nullptr;
  buf[n] = 0;
  char* out = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
  if (out != nullptr) memcpy(out, buf, static_cast<size_t>(n) + 1);
  return out;
}

// Canonicalises path again and keeps it only when it names the very object
// open on fd: a link swapped in after the open leads to another inode.
char* fd_confirm(int fd, const char* path) {
  struct stat a, b;
  if (fstat(fd, &a) != 0) return nullptr;
  char* canon = realpath(path, nullptr);
  if (canon == nullptr) return nullptr;
  if (stat(canon, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
    free(canon);
    return nullptr;
  }
  return canon;
}

char* fd_where(int fd, const char* path) {
  char* p = fd_readback(fd);
  return p != nullptr ? p : fd_confirm(fd, path);
}

// What a status says of the entry's kind, size and time; is_link is the
// caller's.
void fill_stat(const struct stat& s, plat_stat_t* st) {
  st->is_dir = S_ISDIR(s.st_mode) ? 1 : 0;
  st->is_file = S_ISREG(s.st_mode) ? 1 : 0;
  st->size = static_cast<int64_t>(s.st_size);
  st->mtime = static_cast<int64_t>(s.st_mtim.tv_sec);
}

// The next entry other than "." and "..", or null at the end or on an error
// (not told apart).
struct dirent* next_entry(plat_dir* d) {
  for (;;) {
    struct dirent* e = readdir(d->d);
    if (e == nullptr) return nullptr;
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    return e;
  }
}

}  // namespace

int plat_stat(const char* path, plat_stat_t* st, int follow) {
  memset(st, 0, sizeof *st);
  struct stat s;
  if (lstat(path, &s) != 0) return -1;
  st->is_link = S_ISLNK(s.st_mode) ? 1 : 0;
  if (follow && stat(path, &s) != 0) return -1;  // is_link stays set
  fill_stat(s, st);
  return 0;
}

char* plat_realpath(const char* path) {
  if (path == nullptr) return nullptr;
  return realpath(path, nullptr);
}

// Takes d over; null (d closed) when there is no memory for the handle.
static plat_dir* wrap_dir(DIR* d) {
  if (d == nullptr) return nullptr;
  plat_dir* pd = new (std::nothrow) plat_dir;
  if (pd == nullptr) {
    closedir(d);
    return nullptr;
  }
  pd->d = d;
  return pd;
}

plat_dir* plat_opendir(const char* path) { return wrap_dir(opendir(path)); }

const char* plat_readdir(plat_dir* d) {
  struct dirent* e = next_entry(d);
  return e != nullptr ? e->d_name : nullptr;
}

static std::atomic<int> s_types_off{0};

void plat_dir_types_off(int on) { s_types_off.store(on ? 1 : 0); }

static int dtype_of(unsigned char t) {
  switch (t) {
    case DT_REG:
      return PLAT_DT_FILE;
    case DT_DIR:
      return PLAT_DT_DIR;
    case DT_LNK:
      return PLAT_DT_LINK;
    case DT_UNKNOWN:
      return PLAT_DT_UNKNOWN;
    default:
      return PLAT_DT_OTHER;
  }
}

const char* plat_readdir_type(plat_dir* d, int* type) {
  struct dirent* e = next_entry(d);
  if (e == nullptr) return nullptr;
  *type = s_types_off.load(std::memory_order_relaxed) ? PLAT_DT_UNKNOWN : dtype_of(e->d_type);
  return e->d_name;
}

int plat_stat_at(plat_dir* d, const char* name, plat_stat_t* st) {
  memset(st, 0, sizeof *st);
  struct stat s;
  if (fstatat(dirfd(d->d), name, &s, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (S_ISLNK(s.st_mode)) {
    st->is_link = 1;
    if (fstatat(dirfd(d->d), name, &s, 0) != 0) return -1;
  }
  fill_stat(s, st);
  return 0;
}

void plat_closedir(plat_dir* d) {
  if (d == nullptr) return;
  closedir(d->d);
  delete d;
}

plat_dir* plat_opendir_at(plat_dir* d, const char* name) {
  int fd = openat(dirfd(d->d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* sub = fdopendir(fd);
  if (sub == nullptr) {
    close(fd);
    return nullptr;
  }
  return wrap_dir(sub);
}

plat_dir* plat_opendir_exact(const char* canon) {
  plat_dir* d = plat_opendir(canon);
  if (d == nullptr) return nullptr;
  char* where = fd_where(dirfd(d->d), canon);
  bool same = where != nullptr && strcmp(where, canon) == 0;
  free(where);
  if (same) return d;
  plat_closedir(d);
  return nullptr;
}

plat_file* plat_fopen_read(const char* path) {
  // Non-blocking: a FIFO or device swapped in after the caller's check
  // must not hold the thread inside open(2). Only regular files are kept.
  int fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat s;
  if (fstat(fd, &s) != 0 || !S_ISREG(s.st_mode)) {
    close(fd);
    return nullptr;
  }
  plat_file* f = new (std::nothrow) plat_file;
  if (f == nullptr) {
    close(fd);
    return nullptr;
  }
  f->fd = fd;
  f->size = static_cast<int64_t>(s.st_size);
  return f;
}

int64_t plat_fsize(const plat_file* f) { return f->size; }

int64_t plat_fsize_now(const plat_file* f) {
  struct stat s;
  return fstat(f->fd, &s) == 0 ? static_cast<int64_t>(s.st_size) : -1;
}

long long plat_fread_at(plat_file* f, int64_t off, void* buf, size_t n) {
  for (;;) {
    ssize_t r = pread(f->fd, buf, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;  // retry: the only retry here
    return r < 0 ? -1 : static_cast<long long>(r);
  }
}

void plat_fclose(plat_file* f) {
  if (f == nullptr) return;
  close(f->fd);
  delete f;
}

int plat_file_fd(const plat_file* f) { return f->fd; }

char* plat_fd_path(const plat_file* f) { return fd_readback(f->fd); }

char* plat_fd_confirm(const plat_file* f, const char* path) { return fd_confirm(f->fd, path); }

char* plat_opened_path(const plat_file* f, const char* path) { return fd_where(f->fd, path); }

void plat_fd_readback_set(int on) { s_fd_readback.store(on ? 1 : 0); }

long plat_sendfile(sock_t s, plat_file* f, int64_t* off, size_t n) {
  for (;;) {
    off_t o = static_cast<off_t>(*off);
    ssize_t r = sendfile(s, f->fd, &o, n);
    if (r < 0 && errno == EINTR) continue;  // retry
    if (r < 0 && errno == EOVERFLOW) return PLAT_PAST_END;
    if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? PLAT_AGAIN : -1;
    *off = static_cast<int64_t>(o);
    return static_cast<long>(r);
  }
}
