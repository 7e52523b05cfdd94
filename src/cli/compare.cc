// The rows of a comparison, their table, JSON and CSV, and filerate
// compare, which reads the results and pairs their sides.
#include "compare.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include "chart.h"
#include "env.h"
#include "report.h"
#include "stats.h"

namespace filerate {

namespace {

using HostKey = std::pair<std::string, int>;

// The copies each host set out to run: as the side says, else the most
// that a host's samples name.
std::map<HostKey, int> expected_copies(const Side& side) {
  if (!side.copies.empty()) return side.copies;
  std::map<HostKey, int> copies;
  for (const Sample& s : side.samples) {
    int& c = copies[{s.host, s.rank}];
    c = std::max(c, s.copy);
  }
  return copies;
}

// The run totals of one program and phase of a side.
void fill_totals(const Side& side, CompareRow* row) {
  const std::map<HostKey, int> copies = expected_copies(side);
  std::map<int, double> sums;
  std::map<int, std::map<HostKey, std::set<int>>> seen;
  for (const Sample& s : side.samples) {
    if (s.program != row->program || s.phase != row->phase) continue;
    sums[s.run] += s.kbytes_per_sec;
    seen[s.run][{s.host, s.rank}].insert(s.copy);
  }
  for (const auto& [run, sum] : sums) {
    bool complete = true;
    for (const auto& [host, n] : copies) {
      const auto it = seen[run].find(host);
      complete &=
          it != seen[run].end() && static_cast<int>(it->second.size()) >= n;
    }
    if (complete)
      row->totals.push_back(sum);
    else
      row->left_out++;
  }
  if (row->totals.empty()) return;
  row->median = median(row->totals);
  row->min = *std::min_element(row->totals.begin(), row->totals.end());
  row->max = *std::max_element(row->totals.begin(), row->totals.end());
  row->cv = coefficient_of_variation(row->totals);
}

std::string percent(double ratio) {
  if (std::isnan(ratio)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%+.1f %%", (ratio - 1) * 100);
  return text;
}

// What the p column shows: the p-value when significant, else "~" or
// the words for too few runs.
std::string p_text(const CompareRow& r) {
  if (r.baseline) return "";
  if (r.totals.empty()) return "no runs";
  switch (r.change.verdict) {
    case Verdict::too_few:
      return "too few runs for a significant result";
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

const char* verdict_name(Verdict v) {
  switch (v) {
    case Verdict::faster:
      return "faster";
    case Verdict::slower:
      return "slower";
    case Verdict::same:
      return "same";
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

std::vector<CompareRow> compare_sides(const std::vector<Side>& sides) {
  std::vector<std::pair<std::string, std::string>> phases;
  std::vector<int> groups;
  for (const Side& side : sides) {
    if (std::find(groups.begin(), groups.end(), side.group) == groups.end())
      groups.push_back(side.group);
    for (const Sample& s : side.samples)
      if (std::find(phases.begin(), phases.end(),
                    std::make_pair(s.program, s.phase)) == phases.end())
        phases.emplace_back(s.program, s.phase);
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
        fill_totals(sides[i], &row);
        row.baseline = base == rows.size();
        if (!row.baseline)
          row.change = compare_rates(rows[base].totals, row.totals);
        rows.push_back(row);
      }
    }
  return rows;
}

void print_comparison(std::FILE* out, const std::vector<CompareRow>& rows,
                      const std::string& heading) {
  int width = static_cast<int>(heading.size());
  for (const CompareRow& r : rows)
    width = std::max(width, static_cast<int>(r.label.size()));
  std::fprintf(out, "%-14s %-5s %-*s %4s %12s %12s %12s %9s  %-21s %s\n",
               "program", "phase", width, heading.c_str(), "runs",
               "median KB/s", "min KB/s", "max KB/s", "change", "95 % interval",
               "p");
  for (const CompareRow& r : rows) {
    std::string change, interval;
    if (!r.baseline && !r.totals.empty()) {
      change = percent(r.change.shift.ratio);
      interval = std::isnan(r.change.shift.low)
                     ? "-"
                     : percent(r.change.shift.low) + " to " +
                           percent(r.change.shift.high);
    }
    std::fprintf(out,
                 "%-14s %-5s %-*s %4zu %12.0f %12.0f %12.0f %9s  %-21s %s\n",
                 r.program.c_str(), r.phase.c_str(), width, r.label.c_str(),
                 r.totals.size(), r.median, r.min, r.max, change.c_str(),
                 interval.c_str(), p_text(r).c_str());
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
  const Change& c = r.change;
  j["ratio"] = number(c.shift.ratio);
  j["change_percent"] = change_percent(c.shift.ratio);
  j["interval_percent"] = {change_percent(c.shift.low),
                           change_percent(c.shift.high)};
  j["interval_level"] = number(c.shift.level);
  j["u"] = c.test.u;
  j["p"] = c.test.p;
  j["smallest_p"] = c.test.smallest_p;
  j["test"] = c.test.exact ? "exact" : "normal";
  j["verdict"] = verdict_name(c.verdict);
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
        << verdict_name(r.change.verdict) << '\n';
  }
  return out.str();
}

std::vector<std::string> left_out_notes(const std::vector<CompareRow>& rows) {
  std::vector<std::string> notes;
  for (const CompareRow& r : rows)
    if (r.left_out > 0)
      notes.push_back(r.label + ": " + r.program + " " + r.phase + ": " +
                      std::to_string(r.left_out) +
                      (r.left_out == 1 ? " run" : " runs") +
                      " left out, in which a copy printed no rate");
  return notes;
}

}  // namespace filerate

namespace filerate {

namespace {

// One result file as compare reads it, of either schema: a run's result or
// a merge of many, with one directory or several.  (The check counts the
// allocation inside nlohmann::json's noexcept destructor as a throw.)
struct Input {  // NOLINT(bugprone-exception-escape)
  std::string file;
  std::string schema;
  nlohmann::json settings;
  std::vector<nlohmann::json> environments;  // one per host
  std::map<HostKey, int> copies;
  std::vector<Sample> samples;
  std::vector<std::string> directories;  // in the order they ran
  bool complete = false;
};

bool parse_file(const std::string& file, nlohmann::json* j) {
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, "filerate: cannot read %s\n", file.c_str());
    return false;
  }
  try {
    *j = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "filerate: %s: not JSON: %s\n", file.c_str(),
                 e.what());
    return false;
  }
  const std::string schema =
      j->is_object() ? j->value("schema", std::string()) : "";
  if (schema != "filerate-result/1" && schema != "filerate-result/2") {
    std::fprintf(stderr,
                 "filerate: %s: not a result of schema filerate-result/1 or "
                 "filerate-result/2\n",
                 file.c_str());
    return false;
  }
  return true;
}

// The samples, each with its directory; throws on a field that is not
// what a result holds.
void read_samples(const nlohmann::json& j, Input* in) {
  const std::string dir = in->settings.value("directory", std::string());
  std::set<std::tuple<std::string, int, std::string, std::string, std::string,
                      int, int>>
      seen;
  for (const nlohmann::json& js : j.at("samples")) {
    Sample s = sample_from_json(js);
    if (s.directory.empty()) s.directory = dir;
    if (!std::isfinite(s.kbytes_per_sec) || s.kbytes_per_sec < 0 || s.run < 1 ||
        s.copy < 1)
      throw std::runtime_error("not a sample: " + js.dump());
    // Counted twice, a copy would pass for two.
    if (!seen.insert({s.host, s.rank, s.directory, s.program, s.phase, s.run,
                      s.copy})
             .second)
      throw std::runtime_error("a sample twice: " + js.dump());
    if (std::find(in->directories.begin(), in->directories.end(),
                  s.directory) == in->directories.end())
      in->directories.push_back(s.directory);
    in->samples.push_back(std::move(s));
  }
  if (const auto dirs = in->settings.find("directories");
      dirs != in->settings.end() && dirs->is_array())
    in->directories = dirs->get<std::vector<std::string>>();
}

// The hosts, their environments and the copies each set out to run.
void read_hosts(const nlohmann::json& j, Input* in) {
  std::vector<nlohmann::json> hosts;
  if (j.contains("hosts"))
    hosts = j.at("hosts").get<std::vector<nlohmann::json>>();
  else
    hosts.push_back(j);
  for (const nlohmann::json& h : hosts) {
    const HostKey key{h.at("host").get<std::string>(), h.at("rank").get<int>()};
    in->environments.push_back(
        h.value("environment", j.value("environment", nlohmann::json())));
    const nlohmann::json settings = h.value(
        "settings", hosts.size() == 1 ? in->settings : nlohmann::json());
    if (settings.contains("copies"))
      in->copies[key] = settings.at("copies").get<int>();
  }
  // A merge of the first schema keeps no host's settings: take the copies
  // from what each host's samples name.
  if (in->copies.size() != hosts.size()) in->copies.clear();
}

bool load_input(const std::string& file, Input* in) {
  nlohmann::json j;
  if (!parse_file(file, &j)) return false;
  in->file = file;
  in->schema = j.at("schema").get<std::string>();
  try {
    in->settings = j.at("settings");
    read_samples(j, in);
    read_hosts(j, in);
    in->complete = j.value("complete", false);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "filerate: %s: malformed result: %s\n", file.c_str(),
                 e.what());
    return false;
  }
  return true;
}

std::string joined(const std::vector<std::string>& words,
                   const char* between = ",") {
  std::string all;
  for (const std::string& w : words) all += (all.empty() ? "" : between) + w;
  return all;
}

std::vector<std::string> programs_of(const Input& in) {
  std::vector<std::string> names;
  if (in.settings.contains("programs"))
    names = in.settings.at("programs").get<std::vector<std::string>>();
  else
    for (const Sample& s : in.samples) names.push_back(s.program);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Refuses inputs that ran other programs than the first, or measured
// another number of directories; true when they can be compared.
bool comparable(const std::vector<Input>& inputs) {
  const std::vector<std::string> want = programs_of(inputs[0]);
  for (const Input& in : inputs) {
    if (const std::vector<std::string> have = programs_of(in); have != want) {
      std::fprintf(stderr,
                   "filerate: %s and %s ran different programs (%s and %s): "
                   "nothing to compare\n",
                   inputs[0].file.c_str(), in.file.c_str(),
                   joined(want).c_str(), joined(have).c_str());
      return false;
    }
    if (in.directories.size() != inputs[0].directories.size()) {
      std::fprintf(stderr,
                   "filerate: %s measured %zu directories and %s %zu: no way "
                   "to pair them\n",
                   inputs[0].file.c_str(), inputs[0].directories.size(),
                   in.file.c_str(), in.directories.size());
      return false;
    }
  }
  return true;
}

// A setting of each input as text: the values of its hosts, joined.
template <typename Get>
std::vector<std::string> setting_of(const std::vector<Input>& inputs, Get get) {
  std::vector<std::string> values;
  for (const Input& in : inputs) {
    std::vector<std::string> mine;
    for (const nlohmann::json& env : in.environments) {
      const std::string v = get(in, env);
      if (std::find(mine.begin(), mine.end(), v) == mine.end())
        mine.push_back(v);
    }
    values.push_back(joined(mine, "+"));
  }
  return values;
}

std::string text_of(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.is_null() ? "?" : v.dump();
}

// The file-system type of the d-th directory in an environment.
std::string fs_type(const nlohmann::json& env, std::size_t d) {
  const auto all = env.find("filesystems");
  if (all != env.end() && all->is_array() && d < all->size())
    return text_of((*all)[d].value("type", nlohmann::json()));
  if (d == 0 && env.contains("filesystem"))
    return text_of(env["filesystem"].value("type", nlohmann::json()));
  return "?";
}

// The settings that differ between the inputs, one note each.
std::vector<std::string> differing(const std::vector<Input>& inputs) {
  std::vector<std::pair<std::string, std::vector<std::string>>> settings;
  for (const char* key : {"seconds", "copies"})
    settings.emplace_back(
        key, setting_of(inputs, [&](const Input& in, const nlohmann::json&) {
          return text_of(in.settings.value(key, nlohmann::json()));
        }));
  for (std::size_t d = 0; d < inputs[0].directories.size(); d++)
    settings.emplace_back(
        inputs[0].directories.size() == 1
            ? "file system"
            : "file system of directory " + std::to_string(d + 1),
        setting_of(inputs, [&](const Input&, const nlohmann::json& env) {
          return fs_type(env, d);
        }));
  settings.emplace_back(
      "kernel", setting_of(inputs, [](const Input&, const nlohmann::json& env) {
        return text_of(env.value("kernel", nlohmann::json::object())
                           .value("release", nlohmann::json()));
      }));
  std::vector<std::string> notes;
  for (const auto& [name, values] : settings) {
    const std::string& first = values[0];
    if (std::all_of(values.begin(), values.end(),
                    [&](const std::string& v) { return v == first; }))
      continue;
    std::string note = "the inputs differ in " + name + ":";
    for (std::size_t i = 0; i < inputs.size(); i++)
      note += (i ? ", " : " ") + inputs[i].file + " " + values[i];
    notes.push_back(note);
  }
  for (const Input& in : inputs)
    if (!in.complete)
      notes.push_back(in.file + " is incomplete: a run failed or was stopped");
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
      side.group = static_cast<int>(d);
      side.copies = in.copies;
      for (const Sample& s : in.samples)
        if (s.directory == in.directories[d]) side.samples.push_back(s);
      sides.push_back(std::move(side));
    }
  return sides;
}

// The rows slower than the first by more than pct percent, told on
// standard error; true when there is one.
bool any_slower(const std::vector<CompareRow>& rows, double pct) {
  bool slower = false;
  std::vector<std::string> untold;
  for (const CompareRow& r : rows) {
    if (r.baseline) continue;
    const std::string what = r.program + " " + r.phase;
    if (r.change.verdict == Verdict::too_few) untold.push_back(what);
    if (r.change.verdict != Verdict::slower) continue;
    const double by = (1 - r.change.shift.ratio) * 100;
    if (!std::isnan(by) && by <= pct) continue;
    const CompareRow* base = nullptr;
    for (const CompareRow& b : rows)
      if (b.baseline && b.group == r.group && b.program == r.program &&
          b.phase == r.phase)
        base = &b;
    std::fprintf(stderr,
                 "filerate: %s is slower than %s in %s by %s (p %.3g), more "
                 "than %g %%\n",
                 r.label.c_str(), base ? base->label.c_str() : "?",
                 what.c_str(), percent(r.change.shift.ratio).c_str(),
                 r.change.test.p, pct);
    slower = true;
  }
  if (!untold.empty())
    std::fprintf(stderr,
                 "filerate: note: too few runs for a significant result in "
                 "%s: --fail-if-slower cannot tell a slowdown there\n",
                 joined(untold, ", ").c_str());
  return slower;
}

// The chart's title and subtitle: each input, where and when it ran.
ChartText compare_text(const std::vector<Input>& inputs) {
  ChartText t{"filerate: ", ""};
  for (std::size_t i = 1; i < inputs.size(); i++)
    t.title += (i > 1 ? ", " : "") + inputs[i].file;
  t.title += " against " + inputs[0].file;
  for (std::size_t i = 0; i < inputs.size(); i++) {
    const Input& in = inputs[i];
    const nlohmann::json env =
        in.environments.empty() ? nlohmann::json::object() : in.environments[0];
    const ChartText own = chart_text(in.settings, env, in.samples);
    t.subtitle += (i ? "; " : "") + in.file + ": " +
                  own.title.substr(own.title.find(' ') + 1) + ", " +
                  own.subtitle.substr(0, own.subtitle.find(';'));
    const std::string date = env.value("date", std::string());
    if (!date.empty()) t.subtitle += ", " + date;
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
  for (const Input& in : inputs)
    j["inputs"].push_back({{"file", in.file},
                           {"schema", in.schema},
                           {"complete", in.complete},
                           {"settings", in.settings},
                           {"directories", in.directories},
                           {"environments", in.environments}});
  for (const CompareRow& r : rows) j["rows"].push_back(comparison_json(r));
  return j;
}

}  // namespace

int compare_command(const std::vector<std::string>& files, const Outputs& out,
                    double fail_if_slower) {
  ignore_broken_pipes();
  OutputFiles outputs;
  if (!outputs.open(out, identity())) return 2;
  std::vector<Input> inputs(files.size());
  for (std::size_t i = 0; i < files.size(); i++)
    if (!load_input(files[i], &inputs[i])) return 1;
  if (!comparable(inputs)) return 1;
  const std::vector<Side> sides = sides_of(inputs);
  const std::vector<CompareRow> rows = compare_sides(sides);
  std::vector<std::string> notes = differing(inputs);
  for (const std::string& n : left_out_notes(rows)) notes.push_back(n);
  for (const std::string& n : notes)
    std::fprintf(stderr, "filerate: note: %s\n", n.c_str());

  bool written = outputs.write(Output::json, [&](Sink& s) {
    s.put(compare_json(inputs, rows, notes).dump(2) + "\n");
  });
  written &=
      outputs.write(Output::csv, [&](Sink& s) { s.put(comparison_csv(rows)); });
  written &= outputs.write(Output::svg, [&](Sink& s) {
    s.put(to_svg(comparison_chart(rows, compare_text(inputs))));
  });
  std::FILE* table = table_stream(out);
  print_comparison(table, rows, "input");
  written &= table_written(table);
  const bool slower = fail_if_slower >= 0 && any_slower(rows, fail_if_slower);
  if (!written) return 1;
  return slower ? 3 : 0;
}

}  // namespace filerate
