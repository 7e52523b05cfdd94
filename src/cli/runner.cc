// The children: started with fork and execve, read through pipes, waited
// for with the stop signals held except while waiting.
#include "runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>

#include "program.h"
#include "signals.h"
#include "text.h"

extern char** environ;

namespace filerate {

namespace {

using Clock = std::chrono::steady_clock;

rlimit start_files{};       // RLIMIT_NOFILE at start, for the children
bool files_raised = false;  // whether this process raised it since

double seconds_of(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What execve runs for name: name itself when it holds a '/', else the
// first executable file of that name on PATH; "" when there is none.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t from = 0; from <= dirs.size();) {
    size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    const std::string dir = dirs.substr(from, to - from);
    std::string file = (dir.empty() ? "." : dir) + "/" + name;
    if (access(file.c_str(), X_OK) == 0) return file;
    from = to + 1;
  }
  return "";
}

// The descriptors a child starts with, and where it reports a failed exec.
struct ChildFds {
  int in, out, err, report;
};

// Marks every descriptor from `first` on close-on-exec: in one call where
// the kernel has close_range (5.11), else one by one up to the limit of
// open files.  Async-signal-safe.
void close_from(int first) {
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U,
              CLOSE_RANGE_CLOEXEC) == 0)
    return;
  rlimit files{};
  const rlim_t top =
      getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
          ? files.rlim_cur
          : 65536;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < top; fd++)
    (void)fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);  // EBADF: fine
}

// The child's side of spawn, between fork and execve: async-signal-safe
// calls only.  The death signal is asked for before anything else, and a
// parent that is already gone is noticed, since the request then came
// too late; the signals held here wait until the handlers are gone.
[[noreturn]] void exec_child(const char* path, char* const* argv,
                             const ChildFds& fds, pid_t parent) {
  default_actions_in_child();
  if (prctl(PR_SET_PDEATHSIG, death_signal()) != 0 || getppid() != parent)
    _exit(127);
  // A group of its own: a launcher (mpirun, srun) or a terminal that
  // signals this command's process group must not reach the child before
  // this command has noticed the stop, or the child's death would pass
  // for its failure.  The command passes every stop on itself, and the
  // death signal ends the child should the command die.
  (void)setpgid(0, 0);
  int e = 0;
  if (dup2(fds.in, 0) == -1 || dup2(fds.out, 1) == -1 || dup2(fds.err, 2) == -1)
    e = errno;
  // Nothing but 0-2 reaches the program: not an MPI rank's sockets, nor
  // whatever this process inherited.  Marked close-on-exec, not closed,
  // so that the report of a failed exec still has its pipe.
  if (e == 0) close_from(3);
  // A core file in the copy's directory would keep it from being removed.
  rlimit core{};
  if (getrlimit(RLIMIT_CORE, &core) == 0) {
    core.rlim_cur = 0;
    (void)setrlimit(RLIMIT_CORE, &core);
  }
  if (files_raised) (void)setrlimit(RLIMIT_NOFILE, &start_files);
  start_mask_in_child();
  if (e == 0) {
    execve(path, argv, environ);
    e = errno;
  }
  // Nothing to do if the report cannot be written: the parent sees 127.
  (void)!write(fds.report, &e, sizeof e);
  _exit(127);
}

// Starts argv, found on PATH unless it names a path, with standard input
// from /dev/null, standard output on out_fd and standard error on err_fd;
// the pid, or -1 with errno set.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  const std::string path = find_program(argv[0]);
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in == -1) {
    const int saved = errno;
    close(report[0]);
    close(report[1]);
    errno = saved;
    return -1;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0)
    exec_child(path.c_str(), args.data(), {in, out_fd, err_fd, report[1]},
               parent);
  int saved = errno;
  // Here too, so that the group is there before any signal is sent to it.
  if (pid > 0) (void)setpgid(pid, pid);
  close(in);
  close(report[1]);
  int e = 0;
  ssize_t got = 0;
  if (pid > 0)
    while ((got = read(report[0], &e, sizeof e)) == -1 && errno == EINTR) {
    }
  close(report[0]);
  if (pid == -1) {
    errno = saved;
    return -1;
  }
  if (got == static_cast<ssize_t>(sizeof e)) {  // the exec failed
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
    errno = e;
    return -1;
  }
  return pid;
}

