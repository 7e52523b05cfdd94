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
#include <pmix.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "runner.h"
#include "status.h"
#include "text.h"
#include "windows.h"

namespace filerate {

namespace {

// Exchanges per rank for its clock offset: the shortest of them is kept.
constexpr int kPings = 8;

// The tags of a rank's word, after a stop, that its children are gone and
// its directories removed, and of rank 0's answer that all may go; how
// long rank 0 waits for the slowest rank.  Once one rank has died,
// mpirun stops the others, with SIGKILL odls_base_sigkill_timeout
// seconds after SIGTERM; so does Slurm after its KillWait.
constexpr int kCleaned = 1 << 14;
constexpr int kReported = kCleaned + 1;
constexpr double kCleanupWait = 30;
// The tags of a rank's word to rank 0 that a signal stopped it, and of
// rank 0's word to every other rank that the job stops: each carries the
// rank that was stopped and its signal.  Rank 0 alone tells the others,
// so that a job of N ranks that all get the signal sends 2N words, not N².
constexpr int kStopped = kCleaned + 2;
constexpr int kStop = kCleaned + 3;

// The team, once made, whose stops every wait looks for: see
// Team::look_for_stops.
Team* looking = nullptr;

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
    if (looking) looking->look_for_stops();
    if (stop_signal) return false;
    if (stamp_now().mono - begun.mono > 1e-3) {
      const timespec pause{0, 100000};
      nanosleep(&pause, nullptr);
    }
  }
}

class MpiTeam final : public Team {
 public:
  MpiTeam() : who_(identity()) {
    MPI_Comm_rank(MPI_COMM_WORLD, &who_.rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size_);
    who_.rank_from = "MPI";
    who_.ranks = size_;
    offsets_.resize(static_cast<size_t>(size_));
    // Posted before the first wait, matched by the word of any rank (at
    // rank 0) or of rank 0 (elsewhere), whenever it comes.
    MPI_Irecv(heard_, 2, MPI_INT, leader() ? MPI_ANY_SOURCE : 0,
              leader() ? kStopped : kStop, MPI_COMM_WORLD, &hearing_);
    looking = this;
    measure_clocks();
  }

  const Identity& who() const override { return who_; }
  int size() const override { return size_; }
  bool leader() const override { return who_.rank == 0; }

  void gather_hosts(Result* result) override {
    std::vector<std::vector<std::uint8_t>> all;
    if (!gather_bytes(part_bytes(*result), &all) || all.empty()) return;
    Result hosts;
    add_parts(all, offsets_, &hosts);
    result->hosts = std::move(hosts.hosts);
    for (size_t i = 0; i < result->hosts.size(); i++)
      result->hosts[i].clock = offsets_[i];
  }

  bool all_agree(bool ok) override {
    if (stop_signal) return false;
    agree_mine_ = ok ? 1 : 0;
    MPI_Request request;
    MPI_Iallreduce(&agree_mine_, &agree_all_, 1, MPI_INT, MPI_MIN,
                   MPI_COMM_WORLD, &request);
    return wait_for(&request) && agree_all_ == 1 && !stop_signal;
  }

  int worst_status(int status) override {
    if (stop_signal) return -1;
    agree_mine_ = status;
    MPI_Request request;
    MPI_Iallreduce(&agree_mine_, &agree_all_, 1, MPI_INT, MPI_MAX,
                   MPI_COMM_WORLD, &request);
    return wait_for(&request) && !stop_signal ? agree_all_ : -1;
  }

  int sharing(std::uint64_t key) override {
    key_ = key;
    keys_.assign(static_cast<size_t>(size_), 0);
    MPI_Request request;
    MPI_Iallgather(&key_, 1, MPI_UINT64_T, keys_.data(), 1, MPI_UINT64_T,
                   MPI_COMM_WORLD, &request);
    if (!wait_for(&request)) return 1;
    return static_cast<int>(std::count(keys_.begin(), keys_.end(), key));
  }

  bool gather_round(Result* round) override;
  void look_for_stops() override;
  void part_after_stop() override;

 private:
  void tell_stop(int rank, int sig);

  void measure_clocks();
  bool gather_bytes(std::vector<std::uint8_t> mine,
                    std::vector<std::vector<std::uint8_t>>* all);

  Identity who_;
  int size_ = 1;
  std::vector<ClockOffset> offsets_;  // at rank 0: each rank's to rank 0
  // The buffers of the calls.
  int agree_mine_ = 0, agree_all_ = 0, length_ = 0;
  std::vector<int> words_;
  std::uint64_t key_ = 0;
  std::vector<std::uint64_t> keys_;
  double ping_ = 0, pong_ = 0;
  std::vector<int> lengths_, displacements_;
  std::vector<std::uint8_t> sent_, received_;
  // The words of a stop: the one awaited, and those sent.
  int heard_[2] = {0, 0}, told_[2] = {0, 0};
  MPI_Request hearing_ = MPI_REQUEST_NULL;
  std::vector<MPI_Request> telling_;
  bool said_ = false;  // this rank's stop is told
};

