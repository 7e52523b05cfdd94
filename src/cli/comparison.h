// Comparisons of results: each side (a result file, or a directory of one
// run) against the first, per program and phase, with the rank test and
// the change of the median, and their table, JSON and CSV.
#ifndef FILERATE_CLI_COMPARISON_H_
#define FILERATE_CLI_COMPARISON_H_

#include <cstddef>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "analysis.h"
#include "result.h"
#include "significance.h"

namespace filerate {

// What one side measured: the samples and rounds of one directory of a
// result.  The unit of a comparison is the run: the rates of all its
// copies (of every host and rank that ran there) summed, which is the
// rate itself when one copy ran.  A run is left out rather than summed
// short unless the rounds of every such host say that all its copies
// printed their rates.
struct Side {
  std::string label;   // in the table: a file name, a directory, or both
  std::string series;  // in a chart's legend: the file, or the directory
  int group = 0;       // sides of one group are compared with its first
  const Result* result = nullptr;
  const Analysis* analysis = nullptr;  // of result
  std::string directory;
};

// A side for each directory of r, in the order given, all of one group.
std::vector<Side> directory_sides(const Result& r, const Analysis& a,
                                  const std::vector<std::string>& dirs);

struct CompareRow {
  std::string program, phase;
  std::size_t side = 0;  // index into the sides
  std::string label, series, directory;
  int group = 0;
  std::vector<double> totals;  // one per complete run, in run order
  std::vector<int> runs;       // the number of each of those runs
  int left_out = 0;            // runs left out: a copy printed no rate
  int cut_short = 0;           // of them, those a stop cut short
  double median = 0, min = 0, max = 0;
  double cv = 0;
  bool baseline = true;  // the first side of its group: no change
  // Not the baseline, and it or the baseline has no complete run: there
  // is nothing to test.
  bool no_runs = false;
  Change change;  // against the baseline, when !baseline
  // Tested run by run against the baseline's same run (interleaved runs
  // of one result), with the pairs of runs complete on both sides.
  bool paired = false;
  std::size_t pairs = 0;
};

// A row per program and phase (in the order the first side names them)
// and side, grouped, with the change of each side against its group's
// first.  A program and phase that a side lacks gets a row without runs.
// Paired, each side is tested by the signed-rank test of its runs against
// the same runs of the first (the directories of one run, whose rounds
// alternate); else by the rank test of the two sets of runs.
std::vector<CompareRow> compare_sides(const std::vector<Side>& sides,
                                      bool paired = false);

// The table: heading is the name of the side column ("directory",
// "input").  A legend follows.
void print_comparison(std::FILE* out, const std::vector<CompareRow>& rows,
                      const std::string& heading);

nlohmann::json comparison_json(const CompareRow& row);
std::string comparison_csv(const std::vector<CompareRow>& rows);

// The notes for runs left out, one per row that left any out.
std::vector<std::string> left_out_notes(const std::vector<CompareRow>& rows);

// The judgement of --fail-if-slower PCT over the rows: each side that is
// not a baseline, in every program and phase, is tested one-sided for
// "slower", and the p-values of all of them are adjusted together by
// Holm, so that the chance of a false alarm in the whole job is at most
// kAlpha.  A row fails when its estimate is slower than the baseline by
// more than pct percent and its adjusted p is below kAlpha.  The lines
// that explain it go to err: each failure, each row that the table shows
// slower but that does not fail, and each that cannot be judged.  kSlower
// when a row fails, else kCannotJudge when a row has no complete run to
// test, cannot reach its threshold (too few runs, or too few distinct
// rates), or there is no row to judge at all; else kSucceeded.
int gate(const std::vector<CompareRow>& rows, double pct, std::FILE* err);

}  // namespace filerate

#endif  // FILERATE_CLI_COMPARISON_H_
