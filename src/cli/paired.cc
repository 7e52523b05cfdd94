// The signed-rank test of paired runs and its shift, from the distribution
// over the signs of the log ratios where it is small enough to count.
#include "paired.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <utility>

namespace filerate {

namespace {

using detail::Side;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kZ975 = 1.959963984540054;

// The one formula of a Walsh average: the steps of the shift and the
// order of the sizes at a shift must meet exactly.
double walsh(double x, double y) { return (x + y) / 2; }

// Which of d_i < t and d_j > t lies the nearer to t: -1 d_i, +1 d_j, 0
// neither.  |d_i - t| < |d_j - t| when t lies below their average.
int nearer(double di, double dj, double t, Side side) {
  if (std::isinf(di) && std::isinf(dj)) return 0;  // both infinitely far
  const double w = walsh(di, dj);
  if (w > t) return -1;
  if (w < t) return 1;
  if (side == Side::at) return 0;
  return side == Side::above ? 1 : -1;
}

// Twice the mid-ranks of |d_i - t| over the d_i that differ from t, the
// equal ones ranked below them all and then left out (Pratt).
struct Signed {
  std::vector<int> scores;
  long sum_plus = 0;  // of the positive differences' scores
  long sum = 0;
  double sum_squares = 0;
};

// d sorted.
Signed pool(const std::vector<double>& d, double t, Side side) {
  const auto first_not_below = static_cast<std::size_t>(
      std::lower_bound(d.begin(), d.end(), t) - d.begin());
  const auto first_above = static_cast<std::size_t>(
      std::upper_bound(d.begin(), d.end(), t) - d.begin());
  // Just above t, a d_i equal to t lies below; just below t, above.
  std::size_t below = first_not_below, above = first_above;
  if (side == Side::above) below = first_above;
  if (side == Side::below) above = first_not_below;
  Signed s;
  long position = static_cast<long>(above - below);  // the zeros
  // Outward from t: the below ones descending, the above ones ascending.
  std::size_t i = below, j = above;
  while (i > 0 || j < d.size()) {
    const int c = i == 0          ? 1
                  : j == d.size() ? -1
                                  : nearer(d[i - 1], d[j], t, side);
    std::size_t next_i = i, next_j = j;
    if (c <= 0)
      while (next_i > 0 && d[next_i - 1] == d[i - 1]) next_i--;
    if (c >= 0)
      while (next_j < d.size() && d[next_j] == d[j]) next_j++;
    const auto in_below = static_cast<long>(i - next_i),
               in_above = static_cast<long>(next_j - j),
               size = in_below + in_above;
    const long score = 2 * position + size + 1;
    s.scores.insert(s.scores.end(), static_cast<std::size_t>(size),
                    static_cast<int>(score));
    s.sum_plus += in_above * score;
    s.sum += size * score;
    s.sum_squares += static_cast<double>(size) * static_cast<double>(score) *
                     static_cast<double>(score);
    position += size;
    i = next_i, j = next_j;
  }
  return s;
}

class Distributions {
 public:
  const std::vector<double>& of(std::vector<int> scores) {
    std::sort(scores.begin(), scores.end());
    auto found = counted_.find(scores);
    if (found == counted_.end())
      found = counted_.emplace(scores, detail::sign_sums(scores)).first;
    return found->second;
  }

