/* A read-only FUSE file system of one file, EIO_FS_NAME, whose reads fail
   with EIO wherever they touch a byte at or past kEioBad; those below are
   answered. Run in the foreground, single-threaded:
     dova3s_eiofs MOUNTPOINT -f -s
   SIGTERM unmounts and ends it, and so does the end of the process that
   started it, so that a test that crashes leaves no mount behind. */
#define FUSE_USE_VERSION 31

#include "eio_fs.h"

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

static int is_file(const char* path) { return strcmp(path, "/" EIO_FS_NAME) == 0; }

static int eio_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    return 0;
  }
  if (!is_file(path)) return -ENOENT;
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  st->st_size = kEioSize;
  return 0;
}

static int eio_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t off,
                       struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)off;
  (void)fi;
  (void)flags;
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", NULL, 0, 0);
  fill(buf, "..", NULL, 0, 0);
  fill(buf, EIO_FS_NAME, NULL, 0, 0);
  return 0;
}

static int eio_open(const char* path, struct fuse_file_info* fi) {
  if (!is_file(path)) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  return 0;
}

/* The kernel reads ahead in large requests: one that reaches the failing
   part fails whole, and the kernel then asks again page by page, so every
   byte below kEioBad can still be read. */
static int eio_read(const char* path, char* buf, size_t size, off_t off,
                    struct fuse_file_info* fi) {
  (void)fi;
  if (!is_file(path)) return -ENOENT;
  if (off >= kEioSize) return 0;
  if ((uint64_t)off + size > kEioBad) return -EIO;
  for (size_t i = 0; i < size; ++i) buf[i] = (char)eio_byte((uint64_t)off + i);
  return (int)size;
}

static const struct fuse_operations kOps = {
    .getattr = eio_getattr,
    .open = eio_open,
    .read = eio_read,
    .readdir = eio_readdir,
};

int main(int argc, char* argv[]) {
  pid_t parent = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) return 1;
  return fuse_main(argc, argv, &kOps, NULL);
}
