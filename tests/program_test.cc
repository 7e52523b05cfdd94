// Unit tests of what the programs and the command agree on: the pauses
// before each phase and the length of a run, against the documented
// schedule.

#include "program.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace filerate {
namespace {

TEST(PausesBefore, FollowTheDocumentedSchedule) {
  // write: 2 and 1; read: seconds/4 + 2 and seconds/4 + 1; copy:
  // seconds/4 + 2 and seconds/8 + 1, in integer division.
  struct Case {
    int seconds;
    Pauses write, read, copy;
  } cases[] = {
      {1, {2, 1}, {2, 1}, {2, 1}},
      {3, {2, 1}, {2, 1}, {2, 1}},
      {4, {2, 1}, {3, 2}, {3, 1}},
      {5, {2, 1}, {3, 2}, {3, 1}},
      {7, {2, 1}, {3, 2}, {3, 1}},
      {8, {2, 1}, {4, 3}, {4, 2}},
      {10, {2, 1}, {4, 3}, {4, 2}},
      {16, {2, 1}, {6, 5}, {6, 3}},
      {1073741823, {2, 1}, {268435457, 268435456}, {268435457, 134217728}},
  };
  for (const auto& c : cases) {
    const Pauses w = pauses_before(Phase::write, c.seconds);
    const Pauses r = pauses_before(Phase::read, c.seconds);
    const Pauses k = pauses_before(Phase::copy, c.seconds);
    EXPECT_EQ(w.first, c.write.first) << c.seconds << " s";
    EXPECT_EQ(w.second, c.write.second) << c.seconds << " s";
    EXPECT_EQ(r.first, c.read.first) << c.seconds << " s";
    EXPECT_EQ(r.second, c.read.second) << c.seconds << " s";
    EXPECT_EQ(k.first, c.copy.first) << c.seconds << " s";
    EXPECT_EQ(k.second, c.copy.second) << c.seconds << " s";
  }
}

TEST(PlannedSeconds, AddsThePausesAndPhases) {
  struct Case {
    int block_bytes, seconds;
    std::int64_t total;
  } cases[] = {
      {256, 10, 46},
      {4096, 10, 30},
      {256, 1, 12},
      {4096, 1, 8},
      {256, 5, 27},
      {4096, 5, 18},
      {256, 1073741823, 4160749570},
      {4096, 1073741823, 2684354562},
      {512, 10, 0},  // no such program
  };
  for (const auto& c : cases)
    EXPECT_EQ(planned_seconds(c.block_bytes, c.seconds), c.total)
        << c.block_bytes << " bytes, " << c.seconds << " s";
}

}  // namespace
}  // namespace filerate
