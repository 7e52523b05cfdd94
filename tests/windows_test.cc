// The arithmetic of phase windows against hand-made windows and exchanges:
// overlap, coordinated rate, overrun and clock offset.
#include "windows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace filerate {
namespace {

struct WindowCase {
  const char* what;
  std::vector<Participant> all;
  double overlap, coordinated, summed;
};

// The coordinated rate is all that was moved over the span from the first start to the last end;
// the overlap is the time common to all over the phase length. Shifted by half a phase, 5 of 10 s
// are common and 2000 Kbytes take 15 s.
TEST(Windows, OverlapAndCoordinatedRate) {
  // Phases of 10 s: each participant moves rate x 10 Kbytes.
  const WindowCase cases[] = {
      {"coinciding",
       {{{0, 10}, 100}, {{0, 10}, 200}, {{0, 10}, 300}},
       1,
       600,
       600},
      {"shifted by half a phase",
       {{{0, 10}, 100}, {{5, 15}, 100}},
       0.5,
       2000.0 / 15,
       200},
      {"disjoint", {{{0, 10}, 100}, {{20, 30}, 100}}, 0, 2000.0 / 30, 200},
      {"one participant", {{{1e9, 1e9 + 10}, 250}}, 1, 250, 250},
      {"a tenth apart, on epoch seconds",
       {{{1.8e9, 1.8e9 + 10}, 100}, {{1.8e9 + 0.1, 1.8e9 + 10.1}, 100}},
       0.99,
       2000.0 / 10.1,
       200},
  };
  for (const WindowCase& c : cases) {
    const Simultaneity s = simultaneity(c.all, 10);
    EXPECT_EQ(s.participants, static_cast<int>(c.all.size())) << c.what;
    // Near 1.8e9 neighbouring doubles lie about 2.4e-7 apart, so a start 0.1 s later is not exact;
    // these tolerances leave room for that.
    EXPECT_NEAR(s.overlap, c.overlap, 1e-6) << c.what;
    EXPECT_NEAR(s.coordinated, c.coordinated, 1e-4) << c.what;
    EXPECT_NEAR(s.summed, c.summed, 1e-9) << c.what;
  }
  const Simultaneity none = simultaneity({}, 10);
  EXPECT_EQ(none.participants, 0);
  EXPECT_EQ(none.coordinated, 0);
}

TEST(Windows, PhaseWindowEndsAtTheSampleLine) {
  const Window w = phase_window(1000.5, 10);
  EXPECT_EQ(w.start, 990.5);
  EXPECT_EQ(w.end, 1000.5);
}

// The pauses and the phase come off the time between the readings: 113.8 - 100 - 3 - 10 leaves
// 0.8. The 3 s stay the same for a phase of 1 s.
TEST(Windows, OverrunBoundOfTheWritePhase) {
  // The write phase of 10 s follows pauses of 2 and 1 s.
  EXPECT_NEAR(overrun_bound(100, 113.8, 10), 0.8, 1e-9);
  EXPECT_NEAR(overrun_bound(100, 113.0, 10), 0, 1e-9);
  // Pauses skipped, or a clock read early: never below 0.
  EXPECT_EQ(overrun_bound(100, 101, 10), 0);
  EXPECT_NEAR(overrun_bound(0, 4.5, 1), 0.5, 1e-9);
}

// The other clock counts as read halfway through the exchange, which errs by at most half the
// round trip, so the shortest trip decides. Of 0.2, 0.01 and 0.5 s the second wins: 16.0 - 11.005.
// A trip of -1 s must be dropped, or it would win.
TEST(Windows, ClockOffsetFromTheShortestRoundTrip) {
  struct Case {
    const char* what;
    std::vector<PingPong> pings;
    double offset, round_trip;
  };
  const Case cases[] = {
      {"one exchange", {{10, 15.6, 10.2}}, 15.6 - 10.1, 0.2},
      {"the shortest of three",
       {{10, 15.6, 10.2}, {11, 16.0, 11.01}, {12, 17.5, 12.5}},
       16.0 - 11.005,
       0.01},
      {"a clock behind",
       {{100, 40, 100.002}, {101, 41.5, 101.1}},
       -60.001,
       0.002},
      {"a trip backwards is no exchange",
       {{10, 0, 9}, {20, 25, 20.5}},
       4.75,
       0.5},
  };
  for (const Case& c : cases) {
    const auto got = clock_offset(c.pings);
    ASSERT_TRUE(got) << c.what;
    EXPECT_NEAR(got->offset, c.offset, 1e-9) << c.what;
    EXPECT_NEAR(got->round_trip, c.round_trip, 1e-9) << c.what;
  }
  EXPECT_FALSE(clock_offset({}));
  EXPECT_FALSE(clock_offset({{10, 5, 9}}));
}

}  // namespace
}  // namespace filerate