// Rank 0 tells every other rank, another rank tells rank 0.  The words
// are small and sent eagerly; a peer that is gone never takes its word,
// so the sends are never waited for.
void MpiTeam::tell_stop(int rank, int sig) {
  said_ = true;
  told_[0] = rank;
  told_[1] = sig;
  if (!leader()) {
    telling_.resize(1);
    MPI_Isend(told_, 2, MPI_INT, 0, kStopped, MPI_COMM_WORLD, &telling_[0]);
    return;
  }
  telling_.resize(static_cast<size_t>(size_));
  for (int peer = 1; peer < size_; peer++)
    if (peer != rank)
      MPI_Isend(told_, 2, MPI_INT, peer, kStop, MPI_COMM_WORLD,
                &telling_[static_cast<size_t>(peer)]);
}

void MpiTeam::look_for_stops() {
  if (said_) return;
  if (stop_signal && !stop_by_peer) {
    tell_stop(who_.rank, stop_signal);
    return;
  }
  int done = 0;
  MPI_Test(&hearing_, &done, MPI_STATUS_IGNORE);
  if (!done || heard_[1] <= 0 || heard_[1] >= NSIG) return;
  stop_for_peer(heard_[1], heard_[0]);
  // At rank 0 the word goes on to the others; elsewhere it came from it.
  if (leader())
    tell_stop(heard_[0], heard_[1]);
  else
    said_ = true;
}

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

// Point-to-point words, not a collective call: a rank stopped in the
// middle of one (a gather, say) may still have it open, and collective
// calls must come in the same order on every rank.  A gone peer never
// answers, hence the bounds.
void MpiTeam::part_after_stop() {
  look_for_stops();  // a stop of this rank's own, told before it waits
  const size_t peers = static_cast<size_t>(size_ - 1);
  words_.assign(peers + 1, 0);
  std::vector<MPI_Request> requests(leader() ? peers : 2);
  if (leader()) {
    for (int peer = 1; peer < size_; peer++)
      MPI_Irecv(&words_[static_cast<size_t>(peer)], 1, MPI_INT, peer, kCleaned,
                MPI_COMM_WORLD, &requests[static_cast<size_t>(peer - 1)]);
    (void)wait_at_most(&requests, kCleanupWait);
    for (int peer = 1; peer < size_; peer++)
      MPI_Isend(&words_[0], 1, MPI_INT, peer, kReported, MPI_COMM_WORLD,
                &requests[static_cast<size_t>(peer - 1)]);
    (void)wait_at_most(&requests, 1);
    return;
  }
  MPI_Isend(&words_[0], 1, MPI_INT, 0, kCleaned, MPI_COMM_WORLD, &requests[0]);
  MPI_Irecv(&words_[1], 1, MPI_INT, 0, kReported, MPI_COMM_WORLD, &requests[1]);
  (void)wait_at_most(&requests, kCleanupWait + 10);
}

bool MpiTeam::gather_round(Result* round) {
  std::vector<std::vector<std::uint8_t>> all;
  if (!gather_bytes(part_bytes(*round), &all)) return false;
  if (leader()) {
    add_parts(all, offsets_, round);
    return true;
  }
  const nlohmann::json settings = round->settings;
  *round = Result{};
  round->settings = settings;
  return true;
}

// The buffers of the calls before the team is made; a stop ends the
// process without waiting for them, so they outlive it.
std::vector<int> start_in, start_out;
std::vector<char> settings_text;

// values combined elementwise over every rank by op; false after a stop.
bool reduce_all(std::vector<int>* values, MPI_Op op) {
  start_in = *values;
  start_out.assign(values->size(), 0);
  MPI_Request request;
  MPI_Iallreduce(start_in.data(), start_out.data(),
                 static_cast<int>(start_in.size()), MPI_INT, op, MPI_COMM_WORLD,
                 &request);
  if (!wait_for(&request)) return false;
  *values = start_out;
  return true;
}

// Rank 0's settings at every rank; false after a stop.
bool rank0_settings(const SharedSettings& mine, SharedSettings* theirs) {
  const std::string text = nlohmann::json(mine).dump();
  std::vector<int> length{static_cast<int>(text.size())};
  if (!reduce_all(&length, MPI_MAX)) return false;  // rank 0's is as long
  settings_text.assign(static_cast<size_t>(length[0]), ' ');
  std::copy(text.begin(), text.end(), settings_text.begin());
  MPI_Request request;
  MPI_Ibcast(settings_text.data(), length[0], MPI_CHAR, 0, MPI_COMM_WORLD,
             &request);
  if (!wait_for(&request)) return false;
  *theirs = nlohmann::json::parse(settings_text.begin(), settings_text.end())
                .get<SharedSettings>();
  return true;
}

