// The arithmetic of phase windows against hand-made windows and exchanges:
// overlap, coordinated rate, overrun, clock offset, and the rows and notes
// built from them.
#include "windows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simultaneity.h"

namespace filerate {
namespace {

struct WindowCase {
  const char* what;
  std::vector<Participant> all;
  double overlap, coordinated, summed;
};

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

TEST(Windows, OverrunBoundOfTheWritePhase) {
  // The write phase of 10 s follows pauses of 2 and 1 s.
  EXPECT_NEAR(overrun_bound(100, 113.8, 10), 0.8, 1e-9);
  EXPECT_NEAR(overrun_bound(100, 113.0, 10), 0, 1e-9);
  // Pauses skipped, or a clock read early: never below 0.
  EXPECT_EQ(overrun_bound(100, 101, 10), 0);
  EXPECT_NEAR(overrun_bound(0, 4.5, 1), 0.5, 1e-9);
}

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

Sample sample(const char* host, int rank, int run, int copy, double start,
              double rate) {
  Sample s{host, rank, "filerate-4096", "write", run, copy, rate, ""};
  s.window = phase_window(start + 10, 10);
  return s;
}

TEST(Rounds, RowsTakeTheirHostsWindowsAndTotalsAllOfThem) {
  // Host a's two copies coincide; host b's start half a phase later.  Two
  // runs alike.
  std::vector<Sample> samples;
  for (int run = 1; run <= 2; run++) {
    const double t = run * 100.0;
    samples.push_back(sample("a", 0, run, 1, t, 100));
    samples.push_back(sample("a", 0, run, 2, t, 100));
    samples.push_back(sample("b", 1, run, 1, t + 5, 100));
  }
  std::vector<Summary> rows(3);
  for (Summary& r : rows) r.program = "filerate-4096", r.phase = "write";
  rows[0].host = "a", rows[0].rank = 0;
  rows[1].host = "b", rows[1].rank = 1;
  add_simultaneity(&rows, samples, {}, 10);
  ASSERT_TRUE(rows[0].overlap && rows[1].overlap && rows[2].overlap);
  EXPECT_EQ(*rows[0].overlap, 1);
  EXPECT_EQ(*rows[0].coordinated, 200);
  EXPECT_EQ(*rows[1].overlap, 1);
  EXPECT_EQ(*rows[2].overlap, 0.5);
  EXPECT_NEAR(*rows[2].coordinated, 3000.0 / 15, 1e-9);

  const std::vector<RoundOverlap> rounds = round_overlaps(samples, {}, 10);
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_EQ(rounds[1].run, 2);
  EXPECT_EQ(rounds[1].at_once.participants, 3);
  EXPECT_EQ(rounds[1].at_once.overlap, 0.5);

  const std::vector<std::string> notes = window_notes(rows, samples, 10);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0],
            "filerate-4096 write: the phases ran at once for 50 % of their "
            "length: the total is not simultaneous");
}

// Run 1 coincides on both hosts; in run 2 host b starts half a phase
// late, and in run 3 host a starts half a phase late.  Which runs count
// is what the rounds say: a run the aggregate leaves out must not move
// the overlap or the coordinated rate either.
TEST(Rounds, OnlyRoundsThatRanInFullCount) {
  std::vector<Sample> samples;
  for (int run = 1; run <= 3; run++) {
    const double t = run * 100.0;
    samples.push_back(sample("a", 0, run, 1, t + (run == 3 ? 5 : 0), 100));
    samples.push_back(sample("b", 1, run, 1, t + (run == 2 ? 5 : 0), 100));
  }
  auto round = [](const char* host, int rank, int run, int contributed) {
    return Round{host, rank, "filerate-4096", "write", run, 2, contributed, ""};
  };
  const struct {
    const char* what;
    std::vector<Round> rounds;
    std::vector<int> runs;  // of the rounds of all hosts
    double total;           // their median overlap
    double b;               // host b's
  } cases[] = {
      {"no rounds kept: all", {}, {1, 2, 3}, 0.5, 1},
      {"all in full",
       {round("a", 0, 1, 2), round("b", 1, 1, 2), round("a", 0, 2, 2),
        round("b", 1, 2, 2), round("a", 0, 3, 2), round("b", 1, 3, 2)},
       {1, 2, 3},
       0.5,
       1},
      {"a copy of b failed in run 2",
       {round("a", 0, 1, 2), round("b", 1, 1, 2), round("a", 0, 2, 2),
        round("b", 1, 2, 1), round("a", 0, 3, 2), round("b", 1, 3, 2)},
       {1, 3},
       0.75,
       1},
      {"a stop cut run 2 short",
       {round("a", 0, 1, 2), round("b", 1, 1, 2), round("a", 0, 2, 2),
        [&] {
          Round r = round("b", 1, 2, 2);
          r.stopped = true;
          return r;
        }(),
        round("a", 0, 3, 2), round("b", 1, 3, 2)},
       {1, 3},
       0.75,
       1},
      {"b never ran run 3",
       {round("a", 0, 1, 2), round("b", 1, 1, 2), round("a", 0, 2, 2),
        round("b", 1, 2, 2), round("a", 0, 3, 2)},
       {1, 2},
       0.75,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Summary> rows(2);
    for (Summary& r : rows) r.program = "filerate-4096", r.phase = "write";
    rows[0].host = "b", rows[0].rank = 1;
    add_simultaneity(&rows, samples, c.rounds, 10);
    ASSERT_TRUE(rows[0].overlap && rows[1].overlap);
    EXPECT_EQ(*rows[0].overlap, c.b);
    EXPECT_EQ(*rows[1].overlap, c.total);
    std::vector<int> runs;
    for (const RoundOverlap& r : round_overlaps(samples, c.rounds, 10))
      runs.push_back(r.run);
    EXPECT_EQ(runs, c.runs);
  }
}

TEST(Rounds, SamplesWithoutWindowsGiveNoOverlapAndOverrunsAreSaid) {
  std::vector<Sample> samples = {
      {"a", 0, "filerate-256", "write", 1, 1, 100, ""}};
  std::vector<Summary> rows(1);
  rows[0].program = "filerate-256", rows[0].phase = "write";
  add_simultaneity(&rows, samples, {}, 10);
  EXPECT_FALSE(rows[0].overlap);
  EXPECT_TRUE(round_overlaps(samples, {}, 10).empty());

  samples[0].overrun = 0.5;  // 5 %: not yet said
  EXPECT_TRUE(window_notes(rows, samples, 10).empty());
  samples[0].overrun = 0.8;
  const std::vector<std::string> notes = window_notes(rows, samples, 10);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0],
            "filerate-256 write: the phase may have run on up to 8 % past "
            "its length (a bound that includes the syncs before it): its rate "
            "is then overstated by up to that");
}

}  // namespace
}  // namespace filerate
