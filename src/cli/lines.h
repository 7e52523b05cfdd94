// The strict reading of what a measuring program prints on standard error:
// for each phase a sample line and a rate line, in the exact formats and
// order of the programs.  Anything else is reported with the line itself.
#ifndef FILERATE_CLI_LINES_H_
#define FILERATE_CLI_LINES_H_

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "program.h"

namespace filerate {

struct PhaseRate {
  std::string phase;  // "write", "read" or "copy"
  std::uint64_t kbytes_per_sec;
};

// The phases a program runs, by its block size, in order.
inline std::vector<std::string> phases_of(int block_bytes) {
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(phase_count(block_bytes)));
  for (int k = 0; k < phase_count(block_bytes); k++)
    names.emplace_back(phase_name(phase_at(k)));
  return names;
}

namespace detail {

// A decimal number without sign or leading blanks or zeros, filling all of s.
inline std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The lines that the programs print, without their newlines.  Each format
// is named where it is used, so that the compiler checks its arguments.
inline std::string trimmed(const char* line, int n) {
  if (n <= 0 || static_cast<size_t>(n) >= 160) return {};
  return std::string(line, static_cast<size_t>(n) - 1);
}

inline std::string sample_text(int seconds) {
  char line[160];
  return trimmed(line, std::snprintf(line, sizeof line, kSampleLine, seconds));
}

inline std::string rate_text(Phase p, std::uint64_t rate, int block_bytes) {
  char line[160];
  int n = 0;
  switch (p) {
    case Phase::write:
      n = std::snprintf(line, sizeof line, kWriteLine, rate, block_bytes,
                        kBlocksPerPass);
      break;
    case Phase::read:
      n = std::snprintf(line, sizeof line, kReadLine, rate, block_bytes,
                        kBlocksPerPass);
      break;
    case Phase::copy:
      n = std::snprintf(line, sizeof line, kCopyLine, rate, block_bytes,
                        kBlocksPerPass);
      break;
  }
  return trimmed(line, n);
}

}  // namespace detail

// Reads the output of one successful run of the program with block_bytes
// and seconds.  Returns the rates in phase order, or nullopt with *bad set
// to the first line that is not what the program prints there (or to a
// note that lines are missing).  A rate line is taken when it is exactly
// the line the program prints for the rate it begins with.
inline std::optional<std::vector<PhaseRate>> parse_output(std::string_view text,
                                                          int block_bytes,
                                                          int seconds,
                                                          std::string* bad) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      *bad = std::string(text) + " (no newline at the end)";
      return std::nullopt;
    }
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  const std::string sample = detail::sample_text(seconds);
  const int phases = phase_count(block_bytes);
  std::vector<PhaseRate> rates;
  size_t k = 0;
  for (int p = 0; p < phases; p++) {
    if (k >= lines.size() || lines[k] != sample) break;
    k++;
    if (k >= lines.size()) break;
    const std::string_view line = lines[k];
    const auto rate = detail::number(line.substr(0, line.find(' ')));
    if (!rate || line != detail::rate_text(phase_at(p), *rate, block_bytes))
      break;
    rates.push_back({phase_name(phase_at(p)), *rate});
    k++;
  }
  if (phases > 0 && rates.size() == static_cast<size_t>(phases) &&
      k == lines.size())
    return rates;
  if (k < lines.size())
    *bad = std::string(lines[k]);
  else if (phases == 0)
    *bad = "(no program moves blocks of " + std::to_string(block_bytes) +
           " bytes)";
  else
    *bad = std::string("(output ends before the ") +
           phase_name(phase_at(static_cast<int>(rates.size()))) +
           " phase's lines)";
  return std::nullopt;
}

}  // namespace filerate

#endif  // FILERATE_CLI_LINES_H_
