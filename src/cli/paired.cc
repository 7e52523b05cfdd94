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

// A run's two rates as the ratio b / a, kept as a quotient so that
// products of ratios are exact where the rates are whole numbers: equal
// products (48/56 times 64/56 and 48/56 times 64/56 in another order, or
// 1 times 3/4) then meet exactly, as quantised rates make them do.  Equal
// rates are 1 / 1, a zero in a is 1 / 0 and one in b is 0 / 1.
struct Ratio {
  double a = 1, b = 1;
};

long double times(double x, double y) {
  return static_cast<long double>(x) * static_cast<long double>(y);
}

bool less(const Ratio& x, const Ratio& y) {
  return times(x.b, y.a) < times(y.b, x.a);
}

bool same(const Ratio& x, const Ratio& y) { return !less(x, y) && !less(y, x); }

// r_x r_y: the square of the shift at which the log ratios of x and y lie
// equally far on either side, the steps of the shift.  0 times +inf is not
// a number: such runs are infinitely far from every shift, on either side.
double product(const Ratio& x, const Ratio& y) {
  return static_cast<double>(times(x.b, y.b) / times(x.a, y.a));
}

// Which of r_i (below the shift r) and r_j (above it) has the smaller
// |log(r / shift)|: -1 r_i, +1 r_j, 0 neither; s is the shift squared.
// |log r_i - log r| < |log r_j - log r| when r^2 < r_i r_j.
int nearer(const Ratio& ri, const Ratio& rj, double s, Side side) {
  const double w = product(ri, rj);
  if (std::isnan(w)) return 0;  // both infinitely far
  if (w > s) return -1;
  if (w < s) return 1;
  if (side == Side::at) return 0;
  return side == Side::above ? 1 : -1;
}

// Twice the mid-ranks of |log(r_i / r)| over the r_i that differ from r,
// the equal ones ranked below them all and then left out (Pratt).
struct Signed {
  std::vector<int> scores;
  long sum_plus = 0;  // of the positive log ratios' scores
  long sum = 0;
  double sum_squares = 0;
};

