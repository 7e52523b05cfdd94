// The bar charts: a panel per program, since the rates of 256-byte and of
// 4096-byte blocks lie an order of magnitude apart, with bars at the
// median, min-max whiskers, the values written on them, and a subtitle
// that says what was measured where.
#include "chart.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <set>
#include <sstream>

#include "report.h"
#include "stats.h"
#include "text.h"

namespace filerate {

namespace {

// s as XML text: shown as the tables show it (printable), its markup
// escaped.
std::string xml_escape(const std::string& s) {
  std::string out;
  // Each character is read once and its replacement goes straight to out, so the ampersand that
  // starts an entity is not escaped a second time. The bytes of a longer UTF-8 character take the
  // default branch one by one and come out unchanged.
  for (const char c : printable(s)) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The pieces that printable shows s in, each its first byte and the
// characters it takes: a byte that is not UTF-8 four, a backslash two.
std::vector<std::pair<std::size_t, std::size_t>> shown_pieces(
    const std::string& s) {
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  for (std::size_t i = 0; i < s.size();) {
    // A backslash is handled before shown_char is asked: it is one byte of s but is shown as two
    // characters. Where shown_char gives 0 for a byte, the piece counts four characters and the
    // loop still moves on by one byte, so it ends on any input.
    const std::size_t n = s[i] == '\\' ? 1 : shown_char(s, i);
    pieces.emplace_back(i, s[i] == '\\' ? 2 : n == 0 ? 4 : 1);
    i += n == 0 ? 1 : n;
  }
  return pieces;
}

// The characters that s takes as the chart shows it.
std::size_t shown_width(const std::string& s) {
  std::size_t n = 0;
  for (const auto& piece : shown_pieces(s)) n += piece.second;
  return n;
}

// The bytes of the longest start of s that is shown in at most width
// characters, a whole piece at least.
std::size_t shown_head(const std::string& s, std::size_t width) {
  // With width 3, the bytes a, b, backslash, c add up to 1, 2, 4: the backslash goes over the
  // limit, so the result is 2, the offset where its piece starts.
  std::size_t kept = 0;
  const auto pieces = shown_pieces(s);
  for (std::size_t k = 0; k < pieces.size(); k++) {
    kept += pieces[k].second;
    // If already the first piece is too wide, it is taken whole, because a result of 0 would let a
    // caller that cuts s piece by piece go on forever.
    if (kept > width)
      return k == 0 ? (pieces.size() > 1 ? pieces[1].first : s.size())
                    : pieces[k].first;
  }
  return s.size();
}

// At most width characters of s as the chart shows it, its end kept:
// "...bench/a".
std::string tail_of(const std::string& s, std::size_t width) {
  const auto pieces = shown_pieces(s);
  std::size_t shown = 0;
  for (const auto& piece : pieces) shown += piece.second;
  // Below four characters there is no room for the dots and one character more, so s comes back
  // uncut; width is unsigned, and this test also keeps width - 3 from wrapping round.
  if (shown <= width || width < 4) return s;
  std::size_t from = s.size(), kept = 0;
  // Pieces are taken from the end while they fit beside the three dots. For "/mnt/data/bench" and
  // a width of 10, seven characters are kept, which gives "...a/bench". The result is still raw
  // text: it is escaped later, in Svg::text.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (kept + it->second > width - 3) break;
    kept += it->second;
    from = it->first;
  }
  return "..." + s.substr(from);
}

// The index is a bar's series, which is also the index of its name in Chart::sides; the bars and
// the legend agree in colour because both go through colour().
constexpr const char* kColours[] = {"#4e79a7", "#f28e2b", "#59a14f", "#b07aa1",
                                    "#e15759", "#76b7b2", "#9c755f", "#edc948"};
// Sizes in the units of the SVG's viewBox. A bar and its gap take 34 + 6 = 40 of them; panel_width
// adds up the same sizes that draw_panel and draw_group step by, so a change of layout has to be
// made in all three.
constexpr int kWidthMin = 640, kMargin = 16, kBarW = 34, kBarGap = 6,
              kGroupGap = 26, kAxisW = 58, kPlotH = 250, kPanelGap = 20;

const char* colour(std::size_t side) {
  // The colours repeat from the ninth side on, so that a chart with many sides never reads past
  // the table.
  return kColours[side % (sizeof kColours / sizeof kColours[0])];
}

// The unit of an axis whose top is top KiB/s, and KiB/s in one of it.
struct Unit {
  const char* name;
  double kbytes;
};
Unit unit_for(double top) {
  // Rates are in KiB/s throughout, so 1024 of them make a MiB/s and 1024 * 1024 a GiB/s. The
  // limits are inclusive: a top of exactly 1024 is shown as 1 MiB/s.
  if (top >= 1024.0 * 1024) return {"GiB/s", 1024.0 * 1024};
  if (top >= 1024) return {"MiB/s", 1024};
  return {"KiB/s", 1};
}

// A round step for about five ticks up to top.
double tick_step(double top) {
  // The logarithm below has no finite value for zero, and a chart without data has a top of 0; a
  // step of 1 gives it a plain axis.
  if (top <= 0) return 1;
  // mag is the power of ten at or below the raw step. For a top of 230, raw is 46 and mag 10, and
  // 5 * 10 = 50 is the first candidate not below it. For a top of 37, raw is 7.4 and mag 1; no
  // candidate reaches it, so the step is 10.
  const double raw = top / 5, mag = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 2.5, 5.0})
    if (raw <= m * mag) return m * mag;
  return 10 * mag;
}

// Three significant digits, as a reader quotes a rate.
std::string figure(double v) {
  char text[32];
  std::snprintf(text, sizeof text,
                v >= 100  ? "%.0f"
                : v >= 10 ? "%.1f"
                          : "%.2f",
                v);
  return text;
}

