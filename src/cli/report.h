// Results of repeated runs and their outputs: the summary table, JSON, CSV
// and an SVG chart.
#ifndef FILERATE_CLI_REPORT_H_
#define FILERATE_CLI_REPORT_H_

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace filerate {

// The schema of the JSON results; merge reads only this one.
inline constexpr const char* kSchema = "filerate-result/1";

// One rate that one copy of a program printed in one run.
struct Sample {
  std::string host;
  int rank = 0;
  std::string program;  // "filerate-256"
  std::string phase;    // "write", "read", "copy"
  int run = 0;          // from 1
  int copy = 0;         // from 1
  double kbytes_per_sec = 0;
};

// One program and phase, over all its copies and runs (of one host, or of
// all hosts for the totals of a merge).
struct Summary {
  std::string host;  // empty for totals
  int rank = 0;
  std::string program;
  std::string phase;
  int copies = 0;
  int runs = 0;
  double median = 0, min = 0, max = 0;  // of the per-copy rates
  double aggregate = 0;   // the copies' rates summed per run, then the median
  double cv = 0;          // coefficient of variation of the per-copy rates
  bool unsteady = false;  // cv above kUnsteady
};

// Summaries by program and phase, in the order the samples first name
// them; by host and rank too when by_host.
std::vector<Summary> summarize(const std::vector<Sample>& samples,
                               bool by_host);

// Totals of per-host summaries: the aggregates summed over hosts, the
// per-copy figures over all samples.
std::vector<Summary> totals(const std::vector<Summary>& per_host,
                            const std::vector<Sample>& samples);

void print_table(std::FILE* out, const std::vector<Summary>& rows,
                 bool with_host);

std::string to_csv(const std::vector<Sample>& samples);
std::string to_svg(const std::vector<Summary>& rows, const std::string& title);

nlohmann::json sample_json(const Sample& s);
Sample sample_from_json(const nlohmann::json& j);
nlohmann::json summary_json(const Summary& s);

}  // namespace filerate

#endif  // FILERATE_CLI_REPORT_H_
