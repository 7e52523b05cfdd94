// filerate merge: reading results, checking that they can be summed, and
// the merged result with its per-host rows and totals.
#include "merge.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "analysis.h"
#include "chart.h"
#include "env.h"
#include "report.h"
#include "result.h"
#include "signals.h"
#include "status.h"
#include "text.h"

namespace filerate {

namespace {

// A setting as the comparison of hosts sees it: the programs as a set,
// in whatever order they ran.
nlohmann::json compared(const HostResult& h, const std::string& key) {
  const auto it = h.settings.find(key);
  if (it == h.settings.end()) return nullptr;
  nlohmann::json v = *it;
  if (key == "programs" && v.is_array()) std::sort(v.begin(), v.end());
  return v;
}

// Every input's hosts are distinct from the others', so that nothing is
// counted twice, and all ran the programs and seconds of the first.
bool check_hosts(const std::vector<std::string>& files,
                 const std::vector<Result>& inputs) {
  std::map<std::pair<std::string, int>, size_t> seen;
  const HostResult& first = inputs[0].hosts[0];
  bool ok = true;
  for (size_t i = 0; i < inputs.size(); i++)
    for (const HostResult& h : inputs[i].hosts) {
      const auto [it, added] = seen.emplace(std::make_pair(h.host, h.rank), i);
      if (!added) {
        std::fprintf(stderr, "filerate: %s and %s both hold host %s rank %d\n",
                     printable(files[it->second]).c_str(),
                     printable(files[i]).c_str(), h.host.c_str(), h.rank);
        ok = false;
      }
      // The totals sum each host's Nth directory with every other's.
      const size_t dirs = h.asked.directories.size();
      if (dirs != first.asked.directories.size() && dirs > 0 &&
          !first.asked.directories.empty()) {
        std::fprintf(
            stderr,
            "filerate: %s: host %s rank %d ran in %s, "
            "%s host %s rank %d in %zu: no total can sum them\n",
            printable(files[i]).c_str(), printable(h.host).c_str(), h.rank,
            counted(static_cast<long long>(dirs), "directory", "directories")
                .c_str(),
            printable(files[0]).c_str(), printable(first.host).c_str(),
            first.rank, first.asked.directories.size());
        ok = false;
      }
      for (const char* key : {"programs", "seconds"})
        if (compared(h, key) != compared(first, key)) {
          std::fprintf(stderr,
                       "filerate: %s differs from %s in %s: %s, not %s\n",
                       printable(files[i]).c_str(), printable(files[0]).c_str(),
                       key, h.settings[key].dump().c_str(),
                       first.settings[key].dump().c_str());
          ok = false;
        }
    }
  return ok;
}

// The settings that every host shares, as the first host has them; the
// others are named in differing.
void common_settings(Result* merged) {
  std::set<std::string> keys;
  for (const HostResult& h : merged->hosts)
    for (const auto& item : h.settings.items()) keys.insert(item.key());
  const HostResult& host = merged->hosts[0];
  const nlohmann::json& first = host.settings;
  for (const std::string& key : keys) {
    const bool same = std::all_of(
        merged->hosts.begin(), merged->hosts.end(), [&](const HostResult& h) {
          return first.contains(key) && h.settings.contains(key) &&
                 compared(h, key) == compared(host, key);
        });
    if (same)
      merged->settings[key] = first[key];
    else
      merged->differing.push_back(key);
  }
}

// Everything of the inputs in one result, moved so that the samples are
// held once.
Result gathered(const std::vector<std::string>& files,
                std::vector<Result>& inputs) {
  Result merged;
  merged.merged = files;
  for (Result& r : inputs) {
    if (merged.samples.empty()) std::swap(merged.samples, r.samples);
    std::move(r.hosts.begin(), r.hosts.end(), std::back_inserter(merged.hosts));
    merged.samples.insert(merged.samples.end(),
                          std::make_move_iterator(r.samples.begin()),
                          std::make_move_iterator(r.samples.end()));
    merged.rounds.insert(merged.rounds.end(),
                         std::make_move_iterator(r.rounds.begin()),
                         std::make_move_iterator(r.rounds.end()));
    r = Result{};
  }
  common_settings(&merged);
  return merged;
}

// Each input that did not complete, with its first failure, under the
// table; the number of them.
int note_incomplete(std::FILE* out, const std::vector<std::string>& files,
                    const std::vector<std::vector<HostResult>>& hosts) {
  int incomplete = 0;
  for (size_t i = 0; i < files.size(); i++) {
    bool counted = false;
    for (const HostResult& h : hosts[i]) {
      if (h.complete && h.failures.empty()) continue;
      incomplete += counted ? 0 : 1;
      counted = true;
      std::string why = "stopped before its last run";
      if (!h.failures.empty()) {
        const Failure& f = h.failures[0];
        why = f.program + " (run " + std::to_string(f.run) + ", copy " +
              std::to_string(f.copy) + "): " + printable(f.message);
        if (h.failures.size() > 1)
          why += " (and " + std::to_string(h.failures.size() - 1) + " more)";
      }
      std::fprintf(out, "incomplete: %s: host %s rank %d: %s\n",
                   printable(files[i]).c_str(), h.host.c_str(), h.rank,
                   why.c_str());
    }
  }
  return incomplete;
}

// The inputs whose samples hold no windows (results of schema 1, and of
// filerate before it measured them), said: the overlap leaves them out.
void note_without_windows(const std::vector<std::string>& files,
                          const std::vector<Result>& inputs) {
  for (size_t i = 0; i < inputs.size(); i++)
    if (std::any_of(inputs[i].samples.begin(), inputs[i].samples.end(),
                    [](const Sample& s) { return !s.window; }))
      std::fprintf(stderr,
                   "filerate: note: %s holds no phase windows (as results of "
                   "schema %s): no overlap is shown for its hosts or the "
                   "totals\n",
                   printable(files[i]).c_str(), kSchemaV1);
}

// The table's rows: the hosts of each position of the directories, then
// its totals, the positions in the order the samples first name them.
std::vector<Summary> table_rows(const std::vector<Summary>& per_host,
                                const std::vector<Summary>& total) {
  std::vector<Summary> rows = per_host;
  rows.insert(rows.end(), total.begin(), total.end());
  std::map<std::string, size_t> place;
  for (const Summary& r : rows) place.try_emplace(r.group, place.size());
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const Summary& a, const Summary& b) {
                     return place[a.group] < place[b.group];
                   });
  return rows;
}

}  // namespace

