// The companion's outputs for people and spreadsheets: the summary table
// and one CSV row per sample.
#ifndef FILERATE_CLI_REPORT_H_
#define FILERATE_CLI_REPORT_H_

#include <cstdio>
#include <string>
#include <vector>

#include "result.h"

namespace filerate {

// The table of the summaries; a row whose runs spread is marked, and the
// advice under the table says what to do about it.
void print_table(
    std::FILE* out, const std::vector<Summary>& rows, bool with_host,
    const std::string& advice = "repeat them on a quieter machine");

std::string to_csv(const std::vector<Sample>& samples);

// A CSV field, quoted when it holds a comma, a quote or a line break.
std::string csv_field(const std::string& s);

}  // namespace filerate

#endif  // FILERATE_CLI_REPORT_H_
