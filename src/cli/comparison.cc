// The rows of a comparison, each side against the first of its group per
// program and phase, and their table, JSON and CSV.
#include "comparison.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "paired.h"
#include "report.h"
#include "stats.h"
#include "status.h"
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
    // A host whose settings list no directories counts only for the side with the empty directory;
    // any other counts when one of its directories has the group dir at that host and rank.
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
      row->runs.push_back(run);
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
std::string p_column(const CompareRow& r) {
  if (r.baseline) return "";
  if (r.no_runs) return "no runs";
  switch (r.change.verdict) {
    case Verdict::too_few:
      return "too few runs for a significant result";
    case Verdict::too_few_distinct:
      return "too few distinct rates for a significant result";
    case Verdict::same:
      return "~ (p " + p_text(r.change.test.p) + ")";
    default:
      break;
  }
  return p_text(r.change.test.p);
}

// The words for JSON and CSV, where p_text serves the table. The switch has no default, so a
// compiler that checks enum switches can point out a verdict added later.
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

// A ratio of 1.25 gives 25 and 0.8 gives -20; NaN or infinity gives null, as JSON has no such
// numbers.
nlohmann::json change_percent(double ratio) {
  return std::isfinite(ratio) ? nlohmann::json((ratio - 1) * 100)
                              : nlohmann::json(nullptr);
}

}  // namespace

// The sides hold pointers to r and a, so both must outlive them. The first of dirs becomes the
// baseline in compare_sides, as all share group 0.
std::vector<Side> directory_sides(const Result& r, const Analysis& a,
                                  const std::vector<std::string>& dirs) {
  std::vector<Side> sides;
  sides.reserve(dirs.size());
  for (const std::string& dir : dirs)
    sides.push_back({dir, dir, 0, &r, &a, dir});
  return sides;
}

// The totals of the runs that both rows have, in run order: the pairs of
// a paired test.
void pair_runs(const CompareRow& base, const CompareRow& row,
               std::vector<double>* a, std::vector<double>* b) {
  for (std::size_t i = 0, j = 0; i < base.runs.size() && j < row.runs.size();)
    if (base.runs[i] < row.runs[j]) {
      i++;
    } else if (row.runs[j] < base.runs[i]) {
      j++;
    } else {
      a->push_back(base.totals[i++]);
      b->push_back(row.totals[j++]);
    }
}

