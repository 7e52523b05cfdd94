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
  RunCommandLine run;
  CLI::App* run_app =
      add_run_command(&app, "run the programs and summarize their rates", &run);
  MergeOptions merge;
  CLI::App* merge_app = add_merge_command(&app, &merge);
  CompareOptions compare;
  CLI::App* compare_app = add_compare_command(&app, &compare);
  if (const int status =
          read_command_line(&app, argc, argv, std::cout, std::cerr);
      status >= 0)
    return status;
  if (*run_app) {
    if (!finish_run_options(&run, std::cerr)) return kUsage;
    stop_on_signals();
    LocalTeam alone;
    return run_command(run.options, std::vector<std::string>(argv, argv + argc),
                       alone);
  }
  if (*compare_app) return compare_command(compare);
  if (*merge_app) return merge_command(merge);
  return kUsage;  // not reached: read_command_line wants a command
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
