// The overlap of each round, and the medians of it per table row.
#include "simultaneity.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include "stats.h"
#include "text.h"

namespace filerate {

namespace {

using RoundKey = std::tuple<std::string, std::string, std::string, int>;

// The samples of one table row: its host's, or every host's.
bool in_row(const Sample& s, const Summary& row) {
  // An empty host marks a total row, as summarize leaves it; rank is compared only together with a
  // host, so a total row takes in samples of every rank.
  return s.program == row.program && s.phase == row.phase &&
         s.directory == row.directory &&
         (row.host.empty() || (s.host == row.host && s.rank == row.rank));
}

}  // namespace

// Works in two passes, since a sample without a window may come after others of its round: the
// first groups the samples and notes such rounds, the second computes the overlap of the rest.
std::vector<RoundOverlap> round_overlaps(const std::vector<Sample>& samples,
                                         const std::vector<Round>& rounds,
                                         int seconds) {
  const CompleteRuns complete(rounds);
  std::vector<RoundKey> order;
  std::map<RoundKey, std::vector<Participant>> by_round;
  std::set<RoundKey> unknown;  // a participant without a window
  for (const Sample& s : samples) {
    if (!complete.all_hosts(s.directory, s.program, s.phase, s.run)) continue;
    const RoundKey key{s.directory, s.program, s.phase, s.run};
    // Must come before by_round[key] below, which creates the entry: tested after it, the key
    // would never reach order.
    if (!by_round.count(key)) order.push_back(key);
    auto& round = by_round[key];
    if (s.window)
      round.push_back({*s.window, s.kbytes_per_sec});
    else
      unknown.insert(key);
  }
  std::vector<RoundOverlap> overlaps;
  // One missing window drops the whole round. Of three participants with two windows known, an
  // overlap of those two would leave out the third's part.
  for (const RoundKey& key : order)
    if (!unknown.count(key))
      overlaps.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key),
                          std::get<3>(key),
                          simultaneity(by_round[key], seconds)});
  return overlaps;
}

// The rows are changed in place. Within a row in_row fixes everything but host, rank and run, so
// grouping by run alone pools the copies, and for a total row the hosts as well.
void add_simultaneity(std::vector<Summary>* rows,
                      const std::vector<Sample>& samples,
                      const std::vector<Round>& rounds, int seconds) {
  const CompleteRuns complete(rounds);
  for (Summary& row : *rows) {
    std::map<int, std::vector<Participant>> by_run;
    bool unknown = false;  // a participant without a window
    for (const Sample& s : samples) {
      if (!in_row(s, row)) continue;
      // A host row asks only about its own round, a total row about every host's. If run 2 was
      // full on one host but stopped on another, it counts in the first host's row and not in the
      // total.
      if (!(row.host.empty()
                ? complete.all_hosts(s.directory, s.program, s.phase, s.run)
                : complete.host_round(s.directory, s.program, s.phase, s.run,
                                      s.host, s.rank)))
        continue;
      // Reached only for runs that count, so a missing window in a partial run does not cost the
      // row its overlap.
      if (s.window)
        by_run[s.run].push_back({*s.window, s.kbytes_per_sec});
      else
        unknown = true;
    }
    if (by_run.empty() || unknown) continue;
    std::vector<double> overlaps, rates;
    for (const auto& [run, participants] : by_run) {
      const Simultaneity at_once = simultaneity(participants, seconds);
      overlaps.push_back(at_once.overlap);
      rates.push_back(at_once.coordinated);
    }
    // The two medians are taken separately and may come from different runs: overlaps of 0.9, 0.5,
    // 0.7 with rates of 200, 100, 300 give 0.7 from the third run and 200 from the first.
    row.overlap = median(overlaps);
    row.coordinated = median(rates);
  }
}

nlohmann::json round_overlap_json(const RoundOverlap& r) {
  nlohmann::json j = {{"program", r.program},
                      {"phase", r.phase},
                      {"run", r.run},
                      {"participants", r.at_once.participants},
                      {"overlap", r.at_once.overlap},
                      {"coordinated_kbytes_per_sec", r.at_once.coordinated},
                      {"summed_kbytes_per_sec", r.at_once.summed}};
  // The key is absent, not empty, when no directory was given.
  if (!r.directory.empty()) j["directory"] = r.directory;
  return j;
}

std::vector<std::string> window_notes(const std::vector<Summary>& rows,
                                      const std::vector<Sample>& samples,
                                      int seconds) {
  std::vector<std::string> notes;
  // The directory is named only when the rows differ in it. With no rows the lambda is not called,
  // so front() is not reached.
  const bool directories = std::any_of(
      rows.begin(), rows.end(),
      [&](const Summary& r) { return r.directory != rows.front().directory; });
  for (const Summary& row : rows)
    if (row.overlap && *row.overlap < kSimultaneous)
      notes.push_back(
          row.program + " " + row.phase +
          (directories ? " in " + row.directory : "") +
          (row.host.empty()
               ? ""
               : " on " + row.host + " rank " + std::to_string(row.rank)) +
          ": the phases ran at once for " + share_text(*row.overlap) +
          " of their length: the total is not simultaneous");
  // Keeps the largest share over all hosts, runs and directories, partial rounds included. With 10
  // seconds, overruns of 2 and 3 that both pass the threshold leave 0.3 and a single note for the
  // program.
  std::map<std::string, double> worst;  // overrun share by program
  for (const Sample& s : samples)
    if (s.overrun && *s.overrun > kOverrunShare * seconds)
      worst[s.program] = std::max(worst[s.program], *s.overrun / seconds);
  for (const auto& [program, share] : worst)
    notes.push_back(program + " write: the phase may have run on up to " +
                    share_text(share) +
                    " past its length (a bound that includes the syncs "
                    "before it): its rate is then overstated by up to that");
  return notes;
}

}  // namespace filerate
