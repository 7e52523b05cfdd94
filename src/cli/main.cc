// filerate: runs filerate-256 and filerate-4096 repeatedly and in parallel,
// keeps what they print as data, and merges the results of many hosts.  It
// never measures anything itself.  This file reads the command line and
// hands it to the run or the merge.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "merge.h"
#include "output.h"
#include "program.h"
#include "run.h"
#include "runner.h"

namespace filerate {
namespace {

// The block sizes of the programs, as --programs names them.
std::vector<std::string> known_blocks() {
  std::vector<std::string> blocks;
  for (int b : all_blocks()) blocks.push_back(std::to_string(b));
  return blocks;
}

void add_outputs(CLI::App* app, Outputs* out) {
  app->add_option("--json", out->json,
                  "write the result as JSON to FILE (- for standard output); "
                  "{host} and {rank} are replaced");
  app->add_option("--csv", out->csv, "write one row per sample to FILE");
  app->add_option("--svg", out->svg, "write a bar chart to FILE");
}

int filerate_main(int argc, char** argv) {
  CLI::App app{
      "Repeated, parallel and many-host runs of filerate-256 and "
      "filerate-4096, with statistics."};
  app.name("filerate");
  app.set_version_flag("-V,--version", "filerate " FILERATE_VERSION);
  app.require_subcommand(1, 1);

  RunOptions run;
  std::vector<std::string> blocks;
  CLI::App* run_app =
      app.add_subcommand("run", "run the programs and summarize their rates");
  run_app->add_option("--seconds", run.seconds, "length of each phase")
      ->check(CLI::Range(1, MAX_SECONDS))
      ->capture_default_str();
  run_app->add_option("--runs", run.runs, "runs of each program")
      ->check(CLI::Range(1, 10000))
      ->capture_default_str();
  run_app
      ->add_option("--copies", run.copies,
                   "copies of each program started together")
      ->check(CLI::Range(1, 1024))
      ->capture_default_str();
  run_app->add_option("--programs", blocks, "block sizes of the programs")
      ->delimiter(',')
      ->allow_extra_args(false)
      ->check(CLI::IsMember(known_blocks()))
      ->default_str([] {
        std::string all;
        for (const std::string& b : known_blocks())
          all += (all.empty() ? "" : ",") + b;
        return all;
      }());
  run_app->add_flag("-q,--quiet", run.quiet, "no progress and no notes");
  run_app->add_option("DIR", run.dir, "where the runs take place")
      ->check(CLI::ExistingDirectory)
      ->capture_default_str();
  add_outputs(run_app, &run.out);

  std::vector<std::string> files;
  Outputs merge_out;
  CLI::App* merge_app = app.add_subcommand(
      "merge", "merge the JSON results of many hosts or ranks");
  merge_app->add_option("FILE", files, "JSON results of filerate run")
      ->required()
      ->check(CLI::ExistingFile);
  add_outputs(merge_app, &merge_out);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  if (*run_app) {
    if (!blocks.empty()) {
      run.blocks.clear();
      for (const std::string& b : blocks)
        if (std::find(run.blocks.begin(), run.blocks.end(), std::stoi(b)) ==
            run.blocks.end())
          run.blocks.push_back(std::stoi(b));
    }
    if (char* real = realpath(run.dir.c_str(), nullptr)) {
      run.dir = real;  // the record names the directory wherever it is read
      std::free(real);
    }
    stop_on_signals();
    return run_command(run, std::vector<std::string>(argv, argv + argc));
  }
  return merge_command(files, merge_out);
}

}  // namespace
}  // namespace filerate

int main(int argc, char** argv) {
  try {
    return filerate::filerate_main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "filerate: %s\n", e.what());
    return 1;
  }
}
