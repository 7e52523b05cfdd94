// Summaries of samples: per-copy median, minimum, maximum and spread, and
// the aggregate of the copies of each run.
#include "stats.h"

#include <map>
#include <string>
#include <tuple>

namespace filerate {

namespace {

using Key = std::tuple<std::string, int, std::string, std::string, std::string>;

Summary summary_of(const std::vector<const Sample*>& group) {
  Summary s;
  const Sample& first = *group.front();
  s.host = first.host;
  s.rank = first.rank;
  s.directory = first.directory;
  s.program = first.program;
  s.phase = first.phase;
  std::vector<double> rates;
  rates.reserve(group.size());
  std::map<std::tuple<std::string, int, int>, double> per_run;
  int copies = 0, runs = 0;
  for (const Sample* x : group) {
    rates.push_back(x->kbytes_per_sec);
    per_run[{x->host, x->rank, x->run}] += x->kbytes_per_sec;
    copies = std::max(copies, x->copy);
    runs = std::max(runs, x->run);
  }
  std::vector<double> sums;
  sums.reserve(per_run.size());
  for (const auto& [run, sum] : per_run) sums.push_back(sum);
  s.copies = copies;
  s.runs = runs;
  s.median = median(rates);
  s.min = *std::min_element(rates.begin(), rates.end());
  s.max = *std::max_element(rates.begin(), rates.end());
  s.aggregate = median(sums);
  s.cv = coefficient_of_variation(rates);
  s.unsteady = s.cv > kUnsteady;
  return s;
}

}  // namespace

std::vector<Summary> summarize(const std::vector<Sample>& samples,
                               bool by_host) {
  std::vector<Key> order;
  std::map<Key, std::vector<const Sample*>> groups;
  for (const Sample& s : samples) {
    const Key key{by_host ? s.host : "", by_host ? s.rank : 0, s.directory,
                  s.program, s.phase};
    auto& group = groups[key];
    if (group.empty()) order.push_back(key);
    group.push_back(&s);
  }
  std::vector<Summary> rows;
  for (const Key& key : order) {
    Summary s = summary_of(groups[key]);
    if (!by_host) s.host.clear(), s.rank = 0;
    rows.push_back(s);
  }
  return rows;
}

std::vector<Summary> totals(const std::vector<Summary>& per_host,
                            const std::vector<Sample>& samples) {
  std::vector<Summary> rows = summarize(samples, false);
  for (Summary& total : rows) {
    total.aggregate = 0;
    total.copies = 0;
    for (const Summary& h : per_host)
      if (h.program == total.program && h.phase == total.phase &&
          h.directory == total.directory) {
        total.aggregate += h.aggregate;
        total.copies += h.copies;
      }
  }
  return rows;
}

}  // namespace filerate