int merge_command(const MergeOptions& o) {
  // A broken pipe is a failed write, told; the other stop signals stop.
  ignore_broken_pipes();
  stop_on_signals();
  OutputFiles outputs;
  if (!outputs.open(o.out, identity(), o.files)) return kUsage;
  const auto go_on = [] {
    take_signals();
    return stop_signal == 0;
  };
  std::vector<Result> inputs(o.files.size());
  stop_at_once(true);
  for (size_t i = 0; i < o.files.size(); i++)
    if (!read_result(o.files[i], &inputs[i], go_on))
      return unless_stopped(kFailed);
  stop_at_once(false);
  if (!check_hosts(o.files, inputs)) return unless_stopped(kFailed);
  std::vector<std::vector<HostResult>> input_hosts;
  input_hosts.reserve(inputs.size());
  for (const Result& r : inputs) input_hosts.push_back(r.hosts);
  note_without_windows(o.files, inputs);
  Result merged = gathered(o.files, inputs);

  const Analysis analysis = analyze(merged);
  const std::vector<Summary>& per_host = analysis.per_host;
  const std::vector<Summary>& total = analysis.totals;
  const int seconds = merged.hosts[0].asked.seconds;
  merged.extra["simultaneity"] = overlaps_json(analysis.overlaps);
  if (!go_on()) return unless_stopped(kFailed);
  // The files first: a reader of the table that goes away must not cost
  // them.
  bool written = outputs.write(Output::json, [&](Sink& out) {
    put_result(out, merged, per_host, total);
  });
  written &= outputs.write(Output::csv,
                           [&](Sink& out) { out.put(to_csv(merged.samples)); });
  written &= outputs.write(Output::timeline, [&](Sink& out) {
    put_timeline_csv(out, merged.samples);
  });
  ChartText text = chart_text(merged);
  const bool complete = result_complete(merged);
  if (!complete) text.title += " (incomplete)";
  Chart chart = merge_chart(total, text);
  if (!complete)
    chart.footnotes.emplace_back(
        "Incomplete: a run of a host failed or was stopped (see the result's "
        "failures and warnings).");
  written &= outputs.write(Output::svg, [&](Sink& out) {
    add_time_panels(&chart, merged);
    out.put(to_svg(chart));
  });

  std::FILE* table = table_stream(o.out);
  // A section for each place of the directories, even when only one of
  // them gave rates.
  const bool by_directory = std::any_of(
      merged.hosts.begin(), merged.hosts.end(),
      [](const HostResult& h) { return h.asked.directories.size() > 1; });
  print_table(table, table_rows(per_host, total), true, kQuieterMachine,
              by_directory);
  print_notes(table, run_count_notes(merged));
  print_notes(table, window_notes(total, merged.samples, seconds));
  print_notes(
      table, steadiness_notes(
                 total, merged.samples, true,
                 std::any_of(total.begin(), total.end(), [&](const Summary& t) {
                   return t.directory != total.front().directory;
                 })));
  const int incomplete = note_incomplete(table, o.files, input_hosts);
  written &= table_written(table);
  if (incomplete > 0 && !o.accept_incomplete) {
    std::fprintf(stderr,
                 "filerate: %d of %zu %s incomplete "
                 "(--accept-incomplete accepts %s)\n",
                 incomplete, o.files.size(),
                 o.files.size() == 1 ? "input" : "inputs",
                 incomplete == 1 ? "it" : "them");
    return unless_stopped(kFailed);
  }
  return unless_stopped(written ? kSucceeded : kFailed);
}

}  // namespace filerate
