// How often the verdicts of filerate compare and filerate run are wrong, on
// planted rates whose truth is known: the false alarms of the regression
// gate over five phases of equal rates, with and without Holm's
// correction, and how often the paired and the unpaired test find a true
// slowdown of interleaved runs while the machine drifts, and how often
// A/A phases of two sittings differ.
//
// usage: filerate-verdicts [--jobs N] [--seed S] [--threads T] [--smoke]
//
// A/A: each job plants 5 phases of 10 runs against 10, every rate drawn
// from one normal distribution (CV 5 %, whole KB/s), and judges them as
// --fail-if-slower 0 does: a phase fails when it is slower (the estimate
// below 1) with an adjusted one-sided p below 0.05.  With N jobs the
// figure's standard error is sqrt(f (1 - f) / N), about 0.0015 for 20,000.
// A/B: each job plants one phase of interleaved runs (A B, B A, ...), B 2 %
// slower, CV 1 % per rate, the machine's speed rising linearly by 5 % from
// the first round to the last (or not at all), and counts the jobs whose
// test finds B significantly slower (two-sided p < 0.05, b below a).
// Sittings: each job plants one phase of 10 runs against 10, CV 1 %, as
// two sittings (a reboot, another day), the level of each off by a normal
// amount of SD 0.5 % (the effect of a sitting), and counts the phases
// found significant (two-sided p < 0.05): the p covers the noise within
// one sitting only.
// The figures depend on the seed alone, not on the threads.

#include <CLI/CLI.hpp>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <random>
#include <thread>
#include <vector>

#include "paired.h"
#include "significance.h"

namespace {

using filerate::Change;
using filerate::kAlpha;
using filerate::Verdict;

constexpr int kPhases = 5;
constexpr std::size_t kRuns = 10;
constexpr double kMean = 100000;  // KB/s

// The random numbers of one job: the seed and the job's number, so that
// no job depends on which thread ran it or on the others.
std::mt19937_64 job_random(std::uint64_t seed, std::uint64_t kind,
                           std::uint64_t job) {
  std::seed_seq seq{seed, kind, job};
  return std::mt19937_64(seq);
}

// Runs job(i) for i below jobs over the threads.
template <class Job>
void over_threads(std::size_t jobs, unsigned threads, const Job& job) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; t++)
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < jobs; i = next++) job(i);
    });
  for (std::thread& t : pool) t.join();
}

struct Alarms {
  bool holm = false, one_sided = false, two_sided = false;
};

Alarms aa_job(std::mt19937_64* random) {
  std::normal_distribution<double> rate(kMean, kMean * 0.05);
  std::vector<Change> phases;
  for (int p = 0; p < kPhases; p++) {
    std::vector<double> a(kRuns), b(kRuns);
    for (double& x : a) x = std::round(rate(*random));
    for (double& x : b) x = std::round(rate(*random));
    phases.push_back(filerate::compare_rates(a, b));
  }
  std::vector<double> p_slower;
  p_slower.reserve(phases.size());
  for (const Change& c : phases) p_slower.push_back(c.test.p_slower);
  const std::vector<double> adjusted = filerate::holm(p_slower);
  Alarms alarms;
  for (std::size_t i = 0; i < phases.size(); i++) {
    const Change& c = phases[i];
    const bool below = c.shift.ratio < 1;
    alarms.holm = alarms.holm || (below && adjusted[i] < kAlpha);
    alarms.one_sided = alarms.one_sided || (below && c.test.p_slower < kAlpha);
    // The gate as it was: any phase significant by the two-sided test.
    alarms.two_sided =
        alarms.two_sided || (below && c.verdict == Verdict::slower);
  }
  return alarms;
}

bool sitting_job(std::mt19937_64* random) {
  std::normal_distribution<double> noise(1, 0.01), level(1, 0.005);
  std::vector<double> a(kRuns), b(kRuns);
  const double at_a = level(*random), at_b = level(*random);
  for (double& x : a) x = std::round(kMean * at_a * noise(*random));
  for (double& x : b) x = std::round(kMean * at_b * noise(*random));
  const Verdict v = filerate::compare_rates(a, b).verdict;
  return v == Verdict::slower || v == Verdict::faster;
}

struct Found {
  bool paired = false, unpaired = false;
};

