// How simultaneous a result's rounds were: each program's phase in each
// run, over every copy and host that took part, with its overlap and
// coordinated rate, and the medians of both that the table shows.
#ifndef FILERATE_CLI_SIMULTANEITY_H_
#define FILERATE_CLI_SIMULTANEITY_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "result.h"
#include "windows.h"

namespace filerate {

struct RoundOverlap {
  std::string directory;  // where it ran, "" if not said
  std::string program;
  std::string phase;
  int run = 0;
  Simultaneity at_once;
};

// The overlap of every round, in the order the samples first name them,
// but of those with a participant whose window is not known, and of those
// that did not run in full on every host (by rounds, as the aggregate);
// seconds is every phase's length.
std::vector<RoundOverlap> round_overlaps(const std::vector<Sample>& samples,
                                         const std::vector<Round>& rounds,
                                         int seconds);

// Sets each row's overlap and coordinated rate: of its host's samples, or
// of all hosts' for a row without one, the median over the runs that the
// aggregate counts (those that ran in full).  Rows with a sample that
// holds no window are left without.
void add_simultaneity(std::vector<Summary>* rows,
                      const std::vector<Sample>& samples,
                      const std::vector<Round>& rounds, int seconds);

nlohmann::json round_overlap_json(const RoundOverlap& r);

// The notes under a table: totals that were not simultaneous, and write
// phases that may have run on long enough to overstate their rate.
std::vector<std::string> window_notes(const std::vector<Summary>& rows,
                                      const std::vector<Sample>& samples,
                                      int seconds);

}  // namespace filerate

#endif  // FILERATE_CLI_SIMULTANEITY_H_
