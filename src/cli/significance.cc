// The rank test and the change of the medians, from the permutation
// distribution of the ranks where it is small enough to count exactly.
#include "significance.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <numeric>
#include <utility>

namespace filerate {

namespace {

using detail::Side;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The 97.5 % quantile of the standard normal distribution.
constexpr double kZ975 = 1.959963984540054;

bool use_exact(std::size_t na, std::size_t nb) {
  return std::min(na, nb) <= kExactSmaller && na + nb <= kExactTotal;
}

// Where b_j / r lies against a_i: +1 above, -1 below, 0 equal.  A zero is
// a zero at every r, and two zeros tie.  The ratio b_j / a_i as computed is
// what meets r, so that pairs of the same ratio (48000 / 56000 and 54000 /
// 63000) tie together at it; at r = 1 the rates themselves are compared,
// as the test of the rates as measured does.
int relation(double ai, double bj, double r, Side side) {
  if (ai == 0) return bj > 0 ? 1 : 0;
  if (bj == 0) return -1;
  int c = 0;
  if (r == 1) {
    c = (bj > ai) - (bj < ai);
  } else {
    const double q = bj / ai;
    c = (q > r) - (q < r);
  }
  if (c != 0 || side == Side::at) return c;
  // Just above r, b_j / r falls below a_i; just below, above it.
  return side == Side::above ? -1 : 1;
}

// Twice the mid-rank of every value of a and of b / r in the pooled order:
// whole numbers, so that the permutation distribution can be counted.
struct Pooled {
  std::vector<int> scores;  // every value's, in no particular order
  long sum_a = 0, sum_b = 0;
  double tie_term = 0;  // sum of t^3 - t over the groups of t ties
  // The sums of the nb smallest and the nb largest scores: b's rank sum in
  // the most extreme arrangements of these values.
  long least_b = 0, most_b = 0;
};

// a and b sorted.
Pooled pool(const std::vector<double>& a, const std::vector<double>& b,
            double r, Side side) {
  Pooled p;
  p.scores.reserve(a.size() + b.size());
  std::size_t i = 0, j = 0;
  long position = 0;
  while (i < a.size() || j < b.size()) {
    const int c = i == a.size()   ? -1
                  : j == b.size() ? 1
                                  : relation(a[i], b[j], r, side);
    std::size_t next_i = i, next_j = j;
    if (c >= 0)
      while (next_i < a.size() && a[next_i] == a[i]) next_i++;
    if (c <= 0)
      while (next_j < b.size() && b[next_j] == b[j]) next_j++;
    const auto in_a = static_cast<long>(next_i - i),
               in_b = static_cast<long>(next_j - j), t = in_a + in_b;
    const auto score = static_cast<int>(2 * position + t + 1);
    p.scores.insert(p.scores.end(), static_cast<std::size_t>(t), score);
    p.sum_a += in_a * score;
    p.sum_b += in_b * score;
    const auto td = static_cast<double>(t);
    p.tie_term += td * td * td - td;
    position += t;
    i = next_i, j = next_j;
  }
  // The scores come out ascending.
  const auto nb = static_cast<long>(b.size());
  p.least_b = std::accumulate(p.scores.begin(), p.scores.begin() + nb, 0L);
  p.most_b = std::accumulate(p.scores.end() - nb, p.scores.end(), 0L);
  return p;
}

// The distributions of the rank sum already counted, by their scores:
// inverting the test asks again and again for the same few.
class Distributions {
 public:
  const std::vector<double>& of(std::vector<int> scores, std::size_t k) {
    std::sort(scores.begin(), scores.end());
    auto found = counted_.find(scores);
    if (found == counted_.end())
      found = counted_.emplace(scores, detail::subset_sums(scores, k)).first;
    return found->second;
  }

