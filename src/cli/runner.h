// Running the measuring programs as children: several copies at once, each
// in a fresh directory of its own, with their standard error collected.
#ifndef FILERATE_CLI_RUNNER_H_
#define FILERATE_CLI_RUNNER_H_

#include <sys/types.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "env.h"

namespace filerate {

// The stop signal this process received (SIGINT or SIGTERM), or 0.  Set by
// the handler that stop_on_signals installs.
extern volatile std::sig_atomic_t stop_signal;
void stop_on_signals();

struct Child {
  int copy = 0;           // from 1
  std::string directory;  // its own, removed after it ends
  pid_t pid = -1;
  int err = -1;         // read end of its standard error
  std::string output;   // all it wrote there
  int status = 0;       // as waitpid reports it
  std::string failure;  // why it could not start, or ""
};

// Runs `copies` copies of program with seconds at once, each in a fresh
// subdirectory of dir (mode 0700) named from host, rank and copy, and
// waits for all; tick is called about twice a second meanwhile.  On a stop
// signal the children get the same signal and are waited for.  The
// subdirectories are removed before it returns.
std::vector<Child> run_copies(const std::string& program, int seconds,
                              int copies, const std::string& dir,
                              const Identity& who,
                              const std::function<void()>& tick);

// The first line that argv prints on standard output, or "".
std::string first_line_of(const std::vector<std::string>& argv);

}  // namespace filerate

#endif  // FILERATE_CLI_RUNNER_H_
