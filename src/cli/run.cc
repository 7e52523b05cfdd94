// filerate run: the plan of a run, its progress, and the samples it collects.
#include "run.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include "analysis.h"
#include "chart.h"
#include "checks.h"
#include "comparison.h"
#include "env.h"
#include "lines.h"
#include "program.h"
#include "progress.h"
#include "report.h"
#include "result.h"
#include "runner.h"
#include "signals.h"
#include "status.h"
#include "team.h"
#include "text.h"
#include "windows.h"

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

// The environment of the first directory, with the programs' versions as
// they say them, and the file system of every directory when there are
// several.
nlohmann::json environment_of(const std::vector<std::string>& dirs,
                              const std::vector<std::string>& programs,
                              const std::vector<std::string>& argv) {
  std::map<std::string, std::string> versions;
  for (const std::string& p : programs)
    versions[p.substr(p.rfind('/') + 1)] = version_of(p);
  nlohmann::json env = environment(dirs.front(), versions, argv);
  if (dirs.size() > 1) {
    env["filesystems"] = nlohmann::json::array();
    for (const std::string& dir : dirs)
      env["filesystems"].push_back(filesystem_of(dir));
  }
  return env;
}

// The summaries by directory, in the order given (a host's rows before
// the totals), then the comparison.
void print_directories(std::FILE* table, std::vector<Summary> summaries,
                       const std::vector<CompareRow>& compared,
                       const RunOptions& o, bool with_host,
                       const std::string& advice) {
  auto index = [&](const Summary& s) {
    return std::find(o.dirs.begin(), o.dirs.end(), s.directory) -
           o.dirs.begin();
  };
  std::stable_sort(
      summaries.begin(), summaries.end(),
      [&](const Summary& a, const Summary& b) { return index(a) < index(b); });
  if (!summaries.empty()) print_table(table, summaries, with_host, advice);
  if (o.dirs.size() < 2 || compared.empty()) return;
  std::fprintf(table, "\neach directory against %s:\n",
               printable(o.dirs[0]).c_str());
  print_comparison(table, compared, "directory");
}

// What the scratch files of dir draw on, the same for every member that
// shares it: a network file system by its path, since every host that
// mounts it writes to the same server, else the device on this host.
std::uint64_t space_key(const std::string& host, const std::string& dir) {
  std::string key;
  struct statfs fs {};
  struct stat st {};
  if (statfs(dir.c_str(), &fs) != 0 || stat(dir.c_str(), &st) != 0)
    return std::hash<std::string>{}(
        key.append("? ").append(host).append(" ").append(dir));
  const FileSystemType* type = file_system_type(static_cast<long>(fs.f_type));
  if (type && type->shared)
    key.append("net ").append(dir);
  else
    key.append("dev ").append(host).append(" ").append(
        std::to_string(st.st_dev));
  return std::hash<std::string>{}(key);
}

// Refuses, before anything starts, a run that cannot go as asked: output
// names that ranks would share, where each writes its own (kUsage), a
// directory where no copy could run, more copies than open files, scratch
// files that do not fit (kFailed).  kSucceeded when the run may start.  A
// member of a team of many names itself; the space it needs in each directory
// is that of the copies of all members on its file system, on_fs[i] of them for
// o.dirs[i].
int refusal(const RunOptions& o, const Identity& who, bool many,
            const std::vector<int>& on_fs) {
  const std::string where =
      many ? "rank " + std::to_string(who.rank) + " (host " + who.host + "): "
           : "";
  if (const std::string why = many ? "" : check_output_names(o.out, who);
      !why.empty()) {
    std::fprintf(stderr, "filerate: %s\n", printable(why).c_str());
    return kUsage;
  }
  std::string space;
  for (size_t i = 0; i < o.dirs.size() && space.empty(); i++) {
    RunOptions all = o;
    all.dirs = {o.dirs[i]};
    all.copies = o.copies * on_fs[i];
    space = check_space(all);
  }
  for (const std::string& why :
       {check_directories(o), check_open_files(o.copies), space})
    if (!why.empty()) {
      std::fprintf(stderr, "filerate: %s\n", printable(where + why).c_str());
      return kFailed;
    }
  return kSucceeded;
}

