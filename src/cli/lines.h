// The strict reading of what a measuring program prints on standard error:
// for each phase a sample line and a rate line, in the exact formats and
// order of the programs.  Anything else is reported with the line itself.
#ifndef FILERATE_CLI_LINES_H_
#define FILERATE_CLI_LINES_H_

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace filerate {

struct PhaseRate {
  std::string phase;  // "write", "read" or "copy"
  std::uint64_t kbytes_per_sec;
};

// The phases a program runs, by its block size.
inline std::vector<std::string> phases_of(int block_bytes) {
  if (block_bytes == 256) return {"write", "read", "copy"};
  return {"write", "read"};
}

namespace detail {

// A decimal number without sign or leading blanks, filling all of s.
inline std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace detail

// Reads the output of one successful run of the program with block_bytes
// and seconds.  Returns the rates in phase order, or nullopt with *bad set
// to the first line that is not what the program prints there (or to a
// note that lines are missing).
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
  const std::vector<std::string> phases = phases_of(block_bytes);
  std::vector<PhaseRate> rates;
  size_t k = 0;
  for (const std::string& phase : phases) {
    const std::string sample = std::to_string(seconds) + " second sample";
    if (k >= lines.size() || lines[k] != sample) break;
    k++;
    // "R Kbytes/sec PHASE B bufsize 2000 max blocks", a blank at the end of
    // every phase but the write phase.
    const std::string tail =
        " Kbytes/sec " + phase + " " + std::to_string(block_bytes) +
        " bufsize 2000 max blocks" + (phase == "write" ? "" : " ");
    if (k >= lines.size()) break;
    const std::string_view line = lines[k];
    const size_t at = line.find(' ');
    const auto rate = detail::number(line.substr(0, at));
    if (!rate || at == std::string_view::npos || line.substr(at) != tail) break;
    rates.push_back({phase, *rate});
    k++;
  }
  if (rates.size() == phases.size() && k == lines.size()) return rates;
  *bad = k < lines.size() ? std::string(lines[k])
                          : "(output ends before the " + phases[rates.size()] +
                                " phase's lines)";
  return std::nullopt;
}

}  // namespace filerate

#endif  // FILERATE_CLI_LINES_H_
