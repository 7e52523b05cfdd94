#!/usr/bin/env python3
"""Reference values for the tables of tests/significance_test.cc and
tests/paired_test.cc.

Not run by the tests, nor needed to build or run them: its figures are
written into the tables once, and it is kept so that they can be checked
again.  It shares no code with the command: every p-value comes from
counting every arrangement (every subset of the pooled positions that b
can take, every sign of the paired log ratios) over exact rational
arithmetic, and every interval from testing every step and a shift inside
every stretch between steps.  The normal approximation's cases use the
formulas with the mid-ranks counted here.  Needs NumPy and SciPy (Debian's
python3-scipy), the latter only for the normal distribution.

usage: python3 tests/reference/significance_reference.py
"""

import itertools
import math
from fractions import Fraction as F

import numpy as np
from scipy.stats import norm

ALPHA = 0.05
INF = math.inf


def midranks2(keys):
    """Twice the mid-rank of each key, ties by equality."""
    order = sorted(range(len(keys)), key=lambda i: keys[i])
    ranks = [0] * len(keys)
    i = 0
    while i < len(order):
        j = i
        while j + 1 < len(order) and keys[order[j + 1]] == keys[order[i]]:
            j += 1
        for k in range(i, j + 1):
            ranks[order[k]] = i + j + 2
        i = j + 1
    return ranks


def tails(sums, observed):
    """P(S <= s), P(S >= s) over equally likely outcomes."""
    sums = np.asarray(sums)
    return np.mean(sums <= observed), np.mean(sums >= observed)


# ---- two independent samples ---------------------------------------------

def scaled(b, r):
    """b / r exactly; zeros stay zeros."""
    return [F(0) if y == 0 else F(y) / r for y in b]


def exact_u(a, b_over_r, every=False):
    """The test of a against b / r by counting every arrangement: the
    two-sided p, the one-sided p for b below a and, with every, the
    smallest of each over all arrangements."""
    pooled = [F(x) for x in a] + list(b_over_r)
    r2 = midranks2(pooled)
    n, nb = len(pooled), len(b_over_r)
    observed = sum(r2[len(a):])
    scores = np.array(r2)
    combos = np.array(list(itertools.combinations(range(n), nb)))
    sums = scores[combos].sum(axis=1)
    below, above = tails(sums, observed)
    out = {"p": min(1.0, 2 * min(below, above)), "p_slower": below}
    if every:
        values, counts = np.unique(sums, return_counts=True)
        cum = np.cumsum(counts) / counts.sum()
        ps = [min(1.0, 2 * min(cum[i], 1 - (cum[i - 1] if i else 0)))
              for i in range(len(values))]
        out["smallest_p"] = min(ps)
        out["smallest_p_slower"] = cum[0]
    out["u"] = observed / 2 - nb * (nb + 1) / 2
    return out


def normal_u(a, b_over_r):
    pooled = [F(x) for x in a] + list(b_over_r)
    r2 = midranks2(pooled)
    n1, n2 = len(a), len(b_over_r)
    n = n1 + n2
    groups = {}
    for x in pooled:
        groups[x] = groups.get(x, 0) + 1
    ties = sum(t ** 3 - t for t in groups.values())
    var = n1 * n2 / 12 * ((n + 1) - ties / (n * (n - 1)))
    mean = n1 * n2 / 2
    sd = math.sqrt(var)
    u = sum(r2[n1:]) / 2 - n2 * (n2 + 1) / 2
    srt = sorted(r2)
    least = sum(srt[:n2]) / 2 - n2 * (n2 + 1) / 2
    most = sum(srt[-n2:]) / 2 - n2 * (n2 + 1) / 2

    def two(x):
        return min(1.0, 2 * norm.sf((abs(x - mean) - 0.5) / sd))

    def slower(x):
        return norm.cdf((x - mean + 0.5) / sd)

    return {"p": two(u), "p_slower": slower(u), "u": u,
            "smallest_p": min(two(least), two(most)),
            "smallest_p_slower": slower(least)}


