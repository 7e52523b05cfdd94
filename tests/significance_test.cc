// The rank test, the change of the medians and what the gate and the table
// take from them, against reference values.
#include "significance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace filerate {
namespace {

// Stands for a figure the reference does not give, such as the ends of an interval that rejects no
// ratio. NaN compares unequal to itself, so these figures have to go through expect_close and not
// a plain EXPECT_EQ.
constexpr double kNone = NAN;
// The upper end when a zero in a leaves no ratio too high. A zero in a also yields infinite pair
// ratios, which sort above the finite ones.
constexpr double kInf = std::numeric_limits<double>::infinity();

// One pair of samples with what compare_rates has to return for it. a is the base and b is
// measured against it, so a ratio above 1 and the verdict faster both mean that b holds the higher
// rates.
struct Case {
  std::string name;
  std::vector<double> a, b;
  // The statistic counts the pairs in which b is above a, a tie as half: five equal values of 100
  // against 90, 95, 100, 105, 110 give 5 x 2 + 5 x 0.5 = 12.5. p is two-sided and p_slower looks
  // at the low tail alone. The smallest values are the least these sizes and ties can give, for 3
  // against 3 that is 2 / 20 and 1 / 20.
  double statistic, p, p_slower, smallest_p, smallest_p_slower;
  bool exact;
  // The ratio is the median of b / a over the pairs, not the quotient of the two medians: 5
  // against 5 apart gives 111 / 99 = 1.1212, where the medians would give 113 / 101. With an even
  // number of pairs it is the geometric mean of the middle two, as sqrt(1.20 x 1.21) = 1.20499 for
  // 1 against 40. A pair of two zeros has no ratio and is left out.
  double ratio, low;
  // An open end is itself rejected by the test, a closed one is accepted. This decides the verdict
  // when an end is exactly 1: closed at 1 goes with Verdict::same, open at 1 with Verdict::slower
  // or faster.
  bool low_open;
  double high;
  bool high_open;
  double level;  // low, high, level NaN: the test rejects no ratio
  // The two verdicts for samples that cannot reach 0.05 differ in the cause. With too_few the
  // sizes alone rule it out, as 3 against 3 with 0.1 at best. With too_few_distinct the sizes
  // would do, but ties raise the smallest p, as to 0.1587 for 5 against 5 with one side constant
  // in the middle of the other.
  Verdict verdict;
  // Tells apart two intervals whose ends are both NaN: one that takes in no ratio, and one that
  // takes in all of them. The default keeps the flag out of the cases that do not need it.
  bool empty = false;  // the test rejects every ratio
};

// Writes out runs of equal values in the order given: {{48000, 3}, {56000, 2}} becomes three times
// 48000 and then twice 56000. Nothing is sorted or merged.
std::vector<double> repeated(
    std::initializer_list<std::pair<double, int>> runs) {
  std::vector<double> v;
  for (const auto& [x, times] : runs)
    v.insert(v.end(), static_cast<std::size_t>(times), x);
  return v;
}

// Reference values: tests/reference/significance_reference.py, which
// counts every arrangement of the pooled values over exact fractions and
// tests every step of the ratio and a ratio inside every stretch between
// steps.  For the cases without ties, p agrees with SciPy 1.10's
// mannwhitneyu (method "exact", or "asymptotic" with the continuity
// correction) and the interval with R 4.2's wilcox.test(log(b), log(a),
// conf.int = TRUE).
const std::vector<Case>& cases() {
  // Built once, at the first call, and shared by the tests that walk the table, so it must stay
  // const. Designated initializers have to follow the order of the fields in Case; a field left
  // out takes its default or zero, so a forgotten figure would be compared as 0.
  static const std::vector<Case> all = {
      {.name = "3 against 3, apart: cannot reach 0.05",
       .a = {100, 110, 120},
       .b = {130, 140, 150},
       .statistic = 9,
       .p = 0.1,
       .p_slower = 1,
       .smallest_p = 0.1,
       .smallest_p_slower = 0.05,
       .exact = true,
       .ratio = 1.272727273,
       .low = kNone,
       .low_open = false,
       .high = kNone,
       .high_open = false,
       .level = kNone,
       .verdict = Verdict::too_few},
      {.name = "5 against 5, apart",
       .a = {101, 104, 99, 97, 103},
       .b = {111, 115, 109, 120, 113},
       .statistic = 25,
       .p = 0.007936507937,
       .p_slower = 1,
       .smallest_p = 0.007936507937,
       .smallest_p_slower = 0.003968253968,
       .exact = true,
       .ratio = 1.121212121,
       .low = 1.067307692,
       .low_open = true,
       .high = 1.188118812,
       .high_open = true,
       .level = 0.9682539683,
       .verdict = Verdict::faster},
      {.name = "7 against 7, overlapping",
       .a = {134500, 129833, 141166, 120500, 138666, 131000, 127333},
       .b = {139000, 146500, 128166, 151333, 144833, 137500, 149166},
       .statistic = 41,
       .p = 0.03787878788,
       .p_slower = 0.9868881119,
       .smallest_p = 0.0005827505828,
       .smallest_p_slower = 0.0002913752914,
       .exact = true,
       .ratio = 1.076825279,
       .low = 1.002408665,
       .low_open = true,
       .high = 1.153526971,
       .high_open = true,
       .level = 0.9621212121,
       .verdict = Verdict::faster},
      {.name = "4 against 6, not significant",
       .a = {1218000, 1324000, 972000, 1190000},
       .b = {1338618, 1195486, 1737568, 1402000, 1290000, 1510000},
       .statistic = 21,
       .p = 0.06666666667,
       .p_slower = 0.980952381,
       .smallest_p = 0.009523809524,
       .smallest_p_slower = 0.004761904762,
       .exact = true,
       .ratio = 1.164530557,
       .low = 0.9815155993,
       .low_open = true,
       .high = 1.460141176,
       .high_open = true,
       .level = 0.9619047619,
       .verdict = Verdict::same},
      {.name = "1 against 1",
       .a = {100},
       .b = {120},
       .statistic = 1,
       .p = 1,
       .p_slower = 1,
       .smallest_p = 1,
       .smallest_p_slower = 0.5,
       .exact = true,
       .ratio = 1.2,
       .low = kNone,
       .low_open = false,
       .high = kNone,
       .high_open = false,
       .level = kNone,
       .verdict = Verdict::too_few},
      {.name = "1 against 40: the interval takes both its ends",
       .a = {100},
       .b =
           [] {
             // The values 101 to 140 against a single 100 are the fewest that bring p under 0.05:
             // 2 / 41 = 0.0488. At the ratio 1.01 the lowest scaled value ties with 100, which
             // lifts p above 0.05, so that end belongs to the interval; likewise 1.4 at the top.
             std::vector<double> v;
             for (int x = 101; x <= 140; x++) v.push_back(x);
             return v;
           }(),
       .statistic = 40,
       .p = 0.0487804878,
       .p_slower = 1,
       .smallest_p = 0.0487804878,
       .smallest_p_slower = 0.0243902439,
       .exact = true,
       .ratio = 1.204989627,
       .low = 1.01,
       .low_open = false,
       .high = 1.4,
       .high_open = false,
       .level = 0.9512195122,
       .verdict = Verdict::faster},
      {.name = "7 against 7, ties within and across: 1 at the closed end",
       .a = {134500, 134500, 129833, 141166, 138666, 131000, 131000},
       .b = {139000, 134500, 131000, 151333, 144833, 139000, 149166},
       .statistic = 39,
       .p = 0.06643356643,
       .p_slower = 0.9740675991,
       .smallest_p = 0.0005827505828,
       .smallest_p_slower = 0.0002913752914,
       .exact = true,
       .ratio = 1.05667087,
       .low = 1,
       .low_open = false,
       .high = 1.115533031,
       .high_open = true,
       .level = 0.95,
       .verdict = Verdict::same},
      {.name = "4 against 6, ties",
       .a = {60000, 61000, 61000, 59000},
       .b = {61000, 62000, 63000, 61000, 64000, 62000},
       .statistic = 22,
       .p = 0.05714285714,
       .p_slower = 1,
       .smallest_p = 0.009523809524,
       .smallest_p_slower = 0.004761904762,
       .exact = true,
       .ratio = 1.033060073,
       .low = 1,
       .low_open = false,
       .high = 1.050847458,
       .high_open = false,
       .level = 0.95,
       .verdict = Verdict::same},
      {.name = "one side constant, in the middle of the other",
       .a = repeated({{100, 5}}),
       .b = {90, 95, 100, 105, 110},
       .statistic = 12.5,
       .p = 1,
       .p_slower = 0.6031746032,
       .smallest_p = 0.1587301587,
       .smallest_p_slower = 0.07936507937,
       .exact = true,
       .ratio = 1,
       .low = 0.9,
       .low_open = true,
       .high = 1.1,
       .high_open = true,
       .level = 0.95,
       .verdict = Verdict::too_few_distinct},
      {.name = "one side constant, below the other",
       .a = repeated({{100, 5}}),
       .b = {101, 102, 103, 104, 105},
       .statistic = 25,
       .p = 0.007936507937,
       .p_slower = 1,
       .smallest_p = 0.007936507937,
       .smallest_p_slower = 0.003968253968,
       .exact = true,
       .ratio = 1.03,
       .low = 1.01,
       .low_open = true,
       .high = 1.05,
       .high_open = true,
       .level = 0.95,
       .verdict = Verdict::faster},
      {.name = "all values equal",
       .a = repeated({{7, 4}}),
       .b = repeated({{7, 5}}),
       .statistic = 10,
       .p = 1,
       .p_slower = 1,
       .smallest_p = 1,
       .smallest_p_slower = 1,
       .exact = true,
       .ratio = 1,
       .low = 1,
       .low_open = false,
       .high = 1,
       .high_open = false,
       .level = 0.95,
       .verdict = Verdict::too_few_distinct},
      {.name = "five equal against three lower and two equal: too few distinct",
       .a = repeated({{56000, 5}}),
       .b = repeated({{48000, 3}, {56000, 2}}),
       .statistic = 5,
       .p = 0.1666666667,
       .p_slower = 0.08333333333,
       .smallest_p = 0.1666666667,
       .smallest_p_slower = 0.08333333333,
       .exact = true,
       .ratio = 0.8571428571,
       .low = 0.8571428571,
       .low_open = false,
       .high = 1,
       .high_open = false,
       .level = 0.95,
       .verdict = Verdict::too_few_distinct},
      {.name = "quantised, p just under 0.05: 1 at the open end",
       .a = {64000, 64000, 64000, 72000, 72000, 72000},
       .b = {56000, 64000, 56000, 64000, 64000, 56000},
       .statistic = 4.5,
       .p = 0.04329004329,
       .p_slower = 0.02164502165,
       .smallest_p = 0.04329004329,
       .smallest_p_slower = 0.02164502165,
       .exact = true,
       .ratio = 0.8819171037,
       .low = 0.7777777778,
       .low_open = true,
       .high = 1,
       .high_open = true,
       .level = 0.95,
       .verdict = Verdict::slower},
      {.name = "both constant, apart: one ratio alone is accepted",
       .a = repeated({{1, 5}}),
       .b = repeated({{2, 5}}),
       .statistic = 25,
       .p = 0.007936507937,
       .p_slower = 1,
       .smallest_p = 0.007936507937,
       .smallest_p_slower = 0.003968253968,
       .exact = true,
       .ratio = 2,
       .low = 2,
       .low_open = false,
       .high = 2,
       .high_open = false,
       .level = 0.95,
       .verdict = Verdict::faster},
      {.name = "a zero in b among rates 2 % slower",
       .a = {100000, 100400, 99600, 100200, 99800, 100600, 99400, 100100, 99900,
             100300},
       .b = {98000, 98400, 0, 98200, 97800, 98600, 97400, 98100, 97900, 98300},
       .statistic = 0,
       .p = 1.082508822e-05,
       .p_slower = 5.412544112e-06,
       .smallest_p = 1.082508822e-05,
       .smallest_p_slower = 5.412544112e-06,
       .exact = true,
       .ratio = 0.9799899899,
       .low = 0.9751491054,
       .low_open = true,
       .high = 0.983935743,
       .high_open = true,
       .level = 0.9567429475,
       .verdict = Verdict::slower},
      {.name = "a zero in a: no ratio is too high",
       .a = {0, 100, 104, 98, 102},
       .b = {101, 99, 103, 100, 105},
       .statistic = 16.5,
       .p = 0.4603174603,
       .p_slower = 0.8095238095,
       .smallest_p = 0.007936507937,
       .smallest_p_slower = 0.003968253968,
       .exact = true,
       .ratio = 1.010204082,
       .low = 0.9705882353,
       .low_open = true,
       .high = kInf,
       .high_open = true,
       .level = 0.9682539683,
       .verdict = Verdict::same},
      {.name = "b all zero: -100 %",
       .a = {100, 101, 102, 103, 104},
       .b = repeated({{0, 5}}),
       .statistic = 0,
       .p = 0.007936507937,
       .p_slower = 0.003968253968,
       .smallest_p = 0.007936507937,
       .smallest_p_slower = 0.003968253968,
       .exact = true,
       .ratio = 0,
       .low = 0,
       .low_open = false,
       .high = 0,
       .high_open = false,
       .level = 0.95,
       .verdict = Verdict::slower},
      {.name = "zeros on both sides: no ratio rejected",
       .a = {0, 0, 100, 104, 98, 102},
       .b = {0, 99, 103, 100, 105},
       .statistic = 18.5,
       .p = 0.5670995671,
       .p_slower = 0.7467532468,
       .smallest_p = 0.004329004329,
       .smallest_p_slower = 0.002164502165,
       .exact = true,
       .ratio = 1.015293303,
       .low = kNone,
       .low_open = false,
       .high = kNone,
       .high_open = false,
       .level = kNone,
       .verdict = Verdict::same},
      {.name = "25 against 25: normal approximation",
       .a = {1002, 1013, 987,  995,  1020, 1008, 979,  1016, 999,
             1004, 990,  1011, 985,  1027, 997,  1006, 1019, 983,
             1001, 1009, 993,  1014, 988,  1023, 1000},
       .b = {1031, 1018, 1042, 1007, 1025, 1038, 1012, 1047, 1029,
             1021, 1036, 1003, 1044, 1015, 1033, 1026, 1049, 1010,
             1040, 1024, 1035, 1017, 1046, 1028, 1039},
       .statistic = 570,
       .p = 6.147258544e-07,
       .p_slower = 0.999999722,
       .smallest_p = 1.415656225e-09,
       .smallest_p_slower = 7.078281124e-10,
       .exact = false,
       .ratio = 1.025948104,
       .low = 1.017857143,
       .low_open = true,
       .high = 1.034170854,
       .high_open = true,
       .level = 0.9521942047,
       .verdict = Verdict::faster},
      {.name = "22 against 24 with ties: normal approximation",
       .a = {10, 11, 12, 12, 13, 13, 13, 14, 14, 15, 15,
             15, 16, 16, 17, 18, 18, 19, 20, 20, 21, 22},
       .b = {12, 13, 14, 15, 15, 16, 16, 17, 17, 17, 18, 18,
             19, 19, 20, 20, 21, 21, 22, 23, 24, 25, 25, 26},
       .statistic = 384.5,
       .p = 0.008145301088,
       .p_slower = 0.9961852029,
       .smallest_p = 7.601220049e-09,
       .smallest_p_slower = 3.800610025e-09,
       .exact = false,
       .ratio = 1.214285714,
       .low = 1.0625,
       .low_open = false,
       .high = 1.388888889,
       .high_open = true,
       .level = 0.95,
       .verdict = Verdict::faster},
      {.name = "300 against 300 of a few distinct rates: no ratio accepted",
       .a = repeated({{48000, 100}, {56000, 100}, {64000, 100}}),
       .b = repeated({{40000, 40}, {48000, 100}, {56000, 100}, {64000, 80}}),
       .statistic = 40000,
       .p = 0.0001657803641,
       .p_slower = 8.289018204e-05,
       .smallest_p = 1.787420485e-94,
       .smallest_p_slower = 2.948288961e-92,
       .exact = false,
       .ratio = 1,
       .low = kNone,
       .low_open = false,
       .high = kNone,
       .high_open = false,
       .level = 0.95,
       .verdict = Verdict::slower,
       .empty = true},
      {.name = "21 against 21 of four distinct rates: normal approximation",
       .a = repeated({{48000, 4}, {56000, 9}, {64000, 8}}),
       .b = repeated({{40000, 2}, {48000, 7}, {56000, 9}, {64000, 3}}),
       .statistic = 141.5,
       .p = 0.03588530448,
       .p_slower = 0.01794265224,
       .smallest_p = 1.500149542e-06,
       .smallest_p_slower = 7.500747711e-07,
       .exact = false,
       .ratio = 0.875,
       .low = 0.8571428571,
       .low_open = true,
       .high = 1,
       .high_open = true,
       .level = 0.95,
       .verdict = Verdict::slower},
  };
  return all;
}

// Equal to the printed digits of the reference, or both NaN.
void expect_close(double got, double want, const std::string& what) {
  // Has to come first: a NaN on either side fails EXPECT_NEAR, even where NaN is what the
  // reference asks for.
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
    return;
  }
  // The tolerance below grows with the wanted value, so an infinite one would let any finite
  // result pass. Plain equality also checks the sign.
  if (std::isinf(want)) {
    EXPECT_EQ(got, want) << what;
    return;
  }
  // Relative above 1 and absolute below it: a U of 40000 may be off by 8e-5, a p by 2e-9. The
  // table's figures carry about ten digits, so a tighter bound would fail on their rounding.
  EXPECT_NEAR(got, want, 2e-9 * std::max(1.0, std::abs(want))) << what;
}

