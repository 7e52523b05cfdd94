// The bar charts of results and comparisons, as SVG: a panel per program,
// each with its own axis in readable units.
#ifndef FILERATE_CLI_CHART_H_
#define FILERATE_CLI_CHART_H_

#include <cstddef>
#include <string>
#include <vector>

#include "comparison.h"
#include "result.h"
#include "timeline.h"

namespace filerate {

// One bar: a side (a kind of rate, a directory, an input) of a program and
// phase, in KiB/s.
struct Bar {
  std::string side;
  std::size_t series = 0;  // its entry in the legend, and its colour
  double value = 0;
  double low = 0, high = 0;  // the whisker
  bool unsteady = false;     // spread above kUnsteady
  bool empty = false;        // nothing to draw: missing says why
  std::string missing = "no data";
  std::string note;  // above the bar: the change, "~"
  std::string tip;   // the exact figures, shown on hovering
};

struct BarGroup {
  std::string program, phase;
  std::string place;  // under the phase: the directory, where groups differ
  std::vector<Bar> bars;
};

// A phase over time, in one run: the copies' bytes per second summed, and
// the least and the most of one copy, in cells of the clock of the first
// rank, with the copies' stalls on that clock.
struct TimePanel {
  std::string program, phase;
  std::string place;           // the directory, where panels differ in it
  int run = 0, runs = 0;       // the run shown, and the runs with series
  int copies = 0;              // copies in it, of every host
  double start = 0;            // seconds since the epoch of band.start
  Band band;                   // band.start 0: seconds since start
  std::vector<Window> stalls;  // seconds since start
  // When filerate read no counters, in seconds since start, apart and in
  // order: the band and the line know nothing there.
  std::vector<Window> unobserved;
};

struct Chart {
  std::string title, subtitle;
  std::vector<std::string> sides;  // the legend, in the order of the bars
  std::vector<BarGroup> groups;
  std::vector<std::string> footnotes;
  std::vector<TimePanel> timelines{};  // drawn under the bars
};

std::string to_svg(const Chart& chart);

// What a result is of, as its chart says it, true of every host: where
// ("tmpfs at /dev/shm, ext4 at /tmp"), the settings ("10 s phases, 3
// runs, 1 to 2 copies at once"), the hosts ("4 ranks on 2 hosts"), the
// kernels and the dates ("2026-01-02T03:04:05Z to 2026-01-02T04:00:00Z").
struct ResultText {
  std::string places, settings, hosts, kernels, dates;
};
ResultText result_text(const Result& r);

// The title and subtitle of a result's chart: the file systems, then the
// settings, the hosts, the kernels and the dates.
struct ChartText {
  std::string title, subtitle;
};
ChartText chart_text(const Result& r);

// A run in one directory, from the totals that its table shows: per phase
// the median of a copy, with the aggregate of the copies beside it when
// several ran together.
Chart run_chart(const std::vector<Summary>& totals, int copies,
                const ChartText& text);

// A merge (or a run of many ranks), from the totals that its table shows:
// per phase the total of every directory (the median, over the runs
// complete on every host, of each run's rates summed over all hosts and
// copies), the directories side by side.
Chart merge_chart(const std::vector<Summary>& totals, const ChartText& text);

// A run of many ranks, from its totals: the chart of a merge, with the
// coordinated rate beside each total (the bytes of all ranks over the time
// from the first start to the last end) and the overlap above it; a phase
// without windows has no such bar.
Chart team_chart(const std::vector<Summary>& totals, const ChartText& text);

// The time panels of a result whose samples hold series, one for each
// directory, program and phase, added to the chart with their footnote:
// each shows the run whose copies' rates summed are the median of the
// runs in which every sample holds a series (the lower of the two middle
// ones).
void add_time_panels(Chart* chart, const Result& r);

// A comparison (the directories of a run, or the inputs of compare): the
// sides side by side per phase, each with its change against the first.
Chart comparison_chart(const std::vector<CompareRow>& rows,
                       const ChartText& text);

}  // namespace filerate

#endif  // FILERATE_CLI_CHART_H_
