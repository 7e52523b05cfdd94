// Whether two sets of rates differ: the Mann-Whitney U test, the
// Hodges-Lehmann change as a ratio with the interval that inverts the same
// test, and what a table and a regression gate need around them.
#ifndef FILERATE_CLI_SIGNIFICANCE_H_
#define FILERATE_CLI_SIGNIFICANCE_H_

#include <cstddef>
#include <functional>
#include <string>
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

// What a rank test of b against a found.  The smallest p-values are those
// of the most extreme arrangement of these very values (the pooled rates
// with their ties, or for paired runs the sizes of the log ratios), so that
// rates quantised into a few distinct values show that no outcome of the
// test could have been significant.
struct RankTest {
  // U of b (the pairs in which b is the larger, a tie as half), or for
  // paired runs T+ (the sum of the ranks of the positive log ratios).
  double statistic = 0;
  double p = 1;                  // two-sided
  double p_slower = 1;           // one-sided: the alternative that b is slower
  double smallest_p = 1;         // two-sided
  double smallest_p_slower = 1;  // one-sided
  bool exact = false;  // exact distribution, else normal approximation
};

// Tests a against b.  With an empty side there is nothing to test: every p
// is 1.
RankTest rank_test(const std::vector<double>& a, const std::vector<double>& b);

// The change from a to b as a ratio, with the set of ratios r for which
// the same test of a against b / r does not reject at kAlpha.  That set is
// exactly as significant as the test: it leaves out 1 if and only if p <
// kAlpha, ties included.  With ties its ends are often ratios that the
// test itself rejects (then low_open or high_open), since at such a ratio
// values of a and b / r coincide and the test weighs them as ties; with
// rates of only a few distinct values the estimate can be such an end.
struct Shift {
  double ratio = 1;  // the estimate of b / a, 0 or +inf where zeros decide
  double low = 1, high = 1;
  bool low_open = false, high_open = false;  // the end itself is left out
  // A lower bound of the confidence: exact for rates without ties (96.8 %
  // for 5 against 5), else 1 - kAlpha, since with ties the confidence
  // depends on how the values fall at the true ratio.
  double level = 0;
  // The test rejects every ratio: rates of a few distinct values in many
  // runs can differ by more than a change of scale, so that b / r is
  // unlike a for every r.  low and high are then NaN.
  bool empty = false;
  // Whether r is in the interval; an interval of NaN that is not empty
  // leaves out nothing.
  bool includes(double r) const;
};

// The estimate is the median of the ratios b_j / a_i over all pairs (the
// geometric mean of the middle two when their number is even, so that it
// is exp of the median of log b_j - log a_i).  A zero in b gives ratios of
// 0, a zero in a ratios of +inf, and a pair of zeros no ratio at all (it
// ties at every ratio, so it weighs on neither side); the estimate is NaN
// only when every pair is one of zeros.  The interval is unbounded below
// at 0 or above at +inf where zeros keep the test from rejecting however
// far b is scaled; when the test cannot reject any ratio at all, low and
// high are NaN, and when it rejects every finite ratio because one side
// is all zero both are the estimate, 0 or +inf.  Everything is NaN when a
// side is empty or a rate is negative or not finite.
Shift ratio_shift(const std::vector<double>& a, const std::vector<double>& b);

// What a comparison concludes.
enum class Verdict {
  faster,            // significant, b above a
  slower,            // significant, b below a
  same,              // no significant change: "~"
  too_few,           // these sample sizes cannot reach kAlpha
  too_few_distinct,  // the sizes could, but not with these ties
};

struct Change {
  RankTest test;
  Shift shift;
  Verdict verdict = Verdict::too_few;
};
Change compare_rates(const std::vector<double>& a,
                     const std::vector<double>& b);

