// What a person sees of a run: durations, the fitted progress line, the
// stage a program is at, and a plan whose figures are those of the
// programs' pauses and phases.
#include "progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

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
    EXPECT_LT(line.size(), std::max<std::size_t>(c.columns, 1)) << c.columns;
  }
}

TEST(ProgressLine, ShowsTheRateOfThePhaseAndDropsItFirst) {
  Progress p{1, 3, 4096, 2, "write phase", 62, 60, ""};
  p.rate = 1.5 * 1024 * 1024 * 1024;
  EXPECT_EQ(progress_line(p, 120),
            "run 1/3  filerate-4096 x2  write phase  1.5 GiB/s  1:02 elapsed  "
            "about 1:00 left");
  EXPECT_EQ(progress_line(p, 70),
            "run 1/3  filerate-4096 x2  write phase  1:02 elapsed  about 1:00 "
            "left");
}

TEST(ProgressLine, ShowsTheDirectoryPrintableAndCountsItsCharacters) {
  const Progress p{
      1, 3, 256, 1, "write phase", 0, 60, "/mnt/\xc3\xa9t\xc3\xa9\x1b"};
  EXPECT_EQ(progress_line(p, 200),
            "run 1/3  filerate-256 x1  in /mnt/\xc3\xa9t\xc3\xa9\\x1b  write "
            "phase  0:00 elapsed  about 1:00 left");
  for (std::size_t columns = 2; columns < 90; columns++) {
    const std::string line = progress_line(p, columns);
    EXPECT_LT(display_width(line), columns) << line;
    for (std::size_t i = 0; i < line.size(); i += shown_char(line, i))
      ASSERT_GT(shown_char(line, i), 0u) << "cut inside a character: " << line;
  }
}

// Phases of 10 s: the write phase follows pauses of 2 and 1 s, the read
// phase pauses of 4 and 3, the copy phase pauses of 4 and 2.
TEST(StageAt, FollowsThePausesAndPhasesOfTheProgram) {
  const struct {
    int block;
    double at;
    const char* stage;
  } cases[] = {
      {256, 0, "settling for write"}, {256, 2.99, "settling for write"},
      {256, 3, "write phase"},        {256, 12.99, "write phase"},
      {256, 13, "settling for read"}, {256, 20, "read phase"},
      {256, 30, "settling for copy"}, {256, 36, "copy phase"},
      {256, 45.99, "copy phase"},     {256, 46, "finishing"},
      {4096, 30, "finishing"},        {4096, 29.9, "read phase"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stage_at(c.block, 10, c.at), c.stage) << c.block << " " << c.at;
}

// The planned time is every program's pauses and phases, in every run and
// directory, and the plan says it with the counts it is made of.
TEST(Plan, SaysTheCountsAndTheTimeOfThePausesAndPhases) {
  const struct {
    std::vector<int> blocks;
    int seconds, runs, copies;
    std::vector<std::string> dirs;
    std::int64_t planned;
    std::size_t ranks, hosts;
  } cases[] = {
      // 256: 13 + 17 + 16 s, 4096: 13 + 17 s.
      {{256, 4096}, 10, 3, 1, {"."}, 3 * (46 + 30), 1, 1},
      // Phases of 1 s: 4 s for each phase with its pauses.
      {{256, 4096}, 1, 2, 4, {"a", "b"}, 2 * 2 * (12 + 8), 1, 1},
      // Write 2 + 1 + 3600 s, read 902 + 901 + 3600 s.
      {{4096}, 3600, 1, 32, {"."}, 9006, 1, 1},
      // Ranks run at once: the time is one rank's.
      {{4096}, 1, 1, 1, {"."}, 8, 3, 1},
      {{256, 4096}, 1, 2, 4, {"a", "b"}, 2 * 2 * (12 + 8), 4, 2},
  };
  static const std::regex plan(
      R"(^(\d+) programs? (x (\d+) directories )?x (\d+) runs? x (\d+) )"
      R"(cop(y|ies)( on each of (\d+) ranks \((\d+) hosts?\))?: about (\S+) )"
      R"(\(pauses included\)$)");
  for (const auto& c : cases) {
    RunOptions o;
    o.blocks = c.blocks, o.seconds = c.seconds, o.runs = c.runs;
    o.copies = c.copies, o.dirs = c.dirs;
    EXPECT_EQ(planned_run_seconds(o), c.planned);
    const std::string text =
        plan_text(o.blocks.size(), o.runs, o.copies, c.planned, o.dirs.size(),
                  c.ranks, c.hosts);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, plan)) << text;
    EXPECT_EQ(std::stoul(m[1]), c.blocks.size()) << text;
    EXPECT_EQ(m[3].matched ? std::stoul(m[3]) : 1u, c.dirs.size()) << text;
    EXPECT_EQ(std::stoi(m[4]), c.runs) << text;
    EXPECT_EQ(std::stoi(m[5]), c.copies) << text;
    EXPECT_EQ(m[8].matched ? std::stoul(m[8]) : 1u, c.ranks) << text;
    EXPECT_EQ(m[9].matched ? std::stoul(m[9]) : 1u, c.hosts) << text;
    EXPECT_EQ(m[10], duration_text(static_cast<double>(c.planned))) << text;
  }
  // One host's run is said as it always was.
  EXPECT_EQ(plan_text(2, 3, 1, 228),
            "2 programs x 3 runs x 1 copy: about 3:48 (pauses included)");
}

}  // namespace
}  // namespace filerate
