// The rank test and the shift of the medians, from the permutation
// distribution of the ranks where it is small enough to count exactly.
#include "significance.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace filerate {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The 97.5 % quantile of the standard normal distribution.
constexpr double kZ975 = 1.959963984540054;

bool use_exact(std::size_t na, std::size_t nb) {
  return std::min(na, nb) <= kExactSmaller && na + nb <= kExactTotal;
}

// Twice the mid-rank of every value of a, then of b, in the pooled order:
// whole numbers, so that the permutation distribution can be counted.
struct Ranked {
  std::vector<int> scores;  // a's, then b's
  double tie_term = 0;      // sum of t^3 - t over the groups of t ties
};

Ranked rank_pooled(const std::vector<double>& a, const std::vector<double>& b) {
  const std::size_t n = a.size() + b.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto value = [&](std::size_t i) {
    return i < a.size() ? a[i] : b[i - a.size()];
  };
  std::sort(order.begin(), order.end(),
            [&](std::size_t x, std::size_t y) { return value(x) < value(y); });
  Ranked r;
  r.scores.resize(n);
  for (std::size_t first = 0; first < n;) {
    std::size_t last = first;
    while (last + 1 < n && value(order[last + 1]) == value(order[first]))
      last++;
    // Positions first+1 .. last+1 share the mid-rank (first+last+2)/2.
    for (std::size_t k = first; k <= last; k++)
      r.scores[order[k]] = static_cast<int>(first + last + 2);
    const auto t = static_cast<double>(last - first + 1);
    r.tie_term += t * t * t - t;
    first = last + 1;
  }
  return r;
}

// P(S <= s) and P(S >= s) from the counts of each sum S.
std::pair<double, double> tails(const std::vector<double>& counts,
                                std::size_t s) {
  double below = 0, above = 0, total = 0;
  for (std::size_t i = 0; i < counts.size(); i++) {
    total += counts[i];
    if (i <= s) below += counts[i];
    if (i >= s) above += counts[i];
  }
  return {below / total, above / total};
}

RankTest exact_test(const Ranked& r, std::size_t na, std::size_t nb) {
  // Count over the subsets of the smaller side's size: fewer of them.
  const bool a_small = na <= nb;
  const std::size_t k = a_small ? na : nb;
  const auto from = r.scores.begin() + (a_small ? 0 : static_cast<long>(na));
  const long observed = std::accumulate(from, from + static_cast<long>(k), 0L);
  const std::vector<double> counts = detail::subset_sums(r.scores, k);
  const auto [below, above] = tails(counts, static_cast<std::size_t>(observed));
  RankTest t;
  t.exact = true;
  t.p = std::min(1.0, 2 * std::min(below, above));
  const double subsets = std::accumulate(counts.begin(), counts.end(), 0.0);
  t.smallest_p = std::min(1.0, 2 / subsets);
  return t;
}

RankTest normal_test(const Ranked& r, double u_b, std::size_t na,
                     std::size_t nb) {
  const auto n1 = static_cast<double>(na), n2 = static_cast<double>(nb);
  const double n = n1 + n2, mean = n1 * n2 / 2;
  const double var = n1 * n2 / 12 * ((n + 1) - r.tie_term / (n * (n - 1)));
  RankTest t;
  if (var > 0) {
    const double z = (std::abs(u_b - mean) - 0.5) / std::sqrt(var);
    t.p = std::min(1.0, std::erfc(z / std::sqrt(2.0)));
  }
  const double z0 = (mean - 0.5) / std::sqrt(n1 * n2 * (n + 1) / 12);
  t.smallest_p = std::min(1.0, std::erfc(z0 / std::sqrt(2.0)));
  return t;
}

// The smallest q with P(U <= q) >= kAlpha / 2 for U without ties, by the
// rule of rank_test; with it, the confidence [D(q), D(m + 1 - q)] has.
struct Quantile {
  std::size_t q = 0;
  double level = 0;
};

Quantile exact_quantile(std::size_t na, std::size_t nb) {
  const std::size_t k = std::min(na, nb);
  std::vector<int> ranks(na + nb);
  std::iota(ranks.begin(), ranks.end(), 1);
  const std::vector<double> counts = detail::subset_sums(ranks, k);
  const double total = std::accumulate(counts.begin(), counts.end(), 0.0);
  // U = S - k(k+1)/2, so that counts[k(k+1)/2 + u] counts U = u.
  const std::size_t offset = k * (k + 1) / 2;
  double below = 0;  // P(U <= q - 1)
  for (std::size_t q = 0; offset + q < counts.size(); q++) {
    const double with_q = below + counts[offset + q] / total;
    if (with_q >= kAlpha / 2) return {q, 1 - 2 * below};
    below = with_q;
  }
  return {};
}

Quantile normal_quantile(std::size_t na, std::size_t nb) {
  const auto n1 = static_cast<double>(na), n2 = static_cast<double>(nb);
  const double mean = n1 * n2 / 2, sd = std::sqrt(n1 * n2 * (n1 + n2 + 1) / 12);
  const double q = std::ceil(mean - kZ975 * sd - 0.5);
  if (q < 1) return {};
  return {static_cast<std::size_t>(q),
          1 - 2 * detail::normal_cdf((q - 0.5 - mean) / sd)};
}

}  // namespace

