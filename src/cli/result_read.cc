// Reading results back: every field checked and named when it is wrong, and
// the samples taken one at a time, so that the document is never held whole.
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_set>

#include "lines.h"
#include "program.h"
#include "result.h"
#include "text.h"

namespace filerate {
namespace {

using json = nlohmann::json;

// Why a result is refused: the field and the reason.
struct Bad {
  std::string why;
};
// The reading was told to stop.
struct Stopped {};

std::string path(std::string_view where, const char* key) {
  return where.empty() ? std::string(key) : std::string(where) + "." + key;
}
std::string path(std::string_view where, size_t i) {
  return std::string(where) + "[" + std::to_string(i) + "]";
}

// Where a value is, "samples[3].kbytes_per_sec", spelt out only for a
// message: a million samples must not cost a million such names.
struct At {
  // NOLINTNEXTLINE(google-explicit-constructor): a name is a place
  At(const std::string& where) : base(where) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  At(const char* where) : base(where) {}
  At(std::string_view where, const char* k) : base(where), key(k) {}
  At(std::string_view where, size_t i, const char* k)
      : base(where), index(i), key(k) {}
  std::string str() const {
    const std::string at =
        index == kNone ? std::string(base) : path(base, index);
    return key ? path(at, key) : at;
  }
  static constexpr size_t kNone = static_cast<size_t>(-1);
  std::string_view base;
  size_t index = kNone;
  const char* key = nullptr;
};

// A value as JSON, its strings as they are: the message it goes into is
// made printable once, when it is said.  Stops once past `most` bytes.
// Its depth is the value's, kMaxDepth at most.
// NOLINTNEXTLINE(misc-no-recursion)
void put_shown(const json& v, std::string* out, std::size_t most) {
  if (out->size() > most) return;
  if (v.is_string()) {
    out->append("\"").append(v.get_ref<const std::string&>()).append("\"");
  } else if (v.is_array()) {
    out->append("[");
    for (std::size_t i = 0; i < v.size() && out->size() <= most; i++) {
      if (i > 0) out->append(",");
      put_shown(v[i], out, most);
    }
    out->append("]");
  } else if (v.is_object()) {
    out->append("{");
    for (auto it = v.begin(); it != v.end() && out->size() <= most; ++it) {
      if (it != v.begin()) out->append(",");
      out->append("\"").append(it.key()).append("\":");
      put_shown(*it, out, most);
    }
    out->append("}");
  } else {
    out->append(v.dump());
  }
}

// A value as the messages show it: at most 60 bytes, cut where a
// character begins.
std::string shown(const json& v) {
  constexpr std::size_t kMost = 60;
  std::string text;
  put_shown(v, &text, kMost);
  if (text.size() > kMost)
    text = std::string(first_bytes(text, kMost - 3)) + "...";
  return text;
}

[[noreturn]] void bad(const At& at, const std::string& what) {
  throw Bad{at.str() + ": " + what};
}
[[noreturn]] void bad(const At& at, const std::string& what, const json& v) {
  throw Bad{at.str() + ": " + what + ": " + shown(v)};
}

const json& member(const json& obj, const std::string& where, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) bad({where, key}, "missing");
  return *it;
}

const json& object(const json& v, const At& at) {
  if (!v.is_object()) bad(at, "not an object", v);
  return v;
}

const json& array(const json& v, const At& at) {
  if (!v.is_array()) bad(at, "not an array", v);
  return v;
}

// An integer JSON number from lo to hi; noun names what it counts.
int whole(const json& v, const At& at, const char* noun, int lo, int hi) {
  bool in = false;
  if (v.is_number_unsigned())
    in = v.get<std::uint64_t>() >= static_cast<std::uint64_t>(lo) &&
         v.get<std::uint64_t>() <= static_cast<std::uint64_t>(hi);
  else if (v.is_number_integer())
    in = v.get<std::int64_t>() >= lo && v.get<std::int64_t>() <= hi;
  if (!in)
    bad(at,
        std::string("not ") + noun + " (" + std::to_string(lo) + " to " +
            std::to_string(hi) + ")",
        v);
  return static_cast<int>(v.get<std::int64_t>());
}

std::string text(const json& v, const At& at) {
  if (!v.is_string()) bad(at, "not a string", v);
  return v.get<std::string>();
}

bool truth(const json& v, const At& at) {
  if (!v.is_boolean()) bad(at, "not true or false", v);
  return v.get<bool>();
}

// A host name as identity() makes them: it names files and fills tables.
std::string host_name(const json& v, const At& at) {
  const bool ok =
      v.is_string() && !v.get_ref<const std::string&>().empty() &&
      v.get_ref<const std::string&>().size() <= 255 &&
      std::all_of(v.get_ref<const std::string&>().begin(),
                  v.get_ref<const std::string&>().end(), [](char ch) {
                    const auto c = static_cast<unsigned char>(ch);
                    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
                  });
  if (!ok) bad(at, "not a host name", v);
  return v.get<std::string>();
}

// A program that results may name, with its phases in order.
struct Known {
  std::string name;
  std::vector<std::string> phases;
};

const Known* known_program(const std::string& name) {
  static const std::vector<Known> known = [] {
    std::vector<Known> all;
    for (const ProgramFacts& p : kPrograms)
      all.push_back({"filerate-" + std::to_string(p.block_bytes),
                     phases_of(p.block_bytes)});
    return all;
  }();
  for (const Known& k : known)
    if (k.name == name) return &k;
  return nullptr;
}

std::string program_name(const json& v, const At& at) {
  if (!v.is_string() || !known_program(v.get_ref<const std::string&>()))
    bad(at, "not a program", v);
  return v.get<std::string>();
}

std::string phase_name_of(const json& v, const std::string& program,
                          const At& at) {
  const std::vector<std::string>& phases = known_program(program)->phases;
  if (!v.is_string() ||
      std::find(phases.begin(), phases.end(),
                v.get_ref<const std::string&>()) == phases.end())
    bad(at, "not a phase of " + program, v);
  return v.get<std::string>();
}

double rate(const json& v, const At& at) {
  const double r = v.is_number() ? v.get<double>() : -1;
  if (!(std::isfinite(r) && r >= 0 && r <= kMaxRate && r == std::floor(r)))
    bad(at, "not a rate", v);
  return r;
}

// A directory as a result names it: any string without NUL, as a path may
// hold any other byte (JSON escapes the control characters, and the
// tables and charts show them as \xNN).
std::string directory_name(const json& v, const At& at) {
  if (!v.is_string() ||
      v.get_ref<const std::string&>().find('\0') != std::string::npos)
    bad(at, "not a directory", v);
  return v.get<std::string>();
}

std::string directory_of(const json& j, const std::string& where) {
  return j.contains("directory")
             ? directory_name(j["directory"], {where, "directory"})
             : "";
}

// The fields that an element of samples or rounds may hold, each in a slot
// of its own: reading a million of them builds no object for each.
enum Field {
  kHost,
  kRank,
  kProgram,
  kPhase,
  kRun,
  kCopy,
  kRate,
  kStarted,
  kContributed,
  kDirectory,
  kWindowStart,
  kWindowEnd,
  kOverrun,
  kStopped,
  kSeries,
  kStallStart,
  kStallEnd,
  kFirstHalf,
  kSecondHalf,
  kFields,
  kOther = kFields  // a field the reader does not know, and passes over
};
constexpr const char* kFieldNames[kFields] = {"host",
                                              "rank",
                                              "program",
                                              "phase",
                                              "run",
                                              "copy",
                                              "kbytes_per_sec",
                                              "started",
                                              "contributed",
                                              "directory",
                                              "window_start",
                                              "window_end",
                                              "overrun_seconds",
                                              "stopped",
                                              "series",
                                              "stall_start",
                                              "stall_end",
                                              "first_half_bytes",
                                              "second_half_bytes"};

struct Element {
  std::array<json, kFields> value;
  std::array<bool, kFields> given{};
  const std::string& list;  // "samples" or "rounds"
  size_t index = 0;