std::vector<CompareRow> compare_sides(const std::vector<Side>& sides,
                                      bool paired) {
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
        if (!row.baseline && paired) {
          std::vector<double> a, b;
          pair_runs(rows[base], row, &a, &b);
          row.paired = true;
          row.pairs = a.size();
          row.change = compare_paired(a, b);
          row.no_runs = a.empty();
        } else if (!row.baseline) {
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
    const Shift& s = r.change.shift;
    if (std::isnan(s.low)) return "-";
    // An end on the far side of no change, or at it and left out (with
    // ties, 1 itself), that would show as no change is marked, so that a
    // significant change never seems to include no change: ">+0.0 %" for
    // a low end above it, "<+0.0 %" for a high end below it.  An end on
    // the near side is not, since the marks would then be false.
    const auto shown_none = [](double end) {
      return std::fabs(end - 1) * 100 < 0.05;
    };
    const bool low =
        shown_none(s.low) && (s.low > 1 || (s.low == 1 && s.low_open));
    const bool high =
        shown_none(s.high) && (s.high < 1 || (s.high == 1 && s.high_open));
    return (low ? ">" + change_text(1) : change_text(s.low)) + " to " +
           (high ? "<" + change_text(1) : change_text(s.high));
  };
  const auto change_of = [](const CompareRow& r) -> std::string {
    return r.baseline || r.no_runs ? "" : change_text(r.change.shift.ratio);
  };
  // The change and interval columns as wide as their widest, however far
  // apart the sides.
  std::size_t width = display_width(heading), span = 21;
  int changes = 9;
  const bool paired = std::any_of(rows.begin(), rows.end(),
                                  [](const CompareRow& r) { return r.paired; });
  for (const CompareRow& r : rows) {
    width = std::max(width, display_width(printable(r.label)));
    span = std::max(span, interval_of(r).size());
    changes = std::max(changes, static_cast<int>(change_of(r).size()));
  }
  std::fprintf(out, "%-14s %-5s %s %4s%s %12s %12s %12s %*s  %s %s\n",
               "program", "phase", padded(heading, width).c_str(), "runs",
               paired ? " pairs" : "", "median KiB/s", "min KiB/s", "max KiB/s",
               changes, "change", padded("95 % interval", span).c_str(), "p");
  bool short_of_none = false;  // an end marked < or >
  for (const CompareRow& r : rows) {
    const std::string change = change_of(r), interval = interval_of(r);
    short_of_none =
        short_of_none || interval.find_first_of("<>") != std::string::npos;
    // A side without a complete run has no figures to show.
    const auto figure = [&](double v) {
      char text[32];
      if (r.totals.empty()) return std::string("-");
      std::snprintf(text, sizeof text, "%.0f", v);
      return std::string(text);
    };
    std::string pairs;
    if (paired) {
      char text[16];
      if (r.paired)
        std::snprintf(text, sizeof text, " %5zu", r.pairs);
      else
        std::snprintf(text, sizeof text, " %5s", "");
      pairs = text;
    }
    std::fprintf(out, "%-14s %-5s %s %4zu%s %12s %12s %12s %*s  %s %s\n",
                 r.program.c_str(), r.phase.c_str(),
                 padded(printable(r.label), width).c_str(), r.totals.size(),
                 pairs.c_str(), figure(r.median).c_str(), figure(r.min).c_str(),
                 figure(r.max).c_str(), changes, change.c_str(),
                 padded(interval, span).c_str(), p_column(r).c_str());
  }
  if (paired)
    std::fprintf(out,
                 "rates per run, its copies summed; change: of the run-by-run "
                 "ratio (Hodges-Lehmann), with its 95 %% interval;\n"
                 "p: two-sided Wilcoxon signed-rank test of each run against "
                 "the same run of the first, over the pairs of runs complete "
                 "in both;\n~: no significant change (p >= %.2f)\n",
                 kAlpha);
  else
    std::fprintf(out,
                 "rates per run, its copies summed; change: of the median "
                 "(Hodges-Lehmann), with its 95 %% interval;\n"
                 "p: two-sided Mann-Whitney U test against the first; ~: no "
                 "significant change (p >= %.2f)\n",
                 kAlpha);
  if (short_of_none)
    std::fprintf(out,
                 "<+0.0 %% or >+0.0 %%: the interval ends just short of no "
                 "change, which it leaves out\n");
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
    if (r.paired) j["pairs"] = r.pairs;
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
  if (r.paired) j["pairs"] = r.pairs;
  j["p"] = c.test.p;
  j["smallest_p"] = c.test.smallest_p;
  j["test"] = c.test.exact ? "exact" : "normal";
  j["verdict"] = verdict_name(r);
  return j;
}

// Takes its figures from comparison_json, so that CSV and JSON agree on the percentages and on
// what is missing.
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
      // Five commas close the row: with the four written before the median they make nine, for the
      // ten columns of the header.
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

// A row with 5 runs left out, 2 of them cut short, yields two notes, for 3 runs and for 2; a count
// of 0 yields none.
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

namespace {

// The smallest one-sided p that the numbers of a row could reach with
// rates all distinct: 1 / 2^pairs paired, else 1 / C(n_a + n_b, n_b).
double untied_smallest(const CompareRow& r, std::size_t base_runs) {
  if (r.paired) return std::ldexp(1.0, -static_cast<int>(r.pairs));
  const auto a = static_cast<double>(base_runs),
             b = static_cast<double>(r.totals.size());
  return std::exp(std::lgamma(a + 1) + std::lgamma(b + 1) -
                  std::lgamma(a + b + 1));
}

// How much slower a ratio is, in percent and without a sign: "16.4 %";
// with as many more digits (up to six) as it takes to show it on its side
// of pct, so that a line never says "by 0.0 %, more than 0 %" or "by
// 5.0 %, but not by more than 4.99 %".
std::string slower_text(double ratio, double pct) {
  const double by = (1 - ratio) * 100;
  char text[32];
  for (int digits = 1; digits <= 6; digits++) {
    std::snprintf(text, sizeof text, "%.*f", digits, by);
    if ((std::strtod(text, nullptr) > pct) == (by > pct)) break;
  }
  return std::string(text) + " %";
}

// A threshold in percent as given: "5", "2.5".
std::string pct_text(double pct) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", pct);
  return text;
}

void add_once(std::vector<std::string>* list, const std::string& what) {
  if (std::find(list->begin(), list->end(), what) == list->end())
    list->push_back(what);
}

}  // namespace