Found ab_job(std::mt19937_64* random, std::size_t runs, double drift) {
  std::normal_distribution<double> noise(1, 0.01);
  std::vector<double> a(runs), b(runs);
  const auto rounds = static_cast<double>(2 * runs - 1);
  for (std::size_t i = 0; i < runs; i++) {
    // Run i is rounds 2i and 2i + 1: A first in the even runs.
    const auto first = static_cast<double>(2 * i);
    const double at_a = i % 2 ? first + 1 : first,
                 at_b = i % 2 ? first : first + 1;
    a[i] = std::round(kMean * (1 + drift * at_a / rounds) * noise(*random));
    b[i] =
        std::round(kMean * 0.98 * (1 + drift * at_b / rounds) * noise(*random));
  }
  return {filerate::compare_paired(a, b).verdict == Verdict::slower,
          filerate::compare_rates(a, b).verdict == Verdict::slower};
}

// Whether each job hit, as 0 or 1: a vector of bool would share bytes
// between the threads.
using Hits = std::vector<std::uint8_t>;

std::uint8_t hit(bool yes) { return yes ? 1 : 0; }

double fraction(const Hits& hits) {
  double sum = 0;
  for (const std::uint8_t h : hits) sum += h;
  return sum / static_cast<double>(hits.size());
}

int bench(int argc, char** argv) {
  CLI::App app{"False alarms and detection of filerate's verdicts"};
  std::size_t jobs = 20000;
  std::uint64_t seed = 19;
  unsigned threads = std::max(1U, std::thread::hardware_concurrency());
  bool smoke = false;
  app.add_option("--jobs", jobs, "Planted jobs of each kind")
      ->check(CLI::Range(std::size_t{1}, std::size_t{100000000}));
  app.add_option("--seed", seed, "Seed of the random rates");
  app.add_option("--threads", threads, "Threads to use")
      ->check(CLI::Range(1U, 1024U));
  app.add_flag("--smoke", smoke, "200 jobs of each kind, to see that it runs");
  CLI11_PARSE(app, argc, argv);
  if (smoke) jobs = 200;

  Hits holm(jobs), one_sided(jobs), two_sided(jobs);
  over_threads(jobs, threads, [&](std::size_t i) {
    std::mt19937_64 random = job_random(seed, 0, i);
    const Alarms a = aa_job(&random);
    holm[i] = hit(a.holm);
    one_sided[i] = hit(a.one_sided);
    two_sided[i] = hit(a.two_sided);
  });
  const double f = fraction(holm);
  std::printf("seed %llu, %zu jobs of each kind\n\n",
              static_cast<unsigned long long>(seed), jobs);
  std::printf(
      "A/A: %d phases, %zu against %zu runs, CV 5 %%: jobs in which "
      "--fail-if-slower 0 fails\n",
      kPhases, kRuns, kRuns);
  std::printf("  one-sided p, Holm-corrected: %.4f (standard error %.4f)\n", f,
              std::sqrt(f * (1 - f) / static_cast<double>(jobs)));
  std::printf("  one-sided p, uncorrected:    %.4f\n", fraction(one_sided));
  std::printf("  two-sided p, uncorrected:    %.4f\n\n", fraction(two_sided));

  std::printf(
      "A/B: B 2 %% slower, CV 1 %%, interleaved runs: jobs in which B is found "
      "slower (p < %.2f)\n",
      kAlpha);
  std::printf("  runs  drift  paired  unpaired\n");
  std::uint64_t kind = 1;
  for (const std::size_t runs : {std::size_t{7}, std::size_t{10}})
    for (const double drift : {0.05, 0.0}) {
      Hits paired(jobs), unpaired(jobs);
      over_threads(jobs, threads, [&](std::size_t i) {
        std::mt19937_64 random = job_random(seed, kind, i);
        const Found found = ab_job(&random, runs, drift);
        paired[i] = hit(found.paired);
        unpaired[i] = hit(found.unpaired);
      });
      kind++;
      std::printf("  %4zu  %5s  %6.3f  %8.3f\n", runs,
                  drift > 0 ? "+5 %" : "none", fraction(paired),
                  fraction(unpaired));
    }

  Hits across(jobs);
  over_threads(jobs, threads, [&](std::size_t i) {
    std::mt19937_64 random = job_random(seed, kind, i);
    across[i] = hit(sitting_job(&random));
  });
  std::printf(
      "\nA/A across two sittings: %zu against %zu runs, CV 1 %%, each "
      "sitting's level off by SD 0.5 %%: phases found significant (p < "
      "%.2f)\n  %.3f\n",
      kRuns, kRuns, kAlpha, fraction(across));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "filerate-verdicts: %s\n", e.what());
    return 1;
  }
}
