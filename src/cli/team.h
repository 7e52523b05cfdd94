// The processes that run one benchmark together, and the steps they take
// together around each round: this process alone for filerate, every rank
// of an MPI job for filerate-mpi.  The round loop is the same for both.
#ifndef FILERATE_CLI_TEAM_H_
#define FILERATE_CLI_TEAM_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "env.h"
#include "result.h"
#include "signals.h"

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

  // How many members (this one among them) gave the same key: those on
  // one host, or writing to one file system, whose needs add up.  1 after
  // a stop signal.
  virtual int sharing(std::uint64_t key) = 0;

  // The highest of every member's exit status, so that all exit alike
  // when one refuses to start; -1 when a stop signal came meanwhile.
  virtual int worst_status(int status) = 0;

  // Moves a round (this process's host with the round's failures, its
  // samples and rounds) of every member to the leader, the windows on the
  // leader's clock; elsewhere it is emptied.  False when a stop signal
  // ended the wait: the round is then incomplete and not to be counted.
  virtual bool gather_round(Result* round) = 0;

  // Learns whether another member stopped (stop_for_peer then stops this
  // one with its signal), and tells the others once this one stopped of
  // its own; called while this process waits, for its children too, so
  // that a job ends at once when one member stops.
  virtual void look_for_stops() = 0;

  // The last step of every member after a stop signal: each tells the
  // leader that its children are gone and its directories removed, and
  // the leader, once it has heard from all (or waited long enough) and
  // written its report, tells the others to go.  A launcher ends the
  // whole job as soon as one member has died, so none may end before the
  // slowest has cleaned up.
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
  int worst_status(int status) override { return stop_signal ? -1 : status; }
  int sharing(std::uint64_t) override { return 1; }
  bool gather_round(Result*) override { return true; }
  void look_for_stops() override {}
  void part_after_stop() override {}

 private:
  Identity who_;
};

// A member's part of a round (or of the hosts), as the bytes that go to
// the leader: the result's own JSON, which the leader reads back as
// strictly as any result.
std::vector<std::uint8_t> part_bytes(const Result& part);

// The round at the leader, made of every member's part in rank order
// (each emptied as it is read), the windows moved onto the leader's clock
// by each member's offset; round's settings are kept.  Throws, naming the
// rank, when a part cannot be read.
void add_parts(std::vector<std::vector<std::uint8_t>>& parts,
               const std::vector<ClockOffset>& offsets, Result* round);

// The ranks of the MPI job this process belongs to, after MPI_Init, with
// the clock offsets of all ranks to rank 0 estimated at the first call;
// defined only in filerate-mpi.  finish_mpi ends MPI where no stop signal
// came.
Team& mpi_team();
void finish_mpi();

// Right after MPI_Init, returns once every rank of the job is out of it,
// having sent no MPI message: see team.cc.
void wait_for_every_rank_to_start();

// What every rank must be given alike: each setting's name, as the
// command line gives it, and its value.
using SharedSettings = std::vector<std::pair<std::string, std::string>>;

// Before the team is made, whether the ranks of the MPI job go on: each
// rank's status after reading its command line (-1 to go on, else its
// exit status, with what it would say on standard output and error) and
// the settings it read.  Every rank learns the same answer: -1 to go on,
// else the exit status of all.  The first rank that refuses, or whose
// settings differ from rank 0's, says why, naming itself; the others say
// nothing, so that a job of many ranks gives one message.
int mpi_agree_on_start(int status, const std::string& out,
                       const std::string& err, const SharedSettings& settings);

}  // namespace filerate

#endif  // FILERATE_CLI_TEAM_H_