// The ratios sorted; s is the shift squared.
Signed pool(const std::vector<Ratio>& r, double s, Side side) {
  auto square_below = [&](const Ratio& x, double t) {
    return product(x, x) < t;
  };
  auto below_square = [&](double t, const Ratio& x) {
    return t < product(x, x);
  };
  const auto first_not_below = static_cast<std::size_t>(
      std::lower_bound(r.begin(), r.end(), s, square_below) - r.begin());
  const auto first_above = static_cast<std::size_t>(
      std::upper_bound(r.begin(), r.end(), s, below_square) - r.begin());
  // Just above the shift, a ratio equal to it lies below; just below, above.
  std::size_t below = first_not_below, above = first_above;
  if (side == Side::above) below = first_above;
  if (side == Side::below) above = first_not_below;
  Signed out;
  long position = static_cast<long>(above - below);  // the zeros
  // Outward from the shift: those below descending, those above ascending.
  std::size_t i = below, j = above;
  while (i > 0 || j < r.size()) {
    const int c = i == 0          ? 1
                  : j == r.size() ? -1
                                  : nearer(r[i - 1], r[j], s, side);
    std::size_t next_i = i, next_j = j;
    if (c <= 0)
      while (next_i > 0 && same(r[next_i - 1], r[i - 1])) next_i--;
    if (c >= 0)
      while (next_j < r.size() && same(r[next_j], r[j])) next_j++;
    const auto in_below = static_cast<long>(i - next_i),
               in_above = static_cast<long>(next_j - j),
               size = in_below + in_above;
    const long score = 2 * position + size + 1;
    out.scores.insert(out.scores.end(), static_cast<std::size_t>(size),
                      static_cast<int>(score));
    out.sum_plus += in_above * score;
    out.sum += size * score;
    out.sum_squares += static_cast<double>(size) * static_cast<double>(score) *
                       static_cast<double>(score);
    position += size;
    i = next_i, j = next_j;
  }
  return out;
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

Tested test_at(const std::vector<Ratio>& r, double s, Side side,
               Distributions* known) {
  const Signed pooled = pool(r, s, side);
  return use_exact(r.size()) ? exact_test(pooled, known) : normal_test(pooled);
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

// The runs' ratios, sorted; empty when the sides differ in size or a rate
// is negative or not finite.
std::vector<Ratio> ratios(const std::vector<double>& a,
                          const std::vector<double>& b) {
  auto rate = [](double x) { return x >= 0 && std::isfinite(x); };
  if (a.size() != b.size() || !std::all_of(a.begin(), a.end(), rate) ||
      !std::all_of(b.begin(), b.end(), rate))
    return {};
  std::vector<Ratio> r(a.size());
  for (std::size_t i = 0; i < a.size(); i++)
    if (a[i] == b[i])
      r[i] = {1, 1};
    else if (a[i] == 0)
      r[i] = {0, 1};
    else if (b[i] == 0)
      r[i] = {1, 0};
    else
      r[i] = {a[i], b[i]};
  std::sort(r.begin(), r.end(), less);
  return r;
}

// The k-th smallest (from 1) of r_i r_j over i <= j; r sorted, positive
// and finite.
double kth_product(const std::vector<Ratio>& r, std::size_t k) {
  const auto n = static_cast<long>(r.size());
  auto at = [&](long i, long j) {
    return product(r[static_cast<std::size_t>(i)],
                   r[static_cast<std::size_t>(j)]);
  };
  // For each r_i, ascending, the r_j (j >= i) with a product at most t
  // end at a j that only falls.
  auto last = [&](double t, long i, long j) {
    while (j >= i && at(i, j) > t) j--;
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
        values.push_back(at(i, j));
    }
    return values;
  };
  return detail::kth_smallest(at(0, 0), at(n - 1, n - 1), k, r.size(), at_most,
                              between);
}

Shift shift_of(const std::vector<Ratio>& r) {
  if (r.empty()) return {kNaN, kNaN, kNaN, false, false, kNaN};
  const Ratio zero{1, 0}, infinite{0, 1};
  const auto finite_begin = static_cast<std::size_t>(
      std::upper_bound(r.begin(), r.end(), zero, less) - r.begin());
  const auto finite_end = static_cast<std::size_t>(
      std::lower_bound(r.begin(), r.end(), infinite, less) - r.begin());
  const std::vector<Ratio> finite(r.begin() + static_cast<long>(finite_begin),
                                  r.begin() + static_cast<long>(finite_end));
  const std::size_t n = r.size(), f = finite.size(), lows = finite_begin,
                    highs = n - finite_end;
  // The products with a 0, the finite ones, those with +inf; a product of
  // 0 and +inf has no place among them.
  const std::size_t zeros = lows * f + lows * (lows + 1) / 2,
                    steps = f * (f + 1) / 2,
                    infinite_ones = highs * f + highs * (highs + 1) / 2;
  auto kth = [&](std::size_t k) {  // the k-th of every product, from 1
    if (k <= zeros) return 0.0;
    if (k <= zeros + steps) return kth_product(finite, k - zeros);
    return kInf;
  };
  const std::size_t products = zeros + steps + infinite_ones;
  Shift shift;
  // exp of the Walsh average of the log ratios is the root of the product;
  // of two middle ones, the root of the roots.
  shift.ratio = products % 2 == 1 ? std::sqrt(kth((products + 1) / 2))
                                  : std::sqrt(std::sqrt(kth(products / 2)) *
                                              std::sqrt(kth(products / 2 + 1)));

  Distributions known;
  detail::Steps s;
  s.count = steps;
  s.value = [&](std::size_t k) { return kth_product(finite, k); };
  s.distinct = [&] {
    std::vector<Ratio> once = finite;
    once.erase(std::unique(once.begin(), once.end(), same), once.end());
    std::vector<double> all;
    all.reserve(once.size() * (once.size() + 1) / 2);
    for (std::size_t i = 0; i < once.size(); i++)
      for (std::size_t j = i; j < once.size(); j++)
        all.push_back(product(once[i], once[j]));
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
  };
  s.statistic = [&](double t, Side side) {
    return static_cast<double>(pool(r, t, side).sum_plus) / 2;
  };
  s.accepts = [&](double t, Side side) {
    return test_at(r, t, side, &known).test.p >= kAlpha;
  };
  const auto m = static_cast<double>(n);
  s.middle = m * (m + 1) / 4;
  s.anywhere = s.none = 1;
  const detail::Bounds bounds = detail::invert(s);

  const bool untied = std::adjacent_find(r.begin(), r.end(), same) == r.end() &&
                      !(lows > 0 && highs > 0);
  shift.level = untied ? untied_level(n) : 1 - kAlpha;
  detail::fill(bounds, &shift);
  for (double* end : {&shift.low, &shift.high}) *end = std::sqrt(*end);
  return shift;
}

}  // namespace

namespace detail {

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

double walsh_product(const std::vector<double>& a, const std::vector<double>& b,
                     std::size_t k) {
  std::vector<Ratio> r(a.size());
  for (std::size_t i = 0; i < a.size(); i++) r[i] = {a[i], b[i]};
  return kth_product(r, k);
}

}  // namespace detail

RankTest signed_rank_test(const std::vector<double>& a,
                          const std::vector<double>& b) {
  const std::vector<Ratio> r = ratios(a, b);
  if (r.empty()) return {};
  return test_at(r, 1, Side::at, nullptr).test;
}

Shift paired_shift(const std::vector<double>& a, const std::vector<double>& b) {
  return shift_of(ratios(a, b));
}

Change compare_paired(const std::vector<double>& a,
                      const std::vector<double>& b) {
  Change c;
  const std::vector<Ratio> r = ratios(a, b);
  c.shift = shift_of(r);
  if (r.empty()) return c;
  const Tested t = test_at(r, 1, Side::at, nullptr);
  c.test = t.test;
  if (untied_smallest_p(r.size(), Sided::two) >= kAlpha)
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
