// Rank 0's part of a large filerate-mpi run, on one machine: the parts of
// every round of N ranks are made up (one host each, its samples and
// rounds, as a rank sends them), and rank 0's own code takes them as it
// does from MPI: the parts read back into the round, the round added, the
// result written after it, and at the end the table and the outputs.
// Prints the seconds of each step and the result's size; asserts nothing.
//
// usage: filerate-rank0 [--ranks N] [--runs R] [--dir DIR]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "env.h"
#include "output.h"
#include "rounds.h"
#include "run.h"
#include "team.h"

namespace filerate {
namespace {

double now() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The leader of a job of `size` ranks, whose parts come from elsewhere.
class MadeUpTeam final : public Team {
 public:
  explicit MadeUpTeam(int size) : who_(identity()), size_(size) {}
  const Identity& who() const override { return who_; }
  int size() const override { return size_; }
  bool leader() const override { return true; }
  void gather_hosts(Result*) override {}
  bool all_agree(bool ok) override { return ok; }
  int sharing(std::uint64_t) override { return 1; }
  int worst_status(int status) override { return status; }
  bool gather_round(Result*) override { return true; }
  void look_for_stops() override {}
  void part_after_stop() override {}

 private:
  Identity who_;
  int size_;
};

// A rank's part of one round: its host as run_round makes it, one copy's
// samples with their windows, and the round's entries.
Result part_of(const HostResult& host, const std::string& program,
               const std::vector<std::string>& phases, int run, int rank,
               const std::string& dir) {
  Result part;
  HostResult& h = part.hosts.emplace_back();
  h.host = host.host;
  h.rank = host.rank;
  h.settings = host.settings;
  h.asked = host.asked;
  h.environment = nlohmann::json::object();
  double start = 1767225600.0 + run * 100 + rank * 1e-4;
  for (size_t k = 0; k < phases.size(); k++) {
    Sample s{h.host, h.rank, program, phases[k], run, 1,
             3000000.0 + rank % 977, dir};
    s.window = Window{start, start + 10};
    start += 14;
    part.samples.push_back(s);
    part.rounds.push_back(
        {h.host, h.rank, program, phases[k], run, 1, 1, dir, false});
  }
  return part;
}

int bench(int argc, char** argv) {
  int ranks = 1000, runs = 3;
  std::string dir = "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    const long n = std::strtol(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--ranks")) ranks = static_cast<int>(n);
    if (!std::strcmp(argv[i], "--runs")) runs = static_cast<int>(n);
    if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
  }
  RunOptions o;
  o.runs = runs;
  o.seconds = 10;
  o.dirs = {"/scratch"};
  o.out.json = dir + "/filerate-rank0-" + std::to_string(getpid()) + ".json";
  MadeUpTeam team(ranks);
  OutputFiles outputs;
  if (!outputs.open(o.out, team.who())) return 1;

  // The hosts as gather_hosts leaves them at rank 0: each with a real
  // environment (this machine's), its rank and its own scratch path.
  Result result;
  const nlohmann::json env =
      environment(dir, {{"filerate-256", "1.0.0"}, {"filerate-4096", "1.0.0"}},
                  {"filerate-mpi", "run", "/scratch"});
  Settings asked{o.seconds, o.runs, o.copies, {}, o.dirs};
  for (int b : o.blocks) asked.programs.push_back("filerate-" + std::to_string(b));
  result.hosts.reserve(static_cast<size_t>(ranks));
  for (int r = 0; r < ranks; r++) {
    HostResult& h = result.hosts.emplace_back();
    h.host = "node" + std::to_string(r / 2);
    h.rank = r;
    h.asked = asked;
    h.settings = result.settings = settings_json(asked);
    h.environment = env;
    h.environment["rank"] = r;
  }

  double gathered = 0, written = 0, made = 0;
  size_t bytes = 0;
  int rounds = 0;
  ResultSoFar so_far(outputs, o);
  for (int run = 1; run <= runs; run++)
    for (int block : o.blocks) {
      const std::string program = "filerate-" + std::to_string(block);
      std::vector<std::string> phases;
      phases.reserve(static_cast<size_t>(phase_count(block)));
      for (int k = 0; k < phase_count(block); k++)
        phases.emplace_back(phase_name(phase_at(k)));
      double t = now();
      std::vector<std::vector<std::uint8_t>> parts;
      parts.reserve(static_cast<size_t>(ranks));
      for (int r = 0; r < ranks; r++) {
        parts.push_back(part_bytes(part_of(result.hosts[static_cast<size_t>(r)],
                                           program, phases, run, r, "/scratch")));
        bytes += parts.back().size();
      }
      made += now() - t;
      t = now();
      Result round;
      round.settings = result.settings;
      add_parts(parts, std::vector<ClockOffset>(static_cast<size_t>(ranks)),
                &round);
      add_round(&result, std::move(round));
      gathered += now() - t;
      t = now();
      so_far(result);
      written += now() - t;
      rounds++;
    }
  // What a write after the last round would cost: each round's write
  // costs at most this, and the writes are skipped between rounds that
  // come quicker than ten times it (as they do here).
  double whole = now();
  ResultSoFar last(outputs, o);
  last(result);
  whole = now() - whole;
  // The table goes nowhere: its lines are not what is timed.
  std::fflush(stdout);
  const int saved = dup(1);
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  const double t = now();
  const int status = finish_run(o, team, result, outputs, true, 2);
  const double ended = now() - t;
  std::fflush(stdout);
  (void)dup2(saved, 1);
  close(saved);
  std::FILE* f = std::fopen(o.out.json.c_str(), "r");
  long size = 0;
  if (f && std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (f) std::fclose(f);
  (void)unlink(o.out.json.c_str());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::fprintf(stderr,
               "%d ranks, %d rounds (%d runs x 2 programs), one copy each:\n"
               "  ranks' parts made (on the ranks, not rank 0): %.2f s, "
               "%.1f MB\n"
               "  rank 0 reads the parts into the rounds:        %.2f s in all, "
               "%.2f s the last round\n"
               "  rank 0 writes the result after the rounds:    %.2f s in all "
               "(one write of the whole result: %.2f s)\n"
               "  rank 0's end (analysis, JSON, table):         %.2f s, "
               "result %.1f MB, exit %d\n"
               "  peak resident set: %.0f MiB\n",
               ranks, rounds, runs, made, static_cast<double>(bytes) / 1e6,
               gathered, gathered / rounds, written, whole, ended,
               static_cast<double>(size) / 1e6, status,
               static_cast<double>(usage.ru_maxrss) / 1024);
  return 0;
}

}  // namespace
}  // namespace filerate

int main(int argc, char** argv) {
  try {
    return filerate::bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "filerate-rank0: %s\n", e.what());
    return 1;
  }
}
