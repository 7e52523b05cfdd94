// filerate compare: the results read, checked for being comparable, paired
// by directory, and their comparison told, written and judged.
#include "compare.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <optional>
#include <set>

#include "analysis.h"
#include "chart.h"
#include "comparison.h"
#include "env.h"
#include "signals.h"
#include "status.h"
#include "text.h"

namespace filerate {

namespace {

// One result file as compare reads it, of either schema: a run's result or
// a merge of many, with one directory or several.
struct Input {
  std::string file;
  Result result;
  std::vector<std::string> directories;  // in the order they ran
  std::optional<Analysis> analysis;      // of result, once read
};

// The directories of a result, by their place in each host's list (the
// first host's path names each, see Positions), in order, and any that a
// sample names besides (none, or "" where the result names none).
std::vector<std::string> directories_of(const Result& r,
                                        const Analysis& analysis) {
  const Positions& at = analysis.complete.positions();
  std::vector<std::string> dirs;
  std::set<std::string_view> seen;
  auto add = [&](std::string_view d) {
    if (seen.insert(d).second) dirs.emplace_back(d);
  };
  for (const HostResult& h : r.hosts)
    for (const std::string& d : h.asked.directories)
      add(at.group(h.host, h.rank, d));
  for (const Sample& s : r.samples) add(at.group(s.host, s.rank, s.directory));
  return dirs;
}

// The programs that the hosts of an input ran, in order of their names.
std::vector<std::string> programs_of(const Input& in) {
  std::vector<std::string> names;
  for (const HostResult& h : in.result.hosts)
    names.insert(names.end(), h.asked.programs.begin(), h.asked.programs.end());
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
                   "filerate: %s measured %s and %s %zu: no way to pair them\n",
                   first.c_str(),
                   counted(static_cast<long long>(inputs[0].directories.size()),
                           "directory", "directories")
                       .c_str(),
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

// The file-system type of directory dir in an environment, or "" when the
// host did not run there.
std::string fs_type(const nlohmann::json& env, const std::string& dir) {
  for (const nlohmann::json& fs : filesystems_of(env))
    if (fs.is_object() && fs.value("directory", nlohmann::json()) == dir)
      return value_text(fs.value("type", nlohmann::json()));
  return "";
}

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

// The settings that differ between the inputs, one note each.
std::vector<std::string> differing(const std::vector<Input>& inputs) {
  std::vector<std::pair<std::string, std::vector<std::string>>> settings;
  settings.emplace_back(
      "seconds", setting_of(inputs, [](std::size_t, const HostResult& h) {
        return std::to_string(h.asked.seconds);
      }));
  settings.emplace_back(
      "copies", setting_of(inputs, [](std::size_t, const HostResult& h) {
        return std::to_string(h.asked.copies);
      }));
  for (std::size_t d = 0; d < inputs[0].directories.size(); d++)
    settings.emplace_back(
        inputs[0].directories.size() == 1
            ? "file system"
            : "file system of directory " + std::to_string(d + 1),
        setting_of(inputs, [&](std::size_t i, const HostResult& h) {
          // Each host's own path at that place in its list: hosts may
          // name theirs apart (/scratch/$(hostname)).
          const std::vector<std::string>& mine = h.asked.directories;
          return fs_type(h.environment, d < mine.size()
                                            ? mine[d]
                                            : inputs[i].directories[d]);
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
                   ? value_text(kernel->value("release", nlohmann::json()))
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
      side.analysis = &*in.analysis;
      side.directory = in.directories[d];
      sides.push_back(std::move(side));
    }
  return sides;
}

// The chart's title and subtitle: each input, marked where incomplete,
// where and when it ran, and the runs of it that the rows compare.
ChartText compare_text(const std::vector<Input>& inputs,
                       const std::vector<CompareRow>& rows) {
  ChartText t{"filerate: ", ""};
  const auto named = [&](const Input& in) {
    return in.file + (result_complete(in.result) ? "" : " (incomplete)");
  };
  for (std::size_t i = 1; i < inputs.size(); i++)
    t.title += (i > 1 ? ", " : "") + named(inputs[i]);
  t.title += " against " + named(inputs[0]);
  for (std::size_t i = 0; i < inputs.size(); i++) {
    const ResultText own = result_text(inputs[i].result);
    std::size_t least = SIZE_MAX, most = 0;
    for (const CompareRow& r : rows)
      if (r.series == inputs[i].file) {
        least = std::min(least, r.totals.size());
        most = std::max(most, r.totals.size());
      }
    const std::string compared =
        most == 0       ? "no run compared"
        : least == most ? counted(static_cast<long long>(most), "run",
                                  "runs") + " compared"
                        : std::to_string(least) + " to " +
                              std::to_string(most) + " runs compared";
    t.subtitle += (i ? "; " : "") + named(inputs[i]) + ": " + own.hosts +
                  ", " + own.places + ", " + own.settings + " (" + compared +
                  "), " + own.dates;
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

int compare_command(const CompareOptions& o) {
  const std::vector<std::string>& files = o.files;
  const Outputs& out = o.out;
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
    inputs[i].analysis.emplace(analyze(inputs[i].result));
    inputs[i].directories =
        directories_of(inputs[i].result, *inputs[i].analysis);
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
    // Names in their stored form, as a result holds them.
    s.put(stored_strings(compare_json(inputs, rows, notes))
              .dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
          "\n");
  });
  written &=
      outputs.write(Output::csv, [&](Sink& s) { s.put(comparison_csv(rows)); });
  written &= outputs.write(Output::svg, [&](Sink& s) {
    s.put(to_svg(comparison_chart(rows, compare_text(inputs, rows))));
  });
  std::FILE* table = table_stream(out);
  print_comparison(table, rows, "input");
  written &= table_written(table);
  const int judged =
      o.fail_if_slower >= 0 ? gate(rows, o.fail_if_slower, stderr) : kSucceeded;
  return unless_stopped(!written ? kFailed : judged);
}

}  // namespace filerate
