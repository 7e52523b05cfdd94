// filerate: runs filerate-256 and filerate-4096 repeatedly and in parallel,
// keeps what they print as data, and merges the results of many hosts.  It
// never measures anything itself.  This file reads the command line and
// hands it to the run, the merge or the comparison.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "compare.h"
#include "merge.h"
#include "options.h"
#include "output.h"
#include "run.h"
#include "runner.h"
#include "signals.h"
#include "status.h"
#include "team.h"
#include "text.h"

namespace filerate {
namespace {

int filerate_main(int argc, char** argv) {
  CLI::App app{
      "Repeated, parallel and many-host runs of filerate-256 and "
      "filerate-4096, with statistics."};
  app.name("filerate");
  app.set_version_flag("-V,--version", "filerate " FILERATE_VERSION);
  app.require_subcommand(1, 1);
  one_line_errors(&app);

  RunCommandLine run;
  CLI::App* run_app =
      app.add_subcommand("run", "run the programs and summarize their rates");
  add_run_options(run_app, &run);

  MergeOptions merge;
  CLI::App* merge_app = app.add_subcommand(
      "merge", "merge the JSON results of many hosts or ranks");
  merge_app->add_option("FILE", merge.files, "JSON results of filerate run")
      ->required()
      ->check(CLI::ExistingFile);
  merge_app->add_flag("--accept-incomplete", merge.accept_incomplete,
                      "exit 0 even when an input did not complete");
  add_outputs(merge_app, &merge.out);

  std::vector<std::string> inputs;
  Outputs compare_out;
  double fail_if_slower = -1;
  CLI::App* compare_app = app.add_subcommand(
      "compare", "compare results: each against the first, with a rank test");
  compare_app->add_option("FILE", inputs, "JSON results of run or merge")
      ->required()
      ->expected(2, -1)
      ->check(CLI::ExistingFile);
  compare_app
      ->add_option("--fail-if-slower", fail_if_slower,
                   "exit 3 when a phase is slower than in the first FILE by "
                   "more than PCT percent, with p < 0.05, and 4 when a phase "
                   "has no complete run to test")
      ->type_name("PCT")
      ->check(decimal_number(100));
  add_outputs(compare_app, &compare_out);

  try {
    parse_command_line(&app, argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? kSucceeded : kUsage;
  }
  if (*run_app) {
    if (!finish_run_options(&run, std::cerr)) return kUsage;
    stop_on_signals();
    LocalTeam alone;
    return run_command(run.options, std::vector<std::string>(argv, argv + argc),
                       alone);
  }
  if (*compare_app) return compare_command(inputs, compare_out, fail_if_slower);
  return merge_command(merge);
}

}  // namespace
}  // namespace filerate

int main(int argc, char** argv) {
  filerate::open_standard_descriptors();
  filerate::ignore_file_size_signal();
  try {
    return filerate::filerate_main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "filerate: %s\n",
                 filerate::printable(e.what()).c_str());
    return filerate::kFailed;
  }
}
