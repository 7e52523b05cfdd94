// The command lines of filerate and filerate-mpi: the options of run,
// merge and compare, what their values are checked against, and every
// mistake in them said in one line, naming the option and the value.
#ifndef FILERATE_CLI_OPTIONS_H_
#define FILERATE_CLI_OPTIONS_H_

#include <CLI/CLI.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "compare.h"
#include "merge.h"
#include "output.h"
#include "run_options.h"

namespace filerate {

// The options of `run`, read into *line; finish_run_options completes them
// once the command line has been read.
struct RunCommandLine {
  RunOptions options;
  std::vector<std::string> blocks;  // --programs as given
  std::vector<std::string> dirs;    // DIR as given
  const CLI::Option* runs = nullptr;  // --runs, to see whether it was given
};
CLI::App* add_run_command(CLI::App* app, const std::string& description,
                          RunCommandLine* line);
// False, after saying why on err, when the options cannot make a run.
bool finish_run_options(RunCommandLine* line, std::ostream& err);

CLI::App* add_merge_command(CLI::App* app, MergeOptions* o);
CLI::App* add_compare_command(CLI::App* app, CompareOptions* o);

// Reads the command line into app and its commands.  kSucceeded after the
// help or the version on out; kUsage after saying on err what is wrong,
// in one line ("filerate: " and what and why), or the usage when no
// command is named; -1 when the command is to run.  An option that takes
// a value, written "--name=" with nothing after it, has the empty value,
// which its check refuses: left to the parser, it would take the next
// word for the value, and "--json= -q" would write a file named -q.
int read_command_line(CLI::App* app, int argc, char** argv, std::ostream& out,
                      std::ostream& err);

}  // namespace filerate

#endif  // FILERATE_CLI_OPTIONS_H_
