// The bar charts of results and comparisons, as SVG: a panel per program,
// each with its own axis in readable units.
#ifndef FILERATE_CLI_CHART_H_
#define FILERATE_CLI_CHART_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "compare.h"
#include "result.h"

namespace filerate {

// One bar: a side (a kind of rate, a directory, an input) of a program and
// phase, in KB/s.
struct Bar {
  std::string side;
  double value = 0;
  double low = 0, high = 0;  // the whisker
  bool unsteady = false;     // spread above kUnsteady
  bool empty = false;        // no data
  std::string note;          // above the bar: the change, "~"
  std::string tip;           // the exact figures, shown on hovering
};

struct BarGroup {
  std::string program, phase;
  std::vector<Bar> bars;
};

struct Chart {
  std::string title, subtitle;
  std::vector<std::string> sides;  // the legend, in the order of the bars
  std::vector<BarGroup> groups;
  std::vector<std::string> footnotes;
};

std::string to_svg(const Chart& chart);

// The title and subtitle of a result's chart: the file systems, the
// settings, the hosts and the date.
struct ChartText {
  std::string title, subtitle;
};
ChartText chart_text(const nlohmann::json& settings, const nlohmann::json& env,
                     const std::vector<Sample>& samples);

// A run in one directory: per phase the median of a copy, with the
// aggregate of the copies beside it when several ran together.
Chart run_chart(const std::vector<Sample>& samples, int copies,
                const ChartText& text);

// A merge: per phase the total, the hosts' aggregates summed.
Chart merge_chart(const std::vector<Sample>& samples, const ChartText& text);

// A comparison (the directories of a run, or the inputs of compare): the
// sides side by side per phase, each with its change against the first.
Chart comparison_chart(const std::vector<CompareRow>& rows,
                       const ChartText& text);

}  // namespace filerate

#endif  // FILERATE_CLI_CHART_H_