// A single call of compare_rates yields the test, the interval and the verdict, so the three are
// checked as they come out together. The case's name in each message tells which row of the table
// failed.
TEST(Significance, MatchesTheReferenceValues) {
  for (const Case& c : cases()) {
    const Change ch = compare_rates(c.a, c.b);
    expect_close(ch.test.statistic, c.statistic, c.name + ": U");
    expect_close(ch.test.p, c.p, c.name + ": p");
    expect_close(ch.test.p_slower, c.p_slower, c.name + ": p slower");
    expect_close(ch.test.smallest_p, c.smallest_p, c.name + ": smallest p");
    expect_close(ch.test.smallest_p_slower, c.smallest_p_slower,
                 c.name + ": smallest p slower");
    EXPECT_EQ(ch.test.exact, c.exact) << c.name;
    expect_close(ch.shift.ratio, c.ratio, c.name + ": ratio");
    expect_close(ch.shift.low, c.low, c.name + ": low");
    expect_close(ch.shift.high, c.high, c.name + ": high");
    // Without ends, the open flags in the table are mere fillers and are not compared. Testing low
    // alone is enough, since in the table low and high are NaN together.
    if (!std::isnan(c.low)) {
      EXPECT_EQ(ch.shift.low_open, c.low_open) << c.name;
      EXPECT_EQ(ch.shift.high_open, c.high_open) << c.name;
    }
    expect_close(ch.shift.level, c.level, c.name + ": level");
    EXPECT_EQ(ch.verdict, c.verdict) << c.name;
    EXPECT_EQ(ch.shift.empty, c.empty) << c.name;
  }
}

