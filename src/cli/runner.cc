// The children: started with fork and execve, read through pipes, waited
// for with the stop signals held except while waiting.
#include "runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "output.h"
#include "status.h"
#include "text.h"

extern char** environ;

namespace filerate {

volatile std::sig_atomic_t stop_signal = 0;
volatile std::sig_atomic_t stop_again = 0;
volatile std::sig_atomic_t resized = 0;
volatile std::sig_atomic_t suspensions = 0;

namespace {

using Clock = std::chrono::steady_clock;

// A reader of standard error or of an output that goes away raises
// SIGPIPE: the run stops as for the others, and still writes its files.
constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};
// The terminal's stops (Ctrl-Z, a background job that reads or writes it).
constexpr int kSuspendSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
volatile std::sig_atomic_t suspend_asked = 0;

sigset_t start_mask;         // the signal mask the process started with
sigset_t wait_mask;          // start_mask less the signals caught here
sigset_t caught;             // the signals whose handlers are this module's
int death_signal = SIGTERM;  // what the children get when this process dies
rlimit start_files{};        // RLIMIT_NOFILE at start, for the children
bool files_raised = false;   // whether this process raised it since
bool xfsz_reset = false;     // SIGXFSZ to be set back to its default
volatile std::sig_atomic_t at_once = 0;  // a stop signal ends it in the handler

// Dies of sig from its handler: only async-signal-safe calls.
[[noreturn]] void die_now(int sig) {
  remove_pending_outputs();
  if (sig == SIGQUIT) (void)prctl(PR_SET_DUMPABLE, 0);  // no core file
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  (void)sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  (void)sigprocmask(SIG_UNBLOCK, &one, nullptr);
  (void)raise(sig);
  _exit(128 + sig);  // the first process of a PID namespace
}

void on_stop(int sig) {
  if (at_once) die_now(sig);
  if (stop_signal == 0)
    stop_signal = sig;
  else
    stop_again = 1;
}
void on_resize(int) { resized = 1; }
void on_suspend(int) { suspend_asked = 1; }
void on_child(int) {}  // only to end a wait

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

// The child's side of spawn, between fork and execve: async-signal-safe
// calls only.  The death signal is asked for before anything else, and a
// parent that is already gone is noticed, since the request then came
// too late; the signals held here wait until the handlers are gone.
[[noreturn]] void exec_child(const char* path, char* const* argv,
                             const ChildFds& fds, pid_t parent) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; sig++)
    if (sigismember(&caught, sig) == 1) (void)sigaction(sig, &dfl, nullptr);
  if (xfsz_reset) (void)sigaction(SIGXFSZ, &dfl, nullptr);
  if (prctl(PR_SET_PDEATHSIG, death_signal) != 0 || getppid() != parent)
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
  // A core file in the copy's directory would keep it from being removed.
  rlimit core{};
  if (getrlimit(RLIMIT_CORE, &core) == 0) {
    core.rlim_cur = 0;
    (void)setrlimit(RLIMIT_CORE, &core);
  }
  if (files_raised) (void)setrlimit(RLIMIT_NOFILE, &start_files);
  (void)pthread_sigmask(SIG_SETMASK, &start_mask, nullptr);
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

// Removes a copy's directory and the scratch files a failed child left in
// it; anything else there is left alone, and said.
void remove_directory(const std::string& dir) {
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("dummy0-", 0) == 0 || name.rfind("dummy1-", 0) == 0) {
        std::string path = dir;
        path.append("/").append(name);
        (void)unlink(path.c_str());
      }
    }
    closedir(d);
  }
  if (rmdir(dir.c_str()) != 0 && errno != ENOENT)
    std::fprintf(stderr, "filerate: cannot remove %s: %s; it is left there\n",
                 printable(dir).c_str(), std::strerror(errno));
}

bool start(Child& c, const std::string& program, int seconds) {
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
  return true;
}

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

// Reaps the children that have ended, without waiting.
void reap_ended(std::vector<Child>& children, std::vector<char>& live) {
  for (size_t i = 0; i < children.size(); i++)
    if (live[i] && waitpid(children[i].pid, &children[i].status, WNOHANG) ==
                       children[i].pid)
      live[i] = 0;
}

