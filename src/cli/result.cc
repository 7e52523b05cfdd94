// Results written as JSON: each part in its place, one line per sample.
#include "result.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "lines.h"
#include "text.h"

namespace filerate {

bool Settings::ran(const std::string& program) const {
  return std::find(programs.begin(), programs.end(), program) != programs.end();
}

// A run that named no directories matches only the empty name, the same form in which a sample
// without a directory carries it.
bool Settings::ran_in(const std::string& dir) const {
  if (directories.empty()) return dir.empty();
  return std::find(directories.begin(), directories.end(), dir) !=
         directories.end();
}

nlohmann::json settings_json(const Settings& s) {
  nlohmann::json j = {{"seconds", s.seconds},
                      {"runs", s.runs},
                      {"copies", s.copies},
                      {"programs", s.programs},
                      {"interval_ms", s.interval}};
  // Both members are absent when no directory was given. Otherwise "directory" repeats the first
  // entry of "directories", so the two must be written together.
  if (!s.directories.empty()) {
    j["directory"] = s.directories.front();
    j["directories"] = s.directories;
  }
  return j;
}

// The two overloads list the same fields in the same order, so a sample's key equals that of the
// round it belongs to. A field added to one must be added to the other.
RoundKey round_key(const Sample& s) {
  return {s.run, s.rank, s.host, s.directory, s.program, s.phase};
}

RoundKey round_key(const Round& r) {
  return {r.run, r.rank, r.host, r.directory, r.program, r.phase};
}

// A single failure makes the result incomplete, even where its host is marked complete. A result
// with no hosts is incomplete too.
bool result_complete(const Result& r) {
  for (const HostResult& h : r.hosts)
    if (!h.complete || !h.failures.empty()) return false;
  return !r.hosts.empty();
}

// A string comes back without quotes and null as "?", while other values come as compact JSON: 3
// gives 3. The replace handler keeps a nested string with invalid UTF-8 from making dump throw.
std::string value_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.is_null()
             ? "?"
             : v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The "filesystems" array wins. Where it is absent or not an array, a single "filesystem" is
// wrapped in a list of one, so callers handle one shape.
std::vector<nlohmann::json> filesystems_of(const nlohmann::json& environment) {
  if (!environment.is_object()) return {};
  if (const auto many = environment.find("filesystems");
      many != environment.end() && many->is_array())
    return many->get<std::vector<nlohmann::json>>();
  if (const auto one = environment.find("filesystem"); one != environment.end())
    return {*one};
  return {};
}

namespace {

// Whether every string of v is its own stored form, so that v is written
// as it is, with no copy of a part that may be large (the hosts of a job).
template <typename Json>
// NOLINTNEXTLINE(misc-no-recursion): as deep as the value, kMaxDepth at most
bool all_stored_as_is(const Json& v) {
  if (v.is_string())
    return stored_as_is(v.template get_ref<const std::string&>());
  if (!v.is_structured()) return true;
  // Iterating over an object yields its values, so its keys are not checked; stored_strings
  // likewise copies keys unchanged.
  for (const Json& item : v)
    if (!all_stored_as_is(item)) return false;
  return true;
}

}  // namespace

template <typename Json>
// NOLINTNEXTLINE(misc-no-recursion): as deep as the value, kMaxDepth at most
Json stored_strings(const Json& v) {
  if (v.is_string())
    return stored_name(v.template get_ref<const std::string&>());
  // Numbers, booleans, null and parts that need no change are returned whole; only a structure
  // holding a string to convert is rebuilt member by member.
  if (!v.is_structured() || all_stored_as_is(v)) return v;
  Json out = v.is_array() ? Json::array() : Json::object();
  for (auto it = v.begin(); it != v.end(); ++it)
    if (v.is_array())
      out.push_back(stored_strings(*it));
    else
      out[it.key()] = stored_strings(*it);
  return out;
}
// The template's body is in this source file, so other files can link only against the types
// instantiated here.
template nlohmann::json stored_strings(const nlohmann::json&);
template nlohmann::ordered_json stored_strings(const nlohmann::ordered_json&);

void Sink::put(std::string_view text) {
  // The first error sticks: later puts write nothing and leave it in place, so callers can put
  // many pieces without testing each one.
  if (error_ != 0 || text.empty()) return;
  // A short fwrite need not set errno. Clearing it first keeps a stale value from being reported,
  // and EIO stands in when none was set.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size())
    error_ = errno != 0 ? errno : EIO;
}

// Whole rates become integers, so 52340.0 is written 52340 while 0.5 stays 0.5. NaN and the
// infinities fail the first test before any cast and are dumped as null.
nlohmann::ordered_json rate_json(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) <= kMaxRate)
    return static_cast<std::int64_t>(v);
  return v;
}