  const json& operator()(Field f) const {
    if (!given[f]) bad({list, index, kFieldNames[f]}, "missing");
    return value[f];
  }
  At at(Field f) const { return {list, index, kFieldNames[f]}; }
  // The directory, which a result of one directory may leave out.
  std::string directory() const {
    return given[kDirectory] ? directory_name(value[kDirectory], at(kDirectory))
                             : "";
  }
};

// A time or a length of time in seconds: a finite number, not negative.
double seconds_of(const json& v, const At& at) {
  if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < 0)
    bad(at, "not seconds", v);
  return v.get<double>();
}

// A count of bytes: a whole number, not negative, exact in a double.
double bytes_of(const json& v, const At& at) {
  const double b = v.is_number() ? v.get<double>() : -1;
  if (!(std::isfinite(b) && b >= 0 && b <= kMaxRate && b == std::floor(b)))
    bad(at, "not a number of bytes", v);
  return b;
}

Sample sample_of(const Element& e) {
  Sample s;
  s.host = host_name(e(kHost), e.at(kHost));
  s.rank = whole(e(kRank), e.at(kRank), "a rank", 0, kMaxRank);
  s.program = program_name(e(kProgram), e.at(kProgram));
  s.phase = phase_name_of(e(kPhase), s.program, e.at(kPhase));
  s.run = whole(e(kRun), e.at(kRun), "a run", 1, kMaxRuns);
  s.copy = whole(e(kCopy), e.at(kCopy), "a copy", 1, kMaxCopies);
  s.kbytes_per_sec = rate(e(kRate), e.at(kRate));
  s.directory = e.directory();
  // The window and overrun of a result that measured them: seconds, both
  // ends or neither.
  if (e.given[kWindowStart] || e.given[kWindowEnd]) {
    const double start = seconds_of(e(kWindowStart), e.at(kWindowStart));
    const double end = seconds_of(e(kWindowEnd), e.at(kWindowEnd));
    if (end < start)
      bad(e.at(kWindowEnd), "before the window's start", e(kWindowEnd));
    s.window = Window{start, end};
  }
  if (e.given[kOverrun]) s.overrun = seconds_of(e(kOverrun), e.at(kOverrun));
  // The series is checked here and kept as text: only a chart reads it.
  if (e.given[kSeries]) {
    const json& v = e(kSeries);
    if (!v.is_string() ||
        !read_series(v.get_ref<const std::string&>(), nullptr))
      bad(e.at(kSeries), "not a series", v);
    s.series = v.get<std::string>();
  }
  if (e.given[kStallStart] || e.given[kStallEnd]) {
    const double start = seconds_of(e(kStallStart), e.at(kStallStart));
    const double end = seconds_of(e(kStallEnd), e.at(kStallEnd));
    if (end < start)
      bad(e.at(kStallEnd), "before the stall's start", e(kStallEnd));
    s.stall = Window{start, end};
  }
  if (e.given[kFirstHalf] || e.given[kSecondHalf])
    s.halves = Halves{bytes_of(e(kFirstHalf), e.at(kFirstHalf)),
                      bytes_of(e(kSecondHalf), e.at(kSecondHalf))};
  return s;
}

