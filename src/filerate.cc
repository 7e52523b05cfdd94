// filerate-256 and filerate-4096: sequential write, read and copy throughput
// of a file system, through the ordinary file calls, in Kbytes per second.
//
// Each phase settles the file system, arms one alarm and moves blocks until
// the alarm's handler raises a flag.  Nothing in a measuring loop but the
// transfer, its check, the counter, the rewinds and the flag test: the alarm
// alone measures time, and all output comes after the loop.

#include <fcntl.h>
#include <sys/resource.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "duration.h"
#include "program.h"
#include "score.h"

#if !defined(BLOCK_BYTES) || !defined(FILERATE_VERSION)
#error "the build defines the block size and the version"
#endif

static_assert(BLOCK_BYTES > 0 && BLOCK_BYTES % filerate::UNIT_BYTES == 0,
              "a block is a whole number of accounting units");
static_assert(filerate::phase_count(BLOCK_BYTES) > 0,
              "a program of this block size is one of the known programs");

#define FILERATE_STR2(x) #x
#define FILERATE_STR(x) FILERATE_STR2(x)
#define PROGRAM_NAME "filerate-" FILERATE_STR(BLOCK_BYTES)

using filerate::partial_credit;
using filerate::Phase;

namespace {

// Whether this program runs the copy phase after the write and read phases.
constexpr bool WITH_COPY_PHASE = filerate::phase_count(BLOCK_BYTES) == 3;

[[gnu::used]] const char SCCSid[] = "@(#) @(#)filerate:3.5 -- 5/15/91 19:30:19";

constexpr std::uint64_t UNITS_PER_BLOCK = BLOCK_BYTES / filerate::UNIT_BYTES;

// Run state, set by main before the first phase.
int seconds = 10;  // length of each timed phase, seconds
int f = -1;        // first scratch file: written, read, copied
int g = -1;        // second scratch file: copied into
alignas(4096) unsigned char buf[BLOCK_BYTES];  // the one transfer buffer
char name0[32];  // first scratch name, built before any handler reads it
char name1[32];  // second scratch name, likewise

volatile std::sig_atomic_t sigalarm;  // 1 once the phase's time is up
volatile std::sig_atomic_t made;      // scratch files that exist: 0, 1 or 2

std::uint64_t write_score = 1;  // Kbytes/sec of the write phase
std::uint64_t read_score = 1;   // Kbytes/sec of the read phase

// The alarm handler.  The phases also call it for a transfer that they
// judge interrupted, so that an interruption always ends the measurement.
void stop_count(int) { sigalarm = 1; }

// The handler of the stop signals: remove what the run made, then die of
// the same signal so that the caller sees the true cause.  Only
// async-signal-safe calls, and prctl and setrlimit, bare system calls, on names
// built before it was installed.
[[noreturn]] void stop_run(int sig) {
  if (made > 0) (void)unlink(name0);
  if (made > 1) (void)unlink(name1);
    // No core file: SIGQUIT and SIGXCPU would dump the scratch data just
    // removed, into the run's directory or to a crash collector, which the
    // core size limit does not hold back.
#ifdef PR_SET_DUMPABLE
  (void)prctl(PR_SET_DUMPABLE, 0L, 0L, 0L, 0L);
#endif
  const struct rlimit no_core {};
  (void)setrlimit(RLIMIT_CORE, &no_core);
  (void)signal(sig, SIG_DFL);
  (void)raise(sig);
  // Blocked while the handler runs: unblocked, it is fatal at once.
  sigset_t only;
  (void)sigemptyset(&only);
  (void)sigaddset(&only, sig);
  (void)sigprocmask(SIG_UNBLOCK, &only, nullptr);
  // Still alive only where a signal left to its default action is
  // discarded, as in the first process of a PID namespace.
  _exit(128 + sig);
}

// Signals that stop a run from outside: every catchable one whose default
// action ends the process, but SIGALRM, which times the phases, SIGXFSZ,
// which is ignored, and the faults of the program itself (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP), which are left to their
// default.  SIGPIPE is among them: a reader of standard error that goes
// away would otherwise kill the run mid-way.  The real-time signals are
// added by stop_signals, since their numbers are known only at run time.
constexpr int kStopSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,
    SIGUSR1,   SIGUSR2, SIGXCPU, SIGPROF, SIGVTALRM,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

sigset_t stop_signals() {
  sigset_t set;
  (void)sigemptyset(&set);
  for (int sig : kStopSignals) (void)sigaddset(&set, sig);
#ifdef SIGRTMIN
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) (void)sigaddset(&set, sig);
#endif
  return set;
}

