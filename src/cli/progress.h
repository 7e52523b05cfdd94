// What a person sees while a run goes on: the progress line on a terminal,
// fitted to its width, and the planned duration where there is none.
#ifndef FILERATE_CLI_PROGRESS_H_
#define FILERATE_CLI_PROGRESS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
};

// The progress line for a terminal of `columns` (never more than
// columns - 1 characters, so that it never wraps): the parts that matter
// least are left out until it fits.
std::string progress_line(const Progress& p, std::size_t columns);

// The columns of the terminal on fd; 0 if fd is not a terminal.
int terminal_columns(int fd);

// The plan of a run, said once where no progress line is shown, as
// "2 programs x 3 runs x 1 copy: about 3:48 (pauses included)", with the
// directories when there are several.
std::string plan_text(std::size_t programs, int runs, int copies,
                      std::int64_t planned_seconds,
                      std::size_t directories = 1);

}  // namespace filerate

#endif  // FILERATE_CLI_PROGRESS_H_