namespace detail {

std::vector<double> subset_sums(const std::vector<int>& scores, std::size_t k) {
  std::vector<int> sorted = scores;
  std::sort(sorted.begin(), sorted.end(), std::greater<>());
  const auto top = static_cast<std::size_t>(std::accumulate(
      sorted.begin(), sorted.begin() + static_cast<long>(k), 0L));
  const std::size_t width = top + 1;
  // ways[j * width + s]: subsets of j of the scores so far that sum to s.
  std::vector<double> ways((k + 1) * width, 0.0);
  ways[0] = 1;
  std::size_t reach = 0;  // the largest sum of the scores so far
  for (std::size_t i = 0; i < scores.size(); i++) {
    const auto x = static_cast<std::size_t>(scores[i]);
    reach = std::min(top, reach + x);
    for (std::size_t j = std::min(i + 1, k); j >= 1; j--)
      for (std::size_t s = reach; s >= x; s--)
        ways[j * width + s] += ways[(j - 1) * width + s - x];
  }
  return {ways.begin() + static_cast<long>(k * width), ways.end()};
}

double pair_difference(const std::vector<double>& a,
                       const std::vector<double>& b, std::size_t k) {
  // How many differences are at most t: for each a_i, ascending, the b_j
  // with b_j - a_i <= t form a prefix that only grows.
  auto at_most = [&](double t) {
    std::size_t count = 0, j = 0;
    for (std::size_t i = 0; i < a.size(); i++) {
      while (j < b.size() && b[j] - a[i] <= t) j++;
      count += j;
    }
    return count;
  };
  double lo = b.front() - a.back(), hi = b.back() - a.front();
  if (at_most(lo) >= k) return lo;
  // count(lo) < k <= count(hi); narrow until few differences lie between.
  std::size_t below = at_most(lo);
  while (at_most(hi) - below > a.size() + b.size()) {
    const double mid = lo + (hi - lo) / 2;
    if (mid <= lo || mid >= hi) return hi;  // no double between: all are hi
    if (const std::size_t c = at_most(mid); c >= k)
      hi = mid;
    else
      lo = mid, below = c;
  }
  std::vector<double> between;
  for (const double ai : a)
    for (const double bj : b)
      if (bj - ai > lo && bj - ai <= hi) between.push_back(bj - ai);
  std::sort(between.begin(), between.end());
  return between[k - below - 1];
}

double normal_cdf(double x) { return std::erfc(-x / std::sqrt(2.0)) / 2; }

}  // namespace detail

RankTest rank_test(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.empty() || b.empty()) return {};
  const Ranked r = rank_pooled(a, b);
  const auto nb = static_cast<double>(b.size());
  double rank_sum_b = 0;
  for (std::size_t i = a.size(); i < r.scores.size(); i++)
    rank_sum_b += r.scores[i] / 2.0;
  const double u_b = rank_sum_b - nb * (nb + 1) / 2;
  RankTest t = use_exact(a.size(), b.size())
                   ? exact_test(r, a.size(), b.size())
                   : normal_test(r, u_b, a.size(), b.size());
  t.u = u_b;
  return t;
}

Shift log_shift(const std::vector<double>& a, const std::vector<double>& b) {
  auto positive = [](double x) { return x > 0 && std::isfinite(x); };
  if (a.empty() || b.empty() || !std::all_of(a.begin(), a.end(), positive) ||
      !std::all_of(b.begin(), b.end(), positive))
    return {kNaN, kNaN, kNaN, kNaN};
  std::vector<double> la, lb;
  for (const double x : a) la.push_back(std::log(x));
  for (const double x : b) lb.push_back(std::log(x));
  std::sort(la.begin(), la.end());
  std::sort(lb.begin(), lb.end());
  const std::size_t m = la.size() * lb.size();
  const double mid = m % 2 ? detail::pair_difference(la, lb, (m + 1) / 2)
                           : (detail::pair_difference(la, lb, m / 2) +
                              detail::pair_difference(la, lb, m / 2 + 1)) /
                                 2;
  Shift s{std::exp(mid), kNaN, kNaN, 0};
  const Quantile q = use_exact(a.size(), b.size())
                         ? exact_quantile(a.size(), b.size())
                         : normal_quantile(a.size(), b.size());
  if (q.q >= 1) {
    s.low = std::exp(detail::pair_difference(la, lb, q.q));
    s.high = std::exp(detail::pair_difference(la, lb, m + 1 - q.q));
    s.level = q.level;
  }
  return s;
}

Change compare_rates(const std::vector<double>& a,
                     const std::vector<double>& b) {
  Change c;
  c.test = rank_test(a, b);
  c.shift = log_shift(a, b);
  const double middle =
      static_cast<double>(a.size()) * static_cast<double>(b.size()) / 2;
  if (c.test.smallest_p >= kAlpha)
    c.verdict = Verdict::too_few;
  else if (c.test.p >= kAlpha)
    c.verdict = Verdict::same;
  else
    c.verdict = c.test.u > middle ? Verdict::faster : Verdict::slower;
  return c;
}

}  // namespace filerate