Round round_of(const Element& e) {
  Round r;
  r.host = host_name(e(kHost), e.at(kHost));
  r.rank = whole(e(kRank), e.at(kRank), "a rank", 0, kMaxRank);
  r.program = program_name(e(kProgram), e.at(kProgram));
  r.phase = phase_name_of(e(kPhase), r.program, e.at(kPhase));
  r.run = whole(e(kRun), e.at(kRun), "a run", 1, kMaxRuns);
  r.started =
      whole(e(kStarted), e.at(kStarted), "a number of copies", 1, kMaxCopies);
  r.contributed = whole(e(kContributed), e.at(kContributed),
                        "a number of copies started", 0, r.started);
  r.directory = e.directory();
  r.stopped = e.given[kStopped] && truth(e(kStopped), e.at(kStopped));
  return r;
}

// The settings of a run: what every sample of its host is checked against.
Settings run_settings(const json& v, const std::string& where) {
  object(v, where);
  Settings s;
  s.seconds = whole(member(v, where, "seconds"), {where, "seconds"},
                    "a duration", 1, MAX_SECONDS);
  s.runs = whole(member(v, where, "runs"), {where, "runs"}, "a number of runs",
                 1, kMaxRuns);
  s.copies = whole(member(v, where, "copies"), {where, "copies"},
                   "a number of copies", 1, kMaxCopies);
  if (v.contains("interval_ms"))
    s.interval = whole(v["interval_ms"], {where, "interval_ms"},
                       "an interval in milliseconds", 0, kMaxInterval);
  const std::string at = path(where, "programs");
  const json& programs = array(member(v, where, "programs"), at);
  if (programs.empty()) bad(at, "no program");
  std::set<std::string> seen;
  for (size_t i = 0; i < programs.size(); i++) {
    s.programs.push_back(program_name(programs[i], path(at, i)));
    if (!seen.insert(s.programs.back()).second)
      bad(path(at, i), "repeated", programs[i]);
  }
  if (v.contains("directory")) s.directories.push_back(directory_of(v, where));
  if (v.contains("directories")) {
    const std::string dirs = path(where, "directories");
    s.directories.clear();
    for (size_t i = 0; i < array(v["directories"], dirs).size(); i++)
      s.directories.push_back(
          directory_name(v["directories"][i], path(dirs, i)));
  }
  return s;
}

