// Statistics of repeated runs: the median that the tables show, and the
// coefficient of variation that says how far the runs agree.
#ifndef FILERATE_CLI_STATS_H_
#define FILERATE_CLI_STATS_H_

#include <algorithm>
#include <cmath>
#include <vector>

namespace filerate {

// Median; for an even count, the mean of the two middle values.  0 for none.
inline double median(std::vector<double> xs) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  const size_t mid = xs.size() / 2;
  return xs.size() % 2 ? xs[mid] : (xs[mid - 1] + xs[mid]) / 2;
}

// Sample standard deviation over the mean; 0 for fewer than two values or
// a mean of 0, where there is no spread to speak of.
inline double coefficient_of_variation(const std::vector<double>& xs) {
  if (xs.size() < 2) return 0;
  double sum = 0;
  for (double x : xs) sum += x;
  const double mean = sum / static_cast<double>(xs.size());
  if (mean == 0) return 0;
  double squares = 0;
  for (double x : xs) squares += (x - mean) * (x - mean);
  return std::sqrt(squares / static_cast<double>(xs.size() - 1)) / mean;
}

// Results whose runs spread more than this are marked as unsteady.
inline constexpr double kUnsteady = 0.10;

// How far the runs of a result spread, the one measure that every table
// and chart marks by kUnsteady: the coefficient of variation of the run
// totals, a run's rates summed over its copies (and hosts, for a total),
// of the runs in which all of them gave one.  With one copy it is the
// spread of that copy's rates; the copies' differences within a run, as
// hosts of different speeds, are not in it.
inline double run_spread(const std::vector<double>& run_totals) {
  return coefficient_of_variation(run_totals);
}
inline bool unsteady(double spread) { return spread > kUnsteady; }

}  // namespace filerate

#endif  // FILERATE_CLI_STATS_H_