int gate(const std::vector<CompareRow>& rows, double pct, std::FILE* err) {
  struct Judged {
    const CompareRow* row;
    const CompareRow* base;
  };
  std::vector<Judged> judged;
  std::vector<std::string> few, tied, none;
  for (const CompareRow& r : rows) {
    if (r.baseline) continue;
    const CompareRow* base = nullptr;
    for (const CompareRow& b : rows)
      if (b.baseline && b.group == r.group && b.program == r.program &&
          b.phase == r.phase)
        base = &b;
    if (!r.no_runs) {
      judged.push_back({&r, base});
      continue;
    }
    // The side without a complete run: this one, or else the baseline.
    const std::string& lacking =
        r.totals.empty() || !base ? r.label : base->label;
    add_once(&none, r.program + " " + r.phase + " of " + printable(lacking));
  }
  const std::size_t m = judged.size();
  const double threshold = gate_alpha(m);
  std::vector<double> p;
  p.reserve(m);
  for (const Judged& j : judged) p.push_back(j.row->change.test.p_slower);
  const std::vector<double> adjusted = holm(p);
  const std::string over =
      "one-sided, Holm-adjusted over " +
      counted(static_cast<long long>(m), "comparison", "comparisons");
  bool slower = false;
  for (std::size_t i = 0; i < m; i++) {
    const CompareRow& r = *judged[i].row;
    const std::string what = r.program + " " + r.phase;
    const std::string base =
        judged[i].base ? printable(judged[i].base->label) : "?";
    const double ratio = r.change.shift.ratio;
    const double by = (1 - ratio) * 100;
    const bool beyond = !std::isnan(by) && by > pct;
    if (beyond && adjusted[i] < kAlpha) {
      std::fprintf(err,
                   "filerate: %s is slower than %s in %s by %s (p %s, %s), "
                   "more than %s %%\n",
                   printable(r.label).c_str(), base.c_str(), what.c_str(),
                   slower_text(ratio, pct).c_str(), p_text(adjusted[i]).c_str(),
                   over.c_str(), pct_text(pct).c_str());
      slower = true;
      continue;
    }
    // The table shows it slower: why the gate does not fail it.
    if (r.change.verdict == Verdict::slower) {
      const std::string but = beyond
                                  ? "not significantly for the gate (p " +
                                        p_text(adjusted[i]) + ", " + over + ")"
                                  : "not by more than " + pct_text(pct) + " %";
      std::fprintf(err, "filerate: %s is slower than %s in %s by %s, but %s\n",
                   printable(r.label).c_str(), base.c_str(), what.c_str(),
                   slower_text(ratio, pct).c_str(), but.c_str());
    }
    // Rates all equal on both sides leave no estimate and no test.
    // Compared as Holm compares, so that a row said unable to reach the
    // threshold is one that could never fail, and the reverse.
    const auto unreachable = [m](double smallest) {
      return std::min(1.0, static_cast<double>(m) * smallest) >= kAlpha;
    };
    if (std::isnan(ratio) || unreachable(r.change.test.smallest_p_slower))
      add_once(unreachable(untied_smallest(
                   r, judged[i].base ? judged[i].base->totals.size() : 0))
                   ? &few
                   : &tied,
               what + " of " + printable(r.label));
  }
  const std::string why = ": --fail-if-slower cannot judge a slowdown there";
  char need[96];
  std::snprintf(need, sizeof need, " (it needs a one-sided p below %.3g)",
                threshold);
  if (!few.empty())
    std::fprintf(err,
                 "filerate: too few runs for a significant result in %s%s%s\n",
                 joined(few, ", ").c_str(), need, why.c_str());
  if (!tied.empty())
    std::fprintf(err,
                 "filerate: too few distinct rates for a significant result "
                 "in %s%s%s\n",
                 joined(tied, ", ").c_str(), need, why.c_str());
  if (!none.empty())
    std::fprintf(err, "filerate: no complete run to test in %s%s\n",
                 joined(none, ", ").c_str(), why.c_str());
  if (judged.empty() && none.empty())
    std::fprintf(err,
                 "filerate: no round of any phase to test: --fail-if-slower "
                 "cannot judge a slowdown\n");
  if (slower) return kSlower;
  if (!none.empty() || !few.empty() || !tied.empty() || judged.empty())
    return kCannotJudge;
  // The baseline by name where there is one, as the lines above name it.
  std::vector<std::string> bases;
  for (const Judged& j : judged)
    if (j.base) add_once(&bases, printable(j.base->label));
  const std::string than =
      bases.size() == 1 ? bases[0] : std::string("the first of its group");
  std::fprintf(err,
               "filerate: no phase is slower than %s by more than %s %% with p "
               "below %.2f (%s)\n",
               than.c_str(), pct_text(pct).c_str(), kAlpha, over.c_str());
  return kSucceeded;
}

}  // namespace filerate
