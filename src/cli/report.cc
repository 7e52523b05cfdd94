#include "report.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <tuple>

#include "stats.h"

namespace filerate {

namespace {

using Key = std::tuple<std::string, int, std::string, std::string>;

Summary summary_of(const std::vector<const Sample*>& group) {
  Summary s;
  const Sample& first = *group.front();
  s.host = first.host;
  s.rank = first.rank;
  s.program = first.program;
  s.phase = first.phase;
  std::vector<double> rates;
  rates.reserve(group.size());
  std::map<std::tuple<std::string, int, int>, double> per_run;
  int copies = 0, runs = 0;
  for (const Sample* x : group) {
    rates.push_back(x->kbytes_per_sec);
    per_run[{x->host, x->rank, x->run}] += x->kbytes_per_sec;
    copies = std::max(copies, x->copy);
    runs = std::max(runs, x->run);
  }
  std::vector<double> sums;
  sums.reserve(per_run.size());
  for (const auto& [run, sum] : per_run) sums.push_back(sum);
  s.copies = copies;
  s.runs = runs;
  s.median = median(rates);
  s.min = *std::min_element(rates.begin(), rates.end());
  s.max = *std::max_element(rates.begin(), rates.end());
  s.aggregate = median(sums);
  s.cv = coefficient_of_variation(rates);
  s.unsteady = s.cv > kUnsteady;
  return s;
}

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

// A CSV field, quoted when it holds a comma, a quote or a line break.
std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string short_program(const std::string& program) {
  const auto dash = program.rfind('-');
  return dash == std::string::npos ? program : program.substr(dash + 1);
}

}  // namespace

std::vector<Summary> summarize(const std::vector<Sample>& samples,
                               bool by_host) {
  std::vector<Key> order;
  std::map<Key, std::vector<const Sample*>> groups;
  for (const Sample& s : samples) {
    const Key key{by_host ? s.host : "", by_host ? s.rank : 0, s.program,
                  s.phase};
    auto& group = groups[key];
    if (group.empty()) order.push_back(key);
    group.push_back(&s);
  }
  std::vector<Summary> rows;
  for (const Key& key : order) {
    Summary s = summary_of(groups[key]);
    if (!by_host) s.host.clear(), s.rank = 0;
    rows.push_back(s);
  }
  return rows;
}

std::vector<Summary> totals(const std::vector<Summary>& per_host,
                            const std::vector<Sample>& samples) {
  std::vector<Summary> rows = summarize(samples, false);
  for (Summary& total : rows) {
    total.aggregate = 0;
    total.copies = 0;
    for (const Summary& h : per_host)
      if (h.program == total.program && h.phase == total.phase) {
        total.aggregate += h.aggregate;
        total.copies += h.copies;
      }
  }
  return rows;
}

void print_table(std::FILE* out, const std::vector<Summary>& rows,
                 bool with_host) {
  if (with_host) std::fprintf(out, "%-16s %4s ", "host", "rank");
  std::fprintf(out, "%-14s %-5s %6s %4s %12s %12s %12s %14s %7s\n", "program",
               "phase", "copies", "runs", "median KB/s", "min KB/s", "max KB/s",
               "aggregate KB/s", "spread");
  for (const Summary& r : rows) {
    if (with_host)
      std::fprintf(out, "%-16s %4s ",
                   r.host.empty() ? "(total)" : r.host.c_str(),
                   r.host.empty() ? "" : std::to_string(r.rank).c_str());
    std::fprintf(out,
                 "%-14s %-5s %6d %4d %12.0f %12.0f %12.0f %14.0f %6.1f%%%s\n",
                 r.program.c_str(), r.phase.c_str(), r.copies, r.runs, r.median,
                 r.min, r.max, r.aggregate, r.cv * 100, r.unsteady ? " !" : "");
  }
  if (std::any_of(rows.begin(), rows.end(),
                  [](const Summary& r) { return r.unsteady; }))
    std::fprintf(out,
                 "! the runs spread more than %.0f %%: repeat them on a "
                 "quieter machine\n",
                 kUnsteady * 100);
}

std::string to_csv(const std::vector<Sample>& samples) {
  std::ostringstream out;
  out << "host,rank,program,phase,run,copy,kbytes_per_sec\n";
  for (const Sample& s : samples) {
    out << csv_field(s.host) << ',' << s.rank << ',' << s.program << ','
        << s.phase << ',' << s.run << ',' << s.copy << ','
        << static_cast<long long>(s.kbytes_per_sec) << '\n';
  }
  return out.str();
}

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

nlohmann::json sample_json(const Sample& s) {
  return {{"host", s.host},
          {"rank", s.rank},
          {"program", s.program},
          {"phase", s.phase},
          {"run", s.run},
          {"copy", s.copy},
          {"kbytes_per_sec", s.kbytes_per_sec}};
}

Sample sample_from_json(const nlohmann::json& j) {
  Sample s;
  s.host = j.at("host").get<std::string>();
  s.rank = j.at("rank").get<int>();
  s.program = j.at("program").get<std::string>();
  s.phase = j.at("phase").get<std::string>();
  s.run = j.at("run").get<int>();
  s.copy = j.at("copy").get<int>();
  s.kbytes_per_sec = j.at("kbytes_per_sec").get<double>();
  return s;
}

nlohmann::json summary_json(const Summary& s) {
  nlohmann::json j = {{"program", s.program}, {"phase", s.phase},
                      {"copies", s.copies},   {"runs", s.runs},
                      {"median", s.median},   {"min", s.min},
                      {"max", s.max},         {"aggregate", s.aggregate},
                      {"cv", s.cv},           {"unsteady", s.unsteady}};
  if (!s.host.empty()) j["host"] = s.host, j["rank"] = s.rank;
  return j;
}

}  // namespace filerate
