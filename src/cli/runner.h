// Running the measuring programs as children: several copies at once, each
// in a fresh directory of its own, with their standard error collected and
// the stop signals passed on to them; and the probe of their versions.
#ifndef FILERATE_CLI_RUNNER_H_
#define FILERATE_CLI_RUNNER_H_

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "timeline.h"

namespace filerate {

// Opens /dev/null onto those of descriptors 0, 1 and 2 that are closed,
// so that no pipe or file the process opens later takes their place:
// read-only, so that what is written there still fails, as it would have.
void open_standard_descriptors();

// Raises the soft limit of open files to the hard one (the children get
// the limit they would have had); the limit now in force.
long raise_open_files_limit();

// Descriptors that run_copies holds for each copy while it runs (the read
// end of its standard error, and its directory, locked), and at most
// besides them while it starts
// one: the write end of that pipe and /dev/null for the child's standard
// output, then the two ends of the pipe that reports a failed exec and
// /dev/null for its standard input.  A copy whose counters are sampled
// holds two more, its /proc/PID/io and schedstat, opened once the five of
// its start are closed.  The probe of a program's version opens as many
// as one copy's start, and runs before any copy.
inline constexpr int kFilesPerCopy = 2;
inline constexpr int kFilesToStartOne = 5;
inline constexpr int kFilesOfCounters = 2;

// The most descriptors that run_copies holds at once for `copies`: while
// the last one starts, those of every copy before it and its own start.
inline constexpr long files_of_copies(long copies, bool sampled) {
  const long counters = sampled ? kFilesOfCounters : 0;
  return copies * (kFilesPerCopy + counters) + kFilesToStartOne - counters;
}

// A moment on two clocks: the real-time clock for the record, the
// monotonic one for differences, which no setting of the clock moves.
struct Stamp {
  double real = 0, mono = 0;  // seconds
};
Stamp stamp_now();

struct Child {
  int copy = 0;           // from 1
  std::string directory;  // its own, removed after it ends
  pid_t pid = -1;
  int err = -1;              // read end of its standard error
  int lock = -1;             // its directory, locked until removed
  std::string output;        // all it wrote there
  int status = 0;            // as waitpid reports it
  std::string failure;       // why it could not start, or ""
  Stamp started;             // just before it was started
  std::vector<Stamp> lines;  // when each line of output arrived
  // The longest this process stood still (stopped, or starved of CPU)
  // just before it read some of those lines: their times are late by up
  // to that many seconds.
  double late = 0;
  std::vector<int> sent;     // the signals this process sent it
  bool with_group = false;   // signalled with its whole process group
  int io = -1;               // its /proc/PID/io while it is sampled
  int sched = -1;            // and its /proc/PID/schedstat, if there is one
  // Its I/O counters: at its start, at every step while a phase may run,
  // as each chunk of its lines arrived (with the same time as the lines),
  // and once it ended, before it was reaped.  Room for all of them is
  // made at its start: no reading allocates.
  std::vector<IoReading> readings;
};

// How run_copies samples its children's counters: every step seconds
// while a phase of the program of `block` may run, by its planned pauses;
// not at all with step 0.
struct Sampling {
  int block = 0;
  double step = 0;
};

// What the sampler saw last: the bytes per second that the copies in a
// phase moved, all together, over their last step; nothing when none is
// in a phase.
using LiveRate = std::optional<double>;

// Runs `copies` copies of program with seconds at once, each in a fresh
// subdirectory of dir (mode 0700), PREFIX-COPY.PID.ROUND with ROUND
// counting the calls from 1 and locked (flock) while it is there, and
// waits for all, sampling their counters as `sampling` says; tick is
// called about twice a second meanwhile, with the rate the sampler saw
// last.  A stop
// signal is passed on to the children, which are waited for; a second
// one kills them.  The subdirectories are removed before it returns, and
// what cannot be removed is said.  The children die of SIGTERM (SIGKILL
// if that is ignored) when this process dies.
std::vector<Child> run_copies(const std::string& program, int seconds,
                              int copies, const std::string& dir,
                              const std::string& prefix,
                              const Sampling& sampling,
                              const std::function<void(LiveRate)>& tick);

// Removes the copies' directories in dir that a process of this host left
// when it was killed at once (SIGKILL, where its launcher gives no time):
// those named PREFIX-COPY.PID.ROUND, with prefix the one run_copies is
// given less its rank ("filerate-HOST-"), whose process is gone and whose
// lock no process holds.  A live run holds the lock of each of its
// directories, whatever PID namespace it is in, and a pid still in use,
// even by another process since, keeps its directories: in doubt, kept.
// Only what a copy leaves is removed, its scratch files, then the
// directory; each removal is said.
void remove_stale_copies(const std::string& dir, const std::string& prefix);

// The first line that argv prints on standard output, or "".  It runs in
// a process group of its own, which is waited for as the copies are, stop
// signals included, and killed, and said, when it has not ended within
// seconds.
std::string first_line_of(const std::vector<std::string>& argv, int seconds);

// The version that program says it is, the last word of the first line of
// `program --version`, or "" when it says none within 10 seconds.
std::string version_of(const std::string& program);

}  // namespace filerate

#endif  // FILERATE_CLI_RUNNER_H_
