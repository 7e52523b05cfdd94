// What the rounds of a run leave: each round's samples, rounds and
// failures taken from what its copies printed, the failures told as they
// come, and the rounds added to the whole result.
#ifndef FILERATE_CLI_ROUNDS_H_
#define FILERATE_CLI_ROUNDS_H_

#include <string>
#include <vector>

#include "result.h"
#include "run_options.h"
#include "runner.h"

namespace filerate {

// A run of more ranks than this keeps each series at about kThinPoints
// points a phase: a result of thousands of ranks would otherwise be many
// times the size of the same result without series, for a chart that
// draws them all summed.  Stalls and halves are judged before.
inline constexpr int kFullSeriesRanks = 1024;
inline constexpr int kThinPoints = 20;

// What one round's copies in dir left: a sample for each rate a copy
// printed (the phases before a failure or a stop completed, and count),
// each with the window of its phase and, where its counters were read,
// its series with its longest stall and halves (thinned when the run has
// more than kFullSeriesRanks ranks), a round entry per phase with the
// copies that printed its rate, marked stopped when a stop signal cut the
// round short or the run was suspended during it (a suspended round keeps
// no sample), and a failure for each copy that did not run to the end of
// its own accord.  Where this process read a copy's lines late, no sample
// of the round has a window, and a note among the host's warnings says
// why.
void collect_round(const std::vector<Child>& children, int block, int run,
                   const std::string& dir, const RunOptions& o, bool suspended,
                   Result* result, int ranks = 1);

// The rounds whose windows collect_round left out because this process
// stood still (SIGSTOP, or no CPU for seconds) while the copies ran: the
// notes it kept among their hosts' warnings.
std::vector<std::string> stood_still_notes(const Result& result);

// The failures of a round's hosts, told as they come; with their host and
// rank when the team has more than one member.
void relay_failures(const Result& round, const RunOptions& o, bool with_host);

// A round's samples, rounds, failures and notes added to the whole result.
void add_round(Result* result, Result&& round);

// The rounds that the run was suspended during (marked stopped, though no
// stop came), kept as warnings of their hosts and said under the table.
std::vector<std::string> suspension_notes(Result* result);

}  // namespace filerate

#endif  // FILERATE_CLI_ROUNDS_H_