// As many decimals as the step needs, so that every tick is exact: 2.5
// shows as "2.5", 0.25 as "0.25", 20 as "20".
std::string axis_label(double v, double step) {
  int decimals = 0;
  double s = step;
  // The step is multiplied by ten until it is whole: 0.25 becomes 2.5, then 25, so two decimals.
  // The tolerance is relative to s, since a step such as 0.1 has no exact binary form, and the
  // limit of six ends the loop for steps that never come out whole.
  while (decimals < 6 && std::abs(s - std::round(s)) > 1e-9 * s) {
    s *= 10;
    decimals++;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// The programs in order of their groups, each with its groups.
std::vector<std::vector<const BarGroup*>> panels_of(const Chart& c) {
  // The map alone would sort the programs by name; order keeps them as they first appear in the
  // groups. The pointers lead into c.groups, so the chart must outlive the panels and its groups
  // must not be changed meanwhile.
  std::vector<std::string> order;
  std::map<std::string, std::vector<const BarGroup*>> by_program;
  for (const BarGroup& g : c.groups) {
    if (by_program[g.program].empty()) order.push_back(g.program);
    by_program[g.program].push_back(&g);
  }
  std::vector<std::vector<const BarGroup*>> panels;
  panels.reserve(order.size());
  for (const std::string& p : order) panels.push_back(by_program[p]);
  return panels;
}

std::string panel_title(const std::string& program) {
  // The block size is whatever follows the last dash: "filerate-4096" becomes "filerate-4096,
  // blocks of 4096 bytes". A name without a dash is its own title.
  const auto dash = program.rfind('-');
  return dash == std::string::npos
             ? program
             : program + ", blocks of " + program.substr(dash + 1) + " bytes";
}

int panel_width(const std::vector<const BarGroup*>& groups) {
  // One group of two bars takes 26 + 2 * 40 - 6 + 26 = 126. The title, at 8 a character, often
  // needs more: the 35 characters of "filerate-4096, blocks of 4096 bytes" need 280, which makes
  // the panel 58 + 280 = 338 wide. groups must not be empty, as the title comes from its first
  // one.
  int w = kGroupGap;
  for (const BarGroup* g : groups)
    w += static_cast<int>(g->bars.size()) * (kBarW + kBarGap) - kBarGap +
         kGroupGap;
  const auto title =
      static_cast<int>(8 * panel_title(groups.front()->program).size());
  return kAxisW + std::max({w, 150, title});
}

// The words of text filled into lines of at most width characters.
std::vector<std::string> filled(const std::string& text, std::size_t width) {
  // Starting with one empty line spares the loop a special case for the first word, and means that
  // the result has at least one line even for empty text. Runs of white space become single
  // spaces.
  std::vector<std::string> lines{""};
  std::istringstream words(text);
  for (std::string w; words >> w;) {
    // Measured as shown: a byte that is not UTF-8 takes four characters.
    if (!lines.back().empty() &&
        shown_width(lines.back()) + shown_width(w) + 1 > width)
      lines.emplace_back();
    // A word longer than a line (a long path) is cut where a character
    // begins, never inside one of UTF-8 nor inside an escape.
    while (lines.back().empty() && shown_width(w) > width && width > 4) {
      // A word too long for a line has been given an empty one just above, so the cutting starts
      // at a line's beginning. The limit of more than four characters leaves room for the widest
      // piece, an escaped byte, so each cut fits its line and what is left of the word is never
      // empty.
      const std::size_t cut = shown_head(w, width);
      lines.back() = w.substr(0, cut);
      lines.emplace_back();
      w.erase(0, cut);
    }
    lines.back() += (lines.back().empty() ? "" : " ") + w;
  }
  return lines;
}

// The parts of text between "; " filled into lines of at most width
// characters; a part longer than a line is filled word by word.
std::vector<std::string> wrapped(const std::string& text, std::size_t width) {
  std::vector<std::string> lines{""};
  std::istringstream parts(text);
  for (std::string part; std::getline(parts, part, ';');) {
    // The split is at the semicolon alone, so the space after it is still at the start of the next
    // part and is dropped here; the separator is put back when two parts share a line.
    if (!part.empty() && part[0] == ' ') part.erase(0, 1);
    if (shown_width(part) > width) {
      // The pieces go on lines of their own, but the last one stays open: the next part joins it
      // if both fit. The 2 in the test below is the width of "; ".
      for (const std::string& piece : filled(part, width))
        lines.push_back(piece);
      continue;
    }
    if (!lines.back().empty() &&
        shown_width(lines.back()) + shown_width(part) + 2 > width)
      lines.push_back(part);
    else
      lines.back() += (lines.back().empty() ? "" : "; ") + part;
  }
  // The first line stays empty when the first part was too long for a line and went to filled;
  // without this the text would start with a blank line.
  if (lines.size() > 1 && lines.front().empty()) lines.erase(lines.begin());
  return lines;
}

// Collects SVG elements in the order they are written, which is also the order they are painted:
// what comes later covers what came before. The text s is escaped, while extra and style are
// written as they are and must be finished attributes. out is open to the drawing functions for
// elements that have no method here.
class Svg {
 public:
  std::ostringstream out;

  void text(double x, double y, const std::string& s, const char* extra = "") {
    out << "<text x=\"" << x << "\" y=\"" << y << "\" " << extra << ">"
        << xml_escape(s) << "</text>\n";
  }
  void line(double x1, double y1, double x2, double y2, const char* style) {
    out << "<line x1=\"" << x1 << "\" y1=\"" << y1 << "\" x2=\"" << x2
        << "\" y2=\"" << y2 << "\" " << style << "/>\n";
  }
};

void draw_bar(Svg& svg, const Bar& b, double x, double base_y, double scale,
              const Unit& unit, double note_y) {
  // The y of SVG grows downwards, so a higher rate has a smaller y. scale is in points for one of
  // the axis unit, hence the division by unit.kbytes first.
  auto y = [&](double kb) { return base_y - kb / unit.kbytes * scale; };
  // The title element makes viewers show the tip when the pointer is over the bar. It belongs to
  // the enclosing g, so the whisker and the figures show it too.
  svg.out << "<g><title>" << xml_escape(b.tip) << "</title>\n";
  if (b.empty) {
    // Upright, so that the words fit the bar's width.
    svg.out << "<text class=\"missing\" transform=\"translate("
            << x + kBarW / 2.0 + 3 << "," << base_y - 6
            << ") rotate(-90)\" font-size=\"9\" fill=\"#777\">"
            << xml_escape(b.missing) << "</text>\n</g>\n";
    // The group has been closed just above; an empty bar gets no rectangle, whisker, figure or
    // note, because its values are no measurements.
    return;
  }
  svg.out << "<rect class=\"bar\" x=\"" << x << "\" y=\"" << y(b.value)
          << "\" width=\"" << kBarW << "\" height=\"" << base_y - y(b.value)
          << "\" fill=\"" << colour(b.series) << "\"/>\n";
  // The hatching is a second rectangle over the coloured one, so the side's colour still shows.
  // The pattern it names is defined in the head that to_svg writes.
  if (b.unsteady)
    svg.out << "<rect class=\"unsteady\" x=\"" << x << "\" y=\"" << y(b.value)
            << "\" width=\"" << kBarW << "\" height=\"" << base_y - y(b.value)
            << "\" fill=\"url(#hatch)\"/>\n";
  const double mid = x + kBarW / 2.0;
  svg.line(mid, y(b.low), mid, y(b.high), "class=\"whisker\" stroke=\"#222\"");
  for (double v : {b.low, b.high})
    svg.line(mid - 6, y(v), mid + 6, y(v), "stroke=\"#222\"");
  // min picks the higher point on the page, so the figure clears the whisker as well as the bar,
  // whichever reaches further up.
  const double top = std::min(y(b.high), y(b.value));
  svg.text(mid, top - 4,
           figure(b.value / unit.kbytes) + (b.unsteady ? "!" : ""),
           "text-anchor=\"middle\" font-size=\"10\"");
  if (!b.note.empty()) {
    // The sign decides the colour: a gain is green, a loss red, and notes without a sign, such as
    // "~", "*" or "too few", are grey.
    const char* fill = b.note[0] == '+'   ? "#1b7a1b"
                       : b.note[0] == '-' ? "#b3261e"
                                          : "#666";
    svg.out
        << "<text class=\"note\" x=\"" << mid << "\" y=\"" << note_y
        << "\" text-anchor=\"middle\" font-size=\"10\" font-weight=\"bold\" "
           "fill=\""
        << fill << "\">" << xml_escape(b.note) << "</text>\n";
  }
  svg.out << "</g>\n";
}

// A group's bars from x on, with the phase and the place under them; the
// x after the last bar.
double draw_group(Svg& svg, const BarGroup& g, double x, double base_y,
                  double scale, const Unit& unit) {
  svg.out << "<g class=\"group\">\n";
  const double start = x;
  // A note as wide as its neighbour's would run into it ("too few" beside
  // "too few"): of bars whose notes would, one after another, every note
  // stands above the highest of them, every second a line higher.
  const std::size_t n = g.bars.size();
  // Notes are centred on their bars, whose centres lie 40 apart, and each reaches half its width
  // towards the other, taken as 3.2 a character. "too few" beside "too few" is 14 * 3.2 = 44.8 and
  // collides; "too few" beside a note of four characters is 35.2 and does not.
  const auto collides = [&](std::size_t i) {
    if (i == 0) return false;
    const std::string &note = g.bars[i].note, &before = g.bars[i - 1].note;
    return !note.empty() && !before.empty() &&
           static_cast<double>(note.size() + before.size()) * 3.2 >
               kBarW + kBarGap;
  };
  std::vector<double> note_y(n);
  // Each pass takes a longest run of neighbours that collide, from i up to end; a bar whose note
  // has room is a run of one and gets its note just above its own top.
  for (std::size_t i = 0; i < n;) {
    std::size_t end = i + 1;
    while (end < n && collides(end)) end++;
    double top = base_y;
    for (std::size_t k = i; k < end; k++) {
      const Bar& b = g.bars[k];
      // The smallest y is the highest point of the run. The notes stand 16 above it, clear of the
      // figure that draw_bar writes 4 above the bar, and every second one 27 above it.
      top = std::min(top,
                     base_y - std::max(b.high, b.value) / unit.kbytes * scale);
    }
    for (std::size_t k = i; k < end; k++)
      note_y[k] = top - ((k - i) % 2 ? 27 : 16);
    i = end;
  }
  for (std::size_t i = 0; i < n; i++) {
    draw_bar(svg, g.bars[i], x, base_y, scale, unit, note_y[i]);
    x += kBarW + kBarGap;
  }
  // x has moved one gap beyond the last bar, so the gap is taken off to find the middle of the
  // bars themselves. The value returned still includes it, and draw_panel subtracts it.
  const double mid = (start + x - kBarGap) / 2;
  svg.text(mid, base_y + 16, g.phase,
           "class=\"phase\" text-anchor=\"middle\" font-size=\"12\"");
  if (!g.place.empty()) {
    // As much of the directory as the group's width holds.
    const auto fits = static_cast<std::size_t>((x - start) / 5.5);
    svg.text(mid, base_y + 29, tail_of(g.place, fits),
             "class=\"place\" text-anchor=\"middle\" font-size=\"9\" "
             "fill=\"#444\"");
  }
  svg.out << "</g>\n";
  return x;
}

// The axis of a panel up to most KiB/s, its grid and unit; the scale, in
// points per unit.
double draw_axis(Svg& svg, double most, const Unit& unit, double left,
                 double width, double top, double height = kPlotH) {
  const double plot_left = left + kAxisW, base_y = top + height;
  // Headroom for the figures and notes written above the whiskers.
  const double step = tick_step(most / unit.kbytes * 1.15);
  const double axis_top =
      std::max(step, std::ceil(most / unit.kbytes * 1.15 / step) * step);
  const auto ticks = std::lround(axis_top / step);
  for (long i = 0; i <= ticks; i++) {
    // Each tick is computed from its number rather than by adding up steps, so rounding errors do
    // not pile up along the axis.
    const double v = static_cast<double>(i) * step;
    const double y = base_y - v * height / axis_top;
    svg.line(plot_left, y, left + width, y, "stroke=\"#e4e4e4\"");
    svg.text(plot_left - 6, y + 4, axis_label(v, step),
             "text-anchor=\"end\" font-size=\"11\"");
  }
  svg.out << "<text transform=\"translate(" << left + 14 << ","
          << top + height / 2.0 << ") rotate(-90)\" text-anchor=\"middle\" "
          << "font-size=\"11\">" << unit.name << "</text>\n";
  return height / axis_top;
}

void draw_panel(Svg& svg, const std::vector<const BarGroup*>& groups,
                double left, double top) {
  // Whiskers count as well as values, so that nothing is drawn above the axis. Empty bars are left
  // out, and any tells a panel without data from one whose rates are all 0.
  double most = 0;
  bool any = false;
  for (const BarGroup* g : groups)
    for (const Bar& b : g->bars)
      if (!b.empty) most = std::max({most, b.value, b.high}), any = true;
  const double width = panel_width(groups), plot_left = left + kAxisW;
  const double base_y = top + kPlotH;
  svg.out << "<g class=\"panel\">\n";
  svg.text(plot_left, top - 22, panel_title(groups.front()->program),
           "class=\"title\" font-size=\"13\" font-weight=\"bold\"");
  const Unit unit = unit_for(most);
  const double scale = draw_axis(svg, most, unit, left, width, top);
  if (!any)
    svg.text(plot_left + (width - kAxisW) / 2, top + kPlotH / 2.0, "no data",
             "text-anchor=\"middle\" fill=\"#777\"");
  // The same steps that panel_width counts: a gap, then each group followed by a gap. draw_group
  // hands back an x that has its last bar's gap in it, hence the subtraction.
  double x = plot_left + kGroupGap;
  for (const BarGroup* g : groups)
    x = draw_group(svg, *g, x, base_y, scale, unit) + kGroupGap - kBarGap;
  // The two axis lines come last so that they are painted over the grid and the feet of the bars.
  svg.line(plot_left, top, plot_left, base_y, "stroke=\"#222\"");
  svg.line(plot_left, base_y, left + width, base_y, "stroke=\"#222\"");
  svg.out << "</g>\n";
}

// The legend: a swatch and the name of each side, on as many lines as
// the width needs; returns the height it took.
double draw_legend(Svg& svg, const std::vector<std::string>& sides, int width,
                   double y) {
  double x = kMargin, lines = 1;
  for (std::size_t i = 0; i < sides.size(); i++) {
    const double w = 24 + 6.5 * static_cast<double>(sides[i].size());
    // A new line is begun only if something already stands on this one; a name wider than the
    // chart would otherwise leave an empty line before it. y is the function's own copy, so the
    // caller moves on by the height returned.
    if (x > kMargin && x + w > width - kMargin) x = kMargin, y += 18, lines++;
    svg.out << "<rect class=\"swatch\" x=\"" << x << "\" y=\"" << y - 10
            << "\" width=\"12\" height=\"12\" fill=\"" << colour(i) << "\"/>\n";
    svg.text(x + 17, y, sides[i], "class=\"series\" font-size=\"12\"");
    x += w + 14;
  }
  return 18 * lines;
}

// The time panels: their size, and how many go on a line.
constexpr int kTimeW = 290, kTimeH = 130, kTimeGap = 18, kTimeRowH = 215;
// The characters of a panel's title that stay clear of the next panel's
// (and of the chart's edge): "filerate-4096 write in " and the end of the
// directory.
constexpr std::size_t kTimeTitle = 44;

// "2026-01-02 03:04:05 UTC" of seconds since the epoch.
std::string utc_text(double seconds) {
  // floor takes the time down to the second it lies in, before 1970 too, where a plain cast would
  // round up towards zero. A time that gmtime_r cannot convert leaves the "?".
  const auto t = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
  char text[48] = "?";
  if (gmtime_r(&t, &tm)) std::strftime(text, sizeof text, "%F %T UTC", &tm);
  return text;
}

// One phase over time from left, top: the axis in the unit of its highest
// sum, the band of one copy, the sum as a line, and the stalls.
void draw_time_panel(Svg& svg, const TimePanel& p, double left, double top) {
  const Band& b = p.band;
  // The band divides the time into cells of equal length, so the seconds shown are the cell's
  // length times their number. Its rates are in bytes per second, and the division by 1024 brings
  // them to the KiB/s that unit_for and draw_axis expect.
  const double span = b.cell * static_cast<double>(b.total.size());
  double most = 0;
  for (double v : b.total) most = std::max(most, v / 1024);
  const Unit unit = unit_for(most);
  const double plot_left = left + kAxisW, plot_w = kTimeW - kAxisW;
  const double base_y = top + kTimeH;
  svg.out << "<g class=\"timeline\">\n";
  svg.text(left, top - 24,
           p.program + " " + p.phase +
               (p.place.empty()
                    ? ""
                    : " in " + tail_of(p.place, kTimeTitle - p.program.size() -
                                                    p.phase.size() - 5)),
           "class=\"title\" font-size=\"12\" font-weight=\"bold\"");
  svg.text(left, top - 10,
           "run " + std::to_string(p.run) + " of " + std::to_string(p.runs) +
               ", from " + utc_text(p.start),
           "font-size=\"10\" fill=\"#444\"");
  const double scale = draw_axis(svg, most, unit, left, kTimeW, top, kTimeH);
  auto x = [&](double t) {
    return plot_left + (span > 0 ? t / span : 0) * plot_w;
  };
  auto y = [&](double bytes) {
    return base_y - bytes / 1024 / unit.kbytes * scale;
  };
  // The seconds under the axis.
  const double step = tick_step(span);
  // Unlike the rates, the time axis is not rounded up: ticks stop at the last whole step within
  // the span. 12 s give a step of 2.5 and ticks from 0 to 10. The small addend keeps a last tick
  // that a rounding error would put just below a whole number.
  const auto ticks = std::lround(std::floor(span / step + 1e-6));
  for (long i = 0; i <= ticks; i++) {
    const double t = static_cast<double>(i) * step;
    svg.text(x(t), base_y + 13, axis_label(t, step),
             "text-anchor=\"middle\" font-size=\"10\"");
  }
  svg.text(plot_left + plot_w / 2, base_y + 27, "seconds",
           "text-anchor=\"middle\" font-size=\"10\"");
  for (const Window& w : p.stalls) {
    // A stall that would be narrower than one point is drawn one point wide, so that it stays
    // visible.
    svg.out << "<rect class=\"stall\" x=\"" << x(w.start) << "\" y=\"" << top
            << "\" width=\"" << std::max(1.0, x(w.end) - x(w.start))
            << "\" height=\"" << kTimeH
            << "\" fill=\"#e15759\" fill-opacity=\"0.3\"><title>"
            << xml_escape("no data moved from " + figure(w.start) + " s to " +
                          figure(w.end) + " s")
            << "</title></rect>\n";
  }
  for (const Window& w : p.unobserved) {
    const double width = std::max(1.0, x(w.end) - x(w.start));
    svg.out << "<rect class=\"unobserved\" x=\"" << x(w.start) << "\" y=\""
            << top << "\" width=\"" << width << "\" height=\"" << kTimeH
            << "\" fill=\"#999\" fill-opacity=\"0.3\"><title>"
            << xml_escape("not observed from " + figure(w.start) + " s to " +
                          figure(w.end) + " s")
            << "</title></rect>\n";
    // A narrower stripe would not hold the words; its title still tells them.
    if (width >= 60)
      svg.text(x(w.start) + width / 2, top + 12, "not observed",
               "text-anchor=\"middle\" font-size=\"9\" fill=\"#555\"");
  }
  // The band and the line are drawn in pieces between the times not
  // observed: a cell that reaches into one holds only the straight line
  // between the readings around it, not what moved.
  const size_t n = b.total.size();
  // A cell is dropped if it shares any time with such a window; touching its edge is not enough.
  // With cells of 0.5 s and a window from 1.2 to 1.9 s, the cells from 1.0 and from 1.5 s go, and
  // the line resumes with the one from 2.0 s.
  auto observed = [&](size_t k) {
    const double from = b.cell * static_cast<double>(k), to = from + b.cell;
    return std::none_of(
        p.unobserved.begin(), p.unobserved.end(),
        [&](const Window& w) { return from < w.end && to > w.start; });
  };
  // A cell's value is drawn at the middle of its time, hence the half added to k.
  auto at = [&](size_t k, double bytes) {
    std::ostringstream point;
    point << x(b.cell * (static_cast<double>(k) + 0.5)) << ',' << y(bytes)
          << ' ';
    return point.str();
  };
  for (size_t from = 0; from < n;) {
    if (!observed(from)) {
      from++;
      continue;
    }
    size_t to = from;
    while (to < n && observed(to)) to++;
    // The outline runs along the highest values from left to right and back along the lowest, so
    // that the polygon closes round the band. With one copy there is no spread between copies to
    // show.
    if (p.copies > 1) {
      svg.out << "<polygon class=\"band\" fill=\"" << colour(0)
              << "\" fill-opacity=\"0.25\" points=\"";
      for (size_t k = from; k < to; k++) svg.out << at(k, b.high[k]);
      for (size_t k = to; k-- > from;) svg.out << at(k, b.low[k]);
      svg.out << "\"/>\n";
    }
    svg.out << "<polyline class=\"total\" fill=\"none\" stroke=\""
            << colour(0) << "\" stroke-width=\"1.5\" points=\"";
    for (size_t k = from; k < to; k++) svg.out << at(k, b.total[k]);
    svg.out << "\"/>\n";
    from = to;
  }
  svg.line(plot_left, top, plot_left, base_y, "stroke=\"#222\"");
  svg.line(plot_left, base_y, left + kTimeW, base_y, "stroke=\"#222\"");
  svg.out << "</g>\n";
}

}  // namespace

std::string to_svg(const Chart& c) {
  const auto panels = panels_of(c);
  // The layout runs from the top down: the panels fix the width, the width fixes how the texts
  // break, and the lines they take fix where the panels start. The height is known only at the
  // end, so the parts are collected in head and body and the svg element is written last.
  int width = 2 * kMargin;
  for (const auto& p : panels) width += panel_width(p) + kPanelGap;
  // One gap too many was added in the loop. Without panels the sum is only 12, and the least width
  // applies, as it does for small charts.
  width = std::max(kWidthMin, width - kPanelGap);
  const auto subtitle = wrapped(
      c.subtitle, static_cast<std::size_t>((width - 2 * kMargin) / 6.6));
  Svg head;
  double y = 8;
  // A long title goes on over lines, so that its end ("(incomplete)") is
  // never cut off.
  for (const std::string& line :
       filled(c.title, static_cast<std::size_t>((width - 2 * kMargin) / 9.6)))
    head.text(kMargin, y += 20, line, "font-size=\"16\" font-weight=\"bold\"");
  for (const std::string& line : subtitle)
    head.text(kMargin, y += 17, line, "font-size=\"12\" fill=\"#444\"");
  y += 24;
  // One side needs no legend. The 30 below it makes room for the panel title, which draw_panel
  // writes 22 above the plot.
  if (c.sides.size() > 1) y += draw_legend(head, c.sides, width, y);
  const double panel_top = y + 30;
  Svg body;
  double left = kMargin;
  for (const auto& p : panels) {
    draw_panel(body, p, left, panel_top);
    left += panel_width(p) + kPanelGap;
  }
  if (panels.empty())
    body.text(width / 2.0, panel_top + kPlotH / 2.0, "no results to show",
              "text-anchor=\"middle\" fill=\"#777\"");
  double foot = panel_top + kPlotH + 42;
  if (!c.timelines.empty()) {
    // The last panel on a line needs no gap after it, so one gap is added to the width before
    // dividing: at a width of 640, (608 + 18) / 308 gives two panels, which take 598. At least one
    // goes on a line, or the division below would be by zero.
    const int across =
        std::max(1, (width - 2 * kMargin + kTimeGap) / (kTimeW + kTimeGap));
    const double first = foot + 40;
    for (std::size_t i = 0; i < c.timelines.size(); i++) {
      // The panel's line and its place on it, whole numbers both.
      const std::size_t per_row = static_cast<std::size_t>(across);
      const std::size_t line = i / per_row, place = i % per_row;
      const auto row = static_cast<double>(line);
      const auto col = static_cast<double>(place);
      draw_time_panel(body, c.timelines[i], kMargin + col * (kTimeW + kTimeGap),
                      first + row * kTimeRowH);
    }
    // Rounded up, so that a line that is not full counts: five panels, two across, take three
    // rows.
    const auto rows =
        (c.timelines.size() + static_cast<std::size_t>(across) - 1) /
        static_cast<std::size_t>(across);
    foot = first + static_cast<double>(rows) * kTimeRowH - 20;
  }
  for (const std::string& f : c.footnotes)
    for (const std::string& line :
         filled(f, static_cast<std::size_t>((width - 2 * kMargin) / 5.9)))
      body.text(kMargin, foot, line, "font-size=\"11\" fill=\"#444\""),
          foot += 15;
  const double height = foot + 4;

  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width
      << "\" height=\"" << height << "\" viewBox=\"0 0 " << width << ' '
      << height << "\" font-family=\"sans-serif\">\n"
      << "<defs><pattern id=\"hatch\" width=\"6\" height=\"6\" "
      << "patternUnits=\"userSpaceOnUse\" patternTransform=\"rotate(45)\">"
      << "<rect width=\"2.5\" height=\"6\" fill=\"white\" "
      << "fill-opacity=\"0.6\"/></pattern></defs>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << head.out.str() << body.out.str() << "</svg>\n";
  return out.str();
}

namespace {

// "host vm", "3 ranks on host vm", "8 ranks on 4 hosts".
std::string hosts_text(const std::vector<HostResult>& all) {
  std::set<std::string> hosts;
  std::set<std::pair<std::string, int>> ranks;
  for (const HostResult& h : all)
    hosts.insert(h.host), ranks.insert({h.host, h.rank});
  // Results that repeat a host and rank count once. Three results of ranks 0, 1 and 2 on vm give
  // one host and three pairs, hence "3 ranks on host vm"; where each host has a single rank, the
  // ranks go unmentioned.
  if (hosts.empty()) return "no host";
  const std::string where =
      hosts.size() == 1
          ? "host " + *hosts.begin()
          : counted(static_cast<long long>(hosts.size()), "host", "hosts");
  return ranks.size() == hosts.size()
             ? where
             : counted(static_cast<long long>(ranks.size()), "rank", "ranks") +
                   " on " + where;
}

// A member of a record, "?" where there is none.
std::string field_text(const nlohmann::json& j, const char* key) {
  // value() of the JSON library throws on anything but an object, so other values are replaced by
  // null before value_text sees them.
  return value_text(j.is_object() ? j.value(key, nlohmann::json())
                                  : nlohmann::json());
}

void add_new(std::vector<std::string>* all, const std::string& one) {
  // The search is linear, which keeps the order of first appearance; a set would sort the names.
  if (std::find(all->begin(), all->end(), one) == all->end())
    all->push_back(one);
}

// "a", "a and b", "a, b and c", "a, b, c and 4 more".
std::string listed(const std::vector<std::string>& all, const char* more) {
  constexpr std::size_t kShown = 3;
  std::string text;
  // Four names are written out, since "and 1 more" would take the place of the one name it leaves
  // out. From five on, three are shown and the rest counted.
  const std::size_t shown = all.size() > kShown + 1 ? kShown : all.size();
  for (std::size_t i = 0; i < shown; i++)
    text += (i == 0 ? "" : i + 1 < all.size() ? ", " : " and ") + all[i];
  if (shown < all.size())
    text += " and " + std::to_string(all.size() - shown) + " more " + more;
  return text;
}

// "10 s", or "5 to 10 s" where the hosts differ; noun(n) names n of it.
template <typename Noun>
std::string range_text(const std::vector<HostResult>& hosts,
                       int Settings::*setting, Noun noun) {
  long long low = 0, high = 0;
  bool any = false;
  for (const HostResult& h : hosts) {
    // The setting is a pointer to a member of Settings, so that one function serves the seconds,
    // the runs and the copies. any marks the first host, whose value starts both ends of the
    // range.
    const long long v = h.asked.*setting;
    low = any ? std::min(low, v) : v, high = any ? std::max(high, v) : v;
    any = true;
  }
  if (!any) return noun(0, "?");
  // noun gets the higher number to choose between singular and plural, and the text to print:
  // hosts with 5 and 10 give "5 to 10".
  return low == high
             ? noun(high, std::to_string(high))
             : noun(high, std::to_string(low) + " to " + std::to_string(high));
}

std::string tip_of(const std::string& side, double value, double low,
                   double high) {
  char figures[96];
  std::snprintf(figures, sizeof figures, ": %.0f KiB/s (%.0f to %.0f)", value,
                low, high);
  return side + figures;
}

Bar bar_of(const std::string& side, std::size_t series, double value,
           double low, double high) {
  Bar b;
  b.side = side;
  b.series = series;
  b.value = value, b.low = low, b.high = high;
  b.tip = tip_of(side, value, low, high);
  return b;
}

// The aggregate of a summary as a bar: empty where the table shows "-",
// marked "*" where it shows "*".
Bar aggregate_bar(const std::string& side, std::size_t series,
                  const Summary& s) {
  Bar b = bar_of(side, series, s.aggregate, s.aggregate_low, s.aggregate_high);
  b.unsteady = s.unsteady;
  // With no complete run there is no aggregate to draw, so the bar is emptied and the tip that
  // bar_of made from its figures is replaced. With 3 complete runs of 5 the bar stays, gets the
  // "*", and its tip ends in "3 complete runs of 5".
  if (s.complete_runs == 0) {
    b.empty = true;
    b.missing = "no complete run";
    b.tip = side + ": no complete run";
  } else if (s.complete_runs < s.runs) {
    b.note = "*";
    b.tip += ", " + counted(s.complete_runs, "complete run", "complete runs") +
             " of " + std::to_string(s.runs);
  }
  return b;
}

const char* const kUnit = "1 MiB = 1024 KiB = 1048576 bytes";

// "the runs spread more than 10 %": what kUnsteady marks.
std::string spread_more_than(const char* what) {
  return std::string(what) + " spread more than " + share_text(kUnsteady);
}
const char* const kPartial =
    "*: a copy failed in some runs: the aggregate is over the runs in which "
    "every copy gave its rate";

}  // namespace

ResultText result_text(const Result& r) {
  ResultText t;
  // Each distinct value is kept once over all hosts, so a run on many equal hosts names its file
  // system and kernel a single time.
  std::vector<std::string> places, kernels, dates;
  for (const HostResult& h : r.hosts) {
    const nlohmann::json& env = h.environment;
    for (const nlohmann::json& fs : filesystems_of(env))
      add_new(&places,
              field_text(fs, "type") + " at " + field_text(fs, "directory"));
    const nlohmann::json kernel = env.value("kernel", nlohmann::json::object());
    add_new(&kernels,
            field_text(kernel, "system") + " " + field_text(kernel, "release"));
    if (env.contains("date")) add_new(&dates, field_text(env, "date"));
  }
  t.places = places.empty() ? "?" : listed(places, "file systems");
  t.settings =
      range_text(
          r.hosts, &Settings::seconds,
          [](long long, const std::string& v) { return v + " s phases"; }) +
      ", " +
      range_text(r.hosts, &Settings::runs,
                 [](long long n, const std::string& v) {
                   return v + (n == 1 ? " run" : " runs");
                 }) +
      ", " +
      range_text(r.hosts, &Settings::copies,
                 [](long long n, const std::string& v) {
                   return v + (n == 1 ? " copy" : " copies") + " at once";
                 });
  t.hosts = hosts_text(r.hosts);
  t.kernels = kernels.empty() ? "?" : listed(kernels, "kernels");
  // The dates of ISO 8601 in UTC sort as they follow each other.
  std::sort(dates.begin(), dates.end());
  t.dates = dates.empty()       ? "?"
            : dates.size() == 1 ? dates[0]
                                : dates.front() + " to " + dates.back();
  return t;
}

ChartText chart_text(const Result& r) {
  const ResultText t = result_text(r);
  // The parts are joined by "; " because that is where wrapped prefers to break the subtitle.
  return {"filerate: " + t.places,
          t.settings + "; " + t.hosts + "; " + t.kernels + "; " + t.dates};
}

Chart run_chart(const std::vector<Summary>& totals, int copies,
                const ChartText& text) {
  Chart c{text.title, text.subtitle, {}, {}, {}};
  const char* one = copies > 1 ? "one copy (median of all copies)" : "median";
  // The position in sides is the series number given to bar_of: 0 for one copy, 1 for the
  // aggregate, which exists only with more than one copy.
  c.sides = {one};
  if (copies > 1) c.sides.emplace_back("all copies together (aggregate)");
  bool unsteady = false, partial = false;
  for (const Summary& s : totals) {
    BarGroup g{
        s.program, s.phase, "", {bar_of(one, 0, s.median, s.min, s.max)}};
    g.bars[0].unsteady = s.unsteady;
    unsteady |= s.unsteady;
    if (copies > 1) {
      g.bars.push_back(aggregate_bar(c.sides[1], 1, s));
      // Here the aggregate's only possible note is the "*", so a note means that the footnote
      // explaining it is needed.
      partial |= !g.bars.back().note.empty();
    }
    c.groups.push_back(g);
  }
  c.footnotes.push_back(
      "bars: the median of the runs; whiskers: the lowest and the highest; " +
      std::string(kUnit));
  if (copies > 1)
    c.footnotes.emplace_back(
        "the aggregate: the copies' rates summed in each run in which all "
        "of them printed one");
  if (partial) c.footnotes.emplace_back(kPartial);
  if (unsteady)
    c.footnotes.push_back("hatched, with !: " + spread_more_than("the runs") +
                          "; " + kQuieterMachine);
  return c;
}

Chart merge_chart(const std::vector<Summary>& totals, const ChartText& text) {
  Chart c{text.title, text.subtitle, {}, {}, {}};
  std::vector<std::string> dirs;
  std::vector<std::pair<std::string, std::string>> phases;
  for (const Summary& t : totals) {
    // Directories and phases are collected first, in order of appearance, so that each group below
    // can have a bar for each directory in the same order and d can serve as the series.
    add_new(&dirs, t.directory);
    if (std::find(phases.begin(), phases.end(),
                  std::make_pair(t.program, t.phase)) == phases.end())
      phases.emplace_back(t.program, t.phase);
  }
  for (const std::string& d : dirs)
    c.sides.push_back(dirs.size() == 1 ? "total of all hosts" : d);
  bool unsteady = false, partial = false, unrun = false;
  for (const auto& which : phases) {
    BarGroup g{which.first, which.second, "", {}};
    for (std::size_t d = 0; d < dirs.size(); d++) {
      const auto t = std::find_if(totals.begin(), totals.end(), [&](auto& x) {
        return x.directory == dirs[d] && x.program == which.first &&
               x.phase == which.second;
      });
      // The bar is added even without a total: it keeps the slot, so that the bars of a directory
      // stand at the same place in each group.
      if (t == totals.end()) {
        g.bars.push_back(bar_of(c.sides[d], d, 0, 0, 0));
        g.bars.back().empty = true;
        g.bars.back().tip = c.sides[d] + ": no data";
        continue;
      }
      g.bars.push_back(aggregate_bar(c.sides[d], d, *t));
      unsteady |= t->unsteady;
      // Runs that not every host ran are told apart from runs in which a copy failed. Of 5 runs
      // with 3 complete, 2 not run on every host account for the rest and only unrun is set; with
      // 1 such run, 3 + 1 < 5 sets partial too, and the second footnote says "also".
      partial |= t->complete_runs + t->unrun_runs < t->runs;
      unrun |= t->unrun_runs > 0;
    }
    c.groups.push_back(g);
  }
  c.footnotes.push_back(
      "bars: the total, over the runs complete on every host the median of "
      "each run's rates summed over all hosts" +
      std::string(dirs.size() > 1 ? ", for each directory" : ""));
  c.footnotes.push_back("whiskers: the lowest and highest of those sums; " +
                        std::string(kUnit));
  if (partial) c.footnotes.emplace_back(kPartial);
  if (unrun)
    c.footnotes.emplace_back(
        std::string(partial ? "*: also" : "*:") +
        " not every host ran every run: the total is over the runs that "
        "every host ran");
  if (unsteady)
    c.footnotes.push_back("hatched, with !: " + spread_more_than("the runs"));
  return c;
}

Chart team_chart(const std::vector<Summary>& total, const ChartText& text) {
  Chart c = merge_chart(total, text);
  const std::string side = "coordinated: all ranks at once";
  // This is the index that side will have once it is added to c.sides below. It is added only if
  // some bar uses it, so the legend names no side without bars.
  const std::size_t series = c.sides.size();
  bool any = false;
  for (BarGroup& g : c.groups)
    for (const Summary& t : total)
      if (t.program == g.program && t.phase == g.phase && t.coordinated &&
          t.overlap) {
        Bar b;
        b.side = side;
        b.series = series;
        // There is a single figure here and no range, so the whisker has no length.
        b.value = b.low = b.high = *t.coordinated;
        char figures[160];
        std::snprintf(figures, sizeof figures,
                      "%s: %.0f KiB/s, overlap %.3f (median of the runs)",
                      side.c_str(), *t.coordinated, *t.overlap);
        b.tip = figures;
        // The note "overlap 0.97" has 12 characters; next to a "*" that makes 13, just enough for
        // draw_group to set the two on different lines.
        std::snprintf(figures, sizeof figures, "overlap %.2f", *t.overlap);
        b.note = figures;
        g.bars.push_back(b);
        any = true;
      }
  if (any) {
    c.sides.push_back(side);
    c.footnotes.emplace_back(
        "coordinated: the bytes of all ranks over the time from the first "
        "start to the last end; overlap: the share of the phase that all "
        "ranks were in at once (medians of the runs)");
  }
  return c;
}

Chart comparison_chart(const std::vector<CompareRow>& rows,
                       const ChartText& text) {
  Chart c{text.title, text.subtitle, {}, {}, {}};
  std::vector<std::string> baselines;
  // The rows are read twice: the number of groups and the full list of sides must be known before
  // the first bar is made, the one to decide whether directories are shown, the other to give the
  // series.
  std::set<int> groups;
  for (const CompareRow& r : rows) {
    groups.insert(r.group);
    add_new(&c.sides, r.series);
    if (r.baseline) add_new(&baselines, r.label);
  }
  for (const CompareRow& r : rows) {
    // A baseline row opens a new group, and the rows after it add their bars to that group. The
    // rows must therefore begin with a baseline, or there would be no group for back() to return.
    if (r.baseline)
      c.groups.push_back(
          {r.program, r.phase, groups.size() > 1 ? r.directory : "", {}});
    const auto series = static_cast<std::size_t>(
        std::find(c.sides.begin(), c.sides.end(), r.series) - c.sides.begin());
    Bar b = bar_of(r.label, series, r.median, r.min, r.max);
    b.empty = r.totals.empty();
    if (b.empty) {
      b.missing = r.left_out > 0 ? "no complete run" : "no data";
      b.tip = r.label + ": " + b.missing;
    }
    b.unsteady = unsteady(r.cv);
    // Set when the row has a bar of its own but cannot be compared; an empty bar says so in its
    // place. For the baseline the switch below is skipped, as it is what the others are compared
    // with.
    if (r.no_runs && !b.empty) b.note = "no runs";
    if (!r.baseline && !r.no_runs) {
      switch (r.change.verdict) {
        case Verdict::too_few:
        case Verdict::too_few_distinct:
          b.note = "too few";
          break;
        case Verdict::same:
          b.note = "~";
          break;
        default:
          // A change that counts is written with its size; where the ratio is not a number, "?"
          // stands for it.
          b.note = std::isnan(r.change.shift.ratio)
                       ? "?"
                       : change_text(r.change.shift.ratio);
      }
    }
    c.groups.back().bars.push_back(b);
  }
  c.footnotes.push_back(
      "bars: the median of the runs, a run's copies summed; whiskers: the "
      "lowest and the highest run; " +
      std::string(kUnit));
  char alpha[32];
  std::snprintf(alpha, sizeof alpha, "%g", kAlpha);
  // An empty comparison has no baseline to name.  The directories of one
  // run are compared run by run, by another test and estimate.
  const bool paired = std::any_of(rows.begin(), rows.end(),
                                  [](const CompareRow& r) { return r.paired; });
  if (!baselines.empty())
    c.footnotes.push_back(
        std::string(paired ? "above the bars: the run-by-run change against "
                           : "above the bars: the change of the median against ") +
        listed(baselines, "baselines") + " where it is significant (two-sided " +
        (paired ? "Wilcoxon signed-rank" : "Mann-Whitney U") + ", p < " + alpha +
        ");");
  c.footnotes.push_back(
      "~: no significant change; too few: too few runs, or distinct rates, "
      "for a significant result; no runs: it or the first has no complete "
      "run; hatched, with !: " +
      spread_more_than("the runs"));
  return c;
}

void add_time_panels(Chart* chart, const Result& r) {
  struct Phase {
    std::string directory, program, phase;
    std::map<int, std::vector<const Sample*>> runs;
  };
  std::vector<Phase> phases;
  for (const Sample& s : r.samples) {
    // Samples are grouped by directory, program and phase in the order they first appear, and
    // within these by run. The pointers lead into r.samples, which stays unchanged while they are
    // used.
    auto it = std::find_if(phases.begin(), phases.end(), [&](const Phase& p) {
      return p.directory == s.directory && p.program == s.program &&
             p.phase == s.phase;
    });
    if (it == phases.end())
      it = phases.insert(phases.end(), {s.directory, s.program, s.phase, {}});
    it->runs[s.run].push_back(&s);
  }
  // The directory is named on the panels only if they differ in it. front() is called only from
  // within the search, so it is not reached when there are no phases.
  const bool places = std::any_of(phases.begin(), phases.end(), [&](auto& p) {
    return p.directory != phases.front().directory;
  });
  for (const Phase& p : phases) {
    std::vector<std::pair<double, int>> sums;  // the copies' rates, the run
    for (const auto& [run, samples] : p.runs) {
      double sum = 0;
      bool all = true;
      for (const Sample* s : samples) {
        // A run counts only if each of its copies has both a window and a series: with one
        // missing, the sum would be too low and the run could not be drawn in full.
        all = all && s->window && !s->series.empty();
        sum += s->kbytes_per_sec;
      }
      if (all) sums.emplace_back(sum, run);
    }
    if (sums.empty()) continue;
    std::sort(sums.begin(), sums.end());
    // The lower of the two middle runs when their number is even: index 1 of 4, index 2 of 5. A
    // mean of two would belong to no run that could be drawn. Equal sums are ordered by run
    // number, so the choice does not depend on the order of the samples.
    const int run = sums[(sums.size() - 1) / 2].second;
    TimePanel panel{p.program,
                    p.phase,
                    places ? p.directory : "",
                    run,
                    static_cast<int>(sums.size()),
                    0,
                    0,
                    {},
                    {},
                    {}};
    std::vector<Placed> placed;
    double start = 0, end = 0, step = 0;
    for (const Sample* s : p.runs.at(run)) {
      Placed one{s->window->start, {}};
      // A step between readings takes at least two points; a copy with fewer is left out of the
      // panel and of its count of copies.
      if (!read_series(s->series, &one.points) || one.points.size() < 2)
        continue;
      start =
          placed.empty() ? s->window->start : std::min(start, s->window->start);
      end = placed.empty() ? s->window->end : std::max(end, s->window->end);
      if (placed.empty())
        step = (one.points.back().t - one.points.front().t) /
               static_cast<double>(one.points.size() - 1);
      // Stalls and gaps are counted from the start of their own copy's window. They are first put
      // on the common clock, because the earliest start, from which the panel counts, is known
      // only after the last copy.
      if (s->stall)
        panel.stalls.push_back({s->window->start + s->stall->start,
                                s->window->start + s->stall->end});
      // As the notes judge it: by the copy's own step, in its window.
      for (const Window& g : gaps_of(
               one.points,
               static_cast<int>(
                   std::lround(s->window->end - s->window->start)),
               series_step(one.points)))
        panel.unobserved.push_back(
            {s->window->start + g.start, s->window->start + g.end});
      placed.push_back(std::move(one));
    }
    if (placed.empty() || end <= start) continue;
    // Now all times are counted from the earliest start. With copies that start at 100.0 and
    // 100.5, a stall from 2 to 3 s of the second one lies from 2.5 to 3.5 s on the panel.
    for (Placed& one : placed) one.origin -= start;
    for (Window& w : panel.stalls) w = {w.start - start, w.end - start};
    // The copies are read together: their gaps are mostly one.
    std::sort(panel.unobserved.begin(), panel.unobserved.end(),
              [](const Window& a, const Window& b) { return a.start < b.start; });
    std::vector<Window> apart;
    for (const Window& w : panel.unobserved) {
      const Window since{w.start - start, w.end - start};
      if (!apart.empty() && since.start <= apart.back().end)
        apart.back().end = std::max(apart.back().end, since.end);
      else
        apart.push_back(since);
    }
    panel.unobserved = std::move(apart);
    // A cell holds a step or more: a rate over less would only show when
    // the readings fell.
    const double span = end - start;
    // 10 s read every 0.25 s give 40 cells; read every 0.05 s they would give 200 and are held to
    // 150. The least step of a millisecond prevents a division by zero, and there is at least one
    // cell.
    const int cells = static_cast<int>(
        std::clamp(std::floor(span / std::max(step, 1e-3)), 1.0, 150.0));
    panel.copies = static_cast<int>(placed.size());
    panel.start = start;
    panel.band = band_of(placed, 0, span, cells);
    chart->timelines.push_back(std::move(panel));
  }
  // Looks at all panels of the chart, so that the footnote explains grey only where some panel
  // shows it.
  const bool unobserved =
      std::any_of(chart->timelines.begin(), chart->timelines.end(),
                  [](const TimePanel& p) { return !p.unobserved.empty(); });
  if (!chart->timelines.empty())
    chart->footnotes.emplace_back(
        std::string(
            "over time: the rate of all copies together (line) and the least "
            "and the most of one copy (band), on the clock of the first rank, "
            "from the copies' counters read by filerate; red: a stall, when a "
            "copy moved no data; ") +
        (unobserved ? "grey: not observed, when filerate did not run and "
                      "read no counters; "
                    : "") +
        "each panel shows the run of the median aggregate");
}

}  // namespace filerate
