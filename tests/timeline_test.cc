// The series of a phase against hand-made readings: the counters' text,
// which readings a phase takes, its stalls, halves and text, and many
// copies on one clock.
#include "timeline.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace filerate {
namespace {

TEST(Timeline, CountersFromTheirText) {
  IoReading r;
  EXPECT_TRUE(
      parse_io("rchar: 12\nwchar: 3456\nsyscr: 7\nsyscw: 8\n"
               "read_bytes: 0\nwrite_bytes: 4096\n"
               "cancelled_write_bytes: 0\n",
               &r));
  EXPECT_EQ(r.rchar, 12u);
  EXPECT_EQ(r.wchar, 3456u);
  EXPECT_EQ(r.syscr, 7u);
  EXPECT_EQ(r.syscw, 8u);
  EXPECT_FALSE(parse_io("rchar: 12\nwchar: 3456\nsyscr: 7\n", &r));
  EXPECT_FALSE(parse_io("rchar: 12\nwchar: x\nsyscr: 7\nsyscw: 8\n", &r));
  EXPECT_FALSE(parse_io("", &r));
  EXPECT_DOUBLE_EQ(parse_waited("1000 2500000000 7\n").value(), 2.5);
  EXPECT_FALSE(parse_waited("1000\n"));
}

// Readings of a child: its start, a pause, a write phase of 2 s whose
// sample line arrives at 5 s, a pause, and a read phase ending at 10 s.
std::vector<IoReading> readings() {
  std::vector<IoReading> r;
  auto add = [&](double t, std::uint64_t rchar, std::uint64_t wchar) {
    r.push_back({t, rchar, wchar, 0, 0, 0});
  };
  add(0, 0, 0);
  add(0.3, 900, 0);  // the loader reads the libraries
  add(2.9, 900, 0);
  add(3.0, 900, 0);
  add(3.1, 900, 100);
  add(4.0, 900, 1000);
  add(5.0, 900, 2000);    // at the sample line
  add(5.001, 900, 2060);  // at the rate line: the lines are written too
  add(7.95, 900, 2060);
  add(8.05, 1900, 2060);
  add(10.0, 5900, 2080);
  return r;
}

TEST(Timeline, APhaseTakesItsReadingsFromTheLinesBefore) {
  const std::vector<IoReading> r = readings();
  const std::vector<Point> write = phase_series(r, 0, 5.0, 2, false);
  // The last reading before anything moved marks the start; the phase's
  // window is the 2 s before its line.
  ASSERT_EQ(write.size(), 4u);
  EXPECT_NEAR(write[0].t, 0, 1e-9);
  EXPECT_EQ(write[0].bytes, 0u);
  EXPECT_NEAR(write[1].t, 0.1, 1e-9);
  EXPECT_EQ(write.back().bytes, 2000u);
  EXPECT_NEAR(write.back().t, 2, 1e-9);
  const std::vector<Point> read = phase_series(r, 5.001, 10.0, 2, true);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_NEAR(read[0].t, -0.05, 1e-9);
  EXPECT_EQ(read.back().bytes, 5000u);
  EXPECT_TRUE(phase_series(r, -1, 5.0, 2, false).empty());
}

// A series of `seconds` read every step, its bytes moving at 1 a second
// but from `from` to `to`; gaps and waits as given.
std::vector<Point> steady(double seconds, double step, double from = 0,
                          double to = 0) {
  std::vector<Point> p;
  double bytes = 0;
  for (double t = 0; t <= seconds + 1e-9; t += step) {
    if (!(t > from + 1e-9 && t <= to + 1e-9) && t > 0) bytes += step * 1000;
    p.push_back({t, static_cast<std::uint64_t>(bytes), 0});
  }
  return p;
}

TEST(Timeline, TheLongestStallIsSeenThroughAndLongEnough) {
  struct Case {
    const char* what;
    std::vector<Point> points;
    int seconds;
    std::optional<Window> stall;
  };
  std::vector<Point> gap = steady(10, 0.1, 4, 5);
  // Readings from 4.2 to 4.8 not taken: the command did not look.
  gap.erase(gap.begin() + 42, gap.begin() + 49);
  std::vector<Point> cpu = steady(10, 0.1, 4, 5);
  // Six tenths of the second spent waiting for a CPU.
  for (size_t i = 40; i < cpu.size(); i++)
    cpu[i].waited = i >= 50 ? 0.6 : 0.06 * static_cast<double>(i - 40);
  std::vector<Point> early = steady(10, 0.1);
  early.insert(early.begin(), {-1.5, 0, 0});  // the pause before it
  const Case cases[] = {
      {"steady", steady(10, 0.1), 10, std::nullopt},
      {"a second with no byte", steady(10, 0.1, 4, 5), 10, Window{4, 5}},
      {"six tenths of a second", steady(10, 0.1, 1, 1.6), 10, Window{1, 1.6}},
      {"three steps, but under 5 % of the phase", steady(10, 0.1, 4, 4.3), 10,
       std::nullopt},
      {"5 % of a short phase, but under three steps", steady(1, 0.1, 0.5, 0.7),
       1, std::nullopt},
      {"three steps and 5 %", steady(1, 0.1, 0.5, 0.8), 1, Window{0.5, 0.8}},
      {"a gap is not a stall", gap, 10, std::nullopt},
      {"waiting for a CPU is not a stall", cpu, 10, std::nullopt},
      {"the pause before the window is not a stall", early, 10, std::nullopt},
      {"a stall to the end is cut at the window's end",
       steady(10, 0.1, 9, 10.5), 10, Window{9, 10}},
  };
  for (const Case& c : cases) {
    const auto got = longest_stall(c.points, c.seconds, 0.1);
    ASSERT_EQ(got.has_value(), c.stall.has_value()) << c.what;
    if (!got) continue;
    EXPECT_NEAR(got->start, c.stall->start, 1e-6) << c.what;
    EXPECT_NEAR(got->end, c.stall->end, 1e-6) << c.what;
  }
}

// What a stall is not, a gap is: readings not taken, inside the window,
// by the step the series itself shows.
TEST(Timeline, AGapIsTheTimeNotObserved) {
  std::vector<Point> gap = steady(10, 0.1, 4, 5);
  gap.erase(gap.begin() + 42, gap.begin() + 49);  // 4.1 to 4.9 not read
  EXPECT_NEAR(series_step(gap), 0.1, 1e-9);
  const auto got = longest_gap(gap, 10, series_step(gap));
  ASSERT_TRUE(got);
  EXPECT_NEAR(got->start, 4.1, 1e-6);
  EXPECT_NEAR(got->end, 4.9, 1e-6);
  EXPECT_FALSE(longest_gap(steady(10, 0.1, 4, 5), 10, 0.1));  // a stall
  // Before the window: the pause, not the phase.
  std::vector<Point> early = steady(10, 0.1);
  early.insert(early.begin(), {-1.5, 0, 0});
  EXPECT_FALSE(longest_gap(early, 10, 0.1));
  // A pause not read that ends in the phase: only what lies inside counts.
  std::vector<Point> late = steady(10, 0.1);
  late.erase(late.begin());  // the first reading 0.1 s in
  late.insert(late.begin(), {-1.5, 0, 0});
  EXPECT_FALSE(longest_gap(late, 10, 0.1));
  late.erase(late.begin() + 1, late.begin() + 8);  // and none until 0.8 s
  const auto inside = longest_gap(late, 10, 0.1);
  ASSERT_TRUE(inside);
  EXPECT_NEAR(inside->start, 0, 1e-6);
  EXPECT_NEAR(inside->end, 0.8, 1e-6);
  EXPECT_EQ(series_step({}), 0);
}

TEST(Timeline, HalvesAreTakenOnTheLineBetweenReadings) {
  // Readings that fall beside the middle and the ends: a partial first and
  // last step, 4000 bytes a second in the first half, 1000 in the second.
  // The phase began at 0, where the rate after the first reading puts it,
  // not at the reading before; the straight lines between readings err by
  // less than a step's bytes: 20000 and 5000 are the truth.
  const std::vector<Point> p = {{-0.03, 0, 0},    {0.07, 280, 0},
                                {4.87, 19480, 0}, {5.17, 20170, 0},
                                {9.97, 24970, 0}, {10, 25000, 0}};
  const Halves h = halves_of(p, 10);
  EXPECT_NEAR(h.first, 19480 + 690 * 0.13 / 0.3, 1e-6);
  EXPECT_NEAR(h.second, 25000 - (19480 + 690 * 0.13 / 0.3), 1e-6);
  // The step around the middle holds 690 bytes; the ends are readings.
  EXPECT_DOUBLE_EQ(h.first_slack, 690);
  EXPECT_DOUBLE_EQ(h.second_slack, 690);
  // Ends between readings: the bytes of those steps too.
  const Halves late = halves_of({{-0.5, 0, 0},
                                 {0.5, 500, 0},
                                 {4.5, 4500, 0},
                                 {5.5, 5500, 0},
                                 {9.5, 9500, 0},
                                 {10.5, 10500, 0}},
                                10);
  EXPECT_DOUBLE_EQ(late.first_slack, 1000);  // it began at 0, by its rate
  EXPECT_DOUBLE_EQ(late.second_slack, 1000 + 1000);
  EXPECT_DOUBLE_EQ(bytes_at(p, -5), 0);
  EXPECT_DOUBLE_EQ(bytes_at(p, 50), 25000);
}

TEST(Timeline, TheTextOfASeries) {
  const std::vector<Point> p = {{-0.0404, 0, 0},
                                {0.0596, 1000, 0},
                                {0.1596, 1000, 0},
                                {2.0, 123456789012, 0}};
  const std::string text = series_text(p);
  EXPECT_EQ(text, "-40:0 100:1000 100:0 1840:123456788012");
  std::vector<Point> back;
  ASSERT_TRUE(read_series(text, &back));
  ASSERT_EQ(back.size(), 4u);
  EXPECT_DOUBLE_EQ(back[1].t, 0.06);
  EXPECT_EQ(back[3].bytes, 123456789012u);
  EXPECT_TRUE(read_series("", &back));
  EXPECT_TRUE(back.empty());
  for (const char* bad :
       {"1:2 -3:4", "1:-2", "1:2  3:4", "1:2 ", " 1:2", "1", "1:", ":2", "a:1",
        "1:2,3:4", "1:99999999999999999999"}) {
    std::vector<Point> kept = p;
    EXPECT_FALSE(read_series(bad, &kept)) << bad;
    EXPECT_EQ(kept.size(), p.size()) << bad;
  }
}

TEST(Timeline, ThinningKeepsTheEndsAndTheBytes) {
  const std::vector<Point> p = steady(10, 0.1);
  const std::vector<Point> thin = thinned(p, 0.5);
  EXPECT_EQ(thin.size(), 21u);
  EXPECT_EQ(thin.front().bytes, p.front().bytes);
  EXPECT_EQ(thin.back().bytes, p.back().bytes);
  EXPECT_NEAR(thin[1].t, 0.5, 1e-6);
}

TEST(Timeline, ManyCopiesOnOneClock) {
  // Two copies of 1000 bytes a second, the second starting a second later.
  std::vector<Placed> copies = {{0, steady(4, 0.1)}, {1, steady(4, 0.1)}};
  const Band b = band_of(copies, 0, 5, 5);
  ASSERT_EQ(b.total.size(), 5u);
  EXPECT_NEAR(b.total[0], 1000, 1);
  EXPECT_NEAR(b.total[2], 2000, 1);
  EXPECT_NEAR(b.total[4], 1000, 1);
  EXPECT_NEAR(b.low[2], 1000, 1);
  EXPECT_NEAR(b.high[2], 1000, 1);
  EXPECT_NEAR(b.low[0], 1000, 1);  // the second not there yet
  EXPECT_TRUE(band_of(copies, 0, 0, 5).total.empty());
}

}  // namespace
}  // namespace filerate
