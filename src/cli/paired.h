// Whether b differs from a run by run: the Wilcoxon signed-rank test of
// the log ratios of interleaved runs, with the Hodges-Lehmann ratio of
// their Walsh averages and the interval that inverts the same test.
#ifndef FILERATE_CLI_PAIRED_H_
#define FILERATE_CLI_PAIRED_H_

#include <cstddef>
#include <vector>

#include "significance.h"

namespace filerate {

// Up to this many pairs the test counts the distribution of T+ over every
// sign of the nonzero log ratios exactly (ties as mid-ranks); beyond, the
// normal approximation with the variance of those very ranks and a
// continuity correction of 0.5.
inline constexpr std::size_t kExactPairs = 50;

// The pairs are a[i] and b[i], the rates of one run of each: pairing takes
// the drift of the machine during the runs out of the comparison, which
// the unpaired test counts as noise.  Each pair gives the log ratio
// log(b[i] / a[i]); equal rates give 0, which by Pratt's rule takes the
// lowest ranks and then counts for neither side (quantised rates make such
// pairs common, and dropping them before ranking would rank the others as
// if they were closer to no change).  A zero rate is the slowest possible:
// a zero in b gives -inf, the most negative log ratio there is, and a zero
// in a +inf; both are ranked above every finite one, and two zeros are
// equal rates.  The sizes are compared through the ratios themselves and
// products of two of them, from the rates (exact for whole rates below
// 2^32), so that equal ratios, swapped rates and, for the interval, equal
// products of ratios tie exactly.  The smallest p is 2 / 2^m (one-sided 1
// / 2^m) with m the pairs of unequal rates, the normal approximation's
// from the ranks.  Sides of different sizes or a rate that is negative or
// not finite give no test: every p is 1.
RankTest signed_rank_test(const std::vector<double>& a,
                          const std::vector<double>& b);

// The estimate is exp of the median of the Walsh averages (log r_i + log
// r_j) / 2 over i <= j, r_i = b[i] / a[i], the interval the set of ratios
// r for which the test of the pairs (a[i], b[i] / r) does not reject at
// kAlpha; as with ratio_shift, it leaves out 1 if and only if p < kAlpha,
// and its ends and empty mean the same.  An average of -inf and +inf ties
// at every shift and is left out of the median.
Shift paired_shift(const std::vector<double>& a, const std::vector<double>& b);

// The test, the shift and the verdict.  too_few when the number of pairs
// cannot reach kAlpha however the rates fall, too_few_distinct when the
// pairs of unequal rates are too few or their ties too many.
Change compare_paired(const std::vector<double>& a,
                      const std::vector<double>& b);

// The least number of pairs with which the test can give p < alpha: 6
// (2 / 64 = 0.031) for kAlpha two-sided, 7 (1 / 128) for kAlpha / 5
// one-sided, as a gate over five phases needs.  Pairs of equal rates do
// not count.  0 when alpha is not positive.
std::size_t min_pairs_for(double alpha, Sided sided);

namespace detail {

// counts[s]: how many subsets of the scores sum to s.
std::vector<double> sign_sums(const std::vector<int>& scores);

// The k-th smallest (from 1) of r_i r_j over i <= j, r_i = b[i] / a[i]:
// the squares of the steps of the shift.  The rates positive, the pairs
// sorted by their ratio.
double walsh_product(const std::vector<double>& a, const std::vector<double>& b,
                     std::size_t k);

}  // namespace detail

}  // namespace filerate

#endif  // FILERATE_CLI_PAIRED_H_