// Holm's step-down adjustment of p-values, in the order given: the i-th
// smallest of m becomes the largest of (m - j + 1) p_(j) over j <= i, at
// most 1.  Rejecting where the adjusted p is below kAlpha keeps the chance
// of any false rejection among them at most kAlpha, however the tests
// depend on each other (the phases of one run do).
std::vector<double> holm(const std::vector<double>& p);

enum class Sided { two, one };

// The threshold that a one-sided p of a regression gate over m tests must
// reach for the first of Holm's steps to reject it: kAlpha / m.  A test
// that cannot reach it is rejected only when others are rejected first,
// so that alone it cannot be judged.
inline double gate_alpha(std::size_t m) {
  return m == 0 ? kAlpha : kAlpha / static_cast<double>(m);
}

// The least n for which n runs against n distinct others can give p <
// alpha, by the test's own distribution (exact up to 20 against 20):
// 4 for kAlpha two-sided, 5 for kAlpha / 5 one-sided.  Ties can only
// raise it.  0 when alpha is not positive.
std::size_t min_runs_for(double alpha, Sided sided);

// p as printed: "<0.001", else three decimals, and near kAlpha as many
// more (up to six, then cut rather than rounded) as it takes that the
// figure does not fall on kAlpha or on its other side: 0.0499, 0.0501,
// and 0.050 only for p = 0.05; "-" for NaN.
std::string p_text(double p);

namespace detail {

// counts[s]: how many of the k-element subsets of scores sum to s.
std::vector<double> subset_sums(const std::vector<int>& scores, std::size_t k);

// The k-th smallest (from 1) of b_j / a_i over all pairs; a and b sorted
// and positive.
double pair_ratio(const std::vector<double>& a, const std::vector<double>& b,
                  std::size_t k);

// The k-th smallest (from 1) of a set of doubles between lo and hi, given
// how many are at most t and those in (t, u]; it narrows the range until
// at most `few` lie in it and sorts those.
double kth_smallest(
    double lo, double hi, std::size_t k, std::size_t few,
    const std::function<std::size_t(double)>& at_most,
    const std::function<std::vector<double>(double, double)>& between);

// The standard normal distribution function.
double normal_cdf(double x);

// Where a shift t lies against a step value v of a statistic: at v, or in
// the open stretch just below or just above it.
enum class Side { below, at, above };

// A test as a function of a shift t of the data, for inverting it: its
// statistic does not increase with t and changes only at step values.
struct Steps {
  std::size_t count = 0;                          // with multiplicity
  std::function<double(std::size_t)> value;       // the k-th, from 1
  std::function<std::vector<double>()> distinct;  // all, sorted, once each
  std::function<double(double, Side)> statistic;
  std::function<bool(double, Side)> accepts;  // p >= kAlpha
  double middle = 0;    // the statistic's mean between steps
  double anywhere = 0;  // a shift to try when there is no step
  double none = 0;      // the shift of no change
};

// The set {t : accepts(t)}.  It starts from the stretches where the
// statistic crosses its middle and looks at O(log count) steps either
// side, as for a set that is an interval (as it was in every case the
// tests and the reference enumerate, ties and zeros included); should no
// stretch there be accepted, or the shift of no change fall on the wrong
// side of the ends found, it looks at every step and takes the hull of
// what is accepted.
struct Bounds {
  double low = 0, high = 0;
  bool low_open = false, high_open = false;
  bool unbounded_low = false, unbounded_high = false;
  bool empty = false;  // no shift is accepted
  // Then +1 when the statistic lies above its middle everywhere (no finite
  // shift is large enough), -1 when below, 0 when it crosses it.
  int beyond = 0;
};
Bounds invert(const Steps& steps);

// The ends of a Shift from the Bounds of ratios: unbounded below at 0,
// above at +inf; both NaN when nothing is bounded, or when nothing is
// accepted (then empty) but for zeros that push it to 0 or +inf.
void fill(const Bounds& bounds, Shift* shift);

}  // namespace detail

}  // namespace filerate

#endif  // FILERATE_CLI_SIGNIFICANCE_H_
