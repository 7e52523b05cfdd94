// What a person sees while a run goes on: the plan of the run, the stage
// that a program is at, the progress line on a terminal, fitted to its
// width, and the planned duration where there is none.
#ifndef FILERATE_CLI_PROGRESS_H_
#define FILERATE_CLI_PROGRESS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "result.h"
#include "run_options.h"

namespace filerate {

// Seconds as a clock shows them: "3:48", "21:06:40", or "3d 4h" from a
// day on.
std::string duration_text(double seconds);

// What the progress line says at one moment.
struct Progress {
  int run = 0, runs = 0;  // the round's run, from 1, and all of them
  int block = 0;          // the program's block size
  int copies = 0;
  std::string stage;   // "read phase"
  double elapsed = 0;  // seconds since the run began
  double left = 0;     // seconds still planned
  std::string where;   // the round's directory when there are several
  // Bytes per second that the copies in a phase moved together just now.
  std::optional<double> rate = std::nullopt;
};

// The progress line for a terminal of `columns` (never more than
// columns - 1 characters, so that it never wraps): the parts that matter
// least are left out until it fits.
std::string progress_line(const Progress& p, std::size_t columns);

// The columns of the terminal on fd; 0 if fd is not a terminal.
int terminal_columns(int fd);

// The plan of a run, said once where no progress line is shown, as
// "2 programs x 3 runs x 1 copy: about 3:48 (pauses included)", with the
// directories when there are several, and the ranks that each run it and
// their hosts when there are several ranks ("... x 1 copy on each of 3
// ranks (2 hosts): ...").
std::string plan_text(std::size_t programs, int runs, int copies,
                      std::int64_t planned_seconds,
                      std::size_t directories = 1, std::size_t ranks = 1,
                      std::size_t hosts = 1);

// Seconds that a run as o asks is planned to take: the pauses and phases
// of every program, in every run and directory.
std::int64_t planned_run_seconds(const RunOptions& o);

// What one run of the program with phases of `seconds` is doing `at`
// seconds after it started, by the planned pauses and phases: "settling
// for read", "read phase", "finishing".
std::string stage_at(int block, int seconds, double at);

// The leader's progress through a run: on a terminal the line of the
// round, its stage, the rate of its copies now, and the time gone and
// left by the plan; elsewhere the
// plan, said once as the run starts.  Nothing for the other members of a
// team, nor with --quiet.
class Tracker {
 public:
  using Clock = std::chrono::steady_clock;

  // members: the hosts of the team, at the leader every member's.
  Tracker(const RunOptions& o, bool leader, const Result& members);
  // A round of the program of block in dir begins; its line is drawn.
  void begin_round(int run, int block, const std::string& dir);
  // The line of the round drawn again, fitted to the terminal as it is,
  // with the rate the copies moved at just now, where it is known.
  void tick(std::optional<double> rate = std::nullopt) const;
  // The round ended: its line is cleared and its planned time done.
  void end_round();

 private:
  const RunOptions& o_;
  bool shown_;                // on a terminal
  std::int64_t planned_ = 0;  // seconds of all rounds
  std::int64_t done_ = 0;     // planned seconds of the rounds run
  Clock::time_point start_ = Clock::now(), round_start_;
  int run_ = 0, block_ = 0;  // of the round
  std::string dir_;
};

}  // namespace filerate

#endif  // FILERATE_CLI_PROGRESS_H_
