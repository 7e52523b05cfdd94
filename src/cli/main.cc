// filerate: runs filerate-256 and filerate-4096 repeatedly and in parallel,
// keeps what they print as data, and merges the results of many hosts.  It
// never measures anything itself.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "env.h"
#include "lines.h"
#include "report.h"
#include "runner.h"

namespace filerate {
namespace {

using Clock = std::chrono::steady_clock;

struct Outputs {
  std::string json, csv, svg;  // file names, "-" for standard output
};

struct RunOptions {
  int seconds = 10;
  int runs = 3;
  int copies = 1;
  std::vector<int> blocks = {256, 4096};
  std::string dir = ".";
  bool quiet = false;
  Outputs out;
};

// The measuring programs: beside this one, else wherever PATH finds them.
std::string program_path(int block) {
  std::string name = "filerate-" + std::to_string(block);
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir.erase(dir.rfind('/') + 1);
    if (access((dir + name).c_str(), X_OK) == 0) return dir + name;
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    if (d.empty()) continue;
    d.append("/").append(name);
    if (access(d.c_str(), X_OK) == 0) return d;
  }
  return name;
}

struct Step {
  int seconds;
  const char* what;
};

// The steps of one run of the program with phases of s seconds: each
// phase and the pauses before it, as the programs take them.
std::vector<Step> plan_of(int block, int s) {
  std::vector<Step> steps = {{3, "settling for write"},
                             {s, "write phase"},
                             {s / 4 + 2 + s / 4 + 1, "settling for read"},
                             {s, "read phase"}};
  if (block == 256) {
    steps.push_back({s / 4 + 2 + s / 8 + 1, "settling for copy"});
    steps.push_back({s, "copy phase"});
  }
  return steps;
}

int planned_seconds(int block, int s) {
  int total = 0;
  for (const Step& step : plan_of(block, s)) total += step.seconds;
  return total;
}

// What a run of the program is doing after `at` seconds, by its plan.
std::string stage_at(int block, int s, double at) {
  for (const Step& step : plan_of(block, s)) {
    if (at < step.seconds) return step.what;
    at -= step.seconds;
  }
  return "finishing";
}

std::string clock_text(double seconds) {
  const long s = std::lround(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

bool write_output(const std::string& name, const std::string& text,
                  const Identity& who) {
  if (name.empty()) return true;
  if (name == "-") {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0;
  }
  const std::string path = expand_name(name, who);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "filerate: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

// Where the table goes: standard error when an output takes standard output.
std::FILE* table_stream(const Outputs& out) {
  return out.json == "-" || out.csv == "-" || out.svg == "-" ? stderr : stdout;
}

std::string chart_title(const nlohmann::json& env, const std::string& hosts) {
  const auto& fs = env.value("filesystem", nlohmann::json::object());
  return "filerate: " + fs.value("type", std::string("?")) + " at " +
         fs.value("directory", std::string("")) + ", " + hosts;
}

// The message a failed child left, without the result lines before it.
std::string failure_text(const Child& c) {
  if (!c.failure.empty()) return c.failure;
  std::string last, line;
  std::istringstream lines(c.output);
  while (std::getline(lines, line))
    if (line.find("second sample") == std::string::npos &&
        line.find("Kbytes/sec") == std::string::npos)
      last = line;
  if (!last.empty()) return last;
  if (WIFSIGNALED(c.status))
    return std::string("killed by ") + strsignal(WTERMSIG(c.status));
  return "exit status " + std::to_string(WEXITSTATUS(c.status));
}

int run_command(const RunOptions& o, const std::vector<std::string>& argv) {
  const Identity who = identity();
  std::vector<std::string> programs;
  for (int b : o.blocks) programs.push_back(program_path(b));
  const nlohmann::json env = environment(o.dir, programs, argv);

  std::vector<std::string> warnings;
  std::uint64_t scratch = 0;
  for (int b : o.blocks)
    scratch = std::max<std::uint64_t>(
        scratch, static_cast<std::uint64_t>(o.copies) * (b == 256 ? 2 : 1) *
                     2000 * static_cast<std::uint64_t>(b));
  if (const std::uint64_t avail = memory_available(); scratch * 4 < avail) {
    warnings.push_back(
        "the scratch files (" + std::to_string(scratch >> 20) +
        " MiB at most at once) fit easily in memory (" +
        std::to_string(avail >> 20) +
        " MiB available): the rates measure the page cache, unless the "
        "file system of " +
        o.dir + " bypasses it");
  }
  if (!o.quiet)
    for (const std::string& w : warnings)
      std::fprintf(stderr, "filerate: note: %s\n", w.c_str());

  const bool progress = !o.quiet && isatty(2);
  int planned = 0;
  for (int b : o.blocks) planned += planned_seconds(b, o.seconds);
  planned *= o.runs;
  const auto start = Clock::now();

  std::vector<Sample> samples;
  nlohmann::json failures = nlohmann::json::array();
  int done_seconds = 0;  // planned seconds of the rounds already run
  for (int run = 1; run <= o.runs && failures.empty() && !stop_signal; run++) {
    for (size_t p = 0; p < programs.size() && failures.empty() && !stop_signal;
         p++) {
      const int block = o.blocks[p];
      const auto round_start = Clock::now();
      auto tick = [&] {
        if (!progress) return;
        const double now =
            std::chrono::duration<double>(Clock::now() - start).count();
        const double in_round =
            std::chrono::duration<double>(Clock::now() - round_start).count();
        const double left = std::max(0.0, planned - done_seconds - in_round);
        std::fprintf(stderr,
                     "\r\033[Krun %d/%d  filerate-%d x%d  %s  %s elapsed, "
                     "about %s left",
                     run, o.runs, block, o.copies,
                     stage_at(block, o.seconds, in_round).c_str(),
                     clock_text(now).c_str(), clock_text(left).c_str());
      };
      tick();
      const std::vector<Child> children =
          run_copies(programs[p], o.seconds, o.copies, o.dir, who, tick);
      done_seconds += planned_seconds(block, o.seconds);
      if (progress) std::fprintf(stderr, "\r\033[K");
      if (stop_signal) break;
      for (const Child& c : children) {
        const std::string name = "filerate-" + std::to_string(block);
        std::string bad;
        const bool ok = c.failure.empty() && WIFEXITED(c.status) &&
                        WEXITSTATUS(c.status) == 0;
        const auto rates =
            ok ? parse_output(c.output, block, o.seconds, &bad) : std::nullopt;
        if (!rates) {
          const std::string why =
              ok ? "unexpected output: " + bad : failure_text(c);
          std::fprintf(stderr, "filerate: %s (run %d, copy %d): %s\n",
                       name.c_str(), run, c.copy, why.c_str());
          failures.push_back({{"program", name},
                              {"run", run},
                              {"copy", c.copy},
                              {"message", why}});
          continue;
        }
        for (const PhaseRate& r : *rates)
          samples.push_back({who.host, who.rank, name, r.phase, run, c.copy,
                             static_cast<double>(r.kbytes_per_sec)});
      }
    }
  }

  const std::vector<Summary> rows = summarize(samples, false);
  std::FILE* table = table_stream(o.out);
  if (stop_signal)
    std::fprintf(table, "filerate: stopped by %s; what completed:\n",
                 strsignal(stop_signal));
  if (!rows.empty()) print_table(table, rows, false);

  nlohmann::json result = {
      {"schema", kSchema},
      {"host", who.host},
      {"rank", who.rank},
      {"settings",
       {{"seconds", o.seconds},
        {"runs", o.runs},
        {"copies", o.copies},
        {"programs",
         [&] {
           std::vector<std::string> names;
           for (int b : o.blocks)
             names.push_back("filerate-" + std::to_string(b));
           return names;
         }()},
        {"directory", o.dir}}},
      {"environment", env},
      {"warnings", warnings},
      {"samples", nlohmann::json::array()},
      {"results", nlohmann::json::array()},
      {"failures", failures},
      {"complete", failures.empty() && !stop_signal}};
  for (const Sample& s : samples) result["samples"].push_back(sample_json(s));
  for (const Summary& s : rows) result["results"].push_back(summary_json(s));
  bool written = write_output(o.out.json, result.dump(2) + "\n", who);
  written &= write_output(o.out.csv, to_csv(samples), who);
  if (!o.out.svg.empty())
    written &= write_output(
        o.out.svg, to_svg(rows, chart_title(env, "host " + who.host)), who);
  if (stop_signal) return 128 + stop_signal;
  return failures.empty() && written ? 0 : 1;
}

// Reads one result file; false after saying why not.
bool read_result(const std::string& path, nlohmann::json* j) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "filerate: cannot read %s\n", path.c_str());
    return false;
  }
  try {
    *j = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "filerate: %s: not JSON: %s\n", path.c_str(),
                 e.what());
    return false;
  }
  if (!j->is_object() || j->value("schema", std::string()) != kSchema) {
    std::fprintf(stderr, "filerate: %s: not a result of schema %s\n",
                 path.c_str(), kSchema);
    return false;
  }
  return true;
}

