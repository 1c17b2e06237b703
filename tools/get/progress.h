// The progress line of a download, as people know it from curl and wget:
// on standard error, redrawn in place, only when that is a terminal.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

class progress_line {
 public:
  // shown: false draws nothing (not a terminal, or -s).
  progress_line(bool shown, uint64_t start, uint64_t total);
  // Bytes done so far (including those a resume started from).
  void update(uint64_t done);
  // Clears the line, so that a message after it starts on a clean line.
  void finish();

 private:
  void draw(uint64_t done, int64_t now);
  bool shown_;
  uint64_t start_, total_;
  int64_t t0_, last_draw_ = 0;
  // A ring of recent samples: the rate is averaged over the last few seconds.
  static constexpr int kSamples = 16;
  int64_t st_[kSamples];
  uint64_t sb_[kSamples];
  int head_ = 0, count_ = 0;
  bool drawn_ = false;
};

// 1536 -> "1.5 KiB"; exact below 1 KiB.
std::string human_bytes(uint64_t n);
// 3725 -> "1:02:05"; 65 -> "1:05".
std::string clock_text(int64_t seconds);
int64_t now_ms();
