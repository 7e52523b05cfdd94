// The summary table and the CSV rows.
#include "report.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "program.h"
#include "stats.h"
#include "text.h"
#include "timeline.h"
#include "windows.h"

namespace filerate {

// Turns summaries and samples into text for people and spreadsheets. The table and the failures go
// straight to a stream, while the notes are first gathered as strings by window_notes and
// steadiness_notes and then printed by print_notes. The samples become CSV in two ways: to_csv
// returns one string with a row per sample, and put_timeline_csv writes a row per reading through
// a Sink as it goes. Both quote their text fields with csv_field. Nothing is kept from one call to
// the next.
std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

namespace {

// The block size of a program named filerate-BLOCK; 0 for another.
int block_of(const std::string& program) {
  for (const ProgramFacts& p : kPrograms)
    if (program == "filerate-" + std::to_string(p.block_bytes))
      return p.block_bytes;
  return 0;
}

// The paths of one position of the hosts' directories, the first few of
// many.
std::string paths_text(const std::vector<std::string>& paths) {
  constexpr size_t kNamed = 3;
  std::string text;
  for (size_t i = 0; i < paths.size() && i < kNamed; i++)
    text += (i ? ", " : "") + printable(paths[i]);
  // Five paths give the first three and "and 2 others", so that a long list of hosts still fits a
  // heading.
  if (paths.size() > kNamed)
    text += " and " + counted(static_cast<long long>(paths.size() - kNamed),
                              "other", "others");
  return text + " (each host's DIR at the same place in its list)";
}

}  // namespace

void print_table(std::FILE* out, const std::vector<Summary>& rows,
                 bool with_host, const std::string& advice,
                 bool by_directory) {
  // With one copy in every row nothing ran at once: the coordinated rate
  // would only repeat the aggregate, the overlap be 1.
  const bool at_once = std::any_of(
      rows.begin(), rows.end(), [](const Summary& r) { return r.copies > 1; });
  auto header = [&] {
    if (with_host) std::fprintf(out, "%-16s %4s ", "host", "rank");
    std::fprintf(out, "%-14s %-5s %6s %4s %12s %12s %12s %15s ", "program",
                 "phase", "copies", "runs", "median KiB/s", "min KiB/s",
                 "max KiB/s", "aggregate KiB/s");
    if (at_once) std::fprintf(out, "%17s %7s ", "coordinated KiB/s", "overlap");
    std::fprintf(out, "%7s\n", "spread");
  };
  // Rows of several directories come in a section for each, or for each
  // position of the hosts' directories where their paths differ.
  const auto group = [](const Summary& r) -> const std::string& {
    return r.group.empty() ? r.directory : r.group;
  };
  const bool sections =
      by_directory || std::any_of(rows.begin(), rows.end(), [&](auto& r) {
        return group(r) != group(rows.front()) || r.directory != group(r);
      });
  if (!sections) header();
  for (size_t i = 0; i < rows.size(); i++) {
    const Summary& r = rows[i];
    if (sections && (i == 0 || group(r) != group(rows[i - 1]))) {
      std::vector<std::string> paths;
      for (size_t k = i; k < rows.size() && group(rows[k]) == group(r); k++)
        if (!rows[k].directories.empty()) paths = rows[k].directories;
      std::fprintf(out, "%sin %s:\n", i ? "\n" : "",
                   paths.empty() ? printable(r.directory).c_str()
                                 : paths_text(paths).c_str());
      header();
    }
    if (with_host)
      std::fprintf(out, "%-16s %4s ",
                   r.host.empty() ? "(total)" : r.host.c_str(),
                   r.host.empty() ? "" : std::to_string(r.rank).c_str());
    char aggregate[32] = "-", coordinated[32] = "-", overlap[16] = "-";
    if (r.complete_runs > 0)
      std::snprintf(aggregate, sizeof aggregate, "%.0f", r.aggregate);
    if (r.coordinated)
      std::snprintf(coordinated, sizeof coordinated, "%.0f", *r.coordinated);
    if (r.overlap) std::snprintf(overlap, sizeof overlap, "%.3f", *r.overlap);
    std::fprintf(out, "%-14s %-5s %6d %4d %12.0f %12.0f %12.0f %15s ",
                 r.program.c_str(), r.phase.c_str(), r.copies, r.runs, r.median,
                 r.min, r.max, aggregate);
    if (at_once) std::fprintf(out, "%17s %7s ", coordinated, overlap);
    // The spread of one run is no figure: 0.0% would pass for steady runs.
    char spread[16] = "-";
    if (r.complete_runs > 1)
      std::snprintf(spread, sizeof spread, "%.1f%%", r.cv * 100);
    std::fprintf(out, "%7s%s%s\n", spread, r.unsteady ? " !" : "",
                 r.complete_runs < r.runs ? " *" : "");
  }
  if (std::any_of(rows.begin(), rows.end(),
                  [](const Summary& r) { return r.unsteady; }))
    std::fprintf(out, "! the runs spread more than %.0f %%: %s\n",
                 kUnsteady * 100, advice.c_str());
  // Runs left out because a copy failed or a stop came, and because a
  // host did not run them: the legend says the causes there were.
  const bool failed = std::any_of(rows.begin(), rows.end(), [](auto& r) {
    return r.complete_runs + r.unrun_runs < r.runs;
  });
  const bool unrun = std::any_of(rows.begin(), rows.end(),
                                 [](auto& r) { return r.unrun_runs > 0; });
  if (failed && !unrun)
    std::fprintf(out,
                 "* a copy failed in some runs, or a stop cut one short: the "
                 "aggregate is over the runs in which every copy gave its rate "
                 "(- where none did)\n");
  else if (failed)
    std::fprintf(out,
                 "* a copy failed in some runs, a stop cut one short, or a "
                 "host did not run it: the aggregate is over the runs in which "
                 "every copy of every host gave its rate (- where none did)\n");
  else if (unrun)
    std::fprintf(out,
                 "* not every host ran every run: the total is over the runs "
                 "that every host ran (- where there is none)\n");
}

namespace {

// "a", "a and b", "a, b and c".
std::string and_list(const std::vector<std::string>& words) {
  std::string text;
  for (size_t i = 0; i < words.size(); i++)
    text += (i == 0 ? "" : i + 1 == words.size() ? " and " : ", ") + words[i];
  return text;
}

}  // namespace

std::vector<std::string> run_count_notes(const Result& result) {
  // The runs of each program's rounds, by host and rank.
  using HostRank = std::pair<std::string, int>;
  std::map<std::string, std::map<HostRank, std::set<int>>> by_program;
  std::vector<std::string> programs;
  for (const Round& r : result.rounds) {
    auto [at, added] = by_program.try_emplace(r.program);
    if (added) programs.push_back(r.program);
    at->second[{r.host, r.rank}].insert(r.run);
  }
  std::vector<std::string> notes;
  for (const std::string& program : programs) {
    const auto& hosts = by_program[program];
    std::map<size_t, std::vector<std::string>, std::greater<>> by_count;
    std::set<int> every = hosts.begin()->second;
    // Where ranks were run, each is named with its rank, 0 too: "a rank 1"
    // beside a bare "b" would read as b's rank 1.
    const bool ranks =
        std::any_of(hosts.begin(), hosts.end(),
                    [](const auto& h) { return h.first.second; });
    for (const auto& [who, runs] : hosts) {
      by_count[runs.size()].push_back(
          who.first + (ranks ? " rank " + std::to_string(who.second) : ""));
      std::set<int> both;
      std::set_intersection(every.begin(), every.end(), runs.begin(),
                            runs.end(), std::inserter(both, both.end()));
      every = std::move(both);
    }
    if (by_count.size() < 2) continue;
    // "host b ran 3 runs, hosts a and c 2": the most first.
    std::string text = program + ": ";
    constexpr size_t kNamed = 3;
    for (auto it = by_count.begin(); it != by_count.end(); ++it) {
      std::vector<std::string>& names = it->second;
      const size_t n = names.size();
      if (n > kNamed) {
        names.resize(kNamed);
        names.push_back(
            counted(static_cast<long long>(n - kNamed), "other", "others"));
      }
      if (it != by_count.begin()) text += ", ";
      text += (n == 1 ? "host " : "hosts ") + and_list(names) + " ";
      text += it == by_count.begin()
                  ? "ran " + counted(static_cast<long long>(it->first), "run",
                                     "runs")
              : ranks ? "ran " + std::to_string(it->first)  // not "rank 1 2"
                      : std::to_string(it->first);
    }
    std::vector<std::string> used;
    used.reserve(every.size());
    for (const int run : every) used.push_back(std::to_string(run));
    text +=
        every.empty()
            ? ": no run was run by every host, so the totals have no "
              "aggregate"
            : ": the totals take only the " +
                  counted(static_cast<long long>(every.size()), "run", "runs") +
                  (ranks ? " that every rank ran ("
                         : " that every host ran (") +
                  (used.size() == 1 ? "run " : "runs ") + and_list(used) + ")";
    notes.push_back(text);
  }
  return notes;
}

void print_failures(std::FILE* out, const std::vector<HostResult>& hosts,
                    bool in_dirs, bool with_host) {
  // A job of thousands of ranks must not bury the table under them.
  constexpr size_t kShown = 10;
  size_t count = 0;
  for (const HostResult& h : hosts)
    for (const Failure& f : h.failures) {
      // The count goes on past the limit, since the line at the end needs the full number: 13
      // failures give ten lines and "3 more copies".
      if (count++ >= kShown) continue;
      const std::string where = with_host
                                    ? "host " + printable(h.host) + ", rank " +
                                          std::to_string(h.rank) + ", "
                                    : "";
      const std::string in =
          f.phase.empty() ? "" : " in the " + f.phase + " phase";
      const std::string dir = in_dirs ? " in " + printable(f.directory) : "";
      std::fprintf(out, "failed: %s (%srun %d, copy %d%s)%s: %s\n",
                   f.program.c_str(), where.c_str(), f.run, f.copy, dir.c_str(),
                   in.c_str(), printable(f.message).c_str());
    }
  if (count > kShown)
    std::fprintf(out, "failed: %zu more copies\n", count - kShown);
}

std::vector<std::string> window_notes(const std::vector<Summary>& rows,
                                      const std::vector<Sample>& samples,
                                      int seconds) {
  std::vector<std::string> notes;
  const bool directories = std::any_of(
      rows.begin(), rows.end(),
      [&](const Summary& r) { return r.directory != rows.front().directory; });
  for (const Summary& row : rows)
    if (row.overlap && *row.overlap < kSimultaneous)
      notes.push_back(
          row.program + " " + row.phase +
          (directories ? " in " + row.directory : "") +
          (row.host.empty()
               ? ""
               : " on " + row.host + " rank " + std::to_string(row.rank)) +
          ": the phases ran at once for " + share_text(*row.overlap) +
          " of their length: the total is not simultaneous");
  // The pass under way at the alarm, at the rate the phase printed; no
  // longer than the time bound where the round has one.
  std::map<std::string, double> worst;  // overrun share by program
  for (const Sample& s : samples) {
    if (s.phase != phase_name(Phase::write) || seconds <= 0) continue;
    const int block = block_of(s.program);
    if (block == 0) continue;
    double run_on = pass_seconds(block, s.kbytes_per_sec);
    if (s.overrun) run_on = std::min(run_on, *s.overrun);
    if (run_on > kOverrunShare * seconds)
      worst[s.program] = std::max(worst[s.program], run_on / seconds);
  }
  for (const auto& [program, share] : worst)
    notes.push_back(program + " write: the phase ran on for up to about " +
                    share_text(share) +
                    " of its length to finish the pass under way when it "
                    "should have stopped (one pass at the rate it measured), "
                    "and counted those blocks too: its rate may be overstated "
                    "by as much; a longer --seconds makes it smaller");
  return notes;
}

namespace {

// "4.2 s" of a phase.
std::string moment(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

// The halves of a row, for each run in which every copy was seen
// through: its copies' bytes summed, with their slack.  The slack comes
// from each copy's series as the result holds it.
std::vector<Halves> halves_of_runs(const Summary& row,
                                   const std::vector<Sample>& samples) {
  std::map<int, std::pair<Halves, bool>> runs;  // by run: sums, all seen
  std::vector<Point> points;
  for (const Sample& s : samples) {
    if (s.program != row.program || s.phase != row.phase ||
        s.directory != row.directory ||
        (!row.host.empty() && (s.host != row.host || s.rank != row.rank)))
      continue;
    auto& [sum, all] = runs.try_emplace(s.run, Halves{}, true).first->second;
    if (!s.halves || !s.window || !read_series(s.series, &points) ||
        points.size() < 2) {
      all = false;
      continue;
    }
    const Halves slack = halves_of(
        points, static_cast<int>(std::lround(s.window->end - s.window->start)));
    sum.first += s.halves->first;
    sum.second += s.halves->second;
    sum.first_slack += slack.first_slack;
    sum.second_slack += slack.second_slack;
  }
  std::vector<Halves> all;
  for (const auto& [run, part] : runs)
    if (part.second && part.first.first > 0) all.push_back(part.first);
  return all;
}

}  // namespace

std::vector<std::string> steadiness_notes(const std::vector<Summary>& rows,
                                          const std::vector<Sample>& samples,
                                          bool with_host, bool in_dirs) {
  std::vector<std::string> notes;
  // A job of thousands of ranks must not bury the table under them.
  constexpr size_t kShown = 10;
  size_t stalls = 0;
  for (const Sample& s : samples) {
    if (!s.stall || stalls++ >= kShown) continue;
    notes.push_back(
        s.program + " " + s.phase + (in_dirs ? " in " + s.directory : "") +
        (with_host ? " on host " + s.host + " rank " + std::to_string(s.rank)
                   : "") +
        ", run " + std::to_string(s.run) + ", copy " + std::to_string(s.copy) +
        ": no data moved from " + moment(s.stall->start) + " to " +
        moment(s.stall->end) + " of the phase");
  }
  if (stalls > kShown)
    notes.push_back(std::to_string(stalls - kShown) +
                    " more copies stalled (see stall_start in the result)");
  // Where filerate read no counters, nothing is known of the phase: not
  // a stall, whatever the counters say after.  A round read late has no
  // window to place it in, and a note of its own.
  size_t gaps = 0;
  std::vector<Point> points;
  for (const Sample& s : samples) {
    if (!s.window || s.series.empty() || !read_series(s.series, &points))
      continue;
    const auto gap = longest_gap(
        points, static_cast<int>(std::lround(s.window->end - s.window->start)),
        series_step(points));
    if (!gap || gaps++ >= kShown) continue;
    notes.push_back(
        s.program + " " + s.phase + (in_dirs ? " in " + s.directory : "") +
        (with_host ? " on host " + s.host + " rank " + std::to_string(s.rank)
                   : "") +
        ", run " + std::to_string(s.run) + ", copy " + std::to_string(s.copy) +
        ": not observed from " + moment(gap->start) + " to " +
        moment(gap->end) +
        " of the phase (filerate did not run and read no counters then; "
        "the rate stands)");
  }
  if (gaps > kShown)
    notes.push_back(std::to_string(gaps - kShown) +
                    " more copies were not observed for a while");
  for (const Summary& row : rows) {
    if (!row.host.empty() &&
        std::any_of(rows.begin(), rows.end(),
                    [](const Summary& r) { return r.host.empty(); }))
      continue;  // the totals speak for the hosts
    const std::vector<Halves> runs = halves_of_runs(row, samples);
    if (runs.empty()) continue;
    // Each run's halves apart by more than kHalves however their slack
    // falls: less than that may be where the readings fell.
    const bool slower = std::all_of(runs.begin(), runs.end(), [](auto& h) {
      return h.second + h.second_slack <
             (1 - kHalves) * (h.first - h.first_slack);
    });
    const bool faster = std::all_of(runs.begin(), runs.end(), [](auto& h) {
      return h.second - h.second_slack >
             (1 + kHalves) * (h.first + h.first_slack);
    });
    if (!slower && !faster) continue;
    std::vector<double> ratios;
    ratios.reserve(runs.size());
    for (const Halves& h : runs) ratios.push_back(h.second / h.first);
    const double ratio = median(ratios);
    notes.push_back(
        row.program + " " + row.phase +
        (in_dirs ? " in " + row.directory : "") +
        (row.host.empty()
             ? ""
             : " on host " + row.host + " rank " + std::to_string(row.rank)) +
        ": all copies together moved " + share_text(std::fabs(ratio - 1)) +
        (slower ? " less" : " more") +
        " in the second half of the phase than in the first (" +
        (ratios.size() == 1 ? std::string("in its one run")
                            : "the median of " + std::to_string(ratios.size()) +
                                  " runs, each alike") +
        ")");
  }
  return notes;
}

void print_notes(std::FILE* out, const std::vector<std::string>& notes) {
  // The notes hold names of hosts and directories as they came; they pass through printable here,
  // once for the whole line.
  for (const std::string& note : notes)
    std::fprintf(out, "~ %s\n", printable(note).c_str());
}

std::string to_csv(const std::vector<Sample>& samples) {
  std::ostringstream out;
  out << "host,rank,program,phase,run,copy,kbytes_per_sec,directory\n";
  for (const Sample& s : samples) {
    // The order of the fields must match the header above. The rate is written as in the JSON
    // result, so a whole rate has no decimal point and one that is not finite reads null.
    out << csv_field(s.host) << ',' << s.rank << ',' << csv_field(s.program)
        << ',' << csv_field(s.phase) << ',' << s.run << ',' << s.copy << ','
        << rate_json(s.kbytes_per_sec).dump() << ',' << csv_field(s.directory)
        << '\n';
  }
  return out.str();
}

void put_timeline_csv(Sink& out, const std::vector<Sample>& samples) {
  out.put("host,rank,program,phase,run,copy,directory,seconds,bytes\n");
  std::vector<Point> points;
  for (const Sample& s : samples) {
    // A sample without a series, or with one that read_series does not accept, gives no rows; the
    // header is there all the same.
    if (s.series.empty() || !read_series(s.series, &points)) continue;
    // The fields that all readings of a sample share are joined and quoted once, then put before
    // each of them.
    const std::string head = csv_field(s.host) + ',' + std::to_string(s.rank) +
                             ',' + csv_field(s.program) + ',' +
                             csv_field(s.phase) + ',' + std::to_string(s.run) +
                             ',' + std::to_string(s.copy) + ',' +
                             csv_field(s.directory) + ',';
    for (const Point& p : points) {
      // Room for 63 characters: the bytes take at most 20 digits, the comma and the line feed two
      // more, which leaves 41 for the seconds. A longer text would be cut and lose its line feed.
      char tail[64];
      std::snprintf(tail, sizeof tail, "%.3f,%llu\n", p.t,
                    static_cast<unsigned long long>(p.bytes));
      out.put(head);
      out.put(tail);
    }
  }
}

}  // namespace filerate