TEST(Significance, IsSymmetricInItsSides) {
  for (const Case& c : cases()) {
    const Change there = compare_rates(c.a, c.b),
                 back = compare_rates(c.b, c.a);
    expect_close(back.test.p, there.test.p, c.name + ": p");
    expect_close(back.test.smallest_p, there.test.smallest_p,
                 c.name + ": smallest p");
    // A ratio of 0, from a b that is all zero, becomes infinity here by the rules of
    // floating-point division, and expect_close then wants exactly that. NaN stays NaN.
    expect_close(back.shift.ratio, 1 / there.shift.ratio, c.name + ": ratio");
    expect_close(back.shift.low, 1 / there.shift.high, c.name + ": low");
    expect_close(back.shift.high, 1 / there.shift.low, c.name + ": high");
    // The flags must move with their ends: what was open at the top is open at the bottom once the
    // ratios are inverted.
    EXPECT_EQ(back.shift.low_open, there.shift.high_open) << c.name;
    EXPECT_EQ(back.verdict == Verdict::slower, there.verdict == Verdict::faster)
        << c.name;
  }
}

// Samples of powers of two, with zeros: ties within and across at every
// step, and b / r exact at each step ratio r, so that the test of a
// against b / r can be run as is.
std::vector<double> powers_of_two(std::mt19937* random, std::size_t n,
                                  int spread, bool zeros) {
  // Both bounds are included. The exponent -1 stands for a rate of zero, so with zeros and a
  // spread of 1 the values are 0, 1 and 2, each with a chance of one in three.
  std::uniform_int_distribution<int> exponent(zeros ? -1 : 0, spread);
  std::vector<double> v(n);
  for (double& x : v) {
    const int e = exponent(*random);
    // A power of two is exact in a double, and so is the quotient of two of them; a rounded value
    // here would break ties that the tests rely on.
    x = e < 0 ? 0 : std::ldexp(1.0, e);
  }
  return v;
}

