// Reading results back: every field checked and named when it is wrong, and
// the samples taken one at a time, so that the document is never held whole.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <numeric>
#include <set>
#include <tuple>

#include "lines.h"
#include "program.h"
#include "result.h"

namespace filerate {
namespace {

using json = nlohmann::json;

// Why a result is refused: the field and the reason.
struct Bad {
  std::string why;
};

// A value as the messages show it: JSON, in ASCII, at most 60 bytes.
std::string shown(const json& v) {
  std::string text = v.dump(-1, ' ', true, json::error_handler_t::replace);
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

[[noreturn]] void bad(const std::string& where, const std::string& what) {
  throw Bad{where + ": " + what};
}
[[noreturn]] void bad(const std::string& where, const std::string& what,
                      const json& v) {
  throw Bad{where + ": " + what + ": " + shown(v)};
}

std::string path(const std::string& where, const char* key) {
  return where.empty() ? std::string(key) : where + "." + key;
}
std::string path(const std::string& where, size_t i) {
  return where + "[" + std::to_string(i) + "]";
}

const json& member(const json& obj, const std::string& where, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) bad(path(where, key), "missing");
  return *it;
}

const json& object(const json& v, const std::string& where) {
  if (!v.is_object()) bad(where, "not an object", v);
  return v;
}

const json& array(const json& v, const std::string& where) {
  if (!v.is_array()) bad(where, "not an array", v);
  return v;
}

// An integer JSON number from lo to hi; noun names what it counts.
int whole(const json& v, const std::string& where, const char* noun, int lo,
          int hi) {
  bool in = false;
  if (v.is_number_unsigned())
    in = v.get<std::uint64_t>() >= static_cast<std::uint64_t>(lo) &&
         v.get<std::uint64_t>() <= static_cast<std::uint64_t>(hi);
  else if (v.is_number_integer())
    in = v.get<std::int64_t>() >= lo && v.get<std::int64_t>() <= hi;
  if (!in)
    bad(where,
        std::string("not ") + noun + " (" + std::to_string(lo) + " to " +
            std::to_string(hi) + ")",
        v);
  return static_cast<int>(v.get<std::int64_t>());
}

std::string text(const json& v, const std::string& where) {
  if (!v.is_string()) bad(where, "not a string", v);
  return v.get<std::string>();
}

bool truth(const json& v, const std::string& where) {
  if (!v.is_boolean()) bad(where, "not true or false", v);
  return v.get<bool>();
}

// A host name as identity() makes them: it names files and fills tables.
std::string host_name(const json& v, const std::string& where) {
  const std::string name = v.is_string() ? v.get<std::string>() : "";
  const bool ok = !name.empty() && name.size() <= 255 &&
                  std::all_of(name.begin(), name.end(), [](char ch) {
                    const auto c = static_cast<unsigned char>(ch);
                    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
                  });
  if (!ok) bad(where, "not a host name", v);
  return name;
}

// The block size of a known program's name, or 0.
int block_of(const std::string& program) {
  for (const ProgramFacts& p : kPrograms)
    if (program == "filerate-" + std::to_string(p.block_bytes))
      return p.block_bytes;
  return 0;
}

std::string program_name(const json& v, const std::string& where) {
  if (!v.is_string() || block_of(v.get<std::string>()) == 0)
    bad(where, "not a program", v);
  return v.get<std::string>();
}

std::string phase_name_of(const json& v, const std::string& program,
                          const std::string& where) {
  const std::vector<std::string> phases = phases_of(block_of(program));
  if (!v.is_string() || std::find(phases.begin(), phases.end(),
                                  v.get<std::string>()) == phases.end())
    bad(where, "not a phase of " + program, v);
  return v.get<std::string>();
}

double rate(const json& v, const std::string& where) {
  const double r = v.is_number() ? v.get<double>() : -1;
  if (!(std::isfinite(r) && r >= 0 && r <= kMaxRate && r == std::floor(r)))
    bad(where, "not a rate", v);
  return r;
}

// A directory as a result names it: any path, but nothing that would
// drive a terminal when a table shows it.
std::string directory_name(const json& v, const std::string& where) {
  const bool ok =
      v.is_string() &&
      std::none_of(v.get_ref<const std::string&>().begin(),
                   v.get_ref<const std::string&>().end(), [](char ch) {
                     const auto c = static_cast<unsigned char>(ch);
                     return c < 0x20 || c == 0x7f;
                   });
  if (!ok) bad(where, "not a directory", v);
  return v.get<std::string>();
}

std::string directory_of(const json& j, const std::string& where) {
  return j.contains("directory")
             ? directory_name(j["directory"], path(where, "directory"))
             : "";
}

Sample sample_of(const json& j, const std::string& where) {
  Sample s;
  s.host = host_name(member(j, where, "host"), path(where, "host"));
  s.rank = whole(member(j, where, "rank"), path(where, "rank"), "a rank", 0,
                 kMaxRank);
  s.program = program_name(member(j, where, "program"), path(where, "program"));
  s.phase =
      phase_name_of(member(j, where, "phase"), s.program, path(where, "phase"));
  s.run =
      whole(member(j, where, "run"), path(where, "run"), "a run", 1, kMaxRuns);
  s.copy = whole(member(j, where, "copy"), path(where, "copy"), "a copy", 1,
                 kMaxCopies);
  s.kbytes_per_sec =
      rate(member(j, where, "kbytes_per_sec"), path(where, "kbytes_per_sec"));
  s.directory = directory_of(j, where);
  return s;
}

Round round_of(const json& j, const std::string& where) {
  Round r;
  r.host = host_name(member(j, where, "host"), path(where, "host"));
  r.rank = whole(member(j, where, "rank"), path(where, "rank"), "a rank", 0,
                 kMaxRank);
  r.program = program_name(member(j, where, "program"), path(where, "program"));
  r.phase =
      phase_name_of(member(j, where, "phase"), r.program, path(where, "phase"));
  r.run =
      whole(member(j, where, "run"), path(where, "run"), "a run", 1, kMaxRuns);
  r.started = whole(member(j, where, "started"), path(where, "started"),
                    "a number of copies", 1, kMaxCopies);
  r.contributed =
      whole(member(j, where, "contributed"), path(where, "contributed"),
            "a number of copies started", 0, r.started);
  r.directory = directory_of(j, where);
  return r;
}

// The settings of a run: what every sample of its host is checked against.
json run_settings(const json& v, const std::string& where) {
  object(v, where);
  whole(member(v, where, "seconds"), path(where, "seconds"), "a duration", 1,
        MAX_SECONDS);
  whole(member(v, where, "runs"), path(where, "runs"), "a number of runs", 1,
        kMaxRuns);
  whole(member(v, where, "copies"), path(where, "copies"), "a number of copies",
        1, kMaxCopies);
  const std::string at = path(where, "programs");
  const json& programs = array(member(v, where, "programs"), at);
  if (programs.empty()) bad(at, "no program");
  std::set<std::string> seen;
  for (size_t i = 0; i < programs.size(); i++)
    if (!seen.insert(program_name(programs[i], path(at, i))).second)
      bad(path(at, i), "repeated", programs[i]);
  directory_of(v, where);
  if (v.contains("directories")) {
    const std::string dirs = path(where, "directories");
    for (size_t i = 0; i < array(v["directories"], dirs).size(); i++)
      directory_name(v["directories"][i], path(dirs, i));
  }
  return v;
}

Failure failure_of(const json& j, const std::string& where) {
  object(j, where);
  Failure f;
  f.program = program_name(member(j, where, "program"), path(where, "program"));
  f.run =
      whole(member(j, where, "run"), path(where, "run"), "a run", 1, kMaxRuns);
  f.copy = whole(member(j, where, "copy"), path(where, "copy"), "a copy", 1,
                 kMaxCopies);
  if (j.contains("phase"))
    f.phase = phase_name_of(j["phase"], f.program, path(where, "phase"));
  f.message = text(member(j, where, "message"), path(where, "message"));
  f.directory = directory_of(j, where);
  return f;
}

// The parts of a host's result; in schema 1 they are the document's own.
HostResult host_of(const json& j, const std::string& where) {
  object(j, where);
  HostResult h;
  h.host = host_name(member(j, where, "host"), path(where, "host"));
  h.rank = whole(member(j, where, "rank"), path(where, "rank"), "a rank", 0,
                 kMaxRank);
  h.settings =
      run_settings(member(j, where, "settings"), path(where, "settings"));
  h.environment =
      object(member(j, where, "environment"), path(where, "environment"));
  h.complete = truth(member(j, where, "complete"), path(where, "complete"));
  const std::string warnings_at = path(where, "warnings");
  const json& warnings = array(member(j, where, "warnings"), warnings_at);
  for (size_t i = 0; i < warnings.size(); i++)
    h.warnings.push_back(text(warnings[i], path(warnings_at, i)));
  const std::string failures_at = path(where, "failures");
  const json& failures = array(member(j, where, "failures"), failures_at);
  for (size_t i = 0; i < failures.size(); i++)
    h.failures.push_back(failure_of(failures[i], path(failures_at, i)));
  return h;
}

// The parse callback: the elements of the long arrays are checked and
// taken out one by one, and dropped from the document as they end.
class Reader {
 public:
  explicit Reader(Result* r) : r_(r) {}
  bool operator()(int depth, json::parse_event_t event, json& parsed) {
    using E = json::parse_event_t;
    if (depth == 1) {
      if (event == E::key) {
        top_ = parsed.get<std::string>();
        if (!keys_.insert(top_).second) bad(top_, "repeated");
      }
      if (event == E::array_start) in_array_ = true;
      if (event == E::object_start) in_array_ = false;
      return true;
    }
    if (depth != 2 || !in_array_ || !long_array()) return true;
    if (event == E::value || event == E::array_end)
      bad(path(top_, count_), "not an object", parsed);
    if (event != E::object_end) return true;
    const std::string where = path(top_, count_++);
    if (top_ == "samples") r_->samples.push_back(sample_of(parsed, where));
    if (top_ == "rounds") r_->rounds.push_back(round_of(parsed, where));
    return false;
  }

