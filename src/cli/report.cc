// The summary table and the CSV rows.
#include "report.h"

#include <algorithm>
#include <sstream>

#include "stats.h"

namespace filerate {

std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

void print_table(std::FILE* out, const std::vector<Summary>& rows,
                 bool with_host, const std::string& advice) {
  auto header = [&] {
    if (with_host) std::fprintf(out, "%-16s %4s ", "host", "rank");
    std::fprintf(out, "%-14s %-5s %6s %4s %12s %12s %12s %14s %7s\n", "program",
                 "phase", "copies", "runs", "median KB/s", "min KB/s",
                 "max KB/s", "aggregate KB/s", "spread");
  };
  // Rows of several directories come in a section for each.
  const bool sections = std::any_of(
      rows.begin(), rows.end(),
      [&](const Summary& r) { return r.directory != rows.front().directory; });
  if (!sections) header();
  for (size_t i = 0; i < rows.size(); i++) {
    const Summary& r = rows[i];
    if (sections && (i == 0 || r.directory != rows[i - 1].directory)) {
      std::fprintf(out, "%sin %s:\n", i ? "\n" : "", r.directory.c_str());
      header();
    }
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
    std::fprintf(out, "! the runs spread more than %.0f %%: %s\n",
                 kUnsteady * 100, advice.c_str());
}

std::string to_csv(const std::vector<Sample>& samples) {
  std::ostringstream out;
  out << "host,rank,program,phase,run,copy,kbytes_per_sec,directory\n";
  for (const Sample& s : samples) {
    out << csv_field(s.host) << ',' << s.rank << ',' << s.program << ','
        << s.phase << ',' << s.run << ',' << s.copy << ','
        << static_cast<long long>(s.kbytes_per_sec) << ','
        << csv_field(s.directory) << '\n';
  }
  return out.str();
}

}  // namespace filerate
