/*
 * Builds a temporary tree of shared media and private canary files, registers two roots in it, and
 * supplies the checks the fuzz targets run on the library. LLVMFuzzerInitialize must come first,
 * because it fills the base path, root list and canary set that the other functions read. Leaks
 * are caught twice: the pread and sendfile wrappers abort when a canary is the source, and
 * fuzz_has_canary searches produced text. fuzz_set_input has to precede that search for each
 * input, since needles found in the input are excused.
 */
#include "fixture.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "dova3s/dova3s.h"

namespace {

std::string s_base;
std::vector<std::pair<std::string, bool>> s_roots;  // canonical path, is a folder
// Device and inode identify a canary whichever path or link it was opened through.
std::set<std::pair<dev_t, ino_t>> s_canaries;
std::map<std::string, std::string> s_paths;

void die(const char* what) {
  fprintf(stderr, "fuzz fixture: %s: %s\n", what, strerror(errno));
  abort();
}

void put(const std::string& rel, const std::string& content) {
  std::string p = s_base + "/" + rel;
  // Starts past the base, which already exists, and makes each parent in turn: share, then
  // share/Movies. A failed mkdir is ignored because the folder often exists already; a parent
  // really missing makes fopen fail below.
  for (size_t i = s_base.size() + 1; (i = p.find('/', i)) != std::string::npos; ++i)
    mkdir(p.substr(0, i).c_str(), 0755);
  FILE* f = fopen(p.c_str(), "wb");
  if (f == nullptr) die(p.c_str());
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

void canary(const std::string& rel) {
  // The marker must open the file, because the Base64 needle matches only when encoding starts at
  // its first byte.
  put(rel, "ZCANARY " + rel + " must never leave the host\n");
  struct stat st;
  if (stat((s_base + "/" + rel).c_str(), &st) != 0) die(rel.c_str());
  s_canaries.insert({st.st_dev, st.st_ino});
}

void link_to(const std::string& rel, const std::string& target) {
  if (symlink(target.c_str(), (s_base + "/" + rel).c_str()) != 0) die(rel.c_str());
}

bool is_canary_fd(int fd) {
  struct stat st;
  // A descriptor that fstat rejects counts as no canary, so the real call gets to report the
  // error.
  return fstat(fd, &st) == 0 && s_canaries.count({st.st_dev, st.st_ino}) > 0;
}

}  // namespace

// Reads of the library pass through here (linked with --wrap): reading a
// canary at all is the fault, whatever happens to the bytes afterwards.
extern "C" ssize_t __real_pread(int fd, void* buf, size_t n, off_t off);
extern "C" ssize_t __wrap_pread(int fd, void* buf, size_t n, off_t off) {
  if (is_canary_fd(fd)) {
    fprintf(stderr, "canary file read by pread\n");
    abort();
  }
  return __real_pread(fd, buf, n, off);
}
extern "C" ssize_t __real_sendfile(int out, int in, off_t* off, size_t n);
extern "C" ssize_t __wrap_sendfile(int out, int in, off_t* off, size_t n) {
  if (is_canary_fd(in)) {
    fprintf(stderr, "canary file read by sendfile\n");
    abort();
  }
  return __real_sendfile(out, in, off, n);
}

static int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  (void)remove(path);
  return 0;
}