 private:
  bool long_array() {
    if (top_ != counted_) counted_ = top_, count_ = 0;
    return top_ == "samples" || top_ == "rounds" || top_ == "results" ||
           top_ == "totals";
  }
  Result* r_;
  std::string top_, counted_;
  std::set<std::string> keys_;
  bool in_array_ = false;
  size_t count_ = 0;
};

using RoundKey = std::tuple<int, int, const std::string&, const std::string&,
                            const std::string&, const std::string&>;
RoundKey key_of(const Sample& s) {
  return {s.run, s.rank, s.phase, s.program, s.host, s.directory};
}
RoundKey key_of(const Round& r) {
  return {r.run, r.rank, r.phase, r.program, r.host, r.directory};
}

template <typename T>
std::vector<size_t> sorted_by_key(const std::vector<T>& items) {
  std::vector<size_t> order(items.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return key_of(items[a]) < key_of(items[b]);
  });
  return order;
}

using Hosts = std::map<std::pair<std::string, int>, const HostResult*>;

const HostResult& host_named(const Hosts& hosts, const std::string& host,
                             int rank, const std::string& where) {
  const auto it = hosts.find({host, rank});
  if (it == hosts.end())
    bad(where, "host " + host + " rank " + std::to_string(rank) +
                   " is not among the result's hosts");
  return *it->second;
}

// A program, run, copy and directory within what the host's settings say
// it ran.
void within_settings(const HostResult& h, const std::string& program, int run,
                     int copy, const std::string& directory,
                     const std::string& where) {
  const json& dirs = h.settings.contains("directories")
                         ? h.settings["directories"]
                         : json::array({h.settings.value("directory", "")});
  if (!directory.empty() && h.settings.contains("directory") &&
      std::find(dirs.begin(), dirs.end(), directory) == dirs.end())
    bad(path(where, "directory"), "not among the directories of its host",
        directory);
  const json& programs = h.settings["programs"];
  if (std::find(programs.begin(), programs.end(), program) == programs.end())
    bad(path(where, "program"), "not among the programs of its host", program);
  if (run > h.settings["runs"].get<int>())
    bad(path(where, "run"), "more than the runs of its host", run);
  if (copy > h.settings["copies"].get<int>())
    bad(path(where, "copy"), "more than the copies of its host", copy);
}

// Every sample belongs to a host of the result and to exactly one round,
// every round counts its samples, and no sample is there twice.
void check_consistent(const Result& r) {
  Hosts hosts;
  for (size_t i = 0; i < r.hosts.size(); i++)
    if (!hosts
             .emplace(std::make_pair(r.hosts[i].host, r.hosts[i].rank),
                      &r.hosts[i])
             .second)
      bad(path("hosts", i), "host " + r.hosts[i].host + " rank " +
                                std::to_string(r.hosts[i].rank) + " repeated");
  for (size_t i = 0; i < r.samples.size(); i++) {
    const Sample& s = r.samples[i];
    const std::string where = path("samples", i);
    within_settings(host_named(hosts, s.host, s.rank, where), s.program, s.run,
                    s.copy, s.directory, where);
  }
  for (size_t i = 0; i < r.rounds.size(); i++) {
    const Round& x = r.rounds[i];
    const std::string where = path("rounds", i);
    within_settings(host_named(hosts, x.host, x.rank, where), x.program, x.run,
                    1, x.directory, where);
  }
  const std::vector<size_t> samples = sorted_by_key(r.samples);
  const std::vector<size_t> rounds = sorted_by_key(r.rounds);
  size_t k = 0;
  for (size_t j = 0; j < rounds.size(); j++) {
    const Round& x = r.rounds[rounds[j]];
    const std::string where = path("rounds", rounds[j]);
    if (j > 0 && key_of(r.rounds[rounds[j - 1]]) == key_of(x))
      bad(where, "repeated");
    std::set<int> copies;
    for (; k < samples.size() && key_of(r.samples[samples[k]]) < key_of(x); k++)
      bad(path("samples", samples[k]), "no round holds it");
    for (; k < samples.size() && key_of(r.samples[samples[k]]) == key_of(x);
         k++)
      if (!copies.insert(r.samples[samples[k]].copy).second)
        bad(path("samples", samples[k]), "repeated");
    if (static_cast<int>(copies.size()) != x.contributed)
      bad(path(where, "contributed"),
          "not the " + std::to_string(copies.size()) + " samples of the round",
          x.contributed);
  }
  if (k < samples.size()) bad(path("samples", samples[k]), "no round holds it");
}

// The rounds of a result of schema 1, which has none: each run of each
// program that left a sample or a failure, with the copies it set out to
// run and the samples it left.
std::vector<Round> rounds_of(const HostResult& h,
                             const std::vector<Sample>& samples) {
  std::map<std::tuple<std::string, int, std::string>, int> count;
  std::set<std::pair<std::string, int>> runs;
  for (const Sample& s : samples) {
    count[{s.program, s.run, s.phase}]++;
    runs.insert({s.program, s.run});
  }
  for (const Failure& f : h.failures) runs.insert({f.program, f.run});
  const std::string dir = h.settings.value("directory", "");
  std::vector<Round> rounds;
  for (const auto& [program, run] : runs)
    for (const std::string& phase : phases_of(block_of(program))) {
      const auto it = count.find({program, run, phase});
      rounds.push_back({h.host, h.rank, program, phase, run,
                        h.settings["copies"].get<int>(),
                        it == count.end() ? 0 : it->second, dir});
    }
  return rounds;
}

// The parts around the samples, in schema 1: one host, at the top.
void read_v1(const json& doc, Result* r) {
  if (doc.contains("merged") ||
      (doc.contains("host") && doc["host"] == "(total)"))
    bad("merged",
        "a merge of schema filerate-result/1: merge the results it was made "
        "from");
  r->hosts.push_back(host_of(doc, ""));
  r->settings = r->hosts[0].settings;
  // A result of one directory: its samples ran there.
  const std::string dir = r->settings.value("directory", "");
  for (size_t i = 0; i < r->samples.size(); i++) {
    Sample& s = r->samples[i];
    if (s.directory.empty()) s.directory = dir;
    if (s.host != r->hosts[0].host || s.rank != r->hosts[0].rank)
      bad(path("samples", i), "host " + s.host + " rank " +
                                  std::to_string(s.rank) +
                                  " is not the result's own");
  }
  r->rounds = rounds_of(r->hosts[0], r->samples);
}

void read_v2(const json& doc, Result* r) {
  r->settings = object(member(doc, "", "settings"), "settings");
  truth(member(doc, "", "complete"), "complete");
  if (doc.contains("merged")) {
    const json& merged = array(doc["merged"], "merged");
    for (size_t i = 0; i < merged.size(); i++)
      r->merged.push_back(text(merged[i], path("merged", i)));
  }
  const json& hosts = array(member(doc, "", "hosts"), "hosts");
  if (hosts.empty()) bad("hosts", "no host");
  for (size_t i = 0; i < hosts.size(); i++)
    r->hosts.push_back(host_of(hosts[i], path("hosts", i)));
  array(member(doc, "", "rounds"), "rounds");
}

}  // namespace

