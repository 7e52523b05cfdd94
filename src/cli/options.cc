// The options of run and merge, and what they are checked against.
#include "options.h"

#include <algorithm>
#include <cstdlib>

#include "program.h"

namespace filerate {

namespace {

// The block sizes of the programs, as --programs names them.
std::vector<std::string> known_blocks() {
  std::vector<std::string> blocks;
  for (int b : all_blocks()) blocks.push_back(std::to_string(b));
  return blocks;
}

std::string joined(const std::vector<std::string>& words) {
  std::string all;
  for (const std::string& w : words) all += (all.empty() ? "" : ",") + w;
  return all;
}

}  // namespace

void add_outputs(CLI::App* app, Outputs* out) {
  app->add_option("--json", out->json,
                  "write the result as JSON to FILE (- for standard output); "
                  "{host} and {rank} are replaced");
  app->add_option("--csv", out->csv, "write one row per sample to FILE");
  app->add_option("--svg", out->svg, "write a bar chart to FILE");
}

void add_run_options(CLI::App* app, RunCommandLine* line) {
  RunOptions& run = line->options;
  app->add_option("--seconds", run.seconds, "length of each phase")
      ->check(CLI::Range(1, MAX_SECONDS))
      ->capture_default_str();
  app->add_option("--runs", run.runs, "runs of each program")
      ->check(CLI::Range(1, 10000))
      ->capture_default_str();
  app->add_option("--copies", run.copies,
                  "copies of each program started together")
      ->check(CLI::Range(1, 1024))
      ->capture_default_str();
  app->add_option("--programs", line->blocks, "block sizes of the programs")
      ->delimiter(',')
      ->allow_extra_args(false)
      ->check(CLI::IsMember(known_blocks()))
      ->default_str(joined(known_blocks()));
  app->add_flag("-q,--quiet", run.quiet, "no progress and no notes");
  app->add_option("DIR", run.dir, "where the runs take place")
      ->check(CLI::ExistingDirectory)
      ->capture_default_str();
  add_outputs(app, &run.out);
}

void finish_run_options(RunCommandLine* line) {
  RunOptions& run = line->options;
  if (!line->blocks.empty()) {
    run.blocks.clear();
    for (const std::string& b : line->blocks)
      if (std::find(run.blocks.begin(), run.blocks.end(), std::stoi(b)) ==
          run.blocks.end())
        run.blocks.push_back(std::stoi(b));
  }
  if (char* real = realpath(run.dir.c_str(), nullptr)) {
    run.dir = real;  // the record names the directory wherever it is read
    std::free(real);
  }
}

}  // namespace filerate