Failure failure_of(const json& j, const std::string& where) {
  object(j, where);
  Failure f;
  f.program = program_name(member(j, where, "program"), {where, "program"});
  f.run = whole(member(j, where, "run"), {where, "run"}, "a run", 1, kMaxRuns);
  f.copy =
      whole(member(j, where, "copy"), {where, "copy"}, "a copy", 1, kMaxCopies);
  if (j.contains("phase"))
    f.phase = phase_name_of(j["phase"], f.program, {where, "phase"});
  f.message = text(member(j, where, "message"), {where, "message"});
  f.directory = directory_of(j, where);
  return f;
}

// The parts of a host's result; in schema 1 they are the document's own.
HostResult host_of(json& j, const std::string& where) {
  object(j, where);
  HostResult h;
  h.host = host_name(member(j, where, "host"), {where, "host"});
  h.rank =
      whole(member(j, where, "rank"), {where, "rank"}, "a rank", 0, kMaxRank);
  h.asked = run_settings(member(j, where, "settings"), path(where, "settings"));
  h.settings = j["settings"];
  object(member(j, where, "environment"), {where, "environment"});
  h.environment = std::move(j["environment"]);
  h.complete = truth(member(j, where, "complete"), {where, "complete"});
  const std::string warnings_at = path(where, "warnings");
  const json& warnings = array(member(j, where, "warnings"), warnings_at);
  for (size_t i = 0; i < warnings.size(); i++)
    h.warnings.push_back(text(warnings[i], path(warnings_at, i)));
  const std::string failures_at = path(where, "failures");
  const json& failures = array(member(j, where, "failures"), failures_at);
  for (size_t i = 0; i < failures.size(); i++)
    h.failures.push_back(failure_of(failures[i], path(failures_at, i)));
  if (j.contains("clock_offset_seconds")) {
    const json& offset = j["clock_offset_seconds"];
    if (!offset.is_number() || !std::isfinite(offset.get<double>()))
      bad({where, "clock_offset_seconds"}, "not seconds", offset);
    h.clock = ClockOffset{offset.get<double>(),
                          j.contains("clock_round_trip_seconds")
                              ? seconds_of(j["clock_round_trip_seconds"],
                                           {where, "clock_round_trip_seconds"})
                              : 0};
  }
  return h;
}

// The parser's events made into the document, except for the elements of
// the long arrays: those of samples and rounds are checked and taken out
// one by one, field by field.  The summaries (results, totals), which
// follow from the samples, and the members the reader does not know are
// passed over unbuilt.  The rest is small and built whole.  No container
// may open deeper than kMaxDepth, and no object may name a key twice.
class Reader : public nlohmann::json_sax<json> {
 public:
  Reader(Result* r, const std::function<bool()>& go_on)
      : r_(r), go_on_(go_on) {}
  json& document() { return root_; }

  bool null() override { return value(nullptr); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t v) override { return value(v); }
  bool number_unsigned(number_unsigned_t v) override { return value(v); }
  bool number_float(number_float_t v, const string_t&) override {
    return value(v);
  }
  bool string(string_t& v) override { return value(std::move(v)); }
  bool binary(binary_t& v) override { return value(json::binary(v)); }
  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override;
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& e) override {
    throw Bad{std::string("not JSON: ") + e.what()};
  }

 private:
  // How the values in a container are taken.
  enum class Mode {
    build,    // into the document
    list,     // the array of samples or rounds: each element read apart
    element,  // an element of samples or rounds: field by field
    skip,     // passed over
  };
  struct Level {
    Level(Mode m, bool a, json* b) : mode(m), array(a), built(b) {}
    Mode mode;
    bool array;
    json* built;       // Mode::build: the container
    size_t count = 0;  // values so far (an array)
    std::string key;   // the key of the value to come (an object)
    std::unordered_set<std::string> keys;  // so far (an object but an element)
  };

  std::string where(size_t levels) const;
  Mode mode_inside(bool array) const;
  bool value(json v);
  bool open(bool array);
  bool close();
  void done();
  void end_element();
  void look_now_and_then();

  Result* r_;
  const std::function<bool()>& go_on_;
  json root_;
  std::vector<Level> levels_;  // the open containers, outermost first
  bool samples_ = false;       // the list being read is samples, not rounds
  Field field_ = kOther;       // the element's field to come
  std::unordered_set<std::string> other_keys_;  // the element's unknown fields
  std::string list_name_;                       // "samples" or "rounds"
  unsigned long events_ = 0;                    // keys and values so far
  Element element_{{}, {}, list_name_, 0};
};

