// The rows of a comparison of two directories of one run: which runs each
// side takes, which it leaves out and why, and what a side without runs
// shows in the table, the JSON and the CSV; and the pairs of a paired
// comparison.
#include "comparison.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace filerate {
namespace {

// One host that ran filerate-4096 four times in /a and in /b, one copy at
// once.  In /b, run 2's copy failed in its write phase, a stop cut run 3
// short, and the read phase never ran.
Result two_directories() {
  Result r;
  HostResult& h = r.hosts.emplace_back();
  h.host = "h";
  h.asked = {10, 4, 1, {"filerate-4096"}, {"/a", "/b"}};
  for (const char* dir : {"/a", "/b"})
    for (int run = 1; run <= 4; run++)
      for (const char* phase : {"write", "read"}) {
        const bool b = std::string(dir) == "/b";
        if (b && std::string(phase) == "read") continue;
        Round round{"h", 0, "filerate-4096", phase, run, 1, 1, dir};
        if (b && run == 2) round.contributed = 0;
        round.stopped = b && run == 3;
        r.rounds.push_back(round);
        if (round.contributed == 0) continue;
        r.samples.push_back({"h", 0, "filerate-4096", phase, run, 1,
                             100.0 * run + (b ? 1 : 0), dir});
      }
  return r;
}

TEST(Comparison, TakesTheRunsCompleteOnTheSideAndSaysWhichItLeftOut) {
  const Result r = two_directories();
  const Analysis a = analyze(r);
  const std::vector<CompareRow> rows =
      compare_sides(directory_sides(r, a, {"/a", "/b"}));
  ASSERT_EQ(rows.size(), 4u);
  const CompareRow &a_write = rows[0], &b_write = rows[1];
  const CompareRow &a_read = rows[2], &b_read = rows[3];
  EXPECT_EQ(a_write.directory, "/a");
  EXPECT_TRUE(a_write.baseline);
  EXPECT_EQ(a_write.totals, (std::vector<double>{100, 200, 300, 400}));
  EXPECT_EQ(a_write.median, 250);
  EXPECT_FALSE(b_write.baseline);
  EXPECT_FALSE(b_write.no_runs);
  EXPECT_EQ(b_write.totals, (std::vector<double>{101, 401}));
  EXPECT_EQ(b_write.left_out, 2);
  EXPECT_EQ(b_write.cut_short, 1);
  EXPECT_EQ(b_write.change.verdict, Verdict::too_few);
  EXPECT_EQ(a_read.phase, "read");
  EXPECT_EQ(a_read.totals.size(), 4u);
  EXPECT_TRUE(b_read.no_runs);
  EXPECT_TRUE(b_read.totals.empty());

  const std::vector<std::string> notes = left_out_notes(rows);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0],
            "/b: filerate-4096 write: 1 run left out, in which a copy printed "
            "no rate");
  EXPECT_EQ(notes[1],
            "/b: filerate-4096 write: 1 run left out, cut short by "
            "a stop");

  // Nothing was tested for the side without runs: no figure stands for it.
  const nlohmann::json none = comparison_json(b_read);
  EXPECT_EQ(none["verdict"], "no runs");
  EXPECT_TRUE(none["median"].is_null() && none["p"].is_null() &&
              none["interval_percent"][0].is_null());
  EXPECT_EQ(comparison_json(a_write)["median"], 250);
  const std::string csv = comparison_csv(rows);
  EXPECT_NE(csv.find("\nfilerate-4096,write,/a,4,250,,,,,\n"),
            std::string::npos)
      << csv;
  EXPECT_NE(csv.find("\nfilerate-4096,read,/b,0,,,,,,no runs\n"),
            std::string::npos)
      << csv;
}

// A change and an interval of a huge spread widen their columns: the p
// column stays under its heading.
TEST(Comparison, TheIntervalColumnFitsAHugeSpread) {
  CompareRow base, other;
  base.program = other.program = "filerate-4096";
  base.phase = other.phase = "write";
  base.label = "a.json", other.label = "b.json";
  base.totals = {100, 100, 100};
  other.totals = {1, 20000, 300000};
  other.baseline = false;
  other.change = compare_rates(base.totals, other.totals);
  other.change.shift.low = 0.01, other.change.shift.high = 3000;
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  print_comparison(out, {base, other}, "input");
  std::fclose(out);
  const std::string table(text, size);
  std::free(text);
  const size_t header_end = table.find('\n');
  const size_t p_at = table.rfind(" p", header_end) + 1;
  const size_t row = table.find("b.json");
  ASSERT_NE(row, std::string::npos) << table;
  const size_t line = table.rfind('\n', row) + 1;
  EXPECT_NE(table.find("-99.0 % to +299900.0 % ", line), std::string::npos)
      << table;
  EXPECT_NE(table[line + p_at - 1], '%') << table;
  EXPECT_EQ(table[line + p_at - 1], ' ') << table;
  EXPECT_NE(table[line + p_at], ' ') << table;
}

// Paired, /b's runs meet /a's by their numbers: the failed and the cut
// run give no pair, and 1 and 4 are what the signed-rank test takes.
TEST(Comparison, PairsTheRunsCompleteOnBothSides) {
  const Result r = two_directories();
  const Analysis a = analyze(r);
  const std::vector<CompareRow> rows =
      compare_sides(directory_sides(r, a, {"/a", "/b"}), true);
  ASSERT_EQ(rows.size(), 4u);
  const CompareRow &b_write = rows[1], &b_read = rows[3];
  EXPECT_FALSE(rows[0].paired);
  EXPECT_TRUE(b_write.paired);
  EXPECT_EQ(b_write.runs, (std::vector<int>{1, 4}));
  EXPECT_EQ(b_write.pairs, 2u);
  EXPECT_EQ(b_write.change.verdict, Verdict::too_few);
  // Both log ratios positive: the most extreme outcome of 2 pairs.
  EXPECT_DOUBLE_EQ(b_write.change.test.p, 0.5);
  EXPECT_EQ(comparison_json(b_write)["pairs"], 2);
  EXPECT_TRUE(b_read.no_runs);
  EXPECT_EQ(b_read.pairs, 0u);
  EXPECT_FALSE(comparison_json(rows[0]).contains("pairs"));
}

}  // namespace
}  // namespace filerate
