// The checks before a run starts: what it needs of this machine (open
// files, free space, CPUs), and output names that several ranks would
// share.  Each gives "" when the run may go on, else the reason.
#ifndef FILERATE_CLI_CHECKS_H_
#define FILERATE_CLI_CHECKS_H_

#include <cstdint>
#include <string>

#include "env.h"
#include "output.h"
#include "run.h"

namespace filerate {

// Bytes of the scratch files that `copies` copies of the program of
// `block` hold at once: a pass in the first file, and in the second too
// for a program with a copy phase.
std::uint64_t scratch_bytes(int block, int copies);

// The open files that the copies need at once, after the soft limit has
// been raised as far as the hard one allows.
std::string check_open_files(int copies);

// Each of the run's directories takes a directory of a copy's own.
std::string check_directories(const RunOptions& o);

// The free space of each of the run's directories against the scratch
// files of its largest round.
std::string check_space(const RunOptions& o);

// Output files that every rank of a job would write: the name must tell
// the ranks apart by {rank}.
std::string check_output_names(const Outputs& out, const Identity& who);

// A note when the copies outnumber the CPUs this process may use, which
// then spreads their rates; "" otherwise.
std::string cpu_note(int copies, int usable);

}  // namespace filerate

#endif  // FILERATE_CLI_CHECKS_H_
