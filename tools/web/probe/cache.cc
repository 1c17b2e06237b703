/*
 * Keeps probe results on disk, one file per key, and drops the least recently used when they
 * outgrow max_. A file is the magic followed by four length-prefixed parts: the key, the JSON and
 * two posters; put writes them and get reads them in that same order. The modification time serves
 * as the time of last use: get renews it and trim sorts by it. mu_ is held for the whole of get
 * and put, trim included.
 */
#include "web/probe/cache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "web/probe/probe_wire.h"

namespace {

constexpr char kMagic[4] = {'D', '3', 'P', '1'};
// No part of an entry is larger than a poster.
constexpr uint32_t kPartMax = kProbePosterMax;

// The result names the file, so changing either constant makes existing entries unreachable under
// their keys. Two keys may share a hash, which is why the key is stored inside too.
uint64_t fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

void put_part(std::string* out, const std::string& s) {
  probe_put_u32(out, static_cast<uint32_t>(s.size()));
  *out += s;
}

// Needs *at <= in.size(), or the subtraction wraps. Comparing what remains avoids overflow: with
// 10 bytes and *at 4, a length of 5 leaves 2 bytes and fails.
bool get_part(const std::string& in, size_t* at, std::string* out) {
  if (in.size() - *at < 4) return false;
  uint32_t n = probe_get_u32(reinterpret_cast<const unsigned char*>(in.data() + *at));
  *at += 4;
  if (n > kPartMax || in.size() - *at < n) return false;
  out->assign(in, *at, n);
  *at += n;
  return true;
}

bool mkdirs(const std::string& path) {
  // Makes each prefix in turn: for /a/b first /a, then /a/b. A directory that exists already is no
  // error.
  for (size_t i = 1; i <= path.size(); i++) {
    if (i < path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

std::string probe_cache_dir() {
  const char* xdg = getenv("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME is passed over in favour of HOME.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/dova3s/probe";
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/dova3s/probe";
  return "";
}

std::string probe_cache::path_of(const std::string& key) const {
  char name[32];
  snprintf(name, sizeof name, "/%016llx.probe", static_cast<unsigned long long>(fnv1a(key)));
  return dir_ + name;
}

bool probe_cache::get(const std::string& key, probe_entry* out) {
  if (dir_.empty()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  std::string path = path_of(key);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string in;
  char buf[64 << 10];
  ssize_t n;
  // The size test bounds the memory an oversized file can take.
  while ((n = read(fd, buf, sizeof buf)) > 0 && in.size() < 4 * kPartMax)
    in.append(buf, static_cast<size_t>(n));
  // Used now: the last to go when the cache is trimmed.
  futimens(fd, nullptr);
  close(fd);
  size_t at = sizeof kMagic;
  std::string stored;
  probe_entry e;
  // Another key of the same hash, or a damaged file: not this entry.
  if (in.compare(0, sizeof kMagic, kMagic, sizeof kMagic) != 0 || !get_part(in, &at, &stored) ||
      stored != key || !get_part(in, &at, &e.json) || !get_part(in, &at, &e.poster320) ||
      !get_part(in, &at, &e.poster160))
    return false;
  *out = std::move(e);
  return true;
}

void probe_cache::put(const std::string& key, const probe_entry& e) {
  if (dir_.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  // made_ is set only after success, so a failed mkdirs is tried again at the next put.
  if (!made_ && !mkdirs(dir_)) return;
  made_ = true;
  std::string body(kMagic, sizeof kMagic);
  put_part(&body, key);
  put_part(&body, e.json);
  put_part(&body, e.poster320);
  put_part(&body, e.poster160);
  // Whole or not at all: written aside, then renamed over.
  std::string path = path_of(key), tmp = path + ".new";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = probe_write(fd, body.data(), body.size());
  // close comes first in the expression so that it runs even after a failed write; its own error
  // also discards the file.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return;
  }
  trim();
}

// Runs with mu_ already held by put and must not lock it again.
void probe_cache::trim() {
  DIR* d = opendir(dir_.c_str());
  if (d == nullptr) return;
  struct item {
    struct timespec used;
    uint64_t bytes;
    std::string path;
  };
  std::vector<item> items;
  uint64_t total = 0;
  while (dirent* de = readdir(d)) {
    std::string name = de->d_name;
    // The length test keeps size() - 6 from wrapping; unfinished .probe.new files do not match.
    if (name.size() < 7 || name.compare(name.size() - 6, 6, ".probe") != 0) continue;
    std::string path = dir_ + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    items.push_back({st.st_mtim, static_cast<uint64_t>(st.st_size), path});
    total += static_cast<uint64_t>(st.st_size);
  }
  closedir(d);
  if (total <= max_) return;
  std::sort(items.begin(), items.end(), [](const item& a, const item& b) {
    return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec
                                          : a.used.tv_nsec < b.used.tv_nsec;
  });
  // Down to nine tenths, so that the next few entries do not trim again.
  for (const item& it : items) {
    // With max_ at 1000, removal goes on until total is 900 or less.
    if (total <= max_ / 10 * 9) break;
    // A file that cannot be removed stays in total, so the next oldest goes instead.
    if (unlink(it.path.c_str()) == 0) total -= it.bytes;
  }
}
