// The analysis of a result: the rounds that ran in full, the samples
// grouped by the rows of the tables in one pass, each row's figures, and
// the overlap of every round.
#include "analysis.h"

#include <algorithm>

#include "stats.h"

namespace filerate {

namespace {

using Group = std::vector<const Sample*>;

// The figures of a row of a table from its samples, in the order of the
// result; full tells the samples of the rounds that the aggregate, the
// overlap and the coordinated rate take.
template <typename Full>
Summary summary_of(const Group& group, Full full, int seconds) {
  Summary s;
  const Sample& first = *group.front();
  s.host = first.host;
  s.rank = first.rank;
  s.directory = first.directory;
  s.program = first.program;
  s.phase = first.phase;
  std::vector<double> rates;
  rates.reserve(group.size());
  std::set<int> copies, runs;
  std::map<int, double> per_run;
  std::map<int, std::vector<Participant>> by_run;
  std::set<int> unknown;  // runs with a participant without a window
  for (const Sample* x : group) {
    rates.push_back(x->kbytes_per_sec);
    copies.insert(x->copy);
    runs.insert(x->run);
    if (!full(*x)) continue;
    per_run[x->run] += x->kbytes_per_sec;
    if (x->window)
      by_run[x->run].push_back({*x->window, x->kbytes_per_sec});
    else
      unknown.insert(x->run);
  }
  // A run whose windows are not all known (a result without them, a round
  // whose windows were dropped) says nothing of how simultaneous it was.
  for (const int run : unknown) by_run.erase(run);
  s.copies = static_cast<int>(copies.size());
  s.runs = static_cast<int>(runs.size());
  s.median = median(rates);
  s.min = *std::min_element(rates.begin(), rates.end());
  s.max = *std::max_element(rates.begin(), rates.end());
  std::vector<double> sums;
  sums.reserve(per_run.size());
  for (const auto& [run, sum] : per_run) sums.push_back(sum);
  s.complete_runs = static_cast<int>(sums.size());
  s.cv = run_spread(sums);
  s.unsteady = unsteady(s.cv);
  s.aggregate = median(sums);
  if (!sums.empty()) {
    s.aggregate_low = *std::min_element(sums.begin(), sums.end());
    s.aggregate_high = *std::max_element(sums.begin(), sums.end());
  }
  if (by_run.empty()) return s;
  std::vector<double> overlaps, coordinated;
  for (const auto& [run, participants] : by_run) {
    const Simultaneity at_once = simultaneity(participants, seconds);
    overlaps.push_back(at_once.overlap);
    coordinated.push_back(at_once.coordinated);
  }
  s.overlap = median(overlaps);
  s.coordinated = median(coordinated);
  return s;
}

std::vector<RoundOverlap> round_overlaps(const std::vector<Sample>& samples,
                                         const CompleteRuns& complete,
                                         int seconds) {
  std::vector<RoundKey> order;
  std::map<RoundKey, std::vector<Participant>> by_round;
  std::set<RoundKey> unknown;  // a participant without a window
  for (const Sample& s : samples) {
    const RoundKey key = round_key(s);
    if (!complete.all_hosts(key)) continue;
    const RoundKey round = complete.every_host(key);
    auto [at, added] = by_round.try_emplace(round);
    if (added) order.push_back(round);
    if (s.window)
      at->second.push_back({*s.window, s.kbytes_per_sec});
    else
      unknown.insert(round);
  }
  std::vector<RoundOverlap> overlaps;
  for (const RoundKey& key : order)
    if (!unknown.count(key))
      overlaps.push_back({std::string(key.directory), std::string(key.program),
                          std::string(key.phase), key.run,
                          simultaneity(by_round[key], seconds)});
  return overlaps;
}

}  // namespace

Positions::Positions(const std::vector<HostResult>& hosts) {
  for (const HostResult& h : hosts) {
    hosts_.try_emplace({h.host, h.rank}, &h.asked);
    const std::vector<std::string>& dirs = h.asked.directories;
    if (paths_.size() < dirs.size()) paths_.resize(dirs.size());
    for (size_t i = 0; i < dirs.size(); i++) paths_[i].push_back(dirs[i]);
  }
  // Each path once, in the order of the hosts.
  for (std::vector<std::string_view>& at : paths_) {
    std::set<std::string_view> seen;
    at.erase(std::remove_if(at.begin(), at.end(),
                            [&](std::string_view p) {
                              return !seen.insert(p).second;
                            }),
             at.end());
  }
}

std::string_view Positions::group(std::string_view host, int rank,
                                  std::string_view dir) const {
  const auto h = hosts_.find({host, rank});
  if (h == hosts_.end()) return dir;
  const std::vector<std::string>& dirs = h->second->directories;
  const auto at = std::find(dirs.begin(), dirs.end(), dir);
  if (at == dirs.end()) return dir;
  return paths_[static_cast<size_t>(at - dirs.begin())].front();
}

std::vector<std::string> Positions::paths(std::string_view group) const {
  for (const std::vector<std::string_view>& at : paths_)
    if (at.front() == group) return {at.begin(), at.end()};
  return {std::string(group)};
}

CompleteRuns::CompleteRuns(const std::vector<Round>& rounds,
                           const std::vector<HostResult>& hosts)
    : positions_(hosts) {
  for (const Round& r : rounds) {
    const RoundKey key = round_key(r);
    const RoundKey run = every_host(key);
    const RoundKey phase = run.every_run();
    auto [ran, added] = ran_.try_emplace(phase);
    if (added) phases_.push_back(phase);
    ran->second.insert({r.host, r.rank});
    runs_[phase].insert(r.run);
    if (r.contributed < r.started || r.stopped) {
      partial_.insert(key);
      failed_.insert(run);
    } else {
      full_[run].insert({r.host, r.rank});
    }
    if (r.stopped) stopped_.insert(run);
  }
  // Once here, not on every question: a host that ran the phase fully
  // ran it, so the run is full on every host when as many did.
  for (const auto& [run, full] : full_)
    if (full.size() == ran_.at(run.every_run()).size()) all_full_.insert(run);
}

RoundKey CompleteRuns::every_host(const RoundKey& key) const {
  RoundKey all = key.every_host();
  all.directory = positions_.group(key.host, key.rank, key.directory);
  return all;
}

bool CompleteRuns::host_round(const RoundKey& key) const {
  return !partial_.count(key);
}

bool CompleteRuns::all_hosts(const RoundKey& key) const {
  const RoundKey run = every_host(key);
  return !ran_.count(run.every_run()) || all_full_.count(run) > 0;
}

std::set<CompleteRuns::HostRank> CompleteRuns::hosts(
    const RoundKey& key) const {
  const auto ran = ran_.find(every_host(key).every_run());
  return ran == ran_.end() ? std::set<HostRank>() : ran->second;
}

std::set<int> CompleteRuns::runs(const RoundKey& key) const {
  const auto runs = runs_.find(every_host(key).every_run());
  return runs == runs_.end() ? std::set<int>() : runs->second;
}

bool CompleteRuns::stopped(const RoundKey& key) const {
  return stopped_.count(every_host(key)) > 0;
}

bool CompleteRuns::failed(const RoundKey& key) const {
  return failed_.count(every_host(key)) > 0;
}

const std::vector<const Sample*>& Analysis::samples_of(
    const RoundKey& phase) const {
  static const std::vector<const Sample*> none;
  const auto it = by_phase.find(complete.every_host(phase).every_run());
  return it == by_phase.end() ? none : it->second;
}

Analysis analyze(const Result& r) {
  Analysis a(r);
  const int seconds = r.hosts.empty() ? 0 : r.hosts.front().asked.seconds;
  // The samples by the rows of the tables, in one pass: each host's phase
  // over its runs, and each phase over every host.
  std::vector<RoundKey> host_rows, phase_rows;
  std::map<RoundKey, Group> by_host;
  for (const Sample& s : r.samples) {
    const RoundKey key = round_key(s);
    auto [mine, new_row] = by_host.try_emplace(key.every_run());
    if (new_row) host_rows.push_back(key.every_run());
    mine->second.push_back(&s);
    const RoundKey phase = a.complete.every_host(key).every_run();
    auto [all, new_phase] = a.by_phase.try_emplace(phase);
    if (new_phase) phase_rows.push_back(phase);
    all->second.push_back(&s);
  }
  const CompleteRuns& complete = a.complete;
  std::map<RoundKey, int> copies;  // of every host, by phase
  for (const RoundKey& row : host_rows) {
    a.per_host.push_back(summary_of(
        by_host[row],
        [&](const Sample& s) { return complete.host_round(round_key(s)); },
        seconds));
    a.per_host.back().group = complete.every_host(row).directory;
    copies[complete.every_host(row)] += a.per_host.back().copies;
  }
  for (const RoundKey& phase : phase_rows) {
    Summary total = summary_of(
        a.by_phase[phase],
        [&](const Sample& s) { return complete.all_hosts(round_key(s)); },
        seconds);
    total.host.clear();
    total.rank = 0;
    total.directory = total.group = phase.directory;
    total.copies = copies[phase];
    for (const int run : complete.runs(phase)) {
      RoundKey at = phase;
      at.run = run;
      if (!complete.all_hosts(at) && !complete.failed(at)) total.unrun_runs++;
    }
    total.directories = complete.positions().paths(phase.directory);
    if (total.directories.size() < 2) total.directories.clear();
    a.totals.push_back(std::move(total));
  }
  a.overlaps = round_overlaps(r.samples, complete, seconds);
  return a;
}

nlohmann::ordered_json overlaps_json(const std::vector<RoundOverlap>& all) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const RoundOverlap& r : all) {
    // Its members in the order of their names.
    nlohmann::json j = {{"program", r.program},
                        {"phase", r.phase},
                        {"run", r.run},
                        {"participants", r.at_once.participants},
                        {"overlap", r.at_once.overlap},
                        {"coordinated_kbytes_per_sec", r.at_once.coordinated},
                        {"summed_kbytes_per_sec", r.at_once.summed}};
    if (!r.directory.empty()) j["directory"] = r.directory;
    list.push_back(nlohmann::ordered_json(j));
  }
  return list;
}

}  // namespace filerate