nlohmann::ordered_json sample_json(const Sample& s) {
  // Member by member: an initializer list costs a copy of each value.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["host"] = stored_name(s.host);
  j["rank"] = s.rank;
  j["program"] = s.program;
  j["phase"] = s.phase;
  j["run"] = s.run;
  j["copy"] = s.copy;
  j["kbytes_per_sec"] = rate_json(s.kbytes_per_sec);
  if (!s.directory.empty()) j["directory"] = stored_name(s.directory);
  if (s.window) {
    j["window_start"] = s.window->start;
    j["window_end"] = s.window->end;
  }
  if (s.overrun) j["overrun_seconds"] = *s.overrun;
  if (!s.series.empty()) j["series"] = s.series;
  if (s.stall) {
    j["stall_start"] = s.stall->start;
    j["stall_end"] = s.stall->end;
  }
  if (s.halves) {
    // The halves are held as doubles; rounding writes them as whole bytes.
    j["first_half_bytes"] = std::llround(s.halves->first);
    j["second_half_bytes"] = std::llround(s.halves->second);
  }
  return j;
}

nlohmann::ordered_json round_json(const Round& r) {
  nlohmann::ordered_json j = {{"host", stored_name(r.host)},
                              {"rank", r.rank},
                              {"program", r.program},
                              {"phase", r.phase},
                              {"run", r.run},
                              {"started", r.started},
                              {"contributed", r.contributed}};
  if (!r.directory.empty()) j["directory"] = stored_name(r.directory);
  // Written only when true, so a missing "stopped" means the round was not stopped.
  if (r.stopped) j["stopped"] = true;
  return j;
}

nlohmann::ordered_json summary_json(const Summary& s) {
  nlohmann::ordered_json j;
  // The comma operator puts both assignments under the if: a row without a host, a total, gets no
  // rank either.
  if (!s.host.empty()) j["host"] = stored_name(s.host), j["rank"] = s.rank;
  if (!s.directory.empty()) j["directory"] = stored_name(s.directory);
  if (!s.directories.empty()) {
    // The reference points into j, and adding another member to j may move its storage. The list
    // is therefore filled before the next key is set.
    nlohmann::ordered_json& dirs = j["directories"] =
        nlohmann::ordered_json::array();
    for (const std::string& d : s.directories) dirs.push_back(stored_name(d));
  }
  j["program"] = s.program;
  j["phase"] = s.phase;
  j["copies"] = s.copies;
  j["runs"] = s.runs;
  j["complete_runs"] = s.complete_runs;
  j["median"] = rate_json(s.median);
  j["min"] = rate_json(s.min);
  j["max"] = rate_json(s.max);
  // Null tells a row with no complete run from one whose aggregate is really 0.
  j["aggregate"] = s.complete_runs > 0 ? rate_json(s.aggregate) : nullptr;
  j["cv"] = s.cv;
  j["unsteady"] = s.unsteady;
  if (s.overlap) j["overlap"] = *s.overlap;
  if (s.coordinated) j["coordinated"] = *s.coordinated;
  return j;
}