bool read_result(std::FILE* in, Result* r, std::string* why) {
  *r = Result{};
  try {
    const json doc = json::parse(in, Reader(r));
    object(doc, "(the document)");
    const json& schema = member(doc, "", "schema");
    if (schema != kSchemaV1 && schema != kSchema)
      bad("schema", std::string("not ") + kSchemaV1 + " or " + kSchema, schema);
    array(member(doc, "", "samples"), "samples");
    if (schema == kSchemaV1)
      read_v1(doc, r);
    else
      read_v2(doc, r);
    check_consistent(*r);
  } catch (const Bad& b) {
    *why = b.why;
    return false;
  } catch (const json::exception& e) {
    *why = std::string("not JSON: ") + e.what();
    return false;
  }
  return true;
}

bool read_result(const std::string& path, Result* r) {
  std::FILE* in = std::fopen(path.c_str(), "re");
  if (!in) {
    std::fprintf(stderr, "filerate: %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return false;
  }
  std::string why;
  bool ok = read_result(in, r, &why);
  // A failed read ends the parse too: its reason is the one to tell.
  if (std::ferror(in)) {
    ok = false;
    why = std::strerror(errno);
  }
  std::fclose(in);
  if (!ok)
    std::fprintf(stderr, "filerate: %s: %s\n", path.c_str(), why.c_str());
  return ok;
}

}  // namespace filerate
