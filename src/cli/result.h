// The data of a result: the hosts that ran, one sample per rate a program
// printed, the rounds that say how many copies each rate stands beside,
// the summaries, and how all of it is written to and read from JSON.
#ifndef FILERATE_CLI_RESULT_H_
#define FILERATE_CLI_RESULT_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "timeline.h"
#include "windows.h"

namespace filerate {

// The schema of the results written now, and the older ones still read.
// A run, a merge of many and a coordinated run all write one shape.  In
// schema 4 every string holds its stored form (stored_name in text.h),
// so that a name of any bytes is kept; the older ones hold text as it is.
inline constexpr const char* kSchema = "filerate-result/4";
inline constexpr const char* kSchemaV3 = "filerate-result/3";
inline constexpr const char* kSchemaV2 = "filerate-result/2";
inline constexpr const char* kSchemaV1 = "filerate-result/1";

// Limits of what a result holds; the command line keeps to them as well.
inline constexpr int kMaxRuns = 10000;
inline constexpr int kMaxCopies = 1024;
inline constexpr int kMaxRank = (1 << 30) - 1;
// The highest rate a result holds is kMaxRate (lines.h), the highest that
// the programs' lines are taken with.
// The deepest that the containers of a result may nest: far more than a
// result holds, and few enough that no copy or dump of a value runs out
// of stack.
inline constexpr size_t kMaxDepth = 64;

// What a host was asked to run, read once from its settings, which the
// reader checks and a run makes.
struct Settings {
  int seconds = 0;
  int runs = 0;
  int copies = 0;
  std::vector<std::string> programs;
  // Where it ran, in the order given: "directories", else "directory";
  // empty when the settings name none.
  std::vector<std::string> directories;
  int interval = 0;  // ms between readings of the counters; 0 for none

  bool ran(const std::string& program) const;
  // Whether it ran in dir: one of its directories, or "" (not said) when
  // it names none.
  bool ran_in(const std::string& dir) const;
};

// The settings as a result records them.
nlohmann::json settings_json(const Settings& s);

// One rate that one copy of a program printed in one run.
struct Sample {
  std::string host;
  int rank = 0;
  std::string program;        // "filerate-256"
  std::string phase;          // "write", "read", "copy"
  int run = 0;                // from 1
  int copy = 0;               // from 1
  double kbytes_per_sec = 0;  // a whole number from 0 to kMaxRate
  std::string directory;      // where it ran
  // When the phase ran, in seconds since the epoch on the clock of the
  // run's first rank; absent where the result does not say.
  std::optional<Window> window = std::nullopt;
  // Write phase: seconds it may have run past its nominal length.
  std::optional<double> overrun = std::nullopt;
  // The bytes it moved over time, as series_text writes them; "" where
  // its counters were not sampled.  Kept as text, read where it is used.
  std::string series{};
  // Judged from its series as sampled, before any thinning: the longest
  // stall, in seconds since the window's start, and the bytes of each
  // half of the window; absent where not sampled.
  std::optional<Window> stall = std::nullopt;
  std::optional<Halves> halves = std::nullopt;
};

// One phase of one round (a program's run on one host, all its copies at
// once): how many copies it started and how many printed the phase's rate.
// A rate of a round in which a copy failed ran beside fewer copies than
// planned, so it must not pass for the aggregate of all of them.
struct Round {
  std::string host;
  int rank = 0;
  std::string program;
  std::string phase;
  int run = 0;
  int started = 0;      // copies the round set out to run
  int contributed = 0;  // copies that printed this phase's rate
  std::string directory;
  // A stop signal ended the round before its copies did: the rates it
  // printed stand, but not for a run that went to its end.
  bool stopped = false;
};

// The phase of a host's round: what a Round counts, and the round that a
// Sample belongs to.  A field left empty stands for all: host "" (and rank
// 0) for every host and rank, run 0 for every run.  It views the strings
// of what it was made of, which must outlive it.
struct RoundKey {
  int run = 0;
  int rank = 0;
  std::string_view host, directory, program, phase;

