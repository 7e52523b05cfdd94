// The progress line and the plan of a run.
#include "progress.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "text.h"

namespace filerate {

std::string duration_text(double seconds) {
  const auto s = static_cast<long long>(std::llround(std::max(0.0, seconds)));
  char text[48];
  if (s < 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  else if (s < 86400)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600,
                  s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%lldd %lldh", s / 86400, s / 3600 % 24);
  return text;
}

std::string progress_line(const Progress& p, std::size_t columns) {
  struct Part {
    std::string text;
    int weight;  // the lightest goes first when the line is too long
  };
  std::vector<Part> parts = {
      {"run " + std::to_string(p.run) + "/" + std::to_string(p.runs), 5},
      {"filerate-" + std::to_string(p.block) + " x" + std::to_string(p.copies),
       3},
      {p.where.empty() ? "" : "in " + printable(p.where), 3},
      {p.stage, 2},
      {duration_text(p.elapsed) + " elapsed", 1},
      {"about " + duration_text(p.left) + " left", 4}};
  const std::size_t width = columns > 1 ? columns - 1 : 0;
  for (;;) {
    std::string line;
    for (const Part& part : parts)
      if (!part.text.empty()) line += (line.empty() ? "" : "  ") + part.text;
    if (display_width(line) <= width || parts.size() == 1)
      return std::string(first_columns(line, width));
    parts.erase(std::min_element(
        parts.begin(), parts.end(),
        [](const Part& a, const Part& b) { return a.weight < b.weight; }));
  }
}

int terminal_columns(int fd) {
  winsize w{};
  if (ioctl(fd, TIOCGWINSZ, &w) != 0) return 0;
  return w.ws_col > 0 ? w.ws_col : 80;  // a terminal that does not say
}

std::string plan_text(std::size_t programs, int runs, int copies,
                      std::int64_t planned_seconds, std::size_t directories) {
  return counted(static_cast<long long>(programs), "program", "programs") +
         (directories > 1 ? " x " + counted(static_cast<long long>(directories),
                                            "directory", "directories")
                          : "") +
         " x " + counted(runs, "run", "runs") + " x " +
         counted(copies, "copy", "copies") + ": about " +
         duration_text(static_cast<double>(planned_seconds)) +
         " (pauses included)";
}

}  // namespace filerate