// The directory NAME in PARENT opened, not through a link, when it is
// one of this user's; -1 otherwise.  What is then done in it is done
// through the descriptor: a directory swapped for a link meanwhile
// leads nowhere else.
int open_own_directory(int parent, const char* name) {
  const int fd = openat(parent, name,
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd != -1 && (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) ||
                   st.st_uid != geteuid())) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

// Removes the copy's directory NAME in PARENT, open as FD, and the scratch
// files a failed child left in it; anything else there is left alone, and
// said (as SHOWN).  True when it is gone.
bool remove_directory_at(int parent, const std::string& name, int fd,
                         const std::string& shown) {
  if (const int own = fd == -1 ? -1 : dup(fd); own != -1) {
    if (DIR* d = fdopendir(own)) {
      while (const dirent* e = readdir(d)) {
        const std::string_view entry = e->d_name;
        if (entry.rfind("dummy0-", 0) == 0 || entry.rfind("dummy1-", 0) == 0)
          (void)unlinkat(dirfd(d), e->d_name, 0);
      }
      closedir(d);
    } else {
      close(own);
    }
  }
  if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
    return true;
  std::fprintf(stderr, "filerate: cannot remove %s: %s; it is left there\n",
               printable(shown).c_str(), std::strerror(errno));
  return false;
}

// The directory DIR of a copy removed, as remove_directory_at does; FD is
// the directory open, or -1 to open it here.
bool remove_directory(const std::string& dir, int fd) {
  const auto slash = dir.rfind('/');
  const std::string parent =
      slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  const std::string name =
      slash == std::string::npos ? dir : dir.substr(slash + 1);
  const int at = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at == -1) {
    std::fprintf(stderr, "filerate: cannot remove %s: %s; it is left there\n",
                 printable(dir).c_str(), std::strerror(errno));
    return false;
  }
  const int own = fd == -1 ? open_own_directory(at, name.c_str()) : fd;
  const bool gone = remove_directory_at(at, name, own, dir);
  if (own != fd && own != -1) close(own);
  close(at);
  return gone;
}

