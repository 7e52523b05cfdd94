// The one analysis of a result that every command makes: which rounds ran
// in full, the summaries of a host's rows and of the totals, and how
// simultaneous each round's phases were.
#ifndef FILERATE_CLI_ANALYSIS_H_
#define FILERATE_CLI_ANALYSIS_H_

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "result.h"
#include "windows.h"

namespace filerate {

// Where each host's directories stand among every host's: the Nth DIR of
// one host is the Nth of every other, whatever its path (a host that ran
// in /scratch/$(hostname) has a path of its own).  A position is named by
// the first host's path there, which the totals, the runs complete on
// every host and the comparisons key it by.  It views the strings of the
// hosts it was made of.
class Positions {
 public:
  explicit Positions(const std::vector<HostResult>& hosts);
  // The name of the position of dir among the directories of host and
  // rank; dir itself where the host is not known or names no directories.
  std::string_view group(std::string_view host, int rank,
                         std::string_view dir) const;
  // Every path that hosts had at the position group names, in the order
  // of the hosts, each once; group alone where there is no such position.
  std::vector<std::string> paths(std::string_view group) const;

 private:
  std::map<std::pair<std::string_view, int>, const Settings*> hosts_;
  std::vector<std::vector<std::string_view>> paths_;  // by position
};

// Which rounds ran in full.  A host's round did when every copy printed
// its rate and no stop cut it short; a run did on every host when each
// host and rank that ran the phase in any run has such a round in this
// one.  The aggregate of a host takes its full rounds, a total and its
// overlap, coordinated rate and comparison take the runs full on every
// host, so that no figure sets rates of different runs side by side.  A
// phase of which no rounds are kept counts every run.  It views the
// strings of the rounds it was made of.
class CompleteRuns {
 public:
  using HostRank = std::pair<std::string, int>;

  // The rounds of the hosts, whose directories give their positions.
  explicit CompleteRuns(const std::vector<Round>& rounds,
                        const std::vector<HostResult>& hosts = {});
  const Positions& positions() const { return positions_; }
  // The key of every host at key's position: key's host and rank left
  // aside, its directory the name of its position.
  RoundKey every_host(const RoundKey& key) const;
  // The host's round of key.
  bool host_round(const RoundKey& key) const;
  // The run of key on every host (key's host left aside).
  bool all_hosts(const RoundKey& key) const;
  // The hosts and ranks that ran key's phase in some round.
  std::set<HostRank> hosts(const RoundKey& key) const;
  // The runs of key's phase that some round names, and whether a stop cut
  // key's run short on some host.
  std::set<int> runs(const RoundKey& key) const;
  bool stopped(const RoundKey& key) const;
  // Whether on some host a copy gave no rate in key's run, or a stop cut
  // it short: else a run not full on every host is one that some host
  // did not run.
  bool failed(const RoundKey& key) const;
  // The phases (keys of every host and run) in the order the rounds first
  // name them.
  const std::vector<RoundKey>& phases() const { return phases_; }

 private:
  Positions positions_;
  std::map<RoundKey, std::set<HostRank>> ran_;   // by phase
  std::map<RoundKey, std::set<HostRank>> full_;  // by run of every host
  std::map<RoundKey, std::set<int>> runs_;       // by phase
  std::set<RoundKey> partial_;                   // host rounds
  std::set<RoundKey> stopped_;                   // runs of every host
  std::set<RoundKey> failed_;                    // runs of every host
  std::set<RoundKey> all_full_;                  // runs full on every host
  std::vector<RoundKey> phases_;
};

// One program's phase in one run, over every copy and host that took
// part, with how simultaneous they were.
struct RoundOverlap {
  std::string directory;  // where it ran, "" if not said
  std::string program;
  std::string phase;
  int run = 0;
  Simultaneity at_once;
};

// What a result's samples and rounds say, computed once.  It views the
// result it was made of, which must outlive it unchanged.
struct Analysis {
  explicit Analysis(const Result& r) : complete(r.rounds, r.hosts) {}

  CompleteRuns complete;
  // A row per host, rank, directory, program and phase, in the order the
  // samples first name them.  The per-copy figures take every sample; the
  // aggregate only the host's full rounds, since a sum over fewer copies
  // is not the file system's rate for all of them.  The overlap and
  // coordinated rate are the medians over the same rounds, of those whose
  // samples all hold windows.
  std::vector<Summary> per_host;
  // A row per position of the directories, program and phase over every
  // host (its directory the position's name, its paths every host's
  // there): the per-copy
  // figures over all samples, the copies summed over the hosts, and the
  // aggregate the median, over the runs complete on every host, of the
  // run's rates summed over all hosts and copies (none when no run is);
  // overlap and coordinated rate of the same runs.
  std::vector<Summary> totals;
  // The overlap of every round, in the order the samples first name them,
  // but of those with a participant whose window is not known, and of
  // those that did not run in full on every host.
  std::vector<RoundOverlap> overlaps;
  // The samples of each phase over every host (a key of every run and
  // host, at a position), in the order of the result.
  std::map<RoundKey, std::vector<const Sample*>> by_phase;

  const std::vector<const Sample*>& samples_of(const RoundKey& phase) const;
};

// The analysis of r, whose phases lasted the seconds of its first host;
// not of a result about to go.
Analysis analyze(const Result& r);
Analysis analyze(const Result&& r) = delete;

// The overlaps as the result's "simultaneity" member writes them.
nlohmann::ordered_json overlaps_json(const std::vector<RoundOverlap>& all);

}  // namespace filerate

#endif  // FILERATE_CLI_ANALYSIS_H_
