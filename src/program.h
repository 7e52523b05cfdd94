// What the measuring programs and the filerate command must agree on: the
// programs and their phases, the pass, the pauses before each phase, the
// longest phase and the lines a phase prints.  The programs are built from
// these facts and the command plans and reads the programs' runs by them.
#ifndef FILERATE_PROGRAM_H_
#define FILERATE_PROGRAM_H_

#include <cinttypes>
#include <cstdint>

#ifndef BLOCKS_PER_PASS
#error "the build defines BLOCKS_PER_PASS, the blocks of one pass"
#endif

namespace filerate {

// Blocks that the write phase writes from offset 0 before it rewinds: the
// scratch file is one pass long, and every rate line names the number.
inline constexpr int kBlocksPerPass = BLOCKS_PER_PASS;
static_assert(kBlocksPerPass > 0, "a pass writes at least one block");

// Longest phase, in seconds: four times it must still fit the 32-bit
// divisor of a rate.
inline constexpr int MAX_SECONDS = 1073741823;

enum class Phase { write, read, copy };

inline constexpr const char* phase_name(Phase p) {
  return p == Phase::write ? "write" : p == Phase::read ? "read" : "copy";
}

// The programs, by block size: each runs the first `phases` of write, read
// and copy, in that order.
struct ProgramFacts {
  int block_bytes;
  int phases;
};
inline constexpr ProgramFacts kPrograms[] = {{256, 3}, {4096, 2}};

// No pointer is compared in this constant expression: the sanitizer's
// null checks would make it one that is not constant.
inline constexpr int phase_count(int block_bytes) {
  for (const ProgramFacts& p : kPrograms)
    if (p.block_bytes == block_bytes) return p.phases;
  return 0;
}

inline constexpr Phase phase_at(int k) { return static_cast<Phase>(k); }

// The two pauses, in seconds, that settle the file system before a phase
// of `seconds`: sync, sleep first, sync, sleep second.  Integer division.
struct Pauses {
  int first, second;
};
inline constexpr Pauses pauses_before(Phase p, int seconds) {
  switch (p) {
    case Phase::write:
      return {2, 1};
    case Phase::read:
      return {seconds / 4 + 2, seconds / 4 + 1};
    case Phase::copy:
      break;
  }
  return {seconds / 4 + 2, seconds / 8 + 1};
}

// Seconds that one run of the program spends pausing and measuring.
inline constexpr std::int64_t planned_seconds(int block_bytes, int seconds) {
  std::int64_t total = 0;
  for (int k = 0; k < phase_count(block_bytes); k++) {
    const Pauses pause = pauses_before(phase_at(k), seconds);
    total += std::int64_t{pause.first} + pause.second + seconds;
  }
  return total;
}

// The lines of a phase, as printf formats: the sample line with the
// seconds, then the rate line with the rate, the block size and the blocks
// per pass.  The read and copy lines end in a blank before the newline.
inline constexpr char kSampleLine[] = "%d second sample\n";
inline constexpr char kWriteLine[] =
    "%" PRIu64 " Kbytes/sec write %d bufsize %d max blocks\n";
inline constexpr char kReadLine[] =
    "%" PRIu64 " Kbytes/sec read %d bufsize %d max blocks \n";
inline constexpr char kCopyLine[] =
    "%" PRIu64 " Kbytes/sec copy %d bufsize %d max blocks \n";

}  // namespace filerate

#endif  // FILERATE_PROGRAM_H_
