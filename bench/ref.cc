// The measuring loops of the programs and nothing else, as the ceiling that
// bench/run holds them against: the same calls, the same one-shot alarm and
// flag, the same passes and rewinds and the same accounting, but no pauses
// and no handling of faults beyond giving up.
//
// usage: filerate-ref write|read|copy BLOCK_BYTES SECONDS [DIRECTORY]
// Prints the rate in Kbytes per second on standard output.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "program.h"

namespace {

constexpr int kPass = filerate::kBlocksPerPass;  // blocks per pass
alignas(4096) unsigned char buf[4096];  // big enough for either block size
volatile std::sig_atomic_t done;
char name0[32], name1[32];  // the scratch files, once named
int made = 0;               // scratch files created: 0, 1 or 2

void on_alarm(int) { done = 1; }

void remove_files() {
  if (made > 0) unlink(name0);
  if (made > 1) unlink(name1);
}

[[noreturn]] void die(const char* what) {
  perror(what);
  remove_files();
  exit(1);
}

// A file of the run's own, never one that was there: a name planted in a
// shared directory must not be truncated or written through.
int create(const char* name) {
  const int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd == -1) die("filerate-ref: open");
  made++;
  return fd;
}

void arm(unsigned seconds) {
  struct sigaction sa {};
  sa.sa_handler = on_alarm;
  sa.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
  sigaction(SIGALRM, &sa, nullptr);
  done = 0;
  alarm(seconds);
}

std::uint64_t write_loop(int f, size_t block) {
  std::uint64_t units = 0;
  const auto n = static_cast<ssize_t>(block);
  while (!done) {
    for (int i = 0; i < kPass; i++) {
      const ssize_t r = write(f, buf, block);
      if (r == n)
        units += block / 256;
      else if (r == -1 && errno != EINTR)
        die("filerate-ref: write");
    }
    lseek(f, 0, SEEK_SET);
  }
  return units;
}

std::uint64_t read_loop(int f, size_t block) {
  std::uint64_t units = 0;
  const auto n = static_cast<ssize_t>(block);
  while (!done) {
    const ssize_t r = read(f, buf, block);
    if (r == n) {
      units += block / 256;
    } else if (r >= 0) {
      lseek(f, 0, SEEK_SET);
      units += (static_cast<std::uint64_t>(r) + 128) / 256;
    } else if (errno != EINTR) {
      die("filerate-ref: read");
    }
  }
  return units;
}

std::uint64_t copy_loop(int f, int g, size_t block) {
  std::uint64_t units = 0;
  const auto n = static_cast<ssize_t>(block);
  while (!done) {
    const ssize_t r = read(f, buf, block);
    if (r != n) {
      if (r == -1 && errno != EINTR) die("filerate-ref: copy read");
      lseek(f, 0, SEEK_SET);
      lseek(g, 0, SEEK_SET);
      continue;
    }
    const ssize_t w = write(g, buf, block);
    if (w == n)
      units += block / 256;
    else if (w == -1 && errno != EINTR)
      die("filerate-ref: copy write");
  }
  return units;
}

}  // namespace

int main(int argc, char** argv) {
  const char* phase = argc > 1 ? argv[1] : "";
  const bool known = strcmp(phase, "write") == 0 ||
                     strcmp(phase, "read") == 0 || strcmp(phase, "copy") == 0;
  const auto block =
      static_cast<size_t>(argc > 2 ? strtoul(argv[2], nullptr, 10) : 0);
  const long seconds = argc > 3 ? strtol(argv[3], nullptr, 10) : 0;
  if (argc < 4 || argc > 5 || !known || (block != 256 && block != 4096) ||
      seconds < 1 || seconds > 1000000) {
    fputs("usage: filerate-ref write|read|copy 256|4096 SECONDS [DIRECTORY]\n",
          stderr);
    return 2;
  }
  if (argc == 5 && chdir(argv[4]) == -1) die("filerate-ref: chdir");
  snprintf(name0, sizeof name0, "ref0-%d", getpid());
  snprintf(name1, sizeof name1, "ref1-%d", getpid());
  const int f = create(name0);
  const int g = create(name1);
  for (size_t k = 0; k < sizeof buf; k++)
    buf[k] = static_cast<unsigned char>(k % 256);

  // The read and copy loops start from one written pass, as in the programs.
  if (phase[0] != 'w') {
    for (int i = 0; i < kPass; i++)
      if (write(f, buf, block) != static_cast<ssize_t>(block))
        die("filerate-ref: write");
    lseek(f, 0, SEEK_SET);
  }
  sync();  // the same state of the cache as after the programs' settling
  arm(static_cast<unsigned>(seconds));
  const std::uint64_t units = phase[0] == 'w'   ? write_loop(f, block)
                              : phase[0] == 'r' ? read_loop(f, block)
                                                : copy_loop(f, g, block);
  remove_files();
  printf("%llu\n", static_cast<unsigned long long>(
                       units / (4 * static_cast<std::uint64_t>(seconds))));
  return 0;
}
