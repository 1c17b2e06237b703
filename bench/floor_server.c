/* The simplest server of the wire protocol that the comparison benchmark
 * sets ours against: a thread per connection, readdir plus one stat per
 * entry for a listing, one blocking sendfile per Read (or, with "copy", one
 * pread into the connection's own reused buffer and one blocking send).
 * Big-endian action words only; no checks, no limits, no time-outs.
 *
 *   floor_server <folder> <file> [copy]   lists <folder>/<id after its first '/'>,
 *                                         streams <file>; prints its port, runs until killed */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

/* Serves a small binary protocol on loopback: each connection's thread reads an action word, then
   its arguments, and answers before reading the next. main sets these globals before it accepts
   anyone and the threads only read them, so no lock is needed. The read position lives in each
   thread, while all threads share one file descriptor; that works because pread and sendfile with
   an explicit offset leave the descriptor's own offset alone. Listings are built whole in memory,
   since their length goes out first. */
static const char* g_folder;
static int g_file = -1;
static off_t g_size;
static int g_copy;

static int recv_all(int s, void* p, size_t n) {
  char* b = p;
  while (n > 0) {
    ssize_t r = recv(s, b, n, 0);
    if (r <= 0) return -1;
    b += r;
    n -= (size_t)r;
  }
  return 0;
}

static int send_all(int s, const void* p, size_t n) {
  const char* b = p;
  while (n > 0) {
    /* Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE and end the process with
       all its connections. */
    ssize_t r = send(s, b, n, MSG_NOSIGNAL);
    if (r <= 0) return -1;
    b += r;
    n -= (size_t)r;
  }
  return 0;
}

static int recv_u32(int s, uint32_t* v) {
  if (recv_all(s, v, 4) != 0) return -1;
  *v = ntohl(*v);
  return 0;
}

/* The high word comes first: words 1 and 2 give 0x100000002. */
static int recv_u64(int s, uint64_t* v) {
  uint32_t hi, lo;
  if (recv_u32(s, &hi) != 0 || recv_u32(s, &lo) != 0) return -1;
  *v = (uint64_t)hi << 32 | lo;
  return 0;
}

/* The caller frees the result; NULL means the connection failed or memory ran out. A zero length
   gives "". */
static char* recv_str(int s) {
  uint32_t n;
  if (recv_u32(s, &n) != 0) return NULL;
  char* t = malloc((size_t)n + 1);
  if (t == NULL || recv_all(s, t, n) != 0) {
    free(t);
    return NULL;
  }
  t[n] = 0;
  return t;
}

static int send_str(int s, const char* t, size_t n) {
  uint32_t len = htonl((uint32_t)n);
  return send_all(s, &len, 4) != 0 ? -1 : send_all(s, t, n);
}

struct buf {
  char* s;
  size_t n, cap;
};

static void put(struct buf* b, const char* s, size_t n) {
  /* Doubling keeps the copying low: 5000 bytes into an empty buffer take cap to 4096, then 8192. */
  if (b->n + n + 1 > b->cap) {
    while (b->n + n + 1 > b->cap) b->cap = b->cap ? 2 * b->cap : 4096;
    b->s = realloc(b->s, b->cap);
  }
  memcpy(b->s + b->n, s, n);
  b->n += n;
}

static void put_json(struct buf* b, const char* s) {
  put(b, "\"", 1);
  for (; *s; ++s) {
    char e[8];
    if (*s == '"' || *s == '\\')
      put(b, (char[]){'\\', *s}, 2);
    else if ((unsigned char)*s < 0x20)
      put(b, e, (size_t)snprintf(e, sizeof e, "\\u%04x", *s));
    else
      put(b, s, 1);
  }
  put(b, "\"", 1);
}

/* For id "m/a/b" this reads g_folder/a/b, with Folder "b" and FullName "m/a/b/<name>"; an id
   without a slash reads g_folder itself. A folder that can't be opened is answered with "[]". */