// The top-level members read; the others are passed over.
bool known_member(const std::string& key) {
  static const std::set<std::string> known = {"schema",
                                              "complete",
                                              "settings",
                                              "merged",
                                              "hosts",
                                              "samples",
                                              "rounds",
                                              "host",
                                              "rank",
                                              "environment",
                                              "warnings",
                                              "failures",
                                              "clock_offset_seconds",
                                              "clock_round_trip_seconds"};
  return known.count(key) > 0;
}

// The place of the value to come, down to at most the given number of
// levels: "hosts[2].environment".
std::string Reader::where(size_t levels) const {
  std::string at;
  for (size_t i = 0; i < levels_.size() && i < levels; i++)
    at = levels_[i].array ? path(at, levels_[i].count)
                          : path(at, levels_[i].key.c_str());
  return at.empty() ? "(the document)" : at;
}

Reader::Mode Reader::mode_inside(bool array) const {
  const Level& up = levels_.back();
  switch (up.mode) {
    case Mode::element:
    case Mode::skip:
      return Mode::skip;
    case Mode::list:
      if (array) bad(where(2), "not an object", json::array());
      return Mode::element;
    case Mode::build:
      break;
  }
  if (levels_.size() > 1) return Mode::build;
  if (!known_member(up.key)) return Mode::skip;
  const bool list = up.key == "samples" || up.key == "rounds";
  return list && array ? Mode::list : Mode::build;
}

bool Reader::key(string_t& k) {
  look_now_and_then();
  Level& at = levels_.back();
  if (at.mode == Mode::element) {
    field_ = kOther;
    for (int f = 0; f < kFields; f++)
      if (k == kFieldNames[f]) field_ = static_cast<Field>(f);
    const bool again = field_ == kOther ? !other_keys_.insert(k).second
                                        : element_.given[field_];
    at.key = k;
    if (again) bad(where(3), "repeated");
    return true;
  }
  at.key = k;
  if (!at.keys.insert(k).second) bad(where(levels_.size()), "repeated");
  return true;
}

bool Reader::value(json v) {
  look_now_and_then();
  if (levels_.empty()) {
    root_ = std::move(v);
    return true;
  }
  Level& at = levels_.back();
  switch (at.mode) {
    case Mode::list:
      bad(where(2), "not an object", v);
    case Mode::element:
      if (field_ != kOther) {
        element_.value[field_] = std::move(v);
        element_.given[field_] = true;
      }
      break;
    case Mode::build:
      if (at.array)
        at.built->push_back(std::move(v));
      else
        (*at.built)[at.key] = std::move(v);
      break;
    case Mode::skip:
      break;
  }
  done();
  return true;
}

bool Reader::open(bool array) {
  if (levels_.size() >= kMaxDepth)
    bad(where(3),
        "nested deeper than " + std::to_string(kMaxDepth) + " levels");
  const json empty = array ? json::array() : json::object();
  if (levels_.empty()) {
    root_ = empty;
    levels_.emplace_back(Mode::build, array, &root_);
    return true;
  }
  const Mode mode = mode_inside(array);
  Level& up = levels_.back();
  json* built = nullptr;
  if (mode == Mode::build) {
    if (up.array) {
      up.built->push_back(empty);
      built = &up.built->back();
    } else {
      built = &((*up.built)[up.key] = empty);
    }
  }
  if (mode == Mode::list) {
    // Empty in the document, which says only that it is an array.
    (*up.built)[up.key] = json::array();
    samples_ = up.key == "samples";
    list_name_ = up.key;
  }
  if (mode == Mode::element) {
    element_.index = up.count;
    element_.given.fill(false);
    other_keys_.clear();
  }
  if (up.mode == Mode::element && field_ != kOther) {
    // A field that should be a number or a string and is not: kept to be
    // shown as refused.
    element_.value[field_] = empty;
    element_.given[field_] = true;
  }
  levels_.emplace_back(mode, array, built);
  return true;
}

