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

}  // namespace filerate

#endif  // FILERATE_CLI_RUN_H_
