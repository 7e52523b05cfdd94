// The rows of a comparison, each side against the first of its group per
// program and phase, and their table, JSON and CSV.
#include "comparison.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "report.h"
#include "stats.h"
#include "text.h"

namespace filerate {

namespace {

using HostKey = std::pair<std::string, int>;

// The hosts of r that ran program at the place of their directories that
// dir names (see Positions), as their settings say.
std::set<HostKey> hosts_in(const Result& r, const Positions& at,
                           const std::string& dir, const std::string& program) {
  std::set<HostKey> hosts;
  for (const HostResult& h : r.hosts) {
    const std::vector<std::string>& dirs = h.asked.directories;
    const bool there =
        dirs.empty() ? dir.empty()
                     : std::any_of(dirs.begin(), dirs.end(), [&](auto& d) {
                         return at.group(h.host, h.rank, d) == dir;
                       });
    if (there && h.asked.ran(program)) hosts.insert({h.host, h.rank});
  }
  return hosts;
}

// The run totals of one program and phase of a side: the runs complete on
// every host, as a total counts them, and on each host that the side's
// settings say ran there.
void fill_totals(const Side& side, CompareRow* row) {
  const Result& r = *side.result;
  const CompleteRuns& complete = side.analysis->complete;
  const RoundKey phase{0, 0, {}, side.directory, row->program, row->phase};
  const std::set<HostKey> hosts =
      hosts_in(r, complete.positions(), side.directory, row->program);
  const std::set<HostKey> ran = complete.hosts(phase);
  const bool every_host =
      r.rounds.empty() ||
      std::includes(ran.begin(), ran.end(), hosts.begin(), hosts.end());
  std::map<int, double> sums;
  for (const Sample* s : side.analysis->samples_of(phase))
    sums[s->run] += s->kbytes_per_sec;
  for (const int run : complete.runs(phase)) sums.emplace(run, 0);
  for (const auto& [run, sum] : sums) {
    RoundKey at = phase;
    at.run = run;
    if (every_host && complete.all_hosts(at)) {
      row->totals.push_back(sum);
    } else {
      row->left_out++;
      row->cut_short += complete.stopped(at) ? 1 : 0;
    }
  }
  if (row->totals.empty()) return;
  row->median = median(row->totals);
  row->min = *std::min_element(row->totals.begin(), row->totals.end());
  row->max = *std::max_element(row->totals.begin(), row->totals.end());
  row->cv = run_spread(row->totals);
}

// What the p column shows: the p-value when significant, else "~" or
// the words for too few runs, or for none.
std::string p_text(const CompareRow& r) {
  if (r.baseline) return "";
  if (r.no_runs) return "no runs";
  switch (r.change.verdict) {
    case Verdict::too_few:
      return "too few runs for a significant result";
    case Verdict::too_few_distinct:
      return "too few distinct rates for a significant result";
    case Verdict::same:
      return "~";
    default:
      break;
  }
  if (r.change.test.p < 0.001) return "<0.001";
  char text[16];
  std::snprintf(text, sizeof text, "%.3f", r.change.test.p);
  return text;
}

const char* verdict_name(const CompareRow& r) {
  if (r.no_runs) return "no runs";
  switch (r.change.verdict) {
    case Verdict::faster:
      return "faster";
    case Verdict::slower:
      return "slower";
    case Verdict::same:
      return "same";
    case Verdict::too_few_distinct:
      return "too few distinct rates";
    case Verdict::too_few:
      break;
  }
  return "too few runs";
}

// A figure for JSON: a whole one as an integer, null for none.
nlohmann::json number(double v) {
  return std::isfinite(v) ? nlohmann::json(rate_json(v))
                          : nlohmann::json(nullptr);
}

nlohmann::json change_percent(double ratio) {
  return std::isfinite(ratio) ? nlohmann::json((ratio - 1) * 100)
                              : nlohmann::json(nullptr);
}

}  // namespace

std::vector<Side> directory_sides(const Result& r, const Analysis& a,
                                  const std::vector<std::string>& dirs) {
  std::vector<Side> sides;
  sides.reserve(dirs.size());
  for (const std::string& dir : dirs)
    sides.push_back({dir, dir, 0, &r, &a, dir});
  return sides;
}

std::vector<CompareRow> compare_sides(const std::vector<Side>& sides) {
  // The phases as the rounds name them: every phase of every run, with
  // a rate or without.
  std::vector<std::pair<std::string, std::string>> phases;
  std::vector<int> groups;
  for (const Side& side : sides) {
    if (std::find(groups.begin(), groups.end(), side.group) == groups.end())
      groups.push_back(side.group);
    for (const RoundKey& x : side.analysis->complete.phases())
      if (x.directory == side.directory &&
          std::find(phases.begin(), phases.end(),
                    std::make_pair(std::string(x.program),
                                   std::string(x.phase))) == phases.end())
        phases.emplace_back(x.program, x.phase);
  }
  std::vector<CompareRow> rows;
  for (const auto& [program, phase] : phases)
    for (const int group : groups) {
      std::size_t base = rows.size();
      for (std::size_t i = 0; i < sides.size(); i++) {
        if (sides[i].group != group) continue;
        CompareRow row;
        row.program = program, row.phase = phase;
        row.side = i, row.label = sides[i].label, row.group = group;
        row.series = sides[i].series, row.directory = sides[i].directory;
        fill_totals(sides[i], &row);
        row.baseline = base == rows.size();
        if (!row.baseline) {
          row.change = compare_rates(rows[base].totals, row.totals);
          row.no_runs = row.totals.empty() || rows[base].totals.empty();
        }
        rows.push_back(row);
      }
    }
  return rows;
}

void print_comparison(std::FILE* out, const std::vector<CompareRow>& rows,
                      const std::string& heading) {
  const auto interval_of = [](const CompareRow& r) -> std::string {
    if (r.baseline || r.no_runs) return "";
    return std::isnan(r.change.shift.low)
               ? "-"
               : change_text(r.change.shift.low) + " to " +
                     change_text(r.change.shift.high);
  };
  const auto change_of = [](const CompareRow& r) -> std::string {
    return r.baseline || r.no_runs ? "" : change_text(r.change.shift.ratio);
  };
  // The change and interval columns as wide as their widest, however far
  // apart the sides.
  std::size_t width = display_width(heading), span = 21;
  int changes = 9;
  for (const CompareRow& r : rows) {
    width = std::max(width, display_width(printable(r.label)));
    span = std::max(span, interval_of(r).size());
    changes = std::max(changes, static_cast<int>(change_of(r).size()));
  }
  std::fprintf(out, "%-14s %-5s %s %4s %12s %12s %12s %*s  %s %s\n", "program",
               "phase", padded(heading, width).c_str(), "runs", "median KiB/s",
               "min KiB/s", "max KiB/s", changes, "change",
               padded("95 % interval", span).c_str(), "p");
  for (const CompareRow& r : rows) {
    const std::string change = change_of(r), interval = interval_of(r);
    // A side without a complete run has no figures to show.
    const auto figure = [&](double v) {
      char text[32];
      if (r.totals.empty()) return std::string("-");
      std::snprintf(text, sizeof text, "%.0f", v);
      return std::string(text);
    };
    std::fprintf(out, "%-14s %-5s %s %4zu %12s %12s %12s %*s  %s %s\n",
                 r.program.c_str(), r.phase.c_str(),
                 padded(printable(r.label), width).c_str(), r.totals.size(),
                 figure(r.median).c_str(), figure(r.min).c_str(),
                 figure(r.max).c_str(), changes, change.c_str(),
                 padded(interval, span).c_str(), p_text(r).c_str());
  }
  std::fprintf(out,
               "rates per run, its copies summed; change: of the median "
               "(Hodges-Lehmann), with its 95 %% interval;\n"
               "p: two-sided Mann-Whitney U test against the first; ~: no "
               "significant change (p >= %.2f)\n",
               kAlpha);
}

nlohmann::json comparison_json(const CompareRow& r) {
  nlohmann::json j = {{"program", r.program},
                      {"phase", r.phase},
                      {"side", r.label},
                      {"group", r.group},
                      {"runs", r.totals.size()},
                      {"left_out", r.left_out},
                      {"totals", nlohmann::json::array()}};
  for (const double t : r.totals) j["totals"].push_back(number(t));
  j["median"] = r.totals.empty() ? nlohmann::json(nullptr) : number(r.median);
  j["min"] = r.totals.empty() ? nlohmann::json(nullptr) : number(r.min);
  j["max"] = r.totals.empty() ? nlohmann::json(nullptr) : number(r.max);
  j["baseline"] = r.baseline;
  if (r.baseline) return j;
  if (r.no_runs) {
    // Nothing was tested: no figure of a test stands for it.
    for (const char* key : {"ratio", "change_percent", "interval_level", "u",
                            "p", "smallest_p", "test"})
      j[key] = nullptr;
    j["interval_percent"] = {nullptr, nullptr};
    j["verdict"] = verdict_name(r);
    return j;
  }
  const Change& c = r.change;
  j["ratio"] = number(c.shift.ratio);
  j["change_percent"] = change_percent(c.shift.ratio);
  j["interval_percent"] = {change_percent(c.shift.low),
                           change_percent(c.shift.high)};
  j["interval_level"] = number(c.shift.level);
  j["u"] = c.test.statistic;
  j["p"] = c.test.p;
  j["smallest_p"] = c.test.smallest_p;
  j["test"] = c.test.exact ? "exact" : "normal";
  j["verdict"] = verdict_name(r);
  return j;
}

std::string comparison_csv(const std::vector<CompareRow>& rows) {
  std::ostringstream out;
  out << "program,phase,side,runs,median_kbytes_per_sec,change_percent,"
         "low_percent,high_percent,p,verdict\n";
  auto field = [](const nlohmann::json& v) {
    return v.is_null() ? std::string() : v.dump();
  };
  for (const CompareRow& r : rows) {
    const nlohmann::json j = comparison_json(r);
    out << r.program << ',' << r.phase << ',' << csv_field(r.label) << ','
        << r.totals.size() << ',' << field(j["median"]);
    if (r.baseline) {
      out << ",,,,,\n";
      continue;
    }
    out << ',' << field(j["change_percent"]) << ','
        << field(j["interval_percent"][0]) << ','
        << field(j["interval_percent"][1]) << ',' << field(j["p"]) << ','
        << verdict_name(r) << '\n';
  }
  return out.str();
}

std::vector<std::string> left_out_notes(const std::vector<CompareRow>& rows) {
  std::vector<std::string> notes;
  auto note = [&notes](const CompareRow& r, int runs, const char* why) {
    if (runs > 0)
      notes.push_back(printable(r.label) + ": " + r.program + " " + r.phase +
                      ": " + counted(runs, "run", "runs") + " left out, " +
                      why);
  };
  for (const CompareRow& r : rows) {
    note(r, r.left_out - r.cut_short, "in which a copy printed no rate");
    note(r, r.cut_short, "cut short by a stop");
  }
  return notes;
}

}  // namespace filerate
