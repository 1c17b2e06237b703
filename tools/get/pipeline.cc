#include "pipeline.h"

#include <algorithm>
#include <cmath>

pipeline_depth::pipeline_depth(uint32_t block, int64_t rtt_us)
    : block_(block == 0 ? 1 : block), rtt_us_(rtt_us < 1 ? 1 : rtt_us) {}

void pipeline_depth::received(uint32_t n, int64_t now_us) {
  // The first block only starts the clock: its time includes the request.
  // An average over the whole download: blocks already waiting in the
  // socket come in at once and would make a short sample wild.
  if (first_us_ == 0) {
    first_us_ = now_us;
    return;
  }
  bytes_ += n;
  if (now_us <= first_us_) return;
  const double rate = static_cast<double>(bytes_) / static_cast<double>(now_us - first_us_);
  // The rate seen is capped by the depth itself (depth blocks per round
  // trip), so twice the product lets the depth double until the wire, not
  // the pipeline, sets the pace.
  const double want = std::ceil(2 * rate * static_cast<double>(rtt_us_) / block_) + 1;
  const double most = static_cast<double>(std::max<uint64_t>(2, kMaxBytes / block_));
  depth_ = static_cast<int>(std::clamp(want, 2.0, most));
}
