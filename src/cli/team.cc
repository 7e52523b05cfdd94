// The ranks of an MPI job as a team: the clock offsets to rank 0, the
// barrier before each round, and the gathering of records and samples at
// rank 0.  Every wait is a non-blocking call tested in a loop that also
// looks at the stop flag, so that no rank stays in MPI after a stop
// signal; a stopped rank ends without MPI_Finalize, and the launcher then
// stops the others.  A call left unfinished by a stop may still write into
// its buffers, so they belong to the team, which lives until the process
// ends.
#include "team.h"

#include <mpi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "windows.h"

namespace filerate {

namespace {

// Exchanges per rank for its clock offset: the shortest of them is kept.
constexpr int kPings = 8;

// The tag of rank 0's word, after a stop, that its report is written; and
// how long the others wait for it.  Open MPI's mpirun kills every rank
// as soon as one has ended after a stop, and at the latest a second after
// it passed the stop on; Slurm waits longer.
constexpr int kReported = 1 << 14;
constexpr double kReportWait = 10;

// Waits for requests until they complete (true) or `seconds` have passed,
// whatever the stop flag says.
bool wait_at_most(std::vector<MPI_Request>* requests, double seconds) {
  const Stamp begun = stamp_now();
  for (;;) {
    int done = 0;
    MPI_Testall(static_cast<int>(requests->size()), requests->data(), &done,
                MPI_STATUSES_IGNORE);
    if (done) return true;
    if (stamp_now().mono - begun.mono > seconds) return false;
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

// Waits for a request until it completes (true) or a stop signal comes
// (false).  It spins for a millisecond, for a prompt barrier and a short
// round trip, then looks every 100 microseconds.
bool wait_for(MPI_Request* request) {
  const Stamp begun = stamp_now();
  for (;;) {
    int done = 0;
    MPI_Test(request, &done, MPI_STATUS_IGNORE);
    if (done) return true;
    take_signals();  // they are held but here and where children are awaited
    if (stop_signal) return false;
    if (stamp_now().mono - begun.mono > 1e-3) {
      const timespec pause{0, 100000};
      nanosleep(&pause, nullptr);
    }
  }
}

// A member's part of a result, as the result's own JSON: the reader that
// takes it back checks it as it checks any result.
std::vector<std::uint8_t> bytes_of(const Result& part) {
  char* text = nullptr;
  size_t length = 0;
  std::FILE* f = open_memstream(&text, &length);
  if (!f) throw std::runtime_error("open_memstream failed");
  Sink sink(f);
  put_result(sink, part, {}, {});
  std::fclose(f);
  std::vector<std::uint8_t> bytes(text, text + length);
  std::free(text);
  return bytes;
}

Result result_of(std::vector<std::uint8_t>& bytes, int rank) {
  Result part;
  std::string why = "unreadable";
  std::FILE* f = fmemopen(bytes.data(), bytes.size(), "r");
  const bool read = f && read_result(f, &part, &why);
  if (f) std::fclose(f);
  if (!read)
    throw std::runtime_error("the part of rank " + std::to_string(rank) + ": " +
                             why);
  return part;
}

class MpiTeam final : public Team {
 public:
  MpiTeam() : who_(identity()) {
    MPI_Comm_rank(MPI_COMM_WORLD, &who_.rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size_);
    who_.rank_from = "MPI";
    who_.ranks = size_;
    offsets_.resize(static_cast<size_t>(size_));
    measure_clocks();
  }

  const Identity& who() const override { return who_; }
  int size() const override { return size_; }
  bool leader() const override { return who_.rank == 0; }

  void gather_hosts(Result* result) override {
    std::vector<std::vector<std::uint8_t>> all;
    if (!gather_bytes(bytes_of(*result), &all) || all.empty()) return;
    result->hosts.clear();
    for (size_t i = 0; i < all.size(); i++) {
      HostResult h = std::move(result_of(all[i], static_cast<int>(i)).hosts[0]);
      h.clock = offsets_[i];
      result->hosts.push_back(std::move(h));
    }
  }

  bool all_agree(bool ok) override {
    if (stop_signal) return false;
    agree_mine_ = ok ? 1 : 0;
    MPI_Request request;
    MPI_Iallreduce(&agree_mine_, &agree_all_, 1, MPI_INT, MPI_MIN,
                   MPI_COMM_WORLD, &request);
    return wait_for(&request) && agree_all_ == 1 && !stop_signal;
  }

  void gather_round(Result* round) override;

  void part_after_stop() override {
    std::vector<MPI_Request> requests(
        static_cast<size_t>(leader() ? size_ - 1 : 1));
    if (leader()) {
      for (int peer = 1; peer < size_; peer++)
        MPI_Isend(&word_, 1, MPI_INT, peer, kReported, MPI_COMM_WORLD,
                  &requests[static_cast<size_t>(peer - 1)]);
    } else {
      MPI_Irecv(&word_, 1, MPI_INT, 0, kReported, MPI_COMM_WORLD, &requests[0]);
    }
    (void)wait_at_most(&requests, kReportWait);  // gone peers never answer
  }

 private:
  void measure_clocks();
  bool gather_bytes(std::vector<std::uint8_t> mine,
                    std::vector<std::vector<std::uint8_t>>* all);

  Identity who_;
  int size_ = 1;
  std::vector<ClockOffset> offsets_;  // at rank 0: each rank's to rank 0
  // The buffers of the calls.
  int agree_mine_ = 0, agree_all_ = 0, word_ = 0, length_ = 0;
  double ping_ = 0, pong_ = 0;
  std::vector<int> lengths_, displacements_;
  std::vector<std::uint8_t> sent_, received_;
};

// Every rank's bytes, at rank 0 in rank order; false after a stop signal.
bool MpiTeam::gather_bytes(std::vector<std::uint8_t> mine,
                           std::vector<std::vector<std::uint8_t>>* all) {
  sent_ = std::move(mine);
  length_ = static_cast<int>(sent_.size());
  lengths_.assign(static_cast<size_t>(size_), 0);
  MPI_Request request;
  MPI_Igather(&length_, 1, MPI_INT, lengths_.data(), 1, MPI_INT, 0,
              MPI_COMM_WORLD, &request);
  if (!wait_for(&request)) return false;
  displacements_.assign(static_cast<size_t>(size_), 0);
  int total = 0;
  for (size_t i = 0; i < lengths_.size(); i++) {
    displacements_[i] = total;
    total += lengths_[i];
  }
  received_.assign(static_cast<size_t>(total), 0);
  MPI_Igatherv(sent_.data(), length_, MPI_BYTE, received_.data(),
               lengths_.data(), displacements_.data(), MPI_BYTE, 0,
               MPI_COMM_WORLD, &request);
  if (!wait_for(&request)) return false;
  all->clear();
  if (!leader()) return true;
  for (size_t i = 0; i < lengths_.size(); i++) {
    const auto from = received_.begin() + displacements_[i];
    all->emplace_back(from, from + lengths_[i]);
  }
  return true;
}

// Rank 0 exchanges kPings pings with each rank in turn; the others answer
// with their clock.  Only rank 0 learns the offsets: it applies them.
void MpiTeam::measure_clocks() {
  MPI_Request request;
  for (int peer = 1; peer < size_; peer++) {
    if (who_.rank != 0 && who_.rank != peer) continue;
    std::vector<PingPong> pings;
    for (int k = 0; k < kPings; k++) {
      if (who_.rank == peer) {
        MPI_Irecv(&ping_, 1, MPI_DOUBLE, 0, k, MPI_COMM_WORLD, &request);
        if (!wait_for(&request)) return;
        pong_ = stamp_now().real;
        MPI_Isend(&pong_, 1, MPI_DOUBLE, 0, k, MPI_COMM_WORLD, &request);
        if (!wait_for(&request)) return;
        continue;
      }
      PingPong p;
      ping_ = p.sent = stamp_now().real;
      MPI_Isend(&ping_, 1, MPI_DOUBLE, peer, k, MPI_COMM_WORLD, &request);
      if (!wait_for(&request)) return;
      MPI_Irecv(&pong_, 1, MPI_DOUBLE, peer, k, MPI_COMM_WORLD, &request);
      if (!wait_for(&request)) return;
      p.received = stamp_now().real;
      p.remote = pong_;
      pings.push_back(p);
    }
    if (const auto offset = clock_offset(pings))
      offsets_[static_cast<size_t>(peer)] = *offset;
  }
}

void MpiTeam::gather_round(Result* round) {
  std::vector<std::vector<std::uint8_t>> all;
  if (!gather_bytes(bytes_of(*round), &all)) return;
  const nlohmann::json settings = round->settings;
  *round = Result{};
  round->settings = settings;
  for (size_t i = 0; i < all.size(); i++) {
    Result part = result_of(all[i], static_cast<int>(i));
    const double offset = offsets_[i].offset;
    for (Sample& s : part.samples) {
      if (s.window)
        s.window = Window{s.window->start - offset, s.window->end - offset};
      round->samples.push_back(std::move(s));
    }
    std::move(part.rounds.begin(), part.rounds.end(),
              std::back_inserter(round->rounds));
    std::move(part.hosts.begin(), part.hosts.end(),
              std::back_inserter(round->hosts));
  }
}

}  // namespace

Team& mpi_team() {
  // Never destroyed: see above.
  static auto* const team = new MpiTeam();
  return *team;
}

void finish_mpi() {
  // A stopped rank may have left a call unfinished, and its peers may be
  // gone: MPI_Finalize could wait for ever.
  if (!stop_signal) MPI_Finalize();
}

}  // namespace filerate
