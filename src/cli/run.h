// filerate run: the programs run repeatedly and side by side, their rates
// collected as samples and summarized.
#ifndef FILERATE_CLI_RUN_H_
#define FILERATE_CLI_RUN_H_

#include <string>
#include <vector>

#include "run_options.h"
#include "team.h"

namespace filerate {

// Runs the programs as the options say, each round on every member of the
// team at once; the leader prints the table and writes the outputs.  The
// exit status of the command.
int run_command(const RunOptions& o, const std::vector<std::string>& argv,
                Team& team);

// The result as it stands, written after each round to the JSON output
// (marked incomplete: no host is complete before the end), so that a job
// killed at any moment keeps the rounds it completed.  A result of many
// ranks is large: a write is skipped while less than ten times as long as
// the last one took has passed since it ended, which keeps these writes
// to about a tenth of the run's time, and a write that failed is not
// tried again before the end.
class ResultSoFar {
 public:
  ResultSoFar(OutputFiles& outputs, const RunOptions& o)
      : outputs_(outputs), on_(!o.out.json.empty() && o.out.json != "-") {}
  void operator()(Result& result);

 private:
  OutputFiles& outputs_;
  bool on_;
  double ended_ = 0, cost_ = 0;  // monotonic seconds
};

// The leader's end of a run: the outputs written, then the table of what
// completed with the failures and notes under it, then the judgement of
// --fail-if-slower; the exit status (a failed run fails whatever the
// judgement).  all_went_on says whether the team went on to the end; on_host
// members ran their copies on the leader's host.
int finish_run(const RunOptions& o, const Team& team, Result& result,
               OutputFiles& outputs, bool all_went_on, int on_host);

}  // namespace filerate

#endif  // FILERATE_CLI_RUN_H_
