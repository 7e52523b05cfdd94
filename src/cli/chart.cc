// The bar charts: a panel per program, since the rates of 256-byte and of
// 4096-byte blocks lie an order of magnitude apart, with bars at the
// median, min-max whiskers, the values written on them, and a subtitle
// that says what was measured where.
#include "chart.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "stats.h"

namespace filerate {

namespace {

std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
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

constexpr const char* kColours[] = {"#4e79a7", "#f28e2b", "#59a14f", "#b07aa1",
                                    "#e15759", "#76b7b2", "#9c755f", "#edc948"};
constexpr int kWidthMin = 640, kMargin = 16, kBarW = 34, kBarGap = 6,
              kGroupGap = 26, kAxisW = 58, kPlotH = 250, kPanelGap = 20;

const char* colour(std::size_t side) {
  return kColours[side % (sizeof kColours / sizeof kColours[0])];
}

// The unit of an axis whose top is top KB/s, and KB/s in one of it.
struct Unit {
  const char* name;
  double kbytes;
};
Unit unit_for(double top) {
  if (top >= 1024.0 * 1024) return {"GB/s", 1024.0 * 1024};
  if (top >= 1024) return {"MB/s", 1024};
  return {"KB/s", 1};
}

// A round step for about five ticks up to top.
double tick_step(double top) {
  if (top <= 0) return 1;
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

std::string axis_label(double v, double step) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", step < 1 ? (step < 0.1 ? 2 : 1) : 0,
                v);
  return text;
}

// The programs in order of their groups, each with its groups.
std::vector<std::vector<const BarGroup*>> panels_of(const Chart& c) {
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
  const auto dash = program.rfind('-');
  return dash == std::string::npos
             ? program
             : program + ", blocks of " + program.substr(dash + 1) + " bytes";
}

int panel_width(const std::vector<const BarGroup*>& groups) {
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
  std::vector<std::string> lines{""};
  std::istringstream words(text);
  for (std::string w; words >> w;) {
    if (!lines.back().empty() && lines.back().size() + w.size() + 1 > width)
      lines.emplace_back();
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
    if (!part.empty() && part[0] == ' ') part.erase(0, 1);
    if (part.size() > width) {
      for (const std::string& piece : filled(part, width))
        lines.push_back(piece);
      continue;
    }
    if (!lines.back().empty() && lines.back().size() + part.size() + 2 > width)
      lines.push_back(part);
    else
      lines.back() += (lines.back().empty() ? "" : "; ") + part;
  }
  if (lines.size() > 1 && lines.front().empty()) lines.erase(lines.begin());
  return lines;
}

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

void draw_bar(Svg& svg, const Bar& b, std::size_t side, double x, double base_y,
              double scale, const Unit& unit) {
  auto y = [&](double kb) { return base_y - kb / unit.kbytes * scale; };
  svg.out << "<g><title>" << xml_escape(b.tip) << "</title>\n";
  if (b.empty) {
    svg.text(x + kBarW / 2.0, base_y - 6, "no data",
             "text-anchor=\"middle\" font-size=\"9\" fill=\"#777\"");
    svg.out << "</g>\n";
    return;
  }
  svg.out << "<rect class=\"bar\" x=\"" << x << "\" y=\"" << y(b.value)
          << "\" width=\"" << kBarW << "\" height=\"" << base_y - y(b.value)
          << "\" fill=\"" << colour(side) << "\"/>\n";
  if (b.unsteady)
    svg.out << "<rect class=\"unsteady\" x=\"" << x << "\" y=\"" << y(b.value)
            << "\" width=\"" << kBarW << "\" height=\"" << base_y - y(b.value)
            << "\" fill=\"url(#hatch)\"/>\n";
  const double mid = x + kBarW / 2.0;
  svg.line(mid, y(b.low), mid, y(b.high), "class=\"whisker\" stroke=\"#222\"");
  for (double v : {b.low, b.high})
    svg.line(mid - 6, y(v), mid + 6, y(v), "stroke=\"#222\"");
  const double top = std::min(y(b.high), y(b.value));
  svg.text(mid, top - 4,
           figure(b.value / unit.kbytes) + (b.unsteady ? "!" : ""),
           "text-anchor=\"middle\" font-size=\"10\"");
  if (!b.note.empty()) {
    const char* fill = b.note[0] == '+'   ? "#1b7a1b"
                       : b.note[0] == '-' ? "#b3261e"
                                          : "#666";
    svg.out
        << "<text class=\"note\" x=\"" << mid << "\" y=\"" << top - 16
        << "\" text-anchor=\"middle\" font-size=\"10\" font-weight=\"bold\" "
           "fill=\""
        << fill << "\">" << xml_escape(b.note) << "</text>\n";
  }
  svg.out << "</g>\n";
}

void draw_panel(Svg& svg, const std::vector<const BarGroup*>& groups,
                double left, double top) {
  double most = 0;
  bool any = false;
  for (const BarGroup* g : groups)
    for (const Bar& b : g->bars)
      if (!b.empty) most = std::max({most, b.value, b.high}), any = true;
  const double width = panel_width(groups), plot_left = left + kAxisW;
  const double base_y = top + kPlotH;
  svg.text(plot_left, top - 22, panel_title(groups.front()->program),
           "font-size=\"13\" font-weight=\"bold\"");
  const Unit unit = unit_for(most);
  // Headroom for the figures and notes written above the whiskers.
  const double step = tick_step(most / unit.kbytes * 1.15);
  const double axis_top =
      std::max(step, std::ceil(most / unit.kbytes * 1.15 / step) * step);
  const double scale = kPlotH / axis_top;
  const auto ticks = std::lround(axis_top / step);
  for (long i = 0; i <= ticks; i++) {
    const double v = static_cast<double>(i) * step, y = base_y - v * scale;
    svg.line(plot_left, y, left + width, y, "stroke=\"#e4e4e4\"");
    svg.text(plot_left - 6, y + 4, axis_label(v, step),
             "text-anchor=\"end\" font-size=\"11\"");
  }
  svg.out << "<text transform=\"translate(" << left + 14 << ","
          << top + kPlotH / 2.0 << ") rotate(-90)\" text-anchor=\"middle\" "
          << "font-size=\"11\">" << unit.name << "</text>\n";
  if (!any)
    svg.text(plot_left + (width - kAxisW) / 2, top + kPlotH / 2.0, "no data",
             "text-anchor=\"middle\" fill=\"#777\"");
  double x = plot_left + kGroupGap;
  for (const BarGroup* g : groups) {
    const double start = x;
    for (std::size_t i = 0; i < g->bars.size(); i++) {
      draw_bar(svg, g->bars[i], i, x, base_y, scale, unit);
      x += kBarW + kBarGap;
    }
    svg.text((start + x - kBarGap) / 2, base_y + 16, g->phase,
             "text-anchor=\"middle\" font-size=\"12\"");
    x += kGroupGap - kBarGap;
  }
  svg.line(plot_left, top, plot_left, base_y, "stroke=\"#222\"");
  svg.line(plot_left, base_y, left + width, base_y, "stroke=\"#222\"");
}

// The legend: a swatch and the name of each side, on as many lines as
// the width needs; returns the height it took.
double draw_legend(Svg& svg, const std::vector<std::string>& sides, int width,
                   double y) {
  double x = kMargin, lines = 1;
  for (std::size_t i = 0; i < sides.size(); i++) {
    const double w = 24 + 6.5 * static_cast<double>(sides[i].size());
    if (x > kMargin && x + w > width - kMargin) x = kMargin, y += 18, lines++;
    svg.out << "<rect x=\"" << x << "\" y=\"" << y - 10 << "\" width=\"12\" "
            << "height=\"12\" fill=\"" << colour(i) << "\"/>\n";
    svg.text(x + 17, y, sides[i], "font-size=\"12\"");
    x += w + 14;
  }
  return 18 * lines;
}

}  // namespace