// The steps of the ratio, and a ratio inside each stretch between them
// and beyond them.
std::vector<double> ratios_to_try(const std::vector<double>& a,
                                  const std::vector<double>& b) {
  // The outcome of the test can change only where b / r meets a value of a, that is at a ratio y /
  // x of some pair. Trying each of these steps and one ratio in each stretch around them therefore
  // covers all positive ratios.
  std::vector<double> steps;
  for (const double x : a)
    for (const double y : b)
      if (x > 0 && y > 0) steps.push_back(y / x);
  std::sort(steps.begin(), steps.end());
  // Removes only neighbours that are equal, hence the sort before it. Equal steps come out as the
  // same double because the quotients are exact.
  steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
  std::vector<double> tried = {1};
  // One side is all zeros, so there is no step and the outcome is the same at each positive ratio;
  // 1 is enough.
  if (steps.empty()) return tried;
  tried.push_back(steps.front() / 2);
  for (std::size_t i = 0; i < steps.size(); i++) {
    tried.push_back(steps[i]);
    // The geometric mean lies strictly between two neighbouring steps, and twice the last step
    // lies beyond them all. Steps 1 and 2 give the ratios 1, 0.5, 1, 1.414, 2 and 4.
    tried.push_back(i + 1 < steps.size() ? std::sqrt(steps[i] * steps[i + 1])
                                         : steps[i] * 2);
  }
  return tried;
}

