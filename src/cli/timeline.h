// The bytes a phase moved over time, as read from a child's I/O counters
// from outside: the readings, the series of one phase and its compact text,
// the longest stall, the halves, and the rate of many copies on one clock.
#ifndef FILERATE_CLI_TIMELINE_H_
#define FILERATE_CLI_TIMELINE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "windows.h"

namespace filerate {

// One reading of a child's /proc/PID/io, at a moment of the monotonic
// clock.  rchar and wchar count the bytes of every read and write call,
// whatever the file; syscr and syscw the calls.
struct IoReading {
  double mono = 0;  // seconds
  std::uint64_t rchar = 0, wchar = 0, syscr = 0, syscw = 0;
  // Seconds it has spent ready to run but waiting for a CPU, from
  // /proc/PID/schedstat; 0 where that is not known.
  double waited = 0;
};

// The counters of the text of /proc/PID/io into r (its time left alone);
// false when one of the four is missing or not a number.
bool parse_io(std::string_view text, IoReading* r);

// The seconds waited on a run queue, the second number of the text of
// /proc/PID/schedstat (nanoseconds); nothing when it is not there.
std::optional<double> parse_waited(std::string_view text);

// Sampling intervals, in milliseconds: the default, and the least and the
// most that --interval takes beside 0.  A phase is sampled at most
// kMaxPoints times: a longer one at seconds / kMaxPoints.
inline constexpr int kDefaultInterval = 100;
inline constexpr int kMinInterval = 10;
inline constexpr int kMaxInterval = 60000;
inline constexpr int kMaxPoints = 1000;

// The seconds between readings of phases of `seconds`, at interval_ms.
inline double sampling_step(int interval_ms, int seconds) {
  const double step = interval_ms / 1000.0;
  const double least = static_cast<double>(seconds) / kMaxPoints;
  return step > least ? step : least;
}

// One point of a series: seconds since the start of the phase's window
// (negative before it) and the bytes moved since the phase began; and,
// where the series comes from readings, not from its text, the seconds
// the copy had waited for a CPU by then.
struct Point {
  double t = 0;
  std::uint64_t bytes = 0;
  double waited = 0;
};

// Whether a phase is counted by the bytes read (read) or written (write,
// copy: a copy reads and writes each block).
inline bool counted_by_reads(std::string_view phase) { return phase == "read"; }

// The series of one phase of `seconds` from a child's readings in time
// order: the readings after the moment `from` (the child's start, or the
// arrival of the previous phase's rate line: nothing moves in the pauses
// between) up to `end` (the arrival of the phase's sample line, whose
// reading holds the phase's last bytes), counted from the last of them
// before `from`.  The readings while nothing moved yet are left out but
// the last, which marks the phase's start.  Empty when no reading lies at
// or before `from`.
std::vector<Point> phase_series(const std::vector<IoReading>& readings,
                                double from, double end, int seconds,
                                bool reads);

// The bytes moved by t, on the straight line between the points around
// it: none before the first, all after the last.
double bytes_at(const std::vector<Point>& points, double t);

// The bytes moved in the first and second half of the window, on the
// straight lines between the readings, from the moment the phase began
// by the rate of its first steps.  The lines place the moments that part
// the halves (the start, the middle, the end) only to within the step
// around each: the slack of a half is the bytes of the steps around its
// two ends, by which it may be off.
struct Halves {
  double first = 0, second = 0;
  double first_slack = 0, second_slack = 0;
};
Halves halves_of(const std::vector<Point>& points, int seconds);

// Readings further apart than this many steps mean that the command did
// not look meanwhile (it was stopped, or not given a CPU): the time
// between them is not observed, and never a stall.
inline constexpr double kGapSteps = 5;

// The longest stretch inside the window (0 to seconds) in which readings
// taken one step apart saw no byte move, when it lasts at least 3 steps
// and at least 5 % of the phase, and the copy spent less than half of it
// waiting for a CPU (a machine short of CPUs is not a file system that
// stalled); step is the sampling step in seconds.  The stall's ends are
// readings: it began up to a step before and ended up to a step after.
std::optional<Window> longest_stall(const std::vector<Point>& points,
                                    int seconds, double step);

// The stretches inside the window (0 to seconds) between readings
// further apart than kGapSteps steps, in time order, each as much of it as
// lies inside the window where that is longer than kGapSteps steps too:
// the command did not look then, and what moved meanwhile is not observed.
std::vector<Window> gaps_of(const std::vector<Point>& points, int seconds,
                            double step);

// The longest of gaps_of; nothing for no such stretch.
std::optional<Window> longest_gap(const std::vector<Point>& points,
                                  int seconds, double step);

// The step of a series as a result holds it: the median time between its
// points; 0 for fewer than two.
double series_step(const std::vector<Point>& points);

// The points at least step apart, the first and the last kept: the same
// bytes at every point kept, the moments between them given up.
std::vector<Point> thinned(const std::vector<Point>& points, double step);

// A series as a result holds it: "T:B T:B ...", each T the milliseconds
// since the point before (the first since the window's start, and so
// perhaps negative), each B the bytes moved since the point before.
std::string series_text(const std::vector<Point>& points);

// The points of a series text; false, with out unchanged, when it is not
// one (a time going back, a byte count going down, anything but the
// numbers, the colons and single blanks).  With out null, only checked.
bool read_series(std::string_view text, std::vector<Point>* out);

// A copy's series on a common clock: origin is its window's start there.
struct Placed {
  double origin = 0;
  std::vector<Point> points;
};

// The rate of many copies in cells of one common clock, from start on:
// in each cell the sum of all copies' bytes per second, and the least and
// the most of one copy over the part of the cell it ran in, of the copies
// that ran in half of it or more (low = high = 0 where none did).
struct Band {
  double start = 0, cell = 0;            // seconds
  std::vector<double> total, low, high;  // bytes per second, per cell
};
Band band_of(const std::vector<Placed>& copies, double start, double end,
             int cells);

}  // namespace filerate

#endif  // FILERATE_CLI_TIMELINE_H_
