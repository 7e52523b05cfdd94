// The plan of a run, the stage of a program by its pauses and phases, and
// the progress line drawn from them.
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "program.h"
#include "signals.h"
#include "text.h"

namespace filerate {

namespace {

// One stretch of a program's planned time and the words the progress line shows during it. The
// steps follow one another without gaps, so a step's start is the sum of the seconds before it.
struct Step {
  std::int64_t seconds;
  std::string what;
};

// The steps of one run of the program with phases of s seconds: each
// phase and the pauses before it, as the programs take them.
std::vector<Step> plan_of(int block, int s) {
  // Two steps for each phase: both pauses merged into one settling step, then the phase itself.
  // The first pause is widened before the addition so that the sum is made in 64 bits.
  std::vector<Step> steps;
  for (int k = 0; k < phase_count(block); k++) {
    const Phase phase = phase_at(k);
    const Pauses pause = pauses_before(phase, s);
    steps.push_back({std::int64_t{pause.first} + pause.second,
                     std::string("settling for ") + phase_name(phase)});
    steps.push_back({s, std::string(phase_name(phase)) + " phase"});
  }
  return steps;
}

// Draws the progress line on standard error, fitted to the terminal's
// width as it is now.
void draw_progress(const Progress& p) {
  // The width is kept between draws and measured again only after a resize, or while it is still
  // 0.
  static int columns = 0;
  if (columns == 0 || resized) {
    // Cleared before the width is read: a resize that comes in between sets it again and is picked
    // up by the next draw.
    resized = 0;
    columns = terminal_columns(2);
  }
  std::fprintf(stderr, "\r\033[K%s",
               progress_line(p, static_cast<std::size_t>(columns)).c_str());
}

}  // namespace

std::string duration_text(double seconds) {
  // Rounded before the form is chosen, so 3599.6 becomes 3600 and reads "1:00:00", not "60:00". A
  // negative time, as when a round outlasts its plan, shows as 0:00.
  const auto s = static_cast<long long>(std::llround(std::max(0.0, seconds)));
  char text[48];
  if (s < 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  else if (s < 86400)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600,
                  s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%lldd %lldh", s / 86400, s / 3600 % 24);
  return text;
}

std::string progress_line(const Progress& p, std::size_t columns) {
  struct Part {
    std::string text;
    int weight;  // the lightest goes first when the line is too long
  };
  // Listed in the order shown; the weights alone decide what is dropped. Between equal weights
  // min_element takes the earlier, so the order of going is rate, time elapsed, stage, program,
  // directory, time left; the run count stays to the last.
  std::vector<Part> parts = {
      {"run " + std::to_string(p.run) + "/" + std::to_string(p.runs), 5},
      {"filerate-" + std::to_string(p.block) + " x" + std::to_string(p.copies),
       3},
      {p.where.empty() ? "" : "in " + printable(p.where), 3},
      {p.stage, 2},
      // The rate now goes first, before the time gone.
      {p.rate ? size_text(static_cast<std::uint64_t>(std::max(0.0, *p.rate))) +
                    "/s"
              : "",
       1},
      {duration_text(p.elapsed) + " elapsed", 1},
      {"about " + duration_text(p.left) + " left", 4}};
  const std::size_t width = columns > 1 ? columns - 1 : 0;
  for (;;) {
    std::string line;
    for (const Part& part : parts)
      if (!part.text.empty()) line += (line.empty() ? "" : "  ") + part.text;
    // Each pass drops one part, so the loop ends at the latest with the run count alone, which is
    // then cut to the width.
    if (display_width(line) <= width || parts.size() == 1)
      return std::string(first_columns(line, width));
    parts.erase(std::min_element(
        parts.begin(), parts.end(),
        [](const Part& a, const Part& b) { return a.weight < b.weight; }));
  }
}

int terminal_columns(int fd) {
  winsize w{};
  if (ioctl(fd, TIOCGWINSZ, &w) != 0) return 0;
  // 0 is kept for a failed query, so a terminal reporting no width must give something else.
  return w.ws_col > 0 ? w.ws_col : 80;  // a terminal that does not say
}

std::string plan_text(std::size_t programs, int runs, int copies,
                      std::int64_t planned_seconds, std::size_t directories,
                      std::size_t ranks, std::size_t hosts) {
  return counted(static_cast<long long>(programs), "program", "programs") +
         (directories > 1 ? " x " + counted(static_cast<long long>(directories),
                                            "directory", "directories")
                          : "") +
         " x " + counted(runs, "run", "runs") + " x " +
         counted(copies, "copy", "copies") +
         (ranks > 1 ? " on each of " +
                          counted(static_cast<long long>(ranks), "rank",
                                  "ranks") +
                          " (" +
                          counted(static_cast<long long>(hosts), "host",
                                  "hosts") +
                          ")"
                    : "") +
         ": about " +
         duration_text(static_cast<double>(planned_seconds)) +
         " (pauses included)";
}

// Copies and ranks do not lengthen the plan, only programs, runs and directories do: two programs
// of 38 s each, 3 runs and one directory give 76 * 3 = 228 s, shown as 3:48.
std::int64_t planned_run_seconds(const RunOptions& o) {
  std::int64_t planned = 0;
  for (int b : o.blocks) planned += planned_seconds(b, o.seconds);
  return planned * o.runs * static_cast<std::int64_t>(o.dirs.size());
}

std::string stage_at(int block, int s, double at) {
  for (const Step& step : plan_of(block, s)) {
    // What is left of the time falls step by step: with steps of 5 s and 10 s, 12 s leaves 7 s in
    // the second. A moment on a boundary belongs to the later step, and a step of no length is
    // passed over.
    if (at < static_cast<double>(step.seconds)) return step.what;
    at -= static_cast<double>(step.seconds);
  }
  return "finishing";
}

// Keeps a reference to the options, which must outlive the tracker; members is read only here.
// Elapsed time counts from this construction.
Tracker::Tracker(const RunOptions& o, bool leader, const Result& members)
    : o_(o),
      shown_(leader && !o.quiet && isatty(2)),
      planned_(planned_run_seconds(o)) {
  if (!leader || o.quiet || shown_ || stop_signal) return;
  // Ranks may share a host, so names are counted once: entries on a, a and b make 3 ranks on 2
  // hosts.
  std::set<std::string> hosts;
  for (const HostResult& h : members.hosts) hosts.insert(h.host);
  std::fprintf(stderr, "filerate: %s\n",
               plan_text(o.blocks.size(), o.runs, o.copies, planned_,
                         o.dirs.size(), members.hosts.size(), hosts.size())
                   .c_str());
}

void Tracker::begin_round(int run, int block, const std::string& dir) {
  // Everything the line is drawn from is set before tick, which measures the round from this
  // moment.
  round_start_ = Clock::now();
  run_ = run;
  block_ = block;
  dir_ = dir;
  tick();
}

void Tracker::tick(std::optional<double> rate) const {
  if (!shown_) return;
  const double in_round =
      std::chrono::duration<double>(Clock::now() - round_start_).count();
  // Time left is the plan less the finished rounds' planned time and this round's real time: 228
  // planned, 38 done and 10 s into the round leave 180, "3:00".
  draw_progress({run_, o_.runs, block_, o_.copies,
                 stage_at(block_, o_.seconds, in_round),
                 std::chrono::duration<double>(Clock::now() - start_).count(),
                 static_cast<double>(planned_ - done_) - in_round,
                 o_.dirs.size() > 1 ? dir_ : "", rate});
}

void Tracker::end_round() {
  // Adds the planned time, not the time taken, for the block that begin_round set, so call it once
  // for each round begun.
  done_ += planned_seconds(block_, o_.seconds);
  if (shown_) std::fprintf(stderr, "\r\033[K");
}

}  // namespace filerate
