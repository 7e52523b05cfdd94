// The checks before a run: the scratch files' size, the notes and advice
// when the copies outnumber the CPUs, output names of several ranks, and
// the file system that a directory's scratch files draw on.
#include "checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "program.h"
#include "report.h"

namespace filerate {
namespace {

TEST(ScratchBytes, APassPerFileAndTwoFilesWithACopyPhase) {
  const auto pass = static_cast<std::uint64_t>(kBlocksPerPass);
  EXPECT_EQ(scratch_bytes(256, 1), 2 * pass * 256);
  EXPECT_EQ(scratch_bytes(4096, 3), 3 * pass * 4096);
  EXPECT_EQ(scratch_bytes(4096, 1024), 1024 * pass * 4096);
}

// The runs a comparison of directories needs: 2 / 2^n below 0.05 two-sided
// for the table, 1 / 2^n below 0.05 / m one-sided for a gate over m.
TEST(RunsForVerdict, EnoughPairsForTheTableAndTheGatesThreshold) {
  struct Case {
    int dirs;
    std::vector<int> blocks;
    double gate;
    std::size_t comparisons;
    int runs;
  };
  const Case cases[] = {
      {1, {256, 4096}, 5, 0, 0},      // nothing to compare
      {2, {4096}, -1, 2, 6},          // 2 / 64 = 0.031
      {2, {4096}, 5, 2, 6},           // 1 / 64 below 0.025
      {2, {256, 4096}, 0, 5, 7},      // 1 / 128 below 0.01
      {3, {256, 4096}, 0, 10, 8},     // 1 / 256 below 0.005
      {11, {256, 4096}, 2.5, 50, 10}  // 1 / 1024 below 0.001
  };
  for (const Case& c : cases) {
    RunOptions o;
    o.dirs.assign(static_cast<std::size_t>(c.dirs), "/d");
    o.blocks = c.blocks;
    o.fail_if_slower = c.gate;
    EXPECT_EQ(comparisons_of(o), c.comparisons) << c.dirs;
    EXPECT_EQ(runs_for_verdict(o), c.runs) << c.dirs << " " << c.gate;
  }
}

// Said only when the copies outnumber the CPUs, with both numbers.
TEST(CpuNote, OnlyWhenTheCopiesOutnumberTheCpus) {
  EXPECT_EQ(cpu_note(8, 8), "");
  EXPECT_EQ(cpu_note(2, 0), "");  // unknown
  for (const auto& [copies, cpus, said] :
       {std::tuple{32, 8, "32 copies run at once on 8 usable CPUs"},
        std::tuple{2, 1, "2 copies run at once on 1 usable CPU: they take "
                         "turns on it,"}})
    EXPECT_EQ(cpu_note(copies, cpus).rfind(said, 0), 0u)
        << cpu_note(copies, cpus);
  EXPECT_EQ(spread_advice(8, 8), kQuieterMachine);
  EXPECT_EQ(spread_advice(2, 0), kQuieterMachine);
  EXPECT_EQ(spread_advice(32, 8),
            "32 copies shared 8 usable CPUs: run at most 8 copies");
  EXPECT_EQ(spread_advice(2, 1),
            "2 copies shared 1 usable CPU: run at most 1 copy");
}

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
            "--svg out.d/{host}: ranks of this job on one host may share "
            "it; put {rank} in the name, as in out.d/{host}-{rank}");
}

TEST(SpaceKey, OneForADeviceOfAHostAndApartForAnother) {
  char a[] = "/tmp/filerate-checks.XXXXXX";
  ASSERT_NE(mkdtemp(a), nullptr);
  const std::string b = std::string(a) + "/b";
  ASSERT_EQ(mkdir(b.c_str(), 0700), 0);
  EXPECT_EQ(space_key("h", a), space_key("h", b));
  // A local file system of another host is another file system.
  EXPECT_NE(space_key("h", a), space_key("g", a));
  EXPECT_NE(space_key("h", "/nonexistent/x"), space_key("h", "/nonexistent/y"));
  rmdir(b.c_str());
  rmdir(a);
}

}  // namespace
}  // namespace filerate
