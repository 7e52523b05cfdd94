// The signed-rank test of paired runs and its shift, against reference
// values and against the test itself at every step.
#include "paired.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace filerate {
namespace {

// Stands for a figure that cannot be given, such as an interval from too few pairs. NaN is unequal
// to itself, so it has to be tested with isnan, as expect_close does.
constexpr double kNone = NAN;
constexpr double kInf = std::numeric_limits<double>::infinity();

// One pair of samples and everything compare_paired should say of it. a[i] and b[i] belong
// together, and the ratios are b over a, so a ratio below 1 means that b is slower.
struct Case {
  std::string name;
  std::vector<double> a, b;
  // statistic is the sum of the ranks of the pairs in which b is faster. In "swapped rates tie in
  // size" the two ratios 7/8 share rank 1.5 and the other six share (3 + ... + 8) / 6 = 5.5; one
  // of those six is a rise, so the sum is 5.5. The smallest values are what the unequal pairs
  // could give at best: 6 unequal pairs of 9 give 2 / 64 = 0.03125 two-sided and 1 / 64 one-sided.
  double statistic, p, p_slower, smallest_p, smallest_p_slower;
  bool exact;
  double ratio, low;
  // An open end is not itself part of the interval. A low of 0 that is open means that there is no
  // lower bound, as with a zero rate in b.
  bool low_open;
  double high;
  bool high_open;
  // The coverage the interval reaches, which can exceed 0.95 because p moves in steps: six
  // distinct pairs give 1 - 2 / 64 = 0.96875. The small cases with ties claim just 0.95.
  double level;
  // too_few means that the number of pairs alone rules out a p below 0.05, as 5 pairs give 2 / 32
  // = 0.0625 at best. too_few_distinct means that there are pairs enough but too many are equal: 3
  // unequal ones of 8 give 2 / 8 = 0.25 at best.
  Verdict verdict;
};

// Reference values: tests/reference/significance_reference.py, which
// counts every sign of the nonzero log ratios with their mid-ranks over
// exact fractions (ranking |log(r_i / r)| through r_i^2 / r^2), and tests
// every step of the shift and a shift inside every stretch between steps.
// Where products of ratios coincide, as they do for quantised rates, sums
// of logs in floating point would miss the ties that the reference has.
const std::vector<Case>& cases() {
  // Built on the first call and then shared by the tests that walk through the cases, so they see
  // the same pairs.
  static const std::vector<Case> all = {
      {.name = "6 pairs apart: the least that can reach 0.05",
       .a = {100, 101, 102, 103, 104, 105},
       .b = {95, 94.5, 96, 97, 96.5, 98},
       .statistic = 0,
       .p = 0.03125,
       .p_slower = 0.015625,
       .smallest_p = 0.03125,
       .smallest_p_slower = 0.015625,
       .exact = true,
       .ratio = 0.9384059397,
       .low = 0.9278846154,
       .low_open = false,
       .high = 0.95,
       .high_open = false,
       .level = 0.96875,
       .verdict = Verdict::slower},
      {.name = "5 pairs cannot",
       .a = {100, 101, 102, 103, 104},
       .b = {95, 96, 97, 98, 99},
       .statistic = 0,
       .p = 0.0625,
       .p_slower = 0.03125,
       .smallest_p = 0.0625,
       .smallest_p_slower = 0.03125,
       .exact = true,
       .ratio = 0.9509755586,
       .low = kNone,
       .low_open = false,
       .high = kNone,
       .high_open = false,
       .level = kNone,
       .verdict = Verdict::too_few},
      {.name = "quantised, ties and equal rates kept by Pratt's rule",
       .a = {56000, 56000, 64000, 56000, 64000, 56000, 64000, 56000, 56000},
       .b = {48000, 56000, 56000, 48000, 56000, 48000, 64000, 48000, 56000},
       .statistic = 0,
       .p = 0.03125,
       .p_slower = 0.015625,
       .smallest_p = 0.03125,
       .smallest_p_slower = 0.015625,
       .exact = true,
       .ratio = 0.9258200998,
       .low = 0.8571428571,
       .low_open = false,
       .high = 0.9354143467,
       .high_open = false,
       .level = 0.95,
       .verdict = Verdict::slower},
      {.name = "swapped rates tie in size",
       .a = {56000, 48000, 56000, 56000, 64000, 56000, 64000, 56000},
       .b = {48000, 56000, 48000, 48000, 56000, 48000, 56000, 48000},
       .statistic = 5.5,
       .p = 0.078125,
       .p_slower = 0.0390625,
       .smallest_p = 0.0078125,
       .smallest_p_slower = 0.00390625,
       .exact = true,
       .ratio = 0.8660254038,
       .low = 0.8571428571,
       .low_open = false,
       .high = 1,
       .high_open = false,
       .level = 0.95,
       .verdict = Verdict::same},
      {.name = "8 pairs, 3 of them unequal: too few distinct",
       .a = {56000, 56000, 56000, 56000, 56000, 56000, 56000, 48000},
       .b = {56000, 56000, 48000, 56000, 48000, 56000, 56000, 40000},
       .statistic = 0,
       .p = 0.25,
       .p_slower = 0.125,
       .smallest_p = 0.25,
       .smallest_p_slower = 0.125,
       .exact = true,
       .ratio = 0.9258200998,
       .low = 0.8571428571,
       .low_open = false,
       .high = 1,
       .high_open = false,
       .level = 0.95,
       .verdict = Verdict::too_few_distinct},
      {.name = "quantised: equal products of ratios meet at the low end",
       .a = {56000, 48000, 64000, 56000, 56000, 64000, 56000, 48000, 56000,
             64000},
       .b = {64000, 40000, 56000, 56000, 48000, 48000, 56000, 64000, 48000,
             40000},
       .statistic = 12,
       .p = 0.1640625,
       .p_slower = 0.08203125,
       .smallest_p = 0.0078125,
       .smallest_p_slower = 0.00390625,
       .exact = true,
       .ratio = 0.9128709292,
       .low = 0.790569415,
       .low_open = false,
       .high = 1.069044968,
       .high_open = false,
       .level = 0.95,
       .verdict = Verdict::same},
      {.name = "a zero in b: the most negative log ratio, no lower bound",
       .a = {100, 101, 102, 103, 104, 105, 106, 107},
       .b = {98, 99, 0, 101, 102, 103, 104, 105},
       .statistic = 0,
       .p = 0.0078125,
       .p_slower = 0.00390625,
       .smallest_p = 0.0078125,
       .smallest_p_slower = 0.00390625,
       .exact = true,
       .ratio = 0.980578826,
       .low = 0,
       .low_open = true,
       .high = 0.9811303799,
       .high_open = true,
       .level = 0.9609375,
       .verdict = Verdict::slower},
      {.name = "a zero in a and in b: no bound at all",
       .a = {0, 101, 102, 103, 104, 105, 106, 107},
       .b = {98, 99, 0, 101, 102, 103, 104, 105},
       .statistic = 7.5,
       .p = 0.15625,
       .p_slower = 0.078125,
       .smallest_p = 0.0078125,
       .smallest_p_slower = 0.00390625,
       .exact = true,
       .ratio = 0.9808572614,
       .low = kNone,
       .low_open = false,
       .high = kNone,
       .high_open = false,
       .level = kNone,
       .verdict = Verdict::same},
      {.name = "60 pairs: normal approximation",
       .a =
           [] {
             // A fixed formula in place of random numbers keeps the reference values good. As 101
             // is prime, the 60 rates are all different, between 1000 and 1100 in scattered order:
             // i = 3 gives 1000 + 111 % 101 = 1010.
             std::vector<double> v;
             for (int i = 0; i < 60; i++) v.push_back(1000 + (i * 37) % 101);
             return v;
           }(),
       .b =
           [] {
             // Rates scattered by another multiplier and modulus, so that the ratios to a vary in
             // sign and size: i = 2 gives 990 + 106 % 97 - 2 = 997.
             std::vector<double> v;
             for (int i = 0; i < 60; i++)
               v.push_back(990 + (i * 53) % 97 - (i % 3));
             return v;
           }(),
       .statistic = 550,
       .p = 0.00737010142,
       .p_slower = 0.00368505071,
       .smallest_p = 1.713612624e-11,
       .smallest_p_slower = 8.56806312e-12,
       .exact = false,
       .ratio = 0.9852786071,
       .low = 0.977092474,
       .low_open = false,
       .high = 0.9962605556,
       .high_open = false,
       .level = 0.9502220526,
       .verdict = Verdict::slower},
  };
  return all;
}

void expect_close(double got, double want, const std::string& what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
    return;
  }
  // Zero and infinity are ends without a bound or exact sums, and must be met exactly. Infinity
  // comes up when the sides are swapped and a low of 0 turns into a high of 1 / 0.
  if (std::isinf(want) || want == 0) {
    EXPECT_EQ(got, want) << what;
    return;
  }
  // The allowance is absolute for values up to 1 and relative above: a statistic of 550 may be off
  // by 1.1e-6.
  EXPECT_NEAR(got, want, 2e-9 * std::max(1.0, std::abs(want))) << what;
}

