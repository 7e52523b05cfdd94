// The processes that run one benchmark together, and the steps they take
// together around each round: this process alone for filerate, every rank
// of an MPI job for filerate-mpi.  The round loop is the same for both.
#ifndef FILERATE_CLI_TEAM_H_
#define FILERATE_CLI_TEAM_H_

#include <nlohmann/json.hpp>
#include <vector>

#include "env.h"
#include "result.h"
#include "runner.h"

namespace filerate {

class Team {
 public:
  virtual ~Team() = default;

  // This process's host and rank, and how many take part.
  virtual const Identity& who() const = 0;
  virtual int size() const = 0;
  // True in the one process that prints and writes the result.
  virtual bool leader() const = 0;

  // Every member's host (its settings, environment and warnings), at the
  // leader in rank order, with its clock's offset to the leader's; the
  // result holds this process's host alone when called.
  virtual void gather_hosts(Result* result) = 0;

  // Waits until every member has come here, then says whether all go on:
  // false when any member said no, or a stop signal came meanwhile.  The
  // children of a round are started right after it, so that every
  // member's round starts at once.
  virtual bool all_agree(bool ok) = 0;

  // Moves a round (this process's host with the round's failures, its
  // samples and rounds) of every member to the leader, the windows on the
  // leader's clock; elsewhere it is emptied.  A stop signal ends the wait,
  // with what has arrived.
  virtual void gather_round(Result* round) = 0;

  // The last step of every member after a stop signal: the leader says
  // that its report is written, and the others wait for that a while, so
  // that a launcher which ends the whole job as soon as one member has
  // ended lets the leader finish.
  virtual void part_after_stop() = 0;
};

// This process alone.
class LocalTeam final : public Team {
 public:
  LocalTeam() : who_(identity()) {}
  const Identity& who() const override { return who_; }
  int size() const override { return 1; }
  bool leader() const override { return true; }
  void gather_hosts(Result*) override {}
  bool all_agree(bool ok) override { return ok && !stop_signal; }
  void gather_round(Result*) override {}
  void part_after_stop() override {}

 private:
  Identity who_;
};

// The ranks of the MPI job this process belongs to, after MPI_Init, with
// the clock offsets of all ranks to rank 0 estimated at the first call;
// defined only in filerate-mpi.  finish_mpi ends MPI where no stop signal
// came.
Team& mpi_team();
void finish_mpi();

}  // namespace filerate

#endif  // FILERATE_CLI_TEAM_H_
