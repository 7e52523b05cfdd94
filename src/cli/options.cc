// The options of run, merge and compare, the checks of their values, and
// the parser's errors put in the command's words.
#include "options.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "checks.h"
#include "program.h"
#include "result.h"
#include "status.h"
#include "text.h"

namespace filerate {

namespace {

// A check of an option's values.  `what` is what the option takes, in the
// words of the messages ("a whole number from 1 to 10000"), and `shown`
// its short form for --help ("1 to 10000"); check gives "" for a value it
// takes, else why not, naming the value.  The messages are made printable
// once, when they are said.
CLI::Validator takes(const std::string& what, const std::string& shown,
                     std::function<std::string(const std::string&)> check) {
  return {[check](const std::string& text) { return check(text); }, shown,
          what};
}

std::string refused(const std::string& what, const std::string& text,
                    const char* besides = "") {
  return "expected " + what + besides + ", not \"" + text + "\"";
}

// A whole number from 1 to most in plain decimal digits, as the programs
// read their duration: no sign, no blanks, no base prefix and no leading
// zero, which some readers take for octal.
CLI::Validator whole_number(long long most) {
  const std::string range = "1 to " + std::to_string(most);
  const std::string what = "a whole number from " + range;
  return takes(what, range, [most, what](const std::string& text) {
    const bool digits = !text.empty() && text.size() <= 18 &&
                        std::all_of(text.begin(), text.end(), [](char c) {
                          return c >= '0' && c <= '9';
                        });
    if (digits && text[0] != '0' && std::stoll(text) <= most)
      return std::string();
    const bool zeros = digits && text[0] == '0' && text.size() > 1;
    return refused(what, text, zeros ? " without leading zeros" : "");
  });
}

// The milliseconds between readings of the counters: 0 for none, else a
// whole number from kMinInterval on, in plain digits as whole_number takes
// them.
CLI::Validator interval_ms() {
  const std::string range = "0 or " + std::to_string(kMinInterval) + " to " +
                            std::to_string(kMaxInterval);
  const std::string what = "0 (no sampling) or a whole number from " +
                           std::to_string(kMinInterval) + " to " +
                           std::to_string(kMaxInterval);
  return takes(what, range, [what](const std::string& text) {
    if (text == "0") return std::string();
    const bool digits = !text.empty() && text.size() <= 9 && text[0] != '0' &&
                        std::all_of(text.begin(), text.end(), [](char c) {
                          return c >= '0' && c <= '9';
                        });
    if (digits && std::stoll(text) >= kMinInterval &&
        std::stoll(text) <= kMaxInterval)
      return std::string();
    return refused(what, text);
  });
}

// A decimal number from 0 to most: digits, with a fraction after a point
// or without, as "5" or "2.5"; no sign, exponent, base prefix, leading
// zero, "nan" or "inf".
CLI::Validator decimal_number(int most) {
  const std::string range = "0 to " + std::to_string(most);
  const std::string what = "a decimal number from " + range;
  return takes(what, range, [most, what](const std::string& text) {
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
    if (plain && !zeros && std::stod(text) <= most) return std::string();
    return refused(what, text, zeros ? " without leading zeros" : "");
  });
}

// A name for an output: "" would pass for no output at all, and the run
// would go on to write nothing where one was asked for; a name that
// begins with - is an option that followed one given no name
// (--json --csv x.csv), and would be written over.
constexpr const char* kFileName = "a file name (- for standard output)";

std::string file_name_refusal(const std::string& text) {
  if (text.empty())
    return std::string("expected ") + kFileName + ", not an empty one";
  if (text[0] == '-' && text != "-")
    return refused(kFileName, text) + " (write ./" + text +
           " for a file of that name)";
  return "";
}

CLI::Validator file_name() { return takes(kFileName, "", file_name_refusal); }

// An output option that took the option after it for its name, in app or
// one of its commands: "" when there is none.  It explains more than a
// refusal of what follows from it (--json --csv x.csv makes x.csv a DIR).
std::string option_taken_for_name(CLI::App* app) {
  std::vector<CLI::App*> apps = {app};
  for (CLI::App* a : app->get_subcommands()) apps.push_back(a);
  for (CLI::App* a : apps)
    for (const char* name : {"--json", "--csv", "--svg", "--timeline-csv"}) {
      const CLI::Option* opt = nullptr;
      try {
        opt = a->get_option(name);
      } catch (const CLI::OptionNotFound&) {
        continue;
      }
      for (const std::string& given : opt->results())
        if (given.starts_with("-") && given != "-")
          return opt->get_name() + ": " + file_name_refusal(given);
    }
  return "";
}

// The block sizes of the programs, as --programs names them.
std::vector<std::string> known_blocks() {
  std::vector<std::string> blocks;
  for (int b : all_blocks()) blocks.push_back(std::to_string(b));
  return blocks;
}

CLI::Validator block_size() {
  const std::string what =
      "the block size of a program (" + either(known_blocks()) + ")";
  return takes(what, "", [what](const std::string& text) {
    const std::vector<std::string> known = known_blocks();
    return std::find(known.begin(), known.end(), text) != known.end()
               ? std::string()
               : refused(what, text);
  });
}

// A directory, or a file that is not one, by what stat says of the name.
CLI::Validator existing(bool directory, const std::string& what) {
  return takes(what, "", [directory, what](const std::string& text) {
    struct stat st {};
    if (stat(text.c_str(), &st) != 0) return text + ": " + std::strerror(errno);
    if (directory && !S_ISDIR(st.st_mode)) return text + ": not a directory";
    if (!directory && S_ISDIR(st.st_mode))
      return text + ": a directory, not " + what;
    return std::string();
  });
}

void add_outputs(CLI::App* app, Outputs* out) {
  app->add_option("--json", out->json,
                  "write the result as JSON to FILE (- for standard output); "
                  "{host} and {rank} are replaced")
      ->type_name("FILE")
      ->check(file_name());
  app->add_option("--csv", out->csv, "write one row per sample to FILE")
      ->type_name("FILE")
      ->check(file_name());
  app->add_option("--svg", out->svg, "write a bar chart to FILE")
      ->type_name("FILE")
      ->check(file_name());
}

// The output of the series, which run and merge write.
void add_timeline_output(CLI::App* app, Outputs* out) {
  app->add_option("--timeline-csv", out->timeline,
                  "write each copy's bytes over time to FILE, a row per "
                  "reading")
      ->type_name("FILE")
      ->check(file_name());
}

// Whether app or one of its commands has an option name that takes a
// value.
bool takes_value(const CLI::App& app, const std::string& name) {
  std::vector<const CLI::App*> apps =
      app.get_subcommands([](const CLI::App*) { return true; });
  apps.push_back(&app);
  return std::any_of(apps.begin(), apps.end(), [&name](const CLI::App* a) {
    const CLI::Option* opt = a->get_option_no_throw(name);
    return opt != nullptr && opt->get_type_size_min() > 0;
  });
}

// app->parse of the command line, with "--name=" made the name and an
// empty value.  Throws what app->parse throws.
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
  // At a "--" the parser hands the words after it back to the top when the
  // command already has as many FILEs or DIRs as it needs, and they are
  // then taken for commands.  So the words before it are parsed first, to
  // count the command's own, and the command is then made to need one
  // more, which keeps every word after the "--" its own.
  const auto mark = std::find(words.rbegin(), words.rend(), "--");
  std::vector<std::pair<CLI::Option*, std::pair<int, int>>> needs;
  if (mark != words.rend() && std::next(mark) != words.rend()) {
    std::vector<std::string> before(mark.base(), words.end());
    try {
      app->parse(before);
    } catch (const CLI::Error&) {
      // Parsed again in full below, which says what is wrong.
    }
    for (CLI::App* command : app->get_subcommands())
      for (CLI::Option* opt : command->get_options())
        if (opt->get_positional() &&
            static_cast<int>(opt->count()) >= opt->get_expected_min()) {
          needs.push_back(
              {opt, {opt->get_expected_min(), opt->get_expected_max()}});
          opt->expected(static_cast<int>(opt->count()) + 1,
                        opt->get_expected_max());
        }
  }
  try {
    app->parse(words);
  } catch (...) {
    for (auto& [opt, range] : needs) opt->expected(range.first, range.second);
    throw;
  }
  for (auto& [opt, range] : needs) opt->expected(range.first, range.second);
}

// The option or argument that message names, of the command read first,
// then of app, with the command it belongs to; nullptr for none.
CLI::Option* option_named(CLI::App* app, const std::string& message,
                          CLI::App** of) {
  std::vector<CLI::App*> apps = app->get_subcommands();
  apps.push_back(app);
  for (CLI::App* a : apps)
    for (CLI::Option* opt : a->get_options()) {
      const std::string name = opt->get_name();
      for (size_t at = message.find(name); at != std::string::npos;
           at = message.find(name, at + 1)) {
        const size_t end = at + name.size();
        if ((at == 0 || message[at - 1] == ' ') &&
            (end == message.size() || message[end] == ':' ||
             message[end] == ' ')) {
          *of = a;
          return opt;
        }
      }
    }
  return nullptr;
}

// The results that merge and compare read.
constexpr const char* kResults = "FILE";

// What an option takes, as its check says it; "" when it has none.
std::string what_it_takes(CLI::Option* opt) {
  try {
    return opt->get_validator(0)->get_name();
  } catch (const CLI::OptionNotFound&) {
    return "";
  }
}

// The parser's error e in the command's words: the option or argument, its
// value, and what it takes.  The parser's own words where it names none.
std::string usage_error(CLI::App* app, const CLI::ParseError& e) {
  std::string message = e.what();
  CLI::App* of = app;
  CLI::Option* opt = option_named(app, message, &of);
  // A result that cannot be read is said as reading it says it, by its
  // name and the reason alone.
  if (opt && e.get_name() == "ValidationError" && opt->get_positional() &&
      opt->get_name() == kResults &&
      message.starts_with(std::string(kResults) + ": "))
    return message.substr(std::string(kResults).size() + 2);
  if (!opt || e.get_name() == "ValidationError") return message;
  const std::string name = opt->get_name();
  const std::string what = what_it_takes(opt);
  const std::vector<std::string>& given = opt->results();
  if (e.get_name() == "ConversionError")
    return name +
           (opt->get_expected_max() == 0
                ? ": expected no value, or true or false"
                : ": expected " + what) +
           ", not \"" + joined(given, ",") + "\"";
  if (opt->get_positional()) {
    const int least = std::max(1, opt->get_expected_min());
    return of->get_name() + ": " +
           (given.empty() ? "no "
                          : "only " + std::to_string(given.size()) + " ") +
           name + " given: expected " +
           (least > 1 ? "at least " + std::to_string(least) + " " : "") +
           opt->get_description();
  }
  if (given.size() > 1)
    return name + ": given more than once (" + joined(given, ", ") +
           "): give it once";
  return name + ": no value given: expected " + what;
}

bool every_command(CLI::App*) { return true; }

// What the parser left over: a word that names no command of app, or an
// option of no command; "" when there is none.
std::string left_over(CLI::App* app) {
  std::vector<CLI::App*> apps = {app};
  for (CLI::App* a : app->get_subcommands()) apps.push_back(a);
  for (CLI::App* a : apps) {
    std::vector<std::string> words = a->remaining();
    // The parser keeps the "--" that ends the options among what it did
    // not place, though what follows it was placed.
    std::erase(words, "--");
    if (words.empty()) continue;
    const std::string& word = words.front();
    if (a == app && !word.starts_with("-")) {
      std::vector<std::string> commands;
      for (const CLI::App* c : app->get_subcommands(every_command))
        commands.push_back(c->get_name());
      return word + ": not a command (" + either(commands) + ")";
    }
    std::string command = app->get_name();
    if (a != app) command.append(" ").append(a->get_name());
    std::string why = word.substr(0, word.find('='));
    return why.append(": not an option of ")
        .append(command)
        .append(" (see ")
        .append(command)
        .append(" --help)");
  }
  return "";
}

// The result files that merge and compare read.
CLI::Option* add_results(CLI::App* command, std::vector<std::string>* files,
                         const std::string& description) {
  return command->add_option(kResults, *files, description)
      ->type_name("")
      ->required()
      ->check(existing(false, "a result file"));
}

// What --fail-if-slower does, for the help of run and compare: of is
// what each of the others (each) is judged against.
std::string gate_help(const std::string& of, const std::string& each) {
  return "exit 3 when a phase is slower than in " + of +
         " by more than PCT percent, with one-sided p < 0.05 after Holm's "
         "correction over every phase of every " + each +
         " judged; else exit 4 when a "
         "phase cannot be judged: it has no complete run to test, too few "
         "runs or too few distinct rates to reach its threshold, or no phase "
         "has a round at all";
}

}  // namespace

