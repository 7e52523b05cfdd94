// The analysis of hand-made results: the aggregate of each host's full
// rounds and of the runs full on every host, and the overlap and
// coordinated rate of the same rounds.
#include "analysis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace filerate {
namespace {

// A result of these samples and rounds, of phases of 10 s.
Result result_of(std::vector<Sample> samples, std::vector<Round> rounds = {}) {
  Result r;
  r.hosts.emplace_back().asked.seconds = 10;
  r.samples = std::move(samples);
  r.rounds = std::move(rounds);
  return r;
}

Sample sample(const std::string& host, int run, int copy, double rate) {
  return {host, 0, "filerate-256", "write", run, copy, rate, "/d"};
}
Round round(const std::string& host, int run, int started, int contributed) {
  return {host, 0, "filerate-256", "write", run, started, contributed, "/d"};
}

TEST(Summaries, AggregateSumsCopiesPerRunThenTakesMedian) {
  // Two copies, three runs: per-run sums 30, 50, 40.
  const Result r = result_of({sample("h", 1, 1, 10), sample("h", 1, 2, 20),
                              sample("h", 2, 1, 25), sample("h", 2, 2, 25),
                              sample("h", 3, 1, 15), sample("h", 3, 2, 25)});
  const Analysis a = analyze(r);
  ASSERT_EQ(a.per_host.size(), 1u);
  const Summary& row = a.per_host[0];
  EXPECT_EQ(row.host, "h");
  EXPECT_EQ(row.copies, 2);
  EXPECT_EQ(row.runs, 3);
  EXPECT_EQ(row.aggregate, 40);
  EXPECT_EQ(row.aggregate_low, 30);
  EXPECT_EQ(row.aggregate_high, 50);
  EXPECT_EQ(row.median, 22.5);
  EXPECT_EQ(row.min, 10);
  EXPECT_EQ(row.max, 25);
  EXPECT_TRUE(row.unsteady);
  ASSERT_EQ(a.totals.size(), 1u);
  EXPECT_EQ(a.totals[0].host, "");
  EXPECT_EQ(a.totals[0].aggregate, 40);
}

// The spread is that of the run totals: copies or hosts that differ
// steadily are not unsteady, runs that differ are.
TEST(Summaries, SpreadIsThatOfTheRunTotals) {
  struct Case {
    const char* what;
    std::vector<Sample> samples;
    double cv;  // of the host's row and of the total
    bool unsteady;
  };
  const Case cases[] = {
      {"copies at 80 and 120, 200 a run",
       {sample("h", 1, 1, 80), sample("h", 1, 2, 120), sample("h", 2, 1, 120),
        sample("h", 2, 2, 80), sample("h", 3, 1, 80), sample("h", 3, 2, 120)},
       0,
       false},
      {"one copy: its own rates",
       {sample("h", 1, 1, 90), sample("h", 2, 1, 110)},
       0.141421356,
       true},
      {"one run of copies far apart",
       {sample("h", 1, 1, 10), sample("h", 1, 2, 100)},
       0,
       false},
  };
  for (const Case& c : cases) {
    const Result r = result_of(c.samples);
    const Analysis a = analyze(r);
    ASSERT_EQ(a.per_host.size(), 1u) << c.what;
    EXPECT_NEAR(a.per_host[0].cv, c.cv, 1e-6) << c.what;
    EXPECT_EQ(a.per_host[0].unsteady, c.unsteady) << c.what;
    EXPECT_NEAR(a.totals[0].cv, c.cv, 1e-6) << c.what;
  }
  // Hosts of steady rates, one twice the other: a steady total.
  const Result r = result_of({sample("a", 1, 1, 100), sample("b", 1, 1, 200),
                              sample("a", 2, 1, 101), sample("b", 2, 1, 199),
                              sample("a", 3, 1, 99), sample("b", 3, 1, 201)});
  const Analysis a = analyze(r);
  ASSERT_EQ(a.totals.size(), 1u);
  EXPECT_NEAR(a.totals[0].cv, 0, 1e-9);
  EXPECT_FALSE(a.totals[0].unsteady);
  ASSERT_EQ(a.per_host.size(), 2u);
  EXPECT_FALSE(a.per_host[0].unsteady);
}

// Hosts a and b in directories of their own, two each: the first of
// every host's are summed, and the second, whatever their paths; a run
// counts where it was full on both at that position.
TEST(Summaries, TotalsSumTheDirectoriesAtOnePositionOfEveryHost) {
  Result r;
  for (const char* host : {"a", "b"}) {
    HostResult& h = r.hosts.emplace_back();
    h.host = host;
    h.asked.seconds = 10;
    h.asked.directories = {std::string("/s/") + host,
                           std::string("/t/") + host};
  }
  for (const char* host : {"a", "b"})
    for (const char* top : {"/s/", "/t/"})
      for (int run : {1, 2}) {
        const std::string dir = top + std::string(host);
        r.samples.push_back({host, 0, "filerate-256", "write", run, 1,
                             top[1] == 's' ? 10.0 : 100.0, dir});
        // b's second run in /t/b lost its copy.
        const int got = host[0] == 'b' && top[1] == 't' && run == 2 ? 0 : 1;
        r.rounds.push_back(
            {host, 0, "filerate-256", "write", run, 1, got, dir});
      }
  const Analysis a = analyze(r);
  ASSERT_EQ(a.per_host.size(), 4u);
  ASSERT_EQ(a.totals.size(), 2u);
  EXPECT_EQ(a.totals[0].directory, "/s/a");
  EXPECT_EQ(a.totals[0].directories,
            (std::vector<std::string>{"/s/a", "/s/b"}));
  EXPECT_EQ(a.totals[0].copies, 2);
  EXPECT_EQ(a.totals[0].complete_runs, 2);
  EXPECT_EQ(a.totals[0].aggregate, 20);
  EXPECT_EQ(a.totals[1].directories,
            (std::vector<std::string>{"/t/a", "/t/b"}));
  EXPECT_EQ(a.totals[1].complete_runs, 1);
  EXPECT_EQ(a.totals[1].aggregate, 200);
  EXPECT_EQ(a.per_host[2].directory, "/s/b");
  EXPECT_EQ(a.per_host[2].group, "/s/a");
  EXPECT_EQ(a.per_host[3].group, "/t/a");
}

TEST(Summaries, LeaveARunWithAFailedCopyOutOfTheAggregate) {
  // Two copies, three runs; copy 2 failed in run 2.
  const std::vector<Sample> s = {sample("h", 1, 1, 10), sample("h", 1, 2, 20),
                                 sample("h", 2, 1, 90), sample("h", 3, 1, 15),
                                 sample("h", 3, 2, 25)};
  const Result r = result_of(
      s, {round("h", 1, 2, 2), round("h", 2, 2, 1), round("h", 3, 2, 2)});
  const Analysis a = analyze(r);
  ASSERT_EQ(a.per_host.size(), 1u);
  const Summary& row = a.per_host[0];
  EXPECT_EQ(row.copies, 2);
  EXPECT_EQ(row.runs, 3);
  EXPECT_EQ(row.complete_runs, 2);
  EXPECT_EQ(row.aggregate, 35);  // runs 1 and 3: 30 and 40
  EXPECT_EQ(row.aggregate_low, 30);
  EXPECT_EQ(row.aggregate_high, 40);
  EXPECT_EQ(row.median, 20);  // every copy's rate
  EXPECT_EQ(row.max, 90);
  // Every run short of a copy: no aggregate at all.
  const Result short_of_one = result_of(
      s, {round("h", 1, 3, 2), round("h", 2, 3, 1), round("h", 3, 3, 2)});
  const Analysis none = analyze(short_of_one);
  EXPECT_EQ(none.per_host[0].complete_runs, 0);
  EXPECT_EQ(summary_json(none.per_host[0])["aggregate"], nullptr);
}

TEST(Summaries, TotalHasNoAggregateWhenAHostThatRanHasNone) {
  const std::vector<Sample> s = {sample("a", 1, 1, 10), sample("b", 1, 1, 30)};
  std::vector<Round> rounds = {round("a", 1, 1, 1), round("b", 1, 1, 1)};
  const Result r = result_of(s, rounds);
  const Analysis a = analyze(r);
  ASSERT_EQ(a.totals.size(), 1u);
  EXPECT_EQ(a.totals[0].aggregate, 40);
  EXPECT_EQ(a.totals[0].copies, 2);
  EXPECT_EQ(a.totals[0].complete_runs, 1);
  // Host c ran the phase and no copy of it gave a rate.
  rounds.push_back({"c", 0, "filerate-256", "write", 1, 1, 0, "/d"});
  const Result with_c = result_of(s, rounds);
  EXPECT_EQ(analyze(with_c).totals[0].complete_runs, 0);
}

// Host a lost run 2, host b run 3: only run 1 is whole on both, and the
// total is its sum, not the sum of each host's median over its own runs.
TEST(Summaries, TotalTakesOnlyRunsCompleteOnEveryHost) {
  const Result r = result_of(
      {sample("a", 1, 1, 10), sample("b", 1, 1, 30), sample("a", 2, 1, 50),
       sample("b", 2, 1, 70), sample("a", 3, 1, 90), sample("b", 3, 1, 40)},
      {round("a", 1, 1, 1), round("b", 1, 1, 1), round("a", 2, 2, 1),
       round("b", 2, 1, 1), round("a", 3, 1, 1), round("b", 3, 2, 1)});
  const Analysis a = analyze(r);
  ASSERT_EQ(a.totals.size(), 1u);
  EXPECT_EQ(a.totals[0].complete_runs, 1);
  EXPECT_EQ(a.totals[0].aggregate, 40);
  EXPECT_EQ(a.totals[0].aggregate_low, 40);
  EXPECT_EQ(a.totals[0].aggregate_high, 40);
  EXPECT_EQ(a.totals[0].copies, 2);
  // Each host's own row takes its own full runs.
  ASSERT_EQ(a.per_host.size(), 2u);
  EXPECT_EQ(a.per_host[0].aggregate, 50);  // a: runs 1 and 3
  EXPECT_EQ(a.per_host[1].aggregate, 50);  // b: runs 1 and 2
}

TEST(Summaries, RowsComeInTheOrderTheSamplesFirstNameThem) {
  std::vector<Sample> s = {sample("b", 1, 1, 1), sample("a", 1, 1, 2),
                           sample("b", 2, 1, 3)};
  s.push_back({"a", 0, "filerate-4096", "read", 1, 1, 4, "/e"});
  const Result r = result_of(s);
  const Analysis a = analyze(r);
  ASSERT_EQ(a.per_host.size(), 3u);
  EXPECT_EQ(a.per_host[0].host, "b");
  EXPECT_EQ(a.per_host[1].host, "a");
  EXPECT_EQ(a.per_host[2].directory, "/e");
  ASSERT_EQ(a.totals.size(), 2u);
  EXPECT_EQ(a.totals[0].program, "filerate-256");
  EXPECT_EQ(a.totals[1].program, "filerate-4096");
  EXPECT_EQ(a.samples_of({0, 0, {}, "/d", "filerate-256", "write"}).size(), 3u);
}

Sample windowed(const char* host, int rank, int run, int copy, double start,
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
    samples.push_back(windowed("a", 0, run, 1, t, 100));
    samples.push_back(windowed("a", 0, run, 2, t, 100));
    samples.push_back(windowed("b", 1, run, 1, t + 5, 100));
  }
  const Result r = result_of(samples);
  const Analysis a = analyze(r);
  ASSERT_EQ(a.per_host.size(), 2u);
  ASSERT_EQ(a.totals.size(), 1u);
  ASSERT_TRUE(a.per_host[0].overlap && a.per_host[1].overlap &&
              a.totals[0].overlap);
  EXPECT_EQ(*a.per_host[0].overlap, 1);
  EXPECT_EQ(*a.per_host[0].coordinated, 200);
  EXPECT_EQ(*a.per_host[1].overlap, 1);
  EXPECT_EQ(*a.totals[0].overlap, 0.5);
  EXPECT_NEAR(*a.totals[0].coordinated, 3000.0 / 15, 1e-9);

