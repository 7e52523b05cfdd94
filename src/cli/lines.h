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

// The highest rate taken from a line, and so held by a result: every
// whole number up to it is exact in a double, and so in any JSON reader.
inline constexpr double kMaxRate = 9007199254740991.0;  // 2^53 - 1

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

// What a run of a program printed, read strictly: the rates of the phases
// whose two lines came in the program's exact formats and order, and, when
// that is not the whole output of a successful run, the first line that is
// not what the program prints there (or a note that lines are missing).
// The phases before a failure are kept: they completed.
struct ParsedOutput {
  std::vector<PhaseRate> rates;  // in phase order
  std::string bad;               // "" for the whole output of a run
};

// Reads the output of a run of the program with block_bytes and seconds.
// A rate line is taken when it is exactly the line the program prints for
// the rate it begins with, and that rate can be held exactly (kMaxRate);
// a line is taken only with its newline.
inline ParsedOutput parse_output(std::string_view text, int block_bytes,
                                 int seconds) {
  std::vector<std::string_view> lines;
  std::string_view partial;  // the text after the last newline
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      partial = text;
      break;
    }
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  const std::string sample = detail::sample_text(seconds);
  const int phases = phase_count(block_bytes);
  ParsedOutput parsed;
  size_t k = 0;
  for (int p = 0; p < phases; p++) {
    if (k + 1 >= lines.size() || lines[k] != sample) break;
    const std::string_view line = lines[k + 1];
    const auto rate = detail::number(line.substr(0, line.find(' ')));
    if (!rate || static_cast<double>(*rate) > kMaxRate ||
        line != detail::rate_text(phase_at(p), *rate, block_bytes))
      break;
    parsed.rates.push_back({phase_name(phase_at(p)), *rate});
    k += 2;
  }
  const bool all =
      phases > 0 && parsed.rates.size() == static_cast<size_t>(phases);
  // A phase cut short after its sample line: the rate line is what is
  // wrong or missing.
  if (!all && k < lines.size() && lines[k] == sample) k++;
  if (k < lines.size())
    parsed.bad = std::string(lines[k]);
  else if (!partial.empty())
    parsed.bad = std::string(partial) + " (no newline at the end)";
  else if (phases == 0)
    parsed.bad = "(no program moves blocks of " + std::to_string(block_bytes) +
                 " bytes)";
  else if (!all)
    parsed.bad = std::string("(output ends before the ") +
                 phase_name(phase_at(static_cast<int>(parsed.rates.size()))) +
                 " phase's lines)";
  return parsed;
}

}  // namespace filerate

#endif  // FILERATE_CLI_LINES_H_