bool Reader::close() {
  const Mode mode = levels_.back().mode;
  levels_.pop_back();
  if (mode == Mode::element) end_element();
  if (!levels_.empty()) done();
  return true;
}

// A value of the innermost container is complete.
void Reader::done() {
  Level& at = levels_.back();
  if (at.array) at.count++;
}

void Reader::end_element() {
  if (samples_)
    r_->samples.push_back(sample_of(element_));
  else
    r_->rounds.push_back(round_of(element_));
}

// A long read looks now and then whether it is to stop, however its
// document is made: many elements or many members of one.
void Reader::look_now_and_then() {
  if (++events_ % 4096 == 0 && go_on_ && !go_on_()) throw Stopped{};
}

template <typename T>
std::vector<size_t> sorted_by_key(const std::vector<T>& items) {
  std::vector<size_t> order(items.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return round_key(items[a]) < round_key(items[b]);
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
  // A host whose settings name no directory may have run anywhere.
  if (!directory.empty() && !h.asked.directories.empty() &&
      !h.asked.ran_in(directory))
    bad(path(where, "directory"), "not among the directories of its host",
        directory);
  if (!h.asked.ran(program))
    bad(path(where, "program"), "not among the programs of its host", program);
  if (run > h.asked.runs)
    bad(path(where, "run"), "more than the runs of its host", run);
  if (copy > h.asked.copies)
    bad(path(where, "copy"), "more than the copies of its host", copy);
}

// The directory of a sample or round that names none: its host's, when
// the host ran in one.
std::string only_directory(const HostResult& h, const std::string& where) {
  const std::vector<std::string>& dirs = h.asked.directories;
  if (dirs.empty()) return "";
  if (dirs.size() != 1)
    bad(path(where, "directory"), "missing, and its host ran in " +
                                      std::to_string(dirs.size()) +
                                      " directories");
  return dirs[0];
}

// Every sample belongs to a host of the result and to exactly one round,
// every round counts its samples and started the copies of its host, and
// no sample is there twice.
void check_consistent(Result& r) {
  Hosts hosts;
  for (size_t i = 0; i < r.hosts.size(); i++)
    if (!hosts
             .emplace(std::make_pair(r.hosts[i].host, r.hosts[i].rank),
                      &r.hosts[i])
             .second)
      bad(path("hosts", i), "host " + r.hosts[i].host + " rank " +
                                std::to_string(r.hosts[i].rank) + " repeated");
  for (size_t i = 0; i < r.samples.size(); i++) {
    Sample& s = r.samples[i];
    const std::string where = path("samples", i);
    const HostResult& h = host_named(hosts, s.host, s.rank, where);
    if (s.directory.empty()) s.directory = only_directory(h, where);
    within_settings(h, s.program, s.run, s.copy, s.directory, where);
  }
  for (size_t i = 0; i < r.rounds.size(); i++) {
    Round& x = r.rounds[i];
    const std::string where = path("rounds", i);
    const HostResult& h = host_named(hosts, x.host, x.rank, where);
    if (x.directory.empty()) x.directory = only_directory(h, where);
    within_settings(h, x.program, x.run, 1, x.directory, where);
    // Fewer copies started would let the rate of some pass for all.
    if (x.started != h.asked.copies)
      bad(path(where, "started"), "not the copies of its host", x.started);
  }
  const std::vector<size_t> samples = sorted_by_key(r.samples);
  const std::vector<size_t> rounds = sorted_by_key(r.rounds);
  size_t k = 0;
  for (size_t j = 0; j < rounds.size(); j++) {
    const Round& x = r.rounds[rounds[j]];
    const std::string where = path("rounds", rounds[j]);
    if (j > 0 && round_key(r.rounds[rounds[j - 1]]) == round_key(x))
      bad(where, "repeated");
    std::set<int> copies;
    for (;
         k < samples.size() && round_key(r.samples[samples[k]]) < round_key(x);
         k++)
      bad(path("samples", samples[k]), "no round holds it");
    for (;
         k < samples.size() && round_key(r.samples[samples[k]]) == round_key(x);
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
    for (const std::string& phase : known_program(program)->phases) {
      const auto it = count.find({program, run, phase});
      rounds.push_back({h.host, h.rank, program, phase, run, h.asked.copies,
                        it == count.end() ? 0 : it->second, dir});
    }
  return rounds;
}

// The parts around the samples, in schema 1: one host, at the top.
void read_v1(json& doc, Result* r) {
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

// A name as a result of schema 4 stores it, made the name again.
std::string from_stored(const std::string& stored, const At& at) {
  std::string name;
  if (!name_from_stored(stored, &name))
    bad(at, "not a name in its stored form", stored);
  return name;
}

// Every string of v, at where, made the name it stores: the parts of a
// result of schema 4 that are built whole.
// NOLINTNEXTLINE(misc-no-recursion)
void names_from_stored(json& v, const std::string& where) {
  if (v.is_string()) {
    v = from_stored(v.get_ref<const std::string&>(), where);
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); i++)
      names_from_stored(v[i], path(where, i));
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      names_from_stored(*it, path(where, it.key().c_str()));
  }
}

// The names of the samples and rounds of a result of schema 4 (the only
// strings of theirs that may hold an escape; the others are checked as
// they are).
void read_stored_names(json& doc, Result* r) {
  for (const char* key : {"settings", "merged", "hosts"})
    if (doc.contains(key)) names_from_stored(doc[key], key);
  for (size_t i = 0; i < r->samples.size(); i++)
    r->samples[i].directory =
        from_stored(r->samples[i].directory, {"samples", i, "directory"});
  for (size_t i = 0; i < r->rounds.size(); i++)
    r->rounds[i].directory =
        from_stored(r->rounds[i].directory, {"rounds", i, "directory"});
}

void read_v2(json& doc, Result* r) {
  r->settings = object(member(doc, "", "settings"), "settings");
  truth(member(doc, "", "complete"), "complete");
  if (doc.contains("merged")) {
    const json& merged = array(doc["merged"], "merged");
    for (size_t i = 0; i < merged.size(); i++)
      r->merged.push_back(text(merged[i], path("merged", i)));
  }
  array(member(doc, "", "hosts"), "hosts");
  json& hosts = doc["hosts"];
  if (hosts.empty()) bad("hosts", "no host");
  for (size_t i = 0; i < hosts.size(); i++)
    r->hosts.push_back(host_of(hosts[i], path("hosts", i)));
  array(member(doc, "", "rounds"), "rounds");
}

}  // namespace

bool read_result(std::FILE* in, Result* r, std::string* why,
                 const std::function<bool()>& go_on) {
  *r = Result{};
  try {
    Reader reader(r, go_on);
    json::sax_parse(in, &reader);
    json& doc = reader.document();
    object(doc, "(the document)");
    const json& schema = member(doc, "", "schema");
    if (schema != kSchemaV1 && schema != kSchemaV2 && schema != kSchemaV3 &&
        schema != kSchema)
      bad("schema",
          std::string("not ") + kSchemaV1 + ", " + kSchemaV2 + ", " +
              kSchemaV3 + " or " + kSchema,
          schema);
    array(member(doc, "", "samples"), "samples");
    r->schema = schema.get<std::string>();
    if (schema == kSchema) read_stored_names(doc, r);
    if (schema == kSchemaV1)
      read_v1(doc, r);
    else
      read_v2(doc, r);
    check_consistent(*r);
  } catch (const Bad& b) {
    *why = b.why;
    return false;
  } catch (const Stopped&) {
    *why = "stopped";
    return false;
  } catch (const json::exception& e) {
    *why = std::string("not JSON: ") + e.what();
    return false;
  }
  return true;
}

bool read_result(const std::string& path, Result* r,
                 const std::function<bool()>& go_on) {
  std::FILE* in = std::fopen(path.c_str(), "re");
  if (!in) {
    std::fprintf(stderr, "filerate: %s: %s\n", printable(path).c_str(),
                 std::strerror(errno));
    return false;
  }
  std::string why;
  bool ok = read_result(in, r, &why, go_on);
  // A failed read ends the parse too: its reason is the one to tell.
  if (std::ferror(in)) {
    ok = false;
    why = std::strerror(errno);
  }
  std::fclose(in);
  // Stopped, it has nothing to say: the caller tells why it stops.
  if (!ok && !(go_on && !go_on()))
    std::fprintf(stderr, "filerate: %s: %s\n", printable(path).c_str(),
                 printable(why).c_str());
  return ok;
}

}  // namespace filerate
