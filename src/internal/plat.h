// Platform layer: the only place that reaches the operating system.
// Wrappers decide no result codes and record no messages: they return 0,
// -1 or null, and the caller maps that to a result code.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>

typedef int sock_t;  // negative: no socket
// A thread and the stack it runs on, which its join releases.
struct plat_thread {
  pthread_t id;
  void* stack;
  size_t stack_size;
};
typedef pthread_mutex_t plat_mutex;  // always recursive
typedef pthread_cond_t plat_cond;    // waits measured on the monotonic clock

struct plat_dir;   // open directory iterator, owned until plat_closedir
struct plat_file;  // file opened read-only, owned until plat_fclose

struct plat_stat_t {
  int is_dir;
  int is_file;
  int is_link;  // the path itself is a symbolic link
  int hidden;   // always 0 here
  int64_t size;
  int64_t mtime;  // whole seconds since the epoch
};

// ---- process and sockets ----
int plat_net_init();  // ignores SIGPIPE process-wide; always 0
void plat_sock_close(sock_t s);
// Shuts a socket down both ways without closing it; on a listening socket
// this wakes a thread polling it (Linux reports a hang-up). Failure ignored.
void plat_sock_shutdown(sock_t s);
// want: bit 1 readable, bit 2 writable. Returns a ready bit set (hang-up and
// error count as readable), 0 on time-out, -1 on failure. A signal neither
// ends the wait nor shortens it.
int plat_poll1(sock_t s, int want, int timeout_ms);
// Listening IPv4 TCP socket helpers for the server (blocking mode).
sock_t plat_tcp_socket();                                               // -1 on failure
void plat_reuseaddr(sock_t s);                                          // failure ignored
int plat_bind_listen(sock_t s, const char* ip, int port, int backlog);  // 0/-1
int plat_local_port(sock_t s);                                          // bound port, or -1
int plat_backlog_max();                                                 // SOMAXCONN
// accept; -1 on failure, *fd_exhausted set when the failure was for lack of
// descriptors or memory. *peer: the peer's IPv4 address in host byte order.
sock_t plat_accept(sock_t s, int* fd_exhausted, uint32_t* peer);
int plat_set_nodelay(sock_t s);  // setsockopt result
// TCP_NOTSENT_LOWAT: the socket takes more only while fewer than n of its
// bytes are unsent (and polls writable then). setsockopt result.
int plat_sock_unsent_most(sock_t s, int n);
// 1 when the TCP peer is on this machine: a loopback address, or the
// socket's own address; 0 otherwise (or for a socket that is no TCP/IPv4).
int plat_sock_peer_here(sock_t s);
// recv, flags 0; *retry is set for EINTR and EAGAIN (a non-blocking socket).
long plat_recv(sock_t s, void* buf, size_t n, int* retry);
// One send of bn bytes at b after an bytes at a (sendmsg) that never blocks
// (MSG_NOSIGNAL | MSG_DONTWAIT): a blocking send of more than the free
// buffer space would wait for the peer without limit. *retry is set for
// EINTR and EAGAIN.
long plat_send2_nowait(sock_t s, const void* a, size_t an, const void* b, size_t bn, int* retry);
// One readiness set over many sockets (epoll), each given with a tag that
// a wait hands back. plat_poller_new: the set, or -1.
int plat_poller_new();
void plat_poller_close(int ep);
// Adds s for readability (hang-up and error count as ready); 0 or -1.
int plat_poller_add(int ep, sock_t s, void* tag);
void plat_poller_del(int ep, sock_t s);  // failure ignored
// Waits up to timeout_ms; stores the tags of up to max ready sockets and
// returns how many (0 on time-out or a signal, -1 on failure).
int plat_poller_wait(int ep, void** tags, int max, int timeout_ms);
// Switches O_NONBLOCK on or off; 0 or -1.
int plat_sock_nonblock(sock_t s, int on);
int plat_ipv4_ok(const char* ip);  // inet_pton(AF_INET) accepts it
// inet_pton(AF_INET) into *out in host byte order; 0 or -1.
int plat_ipv4_parse(const char* ip, uint32_t* out);
// The system's reason for the last failed call of this thread, read before
// anything else can change it, and its text (constant, library-owned).
int plat_errno();
const char* plat_errtext(int err);

