/*
 * Pins the benchmark's pure helpers. It checks which context sizes the ladder samples for a
 * model's native size, how speed and full-GPU placement are judged, and the fixed lengths of the
 * prompts.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "bench/bench.hpp"

namespace kelvane::bench {
namespace {

TEST(ContextLadder, CapsAtTheNativeSizeAndAppendsIt) {
  struct Row {
    std::uint32_t native;
    std::vector<std::uint32_t> want;
  };
  const std::vector<std::uint32_t> six = {2048, 8192, 16384, 32768, 65536, 131072};
  auto six_and = [&](std::uint32_t n) {
    auto v = six;
    v.push_back(n);
    return v;
  };
  // A rung above native is dropped, and native is appended unless it already is a rung. So 4096
  // gives {2048, 4096}, while 2048 and 131072 add nothing.
  const Row rows[] = {
      {0, {}},
      {1000, {1000}},
      {2048, {2048}},
      {4096, {2048, 4096}},
      {8192, {2048, 8192}},
      {32768, {2048, 8192, 16384, 32768}},
      {40960, {2048, 8192, 16384, 32768, 40960}},
      {131072, six},
      {262144, six_and(262144)},
      {4294967295u, six_and(4294967295u)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.native);
    EXPECT_EQ(context_ladder(row.native), row.want);
  }
  // Unlike context_ladder, this keeps only the rungs under 40960 and does not append 40960 itself.
  EXPECT_EQ(ladder_up_to_native(40960), (std::vector<std::uint32_t>{2048, 8192, 16384, 32768}));
}

TEST(Measuring, SpeedAndThreshold) {
  EXPECT_EQ(tokens_per_second(48, 0), 0.0);
  // The duration is in nanoseconds: 48 tokens over 1'200'000'000 ns (1.2 s) give 40 per second,
  // and a zero duration gives 0.
  EXPECT_DOUBLE_EQ(tokens_per_second(48, 1'200'000'000), 40.0);
  EXPECT_TRUE(fully_on_gpu(0.99));
  // The cut-off 0.99 is inclusive. NaN fails every comparison, so it reads as not on the GPU.
  EXPECT_FALSE(fully_on_gpu(0.989));
  EXPECT_FALSE(fully_on_gpu(std::nan("")));
}

TEST(Prompts, HaveTheirFixedSizes) {
  EXPECT_EQ(GEN_PROMPT.size(), 30u);
  EXPECT_EQ(PREFILL_SENTENCE.size(), 61u);
  const std::string p = prefill_prompt();
  EXPECT_EQ(p.size(), 19520u);
  EXPECT_EQ(p.back(), ' ');
}

}  // namespace
}  // namespace kelvane::bench
