// The rank test and the shift of the medians against reference values.
#include "significance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace filerate {
namespace {

struct Case {
  std::string name;
  std::vector<double> a, b;
  double u, p;
  bool exact;
  double smallest_p;
  double ratio, low, high, level;  // low, high, level NaN: no 95 % interval
  Verdict verdict;
};

constexpr double kNone = NAN;

// Reference values:
// - u and p: SciPy 1.10 (Debian's python3-scipy), scipy.stats.mannwhitneyu
//   (b, a, alternative="two-sided") with method="exact" for the samples
//   without ties, method="asymptotic", use_continuity=True for the large
//   ones; for small samples with ties, the exact permutation distribution
//   of scipy.stats.permutation_test over mannwhitneyu's statistic
//   (permutation_type="independent", n_resamples=inf).
// - ratio, low and high without ties, small: exp of the estimate and the
//   interval of R 4.2 (Debian's r-base-core), wilcox.test(log(b), log(a),
//   conf.int=TRUE, exact=TRUE); the level 1 - 2 * pwilcox(q - 1, na, nb)
//   with q = qwilcox(0.025, na, nb).
// - with ties, small: the order statistics q and m + 1 - q of the sorted
//   differences log b_j - log a_i (NumPy), with R's qwilcox quantile q.
// - large: those order statistics with the normal quantile
//   q = ceil(na nb / 2 - z sqrt(na nb (na + nb + 1) / 12) - 0.5),
//   z = scipy.stats.norm.ppf(0.975), and the smallest p of
//   2 * norm.sf((na nb / 2 - 0.5) / sd).
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"3 against 3, apart: cannot reach 0.05",
       {100, 110, 120},
       {130, 140, 150},
       9,
       0.1,
       true,
       0.1,
       1.272727273,
       kNone,
       kNone,
       kNone,
       Verdict::too_few},
      {"5 against 5, apart",
       {101, 104, 99, 97, 103},
       {111, 115, 109, 120, 113},
       25,
       0.007936507937,
       true,
       2.0 / 252,
       1.121212121,
       1.067307692,
       1.188118812,
       0.9682539683,
       Verdict::faster},
      {"7 against 7, overlapping",
       {134500, 129833, 141166, 120500, 138666, 131000, 127333},
       {139000, 146500, 128166, 151333, 144833, 137500, 149166},
       41,
       0.03787878788,
       true,
       2.0 / 3432,
       1.076825279,
       1.002408665,
       1.153526971,
       0.9621212121,
       Verdict::faster},
      {"4 against 6, not significant",
       {1218000, 1324000, 972000, 1190000},
       {1338618, 1195486, 1737568, 1402000, 1290000, 1510000},
       21,
       0.06666666667,
       true,
       2.0 / 210,
       1.164530557,
       0.9815155993,
       1.460141176,
       0.9619047619,
       Verdict::same},
      {"1 against 1",
       {100},
       {120},
       1,
       1,
       true,
       1,
       1.2,
       kNone,
       kNone,
       kNone,
       Verdict::too_few},
      {"1 against 40",
       {100},
       [] {
         std::vector<double> v;
         for (int x = 101; x <= 140; x++) v.push_back(x);
         return v;
       }(),
       40,
       0.0487804878,
       true,
       2.0 / 41,
       1.204989627,
       1.01,
       1.4,
       0.9512195122,
       Verdict::faster},
      {"7 against 7, ties within and across",
       {134500, 134500, 129833, 141166, 138666, 131000, 131000},
       {139000, 134500, 131000, 151333, 144833, 139000, 149166},
       39,
       0.06643356643,
       true,
       2.0 / 3432,
       1.05667087,
       1,
       1.115533031,
       0.9621212121,
       Verdict::same},
      {"4 against 6, ties",
       {60000, 61000, 61000, 59000},
       {61000, 62000, 63000, 61000, 64000, 62000},
       22,
       0.05714285714,
       true,
       2.0 / 210,
       1.033060073,
       1,
       1.066666667,
       0.9619047619,
       Verdict::same},
      {"one side constant, in the middle of the other",
       {100, 100, 100, 100, 100},
       {90, 95, 100, 105, 110},
       12.5,
       1,
       true,
       2.0 / 252,
       1,
       0.9,
       1.1,
       0.9682539683,
       Verdict::same},
      {"one side constant, below the other",
       {100, 100, 100, 100, 100},
       {101, 102, 103, 104, 105},
       25,
       0.007936507937,
       true,
       2.0 / 252,
       1.03,
       1.01,
       1.05,
       0.9682539683,
       Verdict::faster},
      {"all values equal",
       {7, 7, 7, 7},
       {7, 7, 7, 7, 7},
       10,
       1,
       true,
       2.0 / 126,
       1,
       1,
       1,
       0.9682539683,
       Verdict::same},
      {"25 against 25: normal approximation",
       {1002, 1013, 987,  995,  1020, 1008, 979,  1016, 999,
        1004, 990,  1011, 985,  1027, 997,  1006, 1019, 983,
        1001, 1009, 993,  1014, 988,  1023, 1000},
       {1031, 1018, 1042, 1007, 1025, 1038, 1012, 1047, 1029,
        1021, 1036, 1003, 1044, 1015, 1033, 1026, 1049, 1010,
        1040, 1024, 1035, 1017, 1046, 1028, 1039},
       570,
       6.147258544e-07,
       false,
       1.415656225e-09,
       1.025948104,
       1.017857143,
       1.034170854,
       0.9521942047,
       Verdict::faster},
      {"22 against 24 with ties: normal approximation",
       {10, 11, 12, 12, 13, 13, 13, 14, 14, 15, 15,
        15, 16, 16, 17, 18, 18, 19, 20, 20, 21, 22},
       {12, 13, 14, 15, 15, 16, 16, 17, 17, 17, 18, 18,
        19, 19, 20, 20, 21, 21, 22, 23, 24, 25, 25, 26},
       384.5,
       0.008145301088,
       false,
       6.858286985e-09,
       1.214285714,
       1.0625,
       1.388888889,
       0.9509437835,
       Verdict::faster},
  };
  return all;
}

