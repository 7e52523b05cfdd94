// Summaries of samples: per-copy median, minimum, maximum and spread, and
// the aggregate of the copies of each complete run.
#include "stats.h"

#include <map>
#include <set>
#include <string>
#include <tuple>

namespace filerate {

namespace {

using Key = std::tuple<std::string, int, std::string, std::string, std::string>;
// A round's phase: host, rank, directory, program, phase and run.
using RoundKey =
    std::tuple<std::string, int, std::string, std::string, std::string, int>;

// The rounds' phases in which a copy printed no rate, and those of rounds
// that a stop signal ended.
std::set<RoundKey> partial_rounds(const std::vector<Round>& rounds) {
  // The key holds no copy: if 4 copies started and 3 contributed, the round is partial for all of
  // them.
  std::set<RoundKey> partial;
  for (const Round& r : rounds)
    if (r.contributed < r.started || r.stopped)
      partial.insert({r.host, r.rank, r.directory, r.program, r.phase, r.run});
  return partial;
}

// The group must not be empty: front() and the minimum and maximum of the rates rely on it. Host
// and rank come from the first sample, which is right only for a group of one host; summarize
// clears them otherwise.
Summary summary_of(const std::vector<const Sample*>& group,
                   const std::set<RoundKey>& partial) {
  Summary s;
  const Sample& first = *group.front();
  s.host = first.host;
  s.rank = first.rank;
  s.directory = first.directory;
  s.program = first.program;
  s.phase = first.phase;
  std::vector<double> rates;
  rates.reserve(group.size());
  // Keyed by host and rank as well as run, so runs of the same number on different hosts are not
  // added up here; totals does that itself.
  std::map<std::tuple<std::string, int, int>, double> per_run;
  std::set<int> copies, runs;
  // Every rate goes into the median, extremes and spread, but only full rounds into the sums. With
  // 100 and 110 in a full run and 90 in a partial one, three rates are summarized, the only sum is
  // 210, and runs is 2 with complete_runs 1.
  for (const Sample* x : group) {
    rates.push_back(x->kbytes_per_sec);
    copies.insert(x->copy);
    runs.insert(x->run);
    if (!partial.count(
            {x->host, x->rank, x->directory, x->program, x->phase, x->run}))
      per_run[{x->host, x->rank, x->run}] += x->kbytes_per_sec;
  }
  std::vector<double> sums;
  sums.reserve(per_run.size());
  for (const auto& [run, sum] : per_run) sums.push_back(sum);
  s.copies = static_cast<int>(copies.size());
  s.runs = static_cast<int>(runs.size());
  s.complete_runs = static_cast<int>(sums.size());
  s.median = median(rates);
  s.min = *std::min_element(rates.begin(), rates.end());
  s.max = *std::max_element(rates.begin(), rates.end());
  s.aggregate = median(sums);
  // Without a complete run there is no element to dereference, and the low and high keep their
  // defaults.
  if (!sums.empty()) {
    s.aggregate_low = *std::min_element(sums.begin(), sums.end());
    s.aggregate_high = *std::max_element(sums.begin(), sums.end());
  }
  s.cv = coefficient_of_variation(rates);
  s.unsteady = s.cv > kUnsteady;
  return s;
}

}  // namespace

// Rows come out in the order in which the samples first name them, which the sorted map alone
// would lose. The groups hold pointers into samples, used only during this call.
std::vector<Summary> summarize(const std::vector<Sample>& samples,
                               const std::vector<Round>& rounds, bool by_host) {
  const std::set<RoundKey> partial = partial_rounds(rounds);
  std::vector<Key> order;
  std::map<Key, std::vector<const Sample*>> groups;
  for (const Sample& s : samples) {
    // Without by_host, the blank host and rank 0 put the samples of all hosts under one key.
    const Key key{by_host ? s.host : "", by_host ? s.rank : 0, s.directory,
                  s.program, s.phase};
    auto& group = groups[key];
    if (group.empty()) order.push_back(key);
    group.push_back(&s);
  }
  std::vector<Summary> rows;
  for (const Key& key : order) {
    Summary s = summary_of(groups[key], partial);
    if (!by_host) s.host.clear(), s.rank = 0;
    rows.push_back(s);
  }
  return rows;
}

// Every round enters ran_, full or not, so a host whose rounds all failed is still one that
// all_hosts waits for.
CompleteRuns::CompleteRuns(const std::vector<Round>& rounds) {
  for (const Round& r : rounds) {
    ran_[{r.directory, r.program, r.phase}].insert({r.host, r.rank});
    if (r.contributed < r.started || r.stopped)
      partial_.insert({r.directory, r.program, r.phase, r.run, r.host, r.rank});
    else
      full_[{r.directory, r.program, r.phase, r.run}].insert({r.host, r.rank});
  }
}

// Looks only for a recorded failure: a round that was never listed counts as complete.
bool CompleteRuns::host_round(const std::string& directory,
                              const std::string& program,
                              const std::string& phase, int run,
                              const std::string& host, int rank) const {
  return !partial_.count({directory, program, phase, run, host, rank});
}

// When no round of the phase is listed there is nothing to hold against it, so the run counts.
// Otherwise the hosts that ran this run in full must equal those that ran the phase in any run:
// with two hosts, a run that is full on one and partial or absent on the other is refused.
bool CompleteRuns::all_hosts(const std::string& directory,
                             const std::string& program,
                             const std::string& phase, int run) const {
  const auto ran = ran_.find({directory, program, phase});
  if (ran == ran_.end()) return true;
  const auto full = full_.find({directory, program, phase, run});
  return full != full_.end() && full->second == ran->second;
}

std::set<CompleteRuns::HostRank> CompleteRuns::hosts(
    const std::string& directory, const std::string& program,
    const std::string& phase) const {
  const auto ran = ran_.find({directory, program, phase});
  return ran == ran_.end() ? std::set<HostRank>() : ran->second;
}

// Starts from the pooled rows of summarize and keeps their median, extremes and spread of single
// rates, then replaces the copies and the aggregate figures, which need the hosts put together.
// per_host must hold one row per host and rank.
std::vector<Summary> totals(const std::vector<Summary>& per_host,
                            const std::vector<Sample>& samples,
                            const std::vector<Round>& rounds) {
  const CompleteRuns complete(rounds);
  std::vector<Summary> rows = summarize(samples, rounds, false);
  for (Summary& total : rows) {
    // The pooled row counted distinct copy numbers: two hosts with copies 0 to 3 each would give
    // 4, while the sum over the host rows gives 8.
    total.copies = 0;
    for (const Summary& h : per_host)
      if (h.program == total.program && h.phase == total.phase &&
          h.directory == total.directory)
        total.copies += h.copies;
    // Keyed by run alone, so that hosts add up: 100 on one and 150 on another make 250 for that
    // run.
    std::map<int, double> per_run;
    for (const Sample& s : samples)
      if (s.program == total.program && s.phase == total.phase &&
          s.directory == total.directory &&
          complete.all_hosts(s.directory, s.program, s.phase, s.run))
        per_run[s.run] += s.kbytes_per_sec;
    std::vector<double> sums;
    sums.reserve(per_run.size());
    for (const auto& [run, sum] : per_run) sums.push_back(sum);
    total.complete_runs = static_cast<int>(sums.size());
    total.aggregate = median(sums);
    // Set to 0 explicitly, since summary_of may have left the sums of single hosts here even when
    // no run was full on all of them.
    total.aggregate_low =
        sums.empty() ? 0 : *std::min_element(sums.begin(), sums.end());
    total.aggregate_high =
        sums.empty() ? 0 : *std::max_element(sums.begin(), sums.end());
  }
  return rows;
}

}  // namespace filerate