std::string to_svg(const Chart& c) {
  const auto panels = panels_of(c);
  int width = 2 * kMargin;
  for (const auto& p : panels) width += panel_width(p) + kPanelGap;
  width = std::max(kWidthMin, width - kPanelGap);
  const auto subtitle =
      wrapped(c.subtitle, static_cast<std::size_t>(width / 6.6));
  Svg head;
  double y = 28;
  head.text(kMargin, y, c.title, "font-size=\"16\" font-weight=\"bold\"");
  for (const std::string& line : subtitle)
    head.text(kMargin, y += 17, line, "font-size=\"12\" fill=\"#444\"");
  y += 24;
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
  for (const std::string& f : c.footnotes)
    for (const std::string& line :
         filled(f, static_cast<std::size_t>(width / 5.9)))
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

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "host vm", "3 ranks on host vm", "8 ranks on 4 hosts".
std::string hosts_text(const std::vector<Sample>& samples) {
  std::set<std::string> hosts;
  std::set<std::pair<std::string, int>> ranks;
  for (const Sample& s : samples)
    hosts.insert(s.host), ranks.insert({s.host, s.rank});
  if (hosts.empty()) return "no host";
  const std::string where = hosts.size() == 1
                                ? "host " + *hosts.begin()
                                : plural(hosts.size(), "host", "hosts");
  return ranks.size() == hosts.size()
             ? where
             : plural(ranks.size(), "rank", "ranks") + " on " + where;
}

std::string field_text(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "?";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// "tmpfs at /dev/shm", for each directory of the environment.
std::vector<std::string> places(const nlohmann::json& env) {
  std::vector<nlohmann::json> all;
  if (env.contains("filesystems") && env["filesystems"].is_array())
    all = env["filesystems"].get<std::vector<nlohmann::json>>();
  else if (env.contains("filesystem"))
    all.push_back(env["filesystem"]);
  std::vector<std::string> out;
  out.reserve(all.size());
  for (const nlohmann::json& fs : all)
    out.push_back(field_text(fs, "type") + " at " +
                  field_text(fs, "directory"));
  return out;
}

Bar bar_of(const std::string& side, double value, double low, double high) {
  Bar b;
  b.side = side;
  b.value = value, b.low = low, b.high = high;
  char tip[160];
  std::snprintf(tip, sizeof tip, "%s: %.0f KB/s (%.0f to %.0f)", side.c_str(),
                value, low, high);
  b.tip = tip;
  return b;
}

const char* const kUnit = "1 MB = 1024 KB = 1048576 bytes";

}  // namespace

ChartText chart_text(const nlohmann::json& settings, const nlohmann::json& env,
                     const std::vector<Sample>& samples) {
  ChartText t;
  const std::vector<std::string> all = places(env);
  std::string where;
  for (std::size_t i = 0; i < all.size(); i++)
    where += (i == 0 ? "" : i + 1 < all.size() ? ", " : " and ") + all[i];
  t.title = "filerate: " + (where.empty() ? std::string("?") : where);
  const auto number = [&](const char* key) {
    return settings.contains(key) && settings[key].is_number_integer()
               ? settings[key].get<long long>()
               : 0;
  };
  t.subtitle =
      std::to_string(number("seconds")) + " s phases, " +
      plural(static_cast<std::size_t>(number("runs")), "run", "runs") + ", " +
      plural(static_cast<std::size_t>(number("copies")), "copy", "copies") +
      " at once; " + hosts_text(samples) + "; " +
      field_text(env.value("kernel", nlohmann::json::object()), "system") +
      " " +
      field_text(env.value("kernel", nlohmann::json::object()), "release") +
      "; " + field_text(env, "date");
  return t;
}

Chart run_chart(const std::vector<Sample>& samples, int copies,
                const ChartText& text) {
  Chart c{text.title, text.subtitle, {}, {}, {}};
  const char* one = copies > 1 ? "one copy (median of all copies)" : "median";
  c.sides = {one};
  if (copies > 1) c.sides.emplace_back("all copies together (aggregate)");
  Side all;
  all.samples = samples;
  const std::vector<CompareRow> sums = compare_sides({all});
  bool unsteady = false;
  for (const Summary& s : summarize(samples, {}, false)) {
    BarGroup g{s.program, s.phase, {bar_of(one, s.median, s.min, s.max)}};
    g.bars[0].unsteady = s.unsteady;
    unsteady |= s.unsteady;
    for (const CompareRow& r : sums)
      if (copies > 1 && r.program == s.program && r.phase == s.phase) {
        g.bars.push_back(bar_of(c.sides[1], r.median, r.min, r.max));
        g.bars.back().empty = r.totals.empty();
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
  if (unsteady)
    c.footnotes.emplace_back(
        "hatched, with !: the runs spread more than 10 %; repeat them on a "
        "quieter machine");
  return c;
}

Chart merge_chart(const std::vector<Sample>& samples, const ChartText& text) {
  Chart c{text.title, text.subtitle, {"total of all hosts"}, {}, {}};
  std::vector<Side> hosts;
  std::map<std::pair<std::string, int>, int> group_of;
  for (const Sample& s : samples) {
    const auto [it, fresh] = group_of.try_emplace(
        {s.host, s.rank}, static_cast<int>(group_of.size()));
    if (fresh) hosts.push_back(Side{s.host, it->second, {}, {}});
    hosts[static_cast<std::size_t>(it->second)].samples.push_back(s);
  }
  const std::vector<CompareRow> rows = compare_sides(hosts);
  for (std::size_t i = 0; i < rows.size(); i += hosts.size()) {
    Bar b = bar_of(c.sides[0], 0, 0, 0);
    std::size_t with_runs = 0;
    for (std::size_t h = i; h < i + hosts.size(); h++) {
      b.value += rows[h].median, b.low += rows[h].min, b.high += rows[h].max;
      with_runs += rows[h].totals.empty() ? 0 : 1;
      b.unsteady |= rows[h].cv > kUnsteady;
    }
    const Bar tip = bar_of(c.sides[0], b.value, b.low, b.high);
    b.tip = tip.tip + " from " + plural(with_runs, "host", "hosts");
    b.empty = with_runs == 0;
    if (with_runs < hosts.size())
      b.note =
          std::to_string(with_runs) + " of " + std::to_string(hosts.size());
    c.groups.push_back({rows[i].program, rows[i].phase, {b}});
  }
  c.footnotes.push_back(
      "bars: the total, each host's aggregate (the median of its runs, its "
      "copies summed) added up");
  c.footnotes.push_back(
      "whiskers: the hosts' lowest and highest runs added up; " +
      std::string(kUnit));
  if (std::any_of(c.groups.begin(), c.groups.end(), [](const BarGroup& g) {
        return g.bars[0].unsteady || !g.bars[0].note.empty();
      }))
    c.footnotes.emplace_back(
        "hatched, with !: a host's runs spread more than 10 %; \"k of n\": "
        "only k hosts had a complete run");
  return c;
}

Chart comparison_chart(const std::vector<CompareRow>& rows,
                       const ChartText& text) {
  Chart c{text.title, text.subtitle, {}, {}, {}};
  std::string first;
  std::set<int> groups;
  for (const CompareRow& r : rows) {
    groups.insert(r.group);
    if (std::find(c.sides.begin(), c.sides.end(), r.label) == c.sides.end())
      c.sides.push_back(r.label);
    if (first.empty()) first = r.label;
  }
  for (const CompareRow& r : rows) {
    if (r.baseline) {
      const std::string phase =
          groups.size() > 1 ? r.phase + " " + std::to_string(r.group + 1)
                            : r.phase;
      c.groups.push_back({r.program, phase, {}});
    }
    Bar b = bar_of(r.label, r.median, r.min, r.max);
    b.empty = r.totals.empty();
    b.unsteady = r.cv > kUnsteady;
    if (!r.baseline && !b.empty) {
      switch (r.change.verdict) {
        case Verdict::too_few:
          b.note = "too few";
          break;
        case Verdict::same:
          b.note = "~";
          break;
        default: {
          char note[32];
          std::snprintf(note, sizeof note, "%+.1f %%",
                        (r.change.shift.ratio - 1) * 100);
          b.note = std::isnan(r.change.shift.ratio) ? "?" : note;
        }
      }
    }
    c.groups.back().bars.push_back(b);
  }
  c.footnotes.push_back(
      "bars: the median of the runs, a run's copies summed; whiskers: the "
      "lowest and the highest run; " +
      std::string(kUnit));
  c.footnotes.push_back(
      "above the bars: the change of the median against " + first +
      " where it is significant (two-sided Mann-Whitney U, p < 0.05);");
  c.footnotes.emplace_back(
      "~: no significant change; too few: too few runs for a significant "
      "result; hatched, with !: the runs spread more than 10 %");
  return c;
}

}  // namespace filerate