// What may make the rates mean less than they seem, said unless --quiet
// or told not to, and kept with the result; on_host members run their
// copies on this host's CPUs.
std::vector<std::string> notes(const RunOptions& o, int usable, bool say,
                               int on_host) {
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
  if (const std::string cpus = cpu_note(o.copies * on_host, usable);
      !cpus.empty())
    warnings.push_back(cpus);
  if (say && !o.quiet)
    for (const std::string& w : warnings)
      std::fprintf(stderr, "filerate: note: %s\n", printable(w).c_str());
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
Settings settings_of(const RunOptions& o) {
  Settings s{o.seconds, o.runs, o.copies, {}, o.dirs};
  for (int b : o.blocks) s.programs.push_back("filerate-" + std::to_string(b));
  return s;
}

// Whether a copy ended because the stop signal came: it was never
// started for it, or it died of a signal this process sent it, the one
// passed on or SIGKILL after a second one.  Such a copy has not failed;
// one killed from outside, as by the OOM killer, has, stop or not.
bool ended_by_stop(const Child& c) {
  if (!stop_signal) return false;
  if (c.pid == -1) return c.failure.empty();
  return WIFSIGNALED(c.status) && std::find(c.sent.begin(), c.sent.end(),
                                            WTERMSIG(c.status)) != c.sent.end();
}

// What one round's copies in dir left: a sample for each rate a copy
// printed (the phases before a failure or a stop completed, and count),
// each with the window of its phase, a round entry per phase with the
// copies that printed its rate, marked stopped when a stop signal cut the
// round short or the run was suspended during it (a suspended round keeps
// no sample), and a failure for each copy that did not run to the end of
// its own accord.
void collect_round(const std::vector<Child>& children, int block, int run,
                   const std::string& dir, const RunOptions& o, bool suspended,
                   Result* result) {
  const std::string name = "filerate-" + std::to_string(block);
  const std::vector<std::string> phases = phases_of(block);
  std::vector<int> contributed(phases.size(), 0);
  HostResult& host = result->hosts[0];
  // A suspended round's rates and windows take in the time it stood still.
  bool stopped = suspended;
  for (const Child& c : children) {
    const bool exited =
        c.failure.empty() && WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0;
    const ParsedOutput parsed = parse_output(c.output, block, o.seconds);
    for (size_t k = 0; k < parsed.rates.size(); k++) {
      Sample s{host.host,
               host.rank,
               name,
               parsed.rates[k].phase,
               run,
               c.copy,
               static_cast<double>(parsed.rates[k].kbytes_per_sec),
               dir};
      // The sample line of phase k is line 2k; the real time of its
      // arrival is counted from the child's start on the monotonic clock.
      if (2 * k < c.lines.size()) {
        const Stamp& line = c.lines[2 * k];
        s.window = phase_window(c.started.real + (line.mono - c.started.mono),
                                o.seconds);
        if (k == 0 && !suspended)
          s.overrun = overrun_bound(c.started.mono, line.mono, o.seconds);
      }
      // A suspended round's rates are not kept: each counts the time its
      // copy stood still as time it measured.
      if (suspended) continue;
      result->samples.push_back(std::move(s));
      contributed[k]++;
    }
    if (exited && parsed.bad.empty()) continue;
    if (ended_by_stop(c)) {
      stopped = true;
      continue;
    }
    const std::string why =
        exited ? "unexpected output: " + parsed.bad : failure_text(c);
    // A copy that never started was in no phase.
    const size_t done = parsed.rates.size();
    const bool started = c.failure.empty();
    host.failures.push_back(
        {name, run, c.copy, started && done < phases.size() ? phases[done] : "",
         why, dir});
  }
  for (size_t k = 0; k < phases.size(); k++)
    result->rounds.push_back({host.host, host.rank, name, phases[k], run,
                              o.copies, contributed[k], dir, stopped});
}

// The failures of a round's hosts, told as they come; with their host and
// rank when the team has more than one member.
void relay_failures(const Result& round, const RunOptions& o, bool with_host) {
  for (const HostResult& h : round.hosts)
    for (const Failure& f : h.failures) {
      const std::string where = with_host ? "host " + h.host + ", rank " +
                                                std::to_string(h.rank) + ", "
                                          : "";
      const std::string in_dir = o.dirs.size() > 1 ? " in " + f.directory : "";
      std::fprintf(stderr, "filerate: %s (%srun %d, copy %d%s): %s\n",
                   f.program.c_str(), printable(where).c_str(), f.run, f.copy,
                   printable(in_dir).c_str(), printable(f.message).c_str());
    }
}

// A round's samples, rounds and failures added to the whole result.
void add_round(Result* result, Result&& round) {
  std::move(round.samples.begin(), round.samples.end(),
            std::back_inserter(result->samples));
  std::move(round.rounds.begin(), round.rounds.end(),
            std::back_inserter(result->rounds));
  for (HostResult& from : round.hosts)
    for (HostResult& h : result->hosts)
      if (h.host == from.host && h.rank == from.rank)
        std::move(from.failures.begin(), from.failures.end(),
                  std::back_inserter(h.failures));
}

// The leader's progress: on a terminal the line of the round, its stage,
// and the time gone and left by the plan; elsewhere the plan, once.
struct Tracker {
  const RunOptions& o;
  bool shown;
  std::int64_t planned = 0;  // seconds of all rounds
  std::int64_t done = 0;     // planned seconds of the rounds run
  Clock::time_point start = Clock::now();

  Tracker(const RunOptions& options, bool leader)
      : o(options), shown(leader && !o.quiet && isatty(2)) {
    for (int b : o.blocks) planned += planned_seconds(b, o.seconds);
    planned *= o.runs * static_cast<std::int64_t>(o.dirs.size());
    if (leader && !o.quiet && !shown && !stop_signal)
      std::fprintf(
          stderr, "filerate: %s\n",
          plan_text(o.blocks.size(), o.runs, o.copies, planned, o.dirs.size())
              .c_str());
  }
  void show(int run, int block, const std::string& dir,
            Clock::time_point round_start) const {
    if (!shown) return;
    const double in_round =
        std::chrono::duration<double>(Clock::now() - round_start).count();
    draw_progress({run, o.runs, block, o.copies,
                   stage_at(block, o.seconds, in_round),
                   std::chrono::duration<double>(Clock::now() - start).count(),
                   static_cast<double>(planned - done) - in_round,
                   o.dirs.size() > 1 ? dir : ""});
  }
};

// One round on this process, in result's own host: the copies of one
// program started at once in one directory.
Result run_round(const RunOptions& o, const Team& team, const Result& result,
                 const std::string& program, int block, int run,
                 const std::string& dir, Tracker* progress) {
  // This process's host, without what the whole result keeps of it.
  Result round;
  round.settings = result.settings;
  const HostResult& own = result.hosts[0];
  HostResult& mine = round.hosts.emplace_back();
  mine.host = own.host;
  mine.rank = own.rank;
  mine.settings = own.settings;
  mine.asked = own.asked;
  mine.environment = nlohmann::json::object();
  const auto round_start = Clock::now();
  const int suspended = suspensions;
  const auto tick = [&] { progress->show(run, block, dir, round_start); };
  tick();
  const std::vector<Child> children = run_copies(
      program, o.seconds, o.copies, dir,
      "filerate-" + team.who().host + "-" + std::to_string(team.who().rank),
      tick);
  progress->done += planned_seconds(block, o.seconds);
  if (progress->shown) std::fprintf(stderr, "\r\033[K");
  collect_round(children, block, run, dir, o, suspensions != suspended, &round);
  return round;
}

// The rounds, each started on every member at once, until they are done,
// a member's copy fails, or a stop signal comes; at the leader, result
// holds every member's.  False when the team did not go on to the end.
bool run_rounds(const RunOptions& o, Team& team,
                const std::vector<std::string>& programs, Result* result) {
  Tracker progress(o, team.leader());
  bool failed = false;  // a copy of this process failed
  // Runs of a program in a directory not yet made, said when a failure
  // leaves them out, since the result then holds fewer than asked.
  std::int64_t left =
      static_cast<std::int64_t>(o.runs) *
      static_cast<std::int64_t>(programs.size() * o.dirs.size());
  for (int run = 1; run <= o.runs; run++)
    for (size_t p = 0; p < programs.size(); p++)
      for (const size_t d : directory_order(o.dirs.size(), run)) {
        if (!team.all_agree(!failed)) {
          if (team.leader() && !stop_signal)
            std::fprintf(
                stderr, "filerate: a copy failed: %s\n",
                counted(left, "remaining run skipped", "remaining runs skipped")
                    .c_str());
          return false;
        }
        left--;
        Result round = run_round(o, team, *result, programs[p], o.blocks[p],
                                 run, o.dirs[d], &progress);
        // A stopped round is not gathered: the members stop at different
        // points, and none waits for another.  Alone, what it completed
        // is kept, marked stopped; a round that left nothing is not.
        if (stop_signal) {
          if (team.size() > 1) return false;
          if (round.samples.empty() && round.hosts[0].failures.empty())
            return false;
          relay_failures(round, o, false);
          add_round(result, std::move(round));
          return false;
        }
        failed = failed || !round.hosts[0].failures.empty();
        // A round that not every member's part reached is incomplete, and
        // counts for nothing.
        if (!team.gather_round(&round)) return false;
        relay_failures(round, o, team.size() > 1);
        add_round(result, std::move(round));
      }
  return !stop_signal && team.all_agree(!failed);
}

// The chart of many ranks: beside each total the coordinated rate, the
// bytes of all ranks over the time from the first start to the last end,
// with the overlap above it; a phase without windows has no such bar.
Chart team_chart(const std::vector<Summary>& total, const ChartText& text) {
  Chart c = merge_chart(total, text);
  const std::string side = "coordinated: all ranks at once";
  const std::size_t series = c.sides.size();
  bool any = false;
  for (BarGroup& g : c.groups)
    for (const Summary& t : total)
      if (t.program == g.program && t.phase == g.phase && t.coordinated &&
          t.overlap) {
        Bar b;
        b.side = side;
        b.series = series;
        b.value = b.low = b.high = *t.coordinated;
        char figures[160];
        std::snprintf(figures, sizeof figures,
                      "%s: %.0f KB/s, overlap %.3f (median of the runs)",
                      side.c_str(), *t.coordinated, *t.overlap);
        b.tip = figures;
        std::snprintf(figures, sizeof figures, "overlap %.2f", *t.overlap);
        b.note = figures;
        g.bars.push_back(b);
        any = true;
      }
  if (any) {
    c.sides.push_back(side);
    c.footnotes.emplace_back(
        "coordinated: the bytes of all ranks over the time from the first "
        "start to the last end; overlap: the share of the phase that all "
        "ranks were in at once (medians of the runs)");
  }
  return c;
}

// The rounds that the run was suspended during (marked stopped, though no
// stop came), kept as warnings of their hosts and said under the table.
std::vector<std::string> suspension_notes(Result* result) {
  std::vector<std::string> notes;
  std::set<std::tuple<std::string, int, std::string, int, std::string>> seen;
  for (const Round& r : result->rounds) {
    if (!r.stopped ||
        !seen.insert({r.host, r.rank, r.program, r.run, r.directory}).second)
      continue;
    const std::string note =
        r.program + " run " + std::to_string(r.run) + " in " + r.directory +
        " on " + r.host + " rank " + std::to_string(r.rank) +
        ": the run was suspended during it; its rates are left out, since "
        "they count the time it stood still";
    for (HostResult& h : result->hosts)
      if (h.host == r.host && h.rank == r.rank) h.warnings.push_back(note);
    notes.push_back(note);
  }
  return notes;
}

// The leader's end of a run: the outputs written, then the table of what
// completed with the failures and notes under it; the exit status.  A stop
// signal that comes from here on is held until all is written.  on_host
// members ran their copies on the leader's host.
int finish_run(const RunOptions& o, const Team& team, Result& result,
               OutputFiles& outputs, bool all_went_on, int on_host) {
  const int stopped = stop_signal;
  // Only a suspension marks a round stopped in a run that no stop ended.
  const std::vector<std::string> suspended =
      stopped ? std::vector<std::string>{} : suspension_notes(&result);
  for (HostResult& h : result.hosts)
    h.complete = all_went_on && h.failures.empty() && !stopped;
  const bool many = team.size() > 1;
  const Analysis analysis = analyze(result);
  const std::vector<Summary>& rows = analysis.per_host;
  const std::vector<Summary>& total = analysis.totals;
  result.extra["simultaneity"] = overlaps_json(analysis.overlaps);
  const std::vector<CompareRow> compared =
      o.dirs.size() > 1
          ? compare_sides(directory_sides(result, analysis, o.dirs))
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
  ChartText text = chart_text(result);
  if (!result_complete(result)) text.title += " (incomplete)";
  // Many ranks are charted by their totals.
  written &= outputs.write(Output::svg, [&](Sink& out) {
    out.put(to_svg(o.dirs.size() > 1 ? comparison_chart(compared, text)
                   : many            ? team_chart(total, text)
                                     : run_chart(total, o.copies, text)));
  });
  std::FILE* table = stopped ? stderr : table_stream(o.out);
  if (stopped)
    std::fprintf(stderr, "filerate: stopped by %s; %s\n", strsignal(stopped),
                 rows.empty() ? "nothing completed" : "what completed:");
  std::vector<Summary> shown = many ? rows : total;
  if (many) shown.insert(shown.end(), total.begin(), total.end());
  const int usable = result.hosts[0].environment["cpu"].value("usable", 0);
  print_directories(table, shown, compared, o, many,
                    spread_advice(o.copies * on_host, usable));
  print_failures(table, result.hosts, o.dirs.size() > 1, many);
  for (const std::string& note : window_notes(shown, result.samples, o.seconds))
    std::fprintf(table, "~ %s\n", printable(note).c_str());
  for (const std::string& note : suspended)
    std::fprintf(table, "~ %s\n", printable(note).c_str());
  written &= table_written(table);
  return result_complete(result) && written ? kSucceeded : kFailed;
}

}  // namespace

