// Unit tests of the filerate command: statistics, summaries and the strict
// reading of the programs' lines.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "chart.h"
#include "lines.h"
#include "program.h"
#include "report.h"
#include "stats.h"

namespace filerate {
namespace {

// The programs' lines name the blocks per pass of the build: the texts
// below write it as @P.
std::string with_pass(std::string text) {
  const std::string pass = std::to_string(kBlocksPerPass);
  // The search goes on behind the digits just put in, so replaced text is not scanned again; a
  // text without the mark comes back unchanged.
  for (size_t at = text.find("@P"); at != std::string::npos;
       at = text.find("@P", at + pass.size()))
    text.replace(at, 2, pass);
  return text;
}

// The values need not come sorted. An even count takes the mean of the two middle ones, here 2 and
// 3, and an empty list counts as 0.
TEST(Stats, MedianOfOddAndEvenCounts) {
  EXPECT_EQ(median({}), 0);
  EXPECT_EQ(median({7}), 7);
  EXPECT_EQ(median({3, 1, 2}), 2);
  EXPECT_EQ(median({4, 1, 3, 2}), 2.5);
  EXPECT_EQ(median({5, 5, 1, 9}), 5);
}

// No values, a single one or a mean of 0 give 0, not a division by zero. The deviation divides by
// the count less one: for 1 and 3 the mean is 2, the squares add up to 2, and the root of 2/1 over
// the mean is 0.707.
TEST(Stats, CoefficientOfVariation) {
  EXPECT_EQ(coefficient_of_variation({}), 0);
  EXPECT_EQ(coefficient_of_variation({100}), 0);
  EXPECT_EQ(coefficient_of_variation({100, 100, 100}), 0);
  EXPECT_EQ(coefficient_of_variation({0, 0}), 0);
  // Mean 100, sample standard deviation 10.
  EXPECT_NEAR(coefficient_of_variation({90, 100, 110}), 0.10, 1e-12);
  EXPECT_NEAR(coefficient_of_variation({1, 3}), 1.41421356 / 2, 1e-8);
}

TEST(Summaries, AggregateSumsCopiesPerRunThenTakesMedian) {
  std::vector<Sample> s;
  // Two copies, three runs: per-run sums 30, 50, 40.
  for (auto [run, copy, rate] :
       std::vector<std::tuple<int, int, double>>{{1, 1, 10},
                                                 {1, 2, 20},
                                                 {2, 1, 25},
                                                 {2, 2, 25},
                                                 {3, 1, 15},
                                                 {3, 2, 25}})
    s.push_back({"h", 0, "filerate-256", "write", run, copy, rate, "/d"});
  const auto rows = summarize(s, {}, false);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].copies, 2);
  EXPECT_EQ(rows[0].runs, 3);
  EXPECT_EQ(rows[0].aggregate, 40);
  // Median, least and greatest are taken over the six single rates, not over the run sums: 10, 15,
  // 20, 25, 25, 25 have 20 and 25 in the middle, hence 22.5.
  EXPECT_EQ(rows[0].median, 22.5);
  EXPECT_EQ(rows[0].min, 10);
  EXPECT_EQ(rows[0].max, 25);
  EXPECT_TRUE(rows[0].unsteady);
}

// A whole run with a bufsize of 256 has three phases, each a header line and a rate line. The read
// and copy lines end in a blank and the write line does not; the parser insists on both, so these
// blanks must stay as they are.
const std::string k256 = with_pass(
    "1 second sample\n"
    "150000 Kbytes/sec write 256 bufsize @P max blocks\n"
    "1 second sample\n"
    "170000 Kbytes/sec read 256 bufsize @P max blocks \n"
    "1 second sample\n"
    "60000 Kbytes/sec copy 256 bufsize @P max blocks \n");

TEST(ParseOutput, ReadsTheRatesOfAWholeRun) {
  const ParsedOutput run = parse_output(k256, 256, 1);
  ASSERT_EQ(run.bad, "");
  ASSERT_EQ(run.rates.size(), 3u);
  EXPECT_EQ(run.rates[0].phase, "write");
  EXPECT_EQ(run.rates[0].kbytes_per_sec, 150000u);
  EXPECT_EQ(run.rates[2].phase, "copy");
  EXPECT_EQ(run.rates[2].kbytes_per_sec, 60000u);
  // With a block of 4096 there is no copy phase, so the output is whole after the read line. The
  // header must name the seconds asked for, here 10, and a rate of 0 is accepted.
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
    // The expected complaint: the offending line word for word without its newline, a line cut off
    // with a note behind it, or only a note when the output ends too early.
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
  for (const auto& c : cases) {
    // The complaint quotes the text, so both need the same number put in; k256 already has it and
    // passes through unchanged.
    const std::string text = with_pass(c.text);
    EXPECT_EQ(parse_output(text, c.block, c.seconds).bad, with_pass(c.bad))
        << text;
  }
}

// The labels of a chart's axis, bottom to top.
std::vector<std::string> axis_labels(const std::string& svg) {
  // Text anchored at its end in size 11 is taken for an axis label. The two attributes must stand
  // side by side in this order, or nothing matches and the list comes out empty.
  static const std::regex label(
      R"(<text [^>]*text-anchor="end" font-size="11">([^<]*)</text>)");
  std::vector<std::string> all;
  for (std::sregex_iterator it(svg.begin(), svg.end(), label), end; it != end;
       ++it)
    all.push_back((*it)[1]);
  return all;
}

