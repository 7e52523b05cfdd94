// What a round's copies leave, from children as the runner hands them
// over: the samples with their windows, the rounds with the copies that
// contributed, and a failure for each copy that did not end of its own
// accord, named with the phase it was in.
#include "rounds.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <string>
#include <vector>

#include "lines.h"
#include "signals.h"

namespace filerate {
namespace {

constexpr int kExited1 = 1 << 8;  // a status as waitpid gives it

// What filerate-4096 prints for its phases of 1 s, as far as `phases`.
std::string printed(int phases) {
  std::string text;
  const Phase all[] = {Phase::write, Phase::read};
  for (int k = 0; k < phases; k++)
    text += detail::sample_text(1) + "\n" +
            detail::rate_text(all[k], 100 * (k + 1), 4096) + "\n";
  return text;
}

// A child that started at real time 1000 (monotonic 50) and printed
// output, each line `gap` seconds after the one before, the first four
// seconds in: after the pauses of the write phase and the phase itself.
Child child(int copy, const std::string& output, int status, double gap = 1) {
  Child c;
  c.copy = copy;
  c.pid = 100 + copy;
  c.output = output;
  c.status = status;
  c.started = {1000, 50};
  double at = 54;
  for (const char ch : output)
    if (ch == '\n') c.lines.push_back({0, at}), at += gap;
  return c;
}

Result collected(const std::vector<Child>& children, bool suspended = false) {
  Result r;
  r.hosts.emplace_back().host = "h";
  RunOptions o;
  o.seconds = 1;
  o.copies = static_cast<int>(children.size());
  collect_round(children, 4096, 1, "/d", o, suspended, &r);
  return r;
}

TEST(CollectRound, KeepsThePhasesBeforeAFailureAndNamesItsPhase) {
  const Result r =
      collected({child(1, printed(2), 0),
                 child(2, printed(1) + "filerate: read: Input/output error\n",
                       kExited1)});
  ASSERT_EQ(r.samples.size(), 3u);
  EXPECT_EQ(r.samples[0].kbytes_per_sec, 100);
  ASSERT_TRUE(r.samples[0].window && r.samples[0].overrun);
  // The write line came four seconds in: the phase ran the second before.
  EXPECT_EQ(r.samples[0].window->start, 1003);
  EXPECT_EQ(r.samples[0].window->end, 1004);
  EXPECT_EQ(*r.samples[0].overrun, 0);
  EXPECT_FALSE(r.samples[1].overrun);  // the read phase has none
  ASSERT_EQ(r.rounds.size(), 2u);
  EXPECT_EQ(r.rounds[0].contributed, 2);
  EXPECT_EQ(r.rounds[1].contributed, 1);
  EXPECT_EQ(r.rounds[1].started, 2);
  EXPECT_FALSE(r.rounds[1].stopped);
  ASSERT_EQ(r.hosts[0].failures.size(), 1u);
  const Failure& f = r.hosts[0].failures[0];
  EXPECT_EQ(f.copy, 2);
  EXPECT_EQ(f.phase, "read");
  EXPECT_EQ(f.message, "read: Input/output error");
  EXPECT_EQ(f.directory, "/d");
}

TEST(CollectRound, SaysWhyEachCopyFailed) {
  Child never = child(1, "", 0);
  never.pid = -1;
  never.failure = "mkdir /d/x: Permission denied";
  const struct {
    Child c;
    const char* phase;
    const char* message;
  } cases[] = {
      {child(1, "", SIGKILL), "write", "killed by signal 9 (Killed)"},
      {child(1, printed(1), kExited1), "read", "exit status 1"},
      {child(1, printed(2) + "extra\n", 0), "", "unexpected output: extra"},
      {never, "", "mkdir /d/x: Permission denied"},
  };
  for (const auto& c : cases) {
    const Result r = collected({c.c});
    ASSERT_EQ(r.hosts[0].failures.size(), 1u) << c.message;
    EXPECT_EQ(r.hosts[0].failures[0].phase, c.phase) << c.message;
    EXPECT_EQ(r.hosts[0].failures[0].message, c.message);
  }
}

// A copy that died of the stop passed on to it has not failed; one that a
// signal from outside killed has, stop or not.
TEST(CollectRound, AStopMarksTheRoundAndIsNoFailure) {
  Child stopped = child(1, printed(1), SIGINT);
  stopped.sent = {SIGINT};
  Child killed = child(2, printed(1), SIGKILL);
  stop_signal = SIGINT;
  const Result r = collected({stopped, killed});
  stop_signal = 0;
  ASSERT_EQ(r.samples.size(), 2u);
  ASSERT_EQ(r.rounds.size(), 2u);
  EXPECT_TRUE(r.rounds[0].stopped && r.rounds[1].stopped);
  ASSERT_EQ(r.hosts[0].failures.size(), 1u);
  EXPECT_EQ(r.hosts[0].failures[0].copy, 2);
}

TEST(CollectRound, ASuspendedRoundKeepsNoRate) {
  Result r = collected({child(1, printed(2), 0)}, true);
  EXPECT_TRUE(r.samples.empty());
  ASSERT_EQ(r.rounds.size(), 2u);
  EXPECT_TRUE(r.rounds[0].stopped);
  EXPECT_EQ(r.rounds[0].contributed, 0);
  EXPECT_TRUE(r.hosts[0].failures.empty());
  // Said once per round, and kept with its host.
  const std::vector<std::string> notes = suspension_notes(&r);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].rfind("filerate-4096 run 1 in /d on h rank 0: ", 0), 0u)
      << notes[0];
  EXPECT_EQ(r.hosts[0].warnings, notes);
}

TEST(AddRound, TheRoundsPartsGoToTheirHosts) {
  Result whole;
  whole.hosts.emplace_back().host = "a";
  whole.hosts.emplace_back().host = "b";
  Result round =
      collected({child(1, printed(2), 0), child(2, printed(1), kExited1)});
  round.hosts[0].host = "b";
  add_round(&whole, std::move(round));
  EXPECT_EQ(whole.samples.size(), 3u);
  EXPECT_EQ(whole.rounds.size(), 2u);
  EXPECT_TRUE(whole.hosts[0].failures.empty());
  EXPECT_EQ(whole.hosts[1].failures.size(), 1u);
}

}  // namespace
}  // namespace filerate
