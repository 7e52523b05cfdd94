// The charts as a reader sees them: axis labels exact to their step, long
// titles and footnotes that keep their ends, notes that do not collide.
#include "chart.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "stats.h"
#include "text.h"

namespace filerate {
namespace {

// The labels of a chart's axis, bottom to top.
std::vector<std::string> axis_labels(const std::string& svg) {
  static const std::regex label(
      R"(<text [^>]*text-anchor="end" font-size="11">([^<]*)</text>)");
  std::vector<std::string> all;
  for (std::sregex_iterator it(svg.begin(), svg.end(), label), end; it != end;
       ++it)
    all.push_back((*it)[1]);
  return all;
}

TEST(Chart, AxisLabelsCarryTheDecimalsOfTheirStep) {
  const struct {
    double kbytes_per_sec;
    std::vector<std::string> labels;
  } cases[] = {
      {10000, {"0.0", "2.5", "5.0", "7.5", "10.0", "12.5"}},  // MiB/s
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
    EXPECT_LE(static_cast<double>(display_width(l)) * 9.6, width - 32) << l;
    joined += l;
  }
  std::erase(joined, ' ');
  EXPECT_EQ(joined, "filerate:" + path + "(incomplete)");
  ASSERT_GT(foot.size(), 1u);
  joined.clear();
  for (const std::string& l : foot) {
    EXPECT_LE(static_cast<double>(display_width(l)) * 5.9, width - 32) << l;
    joined += l;
  }
  EXPECT_EQ(joined, path);  // not cut inside the two bytes of \u00e9
  // Bytes that are not UTF-8 are shown as \xNN, four characters each:
  // the lines are filled by what is shown, and no escape is cut.
  const std::string bytes = "/var/tmp/" + std::string(200, '\xff');
  const std::string shown = to_svg({"filerate", "", {}, {}, {bytes}});
  joined.clear();
  for (const std::string& l : text_lines(shown, 11, &width)) {
    EXPECT_LE(static_cast<double>(display_width(l)) * 5.9, width - 32) << l;
    joined += l;
  }
  EXPECT_EQ(joined, printable(bytes));
}

// A panel's title stays clear of its neighbour's: the directory is cut
// to what the title has room for, counted as it is shown (a byte that is
// not UTF-8 as four characters, a backslash as two), its end kept.
TEST(Chart, PanelTitlesStayClearOfTheNextPanel) {
  Chart chart{"filerate", "", {}, {}, {}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/var/tmp/bench/d1", "filerate-4096 write in /var/tmp/bench/d1"},
      {"/var/tmp/bench/d1/" + std::string(40, 'x') + "/end",
       "filerate-4096 write in ...xxxxxxxxxxxxxx/end"},
      {"/var/tmp/" + std::string(12, '\xff'),
       "filerate-4096 write in ...\\xff\\xff\\xff\\xff"},
      {"/var/tmp/" + std::string(12, '\\'),
       "filerate-4096 write in ...\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\"},
  };
  for (const auto& [place, title] : cases) {
    TimePanel p;
    p.program = "filerate-4096";
    p.phase = "write";
    p.place = place;
    p.run = p.runs = p.copies = 1;
    p.band = {0, 0.1, {1, 2}, {1, 2}, {1, 2}};
    chart.timelines.push_back(p);
  }
  const std::string svg = to_svg(chart);
  static const std::regex shown(
      R"(font-weight="bold">(filerate-4096 [^<]*)</text>)");
  std::vector<std::string> titles;
  for (std::sregex_iterator it(svg.begin(), svg.end(), shown), end; it != end;
       ++it)
    titles.push_back((*it)[1]);
  ASSERT_EQ(titles.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(titles[i], cases[i].second);
    EXPECT_LE(display_width(titles[i]), 44u) << titles[i];
  }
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
    if (heights.size() == 2)
      EXPECT_EQ(heights[0] != heights[1], c.apart) << c.left << c.right;
    else
      EXPECT_FALSE(c.apart);
  }
}

// Four inputs too few to judge, of bars of different heights: the notes
// stand on two lines above the highest bar, each next to the other line,
// whatever the heights of the bars (a note raised over its own short bar
// could meet its tall neighbour's).
TEST(Chart, NotesOfManyInputsStandClearOfEachOther) {
  static const std::regex note(R"re(class="note" x="([^"]*)" y="([^"]*)")re");
  Chart chart{"t", "", {"a", "b", "c", "d", "e"}, {}, {}};
  BarGroup g{"filerate-4096", "write", "", {}};
  const double heights[] = {1000, 900, 1000, 500, 800};
  for (std::size_t i = 0; i < 5; i++) {
    Bar bar;
    bar.series = i;
    bar.value = bar.low = bar.high = heights[i];
    if (i > 0) bar.note = "too few";
    g.bars.push_back(bar);
  }
  chart.groups.push_back(g);
  const std::string svg = to_svg(chart);
  std::vector<double> ys;
  for (std::sregex_iterator it(svg.begin(), svg.end(), note), end; it != end;
       ++it)
    ys.push_back(std::stod((*it)[2]));
  ASSERT_EQ(ys.size(), 4u) << svg;
  EXPECT_EQ(ys[0], ys[2]) << svg;
  EXPECT_EQ(ys[1], ys[3]) << svg;
  EXPECT_EQ(ys[0] - ys[1], 11) << svg;  // a line apart
}

// The axis says the unit its labels are in, and the footnotes the unit and
// the thresholds that the marks follow.
TEST(Chart, SaysItsUnitsAndThresholds) {
  Summary unsteady;
  unsteady.program = "filerate-4096", unsteady.phase = "write";
  unsteady.median = unsteady.min = unsteady.max = 10000;  // KiB/s
  unsteady.runs = unsteady.complete_runs = 3;
  unsteady.unsteady = true;
  const std::string svg = to_svg(run_chart({unsteady}, 1, {"t", ""}));
  EXPECT_NE(svg.find(">MiB/s</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find("1 MiB = 1024 KiB = 1048576 bytes"), std::string::npos);
  EXPECT_NE(svg.find("spread more than " + share_text(kUnsteady)),
            std::string::npos);
  EXPECT_NE(svg.find(": 10000 KiB/s (10000 to 10000)"), std::string::npos);
  CompareRow base, other;
  base.program = other.program = "filerate-4096";
  base.phase = other.phase = "write";
  base.label = base.series = "a.json";
  other.label = other.series = "b.json";
  other.baseline = false;
  const std::string compared =
      to_svg(comparison_chart({base, other}, {"t", ""}));
  char alpha[32];
  std::snprintf(alpha, sizeof alpha, "p &lt; %g)", kAlpha);
  EXPECT_NE(compared.find(alpha), std::string::npos) << compared;
  EXPECT_NE(compared.find("Mann-Whitney"), std::string::npos) << compared;
  // The directories of one run: the paired test, and its run-by-run change.
  other.paired = true;
  const std::string paired =
      to_svg(comparison_chart({base, other}, {"t", ""}));
  EXPECT_NE(paired.find("run-by-run change against a.json"), std::string::npos)
      << paired;
  EXPECT_NE(paired.find("Wilcoxon"), std::string::npos) << paired;
  EXPECT_EQ(paired.find("Mann-Whitney"), std::string::npos) << paired;
  // Nothing compared: no change against no baseline.
  const std::string empty = to_svg(comparison_chart({}, {"t", ""}));
  EXPECT_EQ(empty.find("against"), std::string::npos) << empty;
}

// A time filerate did not look (it was stopped) is marked as not observed,
// and neither the line nor the band is drawn across it: the straight line
// between the readings around it is not what moved.
TEST(Chart, TimePanelsDrawNothingAcrossATimeNotObserved) {
  // Two copies read every 100 ms for 10 s at 1 MB a step; with a gap,
  // nothing read from 3 s to 7 s.
  auto series = [](bool gap) {
    std::string text = "0:0";
    for (int ms = 100; ms <= 10000; ms += 100) {
      if (gap && ms > 3000 && ms < 7000) continue;
      text += (gap && ms == 7000 ? " 4000:" : " 100:") +
              std::to_string(gap && ms == 7000 ? 40000000 : 1000000);
    }
    return text;
  };
  for (const bool gap : {false, true}) {
    Result r;
    for (int copy = 1; copy <= 2; copy++) {
      Sample& s = r.samples.emplace_back();
      s.host = "h", s.program = "filerate-4096", s.phase = "write";
      s.run = 1, s.copy = copy, s.kbytes_per_sec = 9766, s.directory = "/d";
      s.window = Window{1000, 1010};
      s.series = series(gap);
    }
    Chart chart{"t", "", {}, {}, {}, {}};
    add_time_panels(&chart, r);
    ASSERT_EQ(chart.timelines.size(), 1u) << gap;
    const std::string svg = to_svg(chart);
    static const std::regex mark(
        R"re(<rect class="unobserved" x="([0-9.]+)" y="[0-9.]+" )re"
        R"re(width="([0-9.]+)"[^>]*><title>([^<]*)</title>)re");
    static const std::regex line(
        R"re(<(polyline|polygon) class="(total|band)"[^>]* points="([^"]*)")re");
    std::smatch m;
    const bool marked = std::regex_search(svg, m, mark);
    EXPECT_EQ(marked, gap) << svg;
    EXPECT_EQ(svg.find(">not observed</text>") != std::string::npos, gap);
    EXPECT_EQ(svg.find("grey: not observed, when filerate did not run and "
                       "read no counters") != std::string::npos,
              gap);
    const double from = marked ? std::stod(m[1]) : 0;
    const double to = marked ? from + std::stod(m[2]) : 0;
    if (marked) {
      EXPECT_EQ(m[3], "not observed from 3.00 s to 7.00 s");
    }
    // Each piece lies on one side of the mark: one piece of each without
    // a gap, two with one.
    int lines = 0, bands = 0;
    for (std::sregex_iterator it(svg.begin(), svg.end(), line), end;
         it != end; ++it) {
      ((*it)[2] == "total" ? lines : bands)++;
      std::istringstream points((*it)[3]);
      bool before = false, after = false;
      double x = 0, y = 0;
      char comma = 0;
      while (points >> x >> comma >> y) {
        EXPECT_FALSE(marked && x > from && x < to) << x;
        (x <= from ? before : after) = true;
      }
      EXPECT_FALSE(marked && before && after) << (*it)[0];
    }
    EXPECT_EQ(lines, gap ? 2 : 1);
    EXPECT_EQ(bands, gap ? 2 : 1);
  }
}

}  // namespace
}  // namespace filerate