CLI::App* add_run_command(CLI::App* app, const std::string& description,
                          RunCommandLine* line) {
  CLI::App* run_app = app->add_subcommand("run", description);
  RunOptions& run = line->options;
  run_app->add_option("--seconds", run.seconds, "length of each phase")
      ->type_name("N")
      ->check(whole_number(MAX_SECONDS))
      ->capture_default_str();
  line->runs =
      run_app
          ->add_option("--runs", run.runs,
                       "runs of each program; with several DIRs, by default "
                       "the least with which each comparison can be "
                       "significant")
          ->type_name("N")
          ->check(whole_number(kMaxRuns))
          ->capture_default_str();
  run_app
      ->add_option("--copies", run.copies,
                   "copies of each program started together")
      ->type_name("N")
      ->check(whole_number(kMaxCopies))
      ->capture_default_str();
  run_app
      ->add_option("--programs", line->blocks,
                   "the programs, by their block sizes")
      ->type_name("LIST")
      ->delimiter(',')
      ->allow_extra_args(false)
      ->check(block_size())
      ->default_str(joined(known_blocks()));
  run_app
      ->add_option("--interval", run.interval,
                   "milliseconds between readings of each copy's I/O "
                   "counters while a phase runs; 0 for none")
      ->type_name("MS")
      ->check(interval_ms())
      ->capture_default_str();
  run_app->add_flag("-q,--quiet", run.quiet, "no progress and no notes");
  run_app->add_flag_callback(
      "--no-space-check", [&run] { run.space_check = false; },
      "start even when the scratch files seem not to fit in a DIR");
  run_app
      ->add_option("DIR", line->dirs,
                   "where the runs take place; with several, each round runs "
                   "in each of them in turn, and they are compared")
      ->type_name("")
      ->check(existing(true, "a directory"))
      ->default_str(".");
  run_app
      ->add_option("--fail-if-slower", run.fail_if_slower,
                   "with several DIRs, each judged against the first, run by "
                   "run: " +
                       gate_help("the first DIR", "other DIR"))
      ->type_name("PCT")
      ->check(decimal_number(100));
  add_outputs(run_app, &run.out);
  add_timeline_output(run_app, &run.out);
  return run_app;
}

