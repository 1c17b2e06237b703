// The download's pipeline depth from the round trip and the rate it sees.
#include <gtest/gtest.h>

#include "get/pipeline.h"

namespace {

// Blocks arriving evenly at `mib_s`, after a round trip of rtt_us.
int depth_after(uint32_t block, int64_t rtt_us, double mib_s, int blocks) {
  pipeline_depth d(block, rtt_us);
  const double us_per_block = block / (mib_s * 1048576.0 / 1e6);
  for (int i = 0; i < blocks; ++i)
    d.received(block, 1000000 + static_cast<int64_t>(i * us_per_block));
  return d.depth();
}

TEST(GetPipeline, CoversTwiceTheBandwidthDelayProduct) {
  constexpr uint32_t MiB = 1u << 20;
  struct Case {
    const char* wire;
    uint32_t block;
    int64_t rtt_us;
    double mib_s;
    int want;
  } cases[] = {
      {"loopback", MiB, 50, 1000, 2},
      {"4.4 ms, 110 MiB/s", MiB, 4400, 110, 2},
      {"20 ms, 110 MiB/s", MiB, 20000, 110, 6},
      {"20 ms, 110 MiB/s, small blocks", 64u << 10, 20000, 110, 72},
      {"a long fat wire: capped at 64 MiB asked", MiB, 200000, 1000, 64},
      {"a long fat wire, small blocks", 64u << 10, 200000, 1000, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(c.want, depth_after(c.block, c.rtt_us, c.mib_s, 50));
  }
}

TEST(GetPipeline, OneBlockSaysNothingAboutTheRate) {
  // Its time includes the request: two in flight until a second one came.
  EXPECT_EQ(2, depth_after(1u << 20, 20000, 110, 1));
  // Blocks that were waiting in the socket arrive at once; no division by zero.
  pipeline_depth d(1u << 20, 20000);
  for (int i = 0; i < 3; ++i) d.received(1u << 20, 5000);
  EXPECT_EQ(2, d.depth());
}

}  // namespace