// ---- threads and mutexes ----
// Joinable thread with a 1 MiB stack of its own, below a guard page; 0 or
// -1. The join unmaps the stack, so an ended thread leaves no pages behind
// (the C library keeps the stacks it made for reuse, resident). The thread
// starts with the asynchronous signals blocked (the host's own handlers run
// on its own threads); fault signals stay deliverable.
int plat_thread_start(plat_thread* t, void* (*fn)(void*), void* arg);
void plat_thread_join(plat_thread t);
// Names the calling thread for ps, top -H, debuggers and /proc (at most 15
// bytes are kept); a refusal is ignored.
void plat_thread_name(const char* name);
// Blocks SIGPIPE for the calling thread, so a write to a peer that has gone
// fails with EPIPE whatever the process-wide disposition; returns whether
// it was blocked already.
int plat_sigpipe_block();
// Consumes any SIGPIPE pending for the thread, then unblocks it unless it
// was blocked before.
void plat_sigpipe_unblock(int was_blocked);
void plat_mutex_init(plat_mutex* m);  // recursive
void plat_lock(plat_mutex* m);
void plat_unlock(plat_mutex* m);
void plat_cond_init(plat_cond* c);
void plat_cond_signal(plat_cond* c);
int64_t plat_monotonic_ms();  // monotonic clock
// Waits on c with m locked once, until signalled (or woken spuriously) or
// until the monotonic time deadline_ms; -1 once the deadline has passed.
int plat_cond_wait_until(plat_cond* c, plat_mutex* m, int64_t deadline_ms);

// Scoped lock over a plat_mutex.
class plat_guard {
 public:
  explicit plat_guard(plat_mutex* m) : m_(m) { plat_lock(m_); }
  ~plat_guard() { plat_unlock(m_); }
  plat_guard(const plat_guard&) = delete;
  plat_guard& operator=(const plat_guard&) = delete;

 private:
  plat_mutex* m_;
};

// ---- files and directories ----
int plat_stat(const char* path, plat_stat_t* st, int follow);  // 0/-1, *st zeroed first
char* plat_realpath(const char* path);  // heap, caller frees; null if unresolvable
plat_dir* plat_opendir(const char* path);
// Opens the folder at the canonical path canon and keeps it only when the
// opened folder still is canon (no link swapped in on the way); else null.
plat_dir* plat_opendir_exact(const char* canon);
// The folder name inside the open folder d, never through a link (openat
// with O_NOFOLLOW): one swapped in for the entry after it was read fails.
plat_dir* plat_opendir_at(plat_dir* d, const char* name);
const char* plat_readdir(plat_dir* d);  // skips "." and ".."; valid until next call
// The entry's own kind as the directory reports it: a link is LINK, not
// what it points to; UNKNOWN when the file system does not say.
enum plat_dtype { PLAT_DT_UNKNOWN, PLAT_DT_FILE, PLAT_DT_DIR, PLAT_DT_LINK, PLAT_DT_OTHER };
// plat_readdir that also gives the entry's kind in *type.
const char* plat_readdir_type(plat_dir* d, int* type);
// Status of an entry of an open folder, links followed, without walking the
// folder's path again (fstatat). 0/-1; is_link says whether the entry
// itself is a link.
int plat_stat_at(plat_dir* d, const char* name, plat_stat_t* st);
// Test switch: plat_readdir_type reports every entry as UNKNOWN, so that
// callers take the status of each one.
void plat_dir_types_off(int on);
void plat_closedir(plat_dir* d);
// O_RDONLY|O_NOCTTY|O_CLOEXEC|O_NONBLOCK, then fstat: null unless the
// opened object is a regular file.
plat_file* plat_fopen_read(const char* path);
int64_t plat_fsize(const plat_file* f);      // size from the fstat at opening
int64_t plat_fsize_now(const plat_file* f);  // fstat now; -1 on failure
long long plat_fread_at(plat_file* f, int64_t off, void* buf, size_t n);  // pread
void plat_fclose(plat_file* f);
int plat_file_fd(const plat_file* f);
// The path the kernel holds for an open file (/proc/self/fd/N) as a heap
// string, or null.
char* plat_fd_path(const plat_file* f);
// Without /proc: path canonicalised again, kept only when it is the very
// file open on f (same device and inode). Heap string or null.
char* plat_fd_confirm(const plat_file* f, const char* path);
// Where f really lies: plat_fd_path, else plat_fd_confirm of path.
char* plat_opened_path(const plat_file* f, const char* path);
// Test switch: 0 makes the /proc read-back unavailable, as where /proc is
// not mounted.
void plat_fd_readback_set(int on);
// sendfile of up to n bytes at *off from f to s; *off advances by what was
// sent. Returns the bytes sent (>0), 0 at end of file, PLAT_AGAIN when a
// non-blocking socket has no room (poll and retry), PLAT_PAST_END when *off
// lies beyond what the file system can hold, -1 on failure (the kernel
// refuses this file or socket, or the connection broke).
constexpr long PLAT_AGAIN = -2;
constexpr long PLAT_PAST_END = -3;
long plat_sendfile(sock_t s, plat_file* f, int64_t* off, size_t n);

// Owners that close a folder or a file at the end of a scope.
struct plat_dir_closer {
  void operator()(plat_dir* d) const { plat_closedir(d); }
};
using plat_dir_ptr = std::unique_ptr<plat_dir, plat_dir_closer>;
struct plat_file_closer {
  void operator()(plat_file* f) const { plat_fclose(f); }
};
using plat_file_ptr = std::unique_ptr<plat_file, plat_file_closer>;

// ---- pure path tests ----
int plat_path_under(const char* path, const char* root);
int plat_is_absolute(const char* path);