// The directory open and locked, that a scan for stale directories leaves
// it alone; -1 where it cannot be (it is then kept by its pid alone).
int lock_directory(const std::string& dir) {
  const int fd =
      open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd != -1 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The pid of a copy's directory name after its prefix, COPY.PID.ROUND
// with RANK- before it, or -1 when the name is not one.
pid_t stale_pid(std::string_view rest) {
  // RANK-COPY.PID.ROUND: four numbers, and these three separators.
  long numbers[4] = {0, 0, 0, 0};
  const char separators[] = {'-', '.', '.', '\0'};
  size_t at = 0;
  for (int k = 0; k < 4; k++) {
    const size_t from = at;
    while (at < rest.size() && rest[at] >= '0' && rest[at] <= '9' &&
           at - from < 9)
      numbers[k] = numbers[k] * 10 + (rest[at++] - '0');
    if (at == from) return -1;
    if (k < 3 && (at >= rest.size() || rest[at++] != separators[k])) return -1;
  }
  return at == rest.size() && numbers[2] > 0 ? static_cast<pid_t>(numbers[2])
                                             : -1;
}

// Opens the child's counters, to be read while it runs; said once when
// they cannot be, and the run goes on without series.  Its schedstat may
// be missing: a stall is then judged by the bytes alone.
void open_counters(Child& c) {
  static bool said = false;
  const std::string path = "/proc/" + std::to_string(c.pid) + "/io";
  c.io = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (c.io == -1) {
    if (!said)
      std::fprintf(stderr,
                   "filerate: cannot read %s: %s; the run goes on without "
                   "series\n",
                   path.c_str(), std::strerror(errno));
    said = true;
    return;
  }
  c.sched = open(("/proc/" + std::to_string(c.pid) + "/schedstat").c_str(),
                 O_RDONLY | O_CLOEXEC);
}

// Starts a copy; with sampled, its counters are opened at once, so that
// every copy holds its descriptors while the next is started.
bool start(Child& c, const std::string& program, int seconds, bool sampled) {
  if (mkdir(c.directory.c_str(), 0700) != 0) {
    c.failure = "mkdir " + c.directory + ": " + std::strerror(errno);
    c.directory.clear();  // not ours: nothing to remove afterwards
    return false;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    c.failure = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  c.lock = lock_directory(c.directory);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  c.started = stamp_now();
  c.pid = spawn({program, std::to_string(seconds), c.directory}, null, fds[1]);
  const int saved = errno;
  close(null);
  close(fds[1]);
  if (c.pid == -1) {
    close(fds[0]);
    c.failure = program + ": " + std::strerror(saved);
    return false;
  }
  c.err = fds[0];
  if (sampled) open_counters(c);
  return true;
}

// Reads a child's counters at `mono` into its readings, if there is room
// for them; false when there is none or they cannot be read.  No
// allocation: the text goes to the stack, the reading into room made.
bool take_reading(Child& c, double mono) {
  if (c.io == -1 || c.readings.size() == c.readings.capacity()) return false;
  char text[1024];
  const ssize_t got = pread(c.io, text, sizeof text, 0);
  IoReading r;
  r.mono = mono;
  if (got <= 0 || !parse_io({text, static_cast<size_t>(got)}, &r)) return false;
  if (c.sched != -1) {
    const ssize_t n = pread(c.sched, text, sizeof text, 0);
    if (n > 0)
      r.waited = parse_waited({text, static_cast<size_t>(n)}).value_or(0);
  }
  c.readings.push_back(r);
  return true;
}

// The sampler's view of one child: the phase it is in or pausing for,
// and when its counters are to be read.
struct Watch {
  int phase = 0;           // the phase to come or running, from 0
  size_t lines = 0;        // of the child's lines, those seen
  bool between = false;    // a sample line came, and the rate line not yet
  bool moving = false;     // the phase's counter moved since its lines
  double probe_until = 0;  // mono: read at every step until then,
  double active_from = 0;  // and from then on until the phase's end
  size_t room = 0;         // readings kept for the lines and the end
};

// The sampling of the children's counters, in the wait's own loop: the
// readings fall on one grid of steps, so that one wake reads every child
// due.  While a phase may run, at every step: from one step before its
// planned pauses end, and for the first three steps after the lines
// before it (which catches pauses cut short); not in between.
class Sampler {
 public:
  Sampler(const Sampling& s, int seconds, std::vector<Child>& children)
      : s_(s), seconds_(seconds), children_(children), start_(now()) {
    watch_.resize(children.size());
    if (s.step <= 0) return;
    for (size_t i = 0; i < children.size(); i++) begin(i);
  }
  ~Sampler() {
    for (Child& c : children_) stop(c);
  }
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // When the next reading is due, on the monotonic clock; none when no
  // child is to be read again but at its lines and its end.
  std::optional<double> next(double at) const {
    std::optional<double> soonest;
    for (size_t i = 0; i < children_.size(); i++)
      if (const auto due = due_of(i, at); due && (!soonest || *due < *soonest))
        soonest = due;
    return soonest;
  }

  // Reads the children due by `at`.
  void read_due(double at, const std::vector<char>& live) {
    for (size_t i = 0; i < children_.size(); i++) {
      const auto due = due_of(i, at);
      if (!live[i] || !due || *due > at + kEarly) continue;
      Child& c = children_[i];
      Watch& w = watch_[i];
      const size_t n = c.readings.size();
      if (n + w.room >= c.readings.capacity()) continue;
      if (take_reading(c, at) && n > 0 &&
          counted(w, c.readings[n - 1]) != counted(w, c.readings[n]))
        w.moving = true;
    }
  }

  // A chunk of the child's output arrived at `at` with lines in it.
  void lines_arrived(size_t i, double at) {
    Child& c = children_[i];
    Watch& w = watch_[i];
    if (c.io == -1 || c.lines.size() == w.lines) return;
    if (w.room > 0) w.room--;
    (void)take_reading(c, at);
    w.lines = c.lines.size();
    // Phase k prints its sample line as line 2k, its rate line as 2k+1.
    w.between = w.lines % 2 == 1;
    if (!w.between) plan(i, static_cast<int>(w.lines / 2), at);
  }

  // The child has ended and is about to be reaped.
  void ended(size_t i) {
    Child& c = children_[i];
    if (c.io == -1) return;
    (void)take_reading(c, now());
    stop(c);
  }

  // What the copies in a phase moved together over their last step.
  LiveRate rate(double at) const {
    LiveRate total;
    for (size_t i = 0; i < children_.size(); i++) {
      const Child& c = children_[i];
      const Watch& w = watch_[i];
      const size_t n = c.readings.size();
      if (!w.moving || w.between || c.io == -1 || n < 2 ||
          at - c.readings[n - 1].mono > 2 * s_.step)
        continue;
      const IoReading& a = c.readings[n - 2];
      const IoReading& b = c.readings[n - 1];
      if (b.mono <= a.mono) continue;
      const auto bytes = static_cast<double>(counted(w, b) - counted(w, a));
      total = total.value_or(0) + bytes / (b.mono - a.mono);
    }
    return total;
  }

 private:
  // A reading due within this much is taken now: a wake comes a little
  // late or early.
  static constexpr double kEarly = 1e-3;

  static double now() { return stamp_now().mono; }

  static void stop(Child& c) {
    if (c.io != -1) close(c.io);
    if (c.sched != -1) close(c.sched);
    c.io = c.sched = -1;
  }

  bool reads_in(int phase) const {
    return phase < phase_count(s_.block) &&
           counted_by_reads(phase_name(phase_at(phase)));
  }
  std::uint64_t counted(const Watch& w, const IoReading& r) const {
    return reads_in(w.phase) ? r.rchar : r.wchar;
  }

  // The room for a child's readings, and its first two: at its start and
  // now.
  void begin(size_t i) {
    Child& c = children_[i];
    if (c.io == -1) return;
    const int phases = phase_count(s_.block);
    // Each phase: its steps, half as many again for syncs and a long
    // last pass, the probes after its lines; then the line readings, the
    // start and the end.
    const auto steps = static_cast<size_t>(std::ceil(seconds_ / s_.step));
    watch_[i].room = 2 * static_cast<size_t>(phases) + 1;
    c.readings.reserve(static_cast<size_t>(phases) * (steps * 3 / 2 + 8) +
                       watch_[i].room + 2);
    // A process starts with its counters at zero, and the child makes no
    // read or write call before its exec: that is the first reading, at
    // its start, whatever it did since (a copy started first may be
    // writing already when the last one starts).
    IoReading start;
    start.mono = c.started.mono;
    c.readings.push_back(start);
    const double at = now();
    (void)take_reading(c, at);
    plan(i, 0, at);
  }

  // Phase k is next, its pauses beginning at `at`.
  void plan(size_t i, int k, double at) {
    Watch& w = watch_[i];
    w.phase = k;
    w.moving = false;
    if (k >= phase_count(s_.block)) return;
    const Pauses pause = pauses_before(phase_at(k), seconds_);
    w.probe_until = at + 3 * s_.step;
    w.active_from = at + pause.first + pause.second - s_.step;
  }

  // The first step of the grid at or after t.
  double grid_at(double t) const {
    const double steps = std::ceil((t - start_) / s_.step - 1e-9);
    return start_ + std::max(0.0, steps) * s_.step;
  }

  std::optional<double> due_of(size_t i, double at) const {
    const Child& c = children_[i];
    const Watch& w = watch_[i];
    if (c.io == -1 || w.between || w.phase >= phase_count(s_.block))
      return std::nullopt;
    // The step after the last reading, on the grid.
    const double after =
        c.readings.empty() ? at : c.readings.back().mono + s_.step / 2;
    const double soonest = grid_at(std::max(after, start_));
    if (w.moving || soonest >= w.active_from || soonest <= w.probe_until)
      return soonest;
    return grid_at(w.active_from);
  }

  const Sampling s_;
  const int seconds_;
  std::vector<Child>& children_;
  std::vector<Watch> watch_;
  const double start_;
};

// Sends sig to the live children, and records it in each: a death of that
// signal is then this process's doing, not a failure.  A child marked
// with_group gets it with its process group, while the group may still
// hold its pipe open after the child itself has ended.
void signal_all(std::vector<Child>& children, const std::vector<char>& live,
                int sig) {
  for (size_t i = 0; i < children.size(); i++) {
    Child& c = children[i];
    if (c.with_group && (live[i] || c.err != -1))
      (void)kill(-c.pid, sig);  // gone already: fine
    if (live[i] && kill(c.pid, sig) == 0) c.sent.push_back(sig);
  }
}

// The children are in groups of their own, out of the terminal's reach:
// they are stopped first, then this process, and continued with it.
void suspend(const std::vector<Child>& children,
             const std::vector<char>& live) {
  suspend_asked = 0;
  suspensions = suspensions + 1;
  for (size_t i = 0; i < children.size(); i++)
    if (live[i] && kill(-children[i].pid, SIGSTOP) != 0)
      (void)kill(children[i].pid, SIGSTOP);  // not yet in its own group
  (void)raise(SIGSTOP);
  for (size_t i = 0; i < children.size(); i++)
    if (live[i] && kill(-children[i].pid, SIGCONT) != 0)
      (void)kill(children[i].pid, SIGCONT);
}

// Reaps the children that have ended, without waiting: each is looked
// at first and left a zombie, whose counters can still be read, then
// reaped.
void reap_ended(std::vector<Child>& children, std::vector<char>& live,
                Sampler* sampler) {
  for (size_t i = 0; i < children.size(); i++) {
    if (!live[i]) continue;
    siginfo_t info{};
    if (sampler && children[i].io != -1 &&
        waitid(P_PID, static_cast<id_t>(children[i].pid), &info,
               WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == children[i].pid)
      sampler->ended(i);
    if (waitpid(children[i].pid, &children[i].status, WNOHANG) ==
        children[i].pid)
      live[i] = 0;
  }
}

// Reads what is ready on the children's pipes; a pipe at its end closes.
// The counters of a child whose lines came are read at once.  stood is
// how long this process stood still just before, which the children whose
// lines it reads now are marked with.
void read_ready(std::vector<Child>& children, const std::vector<pollfd>& fds,
                Sampler* sampler, double stood) {
  for (const pollfd& p : fds) {
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    for (size_t k = 0; k < children.size(); k++) {
      Child& c = children[k];
      if (c.err != p.fd) continue;
      char chunk[4096];
      const ssize_t got = read(c.err, chunk, sizeof chunk);
      if (got > 0) {
        const Stamp now = stamp_now();
        for (ssize_t i = 0; i < got; i++)
          if (chunk[i] == '\n') {
            c.lines.push_back(now);
            c.late = std::max(c.late, stood);
          }
        c.output.append(chunk, static_cast<size_t>(got));
        if (sampler) sampler->lines_arrived(k, now.mono);
      } else if (got == 0 || errno != EINTR) {
        close(c.err);
        c.err = -1;
      }
    }
  }
}

// Says which children did not end after SIGKILL (a process stuck in the
// kernel, on a dead server or device) and stops reading them.
void give_up(std::vector<Child>& children, const std::vector<char>& live,
             const std::string& program) {
  for (size_t i = 0; i < children.size(); i++) {
    Child& c = children[i];
    if (live[i] && c.copy > 0)
      std::fprintf(stderr,
                   "filerate: %s (copy %d, pid %d) has not ended after "
                   "SIGKILL\n",
                   printable(program).c_str(), c.copy, static_cast<int>(c.pid));
    else if (live[i])
      std::fprintf(stderr,
                   "filerate: %s (pid %d) has not ended after SIGKILL\n",
                   printable(program).c_str(), static_cast<int>(c.pid));
    if (c.err != -1) close(c.err);
    c.err = -1;
  }
}

// Waits until every child has ended and closed its pipe, reading the
// pipes meanwhile.  The first stop signal is passed on to the children; a
// second one, or the time limit when there is one, kills them, and those
// still there two seconds later are given up.  The signals are taken only
// inside ppoll, so that one that comes at any moment ends the wait at
// once.  True unless the time limit killed them.
bool wait_for(std::vector<Child>& children, const std::string& program,
              const std::function<void(LiveRate)>& tick,
              std::optional<Clock::time_point> limit = std::nullopt,
              Sampler* sampler = nullptr) {
  std::vector<char> live(children.size());
  for (size_t i = 0; i < children.size(); i++)
    live[i] = children[i].pid > 0 ? 1 : 0;
  bool forwarded = false, killed = false, timed_out = false;
  Clock::time_point deadline{};
  // The progress line's next tick; the wait wakes for it and for every
  // reading due, whichever comes first.
  constexpr auto kTick = std::chrono::milliseconds(500);
  auto next_tick = Clock::now() + kTick;
  std::vector<pollfd> fds;
  fds.reserve(children.size());
  // A pipe carries no time: a line read after this process stood still
  // (SIGSTOP, or no CPU for it) has the time it was read, not the time it
  // came.  A wait that ends far later than it was asked to tells that.
  constexpr auto kStoodStill = std::chrono::seconds(2);
  auto last = Clock::now();
  double stood = 0;  // seconds it stood still since lines were last read
  for (;;) {
    reap_ended(children, live, sampler);
    fds.clear();
    for (const Child& c : children)
      if (c.err != -1) fds.push_back({c.err, POLLIN, 0});
    const bool running = std::find(live.begin(), live.end(), 1) != live.end();
    if (fds.empty() && !running) return !timed_out;
    if (suspend_asked) suspend(children, live);
    if (stop_signal && !forwarded) {
      signal_all(children, live, stop_signal);
      forwarded = true;
    }
    timed_out = timed_out || (limit && Clock::now() >= *limit);
    if ((stop_again || timed_out) && !killed) {
      signal_all(children, live, SIGKILL);
      killed = true;
      deadline = Clock::now() + std::chrono::seconds(2);
    }
    const auto now = Clock::now();
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::max(next_tick - now, Clock::duration::zero()));
    if (sampler && !killed) {
      const double mono = stamp_now().mono;
      if (const auto due = sampler->next(mono))
        wait = std::min(wait, std::chrono::nanoseconds(std::llround(
                                  std::max(0.0, *due - mono) * 1e9)));
    }
    const auto until = killed ? std::optional(deadline) : limit;
    if (until) {
      const auto left = *until - now;
      if (killed && left <= Clock::duration::zero()) {
        give_up(children, live, program);
        return !timed_out;
      }
      wait =
          std::clamp(std::chrono::duration_cast<std::chrono::nanoseconds>(left),
                     std::chrono::nanoseconds(0), wait);
    }
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const timespec ts{static_cast<time_t>(s.count()),
                      static_cast<long>((wait - s).count())};
    const int n = ppoll(fds.data(), fds.size(), &ts, wait_mask());
    // Since the last wait ended, not this one began: a stop in between
    // counts too.
    const auto ended = Clock::now();
    const auto past = ended - last - wait;
    last = ended;
    // Held until lines are read: a wait that a signal ended reads none.
    if (past > kStoodStill)
      stood = std::max(stood, std::chrono::duration<double>(past).count());
    if (sampler) sampler->read_due(stamp_now().mono, live);
    if (n > 0) {
      read_ready(children, fds, sampler, stood);
      stood = 0;
    }
    if (tick && (Clock::now() >= next_tick || resized)) {
      next_tick = Clock::now() + kTick;
      tick(sampler ? sampler->rate(stamp_now().mono) : LiveRate{});
    }
  }
}

}  // namespace

Stamp stamp_now() {
  return {seconds_of(CLOCK_REALTIME), seconds_of(CLOCK_MONOTONIC)};
}

void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; fd++)
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // Read-only, so that a write there fails as it did on the closed
      // descriptor (EBADF) and a table written to it is told as lost.
      const int null = open("/dev/null", O_RDONLY);  // the lowest free: fd
      if (null != -1 && null != fd) close(null);
    }
}