// "rank R (host H)", and how many others share its lot.
std::string rank_and_host(int rank) {
  return "rank " + std::to_string(rank) + " (host " + identity().host + ")";
}
std::string and_others(int count, const char* what) {
  if (count <= 1) return "";
  return " (" + std::to_string(count - 1) +
         (count == 2 ? " other rank " + std::string(what) + "s"
                     : " other ranks " + std::string(what)) +
         " too)";
}

// Which rank differs first from rank 0's settings, and in what.
int settings_differ(int rank, int size, const SharedSettings& mine) {
  SharedSettings theirs;
  if (!rank0_settings(mine, &theirs)) return -1;
  std::string differs;
  for (size_t i = 0; i < mine.size() && differs.empty(); i++)
    if (i >= theirs.size() || theirs[i] != mine[i])
      differs = mine[i].first + " " + mine[i].second + ", not rank 0's " +
                (i < theirs.size() ? theirs[i].second : "");
  const int differing = differs.empty() ? 0 : 1;
  std::vector<int> first{differing ? -rank : -size};
  std::vector<int> count{differing};
  if (!reduce_all(&first, MPI_MAX) || !reduce_all(&count, MPI_SUM)) return -1;
  if (count[0] == 0) return kSucceeded;
  if (-first[0] == rank)
    std::fprintf(stderr,
                 "filerate: %s: %s: every rank needs the same settings%s\n",
                 rank_and_host(rank).c_str(), printable(differs).c_str(),
                 and_others(count[0], "differ").c_str());
  return kUsage;
}

}  // namespace

int mpi_agree_on_start(int status, const std::string& out,
                       const std::string& err, const SharedSettings& settings) {
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  // 0 goes on, 1 is done (help, version: kSucceeded), 2 and up refuse
  // with status - 1.
  const int code = status < 0 ? 0 : status == kSucceeded ? 1 : status + 1;
  const bool refused = code >= 2;
  std::vector<int> all{code, -code, refused ? -rank : -size, refused ? 1 : 0};
  if (!reduce_all(&all, MPI_MAX)) return end_of_run(kFailed);
  const int highest = all[0], lowest = -all[1], first = -all[2];
  if (highest >= 2) {
    std::vector<int> count{refused ? 1 : 0};
    if (!reduce_all(&count, MPI_SUM)) return end_of_run(kFailed);
    if (rank == first && lowest >= 2)  // all refuse: the same words, likely
      std::fputs(err.c_str(), stderr);
    else if (rank == first && !err.empty())
      std::fprintf(stderr, "filerate: %s: %s%s\n", rank_and_host(rank).c_str(),
                   message_of(err.substr(0, err.find('\n'))).c_str(),
                   and_others(count[0], "refuse").c_str());
    return highest - 1;
  }
  if (highest == 1 && lowest == 1) {
    if (rank == 0) std::fputs(out.c_str(), stdout);
    return kSucceeded;
  }
  if (highest == 1) {
    if (rank == 0)
      std::fputs(
          "filerate: some ranks were asked for help or the version, "
          "others to run: every rank needs the same command line\n",
          stderr);
    return kUsage;
  }
  const int differ = settings_differ(rank, size, settings);
  return differ < 0 ? end_of_run(kFailed) : differ > 0 ? kUsage : -1;
}

Team& mpi_team() {
  // Never destroyed: see above.
  static auto* const team = new MpiTeam();
  return *team;
}

void wait_for_every_rank_to_start() {
  // Open MPI 4.1's TCP transport crashes a rank (a null handler for the
  // message's tag) that receives a peer's first message while it is still
  // inside MPI_Init, waiting for the launcher's word that every rank has
  // arrived: under load that word reaches some ranks long after others,
  // which are out and sending.  So a fence of the launcher's own, through
  // PMIx, which Open MPI has already joined and which carries nothing over
  // MPI's transport, holds every rank's first message until all are out.
  // PMIx_Init joins the client that Open MPI started, the same library
  // (Debian's Open MPI runs on the system's PMIx); where it fails (an
  // Open MPI with a PMIx of its own), the ranks go on unfenced, as before.
  pmix_proc_t me;
  if (PMIx_Init(&me, nullptr, 0) != PMIX_SUCCESS) return;
  (void)PMIx_Fence(nullptr, 0, nullptr, 0);
  (void)PMIx_Finalize(nullptr, 0);
}

void finish_mpi() {
  // A stopped rank may have left a call unfinished, and its peers may be
  // gone: MPI_Finalize could wait for ever.
  if (!stop_signal) MPI_Finalize();
}

}  // namespace filerate