  ASSERT_EQ(a.overlaps.size(), 2u);
  EXPECT_EQ(a.overlaps[1].run, 2);
  EXPECT_EQ(a.overlaps[1].at_once.participants, 3);
  EXPECT_EQ(a.overlaps[1].at_once.overlap, 0.5);
  const nlohmann::ordered_json json = overlaps_json(a.overlaps);
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[1]["participants"], 3);
  EXPECT_FALSE(json[1].contains("directory"));
}

// Run 1 coincides on both hosts; in run 2 host b starts half a phase
// late, and in run 3 host a starts half a phase late.  Which runs count
// is what the rounds say: a run the aggregate leaves out must not move
// the overlap or the coordinated rate either.
TEST(Rounds, OnlyRoundsThatRanInFullCount) {
  std::vector<Sample> samples;
  for (int run = 1; run <= 3; run++) {
    const double t = run * 100.0;
    samples.push_back(windowed("a", 0, run, 1, t + (run == 3 ? 5 : 0), 100));
    samples.push_back(windowed("b", 1, run, 1, t + (run == 2 ? 5 : 0), 100));
  }
  auto of = [](const char* host, int rank, int run, int contributed) {
    return Round{host, rank, "filerate-4096", "write", run, 2, contributed, ""};
  };
  Round stopped = of("b", 1, 2, 2);
  stopped.stopped = true;
  const struct {
    const char* what;
    std::vector<Round> rounds;
    std::vector<int> runs;  // of the rounds of all hosts
    double total;           // their median overlap
  } cases[] = {
      {"no rounds kept: all", {}, {1, 2, 3}, 0.5},
      {"all in full",
       {of("a", 0, 1, 2), of("b", 1, 1, 2), of("a", 0, 2, 2), of("b", 1, 2, 2),
        of("a", 0, 3, 2), of("b", 1, 3, 2)},
       {1, 2, 3},
       0.5},
      {"a copy of b failed in run 2",
       {of("a", 0, 1, 2), of("b", 1, 1, 2), of("a", 0, 2, 2), of("b", 1, 2, 1),
        of("a", 0, 3, 2), of("b", 1, 3, 2)},
       {1, 3},
       0.75},
      {"a stop cut run 2 short",
       {of("a", 0, 1, 2), of("b", 1, 1, 2), of("a", 0, 2, 2), stopped,
        of("a", 0, 3, 2), of("b", 1, 3, 2)},
       {1, 3},
       0.75},
      {"b never ran run 3",
       {of("a", 0, 1, 2), of("b", 1, 1, 2), of("a", 0, 2, 2), of("b", 1, 2, 2),
        of("a", 0, 3, 2)},
       {1, 2},
       0.75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = result_of(samples, c.rounds);
    const Analysis a = analyze(r);
    ASSERT_EQ(a.per_host.size(), 2u);
    ASSERT_TRUE(a.per_host[1].overlap && a.totals[0].overlap);
    EXPECT_EQ(*a.per_host[1].overlap, 1);  // host b alone always coincides
    EXPECT_EQ(*a.totals[0].overlap, c.total);
    std::vector<int> runs;
    for (const RoundOverlap& o : a.overlaps) runs.push_back(o.run);
    EXPECT_EQ(runs, c.runs);
  }
}

TEST(Rounds, SamplesWithoutWindowsGiveNoOverlap) {
  std::vector<Sample> samples = {windowed("a", 0, 1, 1, 0, 100),
                                 windowed("a", 0, 1, 2, 0, 100)};
  samples[1].window.reset();
  const Result r = result_of(samples);
  const Analysis a = analyze(r);
  EXPECT_FALSE(a.per_host[0].overlap);
  EXPECT_FALSE(a.totals[0].overlap);
  EXPECT_TRUE(a.overlaps.empty());
}

TEST(CompleteRuns, SaysWhichRunsAndHostsEachPhaseHad) {
  Round stopped = round("b", 2, 1, 1);
  stopped.stopped = true;
  const std::vector<Round> rounds = {round("a", 1, 1, 1), round("b", 1, 1, 1),
                                     round("a", 2, 1, 1), stopped,
                                     round("a", 3, 1, 0)};
  const CompleteRuns complete(rounds);
  const RoundKey phase{0, 0, {}, "/d", "filerate-256", "write"};
  EXPECT_EQ(complete.runs(phase), (std::set<int>{1, 2, 3}));
  EXPECT_EQ(complete.hosts(phase).size(), 2u);
  RoundKey run = phase;
  for (const auto& [at, all, cut] : std::vector<std::tuple<int, bool, bool>>{
           {1, true, false}, {2, false, true}, {3, false, false}}) {
    run.run = at;
    EXPECT_EQ(complete.all_hosts(run), all) << at;
    EXPECT_EQ(complete.stopped(run), cut) << at;
  }
  RoundKey a3 = phase;
  a3.run = 3, a3.host = "a";
  EXPECT_FALSE(complete.host_round(a3));
  a3.run = 2;
  EXPECT_TRUE(complete.host_round(a3));
  ASSERT_EQ(complete.phases().size(), 1u);
  EXPECT_EQ(complete.phases()[0], phase);
}

}  // namespace
}  // namespace filerate