long raise_open_files_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return -1;
  if (!files_raised) start_files = r;
  if (r.rlim_cur < r.rlim_max) {
    const rlim_t was = r.rlim_cur;
    r.rlim_cur = r.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &r) == 0)
      files_raised = true;
    else
      r.rlim_cur = was;
  }
  return r.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(r.rlim_cur);
}

std::vector<Child> run_copies(const std::string& program, int seconds,
                              int copies, const std::string& dir,
                              const std::string& prefix,
                              const Sampling& sampling,
                              const std::function<void(LiveRate)>& tick) {
  take_signals();  // a stop that came meanwhile starts nothing
  // Each round's directories have names of their own: what one round
  // could not remove (a child stuck in the kernel) is never the next's.
  static int round = 0;
  round++;
  std::vector<Child> children(static_cast<size_t>(copies));
  for (int i = 0; i < copies; i++) {
    Child& c = children[static_cast<size_t>(i)];
    c.copy = i + 1;
    c.directory = dir;
    c.directory.append("/").append(prefix).append("-");
    c.directory.append(std::to_string(c.copy)).append(".");
    c.directory.append(std::to_string(getpid())).append(".");
    c.directory.append(std::to_string(round));
    if (!stop_signal) start(c, program, seconds, sampling.step > 0);
  }
  const auto slash = program.rfind('/');
  {
    Sampler sampler(sampling, seconds, children);
    wait_for(children,
             slash == std::string::npos ? program : program.substr(slash + 1),
             tick, std::nullopt, &sampler);
  }
  for (Child& c : children) {
    if (!c.directory.empty()) remove_directory(c.directory, c.lock);
    if (c.lock != -1) close(c.lock);
    c.lock = -1;
  }
  return children;
}