// Checks the interval against its definition: it must include a ratio r exactly when the rank test
// of a against b / r does not reject. The ends are thus tested without any reference values, open
// and closed ones alike.
TEST(Significance, TheIntervalIsTheSetOfRatiosTheTestAccepts) {
  // Exact sizes, and sizes of the normal approximation.
  std::mt19937 random(19);
  for (int round = 0; round < 300; round++) {
    // One round in ten draws 21 to 30 values a side, past the sizes counted exactly; the others
    // draw 1 to 10, so that samples too small to reject anything come up too.
    const bool normal = round % 10 == 9;
    std::uniform_int_distribution<std::size_t> size(normal ? 21 : 1,
                                                    normal ? 30 : 10);
    const int spread = 1 + round % 4;
    // Zeros may come up in a in each third round and in b in each fifth, so both sides can hold
    // them in each fifteenth, where pairs of two zeros have no ratio.
    const std::vector<double> a =
        powers_of_two(&random, size(random), spread, round % 3 == 0);
    const std::vector<double> b =
        powers_of_two(&random, size(random), spread, round % 5 == 0);
    const Change c = compare_rates(a, b);
    const std::string what = "round " + std::to_string(round);
    // The verdict and the interval agree.
    EXPECT_EQ(c.test.p < kAlpha, !c.shift.includes(1)) << what;
    for (const double r : ratios_to_try(a, b)) {
      // A fresh copy for each ratio, so that the divisions do not pile up on one another.
      std::vector<double> scaled = b;
      for (double& y : scaled) y /= r;
      // A p equal to kAlpha counts as accepted, matching the strict p < kAlpha that rejects; both
      // must change together or the ends would come out wrong.
      EXPECT_EQ(rank_test(a, scaled).p >= kAlpha, c.shift.includes(r))
          << what << " ratio " << r;
    }
  }
}

