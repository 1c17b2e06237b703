// How many SeekReads a download keeps in flight: enough to cover twice the
// bandwidth-delay product measured on its connection, so that the wire
// never waits for a request, and no more than kMaxBytes asked at once.
#pragma once

#include <stdint.h>

#include "common/clock.h"

class pipeline_depth {
 public:
  static constexpr uint64_t kMaxBytes = 64u << 20;

  // rtt_us: one request's round trip on this connection (OpenFile and Size).
  pipeline_depth(uint32_t block, int64_t rtt_us);
  // A block of n bytes came in at now_us.
  void received(uint32_t n, int64_t now_us);
  int depth() const { return depth_; }

 private:
  const uint32_t block_;
  const int64_t rtt_us_;
  int64_t first_us_ = 0;
  uint64_t bytes_ = 0;  // since the first block
  int depth_ = 2;
};
