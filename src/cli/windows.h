// When phases ran and how far they ran at once: the window of a phase, the
// overlap and coordinated rate of several, the write phase's overrun, and
// the offset of another clock from ping-pong exchanges.
#ifndef FILERATE_CLI_WINDOWS_H_
#define FILERATE_CLI_WINDOWS_H_

#include <optional>
#include <vector>

namespace filerate {

// Seconds on one clock: since the epoch for the record, or any origin for
// local arithmetic, as long as all windows compared share it.
struct Window {
  double start = 0, end = 0;
};

// The window of a phase of `seconds` whose sample line arrived at end: the
// line is printed as the measuring stops, so the phase ran just before it
// (the write phase up to one pass longer; see overrun_bound).
inline Window phase_window(double end, int seconds) {
  return {end - seconds, end};
}

// One phase of one copy: when it ran and the rate it printed.
struct Participant {
  Window window;
  double kbytes_per_sec = 0;
};

// How simultaneous the participants of one phase were.
struct Simultaneity {
  int participants = 0;
  // Share of the phase that all participants were in at once: (earliest
  // end - latest start) / seconds, clamped to [0, 1].
  double overlap = 0;
  // All participants' Kbytes (rate x seconds each) over the time from the
  // earliest start to the latest end: the rate of the one span they shared.
  double coordinated = 0;
  // The rates summed, as if every phase had run in the same second.
  double summed = 0;
};

// Of the participants of one phase of `seconds`; all zero for none.
Simultaneity simultaneity(const std::vector<Participant>& all, int seconds);

// Overlaps below this leave the total a sum of separate moments.
inline constexpr double kSimultaneous = 0.9;

// How long the write phase of a child may have run past its nominal
// `seconds`: the time from the child's start to the arrival of its write
// sample line, less the planned pauses before the phase and the phase
// itself.  An upper bound, since it includes the start-up and the syncs;
// never below 0.
double overrun_bound(double started, double write_line, int seconds);

// The seconds of one pass of the program of block_bytes at the rate it
// printed: how far its write phase runs on after the alarm at most, since
// it finishes the pass under way then, and counts those blocks too.  An
// estimate, as that pass may have gone at another pace than the phase's
// mean; infinity for a rate of 0.
double pass_seconds(int block_bytes, double kbytes_per_sec);

// Overruns estimated above this share of the phase are said: the write rate
// is then overstated by up to that share.
inline constexpr double kOverrunShare = 0.05;

// One ping-pong exchange with another process: the local time the ping
// left, the other's clock when it answered, and the local time the answer
// came back.
struct PingPong {
  double sent = 0, remote = 0, received = 0;
};

// The other clock's offset (other - local), from the exchange with the
// shortest round trip, which bounds its error by half that trip; nullopt
// for no exchanges.
struct ClockOffset {
  double offset = 0;
  double round_trip = 0;
};
std::optional<ClockOffset> clock_offset(const std::vector<PingPong>& pings);

}  // namespace filerate

#endif  // FILERATE_CLI_WINDOWS_H_