// A verdict of faster or slower must go with an interval that leaves out 1, and any other verdict
// with one that takes it in. That holds for the too_few cases as well, whose missing ends must not
// read as a rejection, and for the empty interval, which must.
TEST(Significance, VerdictAgreesWithTheIntervalInEveryCase) {
  for (const Case& c : cases()) {
    const Change ch = compare_rates(c.a, c.b);
    EXPECT_EQ(ch.test.p < kAlpha, !ch.shift.includes(1)) << c.name;
    EXPECT_EQ(ch.verdict == Verdict::faster || ch.verdict == Verdict::slower,
              !ch.shift.includes(1))
        << c.name;
    // A NaN level marks an interval that rejects no ratio and has no figure to compare. The other
    // levels are held to 1 - kAlpha without a tolerance.
    if (!std::isnan(ch.shift.level)) {
      EXPECT_GE(ch.shift.level, 1 - kAlpha) << c.name;
    }
  }
}

TEST(Significance, CoversTheTrueRatioAtLeastAtItsLevel) {
  // b is r times rates drawn as a's are, so that b / r and a are alike
  // and the test at r rejects as often as it errs.  Rates of a few
  // distinct values (ties within and across), and rates without ties.
  std::mt19937 random(5);
  for (const bool quantised : {true, false}) {
    // The quantised rates are 80000, 88000, 96000 and 104000, so seven draws a side nearly always
    // tie. The fine ones come from some 30000 whole numbers, where ties are rare.
    std::uniform_int_distribution<int> passes(10, 13), fine(100000, 130000);
    auto rate = [&] {
      return quantised ? 8000.0 * passes(random) : 1.0 * fine(random);
    };
    // In the quantised runs this ratio is itself a step whenever a and b drew the same rate, so
    // whether it counts as covered can hang on an end being open or closed.
    const double r = 0.96;
    const int trials = 4000;
    int covered = 0;
    // Keeps the lowest level that any trial claimed, since the level varies with the sample.
    // Coverage over all trials is held against that one: for 0.95 at least 0.936, or 3744 of the
    // 4000.
    double level = 1;
    for (int i = 0; i < trials; i++) {
      std::vector<double> a(7), b(7);
      for (double& x : a) x = rate();
      for (double& y : b) y = r * rate();
      const Shift s = compare_rates(a, b).shift;
      covered += s.includes(r);
      if (!std::isnan(s.level)) level = std::min(level, s.level);
    }
    // Within four standard errors, sqrt(0.05 * 0.95 / 4000) = 0.0034.
    EXPECT_GE(covered / static_cast<double>(trials), level - 0.014)
        << (quantised ? "quantised" : "without ties") << ", level " << level;
  }
}

