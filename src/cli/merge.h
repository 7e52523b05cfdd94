// filerate merge: the results of many hosts or ranks read, checked for
// being comparable and for counting nothing twice, and summed into one.
#ifndef FILERATE_CLI_MERGE_H_
#define FILERATE_CLI_MERGE_H_

#include <string>
#include <vector>

#include "output.h"

namespace filerate {

struct MergeOptions {
  std::vector<std::string> files;
  Outputs out;
  bool accept_incomplete = false;  // exit 0 even if an input is incomplete
};

// Merges the result files, writes the outputs and prints the table; the
// exit status of the command.
int merge_command(const MergeOptions& o);

}  // namespace filerate

#endif  // FILERATE_CLI_MERGE_H_