// Reads what is ready on the children's pipes; a pipe at its end closes.
void read_ready(std::vector<Child>& children, const std::vector<pollfd>& fds) {
  for (const pollfd& p : fds) {
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    for (Child& c : children) {
      if (c.err != p.fd) continue;
      char chunk[4096];
      const ssize_t got = read(c.err, chunk, sizeof chunk);
      if (got > 0) {
        const Stamp now = stamp_now();
        for (ssize_t i = 0; i < got; i++)
          if (chunk[i] == '\n') c.lines.push_back(now);
        c.output.append(chunk, static_cast<size_t>(got));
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
              const std::function<void()>& tick,
              std::optional<Clock::time_point> limit = std::nullopt) {
  std::vector<char> live(children.size());
  for (size_t i = 0; i < children.size(); i++)
    live[i] = children[i].pid > 0 ? 1 : 0;
  bool forwarded = false, killed = false, timed_out = false;
  Clock::time_point deadline{};
  for (;;) {
    reap_ended(children, live);
    std::vector<pollfd> fds;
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
    auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(500));
    const auto until = killed ? std::optional(deadline) : limit;
    if (until) {
      const auto left = *until - Clock::now();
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
    const int n = ppoll(fds.data(), fds.size(), &ts, &wait_mask);
    if (n > 0) read_ready(children, fds);
    if (tick && (n == 0 || resized)) tick();
  }
}

}  // namespace

Stamp stamp_now() {
  return {seconds_of(CLOCK_REALTIME), seconds_of(CLOCK_MONOTONIC)};
}

void stop_on_signals() {
  (void)pthread_sigmask(SIG_SETMASK, nullptr, &start_mask);
  wait_mask = start_mask;
  sigemptyset(&caught);
  struct sigaction sa {};
  sa.sa_handler = on_stop;  // no SA_RESTART: the wait returns to look
  for (int sig : kStopSignals) (void)sigaddset(&sa.sa_mask, sig);
  for (int sig : kStopSignals) {
    struct sigaction was {};
    if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) {
      // Ignored from the start (nohup, a background job): it stays so.
      if (sig == SIGTERM) death_signal = SIGKILL;
      continue;
    }
    if (sigaction(sig, &sa, nullptr) == 0) (void)sigaddset(&caught, sig);
  }
  sa.sa_handler = on_suspend;
  for (int sig : kSuspendSignals) {
    struct sigaction was {};
    if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN)
      continue;
    if (sigaction(sig, &sa, nullptr) == 0) (void)sigaddset(&caught, sig);
  }
  sa.sa_handler = on_resize;
  if (sigaction(SIGWINCH, &sa, nullptr) == 0)
    (void)sigaddset(&caught, SIGWINCH);
  sa.sa_handler = on_child;
  sa.sa_flags = SA_NOCLDSTOP;
  if (sigaction(SIGCHLD, &sa, nullptr) == 0) (void)sigaddset(&caught, SIGCHLD);
  for (int sig = 1; sig < NSIG; sig++)
    if (sigismember(&caught, sig) == 1) (void)sigdelset(&wait_mask, sig);
  (void)pthread_sigmask(SIG_BLOCK, &caught, nullptr);
}

void stop_at_once(bool on) {
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : kStopSignals)
    if (sigismember(&caught, sig) == 1) (void)sigaddset(&stops, sig);
  if (on) {
    at_once = 1;
    (void)pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  } else {
    (void)pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    at_once = 0;
  }
}

void take_signals() {
  sigset_t held;
  // The signals that came meanwhile are handled as the mask opens.
  if (pthread_sigmask(SIG_SETMASK, &wait_mask, &held) == 0)
    (void)pthread_sigmask(SIG_SETMASK, &held, nullptr);
}

int end_of_run(int status) {
  // The table may still be in the buffer: its pipe can break only now.
  const bool out_failed = std::fflush(stdout) != 0 || std::ferror(stdout);
  const int out_errno = errno;
  std::fflush(stderr);
  take_signals();
  if (out_failed) {
    if (stop_signal != SIGPIPE)
      std::fprintf(stderr, "filerate: standard output: %s\n",
                   std::strerror(out_errno));
    if (status == kSucceeded) status = kFailed;
  }
  const int sig = stop_signal;
  if (sig == 0) return status;
  // Dying of the signal runs no exit handlers.  The outputs are in place
  // by now (they are written with the signals held); whatever is to be
  // removed on the way out must be removed here.
  remove_pending_outputs();
  if (sig == SIGQUIT) (void)prctl(PR_SET_DUMPABLE, 0);  // no core file
  (void)signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  (void)pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  (void)raise(sig);
  std::_Exit(128 + sig);  // not reached: the default action is to die
}

int unless_stopped(int status) {
  take_signals();
  if (!stop_signal) return status;
  std::clearerr(stdout);  // a failed table has been told
  return end_of_run(status);
}

void ignore_file_size_signal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction was {};
  if (sigaction(SIGXFSZ, &ignore, &was) == 0)
    xfsz_reset = was.sa_handler != SIG_IGN;
}

void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; fd++)
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int null = open("/dev/null", O_RDWR);  // the lowest free: fd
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
                              const Identity& who,
                              const std::function<void()>& tick) {
  take_signals();  // a stop that came meanwhile starts nothing
  // Each round's directories have names of their own: what one round
  // could not remove (a child stuck in the kernel) is never the next's.
  static int round = 0;
  round++;
  std::vector<Child> children(static_cast<size_t>(copies));
  for (int i = 0; i < copies; i++) {
    Child& c = children[static_cast<size_t>(i)];
    c.copy = i + 1;
    c.directory = dir + "/filerate-" + who.host + "-" +
                  std::to_string(who.rank) + "-" + std::to_string(c.copy) +
                  "." + std::to_string(getpid()) + "." + std::to_string(round);
    if (!stop_signal) start(c, program, seconds);
  }
  const auto slash = program.rfind('/');
  wait_for(children,
           slash == std::string::npos ? program : program.substr(slash + 1),
           tick);
  for (Child& c : children)
    if (!c.directory.empty()) remove_directory(c.directory);
  return children;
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

}  // namespace filerate
