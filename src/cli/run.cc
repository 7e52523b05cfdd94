// filerate run: the checks, the rounds on every member of the team at
// once, and the leader's table and outputs of what they collected.
#include "run.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include "analysis.h"
#include "chart.h"
#include "checks.h"
#include "comparison.h"
#include "env.h"
#include "progress.h"
#include "report.h"
#include "result.h"
#include "rounds.h"
#include "runner.h"
#include "signals.h"
#include "status.h"
#include "text.h"

namespace filerate {
namespace {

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
  // By position: the leader's DIRs name them.
  auto index = [&](const Summary& s) {
    return std::find(o.dirs.begin(), o.dirs.end(), s.group) - o.dirs.begin();
  };
  std::stable_sort(
      summaries.begin(), summaries.end(),
      [&](const Summary& a, const Summary& b) { return index(a) < index(b); });
  // A section for each directory, even when only one of them gave rates.
  if (!summaries.empty())
    print_table(table, summaries, with_host, advice, o.dirs.size() > 1);
  if (o.dirs.size() < 2 || compared.empty()) return;
  std::fprintf(table, "\neach directory against %s:\n",
               printable(o.dirs[0]).c_str());
  print_comparison(table, compared, "directory");
}

// The settings of a run, as its result records them.
Settings settings_of(const RunOptions& o) {
  Settings s{o.seconds, o.runs, o.copies, {}, o.dirs, o.interval};
  for (int b : o.blocks) s.programs.push_back("filerate-" + std::to_string(b));
  return s;
}

// One round on this process, in result's own host: the copies of one
// program started at once in one directory.
Result run_round(const RunOptions& o, Team& team, const Result& result,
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
  const int suspended = suspensions;
  progress->begin_round(run, block, dir);
  const std::vector<Child> children = run_copies(
      program, o.seconds, o.copies, dir,
      "filerate-" + team.who().host + "-" + std::to_string(team.who().rank),
      {block, o.interval > 0 ? sampling_step(o.interval, o.seconds) : 0},
      [progress, &team](LiveRate rate) {
        progress->tick(rate);
        team.look_for_stops();
      });
  progress->end_round();
  collect_round(children, block, run, dir, o, suspensions != suspended, &round,
                team.size());
  return round;
}

// The rounds, each started on every member at once, until they are done,
// a member's copy fails, or a stop signal comes; at the leader, result
// holds every member's.  False when the team did not go on to the end.
bool run_rounds(const RunOptions& o, Team& team,
                const std::vector<std::string>& programs, Result* result,
                const std::function<void(Result&)>& after_round) {
  Tracker progress(o, team.leader(), *result);
  bool failed = false;  // a copy of this process failed
  // The runs not made, said when a failure leaves them out, since the
  // result then holds fewer than asked: the rest of the run under way,
  // if it had begun, and the runs after it.
  for (int run = 1; run <= o.runs; run++)
    for (size_t p = 0; p < programs.size(); p++)
      for (const size_t d : directory_order(o.dirs.size(), run)) {
        if (!team.all_agree(!failed)) {
          const bool begun =
              p > 0 || d != directory_order(o.dirs.size(), run)[0];
          const int after = o.runs - run + (begun ? 0 : 1);
          const std::string rest =
              begun ? "the rest of run " + std::to_string(run) : "";
          std::string skipped = rest;
          if (after > 0) {
            if (begun) skipped += " and ";
            skipped += counted(after, "remaining run", "remaining runs");
          }
          if (team.leader() && !stop_signal)
            std::fprintf(stderr, "filerate: a copy failed: %s skipped\n",
                         skipped.c_str());
          return false;
        }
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
        if (team.leader()) after_round(*result);
      }
  return !stop_signal && team.all_agree(!failed);
}

}  // namespace

