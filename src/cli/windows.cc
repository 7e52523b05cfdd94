// The arithmetic of phase windows: overlap, coordinated rate, overrun and
// clock offsets.
#include "windows.h"

#include <algorithm>
#include <limits>

#include "program.h"

namespace filerate {

// Windows 0 to 10 and 2 to 12 at 100 Kbytes/sec each give overlap (10 - 2) / 10 = 0.8, summed 200
// and coordinated 2000 / 12, about 167.
Simultaneity simultaneity(const std::vector<Participant>& all, int seconds) {
  Simultaneity s;
  // front() below needs an element, and seconds is a divisor.
  if (all.empty() || seconds <= 0) return s;
  double earliest_start = all.front().window.start;
  double latest_start = earliest_start;
  double earliest_end = all.front().window.end;
  double latest_end = earliest_end;
  double kbytes = 0;
  for (const Participant& p : all) {
    earliest_start = std::min(earliest_start, p.window.start);
    latest_start = std::max(latest_start, p.window.start);
    earliest_end = std::min(earliest_end, p.window.end);
    latest_end = std::max(latest_end, p.window.end);
    kbytes += p.kbytes_per_sec * seconds;
    s.summed += p.kbytes_per_sec;
  }
  s.participants = static_cast<int>(all.size());
  // Negative before the clamp when one window ended before another began.
  s.overlap = std::clamp((earliest_end - latest_start) / seconds, 0.0, 1.0);
  // Every window is `seconds` long, so the span is never shorter and the
  // coordinated rate never exceeds the sum.
  const double span =
      std::max(latest_end - earliest_start, static_cast<double>(seconds));
  s.coordinated = kbytes / span;
  return s;
}

double overrun_bound(double started, double write_line, int seconds) {
  const Pauses pause = pauses_before(Phase::write, seconds);
  const double planned =
      static_cast<double>(pause.first + pause.second) + seconds;
  return std::max(0.0, write_line - started - planned);
}

double pass_seconds(int block_bytes, double kbytes_per_sec) {
  const double pass = static_cast<double>(kBlocksPerPass) * block_bytes;
  // 2000 blocks of 4096 bytes at 8000 Kbytes/sec take 1 s.
  return kbytes_per_sec > 0 ? pass / (kbytes_per_sec * 1024)
                            : std::numeric_limits<double>::infinity();
}

std::optional<ClockOffset> clock_offset(const std::vector<PingPong>& pings) {
  const PingPong* best = nullptr;
  // Skips exchanges whose clock went backwards; of equal round trips the first stays.
  for (const PingPong& p : pings)
    if (p.received >= p.sent &&
        (!best || p.received - p.sent < best->received - best->sent))
      best = &p;
  if (!best) return std::nullopt;
  // Takes the answer as made midway: sent 10, received 10.4, remote 15.2 give offset 5, round trip
  // 0.4.
  return ClockOffset{best->remote - (best->sent + best->received) / 2,
                     best->received - best->sent};
}

}  // namespace filerate