// All of b lies above all of a, the most extreme order there is, so p is the smallest these sizes
// allow. The verdict must then be faster as soon as the sizes can reach 0.05, and too_few until
// then: 3 against 4 gives 2 / 35 = 0.057, 3 against 5 gives 2 / 56 = 0.036.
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

// The result is the number of runs on each side, with both sides equal. p has to be strictly below
// the threshold, which is why the cases that hit it exactly need one run more. A threshold of 0
// cannot be met, and the answer 0 says that no number of runs will do.
TEST(Significance, LeastRunsToReachAThreshold) {
  struct Want {
    double alpha;
    Sided sided;
    std::size_t runs;
  } wants[] = {
      {kAlpha, Sided::two, 4},      // 2 / 70 = 0.029; 3 gives 0.1
      {kAlpha, Sided::one, 4},      // 1 / 70; 3 gives exactly 1 / 20
      {kAlpha / 5, Sided::one, 5},  // 1 / 252; 4 gives 1 / 70 = 0.014
      {kAlpha / 5, Sided::two, 5},  // 2 / 252
      {0.1, Sided::two, 4},         // 3 gives exactly 0.1
      {1e-9, Sided::two, 17},       // 2 / C(34, 17) = 8.6e-10
      // Beyond 20 against 20 the normal approximation, whose tail is the
      // heavier: 1 / C(40, 20) = 7.3e-12, but 34 against 34 for 1e-12.
      {1e-12, Sided::one, 34},
      {0, Sided::two, 0},
  };
  for (const Want& w : wants)
    EXPECT_EQ(min_runs_for(w.alpha, w.sided), w.runs) << w.alpha;
}

// Without a pair there is nothing to reject: p is 1, the ratio is NaN and the interval still
// includes 1, so an empty side cannot read as a change.
TEST(Significance, EmptySides) {
  for (const auto& [a, b] :
       {std::pair<std::vector<double>, std::vector<double>>{{}, {1, 2, 3}},
        {{1, 2, 3}, {}}}) {
    const Change c = compare_rates(a, b);
    EXPECT_EQ(c.test.p, 1);
    EXPECT_EQ(c.test.p_slower, 1);
    EXPECT_EQ(c.verdict, Verdict::too_few);
    EXPECT_TRUE(std::isnan(c.shift.ratio));
    EXPECT_TRUE(c.shift.includes(1));
  }
  // A rate that is not one: ranks, but no ratio.
  const Change bad = compare_rates({-1, 1, 2, 3}, {10, 11, 12, 13});
  // The ranks need only an order, and -1 sorts below the rest: all 16 pairs have b above a, p is 2
  // / 70 = 0.029 and the verdict stands. A ratio to a negative rate means nothing, so it is NaN.
  EXPECT_EQ(bad.verdict, Verdict::faster);
  EXPECT_TRUE(std::isnan(bad.shift.ratio));
}

