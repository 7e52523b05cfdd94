// The rows of a comparison, their table, JSON and CSV, and filerate
// compare, which reads the results and pairs their sides.
#include "compare.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <sstream>
#include <tuple>

#include "chart.h"
#include "env.h"
#include "report.h"
#include "signals.h"
#include "stats.h"
#include "text.h"

namespace filerate {

namespace {

using HostKey = std::pair<std::string, int>;

// The hosts of r that ran program in dir, as their settings say.
std::set<HostKey> hosts_in(const Result& r, const std::string& dir,
                           const std::string& program) {
  std::set<HostKey> hosts;
  for (const HostResult& h : r.hosts) {
    const auto dirs = h.settings.find("directories");
    const bool there =
        dirs != h.settings.end()
            ? std::find(dirs->begin(), dirs->end(), dir) != dirs->end()
            : h.settings.value("directory", std::string()) == dir;
    const nlohmann::json& programs = h.settings["programs"];
    if (there &&
        std::find(programs.begin(), programs.end(), program) != programs.end())
      hosts.insert({h.host, h.rank});
  }
  return hosts;
}

// The run totals of one program and phase of a side: the runs complete on
// every host, as a total counts them, and on each host that the side's
// settings say ran there.
void fill_totals(const Side& side, CompareRow* row) {
  const Result& r = *side.result;
  const CompleteRuns complete(r.rounds);
  const std::set<HostKey> hosts = hosts_in(r, side.directory, row->program);
  const std::set<HostKey> ran =
      complete.hosts(side.directory, row->program, row->phase);
  const bool every_host =
      r.rounds.empty() ||
      std::includes(ran.begin(), ran.end(), hosts.begin(), hosts.end());
  auto ours = [&](const auto& x) {
    return x.directory == side.directory && x.program == row->program &&
           x.phase == row->phase;
  };
  std::map<int, double> sums;
  for (const Sample& s : r.samples)
    if (ours(s)) sums[s.run] += s.kbytes_per_sec;
  std::set<int> stopped;  // runs that a stop cut short somewhere
  for (const Round& x : r.rounds)
    if (ours(x)) {
      sums.emplace(x.run, 0);
      if (x.stopped) stopped.insert(x.run);
    }
  for (const auto& [run, sum] : sums)
    if (every_host &&
        complete.all_hosts(side.directory, row->program, row->phase, run)) {
      row->totals.push_back(sum);
    } else {
      row->left_out++;
      row->cut_short += stopped.count(run) ? 1 : 0;
    }
  if (row->totals.empty()) return;
  row->median = median(row->totals);
  row->min = *std::min_element(row->totals.begin(), row->totals.end());
  row->max = *std::max_element(row->totals.begin(), row->totals.end());
  row->cv = coefficient_of_variation(row->totals);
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

// A number for JSON: whole rates as integers, null when it is not one.
nlohmann::json number(double v) {
  if (!std::isfinite(v)) return nullptr;
  if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0)
    return static_cast<std::int64_t>(v);
  return v;
}

nlohmann::json change_percent(double ratio) {
  return std::isfinite(ratio) ? nlohmann::json((ratio - 1) * 100)
                              : nlohmann::json(nullptr);
}

}  // namespace

std::vector<Side> directory_sides(const Result& r,
                                  const std::vector<std::string>& dirs) {
  std::vector<Side> sides;
  sides.reserve(dirs.size());
  for (const std::string& dir : dirs) sides.push_back({dir, dir, 0, &r, dir});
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
    for (const Round& x : side.result->rounds)
      if (x.directory == side.directory &&
          std::find(phases.begin(), phases.end(),
                    std::make_pair(x.program, x.phase)) == phases.end())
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
  std::size_t width = display_width(heading);
  for (const CompareRow& r : rows)
    width = std::max(width, display_width(printable(r.label)));
  std::fprintf(out, "%-14s %-5s %s %4s %12s %12s %12s %9s  %-21s %s\n",
               "program", "phase", padded(heading, width).c_str(), "runs",
               "median KB/s", "min KB/s", "max KB/s", "change", "95 % interval",
               "p");
  for (const CompareRow& r : rows) {
    std::string change, interval;
    if (!r.baseline && !r.no_runs) {
      change = change_text(r.change.shift.ratio);
      interval = std::isnan(r.change.shift.low)
                     ? "-"
                     : change_text(r.change.shift.low) + " to " +
                           change_text(r.change.shift.high);
    }
    // A side without a complete run has no figures to show.
    const auto figure = [&](double v) {
      char text[32];
      if (r.totals.empty()) return std::string("-");
      std::snprintf(text, sizeof text, "%.0f", v);
      return std::string(text);
    };
    std::fprintf(out, "%-14s %-5s %s %4zu %12s %12s %12s %9s  %-21s %s\n",
                 r.program.c_str(), r.phase.c_str(),
                 padded(printable(r.label), width).c_str(), r.totals.size(),
                 figure(r.median).c_str(), figure(r.min).c_str(),
                 figure(r.max).c_str(), change.c_str(), interval.c_str(),
                 p_text(r).c_str());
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

namespace filerate {

namespace {

// One result file as compare reads it, of either schema: a run's result or
// a merge of many, with one directory or several.
struct Input {
  std::string file;
  Result result;
  std::vector<std::string> directories;  // in the order they ran
};

// The directories of a result: its hosts', in order, and any that a
// sample names besides (none, or "" where the result names none).
std::vector<std::string> directories_of(const Result& r) {
  std::vector<std::string> dirs;
  auto add = [&](const std::string& d) {
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
  };
  for (const HostResult& h : r.hosts) {
    if (const auto all = h.settings.find("directories");
        all != h.settings.end())
      for (const nlohmann::json& d : *all) add(d.get<std::string>());
    else if (h.settings.contains("directory"))
      add(h.settings["directory"].get<std::string>());
  }
  for (const Sample& s : r.samples) add(s.directory);
  return dirs;
}

// The programs that the hosts of an input ran, in order of their names.
std::vector<std::string> programs_of(const Input& in) {
  std::vector<std::string> names;
  for (const HostResult& h : in.result.hosts)
    for (const nlohmann::json& p : h.settings["programs"])
      names.push_back(p.get<std::string>());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Refuses inputs that ran other programs than the first, or measured
// another number of directories; true when they can be compared.
bool comparable(const std::vector<Input>& inputs) {
  const std::vector<std::string> want = programs_of(inputs[0]);
  const std::string first = printable(inputs[0].file);
  for (const Input& in : inputs) {
    if (const std::vector<std::string> have = programs_of(in); have != want) {
      std::fprintf(stderr,
                   "filerate: %s and %s ran different programs (%s and %s): "
                   "nothing to compare\n",
                   first.c_str(), printable(in.file).c_str(),
                   joined(want).c_str(), joined(have).c_str());
      return false;
    }
    if (in.directories.size() != inputs[0].directories.size()) {
      std::fprintf(stderr,
                   "filerate: %s measured %zu directories and %s %zu: no way "
                   "to pair them\n",
                   first.c_str(), inputs[0].directories.size(),
                   printable(in.file).c_str(), in.directories.size());
      return false;
    }
  }
  return true;
}

// A setting of each input as text: the values of its hosts, joined; a
// host for which get gives "" has none to add.
template <typename Get>
std::vector<std::string> setting_of(const std::vector<Input>& inputs, Get get) {
  std::vector<std::string> values;
  for (std::size_t i = 0; i < inputs.size(); i++) {
    std::vector<std::string> mine;
    for (const HostResult& h : inputs[i].result.hosts) {
      const std::string v = get(i, h);
      if (!v.empty() && std::find(mine.begin(), mine.end(), v) == mine.end())
        mine.push_back(v);
    }
    values.push_back(printable(joined(mine, "+")));
  }
  return values;
}

std::string text_of(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.is_null()
             ? "?"
             : v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The file-system type of directory dir in an environment, or "" when the
// host did not run there.
std::string fs_type(const nlohmann::json& env, const std::string& dir) {
  std::vector<nlohmann::json> all;
  if (const auto many = env.find("filesystems");
      many != env.end() && many->is_array())
    all = many->get<std::vector<nlohmann::json>>();
  else if (env.contains("filesystem"))
    all.push_back(env["filesystem"]);
  for (const nlohmann::json& fs : all)
    if (fs.is_object() && fs.value("directory", nlohmann::json()) == dir)
      return text_of(fs.value("type", nlohmann::json()));
  return "";
}

// The settings that differ between the inputs, one note each.
// How many hosts an input ran on, and ranks when there are more: "2 (4
// ranks)".
std::string host_count(const std::vector<HostResult>& all) {
  std::set<std::string> hosts;
  std::set<std::pair<std::string, int>> ranks;
  for (const HostResult& h : all)
    hosts.insert(h.host), ranks.insert({h.host, h.rank});
  std::string n = std::to_string(hosts.size());
  if (ranks.size() != hosts.size())
    n += " (" + std::to_string(ranks.size()) + " ranks)";
  return n;
}

std::vector<std::string> differing(const std::vector<Input>& inputs) {
  std::vector<std::pair<std::string, std::vector<std::string>>> settings;
  for (const char* key : {"seconds", "copies"})
    settings.emplace_back(
        key, setting_of(inputs, [&](std::size_t, const HostResult& h) {
          return text_of(h.settings.value(key, nlohmann::json()));
        }));
  for (std::size_t d = 0; d < inputs[0].directories.size(); d++)
    settings.emplace_back(
        inputs[0].directories.size() == 1
            ? "file system"
            : "file system of directory " + std::to_string(d + 1),
        setting_of(inputs, [&](std::size_t i, const HostResult& h) {
          return fs_type(h.environment, inputs[i].directories[d]);
        }));
  std::vector<std::string> hosts;
  hosts.reserve(inputs.size());
  for (const Input& in : inputs) hosts.push_back(host_count(in.result.hosts));
  settings.emplace_back("hosts", hosts);
  settings.emplace_back(
      "kernel", setting_of(inputs, [](std::size_t, const HostResult& h) {
        // A kernel that is not an object says nothing of its release.
        const auto kernel = h.environment.find("kernel");
        return kernel != h.environment.end() && kernel->is_object()
                   ? text_of(kernel->value("release", nlohmann::json()))
                   : "?";
      }));
  std::vector<std::string> notes;
  for (const auto& [name, values] : settings) {
    const std::string& first = values[0];
    if (std::all_of(values.begin(), values.end(),
                    [&](const std::string& v) { return v == first; }))
      continue;
    std::string note = "the inputs differ in " + name + ":";
    for (std::size_t i = 0; i < inputs.size(); i++)
      note += (i ? ", " : " ") + printable(inputs[i].file) + " " +
              (values[i].empty() ? "?" : values[i]);
    notes.push_back(note);
  }
  for (const Input& in : inputs)
    if (!result_complete(in.result))
      notes.push_back(printable(in.file) +
                      " is incomplete: a run failed or was stopped");
  return notes;
}

// A side per directory slot and input, the slots as groups.
std::vector<Side> sides_of(const std::vector<Input>& inputs) {
  std::vector<Side> sides;
  for (std::size_t d = 0; d < inputs[0].directories.size(); d++)
    for (const Input& in : inputs) {
      Side side;
      side.label = in.file;
      if (in.directories.size() > 1) side.label += " " + in.directories[d];
      side.series = in.file;
      side.group = static_cast<int>(d);
      side.result = &in.result;
      side.directory = in.directories[d];
      sides.push_back(std::move(side));
    }
  return sides;
}

// The rows slower than the first by more than pct percent, and those that
// cannot be judged for want of runs, told on standard error; the exit
// status they call for.
int gate(const std::vector<CompareRow>& rows, double pct) {
  bool slower = false;
  std::vector<std::string> few, tied, none;
  for (const CompareRow& r : rows) {
    if (r.baseline) continue;
    const std::string what = r.program + " " + r.phase;
    const CompareRow* base = nullptr;
    for (const CompareRow& b : rows)
      if (b.baseline && b.group == r.group && b.program == r.program &&
          b.phase == r.phase)
        base = &b;
    if (r.no_runs) {
      // The side without a complete run: this one, or else the baseline.
      const std::string& lacking =
          r.totals.empty() || !base ? r.label : base->label;
      const std::string gap = what + " of " + printable(lacking);
      if (std::find(none.begin(), none.end(), gap) == none.end())
        none.push_back(gap);
      continue;
    }
    if (r.change.verdict == Verdict::too_few &&
        std::find(few.begin(), few.end(), what) == few.end())
      few.push_back(what);
    if (r.change.verdict == Verdict::too_few_distinct &&
        std::find(tied.begin(), tied.end(), what) == tied.end())
      tied.push_back(what);
    if (r.change.verdict != Verdict::slower) continue;
    const double by = (1 - r.change.shift.ratio) * 100;
    if (!std::isnan(by) && by <= pct) continue;
    std::fprintf(stderr,
                 "filerate: %s is slower than %s in %s %s by %s (p %.3g), "
                 "more than %g %%\n",
                 printable(r.label).c_str(),
                 base ? printable(base->label).c_str() : "?", r.program.c_str(),
                 r.phase.c_str(), change_text(r.change.shift.ratio).c_str(),
                 r.change.test.p, pct);
    slower = true;
  }
  if (!few.empty())
    std::fprintf(stderr,
                 "filerate: too few runs for a significant result in %s: "
                 "--fail-if-slower cannot judge a slowdown there\n",
                 joined(few, ", ").c_str());
  if (!tied.empty())
    std::fprintf(stderr,
                 "filerate: too few distinct rates for a significant result "
                 "in %s: --fail-if-slower cannot judge a slowdown there\n",
                 joined(tied, ", ").c_str());
  if (!none.empty())
    std::fprintf(stderr,
                 "filerate: no complete run to test in %s: "
                 "--fail-if-slower cannot judge a slowdown there\n",
                 joined(none, ", ").c_str());
  return slower                                           ? kSlower
         : !none.empty() || !few.empty() || !tied.empty() ? kCannotJudge
                                                          : kSucceeded;
}

// The chart's title and subtitle: each input, where and when it ran.
ChartText compare_text(const std::vector<Input>& inputs) {
  ChartText t{"filerate: ", ""};
  for (std::size_t i = 1; i < inputs.size(); i++)
    t.title += (i > 1 ? ", " : "") + inputs[i].file;
  t.title += " against " + inputs[0].file;
  for (std::size_t i = 0; i < inputs.size(); i++) {
    const ResultText own = result_text(inputs[i].result);
    t.subtitle += (i ? "; " : "") + inputs[i].file + ": " + own.hosts + ", " +
                  own.places + ", " + own.settings + ", " + own.dates;
  }
  return t;
}

nlohmann::json compare_json(const std::vector<Input>& inputs,
                            const std::vector<CompareRow>& rows,
                            const std::vector<std::string>& notes) {
  nlohmann::json j = {{"schema", kCompareSchema},
                      {"alpha", kAlpha},
                      {"inputs", nlohmann::json::array()},
                      {"notes", notes},
                      {"rows", nlohmann::json::array()}};
  for (const Input& in : inputs) {
    nlohmann::json environments = nlohmann::json::array();
    for (const HostResult& h : in.result.hosts)
      environments.push_back(h.environment);
    j["inputs"].push_back({{"file", in.file},
                           {"schema", in.result.schema},
                           {"complete", result_complete(in.result)},
                           {"settings", in.result.settings},
                           {"directories", in.directories},
                           {"environments", environments}});
  }
  for (const CompareRow& r : rows) j["rows"].push_back(comparison_json(r));
  return j;
}

}  // namespace

int compare_command(const std::vector<std::string>& files, const Outputs& out,
                    double fail_if_slower) {
  // A broken pipe is a failed write, told; the other stop signals stop.
  ignore_broken_pipes();
  stop_on_signals();
  OutputFiles outputs;
  if (!outputs.open(out, identity(), files)) return kUsage;
  const auto go_on = [] {
    take_signals();
    return stop_signal == 0;
  };
  std::vector<Input> inputs(files.size());
  stop_at_once(true);
  for (std::size_t i = 0; i < files.size(); i++) {
    inputs[i].file = files[i];
    if (!read_result(files[i], &inputs[i].result, go_on))
      return unless_stopped(kFailed);
    inputs[i].directories = directories_of(inputs[i].result);
  }
  stop_at_once(false);
  if (!comparable(inputs)) return unless_stopped(kFailed);
  const std::vector<CompareRow> rows = compare_sides(sides_of(inputs));
  std::vector<std::string> notes = differing(inputs);
  for (const std::string& n : left_out_notes(rows)) notes.push_back(n);
  for (const std::string& n : notes)
    std::fprintf(stderr, "filerate: note: %s\n", n.c_str());
  if (!go_on()) return unless_stopped(kFailed);

  bool written = outputs.write(Output::json, [&](Sink& s) {
    // A name that is not UTF-8 is written with U+FFFD in place of its
    // bad bytes, as every JSON output is.
    s.put(compare_json(inputs, rows, notes)
              .dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
          "\n");
  });
  written &=
      outputs.write(Output::csv, [&](Sink& s) { s.put(comparison_csv(rows)); });
  written &= outputs.write(Output::svg, [&](Sink& s) {
    s.put(to_svg(comparison_chart(rows, compare_text(inputs))));
  });
  std::FILE* table = table_stream(out);
  print_comparison(table, rows, "input");
  written &= table_written(table);
  const int judged =
      fail_if_slower >= 0 ? gate(rows, fail_if_slower) : kSucceeded;
  return unless_stopped(!written ? kFailed : judged);
}

}  // namespace filerate
