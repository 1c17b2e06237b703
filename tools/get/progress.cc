/*
 * Draws one status line and works out its rate and time left. Each update that passes the 250 ms
 * gate puts a time and a byte count into a ring of samples, and draw takes the rate from the
 * newest and the oldest of them. finish has to come before other messages on the terminal.
 */
#include "progress.h"

#include <time.h>

int64_t now_ms() {
  // The monotonic clock does not jump when the date is set; its values are good only for
  // differences.
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::string human_bytes(uint64_t n) {
  char b[32];
  if (n < 1024) {
    snprintf(b, sizeof b, "%llu B", static_cast<unsigned long long>(n));
    return b;
  }
  const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  // 1536000 becomes 1500 KiB, then 1.46 MiB; the index stops at PiB.
  double v = static_cast<double>(n) / 1024;
  int u = 0;
  while (v >= 1024 && u < 4) v /= 1024, ++u;
  snprintf(b, sizeof b, v < 10 ? "%.2f %s" : v < 100 ? "%.1f %s" : "%.0f %s", v, units[u]);
  return b;
}

std::string clock_text(int64_t s) {
  char b[32];
  if (s >= 3600)
    snprintf(b, sizeof b, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
             static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  else
    snprintf(b, sizeof b, "%lld:%02lld", static_cast<long long>(s / 60),
             static_cast<long long>(s % 60));
  return b;
}

progress_line::progress_line(bool shown, uint64_t start, uint64_t total)
    : shown_(shown), start_(start), total_(total), t0_(now_ms()) {
  // Starting the ring at start keeps resumed bytes out of the rate.
  st_[0] = t0_;
  sb_[0] = start;
  count_ = 1;
}

void progress_line::update(uint64_t done) {
  if (!shown_) return;
  int64_t now = now_ms();
  if (drawn_ && now - last_draw_ < 250 && done < total_) return;  // a few redraws a second
  // One sample every quarter second or so; the oldest drops out.
  head_ = (head_ + 1) % kSamples;
  st_[head_] = now;
  sb_[head_] = done;
  if (count_ < kSamples) ++count_;
  draw(done, now);
}

void progress_line::draw(uint64_t done, int64_t now) {
  // With head_ 2 and count_ 3 this is slot 0; once the ring is full it is slot 3, the next to be
  // overwritten.
  int oldest = (head_ - count_ + 1 + kSamples) % kSamples;
  double secs = (st_[head_] - st_[oldest]) / 1000.0;
  // The difference is unsigned, so done must not fall between calls.
  double rate = secs > 0 ? (sb_[head_] - sb_[oldest]) / secs : 0;
  std::string line = human_bytes(done) + " / " + human_bytes(total_);
  char b[96];
  int pct = total_ > 0 ? static_cast<int>(done * 100 / total_) : 100;
  snprintf(b, sizeof b, "  %3d%%", pct);
  line += b;
  if (rate > 0) {
    line += "  " + human_bytes(static_cast<uint64_t>(rate)) + "/s";
    if (done < total_)
      line += "  " + clock_text(static_cast<int64_t>((total_ - done) / rate + 0.5)) + " left";
    else
      line += "  " + clock_text((now - t0_) / 1000) + " spent";
  }
  // Pad over what a longer earlier line left behind.
  fprintf(stderr, "\r%-72s", line.c_str());
  fflush(stderr);
  drawn_ = true;
  last_draw_ = now;
}

void progress_line::finish() {
  if (!shown_ || !drawn_) return;
  fprintf(stderr, "\r%-72s\r", "");
  fflush(stderr);
}
