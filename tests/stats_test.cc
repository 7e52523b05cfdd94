// The statistics of repeated runs against values worked by hand.
#include "stats.h"

#include <gtest/gtest.h>

namespace filerate {
namespace {

TEST(Stats, MedianOfOddAndEvenCounts) {
  EXPECT_EQ(median({}), 0);
  EXPECT_EQ(median({7}), 7);
  EXPECT_EQ(median({3, 1, 2}), 2);
  EXPECT_EQ(median({4, 1, 3, 2}), 2.5);
  EXPECT_EQ(median({5, 5, 1, 9}), 5);
}

TEST(Stats, CoefficientOfVariation) {
  EXPECT_EQ(coefficient_of_variation({}), 0);
  EXPECT_EQ(coefficient_of_variation({100}), 0);
  EXPECT_EQ(coefficient_of_variation({100, 100, 100}), 0);
  EXPECT_EQ(coefficient_of_variation({0, 0}), 0);
  // Mean 100, sample standard deviation 10.
  EXPECT_NEAR(coefficient_of_variation({90, 100, 110}), 0.10, 1e-12);
  EXPECT_NEAR(coefficient_of_variation({1, 3}), 1.41421356 / 2, 1e-8);
}

}  // namespace
}  // namespace filerate
