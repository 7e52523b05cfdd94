// filerate run: the programs run repeatedly and side by side, their rates
// collected as samples and summarized.
#ifndef FILERATE_CLI_RUN_H_
#define FILERATE_CLI_RUN_H_

#include <string>
#include <vector>

#include "output.h"

namespace filerate {

// The block sizes of all the programs, in their order.
std::vector<int> all_blocks();

struct RunOptions {
  int seconds = 10;
  int runs = 3;
  int copies = 1;
  std::vector<int> blocks = all_blocks();
  // Where the runs take place; with several, each program's round runs in
  // each of them in turn.
  std::vector<std::string> dirs = {"."};
  bool quiet = false;
  bool space_check = true;  // refuse a run whose scratch files do not fit
  Outputs out;
};

class Team;

// Runs the programs as the options say, each round on every member of the
// team at once; the leader prints the table and writes the outputs.  The
// exit status of the command.
int run_command(const RunOptions& o, const std::vector<std::string>& argv,
                Team& team);

// What one run of the program with phases of `seconds` is doing `at`
// seconds after it started, by the planned pauses and phases.
std::string stage_at(int block, int seconds, double at);

}  // namespace filerate

#endif  // FILERATE_CLI_RUN_H_
