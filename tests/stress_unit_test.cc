// Unit tables for what a person sees of a run and for the checks before
// it: durations, the fitted progress line, sizes, mountinfo's escapes, the
// table's advice and the output names of several ranks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "checks.h"
#include "env.h"
#include "program.h"
#include "progress.h"
#include "text.h"

namespace filerate {
namespace {

TEST(DurationText, ClockBelowAnHourHoursBelowADayThenDays) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {{0, "0:00"},           {59.4, "0:59"},
               {59.6, "1:00"},        {228, "3:48"},
               {3599, "59:59"},       {3600, "1:00:00"},
               {75999.9, "21:06:40"}, {86399, "23:59:59"},
               {86400, "1d 0h"},      {273600, "3d 4h"},
               {-5, "0:00"},          {20535312396.0, "237677d 5h"}};
  for (const auto& c : cases)
    EXPECT_EQ(duration_text(c.seconds), c.text) << c.seconds;
}

// Parts go in a fixed order: the elapsed time, the phase, the program with its copies, then the
// time left; after that the run count itself is cut. The full line has 83 characters, too many for
// 80 columns; without the elapsed time it has 69.
TEST(ProgressLine, DropsWhatMattersLeastUntilItFits) {
  const Progress p{3, 1000, 4096, 10, "settling for read", 62, 75999.9, ""};
  const struct {
    std::size_t columns;
    const char* line;
  } cases[] = {
      {120,
       "run 3/1000  filerate-4096 x10  settling for read  1:02 elapsed  "
       "about 21:06:40 left"},
      {80,
       "run 3/1000  filerate-4096 x10  settling for read  about 21:06:40 "
       "left"},
      {60, "run 3/1000  filerate-4096 x10  about 21:06:40 left"},
      {40, "run 3/1000  about 21:06:40 left"},
      {20, "run 3/1000"},
      {8, "run 3/1"},
      {1, ""},
      {0, ""},
  };
  for (const auto& c : cases) {
    const std::string line = progress_line(p, c.columns);
    EXPECT_EQ(line, c.line) << c.columns;
    // The line stays shorter than the width: 8 columns take the 7 characters of run 3/1. The max
    // keeps the bound usable at 0 columns, where an empty line must pass.
    EXPECT_LT(line.size(), std::max<std::size_t>(c.columns, 1)) << c.columns;
  }
}

TEST(PlanText, CountsInWordsAndTheDuration) {
  EXPECT_EQ(plan_text(2, 3, 1, 228),
            "2 programs x 3 runs x 1 copy: about 3:48 (pauses included)");
  EXPECT_EQ(plan_text(1, 1, 32, 90000),
            "1 program x 1 run x 32 copies: about 1d 1h (pauses included)");
}

TEST(SizeText, KibibytesBelowAMebibyte) {
  EXPECT_EQ(size_text(0), "0 KiB");
  EXPECT_EQ(size_text(614400), "600 KiB");
  // Still KiB, as the unit changes at 1048576 and not at 1000 KiB.
  EXPECT_EQ(size_text(1024000), "1000 KiB");
  EXPECT_EQ(size_text(8192000), "7.8 MiB");
  EXPECT_EQ(size_text(40960000), "39 MiB");
  EXPECT_EQ(size_text(24'000'000'000ULL), "22.4 GiB");
}

TEST(ScratchBytes, APassPerFileAndTwoFilesWithACopyPhase) {
  // Widened first, so that the products below are computed in 64 bits.
  const auto pass = static_cast<std::uint64_t>(kBlocksPerPass);
  EXPECT_EQ(scratch_bytes(256, 1), 2 * pass * 256);
  EXPECT_EQ(scratch_bytes(4096, 3), 3 * pass * 4096);
  EXPECT_EQ(scratch_bytes(4096, 1024), 1024 * pass * 4096);
}

TEST(Mountinfo, OctalEscapesDecoded) {
  EXPECT_EQ(mountinfo_unescape("/mnt/my\\040disk"), "/mnt/my disk");
  EXPECT_EQ(mountinfo_unescape("a\\011b\\012c\\134d"), "a\tb\nc\\d");
  EXPECT_EQ(mountinfo_unescape("plain"), "plain");
  // Not three octal digits: kept as it is.
  EXPECT_EQ(mountinfo_unescape("x\\08y\\04"), "x\\08y\\04");
}

TEST(CpuNote, OnlyWhenTheCopiesOutnumberTheCpus) {
  EXPECT_EQ(cpu_note(8, 8), "");
  EXPECT_EQ(cpu_note(2, 0), "");  // unknown
  EXPECT_EQ(cpu_note(32, 8),
            "32 copies run at once on 8 usable CPUs: they take turns on "
            "them, which spreads their rates");
}

// The check applies once a rank variable is named. {host} alone is not enough, since ranks can
// share a host. The advice puts -{rank} before the extension, and a dot in a directory starts
// none, so out.d/{host} gets it at the end. A job size of 0 leaves the number out of the message.
TEST(OutputNames, SeveralRanksNeedRankInEveryFileName) {
  const Identity alone{"h", 0, "", 0};
  const Identity first{"h", 0, "OMPI_COMM_WORLD_RANK", 4};
  const Identity second{"h", 1, "PMIX_RANK", 0};
  EXPECT_EQ(check_output_names({"r.json", "r.csv", "r.svg"}, alone), "");
  EXPECT_EQ(check_output_names({"r-{rank}.json", "-", ""}, first), "");
  EXPECT_EQ(check_output_names({"", "{host}-{rank}", ""}, second), "");
  EXPECT_EQ(check_output_names({"dir.d/r.json", "", ""}, first),
            "--json dir.d/r.json: the 4 ranks of this job would all write "
            "it; put {rank} in the name, as in dir.d/r-{rank}.json");
  EXPECT_EQ(check_output_names({"", "", "out.d/{host}"}, second),
            "--svg out.d/{host}: the ranks of this job would all write it; "
            "put {rank} in the name, as in out.d/{host}-{rank}");
}

}  // namespace
}  // namespace filerate