void remove_stale_copies(const std::string& dir, const std::string& prefix) {
  const int at = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at == -1) return;  // the checks of the run say why
  const int scan = dup(at);
  DIR* d = scan == -1 ? nullptr : fdopendir(scan);
  if (!d) {
    if (scan != -1) close(scan);
    close(at);
    return;
  }
  std::vector<std::pair<std::string, pid_t>> stale;
  while (const dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    const pid_t pid = stale_pid(name.substr(prefix.size()));
    // A pid that exists may be the run's, or another's since: kept.
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH)
      stale.emplace_back(std::string(name), pid);
  }
  closedir(d);
  for (const auto& [name, pid] : stale) {
    // Anything but a directory of this user's, a link to one above all,
    // is not a copy's: left alone.
    const int fd = open_own_directory(at, name.c_str());
    if (fd == -1) continue;
    // Locked: a live run's, in another PID namespace.
    std::string path = dir;
    path.append("/").append(name);
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && kill(pid, 0) != 0 &&
        errno == ESRCH && remove_directory_at(at, name, fd, path))
      std::fprintf(stderr,
                   "filerate: removed %s, which process %d of this host left "
                   "when it was killed\n",
                   printable(path).c_str(), static_cast<int>(pid));
    close(fd);
  }
  close(at);
}

