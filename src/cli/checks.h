// The checks before a run starts: what it needs of this machine (open
// files, free space, CPUs), and output names that several ranks would
// share.  Each check gives "" when the run may go on, else the reason;
// refusal says the first reason, and run_notes what may make the rates
// mean less than they seem.
#ifndef FILERATE_CLI_CHECKS_H_
#define FILERATE_CLI_CHECKS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "env.h"
#include "output.h"
#include "run_options.h"

namespace filerate {

// Bytes of the scratch files that `copies` copies of the program of
// `block` hold at once: a pass in the first file, and in the second too
// for a program with a copy phase.
std::uint64_t scratch_bytes(int block, int copies);

// The open files that the copies need at once (sampled: with their
// counters read), after the soft limit has been raised as far as the hard
// one allows.
std::string check_open_files(int copies, bool sampled);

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

// What the scratch files of dir draw on, the same for every member of a
// team that shares it: a shared file system by its path, since every host
// that mounts it writes to the same server, else the device on this host.
std::uint64_t space_key(const std::string& host, const std::string& dir);

// Refuses, before anything starts, a run that cannot go as asked, after
// saying why: output names that ranks would share, where each writes its
// own (kUsage), a directory where no copy could run, more copies than open
// files, scratch files that do not fit (kFailed).  kSucceeded when the run
// may start.  A member of a team of many names itself; the space it needs
// in each directory is that of the copies of all members on its file
// system, on_fs[i] of them for o.dirs[i].
int refusal(const RunOptions& o, const Identity& who, bool many,
            const std::vector<int>& on_fs);

// The comparisons that a run over several directories makes: one per
// directory after the first and phase of each program.
std::size_t comparisons_of(const RunOptions& o);

// The least number of runs with which every comparison of the
// directories can reach its threshold: the two-sided kAlpha of the table
// and, with --fail-if-slower, the one-sided first step of Holm's
// correction over all of them; 0 with a single directory.
int runs_for_verdict(const RunOptions& o);

// What may make the rates mean less than they seem (scratch files that
// fit in memory, more copies than CPUs), said unless --quiet or told not
// to, and kept with the result; on_host members run their copies on this
// host, in its memory and on its usable CPUs.
std::vector<std::string> run_notes(const RunOptions& o, int usable, bool say,
                                   int on_host);

// The advice under a table whose runs spread: the copies' competition for
// the CPUs when they outnumber them, else the machine's other work.
std::string spread_advice(int copies, int usable);

}  // namespace filerate

#endif  // FILERATE_CLI_CHECKS_H_
