// filerate-facts: what the programs and the filerate command agree on, for
// scripts that must agree with them too (the tests, bench/run).
//
// usage: filerate-facts [SECONDS]
// Prints the blocks per pass, the longest phase, and for each program its
// phases in order, each with the two pauses before it for phases of
// SECONDS (default 10):
//   blocks_per_pass 2000
//   max_seconds 1073741823
//   filerate-256 write 2 1 read 4 3 copy 4 2
//   filerate-4096 write 2 1 read 4 3

#include <cstdio>
#include <cstdlib>

#include "duration.h"
#include "program.h"

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? filerate::read_duration(argv[1]) : 10;
  if (argc > 2 || seconds == 0) {
    std::fputs("usage: filerate-facts [SECONDS]\n", stderr);
    return 2;
  }
  std::printf("blocks_per_pass %d\nmax_seconds %d\n", filerate::kBlocksPerPass,
              filerate::MAX_SECONDS);
  for (const filerate::ProgramFacts& p : filerate::kPrograms) {
    std::printf("filerate-%d", p.block_bytes);
    for (int k = 0; k < p.phases; k++) {
      const filerate::Phase phase = filerate::phase_at(k);
      const filerate::Pauses pause = filerate::pauses_before(phase, seconds);
      std::printf(" %s %d %d", filerate::phase_name(phase), pause.first,
                  pause.second);
    }
    std::printf("\n");
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