void ResultSoFar::operator()(Result& result) {
  const double begun = stamp_now().mono;
  if (!on_ || begun - ended_ < 10 * cost_) return;
  const Analysis analysis = analyze(result);
  result.extra["simultaneity"] = overlaps_json(analysis.overlaps);
  on_ = outputs_.write_again(Output::json, [&](Sink& out) {
    put_result(out, result, analysis.per_host, analysis.totals);
  });
  ended_ = stamp_now().mono;
  cost_ = ended_ - begun;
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
  for (HostResult& h : result.hosts) {
    h.complete = all_went_on && h.failures.empty() && !stopped;
    if (stopped && stop_by_peer && h.rank == stop_by_peer - 1)
      h.warnings.push_back(std::string("stopped by ") + strsignal(stopped) +
                           ", which came to this rank; every rank stopped "
                           "with it");
  }
  const bool many = team.size() > 1;
  const Analysis analysis = analyze(result);
  const std::vector<Summary>& rows = analysis.per_host;
  const std::vector<Summary>& total = analysis.totals;
  result.extra["simultaneity"] = overlaps_json(analysis.overlaps);
  const std::vector<CompareRow> compared =
      o.dirs.size() > 1
          ? compare_sides(directory_sides(result, analysis, o.dirs), true)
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
  written &= outputs.write(Output::timeline, [&](Sink& out) {
    put_timeline_csv(out, result.samples);
  });
  ChartText text = chart_text(result);
  if (!result_complete(result)) text.title += " (incomplete)";
  // Many ranks are charted by their totals.
  written &= outputs.write(Output::svg, [&](Sink& out) {
    Chart chart = o.dirs.size() > 1 ? comparison_chart(compared, text)
                  : many            ? team_chart(total, text)
                                    : run_chart(total, o.copies, text);
    add_time_panels(&chart, result);
    out.put(to_svg(chart));
  });
  std::FILE* table = stopped ? stderr : table_stream(o.out);
  const char* completed =
      rows.empty() ? "nothing completed" : "what completed:";
  if (stopped && stop_by_peer)
    std::fprintf(stderr,
                 "filerate: stopped: rank %d got %s, and every rank stopped "
                 "with it; %s\n",
                 static_cast<int>(stop_by_peer) - 1, strsignal(stopped),
                 completed);
  else if (stopped)
    std::fprintf(stderr, "filerate: stopped by %s; %s\n", strsignal(stopped),
                 completed);
  std::vector<Summary> shown = many ? rows : total;
  if (many) shown.insert(shown.end(), total.begin(), total.end());
  const int usable = result.hosts[0].environment["cpu"].value("usable", 0);
  print_directories(table, shown, compared, o, many,
                    spread_advice(o.copies * on_host, usable));
  print_failures(table, result.hosts, o.dirs.size() > 1, many);
  print_notes(table, window_notes(shown, result.samples, o.seconds));
  print_notes(table,
              steadiness_notes(shown, result.samples, many, o.dirs.size() > 1));
  print_notes(table, suspended);
  print_notes(table, stood_still_notes(result));
  written &= table_written(table);
  // The gate judges what completed, and a failure still fails the run.
  const int judged = o.fail_if_slower >= 0 && !stopped
                         ? gate(compared, o.fail_if_slower, stderr)
                         : kSucceeded;
  return result_complete(result) && written ? judged : kFailed;
}

int run_command(const RunOptions& o, const std::vector<std::string>& argv,
                Team& team) {
  const Identity& who = team.who();
  // Every output is made ready before anything runs: a bad name costs
  // seconds, not the hours of a benchmark.  The leader alone writes them,
  // and every member starts, or none: one that refuses says why.
  OutputFiles outputs;
  const bool many = team.size() > 1;
  // What a run of this host killed at once left (its launcher's SIGKILL)
  // takes room that this one needs.
  for (const std::string& dir : o.dirs)
    remove_stale_copies(dir, "filerate-" + who.host + "-");
  std::vector<int> on_fs;  // members on each directory's file system
  for (const std::string& dir : o.dirs)
    on_fs.push_back(many ? team.sharing(space_key(who.host, dir)) : 1);
  const int on_host =
      many ? team.sharing(std::hash<std::string>{}("host " + who.host)) : 1;
  int refused =
      team.leader() && !outputs.open(o.out, who) ? kUsage : kSucceeded;
  outputs.drop_temporaries();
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
  const std::vector<std::string> warnings = run_notes(
      o, env["cpu"].value("usable", 0), team.leader() && !stop_signal, on_host);

  Result result;
  HostResult& mine = result.hosts.emplace_back();
  mine.host = who.host;
  mine.rank = who.rank;
  mine.asked = settings_of(o);
  mine.settings = result.settings = settings_json(mine.asked);
  mine.environment = env;
  mine.warnings = warnings;
  team.gather_hosts(&result);
  ResultSoFar so_far(outputs, o);
  const bool all_went_on =
      run_rounds(o, team, programs, &result, std::ref(so_far));
  int status =
      team.leader() ? finish_run(o, team, result, outputs, all_went_on, on_host)
      : all_went_on ? kSucceeded
                    : kFailed;
  // The leader's verdict (its gate, its outputs) is every member's status,
  // and none ends before the leader is done.
  if (many) {
    const int all = team.worst_status(status);
    if (all >= 0) status = all;
  }
  if (stop_signal) team.part_after_stop();
  return end_of_run(status);
}

}  // namespace filerate