 private:
  std::map<std::vector<int>, std::vector<double>> counted_;
};

double u_of_b(const Pooled& p, std::size_t nb) {
  const auto n = static_cast<double>(nb);
  return static_cast<double>(p.sum_b) / 2 - n * (n + 1) / 2;
}

RankTest exact_test(const Pooled& p, std::size_t na, std::size_t nb,
                    Distributions* known) {
  // Count over the subsets of the smaller side's size: fewer of them.
  const bool a_small = na <= nb;
  const std::size_t k = a_small ? na : nb;
  Distributions own;
  const std::vector<double>& counts = (known ? known : &own)->of(p.scores, k);
  const long observed = a_small ? p.sum_a : p.sum_b;
  double below = 0, above = 0, total = 0;
  for (std::size_t s = 0; s < counts.size(); s++) {
    total += counts[s];
    if (static_cast<long>(s) <= observed) below += counts[s];
    if (static_cast<long>(s) >= observed) above += counts[s];
  }
  // The most extreme sums have the fewest arrangements: a tie group that
  // straddles the edge of the smaller side gives the extreme several.
  std::size_t first = 0, last = counts.size() - 1;
  while (counts[first] == 0) first++;
  while (counts[last] == 0) last--;
  RankTest t;
  t.exact = true;
  t.statistic = u_of_b(p, nb);
  t.p = std::min(1.0, 2 * std::min(below, above) / total);
  // b below a: b's rank sum small, a's large.
  t.p_slower = (a_small ? above : below) / total;
  t.smallest_p =
      std::min(1.0, 2 * std::min(counts[first], counts[last]) / total);
  t.smallest_p_slower = (a_small ? counts[last] : counts[first]) / total;
  return t;
}

RankTest normal_test(const Pooled& p, std::size_t na, std::size_t nb) {
  const auto n1 = static_cast<double>(na), n2 = static_cast<double>(nb);
  const double n = n1 + n2, mean = n1 * n2 / 2;
  const double var = n1 * n2 / 12 * ((n + 1) - p.tie_term / (n * (n - 1)));
  RankTest t;
  t.statistic = u_of_b(p, nb);
  if (var <= 0) return t;  // every value tied: nothing can be told apart
  const double sd = std::sqrt(var);
  auto two_sided = [&](double u) {
    return std::min(
        1.0, std::erfc((std::abs(u - mean) - 0.5) / sd / std::sqrt(2.0)));
  };
  auto slower = [&](double u) {
    return detail::normal_cdf((u - mean + 0.5) / sd);
  };
  const double least = static_cast<double>(p.least_b) / 2 - n2 * (n2 + 1) / 2,
               most = static_cast<double>(p.most_b) / 2 - n2 * (n2 + 1) / 2;
  t.p = two_sided(t.statistic);
  t.p_slower = slower(t.statistic);
  t.smallest_p = std::min(two_sided(least), two_sided(most));
  t.smallest_p_slower = slower(least);
  return t;
}

// The two-sided smallest p of na against nb distinct values: all that the
// sizes alone allow.
double untied_smallest_p(std::size_t na, std::size_t nb, Sided sided) {
  const double tails = sided == Sided::two ? 2 : 1;
  if (use_exact(na, nb)) {
    const std::size_t k = std::min(na, nb), n = na + nb;
    double subsets = 1;  // C(n, k)
    for (std::size_t i = 1; i <= k; i++)
      subsets =
          subsets * static_cast<double>(n - k + i) / static_cast<double>(i);
    return std::min(1.0, tails / subsets);
  }
  const auto n1 = static_cast<double>(na), n2 = static_cast<double>(nb);
  const double z0 =
      (n1 * n2 / 2 - 0.5) / std::sqrt(n1 * n2 * (n1 + n2 + 1) / 12);
  return std::min(1.0, tails * detail::normal_cdf(-z0));
}

// The confidence of the inverted test for na against nb distinct values:
// 1 - P(p < kAlpha), from U's exact distribution or its normal
// approximation, by the rule of rank_test.
double untied_level(std::size_t na, std::size_t nb) {
  if (use_exact(na, nb)) {
    std::vector<int> ranks(na + nb);
    for (std::size_t i = 0; i < ranks.size(); i++)
      ranks[i] = static_cast<int>(2 * (i + 1));
    const std::vector<double> counts =
        detail::subset_sums(ranks, std::min(na, nb));
    const double total = std::accumulate(counts.begin(), counts.end(), 0.0);
    double below = 0, rejected = 0;
    for (std::size_t s = 0; s < counts.size(); s++) {
      if (counts[s] == 0) continue;
      const double above = total - below;  // P(S >= s), counted
      below += counts[s];
      if (2 * std::min(below, above) / total < kAlpha) rejected += counts[s];
    }
    return 1 - rejected / total;
  }
  const auto n1 = static_cast<double>(na), n2 = static_cast<double>(nb);
  const double mean = n1 * n2 / 2, sd = std::sqrt(n1 * n2 * (n1 + n2 + 1) / 12);
  // The least U not rejected.
  const double q = std::ceil(mean - kZ975 * sd - 0.5);
  return 1 - 2 * detail::normal_cdf((q - 0.5 - mean) / sd);
}

bool has_repeats(const std::vector<double>& sorted) {
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

// The midpoint of the two middle ratios on the log scale.
double log_middle(double x, double y) {
  if ((x == 0 && std::isinf(y)) || (y == 0 && std::isinf(x))) return kNaN;
  if (x == 0 || y == 0) return 0;
  if (std::isinf(x) || std::isinf(y)) return kInf;
  return std::exp((std::log(x) + std::log(y)) / 2);
}

bool bounds_include(const detail::Bounds& b, double t) {
  if (b.empty) return false;
  const bool over_low =
      b.unbounded_low || t > b.low || (t == b.low && !b.low_open);
  const bool under_high =
      b.unbounded_high || t < b.high || (t == b.high && !b.high_open);
  return over_low && under_high;
}

// Every step: the hull of what is accepted, in the order the shifts come.
detail::Bounds scan(const detail::Steps& s) {
  const std::vector<double> values = s.distinct();
  std::vector<std::pair<double, Side>> stretch;
  stretch.emplace_back(values.front(), Side::below);
  for (const double v : values) {
    stretch.emplace_back(v, Side::at);
    stretch.emplace_back(v, Side::above);
  }
  std::size_t first = stretch.size(), last = 0;
  for (std::size_t i = 0; i < stretch.size(); i++)
    if (s.accepts(stretch[i].first, stretch[i].second)) {
      first = std::min(first, i);
      last = i;
    }
  detail::Bounds out;
  if (first == stretch.size()) {
    out.empty = true;
    const double lowest = s.statistic(stretch.front().first, Side::below),
                 highest = s.statistic(stretch.back().first, Side::above);
    out.beyond = highest > s.middle ? 1 : lowest < s.middle ? -1 : 0;
    return out;
  }
  if (first == 0) {
    out.unbounded_low = true;
  } else {
    out.low = stretch[first].first;
    out.low_open = stretch[first].second == Side::above;
  }
  if (last == stretch.size() - 1) {
    out.unbounded_high = true;
  } else if (stretch[last].second == Side::at) {
    out.high = stretch[last].first;
  } else {
    // A stretch is bounded above by the next step, which rejects.
    out.high = stretch[last + 1].first;
    out.high_open = true;
  }
  return out;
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

double kth_smallest(
    double lo, double hi, std::size_t k, std::size_t few,
    const std::function<std::size_t(double)>& at_most,
    const std::function<std::vector<double>(double, double)>& between) {
  std::size_t below = at_most(lo);
  if (below >= k) return lo;
  // at_most(lo) < k <= at_most(hi); narrow until few values lie between.
  std::size_t upto = at_most(hi);
  while (upto - below > few) {
    const double mid = lo + (hi - lo) / 2;
    if (mid <= lo || mid >= hi) return hi;  // no double between: all are hi
    if (const std::size_t c = at_most(mid); c >= k)
      hi = mid, upto = c;
    else
      lo = mid, below = c;
  }
  std::vector<double> values = between(lo, hi);
  std::sort(values.begin(), values.end());
  return values[k - below - 1];
}

double pair_ratio(const std::vector<double>& a, const std::vector<double>& b,
                  std::size_t k) {
  // For each a_i, ascending, the b_j with b_j / a_i at most t form a
  // prefix of b that only grows.
  auto prefix = [&](double t, std::size_t i, std::size_t j) {
    while (j < b.size() && b[j] / a[i] <= t) j++;
    return j;
  };
  auto at_most = [&](double t) {
    std::size_t count = 0;
    for (std::size_t i = 0, j = 0; i < a.size(); i++) {
      j = prefix(t, i, j);
      count += j;
    }
    return count;
  };
  auto between = [&](double lo, double hi) {
    std::vector<double> values;
    for (std::size_t i = 0, from = 0, to = 0; i < a.size(); i++) {
      from = prefix(lo, i, from);
      to = prefix(hi, i, std::max(to, from));
      for (std::size_t j = from; j < to; j++) values.push_back(b[j] / a[i]);
    }
    return values;
  };
  return kth_smallest(b.front() / a.back(), b.back() / a.front(), k,
                      a.size() + b.size(), at_most, between);
}

double normal_cdf(double x) { return std::erfc(-x / std::sqrt(2.0)) / 2; }

Bounds invert(const Steps& s) {
  Bounds out;
  if (s.count == 0) {
    // One stretch: the statistic never changes.
    if (s.accepts(s.anywhere, Side::at)) {
      out.unbounded_low = out.unbounded_high = true;
    } else {
      out.empty = true;
      const double t = s.statistic(s.anywhere, Side::at);
      out.beyond = t > s.middle ? 1 : t < s.middle ? -1 : 0;
    }
    return out;
  }
  // Stretch k: the one above the k-th step, or below the first for k = 0.
  auto stretch = [&](std::size_t k) {
    return k == 0 ? std::make_pair(s.value(1), Side::below)
                  : std::make_pair(s.value(k), Side::above);
  };
  auto accepted = [&](std::size_t k) {
    const auto [v, side] = stretch(k);
    return s.accepts(v, side);
  };
  // The first stretch whose statistic is at most its middle.
  std::size_t lo = 0, hi = s.count + 1;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const auto [v, side] = stretch(mid);
    if (s.statistic(v, side) <= s.middle)
      hi = mid;
    else
      lo = mid + 1;
  }
  const std::size_t crossing = lo;
  std::vector<std::size_t> anchors;
  for (const std::size_t k : {crossing - 1, crossing})
    if (k <= s.count && accepted(k)) anchors.push_back(k);
  if (anchors.empty()) {
    // Where the statistic leaps over its middle at a step, that step
    // alone may be accepted.
    if (crossing >= 1 && crossing <= s.count &&
        s.accepts(s.value(crossing), Side::at)) {
      out.low = out.high = s.value(crossing);
      if (bounds_include(out, s.none) == s.accepts(s.none, Side::at))
        return out;
    }
    return scan(s);
  }
  if (accepted(0)) {
    out.unbounded_low = true;
  } else {
    std::size_t rejected = 0, taken = anchors.front();
    while (taken - rejected > 1) {
      const std::size_t mid = rejected + (taken - rejected) / 2;
      (accepted(mid) ? taken : rejected) = mid;
    }
    out.low = s.value(taken);
    out.low_open = !s.accepts(out.low, Side::at);
  }
  if (accepted(s.count)) {
    out.unbounded_high = true;
  } else {
    std::size_t taken = anchors.back(), rejected = s.count;
    while (rejected - taken > 1) {
      const std::size_t mid = taken + (rejected - taken) / 2;
      (accepted(mid) ? taken : rejected) = mid;
    }
    out.high = s.value(rejected);
    out.high_open = !s.accepts(out.high, Side::at);
  }
  if (bounds_include(out, s.none) != s.accepts(s.none, Side::at))
    return scan(s);
  return out;
}

void fill(const Bounds& bounds, Shift* shift) {
  if (bounds.empty && bounds.beyond != 0) {
    // Zeros decide: no finite ratio makes b / r like a.
    shift->low = shift->high = bounds.beyond > 0 ? kInf : 0;
  } else if (bounds.empty) {
    shift->low = shift->high = kNaN;
    shift->empty = true;
  } else if (bounds.unbounded_low && bounds.unbounded_high) {
    shift->low = shift->high = shift->level = kNaN;
  } else {
    shift->low = bounds.unbounded_low ? 0 : bounds.low;
    shift->low_open = bounds.unbounded_low || bounds.low_open;
    shift->high = bounds.high;
    if (bounds.unbounded_high) shift->high = kInf;
    shift->high_open = bounds.unbounded_high || bounds.high_open;
  }
}

}  // namespace detail

RankTest rank_test(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.empty() || b.empty()) return {};
  std::vector<double> sa = a, sb = b;
  std::sort(sa.begin(), sa.end());
  std::sort(sb.begin(), sb.end());
  const Pooled p = pool(sa, sb, 1, Side::at);
  return use_exact(a.size(), b.size())
             ? exact_test(p, a.size(), b.size(), nullptr)
             : normal_test(p, a.size(), b.size());
}

bool Shift::includes(double r) const {
  if (empty) return false;
  if (std::isnan(low) || std::isnan(high)) return true;
  const bool over_low = r > low || (r == low && !low_open);
  const bool under_high = r < high || (r == high && !high_open);
  return over_low && under_high;
}

Shift ratio_shift(const std::vector<double>& a, const std::vector<double>& b) {
  auto rate = [](double x) { return x >= 0 && std::isfinite(x); };
  if (a.empty() || b.empty() || !std::all_of(a.begin(), a.end(), rate) ||
      !std::all_of(b.begin(), b.end(), rate))
    return {kNaN, kNaN, kNaN, false, false, kNaN};
  std::vector<double> sa = a, sb = b;
  std::sort(sa.begin(), sa.end());
  std::sort(sb.begin(), sb.end());
  const std::size_t na = sa.size(), nb = sb.size();
  // The positive rates: their ratios are the steps.
  const std::vector<double> pa(std::upper_bound(sa.begin(), sa.end(), 0.0),
                               sa.end()),
      pb(std::upper_bound(sb.begin(), sb.end(), 0.0), sb.end());
  const std::size_t steps = pa.size() * pb.size();
  const std::size_t zeros = (nb - pb.size()) * pa.size(),
                    infinite = (na - pa.size()) * pb.size();
  auto ratio = [&](std::size_t k) {  // the k-th of every ratio, from 1
    if (k <= zeros) return 0.0;
    if (k <= zeros + steps) return detail::pair_ratio(pa, pb, k - zeros);
    return kInf;
  };
  Shift shift;
  const std::size_t ratios = zeros + steps + infinite;
  shift.ratio = ratios == 0 ? kNaN
                : ratios % 2 == 1
                    ? ratio((ratios + 1) / 2)
                    : log_middle(ratio(ratios / 2), ratio(ratios / 2 + 1));

  Distributions known;
  const bool exact = use_exact(na, nb);
  detail::Steps s;
  s.count = steps;
  s.value = [&](std::size_t k) { return detail::pair_ratio(pa, pb, k); };
  s.distinct = [&] {
    // From the distinct rates: quantised rates of many runs have few.
    std::vector<double> ua = pa, ub = pb, all;
    ua.erase(std::unique(ua.begin(), ua.end()), ua.end());
    ub.erase(std::unique(ub.begin(), ub.end()), ub.end());
    all.reserve(ua.size() * ub.size());
    for (const double x : ua)
      for (const double y : ub) all.push_back(y / x);
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
  };
  s.statistic = [&](double r, Side side) {
    return u_of_b(pool(sa, sb, r, side), nb);
  };
  s.accepts = [&](double r, Side side) {
    const Pooled p = pool(sa, sb, r, side);
    const RankTest t =
        exact ? exact_test(p, na, nb, &known) : normal_test(p, na, nb);
    return t.p >= kAlpha;
  };
  s.middle = static_cast<double>(na) * static_cast<double>(nb) / 2;
  s.anywhere = s.none = 1;
  const detail::Bounds bounds = detail::invert(s);

  const bool untied = !has_repeats(sa) && !has_repeats(sb) &&
                      !(sa.front() == 0 && sb.front() == 0);
  shift.level = untied ? untied_level(na, nb) : 1 - kAlpha;
  detail::fill(bounds, &shift);
  return shift;
}

Change compare_rates(const std::vector<double>& a,
                     const std::vector<double>& b) {
  Change c;
  c.test = rank_test(a, b);
  c.shift = ratio_shift(a, b);
  if (a.empty() || b.empty()) return c;
  const double middle =
      static_cast<double>(a.size()) * static_cast<double>(b.size()) / 2;
  if (untied_smallest_p(a.size(), b.size(), Sided::two) >= kAlpha)
    c.verdict = Verdict::too_few;
  else if (c.test.smallest_p >= kAlpha)
    c.verdict = Verdict::too_few_distinct;
  else if (c.test.p >= kAlpha)
    c.verdict = Verdict::same;
  else
    c.verdict = c.test.statistic > middle ? Verdict::faster : Verdict::slower;
  return c;
}

std::vector<double> holm(const std::vector<double>& p) {
  const std::size_t m = p.size();
  // A p that is not a number counts as 1: it rejects nothing.
  std::vector<double> clean(m);
  for (std::size_t i = 0; i < m; i++) clean[i] = std::isnan(p[i]) ? 1 : p[i];
  std::vector<std::size_t> order(m);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(
      order.begin(), order.end(),
      [&](std::size_t x, std::size_t y) { return clean[x] < clean[y]; });
  std::vector<double> adjusted(m);
  double running = 0;
  for (std::size_t r = 0; r < m; r++) {
    const std::size_t i = order[r];
    running =
        std::max(running, std::min(1.0, static_cast<double>(m - r) * clean[i]));
    adjusted[i] = running;
  }
  return adjusted;
}

std::size_t min_runs_for(double alpha, Sided sided) {
  if (!(alpha > 0)) return 0;
  // The normal approximation's smallest p falls to 0 long before this.
  for (std::size_t n = 1; n < 100000; n++)
    if (untied_smallest_p(n, n, sided) < alpha) return n;
  return 0;
}

std::string p_text(double p) {
  if (std::isnan(p)) return "-";
  if (p < 0.001) return "<0.001";
  char text[32];
  for (int digits = 3; digits <= 6; digits++) {
    std::snprintf(text, sizeof text, "%.*f", digits, p);
    const double shown = std::strtod(text, nullptr);
    if ((shown < kAlpha) == (p < kAlpha) && (shown != kAlpha || p == kAlpha))
      return text;
  }
  // Within 5e-7 of kAlpha: above it, 0.050000 is not on the wrong side;
  // below it, cut the digits rather than round them up to kAlpha.
  if (p >= kAlpha) return text;
  const long double cut = std::floor(static_cast<long double>(p) * 1e6L) / 1e6L;
  std::snprintf(text, sizeof text, "%.6Lf", cut);
  return text;
}

}  // namespace filerate
