// What the tables and the CSV show: quoting, the advice under a table, and
// the notes of phases not simultaneous or overrun.
#include "report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace filerate {
namespace {

// Quoted only where a comma, a double quote, a CR or an LF needs it; every
// line ends in LF alone.
TEST(Csv, QuotesOnlyTheFieldsThatNeedItAndEndsLinesInLf) {
  const std::vector<Sample> s = {
      {"plain", 0, "filerate-256", "write", 1, 1, 5, "/d"},
      {"a,b", 1, "x\"y", "line\nbreak", 2, 3, 6.5, "/my, \"dir\""},
      {"cr\r", 2, "filerate-256", "read", 1, 1, 7, "/d e"}};
  EXPECT_EQ(
      to_csv(s),
      "host,rank,program,phase,run,copy,kbytes_per_sec,directory\n"
      "plain,0,filerate-256,write,1,1,5,/d\n"
      "\"a,b\",1,\"x\"\"y\",\"line\nbreak\",2,3,6.5,\"/my, \"\"dir\"\"\"\n"
      "\"cr\r\",2,filerate-256,read,1,1,7,/d e\n");
}

TEST(Table, AdviceForRunsThatSpread) {
  const Summary row{"", 0,   "",  "filerate-256", "write", 2, 3, 10, 5, 20,
                    30, 0.3, true};
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  print_table(out, {row}, false,
              "32 copies shared 8 usable CPUs: run at most 8 copies");
  std::fclose(out);
  const std::string table(text, size);
  std::free(text);
  EXPECT_NE(table.find("\n! the runs spread more than 10 %: 32 copies shared "
                       "8 usable CPUs: run at most 8 copies\n"),
            std::string::npos)
      << table;
}

std::string table_of(const std::vector<Summary>& rows) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  print_table(out, rows, false, "");
  std::fclose(out);
  std::string table(text, size);
  std::free(text);
  return table;
}

// The coordinated rate and the overlap only where copies ran at once.
TEST(Table, CoordinatedAndOverlapOnlyWhereCopiesRanAtOnce) {
  Summary row{"", 0, "", "filerate-256", "write", 1, 3, 10, 5, 20, 10, 0};
  row.complete_runs = 3;
  row.coordinated = 10;
  row.overlap = 1;
  const std::string one = table_of({row});
  EXPECT_EQ(one.find("coordinated"), std::string::npos) << one;
  EXPECT_EQ(one.find("1.000"), std::string::npos) << one;
  EXPECT_NE(one.find("aggregate KiB/s  spread\n"), std::string::npos) << one;
  row.copies = 2;
  row.coordinated = 19;
  const std::string two = table_of({row});
  EXPECT_NE(two.find("aggregate KiB/s coordinated KiB/s overlap  spread\n"),
            std::string::npos)
      << two;
  EXPECT_NE(two.find(" 19   1.000 "), std::string::npos) << two;
}

// A spread is a figure only over two runs or more: that of one run would
// read as perfectly steady runs.
TEST(Table, NoSpreadOfASingleRun) {
  Summary row{"", 0, "", "filerate-256", "write", 1, 1, 10, 5, 20, 40, 0};
  row.complete_runs = 1;
  EXPECT_NE(table_of({row}).find(" 40       -\n"), std::string::npos)
      << table_of({row});
  row.runs = row.complete_runs = 2;
  row.cv = 0.125;
  row.unsteady = true;
  EXPECT_NE(table_of({row}).find(" 40   12.5% !\n"), std::string::npos)
      << table_of({row});
  // Of two runs, one left out: the spread of the one left is none either.
  row.complete_runs = 1;
  row.cv = 0;
  row.unsteady = false;
  EXPECT_NE(table_of({row}).find(" 40       - *\n"), std::string::npos)
      << table_of({row});
}

TEST(WindowNotes, SayTotalsNotSimultaneousAndWritesThatMayHaveRunOn) {
  std::vector<Summary> rows(2);
  for (Summary& r : rows) r.program = "filerate-4096", r.phase = "write";
  rows[0].host = "a";
  rows[0].overlap = 1;
  rows[1].overlap = 0.5;
  std::vector<Sample> samples = {
      {"a", 0, "filerate-256", "write", 1, 1, 100000, ""}};
  std::vector<std::string> notes = window_notes(rows, samples, 10);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0],
            "filerate-4096 write: the phases ran at once for 50 % of their "
            "length: the total is not simultaneous");

  // The run-on is one pass (512,000 bytes for filerate-256, 8,192,000 for
  // filerate-4096) at the printed rate, no longer than the time bound.
  rows[1].overlap = 0.95;
  struct Case {
    const char* program;
    double rate;
    std::optional<double> bound;
    const char* share;  // nullptr: no note
  };
  const Case cases[] = {
      {"filerate-256", 169000, 0.5, nullptr},  // the quick start: 3 ms
      {"filerate-4096", 1900000, 3.0, nullptr},
      {"filerate-256", 100, 0.5, nullptr},  // 5 s a pass, but 5 % bound
      {"filerate-256", 100, 0.8, "8 %"},
      {"filerate-256", 100, std::nullopt, "50 %"},
      {"filerate-4096", 8000, std::nullopt, "10 %"},
      {"filerate-4096", 8000, 9.0, "10 %"},
  };
  for (const Case& c : cases) {
    samples[0].program = c.program;
    samples[0].kbytes_per_sec = c.rate;
    samples[0].overrun = c.bound;
    notes = window_notes(rows, samples, 10);
    if (!c.share) {
      EXPECT_TRUE(notes.empty()) << c.program << " " << c.rate;
      continue;
    }
    ASSERT_EQ(notes.size(), 1u) << c.program << " " << c.rate;
    EXPECT_EQ(notes[0],
              std::string(c.program) +
                  " write: the phase ran on for up to about " + c.share +
                  " of its length to finish the pass under way when it should "
                  "have stopped (one pass at the rate it measured), and "
                  "counted those blocks too: its rate may be overstated by as "
                  "much; a longer --seconds makes it smaller");
  }
  samples[0].phase = "read";  // only the write phase runs on
  EXPECT_TRUE(window_notes(rows, samples, 10).empty());
}

// Hosts and ranks that ran different numbers of runs, each named so that
// a rank cannot be read as another host's.
TEST(RunCountNotes, NameEachHostOrRankWithTheRunsEveryOneRan) {
  auto rounds = [](std::vector<std::pair<std::string, int>> who,
                   std::vector<int> runs) {
    Result r;
    for (size_t i = 0; i < who.size(); i++)
      for (int run = 1; run <= runs[i]; run++)
        r.rounds.push_back({who[i].first, who[i].second, "filerate-4096",
                            "write", run, 1, 1, "/d"});
    return r;
  };
  const struct {
    Result result;
    std::vector<std::string> notes;
  } cases[] = {
      {rounds({{"a", 0}, {"b", 0}}, {2, 2}), {}},
      {rounds({{"a", 0}, {"b", 0}, {"c", 0}}, {2, 3, 2}),
       {"filerate-4096: host b ran 3 runs, hosts a and c 2: the totals take "
        "only the 2 runs that every host ran (runs 1 and 2)"}},
      {rounds({{"n1", 0}, {"n2", 0}, {"n2", 1}}, {3, 3, 1}),
       {"filerate-4096: hosts n1 rank 0 and n2 rank 0 ran 3 runs, host n2 "
        "rank 1 ran 1: the totals take only the 1 run that every rank ran "
        "(run 1)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_count_notes(c.result), c.notes);
}

}  // namespace
}  // namespace filerate
