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
#include "checks.h"
#include "compare.h"
#include "env.h"
#include "lines.h"
#include "program.h"
#include "progress.h"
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

// A child's message as the programs print it, without their "filerate: ",
// which the line that relays it already starts with.
std::string message_of(const std::string& line) {
  const std::string prefix = "filerate: ";
  return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line;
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
  if (!last.empty()) return message_of(last);
  if (WIFSIGNALED(c.status))
    return "killed by signal " + std::to_string(WTERMSIG(c.status)) + " (" +
           strsignal(WTERMSIG(c.status)) + ")";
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
                       const RunOptions& o, const std::string& advice) {
  auto index = [&](const Summary& s) {
    return std::find(o.dirs.begin(), o.dirs.end(), s.directory) -
           o.dirs.begin();
  };
  std::stable_sort(
      summaries.begin(), summaries.end(),
      [&](const Summary& a, const Summary& b) { return index(a) < index(b); });
  if (!summaries.empty()) print_table(table, summaries, false, advice);
  if (o.dirs.size() < 2 || compared.empty()) return;
  std::fprintf(table, "\neach directory against %s:\n", o.dirs[0].c_str());
  print_comparison(table, compared, "directory");
}

// Refuses, before anything starts, a run that cannot go as asked: output
// names that ranks would share (exit status 2), more copies than open
// files, scratch files that do not fit (1).  0 when the run may start.
int refusal(const RunOptions& o, const Identity& who) {
  if (const std::string why = check_output_names(o.out, who); !why.empty()) {
    std::fprintf(stderr, "filerate: %s\n", why.c_str());
    return 2;
  }
  for (const std::string& why : {check_open_files(o.copies), check_space(o)})
    if (!why.empty()) {
      std::fprintf(stderr, "filerate: %s\n", why.c_str());
      return 1;
    }
  return 0;
}

// What may make the rates mean less than they seem, said unless --quiet
// and kept with the result.
std::vector<std::string> notes(const RunOptions& o, int usable) {
  std::vector<std::string> warnings;
  std::uint64_t scratch = 0;
  for (int b : o.blocks)
    scratch = std::max(scratch, scratch_bytes(b, o.copies));
  if (const std::uint64_t avail = memory_available(); scratch * 4 < avail) {
    warnings.push_back(
        "the scratch files (" + size_text(scratch) +
        " at most at once) fit easily in memory (" + size_text(avail) +
        " available): the rates measure the page cache, "
        "unless the file system of " +
        o.dirs.front() + (o.dirs.size() > 1 ? " and the others" : "") +
        " bypasses it");
  }
  if (const std::string cpus = cpu_note(o.copies, usable); !cpus.empty())
    warnings.push_back(cpus);
  if (!o.quiet)
    for (const std::string& w : warnings)
      std::fprintf(stderr, "filerate: note: %s\n", w.c_str());
  return warnings;
}

// Draws the progress line on standard error, fitted to the terminal's
// width as it is now.
void draw_progress(const Progress& p) {
  static int columns = 0;
  if (columns == 0 || resized) {
    resized = 0;
    columns = terminal_columns(2);
  }
  std::fprintf(stderr, "\r\033[K%s",
               progress_line(p, static_cast<std::size_t>(columns)).c_str());
}

// The advice under a table whose runs spread: the copies' competition for
// the CPUs when they outnumber them, else the machine's other work.
std::string spread_advice(int copies, int usable) {
  if (usable > 0 && copies > usable)
    return std::to_string(copies) + " copies shared " + std::to_string(usable) +
           " usable CPUs: run at most " + std::to_string(usable) + " copies";
  return "repeat them on a quieter machine";
}

// The settings of a run, as its result records them.
nlohmann::json settings_of(const RunOptions& o) {
  std::vector<std::string> names;
  for (int b : o.blocks) names.push_back("filerate-" + std::to_string(b));
  return {{"seconds", o.seconds},        {"runs", o.runs},
          {"copies", o.copies},          {"programs", names},
          {"directory", o.dirs.front()}, {"directories", o.dirs}};
}

// What one round's copies in dir left: a sample for each rate a copy
// printed (the phases before a failure completed, and count), a round
// entry per phase with the copies that printed its rate, and a failure,
// told at once, for each copy that did not run to the end.
void collect_round(const std::vector<Child>& children, int block, int run,
                   const std::string& dir, const RunOptions& o,
                   Result* result) {
  const std::string name = "filerate-" + std::to_string(block);
  const std::string in_dir = o.dirs.size() > 1 ? " in " + dir : "";
  const std::vector<std::string> phases = phases_of(block);
  std::vector<int> contributed(phases.size(), 0);
  HostResult& host = result->hosts[0];
  for (const Child& c : children) {
    const bool exited =
        c.failure.empty() && WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0;
    const ParsedOutput parsed = parse_output(c.output, block, o.seconds);
    for (size_t k = 0; k < parsed.rates.size(); k++) {
      result->samples.push_back(
          {host.host, host.rank, name, parsed.rates[k].phase, run, c.copy,
           static_cast<double>(parsed.rates[k].kbytes_per_sec), dir});
      contributed[k]++;
    }
    if (exited && parsed.bad.empty()) continue;
    const std::string why =
        exited ? "unexpected output: " + parsed.bad : failure_text(c);
    std::fprintf(stderr, "filerate: %s (run %d, copy %d%s): %s\n", name.c_str(),
                 run, c.copy, printable(in_dir).c_str(),
                 printable(why).c_str());
    const size_t done = parsed.rates.size();
    host.failures.push_back({name, run, c.copy,
                             done < phases.size() ? phases[done] : "", why,
                             dir});
  }
  for (size_t k = 0; k < phases.size(); k++)
    result->rounds.push_back({host.host, host.rank, name, phases[k], run,
                              o.copies, contributed[k], dir});
}

