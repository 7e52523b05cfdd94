// The handlers of the stop signals and the terminal's stops, the masks that
// hold them outside the waits, and the ends of a stopped process.
#include "signals.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "status.h"

namespace filerate {

volatile std::sig_atomic_t stop_signal = 0;
volatile std::sig_atomic_t stop_again = 0;
volatile std::sig_atomic_t stop_by_peer = 0;
volatile std::sig_atomic_t resized = 0;
volatile std::sig_atomic_t suspend_asked = 0;
volatile std::sig_atomic_t suspensions = 0;

namespace {

// A reader of standard error or of an output that goes away raises
// SIGPIPE: the run stops as for the others, and still writes its files.
// Batch systems send SIGUSR1 or SIGUSR2 ahead of a job's time limit, or on
// request (scancel --signal): left to their default action they would kill
// the run with its copies' directories and its outputs' temporary files.
constexpr int kStopSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,
                                SIGPIPE, SIGUSR1, SIGUSR2};
// The terminal's stops (Ctrl-Z, a background job that reads or writes it).
constexpr int kSuspendSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

sigset_t start_mask;        // the signal mask the process started with
sigset_t waiting_mask;      // start_mask less the signals caught here
sigset_t caught;            // the signals whose handlers are this module's
int child_death = SIGTERM;  // what the children get when this process dies
bool xfsz_reset = false;    // SIGXFSZ to be set back to its default
volatile std::sig_atomic_t at_once = 0;  // a stop signal ends it in the handler
// Read in a handler: a lock-free atomic is safe there.
std::atomic<CleanUp> clean_up_first{nullptr};
static_assert(std::atomic<CleanUp>::is_always_lock_free);

void run_clean_up() {
  if (const CleanUp f = clean_up_first.load()) f();
}

// Dies of sig from its handler: only async-signal-safe calls.
[[noreturn]] void die_now(int sig) {
  run_clean_up();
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
  if (stop_signal == 0 || stop_by_peer) {
    stop_by_peer = 0;
    stop_signal = sig;
  } else {
    stop_again = 1;
  }
}
void on_resize(int) { resized = 1; }
void on_suspend(int) { suspend_asked = 1; }
void on_child(int) {}  // only to end a wait

}  // namespace

void stop_on_signals() {
  (void)pthread_sigmask(SIG_SETMASK, nullptr, &start_mask);
  waiting_mask = start_mask;
  sigemptyset(&caught);
  struct sigaction sa {};
  sa.sa_handler = on_stop;  // no SA_RESTART: the wait returns to look
  for (int sig : kStopSignals) (void)sigaddset(&sa.sa_mask, sig);
  for (int sig : kStopSignals) {
    struct sigaction was {};
    if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) {
      // Ignored from the start (nohup, a background job): it stays so.
      if (sig == SIGTERM) child_death = SIGKILL;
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
    if (sigismember(&caught, sig) == 1) (void)sigdelset(&waiting_mask, sig);
  (void)pthread_sigmask(SIG_BLOCK, &caught, nullptr);
}

const sigset_t* wait_mask() { return &waiting_mask; }

void stop_for_peer(int sig, int rank) {
  // The handler sets these too: not while it may run.
  sigset_t held;
  (void)pthread_sigmask(SIG_BLOCK, &caught, &held);
  if (stop_signal == 0) {
    stop_by_peer = rank + 1;
    stop_signal = sig;
  }
  (void)pthread_sigmask(SIG_SETMASK, &held, nullptr);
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
  if (pthread_sigmask(SIG_SETMASK, &waiting_mask, &held) == 0)
    (void)pthread_sigmask(SIG_SETMASK, &held, nullptr);
}

void clean_up_on_stop(CleanUp clean_up) { clean_up_first.store(clean_up); }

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
  run_clean_up();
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

void default_actions_in_child() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; sig++)
    if (sigismember(&caught, sig) == 1) (void)sigaction(sig, &dfl, nullptr);
  if (xfsz_reset) (void)sigaction(SIGXFSZ, &dfl, nullptr);
}

void start_mask_in_child() {
  (void)pthread_sigmask(SIG_SETMASK, &start_mask, nullptr);
}

int death_signal() { return child_death; }

}  // namespace filerate
