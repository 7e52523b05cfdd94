// filerate compare: each result against the first, per program and phase
// (see comparison.h), told, written, and judged by --fail-if-slower.
#ifndef FILERATE_CLI_COMPARE_H_
#define FILERATE_CLI_COMPARE_H_

#include <string>
#include <vector>

#include "output.h"

namespace filerate {

// The schema of the output of filerate compare.
inline constexpr const char* kCompareSchema = "filerate-compare/2";

struct CompareOptions {
  std::vector<std::string> files;
  Outputs out;
  double fail_if_slower = -1;  // percent; below 0 for no judgement
};

// filerate compare: reads the results, prints the table and writes the
// outputs; when fail_if_slower is at least 0, judges the rows as gate
// (comparison.h) does and exits with its status.
int compare_command(const CompareOptions& o);

}  // namespace filerate

#endif  // FILERATE_CLI_COMPARE_H_