TEST(Paired, MatchesTheReferenceValues) {
  for (const Case& c : cases()) {
    const Change ch = compare_paired(c.a, c.b);
    expect_close(ch.test.statistic, c.statistic, c.name + ": T+");
    expect_close(ch.test.p, c.p, c.name + ": p");
    expect_close(ch.test.p_slower, c.p_slower, c.name + ": p slower");
    expect_close(ch.test.smallest_p, c.smallest_p, c.name + ": smallest p");
    expect_close(ch.test.smallest_p_slower, c.smallest_p_slower,
                 c.name + ": smallest p slower");
    EXPECT_EQ(ch.test.exact, c.exact) << c.name;
    expect_close(ch.shift.ratio, c.ratio, c.name + ": ratio");
    expect_close(ch.shift.low, c.low, c.name + ": low");
    expect_close(ch.shift.high, c.high, c.name + ": high");
    // Without an interval both ends are NaN and the open flags say nothing, so they are not
    // compared.
    if (!std::isnan(c.low)) {
      EXPECT_EQ(ch.shift.low_open, c.low_open) << c.name;
      EXPECT_EQ(ch.shift.high_open, c.high_open) << c.name;
    }
    expect_close(ch.shift.level, c.level, c.name + ": level");
    EXPECT_EQ(ch.verdict, c.verdict) << c.name;
    // The interval holds the shifts that the test does not reject, and a shift of 1 is no change,
    // so p is below kAlpha just when 1 lies outside. This also asks that a shift without bounds
    // includes 1: with 5 pairs p is 0.0625 and nothing can be rejected.
    EXPECT_EQ(ch.test.p < kAlpha, !ch.shift.includes(1)) << c.name;
    // The pieces agree with the whole.
    expect_close(signed_rank_test(c.a, c.b).p, c.p, c.name + ": test alone");
    expect_close(paired_shift(c.a, c.b).ratio, c.ratio,
                 c.name + ": shift alone");
  }
}