 private:
  std::map<std::vector<int>, std::vector<double>> counted_;
};

struct Tested {
  RankTest test;
  double middle = 0;  // T+'s mean: the statistic of no change
};

Tested exact_test(const Signed& s, Distributions* known) {
  Distributions own;
  const std::vector<double>& counts = (known ? known : &own)->of(s.scores);
  double below = 0, above = 0, total = 0;
  for (std::size_t x = 0; x < counts.size(); x++) {
    total += counts[x];
    if (static_cast<long>(x) <= s.sum_plus) below += counts[x];
    if (static_cast<long>(x) >= s.sum_plus) above += counts[x];
  }
  // Only all signs negative give 0, only all positive the full sum.
  const double extreme = counts.front();
  Tested t;
  t.test.exact = true;
  t.test.statistic = static_cast<double>(s.sum_plus) / 2;
  t.middle = static_cast<double>(s.sum) / 4;
  t.test.p = std::min(1.0, 2 * std::min(below, above) / total);
  t.test.p_slower = below / total;
  t.test.smallest_p = std::min(1.0, 2 * extreme / total);
  t.test.smallest_p_slower = extreme / total;
  return t;
}

Tested normal_test(const Signed& s) {
  Tested t;
  t.test.statistic = static_cast<double>(s.sum_plus) / 2;
  t.middle = static_cast<double>(s.sum) / 4;
  const double var = s.sum_squares / 16;
  if (var <= 0) return t;
  const double sd = std::sqrt(var);
  auto two_sided = [&](double x) {
    return std::min(
        1.0, std::erfc((std::abs(x - t.middle) - 0.5) / sd / std::sqrt(2.0)));
  };
  auto slower = [&](double x) {
    return detail::normal_cdf((x - t.middle + 0.5) / sd);
  };
  t.test.p = two_sided(t.test.statistic);
  t.test.p_slower = slower(t.test.statistic);
  t.test.smallest_p = two_sided(0);
  t.test.smallest_p_slower = slower(0);
  return t;
}

bool use_exact(std::size_t pairs) { return pairs <= kExactPairs; }

Tested test_at(const std::vector<double>& d, double t, Side side,
               Distributions* known) {
  const Signed s = pool(d, t, side);
  return use_exact(d.size()) ? exact_test(s, known) : normal_test(s);
}

// The smallest p of n pairs of distinct log ratios, none zero.
double untied_smallest_p(std::size_t n, Sided sided) {
  const double tails = sided == Sided::two ? 2 : 1;
  const auto m = static_cast<double>(n);
  if (use_exact(n)) return std::min(1.0, tails / std::exp2(m));
  const double mean = m * (m + 1) / 4,
               sd = std::sqrt(m * (m + 1) * (2 * m + 1) / 24);
  return std::min(1.0, tails * detail::normal_cdf(-(mean - 0.5) / sd));
}

// The confidence of the inverted test for n distinct log ratios.
double untied_level(std::size_t n) {
  const auto m = static_cast<double>(n);
  if (use_exact(n)) {
    std::vector<int> ranks(n);
    for (std::size_t i = 0; i < n; i++)
      ranks[i] = static_cast<int>(2 * (i + 1));
    const std::vector<double> counts = detail::sign_sums(ranks);
    const double total = std::exp2(m);
    double below = 0, rejected = 0;
    for (const double c : counts) {
      if (c == 0) continue;
      const double above = total - below;
      below += c;
      if (2 * std::min(below, above) / total < kAlpha) rejected += c;
    }
    return 1 - rejected / total;
  }
  const double mean = m * (m + 1) / 4,
               sd = std::sqrt(m * (m + 1) * (2 * m + 1) / 24);
  const double q = std::ceil(mean - kZ975 * sd - 0.5);
  return 1 - 2 * detail::normal_cdf((q - 0.5 - mean) / sd);
}

}  // namespace

namespace detail {

std::vector<double> log_ratios(const std::vector<double>& a,
                               const std::vector<double>& b) {
  auto rate = [](double x) { return x >= 0 && std::isfinite(x); };
  if (a.size() != b.size() || !std::all_of(a.begin(), a.end(), rate) ||
      !std::all_of(b.begin(), b.end(), rate))
    return {};
  std::vector<double> d(a.size());
  for (std::size_t i = 0; i < a.size(); i++) {
    if (a[i] == b[i])
      d[i] = 0;
    else if (a[i] == 0)
      d[i] = kInf;
    else if (b[i] == 0)
      d[i] = -kInf;
    else if (b[i] > a[i])
      d[i] = std::log(b[i] / a[i]);
    else
      d[i] = -std::log(a[i] / b[i]);
  }
  return d;
}

std::vector<double> sign_sums(const std::vector<int>& scores) {
  const auto top = static_cast<std::size_t>(
      std::accumulate(scores.begin(), scores.end(), 0L));
  std::vector<double> ways(top + 1, 0.0);
  ways[0] = 1;
  std::size_t reach = 0;
  for (const int score : scores) {
    const auto x = static_cast<std::size_t>(score);
    reach += x;
    for (std::size_t s = reach; s >= x; s--) ways[s] += ways[s - x];
  }
  return ways;
}

double walsh_average(const std::vector<double>& d, std::size_t k) {
  const auto n = static_cast<long>(d.size());
  auto at = [&](long i) { return d[static_cast<std::size_t>(i)]; };
  // For each d_i, ascending, the d_j (j >= i) with an average at most t
  // end at a j that only falls.
  auto last = [&](double t, long i, long j) {
    while (j >= i && walsh(at(i), at(j)) > t) j--;
    return j;
  };
  auto at_most = [&](double t) {
    std::size_t count = 0;
    for (long i = 0, j = n - 1; i < n; i++) {
      j = last(t, i, j);
      if (j < i) break;
      count += static_cast<std::size_t>(j - i + 1);
    }
    return count;
  };
  auto between = [&](double lo, double hi) {
    std::vector<double> values;
    for (long i = 0, from = n - 1, to = n - 1; i < n; i++) {
      to = last(hi, i, to);
      from = last(lo, i, std::min(from, to));
      for (long j = std::max(from + 1, i); j <= to; j++)
        values.push_back(walsh(at(i), at(j)));
    }
    return values;
  };
  return kth_smallest(d.front(), d.back(), k, d.size(), at_most, between);
}

RankTest signed_rank(const std::vector<double>& d) {
  if (d.empty() ||
      std::any_of(d.begin(), d.end(), [](double x) { return std::isnan(x); }))
    return {};
  std::vector<double> sorted = d;
  std::sort(sorted.begin(), sorted.end());
  return test_at(sorted, 0, Side::at, nullptr).test;
}

Shift walsh_shift(const std::vector<double>& d) {
  if (d.empty() ||
      std::any_of(d.begin(), d.end(), [](double x) { return std::isnan(x); }))
    return {kNaN, kNaN, kNaN, false, false, kNaN};
  std::vector<double> sorted = d;
  std::sort(sorted.begin(), sorted.end());
  const auto n = sorted.size();
  const auto finite_begin = static_cast<std::size_t>(
      std::upper_bound(sorted.begin(), sorted.end(), -kInf) - sorted.begin());
  const auto finite_end = static_cast<std::size_t>(
      std::lower_bound(sorted.begin(), sorted.end(), kInf) - sorted.begin());
  const std::vector<double> finite(
      sorted.begin() + static_cast<long>(finite_begin),
      sorted.begin() + static_cast<long>(finite_end));
  const std::size_t f = finite.size(), lows = finite_begin,
                    highs = n - finite_end;
  // The averages with -inf, the finite ones, those with +inf; an average
  // of -inf and +inf has no place among them.
  const std::size_t negative = lows * f + lows * (lows + 1) / 2,
                    steps = f * (f + 1) / 2,
                    positive = highs * f + highs * (highs + 1) / 2;
  auto average = [&](std::size_t k) {  // the k-th of every average, from 1
    if (k <= negative) return -kInf;
    if (k <= negative + steps) return walsh_average(finite, k - negative);
    return kInf;
  };
  const std::size_t averages = negative + steps + positive;
  Shift shift;
  const double middle = averages % 2 == 1 ? average((averages + 1) / 2)
                                          : walsh(average(averages / 2),
                                                  average(averages / 2 + 1));
  shift.ratio = std::exp(middle);

  Distributions known;
  detail::Steps s;
  s.count = steps;
  s.value = [&](std::size_t k) { return walsh_average(finite, k); };
  s.distinct = [&] {
    std::vector<double> all;
    all.reserve(steps);
    for (std::size_t i = 0; i < f; i++)
      for (std::size_t j = i; j < f; j++)
        all.push_back(walsh(finite[i], finite[j]));
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
  };
  s.statistic = [&](double t, Side side) {
    return static_cast<double>(pool(sorted, t, side).sum_plus) / 2;
  };
  s.accepts = [&](double t, Side side) {
    return test_at(sorted, t, side, &known).test.p >= kAlpha;
  };
  const auto m = static_cast<double>(n);
  s.middle = m * (m + 1) / 4;
  s.anywhere = s.none = 0;
  const detail::Bounds bounds = detail::invert(s);

  const bool untied =
      std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end() &&
      !(lows > 0 && highs > 0);
  shift.level = untied ? untied_level(n) : 1 - kAlpha;
  if (bounds.empty) {
    shift.low = shift.high = bounds.beyond > 0   ? kInf
                             : bounds.beyond < 0 ? 0
                                                 : kNaN;
  } else if (bounds.unbounded_low && bounds.unbounded_high) {
    shift.low = shift.high = shift.level = kNaN;
  } else {
    shift.low = bounds.unbounded_low ? 0 : std::exp(bounds.low);
    shift.low_open = bounds.unbounded_low || bounds.low_open;
    shift.high = bounds.unbounded_high ? kInf : std::exp(bounds.high);
    shift.high_open = bounds.unbounded_high || bounds.high_open;
  }
  return shift;
}

}  // namespace detail

RankTest signed_rank_test(const std::vector<double>& a,
                          const std::vector<double>& b) {
  return detail::signed_rank(detail::log_ratios(a, b));
}

Shift paired_shift(const std::vector<double>& a, const std::vector<double>& b) {
  return detail::walsh_shift(detail::log_ratios(a, b));
}

Change compare_paired(const std::vector<double>& a,
                      const std::vector<double>& b) {
  Change c;
  const std::vector<double> d = detail::log_ratios(a, b);
  c.shift = detail::walsh_shift(d);
  if (d.empty()) return c;
  std::vector<double> sorted = d;
  std::sort(sorted.begin(), sorted.end());
  const Tested t = test_at(sorted, 0, Side::at, nullptr);
  c.test = t.test;
  if (untied_smallest_p(d.size(), Sided::two) >= kAlpha)
    c.verdict = Verdict::too_few;
  else if (c.test.smallest_p >= kAlpha)
    c.verdict = Verdict::too_few_distinct;
  else if (c.test.p >= kAlpha)
    c.verdict = Verdict::same;
  else
    c.verdict = c.test.statistic > t.middle ? Verdict::faster : Verdict::slower;
  return c;
}

std::size_t min_pairs_for(double alpha, Sided sided) {
  if (!(alpha > 0)) return 0;
  for (std::size_t n = 1; n < 100000; n++)
    if (untied_smallest_p(n, sided) < alpha) return n;
  return 0;
}

}  // namespace filerate