std::vector<int> all_blocks() {
  std::vector<int> blocks;
  for (const ProgramFacts& p : kPrograms) blocks.push_back(p.block_bytes);
  return blocks;
}

int run_command(const RunOptions& o, const std::vector<std::string>& argv,
                Team& team) {
  const Identity& who = team.who();
  // Every output is made ready before anything runs: a bad name costs
  // seconds, not the hours of a benchmark.  The leader alone writes them,
  // and every member starts, or none: one that refuses says why.
  OutputFiles outputs;
  const bool many = team.size() > 1;
  std::vector<int> on_fs;  // members on each directory's file system
  for (const std::string& dir : o.dirs)
    on_fs.push_back(many ? team.sharing(space_key(who.host, dir)) : 1);
  const int on_host =
      many ? team.sharing(std::hash<std::string>{}("host " + who.host)) : 1;
  int refused =
      team.leader() && !outputs.open(o.out, who) ? kUsage : kSucceeded;
  if (!refused) refused = refusal(o, who, many, on_fs);
  const int agreed = team.worst_status(refused);
  // Every member exits alike, with the worst of the reasons.
  if (refused || agreed > 0) return std::max(agreed, refused);
  std::vector<std::string> programs;
  for (int b : o.blocks) programs.push_back(program_path(b));
  nlohmann::json env = environment_of(o.dirs, programs, argv);
  env["rank"] = who.rank;  // the team's, which MPI may have given
  env["rank_from"] = who.rank_from;
  // After a stop during the probe of the versions, nothing is to run.
  const std::vector<std::string> warnings =
      notes(o, env["cpu"]["usable"].get<int>(), team.leader() && !stop_signal,
            on_host);

  Result result;
  HostResult& mine = result.hosts.emplace_back();
  mine.host = who.host;
  mine.rank = who.rank;
  mine.asked = settings_of(o);
  mine.settings = result.settings = settings_json(mine.asked);
  mine.environment = env;
  mine.warnings = warnings;
  team.gather_hosts(&result);
  const bool all_went_on = run_rounds(o, team, programs, &result);
  const int status =
      team.leader() ? finish_run(o, team, result, outputs, all_went_on, on_host)
      : all_went_on ? kSucceeded
                    : kFailed;
  if (stop_signal) team.part_after_stop();
  return end_of_run(status);
}

}  // namespace filerate
