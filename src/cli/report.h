// The companion's outputs for people and spreadsheets: the summary table
// with the notes under it, the failures, and one CSV row per sample.
#ifndef FILERATE_CLI_REPORT_H_
#define FILERATE_CLI_REPORT_H_

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "result.h"

namespace filerate {

// The table of summaries; a row is marked "!" when its runs spread too
// much, and the advice under the table says what to do about it, and "*"
// when a copy failed in some of its runs or a stop cut one short, also
// explained under the table.
// An aggregate with no complete run shows as "-".  The rows of several
// directories come in a section for each; by_directory heads them so even
// when they are all of one, as the others gave none.
inline constexpr const char* kQuieterMachine =
    "repeat them on a quieter machine";
void print_table(std::FILE* out, const std::vector<Summary>& rows,
                 bool with_host, const std::string& advice = kQuieterMachine,
                 bool by_directory = false);

// The copies of every host that failed, a line each (the first few of
// them all, then how many more); in_dirs when the run had several
// directories, with_host when it had several hosts, to say which.
void print_failures(std::FILE* out, const std::vector<HostResult>& hosts,
                    bool in_dirs, bool with_host);

// The notes under a table: totals that were not simultaneous, and write
// phases that may have run on long enough to overstate their rate.
std::vector<std::string> window_notes(const std::vector<Summary>& rows,
                                      const std::vector<Sample>& samples,
                                      int seconds);

// Phases that did not run steadily, as their series say: each copy that
// stalled, with the moments (the first few, then how many more), and each
// row of the totals whose copies together moved more than kHalves more
// or less in the second half of the phase than in the first, in every
// run that saw all of them through, by more than the readings' steps
// around the start, the middle and the end can explain (see Halves).  with_host and in_dirs say where a
// copy ran when the table has many hosts or directories.
inline constexpr double kHalves = 0.10;
std::vector<std::string> steadiness_notes(const std::vector<Summary>& rows,
                                          const std::vector<Sample>& samples,
                                          bool with_host, bool in_dirs);

// Hosts of a result that ran a program for different numbers of runs,
// for each such program: how many each ran, and the runs every host ran,
// which alone the totals take.
std::vector<std::string> run_count_notes(const Result& result);

// The notes under a table, a line each marked "~".
void print_notes(std::FILE* out, const std::vector<std::string>& notes);

std::string to_csv(const std::vector<Sample>& samples);

// The series of the samples in long form, a row per reading: the
// sample's host, rank, program, phase, run, copy and directory, then the
// seconds since the start of its window and the bytes moved by then.
void put_timeline_csv(Sink& out, const std::vector<Sample>& samples);

// A CSV field: in double quotes, its own doubled, when it holds a comma, a
// double quote or a line break; as it is otherwise.  The lines it goes
// into end in LF alone.
std::string csv_field(const std::string& s);

}  // namespace filerate

#endif  // FILERATE_CLI_REPORT_H_
