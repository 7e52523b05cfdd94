// The data of a run's result: one sample per rate a program printed, the
// summaries of them, and how both are written to and read from JSON.
#ifndef FILERATE_CLI_RESULT_H_
#define FILERATE_CLI_RESULT_H_

#include <nlohmann/json.hpp>
#include <string>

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
  std::string directory;  // where it ran
};

// One program and phase, over all its copies and runs (of one host, or of
// all hosts for the totals of a merge).
struct Summary {
  std::string host;  // empty for totals
  int rank = 0;
  std::string directory;
  std::string program;
  std::string phase;
  int copies = 0;
  int runs = 0;
  double median = 0, min = 0, max = 0;  // of the per-copy rates
  double aggregate = 0;   // the copies' rates summed per run, then the median
  double cv = 0;          // coefficient of variation of the per-copy rates
  bool unsteady = false;  // cv above kUnsteady
};

nlohmann::json sample_json(const Sample& s);
Sample sample_from_json(const nlohmann::json& j);
nlohmann::json summary_json(const Summary& s);

}  // namespace filerate

#endif  // FILERATE_CLI_RESULT_H_