// A signal ignored from the start stays ignored: a run under nohup, or
// in the background of a shell without job control, is meant to outlive it.
void catch_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = stop_run;
  sa.sa_mask = stop_signals();  // one clean-up at a time
  for (int sig = 1; sig < NSIG; sig++) {
    struct sigaction was {};
    if (sigismember(&sa.sa_mask, sig) != 1 ||
        (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN))
      continue;
    (void)sigaction(sig, &sa, nullptr);
  }
}

void clean_up() {
  (void)unlink(name0);  // failures ignored: there is nothing left to do
  (void)unlink(name1);
}

// Opens a scratch name, refusing what is not a plain file: a symbolic link
// planted at a predictable name could make the run truncate another file,
// and a device or FIFO would be written to or hang the run.  Returns the
// descriptor, or -1 after reporting as `what`.
int open_plain(const char* name, int flags, const char* what) {
  const int fd = open(name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd == -1) {
    perror(what);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) == -1) {
    perror(what);
  } else if (!S_ISREG(st.st_mode)) {
    (void)fprintf(stderr, "%s: Not a regular file\n", what);
  } else {
    // O_NONBLOCK was only for opening: the transfers are ordinary ones.
    (void)fcntl(fd, F_SETFL, 0);
    return fd;
  }
  (void)close(fd);
  return -1;
}

// Whether a file found at a scratch name is one the run may write: with no
// other name, and of `owner`.  A hard link planted at the name would
// otherwise make the run truncate and overwrite the file it links to,
// wherever that is.  Reports as `what` when not.
bool alone_and_owned(const struct stat& st, uid_t owner, const char* what) {
  if (st.st_nlink > 1) {
    (void)fprintf(stderr, "%s: File has more than one link\n", what);
    return false;
  }
  if (st.st_uid != owner) {
    (void)fprintf(stderr, "%s: File owned by another user\n", what);
    return false;
  }
  return true;
}

// Whether a scratch name that was there already may be truncated: only a
// file of this user's with no other name.
bool ours_alone(int fd) {
  struct stat st;
  if (fstat(fd, &st) == -1) {
    perror("filerate: creat");
    return false;
  }
  return alone_and_owned(st, geteuid(), "filerate: creat");
}

// Two runs whose process ids coincide (in two PID namespaces, or on two
// hosts that share the directory) meet at the same names: each locks a
// scratch file before it empties it and holds the lock on the descriptor
// it keeps for the run, so that the second is refused instead of
// truncating the first's files.  The locks belong to the open file, not to
// the process, and end with it.  The lock is a guard, not part of the
// measurement: a file system that cannot lock (whatever it answers: ENOLCK,
// ENOSYS, EOPNOTSUPP, EIO...) cannot tell, and the run goes on without.
#ifdef F_OFD_SETLK
constexpr int kTakeLock = F_OFD_SETLK;
#else
constexpr int kTakeLock = F_SETLK;
#endif

// Whether the run may go on with the file at fd: false, reported as
// `what`, only when another run holds a lock on it.
bool lock_for_run(int fd, const char* what) {
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;  // from offset 0 to the end, however long
  if (fcntl(fd, kTakeLock, &lk) == 0) return true;
  if (errno != EAGAIN && errno != EACCES) return true;  // no locks here
  (void)fprintf(stderr, "%s: File is in use by another run\n", what);
  return false;
}

// What a scratch file was when the run made it ready.
struct Made {
  dev_t dev;
  ino_t ino;
  uid_t uid;
};

