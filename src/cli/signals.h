// The stop and suspend state of the process: the signals that stop a run
// or a merge, the terminal's stops, and how the process ends after one,
// with the clean-up that every such end runs first.
#ifndef FILERATE_CLI_SIGNALS_H_
#define FILERATE_CLI_SIGNALS_H_

#include <csignal>

namespace filerate {

// The first stop signal this process received (SIGHUP, SIGINT, SIGQUIT,
// SIGTERM or SIGPIPE), or 0; stop_again is 1 once a second one came.
// resized is 1 when the terminal's size changed since it was reset.
extern volatile std::sig_atomic_t stop_signal;
extern volatile std::sig_atomic_t stop_again;
// Set with stop_signal when another member of a team stopped, not this
// process: 1 + the rank of the member, whose signal stop_signal is.  A
// signal that comes to this process after it counts as the first.
extern volatile std::sig_atomic_t stop_by_peer;
// Stops this process as a stop signal would: its children are sent sig.
void stop_for_peer(int sig, int rank);
extern volatile std::sig_atomic_t resized;
// A terminal's stop (SIGTSTP, SIGTTIN, SIGTTOU) came and is not yet taken;
// suspensions counts those taken: the children are stopped with the run
// and continued with it.
extern volatile std::sig_atomic_t suspend_asked;
extern volatile std::sig_atomic_t suspensions;

// Catches the stop signals and the terminal's stops (except those ignored
// from the start) and SIGWINCH, and holds them: they are taken only while
// the children are waited for (with wait_mask) and when take_signals or
// end_of_run is called, so that no system call elsewhere is cut short by
// them.
void stop_on_signals();
void take_signals();

// The signal mask to wait with: the start's, less the signals caught here.
const sigset_t* wait_mask();

// While on, the stop signals are not held: one ends the process at once,
// in its handler, after the clean-up.  For waits that no look at
// stop_signal could end: an open of a FIFO that no one writes, a read of
// an input that never ends.
void stop_at_once(bool on);

// The clean-up that every end by a stop signal runs first: in the handler
// that ends the process at once, and in end_of_run before the signal is
// raised again.  Neither runs the exit handlers (atexit(3)).  It is
// called from a signal handler: async-signal-safe calls only.
using CleanUp = void (*)();
void clean_up_on_stop(CleanUp clean_up);

// The exit status of a run: status, unless a stop signal came; then the
// standard streams are flushed and the process dies of that signal, so
// that a calling shell sees why (SIGQUIT without a core file).
int end_of_run(int status);

// What a stop signal leaves of merge or compare: status, or death by the
// signal when one came, after the clean-up.
int unless_stopped(int status);

// Ignores SIGXFSZ, so that a write past the file-size limit (ulimit -f)
// fails with EFBIG and is told, not a death that leaves a half-written
// temporary file and no word; the children get back the action it had.
void ignore_file_size_signal();

// A child, between fork and execve (async-signal-safe): the actions that
// this module set go back to their defaults, SIGXFSZ's to what it was, and
// then, with the mask, the signals held here come to the program itself.
void default_actions_in_child();
void start_mask_in_child();

// What the children get when this process dies: SIGTERM, or SIGKILL when
// SIGTERM was ignored from the start (nohup), as the children's is too.
int death_signal();

}  // namespace filerate

#endif  // FILERATE_CLI_SIGNALS_H_