  RoundKey every_host() const {
    return {run, 0, {}, directory, program, phase};
  }
  RoundKey every_run() const {
    return {0, rank, host, directory, program, phase};
  }
  auto operator<=>(const RoundKey&) const = default;
};
RoundKey round_key(const Sample& s);
RoundKey round_key(const Round& r);

// A copy that failed, and why; phase is the first phase it printed no rate
// for, or "" when it failed after printing them all or never started.
struct Failure {
  std::string program;
  int run = 0;
  int copy = 0;
  std::string phase;
  std::string message;
  std::string directory;
};

// What one host (and rank) ran, on what, and whether all of it finished.
// Its implicit moves are noexcept; the check follows nlohmann::json's into
// a test of its invariant that cannot throw there.
struct HostResult {  // NOLINT(bugprone-exception-escape)
  std::string host;
  int rank = 0;
  nlohmann::json settings;     // seconds, runs, copies, programs, directory
  Settings asked;              // the same, typed
  nlohmann::json environment;  // see environment() in env.h
  bool complete = false;       // every round ran and no copy failed
  std::vector<Failure> failures;
  std::vector<std::string> warnings;
  // Its clock's offset to the first rank's, where a coordinated run
  // measured it.
  std::optional<ClockOffset> clock = std::nullopt;
};

// A result: of one run (one host), or of a merge (every host it read).
struct Result {
  std::string schema = kSchema;  // of the document it was read from
  nlohmann::json settings = nlohmann::json::object();  // common to all hosts
  std::vector<std::string> differing;  // settings that differ between hosts
  std::vector<std::string> merged;     // the files a merge read, else empty
  std::vector<HostResult> hosts;
  std::vector<Sample> samples;
  std::vector<Round> rounds;
  // Members written after the summaries, in order (the comparisons of a
  // run's directories); an array is written an element to a line.
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
};

// One program and phase, over all its copies and runs (of one host, or of
// all hosts for the totals of a merge).
struct Summary {
  std::string host;  // empty for totals
  int rank = 0;
  // Where it ran; of totals, the first host's path at the position of the
  // directories that the row sums (see directories).
  std::string directory;
  std::string program;
  std::string phase;
  int copies = 0;                       // copies that printed a rate
  int runs = 0;                         // runs with a rate
  double median = 0, min = 0, max = 0;  // of the per-copy rates
  // The copies' rates summed per complete run, then the median; nothing
  // when no run was complete.  Of totals, the median over the runs
  // complete on every host of each run's rates summed over all hosts and
  // copies.
  double aggregate = 0;
  double cv = 0;          // run_spread of the aggregate's run totals
  bool unsteady = false;  // cv above kUnsteady
  int complete_runs = 0;  // runs in which every copy printed its rate
  // Of totals, the runs left out only because a host that ran the phase
  // did not run them: no copy failed in them.
  int unrun_runs = 0;
  // Of the copies' windows in each run, the median over the runs; absent
  // without windows.
  std::optional<double> overlap = std::nullopt;
  std::optional<double> coordinated = std::nullopt;  // KiB/s of the span
  // The lowest and the highest of the aggregate's sums, which the charts
  // draw as whiskers.
  double aggregate_low = 0, aggregate_high = 0;
  // Of totals, every host's path at the position, when they differ.
  std::vector<std::string> directories = {};
  // The name of its directory's position, which the rows of every host
  // there share (the total's directory).
  std::string group = {};
};

// True when every host of r completed.
bool result_complete(const Result& r);

// A recorded value for people: a string as it is, "?" for null, anything
// else as JSON.
std::string value_text(const nlohmann::json& v);

// The file systems that an environment records: each directory's of a run
// in several, else the one.
std::vector<nlohmann::json> filesystems_of(const nlohmann::json& environment);

// v with every string in its stored form (stored_name in text.h), as the
// JSON of kSchema holds them: the parts not written a line at a time
// (settings, hosts, the comparisons) may hold a name anywhere, a
// directory, a file system's, a failure's message.
template <typename Json>
Json stored_strings(const Json& v);

// Where a result's text goes: a stream that remembers why its first
// failed write failed, so that the reason can be told once at the end.
class Sink {
 public:
  explicit Sink(std::FILE* file) : file_(file) {}
  void put(std::string_view text);
  int error() const { return error_; }  // an errno value, or 0

 private:
  std::FILE* file_;
  int error_ = 0;
};

// Writes r as JSON of kSchema, with its per-host summaries and totals:
// small parts indented, one line per sample, round and summary.
void put_result(Sink& out, const Result& r, const std::vector<Summary>& results,
                const std::vector<Summary>& totals);

// Reads a result of either schema, checking every field; false with *why
// set to the field and the reason ("samples[3].kbytes_per_sec: not a rate:
// -5").  A result of schema 1 becomes one host, its rounds taken from the
// samples and the copies it set out to run.  Summaries, and members it
// does not know, are passed over: the summaries follow from the samples.
// The samples are read one at a time, so that the document is never held
// whole; go_on, when given, is asked now and then, and the reading stops
// when it says false.
bool read_result(std::FILE* in, Result* r, std::string* why,
                 const std::function<bool()>& go_on = {});

// Reads the result file at path; false after saying why, naming the file
// (or, stopped by go_on, saying nothing).
bool read_result(const std::string& path, Result* r,
                 const std::function<bool()>& go_on = {});

nlohmann::ordered_json sample_json(const Sample& s);
nlohmann::ordered_json round_json(const Round& r);
nlohmann::ordered_json summary_json(const Summary& s);

// A rate as JSON: a whole number as an integer, anything else as it is.
nlohmann::ordered_json rate_json(double v);

}  // namespace filerate

#endif  // FILERATE_CLI_RESULT_H_