// Creates a scratch file, or empties one of this user's that is there
// already, then closes it, so that a run always starts from an empty file,
// and records which file it is.  A file created here is the run's own
// whoever the file system says owns it; only one that was there is
// checked.  The stop signals wait meanwhile, so that a file that exists is
// always one the handler knows to remove.
bool make_scratch(const char* name, Made* as) {
  const sigset_t stops = stop_signals();
  sigset_t old;
  (void)sigprocmask(SIG_BLOCK, &stops, &old);
  int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0600);
  if (fd == -1 && errno == EEXIST) {
    fd = open_plain(name, O_WRONLY, "filerate: creat");
    if (fd != -1 && !(ours_alone(fd) && lock_for_run(fd, "filerate: creat"))) {
      (void)close(fd);
      fd = -1;
    }
  } else if (fd == -1) {
    perror("filerate: creat");
  }
  bool ok = fd != -1;
  if (ok) {
    made = made + 1;
    struct stat st;
    ok = fstat(fd, &st) == 0 && ftruncate(fd, 0) == 0;
    if (ok)
      *as = {st.st_dev, st.st_ino, st.st_uid};
    else
      perror("filerate: creat");
    (void)close(fd);
  }
  (void)sigprocmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// Whether fd, just reopened, is the file that make_scratch made: between
// the two opens the name may have been given to another file (a hard link
// to someone else's, in a directory that others can write to), which the
// run would then overwrite.
bool is_made(int fd, const Made& as) {
  struct stat st;
  if (fstat(fd, &st) == -1) {
    perror("filerate: open");
    return false;
  }
  if (st.st_dev != as.dev || st.st_ino != as.ino) {
    (void)fprintf(stderr, "filerate: open: File was replaced\n");
    return false;
  }
  return alone_and_owned(st, as.uid, "filerate: open");
}

// Reopens a scratch file for the run: the file made for it, locked.
// Returns the descriptor, or -1 after reporting as "filerate: open".
int reopen(const char* name, const Made& as) {
  const int fd = open_plain(name, O_RDWR, "filerate: open");
  if (fd == -1) return -1;
  if (is_made(fd, as) && lock_for_run(fd, "filerate: open")) return fd;
  (void)close(fd);
  return -1;
}

// Phase skeleton: settle, arm, then the phase's loop, then sample().

void settle(Phase phase) {
  const filerate::Pauses pause = filerate::pauses_before(phase, seconds);
  // Results ignored: a pause cut short or a failed flush only makes the
  // settling shorter, and the measuring is still right.
  sync();
  (void)sleep(static_cast<unsigned>(pause.first));
  sync();
  (void)sleep(static_cast<unsigned>(pause.second));
}

// One alarm, one-shot and without restart, so that a transfer it interrupts
// before moving data fails with EINTR instead of being restarted.  The
// handler is installed first and the flag cleared second, so that the flag
// is 0 when the loop first tests it, whatever happened before.
void arm() {
  struct sigaction sa {};
  sa.sa_handler = stop_count;
  sa.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
  (void)sigaction(SIGALRM, &sa, nullptr);
  sigalarm = 0;
  (void)alarm(static_cast<unsigned>(seconds));
}

// Prints the sample line; false when it could not be written.  A phase
// whose lines cannot be written fails: its rate would be lost, and the
// exit status is all that is left to say so.
bool sample() { return fprintf(stderr, filerate::kSampleLine, seconds) >= 0; }

constexpr ssize_t kFailed = -2;  // from judge_write: errno tells why

// What became of a write of a block that moved n bytes instead of all:
// what of the block reached the file, all of it or less (-1 for nothing)
// when the alarm interrupted it, or kFailed.  A short write sets no error
// code of its own; if the alarm has not fired, the rest of the block is
// written so that the call that fails tells the real cause (a full disk, a
// file-size limit).  Out of line: the loops only pay for a call when a
// transfer comes up short.
[[gnu::cold, gnu::noinline]] ssize_t judge_write(int fd, ssize_t n) {
  if (n == -1) {
    if (errno != EINTR) return kFailed;
    stop_count(SIGALRM);
    return -1;
  }
  while (n < BLOCK_BYTES && !sigalarm) {
    const ssize_t more =
        write(fd, buf + n, static_cast<size_t>(BLOCK_BYTES - n));
    if (more == -1) {
      if (errno != EINTR) return kFailed;
      stop_count(SIGALRM);
    } else {
      n += more;
    }
  }
  return n;
}