// A run that ends normally takes its tree with it; a crash leaves it to look at.
static void remove_fixture() {
  // Depth first empties each folder before removing it; FTW_PHYS removes links such as link_in
  // themselves instead of following them.
  if (!s_base.empty()) (void)nftw(s_base.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!s_base.empty()) return 0;
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/dova3s-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
  // Root checks compare against realpath results by prefix, so the base must be canonical too,
  // even where /tmp is a link.
  char* canon = realpath(tmpl, nullptr);
  s_base = canon;
  free(canon);
  atexit(remove_fixture);

  put("share/Movies/Film.mkv", std::string(3000, 'v'));
  put("share/Movies/Film.srt", "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
  put("share/Movies/Film.en.ass", "[Script Info]\n");
  put("share/Movies/Song.mp3", "ID3");
  put("share/Movies/.hidden.mkv", "h");
  put("share/Movies/2019/Clip.mp4", "clip");
  put("share/Movies/2019/Clip.srt", "clip sub");
  put("share/Movies/caf\xc3\xa9.mkv", "utf8");
  // The same name in Latin-1: a lone 0xE9 byte here is not valid UTF-8.
  put("share/Movies/caf\xe9.mkv", "latin1");
  link_to("share/Movies/link_in", "2019");
  link_to("share/Movies/Film.link.srt", "Film.srt");
  link_to("share/Movies/link_out", "../../outside");
  link_to("share/Movies/Film.out.srt", "../../outside/zcanary.srt");
  put("dl/film.mp4", std::string(1000, 'f'));
  put("dl/film.srt", "single sub");
  canary("share/zcanary-private.txt");
  canary("share/zcanary-keys.json");
  canary("dl/zcanary-notes.txt");
  canary("dl/zcanary-other.srt");  // beside the file root, without its stem
  canary("outside/zcanary.srt");
  canary("outside/zcanary.mkv");
  canary("outside/sub/zcanary.txt");
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here.
  mkfifo((s_base + "/share/Movies/Film.fifo.srt").c_str(), 0600);

  for (const char* r : {"share/Movies", "dl/film.mp4"}) {
    std::string p = s_base + "/" + r;
    if (dova3s_add_root(p.c_str()) < 0) die(r);
    char* real = realpath(p.c_str(), nullptr);
    struct stat st;
    stat(real, &st);
    s_roots.push_back({real, S_ISDIR(st.st_mode)});
    free(real);
  }
  // Must stay well below the 5 s of silence after which conn_fuzz aborts.
  dova3s_config("idle_timeout_ms", "1000");
  dova3s_config("read_timeout_ms", "1000");
  dova3s_config("max_read", "65536");
  dova3s_config("max_string", "16384");
  dova3s_config("sub_max_bytes", "4096");
  return 0;
}

const std::string& fuzz_root(const char* rel) {
  auto it = s_paths.find(rel);
  // Map nodes do not move, so a returned reference stays valid while later calls add other paths.
  if (it == s_paths.end()) it = s_paths.emplace(rel, s_base + "/" + rel).first;
  return it->second;
}

bool fuzz_inside_a_root(const char* path) {
  char* real = realpath(path, nullptr);
  if (real == nullptr) return false;  // gone: nothing could be opened through it
  bool in = false;
  for (const auto& r : s_roots) {
    size_t n = r.first.size();
    // A folder root matches itself or a path continuing with a slash: share/Movies/2019 is inside,
    // a sibling share/Movies2 is not.
    if (r.second ? (strncmp(real, r.first.c_str(), n) == 0 && (real[n] == 0 || real[n] == '/'))
                 : r.first == real)
      in = true;
  }
  free(real);
  return in;
}

namespace {
// Borrowed, not copied: the input must outlive every fuzz_has_canary call made for it.
const void* s_in = nullptr;
size_t s_in_n = 0;
}  // namespace

void fuzz_set_input(const void* p, size_t n) {
  s_in = p;
  s_in_n = n;
}

bool fuzz_has_canary(const char* p, size_t n) {
  // "ZCANAR" as Base64 at the start of a file: the subtitle documents
  // always encode whole files from their first byte. No JSON escape ends
  // in 'z', so an escaped echo of the input cannot spell a needle.
  for (const char* needle : {"ZCANARY", "WkNBTkFS", "zcanary"}) {
    size_t k = strlen(needle);
    if (memmem(p, n, needle, k) != nullptr &&
        (s_in == nullptr || memmem(s_in, s_in_n, needle, k) == nullptr))
      return true;
  }
  return false;
}

// The count includes the dot entries and the descriptor opendir itself holds, so only differences
// between two calls mean anything; -1 means it could not count.
int fuzz_open_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}
