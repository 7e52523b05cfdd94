// Whether two sets of rates differ: the two-sided Mann-Whitney U test and
// the Hodges-Lehmann change of the median as a ratio, with its
// distribution-free 95 % interval.
#ifndef FILERATE_CLI_SIGNIFICANCE_H_
#define FILERATE_CLI_SIGNIFICANCE_H_

#include <cstddef>
#include <vector>

namespace filerate {

// A change is significant when its p-value is below this.
inline constexpr double kAlpha = 0.05;

// The test uses the exact permutation distribution of the rank sum (over
// the mid-ranks, so ties are exact too) when the smaller side has at most
// kExactSmaller values and both together at most kExactTotal; otherwise
// the normal approximation, with the tie correction of the variance and a
// continuity correction of 0.5.
inline constexpr std::size_t kExactSmaller = 20;
inline constexpr std::size_t kExactTotal = 400;

struct RankTest {
  double u = 0;           // pairs in which b is the larger, a tie as half
  double p = 1;           // two-sided
  double smallest_p = 1;  // the smallest p that these sample sizes allow
  bool exact = false;     // exact distribution, else normal approximation
};

// Tests a against b.  With an empty side there is nothing to test: p and
// smallest_p are 1.
RankTest rank_test(const std::vector<double>& a, const std::vector<double>& b);

// The change from a to b as a ratio b/a: exp of the Hodges-Lehmann shift of
// the logarithms (the median of log b_j - log a_i over all pairs), and the
// interval of Moses: the order statistics of those differences that the
// quantiles of U give for 95 %, from U's exact distribution without ties
// or its normal approximation, by the rule of rank_test.  low and high are
// NaN when the sizes allow no 95 % interval (3 against 3 reaches only
// 90 %), and all three are NaN when a side is empty or a rate is not
// positive.
struct Shift {
  double ratio = 1;
  double low = 1, high = 1;
  double level = 0;  // the confidence that the interval really has
};
Shift log_shift(const std::vector<double>& a, const std::vector<double>& b);

// What a comparison concludes.
enum class Verdict {
  faster,   // significant, b above a
  slower,   // significant, b below a
  same,     // no significant change: "~"
  too_few,  // these sample sizes cannot reach kAlpha
};

struct Change {
  RankTest test;
  Shift shift;
  Verdict verdict = Verdict::too_few;
};
Change compare_rates(const std::vector<double>& a,
                     const std::vector<double>& b);

namespace detail {

// counts[s]: how many of the k-element subsets of scores sum to s.
std::vector<double> subset_sums(const std::vector<int>& scores, std::size_t k);

// The k-th smallest (from 1) of b_j - a_i over all pairs; a and b sorted.
double pair_difference(const std::vector<double>& a,
                       const std::vector<double>& b, std::size_t k);

// The standard normal distribution function.
double normal_cdf(double x);

}  // namespace detail

}  // namespace filerate

#endif  // FILERATE_CLI_SIGNIFICANCE_H_