CLI::App* add_merge_command(CLI::App* app, MergeOptions* o) {
  CLI::App* merge_app = app->add_subcommand(
      "merge", "merge the JSON results of many hosts or ranks");
  add_results(merge_app, &o->files, "JSON results of filerate run");
  merge_app->add_flag("--accept-incomplete", o->accept_incomplete,
                      "exit 0 even when an input did not complete");
  add_outputs(merge_app, &o->out);
  add_timeline_output(merge_app, &o->out);
  return merge_app;
}

CLI::App* add_compare_command(CLI::App* app, CompareOptions* o) {
  CLI::App* compare_app = app->add_subcommand(
      "compare", "compare results: each against the first, with a rank test");
  add_results(compare_app, &o->files, "JSON results of run or merge")
      ->expected(2, -1);
  compare_app
      ->add_option("--fail-if-slower", o->fail_if_slower,
                   gate_help("the first FILE", "other FILE"))
      ->type_name("PCT")
      ->check(decimal_number(100));
  add_outputs(compare_app, &o->out);
  return compare_app;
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
  if (run.interval == 0 && !run.out.timeline.empty()) {
    // It would be a header alone: without readings there are no series.
    err << "filerate: --timeline-csv needs readings of the copies, which "
           "--interval 0 turns off\n";
    return false;
  }
  if (!line->dirs.empty()) run.dirs = line->dirs;
  if (run.fail_if_slower >= 0 && run.dirs.size() < 2) {
    err << "filerate: run: --fail-if-slower judges each DIR against the "
           "first: give two or more\n";
    return false;
  }
  if (run.dirs.size() > 1 && line->runs && line->runs->count() == 0)
    run.runs = runs_for_verdict(run);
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

int read_command_line(CLI::App* app, int argc, char** argv, std::ostream& out,
                      std::ostream& err) {
  // What the parser cannot place is said here, in the command's words.
  app->allow_extras();
  for (CLI::App* command : app->get_subcommands(every_command))
    command->allow_extras();
  std::string why;
  try {
    parse_command_line(app, argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {  // the help or the version
      app->exit(e, out, err);
      return kSucceeded;
    }
    // A word that the parser could not place explains more than what
    // follows from it ("--foo 5" makes 5 a DIR).
    why = left_over(app);
    if (why.empty()) why = option_taken_for_name(app);
    if (why.empty() && app->get_subcommands().empty()) {
      err << app->help();
      return kUsage;
    }
    if (why.empty()) why = usage_error(app, e);
  }
  if (why.empty()) why = left_over(app);
  if (why.empty()) return -1;
  err << "filerate: " << printable(why) << "\n";
  return kUsage;
}

}  // namespace filerate