TEST(Paired, IsSymmetricInItsSides) {
  for (const Case& c : cases()) {
    // Swapping the sides turns the sign of each log ratio and keeps its size. The two-sided p
    // therefore stays, the ratio becomes its reciprocal, and the low end becomes the reciprocal of
    // the high one.
    const Change there = compare_paired(c.a, c.b),
                 back = compare_paired(c.b, c.a);
    expect_close(back.test.p, there.test.p, c.name + ": p");
    expect_close(back.shift.ratio, 1 / there.shift.ratio, c.name + ": ratio");
    expect_close(back.shift.low, 1 / there.shift.high, c.name + ": low");
    expect_close(back.shift.high, 1 / there.shift.low, c.name + ": high");
    EXPECT_EQ(back.verdict == Verdict::slower, there.verdict == Verdict::faster)
        << c.name;
  }
}

// Pairs of ratios 2^k, with zeros: every product of two ratios is a power
// of two, and r_i^2 / r^2 exact at every step r^2, so that the test at a
// shift r can be run as is on pairs of ratio (r_i / r)^2, which rank and
// sign as r_i / r do.
TEST(Paired, TheIntervalIsTheSetOfShiftsTheTestAccepts) {
  std::mt19937 random(19);
  for (int round = 0; round < 300; round++) {
    // One round in ten draws 51 to 60 pairs to reach the normal approximation; the others stay at
    // 14 pairs or fewer.
    const bool normal = round % 10 == 9;
    std::uniform_int_distribution<std::size_t> size(normal ? 51 : 1,
                                                    normal ? 60 : 14);
    // With a spread of 1 the ratios are only 1/2, 1 and 2, so ties and equal rates are frequent; a
    // spread of 4 allows nine different ratios.
    const int spread = 1 + round % 4;
    std::uniform_int_distribution<int> exponent(-spread, spread),
        extreme(0, 40), rate(1, 3);
    const std::size_t n = size(random);
    std::vector<double> a(n), b(n);
    for (std::size_t i = 0; i < n; i++) {
      // One draw decides about both zeros, so a pair never has a zero on both sides, which would
      // leave it without a ratio. Zeros in b come in every third round, zeros in a in every
      // seventh, each with a chance of 1 in 41 per pair.
      const int e = extreme(random);
      a[i] = 1000.0 * rate(random);
      // ldexp only changes the exponent of a[i], so the ratio is exactly 2^k.
      b[i] = std::ldexp(a[i], exponent(random));
      if (round % 3 == 0 && e == 0) b[i] = 0;
      if (round % 7 == 0 && e == 1) a[i] = 0;
    }
    const Change c = compare_paired(a, b);
    const std::string what = "round " + std::to_string(round);
    EXPECT_EQ(c.test.p < kAlpha, !c.shift.includes(1)) << what;
    // Every step r^2 = 2^t and a shift between steps and beyond them.
    for (double t = -2 * spread - 1; t <= 2 * spread + 1; t += 0.5) {
      std::vector<double> unit(n, 1), squared(n);
      for (std::size_t i = 0; i < n; i++) {
        const double ratio = a[i] == b[i] ? 1 : b[i] / a[i];
        // A ratio of 4 at t = 1, where r is the square root of 2, gives 16 / 2 = 8 = (4 / r)^2. At
        // a half t, rises and falls cannot tie in size, so rounding in exp2 does not change the
        // ranks.
        squared[i] = ratio * ratio / std::exp2(t);
        // Dividing by a zero rate gives infinity. The pair 0 and 1 has the same infinite ratio
        // with both rates finite.
        if (a[i] == 0 && b[i] != 0) unit[i] = 0, squared[i] = 1;  // +inf
      }
      // Acceptance by the test run directly at the shift must agree with the interval at every t,
      // ends included, which checks the open flags as well.
      EXPECT_EQ(signed_rank_test(unit, squared).p >= kAlpha,
                c.shift.includes(std::sqrt(std::exp2(t))))
          << what << " shift 2^" << t / 2;
    }
  }
}