def ratio_median(a, b):
    ratios = []
    for x in a:
        for y in b:
            if x == 0 and y == 0:
                continue
            ratios.append(INF if x == 0 else F(y) / x)
    ratios.sort()
    m = len(ratios)
    if m % 2:
        return float(ratios[m // 2])
    lo, hi = ratios[m // 2 - 1], ratios[m // 2]
    if lo == 0 or hi == 0:
        return 0.0
    if lo == INF or hi == INF:
        return INF
    return math.exp((math.log(lo) + math.log(hi)) / 2)


def invert(steps, accepts):
    """The hull of {t : accepts(t)} over every step and a point inside
    every stretch: (low, high, low_open, high_open), None for unbounded
    ends, or 'empty'."""
    elems = [("below", steps[0] / 2 if steps[0] > 0 else steps[0] - 1)]
    for i, v in enumerate(steps):
        elems.append(("at", v))
        nxt = steps[i + 1] if i + 1 < len(steps) else None
        elems.append(("above", (v + nxt) / 2 if nxt is not None else
                      (v * 2 if v > 0 else v + 1)))
    ok = [accepts(t) for _, t in elems]
    idx = [i for i, x in enumerate(ok) if x]
    if not idx:
        return "empty"
    if idx[-1] - idx[0] + 1 != len(idx):
        raise SystemExit("the accepted set has a gap")
    first, last = idx[0], idx[-1]
    if first == 0:
        low, low_open = None, True
    else:
        kind, t = elems[first]
        low, low_open = (t, False) if kind == "at" else (elems[first - 1][1], True)
    if last == len(elems) - 1:
        high, high_open = None, True
    else:
        kind, t = elems[last]
        high, high_open = (t, False) if kind == "at" else (elems[last + 1][1], True)
    return low, high, low_open, high_open


def untied_level_u(na, nb, exact):
    if exact:
        n = na + nb
        combos = np.array(list(itertools.combinations(range(1, n + 1), nb)))
        sums = combos.sum(axis=1)
        values, counts = np.unique(sums, return_counts=True)
        total = counts.sum()
        cum = np.cumsum(counts)
        rejected = 0
        for i in range(len(values)):
            below = cum[i] / total
            above = 1 - (cum[i - 1] / total if i else 0)
            if 2 * min(below, above) < ALPHA:
                rejected += counts[i]
        return 1 - rejected / total
    mean = na * nb / 2
    sd = math.sqrt(na * nb * (na + nb + 1) / 12)
    q = math.ceil(mean - norm.ppf(0.975) * sd - 0.5)
    return 1 - 2 * norm.cdf((q - 0.5 - mean) / sd)


def two_sample(name, a, b, exact):
    test = exact_u if exact else normal_u
    at_one = test(a, scaled(b, F(1)), **({"every": True} if exact else {}))
    steps = sorted({F(y) / x for x in a for y in b if x > 0 and y > 0})

    def accepts(r):
        return test(a, scaled(b, r))["p"] >= ALPHA

    if steps:
        bounds = invert(steps, accepts)
    else:
        bounds = (None, None, True, True) if accepts(F(1)) else "empty"
    untied = (len(set(a)) == len(a) and len(set(b)) == len(b)
              and not (0 in a and 0 in b))
    level = untied_level_u(len(a), len(b), exact) if untied else 1 - ALPHA
    middle = len(a) * len(b) / 2
    if bounds == "empty" and steps:
        # U is largest below the first step and smallest above the last.
        most = test(a, scaled(b, steps[0] / 2))["u"]
        least = test(a, scaled(b, steps[-1] * 2))["u"]
        beyond = 1 if least > middle else -1 if most < middle else 0
    elif bounds == "empty":
        beyond = 1 if at_one["u"] > middle else -1
    if bounds == "empty" and beyond == 0:
        low = high = math.nan
        lo_open = hi_open = False
        name += " (empty)"
    elif bounds == "empty":
        low = high = INF if beyond > 0 else 0.0
        lo_open = hi_open = False
    elif bounds[0] is None and bounds[1] is None:
        low = high = level = math.nan
        lo_open = hi_open = False
    else:
        low = 0.0 if bounds[0] is None else float(bounds[0])
        high = INF if bounds[1] is None else float(bounds[1])
        lo_open, hi_open = bounds[2], bounds[3]
    show(name, at_one, ratio_median(a, b), low, high, lo_open, hi_open, level)


# ---- paired runs ------------------------------------------------------------

def ratios_of(a, b):
    out = []
    for x, y in zip(a, b):
        if x == y:
            out.append(F(1))
        elif x == 0:
            out.append(INF)
        else:
            out.append(F(y) / x)
    return out


def size_key(rho, s):
    """|log(rho / sqrt(s))| as something that orders exactly, with its
    sign: rho^2 / s against 1."""
    if rho == 0:
        return INF, -1
    if rho == INF:
        return INF, 1
    x = rho * rho / s
    if x == 1:
        return 0, 0
    return (x if x > 1 else 1 / x), (1 if x > 1 else -1)


def signed(rhos, s, every=False, exact=True):
    keys = [size_key(r, s) for r in rhos]
    r2 = midranks2([k for k, _ in keys])
    nonzero = [(r2[i], sign) for i, (_, sign) in enumerate(keys) if sign]
    observed = sum(r for r, sign in nonzero if sign > 0)
    scores = np.array([r for r, _ in nonzero], dtype=np.int64)
    if exact:
        m = len(scores)
        if m == 0:
            return {"p": 1.0, "p_slower": 1.0, "t": 0.0,
                    "smallest_p": 1.0, "smallest_p_slower": 1.0}
        signs = np.array(list(itertools.product([0, 1], repeat=m)))
        sums = signs @ scores
        below, above = tails(sums, observed)
        out = {"p": min(1.0, 2 * min(below, above)), "p_slower": below,
               "t": observed / 2}
        if every:
            values, counts = np.unique(sums, return_counts=True)
            cum = np.cumsum(counts) / counts.sum()
            ps = [min(1.0, 2 * min(cum[i], 1 - (cum[i - 1] if i else 0)))
                  for i in range(len(values))]
            out["smallest_p"] = min(ps)
            out["smallest_p_slower"] = cum[0]
        return out
    mean = scores.sum() / 4
    sd = math.sqrt((scores.astype(float) ** 2).sum() / 16)
    t = observed / 2

    def two(x):
        return min(1.0, 2 * norm.sf((abs(x - mean) - 0.5) / sd))

    def slower(x):
        return norm.cdf((x - mean + 0.5) / sd)

    return {"p": two(t), "p_slower": slower(t), "t": t,
            "smallest_p": two(0), "smallest_p_slower": slower(0)}


def walsh_median(rhos):
    logs = [-INF if r == 0 else INF if r == INF else math.log(r) for r in rhos]
    avgs = []
    for i in range(len(logs)):
        for j in range(i, len(logs)):
            if {logs[i], logs[j]} == {-INF, INF}:
                continue
            avgs.append((logs[i] + logs[j]) / 2)
    avgs.sort()
    m = len(avgs)
    mid = avgs[m // 2] if m % 2 else (avgs[m // 2 - 1] + avgs[m // 2]) / 2
    return math.exp(mid)


def untied_level_w(n, exact):
    if exact:
        signs = np.array(list(itertools.product([0, 1], repeat=n)))
        sums = signs @ np.arange(1, n + 1)
        values, counts = np.unique(sums, return_counts=True)
        total = counts.sum()
        cum = np.cumsum(counts)
        rejected = 0
        for i in range(len(values)):
            below = cum[i] / total
            above = 1 - (cum[i - 1] / total if i else 0)
            if 2 * min(below, above) < ALPHA:
                rejected += counts[i]
        return 1 - rejected / total
    mean = n * (n + 1) / 4
    sd = math.sqrt(n * (n + 1) * (2 * n + 1) / 24)
    q = math.ceil(mean - norm.ppf(0.975) * sd - 0.5)
    return 1 - 2 * norm.cdf((q - 0.5 - mean) / sd)


def paired(name, a, b, exact):
    rhos = ratios_of(a, b)
    at_one = signed(rhos, F(1), every=exact, exact=exact)
    finite = [r for r in rhos if r not in (0, INF)]
    # Steps in s = r^2: the products of two ratios, a ratio with itself too.
    steps = sorted({finite[i] * finite[j] for i in range(len(finite))
                    for j in range(i, len(finite))})

    def accepts(s):
        return signed(rhos, s, exact=exact)["p"] >= ALPHA

    if steps:
        bounds = invert(steps, accepts)
    else:
        bounds = (None, None, True, True) if accepts(F(1)) else "empty"
    untied = (len(set(rhos)) == len(rhos)
              and not (0 in rhos and INF in rhos))
    level = untied_level_w(len(rhos), exact) if untied else 1 - ALPHA
    if bounds == "empty":
        low = high = INF if at_one["t"] > len(a) * (len(a) + 1) / 4 else 0.0
        lo_open = hi_open = False
    elif bounds[0] is None and bounds[1] is None:
        low = high = level = math.nan
        lo_open = hi_open = False
    else:
        low = 0.0 if bounds[0] is None else math.sqrt(bounds[0])
        high = INF if bounds[1] is None else math.sqrt(bounds[1])
        lo_open, hi_open = bounds[2], bounds[3]
    at_one["u"] = at_one.pop("t")
    show(name, at_one, walsh_median(rhos), low, high, lo_open, hi_open, level)


def show(name, t, ratio, low, high, lo_open, hi_open, level):
    def g(x):
        if isinstance(x, float) and math.isnan(x):
            return "kNone"
        if x == INF:
            return "kInf"
        return "%.10g" % x
    print("%s:\n  statistic %s p %s p_slower %s smallest_p %s "
          "smallest_p_slower %s\n  ratio %s low %s%s high %s%s level %s"
          % (name, g(t["u"]), g(t["p"]), g(t["p_slower"]), g(t["smallest_p"]),
             g(t["smallest_p_slower"]), g(ratio), g(low),
             " (open)" if lo_open else "", g(high),
             " (open)" if hi_open else "", g(level)))


TWO_SAMPLE = [
    ("3 against 3, apart", [100, 110, 120], [130, 140, 150], True),
    ("5 against 5, apart", [101, 104, 99, 97, 103], [111, 115, 109, 120, 113],
     True),
    ("7 against 7, overlapping",
     [134500, 129833, 141166, 120500, 138666, 131000, 127333],
     [139000, 146500, 128166, 151333, 144833, 137500, 149166], True),
    ("4 against 6, not significant", [1218000, 1324000, 972000, 1190000],
     [1338618, 1195486, 1737568, 1402000, 1290000, 1510000], True),
    ("1 against 1", [100], [120], True),
    ("1 against 40", [100], list(range(101, 141)), True),
    ("7 against 7, ties within and across",
     [134500, 134500, 129833, 141166, 138666, 131000, 131000],
     [139000, 134500, 131000, 151333, 144833, 139000, 149166], True),
    ("4 against 6, ties", [60000, 61000, 61000, 59000],
     [61000, 62000, 63000, 61000, 64000, 62000], True),
    ("one side constant, in the middle of the other",
     [100] * 5, [90, 95, 100, 105, 110], True),
    ("one side constant, below the other", [100] * 5,
     [101, 102, 103, 104, 105], True),
    ("all values equal", [7] * 4, [7] * 5, True),
    ("too few distinct: five equal against three lower and two equal",
     [56000] * 5, [48000] * 3 + [56000] * 2, True),
    ("quantised, p just under 0.05: the interval leaves out 1 at its open end",
     [64000, 64000, 64000, 72000, 72000, 72000],
     [56000, 64000, 56000, 64000, 64000, 56000], True),
    ("both constant, apart: one ratio alone is accepted", [1] * 5, [2] * 5,
     True),
    ("a zero in b among rates 2 % slower",
     [100000, 100400, 99600, 100200, 99800, 100600, 99400, 100100, 99900,
      100300],
     [98000, 98400, 0, 98200, 97800, 98600, 97400, 98100, 97900, 98300],
     True),
    ("a zero in a", [0, 100, 104, 98, 102], [101, 99, 103, 100, 105], True),
    ("b all zero", [100, 101, 102, 103, 104], [0, 0, 0, 0, 0], True),
    ("zeros on both sides", [0, 0, 100, 104, 98, 102], [0, 99, 103, 100, 105],
     True),
    ("25 against 25: normal approximation",
     [1002, 1013, 987, 995, 1020, 1008, 979, 1016, 999, 1004, 990, 1011, 985,
      1027, 997, 1006, 1019, 983, 1001, 1009, 993, 1014, 988, 1023, 1000],
     [1031, 1018, 1042, 1007, 1025, 1038, 1012, 1047, 1029, 1021, 1036, 1003,
      1044, 1015, 1033, 1026, 1049, 1010, 1040, 1024, 1035, 1017, 1046, 1028,
      1039], False),
    ("22 against 24 with ties: normal approximation",
     [10, 11, 12, 12, 13, 13, 13, 14, 14, 15, 15, 15, 16, 16, 17, 18, 18, 19,
      20, 20, 21, 22],
     [12, 13, 14, 15, 15, 16, 16, 17, 17, 17, 18, 18, 19, 19, 20, 20, 21, 21,
      22, 23, 24, 25, 25, 26], False),
    ("300 against 300 of a few distinct rates: no ratio is accepted",
     [48000] * 100 + [56000] * 100 + [64000] * 100,
     [40000] * 40 + [48000] * 100 + [56000] * 100 + [64000] * 80, False),
    ("21 against 21, five distinct rates: normal approximation",
     [48000] * 4 + [56000] * 9 + [64000] * 8,
     [40000] * 2 + [48000] * 7 + [56000] * 9 + [64000] * 3, False),
]

PAIRED = [
    ("6 pairs apart", [100, 101, 102, 103, 104, 105],
     [95, 94.5, 96, 97, 96.5, 98], True),
    ("5 pairs: cannot reach 0.05", [100, 101, 102, 103, 104],
     [95, 96, 97, 98, 99], True),
    ("quantised with ties and zero differences",
     [56000, 56000, 64000, 56000, 64000, 56000, 64000, 56000, 56000],
     [48000, 56000, 56000, 48000, 56000, 48000, 64000, 48000, 56000], True),
    ("swapped rates tie in size",
     [56000, 48000, 56000, 56000, 64000, 56000, 64000, 56000],
     [48000, 56000, 48000, 48000, 56000, 48000, 56000, 48000], True),
    ("too few unequal pairs",
     [56000, 56000, 56000, 56000, 56000, 56000, 56000, 48000],
     [56000, 56000, 48000, 56000, 48000, 56000, 56000, 40000], True),
    ("quantised: equal products of ratios meet at the low end",
     [56000, 48000, 64000, 56000, 56000, 64000, 56000, 48000, 56000, 64000],
     [64000, 40000, 56000, 56000, 48000, 48000, 56000, 64000, 48000, 40000],
     True),
    ("a zero in b", [100, 101, 102, 103, 104, 105, 106, 107],
     [98, 99, 0, 101, 102, 103, 104, 105], True),
    ("zeros in a and b", [0, 101, 102, 103, 104, 105, 106, 107],
     [98, 99, 0, 101, 102, 103, 104, 105], True),
    ("60 pairs: normal approximation",
     [1000 + (i * 37) % 101 for i in range(60)],
     [990 + (i * 53) % 97 - (i % 3) for i in range(60)], False),
]


def main():
    print("two samples")
    for case in TWO_SAMPLE:
        two_sample(*case)
    print("\npaired")
    for case in PAIRED:
        paired(*case)


if __name__ == "__main__":
    main()
