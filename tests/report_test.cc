// What the tables and the CSV show: quoting, the advice under a table, and
// the notes of phases not simultaneous or overrun.
#include "report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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

TEST(WindowNotes, SayTotalsNotSimultaneousAndWritesThatMayHaveRunOn) {
  std::vector<Summary> rows(2);
  for (Summary& r : rows) r.program = "filerate-4096", r.phase = "write";
  rows[0].host = "a";
  rows[0].overlap = 1;
  rows[1].overlap = 0.5;
  std::vector<Sample> samples = {
      {"a", 0, "filerate-256", "write", 1, 1, 100, ""}};
  std::vector<std::string> notes = window_notes(rows, samples, 10);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0],
            "filerate-4096 write: the phases ran at once for 50 % of their "
            "length: the total is not simultaneous");

  rows[1].overlap = 0.95;
  samples[0].overrun = 0.5;  // 5 %: not yet said
  EXPECT_TRUE(window_notes(rows, samples, 10).empty());
  samples[0].overrun = 0.8;
  notes = window_notes(rows, samples, 10);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0],
            "filerate-256 write: the phase may have run on up to 8 % past "
            "its length (a bound that includes the syncs before it): its rate "
            "is then overstated by up to that");
}

}  // namespace
}  // namespace filerate
