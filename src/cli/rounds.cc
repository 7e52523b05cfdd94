// The samples, rounds and failures of a round, read strictly from what its
// copies printed and from how each of them ended.
#include "rounds.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "lines.h"
#include "signals.h"
#include "text.h"
#include "timeline.h"
#include "windows.h"

namespace filerate {

namespace {

// The words of the note of a round whose lines came late.
constexpr const char* kStoodStillNote = "this process stood still";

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

// The series of phase k of a child, with what it says of the phase: the
// readings from the lines before the phase to the phase's sample line.
void add_series(const Child& c, size_t k, const RunOptions& o, int ranks,
                bool late, Sample* s) {
  if (c.readings.empty() || 2 * k >= c.lines.size() || o.interval <= 0) return;
  const double from =
      k == 0 ? c.readings.front().mono : c.lines[2 * k - 1].mono;
  const std::vector<Point> points =
      phase_series(c.readings, from, c.lines[2 * k].mono, o.seconds,
                   counted_by_reads(s->phase));
  if (points.size() < 2) return;
  const double step = sampling_step(o.interval, o.seconds);
  s->series = series_text(
      ranks > kFullSeriesRanks
          ? thinned(points, static_cast<double>(o.seconds) / kThinPoints)
          : points);
  // Lines read late place the series late by up to the time this process
  // stood still: no moment in it can be told.
  if (late) return;
  s->stall = longest_stall(points, o.seconds, step);
  // Halves only of a phase seen through: a line drawn across a phase
  // that was hardly read would halve its bytes, whatever happened.
  const auto inside = std::count_if(points.begin(), points.end(), [&](auto& p) {
    return p.t > 0 && p.t < o.seconds;
  });
  if (static_cast<double>(inside) >= std::max(2.0, o.seconds / step / 2))
    s->halves = halves_of(points, o.seconds);
}

}  // namespace

void collect_round(const std::vector<Child>& children, int block, int run,
                   const std::string& dir, const RunOptions& o, bool suspended,
                   Result* result, int ranks) {
  const std::string name = "filerate-" + std::to_string(block);
  const std::vector<std::string> phases = phases_of(block);
  std::vector<int> contributed(phases.size(), 0);
  HostResult& host = result->hosts[0];
  // A suspended round's rates and windows take in the time it stood still.
  bool stopped = suspended;
  // Lines read late, after this process stood still while its copies ran
  // on: their rates stand, but not the windows placed by when they came.
  double late = 0;
  for (const Child& c : children) late = std::max(late, c.late);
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
      if (2 * k < c.lines.size() && late == 0) {
        const Stamp& line = c.lines[2 * k];
        s.window = phase_window(c.started.real + (line.mono - c.started.mono),
                                o.seconds);
        if (k == 0 && !suspended)
          s.overrun = overrun_bound(c.started.mono, line.mono, o.seconds);
      }
      add_series(c, k, o, ranks, late > 0, &s);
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
  if (late > 0 && !suspended) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", late);
    host.warnings.push_back(
        name + " run " + std::to_string(run) + " in " + dir + " on " +
        host.host + " rank " + std::to_string(host.rank) + ": " +
        kStoodStillNote + " for " + seconds +
        " s while its copies ran, and read their lines late: the round's "
        "windows are left out of the overlap and the coordinated rate; its "
        "rates stand");
  }
}

std::vector<std::string> stood_still_notes(const Result& result) {
  std::vector<std::string> notes;
  for (const HostResult& h : result.hosts)
    for (const std::string& w : h.warnings)
      if (w.find(kStoodStillNote) != std::string::npos) notes.push_back(w);
  return notes;
}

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

void add_round(Result* result, Result&& round) {
  std::move(round.samples.begin(), round.samples.end(),
            std::back_inserter(result->samples));
  std::move(round.rounds.begin(), round.rounds.end(),
            std::back_inserter(result->rounds));
  // A round of many ranks fails seldom: the hosts are looked up only then.
  std::map<std::pair<std::string_view, int>, HostResult*> hosts;
  for (HostResult& from : round.hosts) {
    if (from.failures.empty() && from.warnings.empty()) continue;
    if (hosts.empty())
      for (HostResult& h : result->hosts) hosts[{h.host, h.rank}] = &h;
    const auto h = hosts.find({from.host, from.rank});
    if (h == hosts.end()) continue;
    std::move(from.failures.begin(), from.failures.end(),
              std::back_inserter(h->second->failures));
    std::move(from.warnings.begin(), from.warnings.end(),
              std::back_inserter(h->second->warnings));
  }
}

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

}  // namespace filerate
