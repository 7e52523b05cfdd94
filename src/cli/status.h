// The exit statuses of filerate and filerate-mpi, as the manual page lists
// them.  A stop signal ends either by that signal instead.
#ifndef FILERATE_CLI_STATUS_H_
#define FILERATE_CLI_STATUS_H_

namespace filerate {

enum ExitStatus : int {
  kSucceeded = 0,    // every run succeeded and every output was written
  kFailed = 1,       // a child, a merge, a comparison or an output failed,
                     // an input was incomplete, or the run was refused
  kUsage = 2,        // bad usage, and outputs that cannot be made
  kSlower = 3,       // --fail-if-slower found a phase slower
  kCannotJudge = 4,  // --fail-if-slower found none, but could not judge one
                     // (no complete run, too few runs or distinct rates)
                     // or had nothing at all to judge
};

}  // namespace filerate

#endif  // FILERATE_CLI_STATUS_H_
