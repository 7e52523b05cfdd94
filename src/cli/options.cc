// The options of run and merge, and what they are checked against.
#include "options.h"

#include <algorithm>
#include <cstdio>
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
  app->add_option("DIR", line->dirs,
                  "where the runs take place; with several, each round runs "
                  "in each of them in turn, and they are compared")
      ->check(CLI::ExistingDirectory)
      ->default_str(".");
  add_outputs(app, &run.out);
}

bool finish_run_options(RunCommandLine* line) {
  RunOptions& run = line->options;
  if (!line->blocks.empty()) {
    run.blocks.clear();
    for (const std::string& b : line->blocks)
      if (std::find(run.blocks.begin(), run.blocks.end(), std::stoi(b)) ==
          run.blocks.end())
        run.blocks.push_back(std::stoi(b));
  }
  if (!line->dirs.empty()) run.dirs = line->dirs;
  for (std::string& dir : run.dirs)
    if (char* real = realpath(dir.c_str(), nullptr)) {
      dir = real;  // the record names the directory wherever it is read
      std::free(real);
    }
  for (size_t i = 0; i < run.dirs.size(); i++)
    for (size_t j = 0; j < i; j++)
      if (run.dirs[i] == run.dirs[j]) {
        // Its samples could not be told from the other's.
        std::fprintf(stderr, "filerate: run: %s is given twice\n",
                     run.dirs[i].c_str());
        return false;
      }
  return true;
}

}  // namespace filerate
