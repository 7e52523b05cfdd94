// Accounting of the measuring phases: how transferred bytes become 256-byte
// units, and units become a rate in Kbytes per second.  Pure arithmetic, kept
// apart from the programs so that it can be tested on its own.
#ifndef FILERATE_SCORE_H_
#define FILERATE_SCORE_H_

#include <cstdint>

namespace filerate {

// The accounting unit of every phase; four units make one Kbyte.
inline constexpr std::uint64_t UNIT_BYTES = 256;

// Credit of a transfer that moved n bytes of a block (n = -1 for a failed
// call): n rounded to the nearest unit, halves up.  The arithmetic is
// unsigned on purpose: -1 wraps so that a failed call earns (127 / 256) = 0.
constexpr std::uint64_t partial_credit(std::int64_t n) {
  return (static_cast<std::uint64_t>(n) + 128) / UNIT_BYTES;
}

// Kbytes per second of a phase: always over the nominal duration, never the
// time the loop really took, so that every phase is judged by one yardstick.
constexpr std::uint64_t phase_rate(std::uint64_t units, int seconds) {
  return units / (4 * static_cast<std::uint64_t>(seconds));
}

// Share of w_bytes that reading is worth when reads run at rate r and writes
// at rate w: copying a block costs 1/r to read it and 1/w to write it, and
// the reading part of that is w / (w + r).  No rates, no share.
constexpr std::uint64_t read_share(std::uint64_t bytes, std::uint64_t w,
                                   std::uint64_t r) {
  return w + r == 0 ? 0 : bytes * w / (w + r);
}

// Credit of a copy whose read the alarm interrupted after r_bytes bytes.
constexpr std::uint64_t copy_read_credit(std::uint64_t r_bytes, std::uint64_t w,
                                         std::uint64_t r) {
  return (read_share(r_bytes, w, r) + 128) >> 8;
}

// Credit of a copy whose write of a block_bytes block the alarm interrupted
// after m bytes (m = -1 when it wrote nothing): the whole read share of the
// block plus the bytes written.  As in partial_credit, -1 wraps on purpose,
// which makes the write credit of a failed call a little short of the read
// share alone.
constexpr std::uint64_t copy_write_credit(std::int64_t m,
                                          std::uint64_t block_bytes,
                                          std::uint64_t w, std::uint64_t r) {
  if (w + r == 0) return 0;
  const auto done = static_cast<std::uint64_t>(m);
  return (done + read_share(block_bytes - done, w, r) + 128) >> 8;
}

}  // namespace filerate

#endif  // FILERATE_SCORE_H_