// Write phase: passes of BLOCKS_PER_PASS blocks into the first file, each
// from offset 0.  The flag is tested only between passes, so a pass that has
// begun always ends, and leaves the file one whole pass long for the read
// and copy phases.
int w_test() {
  settle(Phase::write);
  arm();
  std::uint64_t units = 0;
  while (!sigalarm) {
    for (int i = 0; i < BLOCKS_PER_PASS; i++) {
      const ssize_t n = write(f, buf, BLOCK_BYTES);
      if (n == BLOCK_BYTES) {
        units += UNITS_PER_BLOCK;
        continue;
      }
      const ssize_t moved = judge_write(f, n);
      if (moved == kFailed) {
        perror("filerate: write");
        return -1;
      }
      units += moved == BLOCK_BYTES ? UNITS_PER_BLOCK : partial_credit(moved);
    }
    (void)lseek(f, 0, SEEK_SET);
  }
  write_score = filerate::phase_rate(units, seconds);
  if (!sample() || fprintf(stderr, filerate::kWriteLine, write_score,
                           BLOCK_BYTES, BLOCKS_PER_PASS) < 0)
    return -1;
  return 0;
}

// Read phase: the first file from the top, round and round.  The end of the
// file is no event of its own: the read that meets it returns short, is
// credited by what it brought, and the file is rewound.  Some file systems
// answer a read at the end with EINVAL, which is taken as the end too,
// but only when a block was read since the last rewind: at the top of the
// file it is a real failure, and would otherwise spin the phase on nothing.
int r_test() {
  settle(Phase::read);
  errno = 0;
  (void)lseek(f, 0, SEEK_SET);
  arm();
  std::uint64_t units = 0;
  std::uint64_t rewound = 0;  // units counted when the file was last rewound
  while (!sigalarm) {
    const ssize_t n = read(f, buf, BLOCK_BYTES);
    if (n == BLOCK_BYTES) {
      units += UNITS_PER_BLOCK;
      continue;
    }
    if (n == -1 && errno == EINTR) {
      stop_count(SIGALRM);  // nothing was read: no credit
      continue;
    }
    if (n == -1 && (errno != EINVAL || units == rewound)) {
      perror("filerate: read");
      return -1;
    }
    (void)lseek(f, 0, SEEK_SET);
    units += partial_credit(n);
    rewound = units;
  }
  read_score = filerate::phase_rate(units, seconds);
  if (!sample() || fprintf(stderr, filerate::kReadLine, read_score, BLOCK_BYTES,
                           BLOCKS_PER_PASS) < 0)
    return -1;
  return 0;
}

// Copy phase: a block read from the first file, written to the second, both
// started again from the top when the first runs out.  A block the alarm
// interrupts is credited by the work already done on it, weighted by the
// write and read rates just measured.  EINVAL from a read is the end of the
// first file as in the read phase: only after a block since the rewind.
int c_test() {
  settle(Phase::copy);
  errno = 0;
  (void)lseek(f, 0, SEEK_SET);
  arm();
  std::uint64_t units = 0;
  std::uint64_t rewound = 0;  // units counted when the files were last rewound
  while (!sigalarm) {
    const ssize_t n = read(f, buf, BLOCK_BYTES);
    if (n != BLOCK_BYTES) {
      if (n == -1 && errno == EINTR) {
        units += filerate::copy_read_credit(0, write_score, read_score);
        stop_count(SIGALRM);
        continue;
      }
      if (n == -1 && (errno != EINVAL || units == rewound)) {
        perror("filerate: copy read");
        return -1;
      }
      // Whatever a short read brought is not written: the round starts over.
      (void)lseek(f, 0, SEEK_SET);
      (void)lseek(g, 0, SEEK_SET);
      rewound = units;
      continue;
    }
    const ssize_t m = write(g, buf, BLOCK_BYTES);
    if (m == BLOCK_BYTES) {
      units += UNITS_PER_BLOCK;
      continue;
    }
    const ssize_t moved = judge_write(g, m);
    if (moved == kFailed) {
      perror("filerate: copy write");
      return -1;
    }
    units += moved == BLOCK_BYTES
                 ? UNITS_PER_BLOCK
                 : filerate::copy_write_credit(moved, BLOCK_BYTES, write_score,
                                               read_score);
  }
  const std::uint64_t rate = filerate::phase_rate(units, seconds);
  if (!sample() || fprintf(stderr, filerate::kCopyLine, rate, BLOCK_BYTES,
                           BLOCKS_PER_PASS) < 0)
    return -1;
  return 0;
}