// The end of a run: the outputs written, then the table of what completed
// with the failures under it; the exit status.  A stop signal that comes
// from here on is held, and ends the process only once all is written.
int finish_run(const RunOptions& o, const Identity& who, Result& result,
               OutputFiles& outputs, int usable) {
  HostResult& host = result.hosts[0];
  const int stopped = stop_signal;
  host.complete = host.failures.empty() && !stopped;
  const std::vector<Summary> rows =
      summarize(result.samples, result.rounds, true);
  const std::vector<Summary> total =
      totals(rows, result.samples, result.rounds);
  const std::vector<CompareRow> compared =
      o.dirs.size() > 1 ? directory_rows(result.samples, o, who)
                        : std::vector<CompareRow>{};
  if (o.dirs.size() > 1) {
    result.extra["comparisons"] = nlohmann::ordered_json::array();
    for (const CompareRow& r : compared)
      result.extra["comparisons"].push_back(
          nlohmann::ordered_json(comparison_json(r)));
  }
  bool written = outputs.write(
      Output::json, [&](Sink& out) { put_result(out, result, rows, total); });
  written &= outputs.write(Output::csv,
                           [&](Sink& out) { out.put(to_csv(result.samples)); });
  const ChartText text =
      chart_text(result.settings, host.environment, result.samples);
  written &= outputs.write(Output::svg, [&](Sink& out) {
    out.put(to_svg(o.dirs.size() > 1
                       ? comparison_chart(compared, text)
                       : run_chart(result.samples, o.copies, text)));
  });
  std::FILE* table = stopped ? stderr : table_stream(o.out);
  if (stopped)
    std::fprintf(stderr, "filerate: stopped by %s; %s\n", strsignal(stopped),
                 rows.empty() ? "nothing completed" : "what completed:");
  print_directories(table, rows, compared, o, spread_advice(o.copies, usable));
  print_failures(table, host.failures, o.dirs.size() > 1);
  return end_of_run(host.failures.empty() && written ? 0 : 1);
}

}  // namespace

std::vector<int> all_blocks() {
  std::vector<int> blocks;
  for (const ProgramFacts& p : kPrograms) blocks.push_back(p.block_bytes);
  return blocks;
}

int run_command(const RunOptions& o, const std::vector<std::string>& argv) {
  const Identity who = identity();
  // Every output is made ready before anything runs: a bad name costs
  // seconds, not the hours of a benchmark.
  OutputFiles outputs;
  if (!outputs.open(o.out, who)) return 2;
  if (const int refused = refusal(o, who)) return refused;
  std::vector<std::string> programs;
  for (int b : o.blocks) programs.push_back(program_path(b));
  const nlohmann::json env = environment_of(o.dirs, programs, argv);
  const int usable = env["cpu"]["usable"].get<int>();
  const std::vector<std::string> warnings = notes(o, usable);

  const bool progress = !o.quiet && isatty(2);
  std::int64_t planned = 0;
  for (int b : o.blocks) planned += planned_seconds(b, o.seconds);
  planned *= o.runs * static_cast<std::int64_t>(o.dirs.size());
  if (!o.quiet && !progress)
    std::fprintf(
        stderr, "filerate: %s\n",
        plan_text(programs.size(), o.runs, o.copies, planned, o.dirs.size())
            .c_str());
  const auto start = Clock::now();

  Result result;
  result.settings = settings_of(o);
  result.hosts.push_back(
      {who.host, who.rank, result.settings, env, false, {}, warnings});
  const std::vector<Failure>& failures = result.hosts[0].failures;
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
          const double in_round =
              std::chrono::duration<double>(Clock::now() - round_start).count();
          draw_progress(
              {run, o.runs, block, o.copies,
               stage_at(block, o.seconds, in_round),
               std::chrono::duration<double>(Clock::now() - start).count(),
               static_cast<double>(planned - done_seconds) - in_round,
               o.dirs.size() > 1 ? dir : ""});
        };
        tick();
        const std::vector<Child> children =
            run_copies(programs[p], o.seconds, o.copies, dir, who, tick);
        done_seconds += planned_seconds(block, o.seconds);
        if (progress) std::fprintf(stderr, "\r\033[K");
        if (stop_signal) break;
        collect_round(children, block, run, dir, o, &result);
      }
    }
  }
  return finish_run(o, who, result, outputs, usable);
}

}  // namespace filerate