TEST(Chart, AxisLabelsCarryTheDecimalsOfTheirStep) {
  // The axis goes one step past the value: 30 up to 40, 200 up to 250. The step sets the decimals
  // of all labels, zero included: 2.5 needs one, 0.25 two. 1000 still shows in the small unit,
  // 1100 in the larger one.
  const struct {
    double kbytes_per_sec;
    std::vector<std::string> labels;
  } cases[] = {
      {10000, {"0.0", "2.5", "5.0", "7.5", "10.0", "12.5"}},  // MB/s
      {200, {"0", "50", "100", "150", "200", "250"}},
      {1000, {"0", "250", "500", "750", "1000", "1250"}},
      {1100, {"0.00", "0.25", "0.50", "0.75", "1.00", "1.25"}},
      {30, {"0", "10", "20", "30", "40"}},
  };
  for (const auto& c : cases) {
    Chart chart{"t", "", {"a"}, {}, {}};
    Bar bar;
    bar.side = "a";
    bar.value = bar.low = bar.high = c.kbytes_per_sec;
    chart.groups.push_back({"filerate-4096", "write", "", {bar}});
    EXPECT_EQ(axis_labels(to_svg(chart)), c.labels) << c.kbytes_per_sec;
  }
}

// The lines of text of a chart at the given font size, and its width.
std::vector<std::string> text_lines(const std::string& svg, int size,
                                    double* width) {
  std::smatch m;
  // The search runs on svg itself because the match only points into it. Without a width the group
  // is empty and stod throws, which fails the test.
  std::regex_search(svg, m, std::regex(R"re(<svg [^>]*width="([0-9.]+)")re"));
  *width = std::stod(m[1]);
  const std::regex line("<text [^>]*font-size=\"" + std::to_string(size) +
                        "\"[^>]*>([^<]*)</text>");
  std::vector<std::string> all;
  for (std::sregex_iterator it(svg.begin(), svg.end(), line), end; it != end;
       ++it)
    all.push_back((*it)[1]);
  return all;
}

TEST(Chart, LongTitleAndFootnoteGoOnOverLinesAndKeepTheirEnd) {
  const std::string path = "/" + std::string(40, 'd') + "/" +
                           std::string(150, 'e') + "/r\u00e9sultat.json";
  // Axis labels share size 11 with the footnotes, so the chart has no groups: a label among the
  // lines would spoil the joined footnote.
  Chart chart{"filerate: " + path + " (incomplete)", "", {}, {}, {path}};
  double width = 0;
  const std::string svg = to_svg(chart);
  // Font sizes 16 and 11, bold and plain, at about 0.6 and 0.54 em a
  // character.
  const auto title = text_lines(svg, 16, &width);
  const auto foot = text_lines(svg, 11, &width);
  ASSERT_GT(title.size(), 1u);
  EXPECT_EQ(title.back().substr(title.back().size() - 12), "(incomplete)");
  std::string joined;
  for (const std::string& l : title) {
    EXPECT_LE(static_cast<double>(l.size()) * 9.6, width - 32) << l;
    joined += l;
  }
  // Breaks at blanks may drop them, so the title is compared without any; the footnote has none
  // and must join up exactly.
  std::erase(joined, ' ');
  EXPECT_EQ(joined, "filerate:" + path + "(incomplete)");
  ASSERT_GT(foot.size(), 1u);
  joined.clear();
  for (const std::string& l : foot) {
    EXPECT_LE(static_cast<double>(l.size()) * 5.9, width - 32) << l;
    joined += l;
  }
  EXPECT_EQ(joined, path);  // not cut inside the two bytes of \u00e9
}

TEST(Chart, NotesOfNeighbouringBarsDoNotRunIntoEachOther) {
  const struct {
    const char *left, *right;
    bool apart;  // on lines of their own
  } cases[] = {{"too few", "too few", true},
               {"+10.0 %", "-12.5 %", true},
               {"~", "too few", false},
               {"", "too few", false}};
  static const std::regex note(R"re(class="note" x="[^"]*" y="([^"]*)")re");
  for (const auto& c : cases) {
    Chart chart{"t", "", {"a", "b"}, {}, {}};
    BarGroup g{"filerate-4096", "write", "", {}};
    for (const char* text : {c.left, c.right}) {
      Bar bar;
      bar.value = bar.low = bar.high = 1000;
      bar.note = text;
      g.bars.push_back(bar);
    }
    chart.groups.push_back(g);
    const std::string svg = to_svg(chart);
    std::vector<std::string> heights;
    for (std::sregex_iterator it(svg.begin(), svg.end(), note), end; it != end;
         ++it)
      heights.push_back((*it)[1]);
    // Fewer than two notes cannot collide, so such a case must not expect separate lines; a note
    // lost from one of the first two cases thereby fails.
    if (heights.size() == 2)
      EXPECT_EQ(heights[0] != heights[1], c.apart) << c.left << c.right;
    else
      EXPECT_FALSE(c.apart);
  }
}

}  // namespace
}  // namespace filerate