int merge_command(const std::vector<std::string>& files, const Outputs& out) {
  std::vector<nlohmann::json> results;
  for (const std::string& f : files) {
    nlohmann::json j;
    if (!read_result(f, &j)) return 1;
    results.push_back(std::move(j));
  }
  // Comparable runs: the same programs and the same seconds as the first.
  bool comparable = true;
  for (const char* key : {"programs", "seconds"}) {
    const nlohmann::json& want = results[0]["settings"][key];
    for (size_t i = 1; i < results.size(); i++)
      if (results[i]["settings"][key] != want) {
        std::fprintf(stderr, "filerate: %s differs from %s in %s: %s, not %s\n",
                     files[i].c_str(), files[0].c_str(), key,
                     results[i]["settings"][key].dump().c_str(),
                     want.dump().c_str());
        comparable = false;
      }
  }
  if (!comparable) return 1;

  std::vector<Sample> samples;
  std::map<std::pair<std::string, int>, std::string> seen;
  try {
    for (size_t i = 0; i < results.size(); i++) {
      const auto key = std::make_pair(results[i].at("host").get<std::string>(),
                                      results[i].at("rank").get<int>());
      if (const auto it = seen.find(key); it != seen.end()) {
        std::fprintf(stderr, "filerate: %s and %s are both host %s rank %d\n",
                     it->second.c_str(), files[i].c_str(), key.first.c_str(),
                     key.second);
        return 1;
      }
      seen[key] = files[i];
      for (const auto& s : results[i].at("samples"))
        samples.push_back(sample_from_json(s));
    }
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "filerate: malformed result: %s\n", e.what());
    return 1;
  }
  const std::vector<Summary> per_host = summarize(samples, true);
  const std::vector<Summary> total = totals(per_host, samples);
  std::FILE* table = table_stream(out);
  std::vector<Summary> rows = per_host;
  rows.insert(rows.end(), total.begin(), total.end());
  print_table(table, rows, true);

  nlohmann::json merged = {{"schema", kSchema},
                           {"merged", files},
                           {"host", "(total)"},
                           {"rank", 0},
                           {"settings", results[0]["settings"]},
                           {"environment", results[0]["environment"]},
                           {"hosts", nlohmann::json::array()},
                           {"samples", nlohmann::json::array()},
                           {"results", nlohmann::json::array()},
                           {"complete", true}};
  for (const auto& r : results) {
    merged["hosts"].push_back({{"host", r["host"]},
                               {"rank", r["rank"]},
                               {"environment", r["environment"]},
                               {"complete", r.value("complete", false)}});
    if (!r.value("complete", false)) merged["complete"] = false;
  }
  for (const Sample& s : samples) merged["samples"].push_back(sample_json(s));
  for (const Summary& s : per_host)
    merged["results"].push_back(summary_json(s));
  merged["totals"] = nlohmann::json::array();
  for (const Summary& s : total) merged["totals"].push_back(summary_json(s));
  const Identity who = identity();
  bool written = write_output(out.json, merged.dump(2) + "\n", who);
  written &= write_output(out.csv, to_csv(samples), who);
  if (!out.svg.empty())
    written &= write_output(
        out.svg,
        to_svg(total, chart_title(results[0]["environment"],
                                  std::to_string(results.size()) + " hosts")),
        who);
  return written ? 0 : 1;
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
      ->check(CLI::Range(1, 1073741823))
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
      ->check(CLI::IsMember({"256", "4096"}))
      ->default_str("256,4096");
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