static void listing(int s, const char* id) {
  const char* rest = strchr(id, '/');
  char dir[4096];
  snprintf(dir, sizeof dir, "%s/%s", g_folder, rest ? rest + 1 : "");
  const char* slash = strrchr(id, '/');
  const char* folder = slash ? slash + 1 : id;
  struct buf b = {0};
  put(&b, "[", 1);
  DIR* d = opendir(dir);
  int first = 1;
  for (struct dirent* e; d != NULL && (e = readdir(d)) != NULL;) {
    if (e->d_name[0] == '.') continue;
    char path[8192];
    struct stat st;
    snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const char* dot = strrchr(e->d_name, '.');
    char full[4096];
    snprintf(full, sizeof full, "%s/%s", id, e->d_name);
    if (!first) put(&b, ",", 1);
    first = 0;
    /* The lengths here are counted by hand and must change with the literals. */
    put(&b, "{\"Name\":", 8);
    put_json(&b, e->d_name);
    put(&b, ",\"ContentType\":\"video\",\"FileType\":", 34);
    put_json(&b, dot ? dot : "");
    put(&b, ",\"Folder\":", 10);
    put_json(&b, folder);
    put(&b, ",\"FullName\":", 12);
    put_json(&b, full);
    put(&b, "}", 1);
  }
  if (d != NULL) closedir(d);
  put(&b, "]", 1);
  send_str(s, b.s, b.n);
  free(b.s);
}

static void* conn(void* p) {
  int s = (int)(intptr_t)p;
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  static const char hs[] = "{\"Name\":\"floor\",\"Version\":3}";
  uint64_t pos = 0;
  char* block = NULL;
  size_t block_cap = 0;
  for (;;) {
    uint32_t act, count;
    if (recv_u32(s, &act) != 0 || act == 0) break;
    if (act == 3320) {
      if (send_str(s, hs, sizeof hs - 1) != 0) break;
    } else if (act == 6 || act == 4) {
      char* arg = recv_str(s);
      if (arg == NULL) break;
      if (act == 6) listing(s, arg);
      pos = 0;
      free(arg);
    } else if (act == 1) {
      /* On a little-endian host the low half of be is sent first, so it holds the size's high
         word: size 5 goes out as seven zero bytes, then 5. */
      uint64_t be = ((uint64_t)htonl((uint32_t)g_size) << 32) | htonl((uint32_t)(g_size >> 32));
      if (send_all(s, &be, 8) != 0) break;
    } else if (act == 7) {
      if (recv_u64(s, &pos) != 0) break;
    } else if (act == 2 || act == 10) {
      if (recv_u32(s, &count) != 0 || (act == 10 && recv_u64(s, &pos) != 0)) break;
      if (g_copy) {
        if (count > block_cap) {
          free(block);
          block_cap = count;
          block = malloc(block_cap);
          if (block == NULL) break;
        }
        ssize_t r = pread(g_file, block, count, (off_t)pos);
        /* The client expects exactly count bytes, so a range past the end of the file closes the
           connection. */
        if (r != (ssize_t)count || send_all(s, block, count) != 0) break;
      } else {
        off_t o = (off_t)pos;
        size_t left = count;
        while (left > 0) {
          ssize_t r = sendfile(s, g_file, &o, left);
          if (r <= 0) break;
          left -= (size_t)r;
        }
        /* The break above leaves only the inner loop; bytes still left mean sendfile failed or hit
           the end of the file. */
        if (left > 0) break;
      }
      /* Lets a following action 2 continue here: 65536 bytes from 0 leave pos at 65536. */
      pos += count;
    } else {
      break;
    }
  }
  free(block);
  close(s);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || (argc == 4 && strcmp(argv[3], "copy") != 0)) {
    fprintf(stderr, "usage: floor_server FOLDER FILE [copy]\n");
    return 2;
  }
  g_copy = argc == 4;
  g_folder = argv[1];
  g_file = open(argv[2], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (g_file < 0 || fstat(g_file, &st) != 0) return 1;
  g_size = st.st_size;
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(l, (struct sockaddr*)&a, sizeof a) != 0 || listen(l, SOMAXCONN) != 0 ||
      getsockname(l, (struct sockaddr*)&a, &len) != 0)
    return 1;
  printf("%d\n", ntohs(a.sin_port));
  /* The process runs until killed, so a port left in a pipe's buffer would never reach the reader. */
  fflush(stdout);
  for (;;) {
    int c = accept4(l, NULL, NULL, SOCK_CLOEXEC);
    if (c < 0) continue;
    pthread_t t;
    /* The descriptor travels as the pointer's value, because c changes with the next accept; conn
       closes it. */
    if (pthread_create(&t, NULL, conn, (void*)(intptr_t)c) != 0)
      close(c);
    else
      pthread_detach(t);
  }
}
