// The strict reading of the programs' lines: whole runs, the first line
// that is not the programs', and the phases kept before a failure.
#include "lines.h"

#include <gtest/gtest.h>

#include <string>

#include "program.h"

namespace filerate {
namespace {

// The programs' lines name the blocks per pass of the build: the texts
// below write it as @P.
std::string with_pass(std::string text) {
  const std::string pass = std::to_string(kBlocksPerPass);
  // The search goes on after the digits just put in, so each @P is replaced once and the loop
  // ends. A text without @P comes back as it was, so one that is already filled in can pass
  // through again.
  for (size_t at = text.find("@P"); at != std::string::npos;
       at = text.find("@P", at + pass.size()))
    text.replace(at, 2, pass);
  return text;
}

// Each phase takes two lines, the length of the sample and then the rate. The write line ends at
// "blocks", the read and copy lines with one blank before the newline, and the parser is held to
// that difference.
const std::string k256 = with_pass(
    "1 second sample\n"
    "150000 Kbytes/sec write 256 bufsize @P max blocks\n"
    "1 second sample\n"
    "170000 Kbytes/sec read 256 bufsize @P max blocks \n"
    "1 second sample\n"
    "60000 Kbytes/sec copy 256 bufsize @P max blocks \n");

TEST(ParseOutput, ReadsTheRatesOfAWholeRun) {
  const ParsedOutput run = parse_output(k256, 256, 1);
  // An empty bad means that the whole output was taken. The size is checked with ASSERT because
  // the lines after it index rates, which follow the order of the phases: 0 write, 1 read, 2 copy.
  ASSERT_EQ(run.bad, "");
  ASSERT_EQ(run.rates.size(), 3u);
  EXPECT_EQ(run.rates[0].phase, "write");
  EXPECT_EQ(run.rates[0].kbytes_per_sec, 150000u);
  EXPECT_EQ(run.rates[2].phase, "copy");
  EXPECT_EQ(run.rates[2].kbytes_per_sec, 60000u);
  // A 4096 run is whole with two phases, since it has no copy phase, and a rate of 0 is a rate
  // like any other.
  const ParsedOutput four = parse_output(
      with_pass(
          "10 second sample\n0 Kbytes/sec write 4096 bufsize @P max blocks\n"
          "10 second sample\n7 Kbytes/sec read 4096 bufsize @P max blocks \n"),
      4096, 10);
  ASSERT_EQ(four.bad, "");
  ASSERT_EQ(four.rates.size(), 2u);
  EXPECT_EQ(four.rates[1].kbytes_per_sec, 7u);
}

TEST(ParseOutput, ShowsTheFirstLineThatIsNotThePrograms) {
  struct Case {
    std::string text;
    int block, seconds;
    std::string bad;
  } cases[] = {
      // A write line with the read line's blank, and the other way round.
      {"1 second sample\n1 Kbytes/sec write 4096 bufsize @P max blocks \n",
       4096, 1, "1 Kbytes/sec write 4096 bufsize @P max blocks "},
      {"1 second sample\n1 Kbytes/sec write 4096 bufsize @P max blocks\n"
       "1 second sample\n1 Kbytes/sec read 4096 bufsize @P max blocks\n",
       4096, 1, "1 Kbytes/sec read 4096 bufsize @P max blocks"},
      {"2 second sample\n", 4096, 1, "2 second sample"},
      {"1 second sample\n-1 Kbytes/sec write 4096 bufsize @P max blocks\n",
       4096, 1, "-1 Kbytes/sec write 4096 bufsize @P max blocks"},
      {"1 second sample\n 1 Kbytes/sec write 4096 bufsize @P max blocks\n",
       4096, 1, " 1 Kbytes/sec write 4096 bufsize @P max blocks"},
      {"1 second sample\n1 Kbytes/sec write 256 bufsize @P max blocks\n", 4096,
       1, "1 Kbytes/sec write 256 bufsize @P max blocks"},
      {"filerate: write: No space left on device\n", 256, 1,
       "filerate: write: No space left on device"},
      {"1 second sample\n1 Kbytes/sec write 4096 bufsize @P max blocks\n", 4096,
       1, "(output ends before the read phase's lines)"},
      {"1 second sample", 4096, 1, "1 second sample (no newline at the end)"},
      {k256 + "extra\n", 256, 1, "extra"},
      {"", 256, 1, "(output ends before the write phase's lines)"},
  };
  // The expected line goes through with_pass too, because bad quotes the offending line as it was
  // printed, with the build's own number in it. The text made from k256 has that number already
  // and is not changed.
  for (const auto& c : cases) {
    const std::string text = with_pass(c.text);
    EXPECT_EQ(parse_output(text, c.block, c.seconds).bad, with_pass(c.bad))
        << text;
  }
}

// A line of the programs, with the blocks per pass of the build.
std::string line(const std::string& rate, const char* phase) {
  const std::string tail = std::string(phase) == "write" ? "" : " ";
  return rate + " Kbytes/sec " + phase + " 256 bufsize " +
         std::to_string(kBlocksPerPass) + " max blocks" + tail;
}

TEST(ParseOutput, KeepsThePhasesBeforeAFailure) {
  const std::string write = "1 second sample\n" + line("5", "write") + "\n";
  const std::string read = "1 second sample\n" + line("6", "read") + "\n";
  struct Case {
    std::string text;
    // How many phases were read whole before the line in bad. A sample line without its rate line
    // does not count as a phase, as the third case shows.
    size_t rates;
    std::string bad;
  } cases[] = {
      {write + read + "filerate: copy write: No space left on device\n", 2,
       "filerate: copy write: No space left on device"},
      // Killed while printing: the cut line is not taken.
      {write + "1 second sample\n6 Kbytes/sec re", 1,
       "6 Kbytes/sec re (no newline at the end)"},
      {write + "1 second sample\n", 1,
       "(output ends before the read phase's lines)"},
      {"1 second sample\n" + line("9007199254740992", "write") + "\n", 0,
       line("9007199254740992", "write")},
  };
  // The last case has the right shape but a rate of 9007199254740992, which is 2^53, the point
  // past which a double no longer holds every whole number. The line is refused and no rate is
  // kept.
  for (const Case& c : cases) {
    const ParsedOutput parsed = parse_output(c.text, 256, 1);
    EXPECT_EQ(parsed.rates.size(), c.rates) << c.text;
    EXPECT_EQ(parsed.bad, c.bad) << c.text;
  }
}

}  // namespace
}  // namespace filerate
