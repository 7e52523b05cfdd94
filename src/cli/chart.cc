// The bar chart: a bar per program and phase at the median, with whiskers
// from the minimum to the maximum.
#include "chart.h"

#include <algorithm>
#include <cmath>
#include <sstream>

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

// A round top for the chart's axis: 1, 2 or 5 times a power of ten.
double axis_top(double v) {
  if (v <= 0) return 1;
  const double p = std::pow(10, std::floor(std::log10(v)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * p >= v) return m * p;
  return 10 * p;
}

std::string short_program(const std::string& program) {
  const auto dash = program.rfind('-');
  return dash == std::string::npos ? program : program.substr(dash + 1);
}

}  // namespace

std::string to_svg(const std::vector<Summary>& rows, const std::string& title) {
  constexpr int kWidth = 760, kHeight = 420, kLeft = 90, kRight = 20, kTop = 50,
                kBottom = 60;
  const int plot_w = kWidth - kLeft - kRight, plot_h = kHeight - kTop - kBottom;
  double top = 0;
  for (const Summary& r : rows) top = std::max(top, r.max);
  top = axis_top(top);
  auto y = [&](double v) { return kTop + plot_h - v / top * plot_h; };
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth
      << "\" height=\"" << kHeight << "\" viewBox=\"0 0 " << kWidth << ' '
      << kHeight << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"" << kWidth / 2 << "\" y=\"24\" text-anchor=\"middle\" "
      << "font-size=\"15\">" << xml_escape(title) << "</text>\n";
  // The axis in KB/s, with five steps.
  for (int i = 0; i <= 5; i++) {
    const double v = top * i / 5;
    out << "<line x1=\"" << kLeft << "\" x2=\"" << kLeft + plot_w << "\" y1=\""
        << y(v) << "\" y2=\"" << y(v) << "\" stroke=\"#ddd\"/>\n"
        << "<text x=\"" << kLeft - 6 << "\" y=\"" << y(v) + 4
        << "\" text-anchor=\"end\">" << static_cast<long long>(v)
        << "</text>\n";
  }
  out << "<text transform=\"translate(18," << kTop + plot_h / 2
      << ") rotate(-90)\" text-anchor=\"middle\">KB/s (median, min to max)"
      << "</text>\n";
  const double slot =
      rows.empty() ? plot_w : 1.0 * plot_w / static_cast<double>(rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    const Summary& r = rows[i];
    const double x = kLeft + slot * static_cast<double>(i), mid = x + slot / 2;
    const double bar_w = slot * 0.6;
    const std::string label = short_program(r.program) + " " + r.phase;
    out << "<g><title>" << xml_escape(r.program + " " + r.phase) << ": median "
        << static_cast<long long>(r.median) << " KB/s</title>\n"
        << "<rect class=\"bar\" x=\"" << mid - bar_w / 2 << "\" y=\""
        << y(r.median) << "\" width=\"" << bar_w << "\" height=\""
        << y(0) - y(r.median) << "\" fill=\""
        << (r.phase == "write"  ? "#4e79a7"
            : r.phase == "read" ? "#59a14f"
                                : "#f28e2b")
        << "\"/>\n"
        << "<line class=\"whisker\" x1=\"" << mid << "\" x2=\"" << mid
        << "\" y1=\"" << y(r.min) << "\" y2=\"" << y(r.max)
        << "\" stroke=\"black\"/>\n";
    for (double v : {r.min, r.max})
      out << "<line x1=\"" << mid - bar_w / 6 << "\" x2=\"" << mid + bar_w / 6
          << "\" y1=\"" << y(v) << "\" y2=\"" << y(v)
          << "\" stroke=\"black\"/>\n";
    out << "</g>\n<text x=\"" << mid << "\" y=\"" << kTop + plot_h + 18
        << "\" text-anchor=\"middle\">" << xml_escape(label) << "</text>\n";
  }
  out << "<line x1=\"" << kLeft << "\" x2=\"" << kLeft << "\" y1=\"" << kTop
      << "\" y2=\"" << kTop + plot_h << "\" stroke=\"black\"/>\n</svg>\n";
  return out.str();
}

std::string chart_title(const nlohmann::json& env, const std::string& hosts) {
  const auto& fs = env.value("filesystem", nlohmann::json::object());
  return "filerate: " + fs.value("type", std::string("?")) + " at " +
         fs.value("directory", std::string("")) + ", " + hosts;
}

}  // namespace filerate
