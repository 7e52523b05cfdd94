// Statistics of repeated runs: the median that the tables show, the
// coefficient of variation that says how far the runs agree, and the
// summaries of samples by program and phase.
#ifndef FILERATE_CLI_STATS_H_
#define FILERATE_CLI_STATS_H_

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "result.h"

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

// Which rounds ran in full.  A host's round did when every copy printed
// its rate and no stop cut it short; a run did on every host when each
// host and rank that ran the phase in any run has such a round in this
// one.  The aggregate of a host takes its full rounds, a total and its
// overlap, coordinated rate and comparison take the runs full on every
// host, so that no figure sets rates of different runs side by side.  A
// phase of which no rounds are kept counts every run.
class CompleteRuns {
 public:
  using HostRank = std::pair<std::string, int>;

  explicit CompleteRuns(const std::vector<Round>& rounds);
  bool host_round(const std::string& directory, const std::string& program,
                  const std::string& phase, int run, const std::string& host,
                  int rank) const;
  bool all_hosts(const std::string& directory, const std::string& program,
                 const std::string& phase, int run) const;
  // The hosts and ranks that ran the phase in some round.
  std::set<HostRank> hosts(const std::string& directory,
                           const std::string& program,
                           const std::string& phase) const;

 private:
  using PhaseKey = std::tuple<std::string, std::string, std::string>;
  using RunKey = std::tuple<std::string, std::string, std::string, int>;
  std::map<PhaseKey, std::set<HostRank>> ran_;
  std::map<RunKey, std::set<HostRank>> full_;
  std::set<
      std::tuple<std::string, std::string, std::string, int, std::string, int>>
      partial_;
};

// Summaries by directory, program and phase, in the order the samples
// first name them; by host and rank too when by_host.  The per-copy figures
// take every
// sample; the aggregate only the runs whose rounds say that every copy
// printed its rate, since a sum over fewer copies is not the file system's
// rate for all of them.
std::vector<Summary> summarize(const std::vector<Sample>& samples,
                               const std::vector<Round>& rounds, bool by_host);

// Totals of per-host summaries: the per-copy figures over all samples, the
// copies summed over hosts, and the aggregate the median, over the runs
// complete on every host, of the run's rates summed over all hosts and
// copies.  A total has no aggregate when no run is complete on every host.
std::vector<Summary> totals(const std::vector<Summary>& per_host,
                            const std::vector<Sample>& samples,
                            const std::vector<Round>& rounds);

}  // namespace filerate

#endif  // FILERATE_CLI_STATS_H_
