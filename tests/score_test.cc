// Unit tests of the accounting: the credit of a transfer and the rate.

#include "score.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace filerate {
namespace {

TEST(PartialCredit, RoundsToNearestUnitHalvesUp) {
  struct Case {
    std::int64_t bytes;
    std::uint64_t units;
  } cases[] = {{0, 0},   {127, 0}, {128, 1},   {255, 1},
               {383, 1}, {384, 2}, {4095, 16}, {-1, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(partial_credit(c.bytes), c.units) << c.bytes << " bytes";
}

TEST(PhaseRate, DividesByFourTimesNominalSeconds) {
  EXPECT_EQ(phase_rate(5000, 10), 125u);
  EXPECT_EQ(phase_rate(39, 10), 0u);
  EXPECT_EQ(phase_rate(4 * 7 - 1, 7), 0u);
  EXPECT_EQ(phase_rate(4 * 7, 7), 1u);
  // A long run at page-cache speed counts past 2^32 units.
  EXPECT_EQ(phase_rate(std::uint64_t{1} << 40, 1), std::uint64_t{1} << 38);
  EXPECT_EQ(phase_rate(std::uint64_t{1} << 40, 1073741823), 256u);
}

TEST(CopyCredit, WeighsInterruptedBlockByRates) {
  struct Case {
    std::int64_t written;  // -1: the write moved nothing
    std::uint64_t w, r, units;
  } cases[] = {
      {-1, 1000, 1000, 0},  // equal rates: half a block rounds down
      {-1, 3, 1, 1},        // reads take three quarters of the time
      {-1, 1, 3, 0},
      {128, 1, 1, 1},  // 128 written plus 64 of the read share
      {-1, 0, 0, 0},   // no rates: no share, no division by zero
      {200, 0, 0, 0},
      {-1, 0xffffffffu, 1, 1},  // rates near 2^32 cannot overflow
      {-1, 0xffffffffu, 0xfffffffeu, 0},
      {-1, std::uint64_t{1} << 40, 1, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(copy_write_credit(c.written, 256, c.w, c.r), c.units)
        << "m=" << c.written << " W=" << c.w << " R=" << c.r;
}

TEST(CopyCredit, InterruptedReadEarnsNothing) {
  for (std::uint64_t w : {0u, 1u, 3u, 1000u, 0xffffffffu})
    for (std::uint64_t r : {0u, 1u, 1000u})
      EXPECT_EQ(copy_read_credit(0, w, r), 0u) << "W=" << w << " R=" << r;
  // A read cut short after some data would earn its read share.
  EXPECT_EQ(copy_read_credit(256, 3, 1), 1u);
}

}  // namespace
}  // namespace filerate