namespace {

// Strings go in unconverted here and in host_json, because put_member converts the whole hosts
// array. The sample, round and summary writers call stored_name themselves, since put_lines does
// not convert.
nlohmann::ordered_json failure_json(const Failure& f) {
  nlohmann::ordered_json j = {
      {"program", f.program}, {"run", f.run}, {"copy", f.copy}};
  if (!f.phase.empty()) j["phase"] = f.phase;
  if (!f.directory.empty()) j["directory"] = f.directory;
  j["message"] = f.message;
  return j;
}

nlohmann::ordered_json host_json(const HostResult& h) {
  nlohmann::ordered_json failures = nlohmann::ordered_json::array();
  for (const Failure& f : h.failures) failures.push_back(failure_json(f));
  nlohmann::ordered_json j = {{"host", h.host},
                              {"rank", h.rank},
                              {"complete", h.complete},
                              {"settings", h.settings},
                              {"environment", h.environment},
                              {"warnings", h.warnings},
                              {"failures", failures}};
  if (h.clock) {
    j["clock_offset_seconds"] = h.clock->offset;
    j["clock_round_trip_seconds"] = h.clock->round_trip;
  }
  return j;
}

// A member of the top-level object, its value indented one level more:
// each line put as it is, the indentation after it, in one pass.
void put_member(Sink& out, const char* key, const nlohmann::ordered_json& v,
                bool last = false) {
  const auto dump = [](const nlohmann::ordered_json& j) {
    return j.dump(2, ' ', false,
                  nlohmann::ordered_json::error_handler_t::replace);
  };
  const std::string text =
      all_stored_as_is(v) ? dump(v) : dump(stored_strings(v));
  out.put("  \"");
  out.put(key);
  out.put("\": ");
  const std::string_view all(text);
  // JSON escapes line breaks inside strings, so each '\n' found here is layout and can safely take
  // two more spaces after it. A nested line indented by 2 ends up at 4, and the closing brace at
  // 2. A scalar has no line break and goes out whole on the first pass.
  for (size_t from = 0; from < all.size();) {
    const size_t end = all.find('\n', from);
    if (end == std::string_view::npos) {
      out.put(all.substr(from));
      break;
    }
    out.put(all.substr(from, end + 1 - from));
    out.put("  ");
    from = end + 1;
  }
  out.put(last ? "\n" : ",\n");
}

// An array member with one element on each line: a result may hold
// millions of samples, and a line each keeps it readable and greppable.
template <typename Items, typename ToJson>
void put_lines(Sink& out, const char* key, const Items& items, ToJson to_json,
               bool last = false) {
  out.put("  \"");
  out.put(key);
  // An empty array is closed at once, as the loop below writes the closing bracket only after a
  // last element.
  out.put(items.empty() ? "\": []" : "\": [\n");
  for (size_t i = 0; i < items.size(); i++) {
    out.put("    ");
    // Each element is converted, dumped and put before the next, so the text of the whole array is
    // never held in memory.
    out.put(to_json(items[i]).dump(
        -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    out.put(i + 1 < items.size() ? ",\n" : "\n  ]");
  }
  out.put(last ? "\n" : ",\n");
}

}  // namespace

// Members go out in the order of these calls, and exactly one must be passed as last, or the
// commas would not be valid JSON: "totals" when there are no extra members, else the final extra.
void put_result(Sink& out, const Result& r, const std::vector<Summary>& results,
                const std::vector<Summary>& totals) {
  out.put("{\n");
  put_member(out, "schema", kSchema);
  // "merged" and "differing_settings" appear together or not at all, both decided by whether
  // merged is empty.
  if (!r.merged.empty()) put_member(out, "merged", r.merged);
  put_member(out, "complete", result_complete(r));
  put_member(out, "settings", r.settings);
  if (!r.merged.empty()) put_member(out, "differing_settings", r.differing);
  nlohmann::ordered_json hosts = nlohmann::ordered_json::array();
  for (const HostResult& h : r.hosts) hosts.push_back(host_json(h));
  put_member(out, "hosts", hosts);
  put_lines(out, "samples", r.samples, sample_json);
  put_lines(out, "rounds", r.rounds, round_json);
  put_lines(out, "results", results, summary_json);
  put_lines(out, "totals", totals, summary_json, r.extra.empty());
  for (auto it = r.extra.begin(); it != r.extra.end(); ++it) {
    const bool last = std::next(it) == r.extra.end();
    // Extra arrays keep the layout of one element per line, and need stored_strings here because
    // put_lines leaves strings as they are; put_member does that conversion for the rest.
    if (it->is_array())
      put_lines(
          out, it.key().c_str(), *it,
          [](const nlohmann::ordered_json& v) { return stored_strings(v); },
          last);
    else
      put_member(out, it.key().c_str(), *it, last);
  }
  out.put("}\n");
}

}  // namespace filerate