TEST(Paired, CoversTheTrueRatioAtLeastAtItsLevel) {
  std::mt19937 random(5);
  for (const bool quantised : {true, false}) {
    // The quantised rates take four values, 80000 to 104000 in steps of 8000, so ties are common;
    // the fine ones have 30001 values and seldom tie.
    std::uniform_int_distribution<int> passes(10, 13), fine(100000, 130000);
    auto rate = [&] {
      return quantised ? 8000.0 * passes(random) : 1.0 * fine(random);
    };
    // Both sides are drawn from the same rates and b is then scaled, so the log ratios are
    // symmetric about log r and 0.96 is the true shift.
    const double r = 0.96;
    const int trials = 4000;
    int covered = 0;
    double level = 1;
    for (int i = 0; i < trials; i++) {
      std::vector<double> a(8), b(8);
      for (double& x : a) x = rate();
      for (double& y : b) y = r * rate();
      const Shift s = paired_shift(a, b);
      covered += s.includes(r);
      // The level can differ from trial to trial with the ties, so the coverage is held against
      // the least level that any trial claimed.
      if (!std::isnan(s.level)) level = std::min(level, s.level);
    }
    // With 4000 trials the standard error of a coverage of 0.95 is sqrt(0.95 * 0.05 / 4000) =
    // 0.0034, so 0.014 leaves room for about four of them.
    EXPECT_GE(covered / static_cast<double>(trials), level - 0.014)
        << (quantised ? "quantised" : "without ties") << ", level " << level;
  }
}

TEST(Paired, SwappedRatesAndEqualProductsTie) {
  // 48 / 56 and 56 / 48 are one size apart from 1; so are, from 6 / 7,
  // 36 / 49 (= 6 / 7 x 6 / 7) and 1 (= 6 / 7 x 7 / 6).
  const Change swapped = compare_paired({56, 48, 56, 48, 56, 48, 56},
                                        {48, 56, 48, 56, 48, 56, 48});
  EXPECT_EQ(swapped.test.statistic, 12);  // 3 of 7 tied at rank 4, 4 x 4
  // With every rank 4, the sum can only be a multiple of 4, and 12 and 16 lie nearest to the
  // middle, 14. The two tails from there cover every sign pattern, so p is 1.
  EXPECT_EQ(swapped.test.p, 1);
  // Six ratios make 21 products, counting each with itself: 6 are 36/49, 9 are 1 and 6 are 49/36.
  // The 11th in order, the median, is 1, and so is its root.
  const Shift at_seven = paired_shift({7000, 7000, 7000, 6000, 6000, 6000},
                                      {6000, 6000, 6000, 7000, 7000, 7000});
  EXPECT_EQ(at_seven.ratio, 1);
}

TEST(Paired, SidesOfDifferentSizesOrRatesThatAreNone) {
  for (const auto& [a, b] :
       {std::pair<std::vector<double>, std::vector<double>>{{1, 2}, {1}},
        {{1, -2}, {1, 2}},
        {{1, NAN}, {1, 2}},
        {{}, {}}}) {
    // Unequal sizes, a negative rate, NaN and no pairs at all are answered with a result that
    // claims nothing, p 1 and no ratio, not with an exception.
    const Change none = compare_paired(a, b);
    EXPECT_EQ(none.test.p, 1);
    EXPECT_EQ(none.verdict, Verdict::too_few);
    EXPECT_TRUE(std::isnan(none.shift.ratio));
  }
}

