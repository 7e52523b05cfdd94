// The command line of filerate run and filerate merge, shared by every
// program that takes them.
#ifndef FILERATE_CLI_OPTIONS_H_
#define FILERATE_CLI_OPTIONS_H_

#include <CLI/CLI.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "output.h"
#include "run_options.h"

namespace filerate {

// The options of `run`, read into *line; finish_run_options completes them
// once the command line has been parsed.
struct RunCommandLine {
  RunOptions options;
  std::vector<std::string> blocks;  // --programs as given
  std::vector<std::string> dirs;    // DIR as given
};
void add_run_options(CLI::App* app, RunCommandLine* line);
// False, after saying why on err, when the options cannot make a run.
bool finish_run_options(RunCommandLine* line, std::ostream& err);

// A decimal number from 0 to most: digits, with a fraction after a point
// or without, as "5" or "2.5"; no sign, exponent, base prefix, leading
// zero, "nan" or "inf".
CLI::Validator decimal_number(int most);

// Errors of the command line as one line: "filerate: " and the reason.
void one_line_errors(CLI::App* app);

// app->parse of the command line, where an option that takes a value
// written "--name=" with nothing after it has the empty value, which its
// check refuses.  Left to the parser, it would take the next word for the
// value, and "--json= -q" would write a file named -q.  Throws what
// app->parse throws.
void parse_command_line(CLI::App* app, int argc, char** argv);

// --json, --csv and --svg.
void add_outputs(CLI::App* app, Outputs* out);

}  // namespace filerate

#endif  // FILERATE_CLI_OPTIONS_H_
