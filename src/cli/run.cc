// filerate run: the plan of a run, its progress, and the samples it collects.
#include "run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "chart.h"
#include "compare.h"
#include "env.h"
#include "lines.h"
#include "program.h"
#include "report.h"
#include "result.h"
#include "runner.h"
#include "stats.h"

namespace filerate {
namespace {

using Clock = std::chrono::steady_clock;

// The measuring program of a block size: the one beside this command,
// else the name alone, for the spawn to find on PATH.
std::string program_path(int block) {
  std::string name = "filerate-" + std::to_string(block);
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir.erase(dir.rfind('/') + 1);
    if (access((dir + name).c_str(), X_OK) == 0) return dir + name;
  }
  return name;
}

struct Step {
  std::int64_t seconds;
  std::string what;
};

// The steps of one run of the program with phases of s seconds: each
// phase and the pauses before it, as the programs take them.
std::vector<Step> plan_of(int block, int s) {
  std::vector<Step> steps;
  for (int k = 0; k < phase_count(block); k++) {
    const Phase phase = phase_at(k);
    const Pauses pause = pauses_before(phase, s);
    steps.push_back({std::int64_t{pause.first} + pause.second,
                     std::string("settling for ") + phase_name(phase)});
    steps.push_back({s, std::string(phase_name(phase)) + " phase"});
  }
  return steps;
}

}  // namespace

std::string stage_at(int block, int s, double at) {
  for (const Step& step : plan_of(block, s)) {
    if (at < static_cast<double>(step.seconds)) return step.what;
    at -= static_cast<double>(step.seconds);
  }
  return "finishing";
}