TEST(Paired, EveryRunEqualIsTooFewDistinct) {
  const std::vector<double> a(10, 56000);
  // Ten pairs would be enough, but none is unequal, so no sign pattern can give less than 1. At
  // any other shift all ten log ratios have one sign and p is 2 / 1024, so the interval shrinks to
  // 1 alone.
  const Change c = compare_paired(a, a);
  EXPECT_EQ(c.verdict, Verdict::too_few_distinct);
  EXPECT_EQ(c.test.p, 1);
  EXPECT_EQ(c.test.smallest_p, 1);
  EXPECT_EQ(c.shift.ratio, 1);
  EXPECT_EQ(c.shift.low, 1);
  EXPECT_EQ(c.shift.high, 1);
}

TEST(Paired, WalshProductIsTheOrderStatistic) {
  std::mt19937 random(7);
  for (int round = 0; round < 50; round++) {
    // Odd rounds draw from 1 to 8, which makes many products equal; even rounds draw up to 2^30,
    // where they hardly ever are.
    std::uniform_int_distribution<int> size(1, 60),
        value(1, round % 2 ? 8 : 1 << 30);
    std::vector<std::pair<double, double>> pairs(
        static_cast<std::size_t>(size(random)));
    for (auto& [x, y] : pairs) x = value(random) / 3.0, y = value(random) / 3.0;
    // walsh_product is given its pairs in rising order of b / a, so they are sorted together
    // before being split into a and b.
    std::sort(pairs.begin(), pairs.end(), [](const auto& p, const auto& q) {
      return p.second / p.first < q.second / q.first;
    });
    std::vector<double> a, b, all;
    for (const auto& [x, y] : pairs) a.push_back(x), b.push_back(y);
    // The slow way to the same answer: every product of two ratios with i <= j, which is n * (n +
    // 1) / 2 of them, 1830 for 60 pairs. Each is rounded to double once, after the division, so
    // the results can be compared for equality.
    for (std::size_t i = 0; i < a.size(); i++)
      for (std::size_t j = i; j < a.size(); j++)
        all.push_back(
            static_cast<double>(static_cast<long double>(b[i]) * b[j] /
                                (static_cast<long double>(a[i]) * a[j])));
    std::sort(all.begin(), all.end());
    // k counts from 1. The step keeps the check to at most 17 values of k, and as it can jump over
    // the last one, the largest product is asked for separately below.
    for (std::size_t k = 1; k <= all.size(); k += 1 + all.size() / 17)
      EXPECT_EQ(detail::walsh_product(a, b, k), all[k - 1])
          << "round " << round << " k " << k;
    EXPECT_EQ(detail::walsh_product(a, b, all.size()), all.back());
  }
}

TEST(Paired, SignSumsCountEverySubset) {
  // The subsets of {2, 3, 3}: 0, 2, 3, 3, 5, 5, 6, 8.
  const std::vector<double> want = {1, 0, 1, 2, 0, 2, 1, 0, 1};
  EXPECT_EQ(detail::sign_sums({2, 3, 3}), want);
  // No ranks still leave one subset, the empty one, with sum 0.
  EXPECT_EQ(detail::sign_sums({}), std::vector<double>{1});
}

// The least p of n pairs is 2 / 2^n two-sided and 1 / 2^n one-sided, and it has to be below alpha,
// not equal to it. No number of pairs gets below 0, and the answer then is 0.
TEST(Paired, LeastPairsToReachAThreshold) {
  struct Want {
    double alpha;
    Sided sided;
    std::size_t pairs;
  } wants[] = {
      {kAlpha, Sided::two, 6},       // 2 / 64 = 0.031; 5 gives 0.0625
      {kAlpha, Sided::one, 5},       // 1 / 32
      {kAlpha / 5, Sided::one, 7},   // 1 / 128 = 0.0078; 6 gives 0.0156
      {kAlpha / 10, Sided::one, 8},  // 1 / 256
      {0.0625, Sided::two, 6},       // 5 gives exactly 0.0625
      {0, Sided::two, 0},
  };
  for (const Want& w : wants)
    EXPECT_EQ(min_pairs_for(w.alpha, w.sided), w.pairs) << w.alpha;
}

}  // namespace
}  // namespace filerate