// Equal to the printed digits of the reference, or both NaN.
void expect_close(double got, double want, const std::string& what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
    return;
  }
  EXPECT_NEAR(got, want, 2e-9 * std::max(1.0, std::abs(want))) << what;
}

TEST(Significance, MatchesTheReferenceValues) {
  for (const Case& c : cases()) {
    const Change ch = compare_rates(c.a, c.b);
    expect_close(ch.test.u, c.u, c.name + ": U");
    expect_close(ch.test.p, c.p, c.name + ": p");
    EXPECT_EQ(ch.test.exact, c.exact) << c.name;
    expect_close(ch.test.smallest_p, c.smallest_p, c.name + ": smallest p");
    expect_close(ch.shift.ratio, c.ratio, c.name + ": ratio");
    expect_close(ch.shift.low, c.low, c.name + ": low");
    expect_close(ch.shift.high, c.high, c.name + ": high");
    if (!std::isnan(c.level))
      expect_close(ch.shift.level, c.level, c.name + ": level");
    EXPECT_EQ(ch.verdict, c.verdict) << c.name;
  }
}

TEST(Significance, IsSymmetricInItsSides) {
  for (const Case& c : cases()) {
    const Change there = compare_rates(c.a, c.b),
                 back = compare_rates(c.b, c.a);
    expect_close(back.test.p, there.test.p, c.name + ": p");
    expect_close(back.shift.ratio, 1 / there.shift.ratio, c.name + ": ratio");
    expect_close(back.shift.low, 1 / there.shift.high, c.name + ": low");
    EXPECT_EQ(back.verdict == Verdict::slower, there.verdict == Verdict::faster)
        << c.name;
  }
}

TEST(Significance, SmallestSizesThatCanReachFivePercent) {
  // 2 / C(na + nb, na) < 0.05 first at 4 against 4, 3 against 5, 2
  // against 8 and 1 against 40 (1 against 39 gives exactly 0.05).
  struct Sizes {
    std::size_t na, nb;
    bool can;
  } sizes[] = {{3, 3, false}, {3, 4, false}, {4, 4, true},   {3, 5, true},
               {2, 7, false}, {2, 8, true},  {1, 39, false}, {1, 40, true}};
  for (const Sizes& s : sizes) {
    const std::vector<double> a(s.na, 1.0), b(s.nb, 2.0);
    const Change c = compare_rates(a, b);
    EXPECT_EQ(c.verdict != Verdict::too_few, s.can) << s.na << " " << s.nb;
    EXPECT_EQ(c.verdict == Verdict::faster, s.can) << s.na << " " << s.nb;
  }
}

TEST(Significance, EmptySidesAndRatesOfNothing) {
  const Change none = compare_rates({}, {1, 2, 3});
  EXPECT_EQ(none.test.p, 1);
  EXPECT_EQ(none.verdict, Verdict::too_few);
  EXPECT_TRUE(std::isnan(none.shift.ratio));
  // A phase that moved nothing still has a rank, but no ratio.
  const Change zero = compare_rates({0, 1, 2, 3, 4}, {10, 11, 12, 13, 14});
  EXPECT_EQ(zero.verdict, Verdict::faster);
  EXPECT_TRUE(std::isnan(zero.shift.ratio));
  EXPECT_TRUE(std::isnan(zero.shift.low));
}

TEST(Significance, PairDifferenceIsTheOrderStatistic) {
  std::mt19937 random(7);
  for (int round = 0; round < 50; round++) {
    std::uniform_int_distribution<int> size(1, 60),
        value(0, round % 2 ? 8 : 1 << 30);
    std::vector<double> a(static_cast<std::size_t>(size(random))),
        b(static_cast<std::size_t>(size(random)));
    for (double& x : a) x = value(random) / 3.0;
    for (double& x : b) x = value(random) / 3.0;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::vector<double> all;
    for (const double x : a)
      for (const double y : b) all.push_back(y - x);
    std::sort(all.begin(), all.end());
    for (std::size_t k = 1; k <= all.size(); k += 1 + all.size() / 17)
      EXPECT_EQ(detail::pair_difference(a, b, k), all[k - 1])
          << "round " << round << " k " << k;
    EXPECT_EQ(detail::pair_difference(a, b, all.size()), all.back());
  }
}

TEST(Significance, SubsetSumsCountEverySubset) {
  // The subsets of two of {2, 3, 3, 6}: 5, 5, 8, 6, 9, 9.
  const std::vector<double> counts = detail::subset_sums({2, 3, 3, 6}, 2);
  const std::vector<double> want = {0, 0, 0, 0, 0, 2, 1, 0, 1, 2};
  EXPECT_EQ(counts, want);
  EXPECT_EQ(detail::subset_sums({1, 2, 3}, 0), std::vector<double>{1});
}

}  // namespace
}  // namespace filerate