// Compares pair_ratio with a full sort of the quotients. k counts from 1, so rank k is all[k - 1],
// and both samples are sorted before they are handed over.
TEST(Significance, PairRatioIsTheOrderStatistic) {
  // The seed fixes the engine's numbers, but the standard leaves the algorithm of
  // uniform_int_distribution open, so another standard library may draw other samples. The checks
  // must hold for whatever is drawn.
  std::mt19937 random(7);
  for (int round = 0; round < 50; round++) {
    std::uniform_int_distribution<int> size(1, 60),
        value(1, round % 2 ? 8 : 1 << 30);
    std::vector<double> a(static_cast<std::size_t>(size(random))),
        b(static_cast<std::size_t>(size(random)));
    // Thirds make most values and quotients inexact. The comparison below is for equality, so
    // pair_ratio has to return the very double that y / x gives and not one close to it.
    for (double& x : a) x = value(random) / 3.0;
    for (double& x : b) x = value(random) / 3.0;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::vector<double> all;
    for (const double x : a)
      for (const double y : b) all.push_back(y / x);
    std::sort(all.begin(), all.end());
    // The stride keeps it to at most 17 ranks a round: 3600 pairs give steps of 212. The last rank
    // is usually stepped over, so it is checked on its own after the loop.
    for (std::size_t k = 1; k <= all.size(); k += 1 + all.size() / 17)
      EXPECT_EQ(detail::pair_ratio(a, b, k), all[k - 1])
          << "round " << round << " k " << k;
    EXPECT_EQ(detail::pair_ratio(a, b, all.size()), all.back());
  }
}

TEST(Significance, SubsetSumsCountEverySubset) {
  // The subsets of two of {2, 3, 3, 6}: 5, 5, 8, 6, 9, 9.
  const std::vector<double> counts = detail::subset_sums({2, 3, 3, 6}, 2);
  // The index is the sum and the entry the number of subsets with it, up to the largest sum, 3 + 6
  // = 9. The two 3s count as different members, so 5 and 9 come up twice, and the entries add up
  // to C(4, 2) = 6.
  const std::vector<double> want = {0, 0, 0, 0, 0, 2, 1, 0, 1, 2};
  EXPECT_EQ(counts, want);
  // There is one subset of no members, the empty one, with the sum 0.
  EXPECT_EQ(detail::subset_sums({1, 2, 3}, 0), std::vector<double>{1});
}

// The smallest p is multiplied by the number of tests, the next by one less and so on; each result
// is raised to the largest before it and capped at 1. The results come back in the order of the
// input, not sorted. A NaN still counts as a test, so 0.01 beside one becomes 2 x 0.01.
TEST(Holm, AdjustsInTheOrderGiven) {
  struct Want {
    std::vector<double> p, adjusted;
  } wants[] = {
      {{}, {}},
      {{0.03}, {0.03}},
      // 5 x 0.01, 4 x 0.02, 3 x 0.04 = 0.12, 2 x 0.04 = 0.08 held up to
      // 0.12, 1 x 0.5.
      {{0.04, 0.01, 0.5, 0.02, 0.04}, {0.12, 0.05, 0.5, 0.08, 0.12}},
      // A later, larger product never lowers an earlier one; at most 1.
      {{0.3, 0.001, 0.3, 0.9}, {0.9, 0.004, 0.9, 0.9}},
      {{0.6, 0.7}, {1, 1}},
      // Not a number rejects nothing.
      {{NAN, 0.01}, {1, 0.02}},
  };
  for (const Want& w : wants) {
    const std::vector<double> got = holm(w.p);
    // Stops the test on a wrong length, since the loop below indexes both vectors by the size of
    // got.
    ASSERT_EQ(got.size(), w.adjusted.size());
    for (std::size_t i = 0; i < got.size(); i++)
      EXPECT_NEAR(got[i], w.adjusted[i], 1e-15) << i;
  }
}

// Three decimals are the rule, and more are given when these would read 0.050 for a p that is not
// 0.05: 0.0495 and 0.0501 keep four. Just below 0.05 the text is cut after six decimals and not
// rounded, so 0.0499999 reads 0.049999. At the low end 0.000999 reads <0.001 and not 0.001.
TEST(PText, NeverRoundsAcrossAlpha) {
  struct Want {
    double p;
    const char* text;
  } wants[] = {
      {0, "<0.001"},           {0.000999, "<0.001"}, {0.001, "0.001"},
      {0.0316, "0.032"},       {0.0494, "0.049"},    {0.0495, "0.0495"},
      {0.0499, "0.0499"},      {0.04996, "0.04996"}, {0.049999, "0.049999"},
      {0.0499999, "0.049999"}, {0.05, "0.050"},      {0.0500004, "0.050000"},
      {0.0501, "0.0501"},      {0.05049, "0.0505"},  {0.0505, "0.051"},
      {0.32, "0.320"},         {1, "1.000"},         {NAN, "-"},
  };
  for (const Want& w : wants) EXPECT_EQ(p_text(w.p), w.text) << w.p;
}

}  // namespace
}  // namespace filerate
