// The options of a run, as the command line of filerate run and
// filerate-mpi run gives them.
#ifndef FILERATE_CLI_RUN_OPTIONS_H_
#define FILERATE_CLI_RUN_OPTIONS_H_

#include <string>
#include <vector>

#include "output.h"
#include "program.h"
#include "timeline.h"

namespace filerate {

// The block sizes of all the programs, in their order.
inline std::vector<int> all_blocks() {
  std::vector<int> blocks;
  for (const ProgramFacts& p : kPrograms) blocks.push_back(p.block_bytes);
  return blocks;
}

struct RunOptions {
  int seconds = 10;
  // With two or more dirs and no --runs, runs_for_verdict (checks.h).
  int runs = 3;
  int copies = 1;
  std::vector<int> blocks = all_blocks();
  // Where the runs take place; with several, each program's round runs in
  // each of them in turn.
  std::vector<std::string> dirs = {"."};
  bool quiet = false;
  bool space_check = true;  // refuse a run whose scratch files do not fit
  // Milliseconds between readings of the children's counters while a
  // phase runs; 0 for none.
  int interval = kDefaultInterval;
  Outputs out;
  // Percent: judge every directory against the first, as compare's
  // --fail-if-slower does; below 0 for no judgement.
  double fail_if_slower = -1;
};

}  // namespace filerate

#endif  // FILERATE_CLI_RUN_OPTIONS_H_
