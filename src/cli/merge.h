// filerate merge: the results of many hosts or ranks read, checked for
// being comparable, and summed into one result.
#ifndef FILERATE_CLI_MERGE_H_
#define FILERATE_CLI_MERGE_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "output.h"

namespace filerate {

// Reads one result file; false after saying why not.
bool read_result(const std::string& path, nlohmann::json* j);

// Merges the result files, prints the table and writes the outputs; the
// exit status of the command.
int merge_command(const std::vector<std::string>& files, const Outputs& out);

}  // namespace filerate

#endif  // FILERATE_CLI_MERGE_H_
