// filerate-mpi: filerate run on every rank of an MPI job at once, started
// by mpirun or srun.  Each round starts on all ranks together, and rank 0
// prints the table and writes the one result of all ranks.  This file
// reads the command line and hands it to the run with the MPI team.
#include <mpi.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "options.h"
#include "run.h"
#include "runner.h"
#include "signals.h"
#include "status.h"
#include "team.h"
#include "text.h"

namespace filerate {
namespace {

// What changes the rounds themselves: ranks that differ in it would wait
// for each other at different rounds, or count apart what is one.  The
// DIRs are counted, not named: each rank may name its own paths
// (/scratch/$(hostname)), and its Nth DIR is every rank's Nth.  So does
// what rank 0 makes of all ranks' rounds: the readings that its time
// series and stalls are of, and the gate that sets every rank's status.
SharedSettings shared_settings(const RunOptions& o) {
  std::string programs;
  for (int b : o.blocks)
    programs += (programs.empty() ? "" : ",") + std::to_string(b);
  char gate[32] = "none";
  if (o.fail_if_slower >= 0)
    std::snprintf(gate, sizeof gate, "%g", o.fail_if_slower);
  return {{"--seconds", std::to_string(o.seconds)},
          {"--runs", std::to_string(o.runs)},
          {"--copies", std::to_string(o.copies)},
          {"--programs", programs},
          {"DIR count", std::to_string(o.dirs.size())},
          {"--interval", std::to_string(o.interval)},
          {"--fail-if-slower", gate}};
}

int mpi_main(int argc, char** argv) {
  CLI::App app{
      "filerate run on every rank of an MPI job, each round started on "
      "all ranks at once, with one result at rank 0."};
  app.name("filerate-mpi");
  app.set_version_flag("-V,--version", "filerate-mpi " FILERATE_VERSION);
  app.require_subcommand(1, 1);
  RunCommandLine run;
  add_run_command(
      &app, "run the programs on every rank and summarize their rates", &run);
  // What a rank would say is held until the ranks have agreed, so that
  // one of them says it.
  std::ostringstream out, err;
  int status = read_command_line(&app, argc, argv, out, err);
  if (status < 0 && !finish_run_options(&run, err)) status = kUsage;
  status = mpi_agree_on_start(status, out.str(), err.str(),
                              shared_settings(run.options));
  if (status >= 0) return status;
  return run_command(run.options, std::vector<std::string>(argv, argv + argc),
                     mpi_team());
}

}  // namespace
}  // namespace filerate

int main(int argc, char** argv) {
  filerate::open_standard_descriptors();
  filerate::ignore_file_size_signal();
  // Before MPI starts its threads, which then hold the stop signals too:
  // they come to this thread alone, where it waits.  And from the start,
  // since once one rank has ended the launcher stops the others with
  // SIGTERM, which must not cut short their own ending.
  filerate::stop_on_signals();
  MPI_Init(&argc, &argv);
  filerate::wait_for_every_rank_to_start();
  int status = filerate::kFailed;
  try {
    status = filerate::mpi_main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "filerate-mpi: %s\n",
                 filerate::printable(e.what()).c_str());
    MPI_Abort(MPI_COMM_WORLD, 1);
  }
  // A stopped rank leaves MPI unfinished, its threads still running (see
  // finish_mpi): it ends as every stopped run does, dying of the signal,
  // and runs no exit handler or destructor beside those threads.  A
  // refusal that a stop cut short in the ranks' agreement comes here.
  if (filerate::stop_signal) filerate::end_of_run(status);
  filerate::finish_mpi();
  return status;
}
