// The options of run and merge, and what they are checked against.
#include "options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "program.h"
#include "result.h"
#include "text.h"

namespace filerate {

namespace {

// The block sizes of the programs, as --programs names them.
std::vector<std::string> known_blocks() {
  std::vector<std::string> blocks;
  for (int b : all_blocks()) blocks.push_back(std::to_string(b));
  return blocks;
}

// A whole number from 1 to most in plain decimal digits, as the programs
// read their duration: no sign, no blanks, no base prefix and no leading
// zero, which some readers take for octal.
CLI::Validator whole_number(long long most) {
  const std::string range = "1 to " + std::to_string(most);
  return {[most, range](const std::string& text) -> std::string {
            const bool digits =
                !text.empty() && text.size() <= 18 &&
                std::all_of(text.begin(), text.end(),
                            [](char c) { return c >= '0' && c <= '9'; });
            if (digits && text[0] != '0' && std::stoll(text) <= most) return "";
            const bool zeros = digits && text[0] == '0' && text.size() > 1;
            return "expected a whole number from " + range +
                   (zeros ? " without leading zeros" : "") + ", not \"" +
                   printable(text) + "\"";
          },
          range, "whole number"};
}

// A name for an output: "" would pass for no output at all, and the run
// would go on to write nothing where one was asked for.
CLI::Validator file_name() {
  return {[](const std::string& text) -> std::string {
            return text.empty() ? "expected a file name (- for standard "
                                  "output), not an empty one"
                                : "";
          },
          "", "file name"};
}

}  // namespace

CLI::Validator decimal_number(int most) {
  const std::string range = "0 to " + std::to_string(most);
  return {[most, range](const std::string& text) -> std::string {
            const size_t point = text.find('.');
            const std::string whole = text.substr(0, point);
            const std::string fraction =
                point == std::string::npos ? "0" : text.substr(point + 1);
            auto digits = [](const std::string& part) {
              return !part.empty() && part.size() <= 9 &&
                     std::all_of(part.begin(), part.end(),
                                 [](char c) { return c >= '0' && c <= '9'; });
            };
            const bool plain = digits(whole) && digits(fraction);
            const bool zeros = plain && whole.size() > 1 && whole[0] == '0';
            if (plain && !zeros && std::stod(text) <= most) return "";
            return "expected a decimal number from " + range +
                   (zeros ? " without leading zeros" : "") + ", not \"" +
                   printable(text) + "\"";
          },
          range, "decimal number"};
}

void one_line_errors(CLI::App* app) {
  app->failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string("filerate: ") + e.what() + "\n";
  });
}

namespace {

// Whether app or one of its subcommands (which have none of their own)
// has an option name that takes a value.
bool takes_value(const CLI::App& app, const std::string& name) {
  std::vector<const CLI::App*> apps =
      app.get_subcommands([](const CLI::App*) { return true; });
  apps.push_back(&app);
  return std::any_of(apps.begin(), apps.end(), [&name](const CLI::App* a) {
    const CLI::Option* opt = a->get_option_no_throw(name);
    return opt != nullptr && opt->get_type_size_min() > 0;
  });
}

}  // namespace

void parse_command_line(CLI::App* app, int argc, char** argv) {
  std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  for (size_t i = 0; i < words.size() && words[i] != "--"; ++i) {
    const std::string name = words[i].substr(0, words[i].size() - 1);
    if (words[i].size() > 3 && words[i].starts_with("--") &&
        words[i].back() == '=' && name.find('=') == std::string::npos &&
        takes_value(*app, name)) {
      words[i] = name;
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, "");
      ++i;
    }
  }
  // The parser takes the words last first.
  std::reverse(words.begin(), words.end());
  app->parse(words);
}

void add_outputs(CLI::App* app, Outputs* out) {
  app->add_option("--json", out->json,
                  "write the result as JSON to FILE (- for standard output); "
                  "{host} and {rank} are replaced")
      ->check(file_name());
  app->add_option("--csv", out->csv, "write one row per sample to FILE")
      ->check(file_name());
  app->add_option("--svg", out->svg, "write a bar chart to FILE")
      ->check(file_name());
}

void add_run_options(CLI::App* app, RunCommandLine* line) {
  RunOptions& run = line->options;
  app->add_option("--seconds", run.seconds, "length of each phase")
      ->check(whole_number(MAX_SECONDS))
      ->capture_default_str();
  app->add_option("--runs", run.runs, "runs of each program")
      ->check(whole_number(kMaxRuns))
      ->capture_default_str();
  app->add_option("--copies", run.copies,
                  "copies of each program started together")
      ->check(whole_number(kMaxCopies))
      ->capture_default_str();
  app->add_option("--programs", line->blocks, "block sizes of the programs")
      ->delimiter(',')
      ->allow_extra_args(false)
      ->check(CLI::IsMember(known_blocks()))
      ->default_str(joined(known_blocks()));
  app->add_flag("-q,--quiet", run.quiet, "no progress and no notes");
  app->add_flag_callback(
      "--no-space-check", [&run] { run.space_check = false; },
      "start even when the scratch files seem not to fit in a DIR");
  app->add_option("DIR", line->dirs,
                  "where the runs take place; with several, each round runs "
                  "in each of them in turn, and they are compared")
      ->check(CLI::ExistingDirectory)
      ->default_str(".");
  add_outputs(app, &run.out);
}

bool finish_run_options(RunCommandLine* line, std::ostream& err) {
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
        err << "filerate: run: " << printable(run.dirs[i])
            << " is given twice\n";
        return false;
      }
  return true;
}

}  // namespace filerate
