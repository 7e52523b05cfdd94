// A write(2) that makes one system call more than it needs: preloaded into
// the programs, it shows that bench/run's count of calls catches a loop
// that does more than the design allows.

#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  (void)syscall(SYS_getppid);  // the extra call; its result does not matter
  return syscall(SYS_write, fd, buf, count);
}