std::string first_line_of(const std::vector<std::string>& argv, int seconds) {
  take_signals();  // a stop that came meanwhile starts nothing
  int fds[2];
  if (stop_signal || pipe2(fds, O_CLOEXEC) != 0) return "";
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<Child> child(1);
  // In a group of its own: a wrapper's children end with it.
  child[0].with_group = true;
  child[0].pid = spawn(argv, fds[1], null);
  close(fds[1]);
  if (null != -1) close(null);
  if (child[0].pid == -1) {
    close(fds[0]);
    return "";
  }
  child[0].err = fds[0];  // here its standard output
  const std::string name = argv[0].substr(argv[0].rfind('/') + 1);
  if (!wait_for(child, name, nullptr,
                Clock::now() + std::chrono::seconds(seconds))) {
    std::string line = argv[0];
    for (size_t i = 1; i < argv.size(); i++) line.append(" ").append(argv[i]);
    std::fprintf(stderr, "filerate: %s: no answer within %d seconds\n",
                 printable(line).c_str(), seconds);
  }
  return child[0].output.substr(0, child[0].output.find('\n'));
}

std::string version_of(const std::string& program) {
  // An answer that comes at once anywhere; a program that hangs must not
  // hold the run up for ever.
  constexpr int kProbeSeconds = 10;
  const std::string line = first_line_of({program, "--version"}, kProbeSeconds);
  const auto blank = line.rfind(' ');
  return blank == std::string::npos ? line : line.substr(blank + 1);
}

}  // namespace filerate