namespace {

std::string clock_text(double seconds) {
  const long s = std::lround(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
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

// The order of the directories in a run's rounds: as given in odd runs,
// reversed in even ones, so that a drift of the machine (other load, a
// warming cache, heat) falls on every directory alike.
std::vector<size_t> directory_order(size_t n, int run) {
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; i++) order[i] = run % 2 ? i : n - 1 - i;
  return order;
}

// The environment of the first directory, with the file system of every
// directory when there are several.
nlohmann::json environment_of(const std::vector<std::string>& dirs,
                              const std::vector<std::string>& programs,
                              const std::vector<std::string>& argv) {
  nlohmann::json env = environment(dirs.front(), programs, argv);
  if (dirs.size() > 1) {
    env["filesystems"] = nlohmann::json::array();
    for (const std::string& dir : dirs)
      env["filesystems"].push_back(environment(dir, {}, {})["filesystem"]);
  }
  return env;
}

// Each directory against the first, per program and phase.
std::vector<CompareRow> directory_rows(const std::vector<Sample>& samples,
                                       const RunOptions& o,
                                       const Identity& who) {
  std::vector<Side> sides;
  for (const std::string& dir : o.dirs) {
    Side side{dir, 0, {}, {{{who.host, who.rank}, o.copies}}};
    for (const Sample& s : samples)
      if (s.directory == dir) side.samples.push_back(s);
    sides.push_back(std::move(side));
  }
  return compare_sides(sides);
}

// The summaries by directory, in the order given, then the comparison.
void print_directories(std::FILE* table, std::vector<Summary> summaries,
                       const std::vector<CompareRow>& compared,
                       const RunOptions& o) {
  auto index = [&](const Summary& s) {
    return std::find(o.dirs.begin(), o.dirs.end(), s.directory) -
           o.dirs.begin();
  };
  std::stable_sort(
      summaries.begin(), summaries.end(),
      [&](const Summary& a, const Summary& b) { return index(a) < index(b); });
  if (!summaries.empty()) print_table(table, summaries, false);
  if (o.dirs.size() < 2 || compared.empty()) return;
  std::fprintf(table, "\neach directory against %s:\n", o.dirs[0].c_str());
  print_comparison(table, compared, "directory");
}

}  // namespace

std::vector<int> all_blocks() {
  std::vector<int> blocks;
  for (const ProgramFacts& p : kPrograms) blocks.push_back(p.block_bytes);
  return blocks;
}

int run_command(const RunOptions& o, const std::vector<std::string>& argv) {
  const Identity who = identity();
  std::vector<std::string> programs;
  for (int b : o.blocks) programs.push_back(program_path(b));
  const nlohmann::json env = environment_of(o.dirs, programs, argv);

  std::vector<std::string> warnings;
  std::uint64_t scratch = 0;
  for (int b : o.blocks) {
    const std::uint64_t files = phase_count(b) == 3 ? 2 : 1;  // copy: two
    scratch = std::max<std::uint64_t>(
        scratch, static_cast<std::uint64_t>(o.copies) * files * kBlocksPerPass *
                     static_cast<std::uint64_t>(b));
  }
  if (const std::uint64_t avail = memory_available(); scratch * 4 < avail) {
    warnings.push_back(
        "the scratch files (" + std::to_string(scratch >> 20) +
        " MiB at most at once) fit easily in memory (" +
        std::to_string(avail >> 20) +
        " MiB available): the rates measure the page cache, unless the "
        "file system of " +
        o.dirs.front() + (o.dirs.size() > 1 ? " and the others" : "") +
        " bypasses it");
  }
  if (!o.quiet)
    for (const std::string& w : warnings)
      std::fprintf(stderr, "filerate: note: %s\n", w.c_str());

  const bool progress = !o.quiet && isatty(2);
  std::int64_t planned = 0;
  for (int b : o.blocks) planned += planned_seconds(b, o.seconds);
  planned *= o.runs * static_cast<std::int64_t>(o.dirs.size());
  const auto start = Clock::now();

  std::vector<Sample> samples;
  nlohmann::json failures = nlohmann::json::array();
  std::int64_t done_seconds = 0;  // planned seconds of the rounds run
  for (int run = 1; run <= o.runs && failures.empty() && !stop_signal; run++) {
    for (size_t p = 0; p < programs.size() && failures.empty() && !stop_signal;
         p++) {
      for (const size_t d : directory_order(o.dirs.size(), run)) {
        if (!failures.empty() || stop_signal) break;
        const std::string& dir = o.dirs[d];
        const std::string in_dir = o.dirs.size() > 1 ? " in " + dir : "";
        const int block = o.blocks[p];
        const auto round_start = Clock::now();
        auto tick = [&] {
          if (!progress) return;
          const double now =
              std::chrono::duration<double>(Clock::now() - start).count();
          const double in_round =
              std::chrono::duration<double>(Clock::now() - round_start).count();
          const double left = std::max(
              0.0, static_cast<double>(planned - done_seconds) - in_round);
          std::fprintf(stderr,
                       "\r\033[Krun %d/%d  filerate-%d x%d%s  %s  %s elapsed, "
                       "about %s left",
                       run, o.runs, block, o.copies, in_dir.c_str(),
                       stage_at(block, o.seconds, in_round).c_str(),
                       clock_text(now).c_str(), clock_text(left).c_str());
        };
        tick();
        const std::vector<Child> children =
            run_copies(programs[p], o.seconds, o.copies, dir, who, tick);
        done_seconds += planned_seconds(block, o.seconds);
        if (progress) std::fprintf(stderr, "\r\033[K");
        if (stop_signal) break;
        for (const Child& c : children) {
          const std::string name = "filerate-" + std::to_string(block);
          std::string bad;
          const bool ok = c.failure.empty() && WIFEXITED(c.status) &&
                          WEXITSTATUS(c.status) == 0;
          const auto rates = ok ? parse_output(c.output, block, o.seconds, &bad)
                                : std::nullopt;
          if (!rates) {
            const std::string why =
                ok ? "unexpected output: " + bad : failure_text(c);
            std::fprintf(stderr, "filerate: %s (run %d, copy %d%s): %s\n",
                         name.c_str(), run, c.copy, in_dir.c_str(),
                         why.c_str());
            failures.push_back({{"program", name},
                                {"run", run},
                                {"copy", c.copy},
                                {"directory", dir},
                                {"message", why}});
            continue;
          }
          for (const PhaseRate& r : *rates)
            samples.push_back({who.host, who.rank, name, r.phase, run, c.copy,
                               static_cast<double>(r.kbytes_per_sec), dir});
        }
      }
    }
  }

  const std::vector<Summary> rows = summarize(samples, false);
  std::FILE* table = table_stream(o.out);
  if (stop_signal)
    std::fprintf(table, "filerate: stopped by %s; what completed:\n",
                 strsignal(stop_signal));
  const std::vector<CompareRow> compared = o.dirs.size() > 1
                                               ? directory_rows(samples, o, who)
                                               : std::vector<CompareRow>{};
  print_directories(table, rows, compared, o);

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
        {"directory", o.dirs.front()},
        {"directories", o.dirs}}},
      {"environment", env},
      {"warnings", warnings},
      {"samples", nlohmann::json::array()},
      {"results", nlohmann::json::array()},
      {"failures", failures},
      {"complete", failures.empty() && !stop_signal}};
  for (const Sample& s : samples) result["samples"].push_back(sample_json(s));
  for (const Summary& s : rows) result["results"].push_back(summary_json(s));
  if (o.dirs.size() > 1) {
    result["comparisons"] = nlohmann::json::array();
    for (const CompareRow& r : compared)
      result["comparisons"].push_back(comparison_json(r));
  }
  bool written = write_output(o.out.json, result.dump(2) + "\n", who);
  written &= write_output(o.out.csv, to_csv(samples), who);
  if (!o.out.svg.empty())
    written &= write_output(
        o.out.svg,
        to_svg(o.dirs.size() > 1
                   ? comparison_chart(
                         compared, chart_text(result["settings"], env, samples))
                   : run_chart(samples, o.copies,
                               chart_text(result["settings"], env, samples))),
        who);
  if (stop_signal) return 128 + stop_signal;
  return failures.empty() && written ? 0 : 1;
}

}  // namespace filerate