int run_phases() {
  if (w_test() == -1 || r_test() == -1) return 1;
  if constexpr (WITH_COPY_PHASE) {
    if (c_test() == -1) return 1;
  }
  return 0;
}

void usage() {
  (void)printf(
      "usage: %s [seconds [directory]]\n"
      "       %s --help | --version\n"
      "Times sequential %s of %d-byte blocks\n"
      "through two scratch files in directory (default: the current one).\n"
      "Each phase lasts seconds (1 to %d, default 10); the rates are\n"
      "printed in Kbytes/sec on standard error.\n",
      PROGRAM_NAME, PROGRAM_NAME,
      WITH_COPY_PHASE ? "writes, reads and copies" : "writes and reads",
      BLOCK_BYTES, filerate::MAX_SECONDS);
}

// Answers --help and --version; false for anything else.
bool answer_query(const char* arg) {
  if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
    usage();
    return true;
  }
  if (std::strcmp(arg, "--version") == 0 || std::strcmp(arg, "-V") == 0) {
    (void)printf("%s %s\n", PROGRAM_NAME, FILERATE_VERSION);
    return true;
  }
  return false;
}

// The status of an answer: 1 when it could not be written.
int answered() { return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1; }

// Refuses a duration, showing it on one line whatever bytes it holds, and
// cut short with "..." when it is too long to show whole.  One write, so
// that the line reaches a shared standard error whole.
void refuse_duration(const char* arg) {
  char shown[128];  // the argument as shown, "..." and the terminating NUL
  std::size_t n = 0;
  const char* p = arg;
  for (; *p != '\0'; p++) {
    const auto c = static_cast<unsigned char>(*p);
    const bool plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    if (n + (plain ? 1 : 4) > sizeof shown - 4) break;
    if (plain)
      shown[n++] = static_cast<char>(c);
    else
      n += static_cast<std::size_t>(
          snprintf(shown + n, sizeof shown - n, "\\x%02x", c));
  }
  if (*p != '\0') {
    std::memcpy(shown + n, "...", 3);
    n += 3;
  }
  shown[n] = '\0';
  char line[sizeof shown + 128];  // and the rest of the message
  const int len = snprintf(line, sizeof line,
                           "filerate: bad duration \"%s\": give whole seconds "
                           "from 1 to %d\n",
                           shown, filerate::MAX_SECONDS);
  if (len > 0) (void)!write(STDERR_FILENO, line, static_cast<std::size_t>(len));
}

// Gives each of descriptors 0 to 2 that the run was started without to
// /dev/null, before anything else is opened: a scratch file would
// otherwise become standard error and take the run's lines.  Read-only,
// so that a line to a closed standard output or error still fails, and
// the run with it.
bool fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = open("/dev/null", O_RDONLY | O_NOCTTY);
    if (null == -1) {
      perror("filerate: /dev/null");
      return false;
    }
    if (null != fd) (void)close(null);  // fd was open after all
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!fill_standard_descriptors()) return 1;
  (void)snprintf(name0, sizeof name0, "%s-%i", "dummy0", getpid());
  (void)snprintf(name1, sizeof name1, "%s-%i", "dummy1", getpid());
  if (argc == 2 && answer_query(argv[1])) return answered();
  if (argc > 1 && (seconds = filerate::read_duration(argv[1])) == 0) {
    refuse_duration(argv[1]);
    return 1;
  }
  if (argc == 3 && chdir(argv[2]) == -1) {
    perror("filerate: chdir");
    return 1;
  }
  // A write past the file-size limit then fails with EFBIG, and is
  // reported, instead of killing the run with its files left behind.
  (void)signal(SIGXFSZ, SIG_IGN);
  catch_stop_signals();
  Made first{}, second{};
  if (!make_scratch(name0, &first) || !make_scratch(name1, &second)) return 1;
  if ((f = reopen(name0, first)) == -1 || (g = reopen(name1, second)) == -1)
    return 1;
  for (int k = 0; k < BLOCK_BYTES; k++)
    buf[k] = static_cast<unsigned char>(k % 256);
  const int status = run_phases();
  clean_up();
  return status;
}
