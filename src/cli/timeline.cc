// The series of a phase from the readings of a child's counters, what it
// says of the phase's steadiness, its text, and many copies on one clock.
#include "timeline.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

namespace filerate {

namespace {

// The number after "name: " at the start of a line of text.
std::optional<std::uint64_t> counter(std::string_view text,
                                     std::string_view name) {
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (line.size() > name.size() + 2 && line.starts_with(name) &&
        line.substr(name.size(), 2) == ": ") {
      std::uint64_t v = 0;
      const char* first = line.data() + name.size() + 2;
      const char* last = line.data() + line.size();
      const auto [ptr, ec] = std::from_chars(first, last, v);
      if (ec != std::errc{} || ptr != last) return std::nullopt;
      return v;
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::uint64_t moved(const IoReading& r, bool reads) {
  return reads ? r.rchar : r.wchar;
}

// A whole number with an optional minus sign, from text at *at up to a
// stop character or the end; false when there is none.
bool take_number(std::string_view text, size_t* at, long long* v) {
  const char* first = text.data() + *at;
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(first, last, *v);
  if (ec != std::errc{} || ptr == first) return false;
  *at = static_cast<size_t>(ptr - text.data());
  return true;
}

}  // namespace

bool parse_io(std::string_view text, IoReading* r) {
  const auto rchar = counter(text, "rchar"), wchar = counter(text, "wchar");
  const auto syscr = counter(text, "syscr"), syscw = counter(text, "syscw");
  if (!rchar || !wchar || !syscr || !syscw) return false;
  r->rchar = *rchar, r->wchar = *wchar, r->syscr = *syscr, r->syscw = *syscw;
  return true;
}

std::optional<double> parse_waited(std::string_view text) {
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::uint64_t ns = 0;
  const char* first = text.data() + blank + 1;
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(first, last, ns);
  if (ec != std::errc{} || ptr == first || (ptr != last && *ptr != ' '))
    return std::nullopt;
  return static_cast<double>(ns) / 1e9;
}

std::vector<Point> phase_series(const std::vector<IoReading>& readings,
                                double from, double end, int seconds,
                                bool reads) {
  // The last reading at or before `from` is the phase's baseline.
  const auto after =
      std::upper_bound(readings.begin(), readings.end(), from,
                       [](double t, const IoReading& r) { return t < r.mono; });
  if (after == readings.begin()) return {};
  auto first = std::prev(after);
  const std::uint64_t base = moved(*first, reads);
  const auto last =
      std::upper_bound(first, readings.end(), end,
                       [](double t, const IoReading& r) { return t < r.mono; });
  // Of the readings that saw nothing move yet, only the last.
  for (auto it = first; it != last && moved(*it, reads) == base; ++it)
    first = it;
  std::vector<Point> points;
  points.reserve(static_cast<size_t>(last - first));
  const double window_start = end - seconds;
  for (auto it = first; it != last; ++it)
    points.push_back(
        {it->mono - window_start, moved(*it, reads) - base, it->waited});
  return points;
}

double bytes_at(const std::vector<Point>& points, double t) {
  if (points.empty() || t <= points.front().t) return 0;
  if (t >= points.back().t) return static_cast<double>(points.back().bytes);
  const auto hi =
      std::upper_bound(points.begin(), points.end(), t,
                       [](double x, const Point& p) { return x < p.t; });
  const Point& b = *hi;
  const Point& a = *std::prev(hi);
  const double share = b.t > a.t ? (t - a.t) / (b.t - a.t) : 1;
  return static_cast<double>(a.bytes) +
         share * (static_cast<double>(b.bytes) - static_cast<double>(a.bytes));
}

Halves halves_of(const std::vector<Point>& points, int seconds) {
  // The phase began between the last reading that saw nothing and the
  // first that saw bytes: where the rate of the step after that puts it.
  // A straight line from the last reading that saw nothing would count
  // bytes before the phase began, up to half a step's.
  std::vector<Point> p = points;
  if (p.size() >= 3 && p[0].bytes == 0 && p[1].bytes > 0 && p[2].t > p[1].t &&
      p[2].bytes > p[1].bytes) {
    const double rate =
        static_cast<double>(p[2].bytes - p[1].bytes) / (p[2].t - p[1].t);
    p[0].t = std::clamp(p[1].t - static_cast<double>(p[1].bytes) / rate, p[0].t,
                        p[1].t);
  }
  const double s = seconds, start = bytes_at(p, 0);
  const double middle = bytes_at(p, s / 2);
  // The bytes of the step around t; none where t lies at or beyond an
  // end, whose bytes are known.
  const auto around = [&](double t) {
    if (p.empty() || t <= p.front().t || t >= p.back().t) return 0.0;
    const auto hi =
        std::upper_bound(p.begin(), p.end(), t,
                         [](double x, const Point& q) { return x < q.t; });
    return static_cast<double>(hi->bytes - std::prev(hi)->bytes);
  };
  return {middle - start, bytes_at(p, s) - middle, around(0) + around(s / 2),
          around(s / 2) + around(s)};
}

std::optional<Window> longest_stall(const std::vector<Point>& points,
                                    int seconds, double step) {
  const double least = std::max(3 * step, 0.05 * seconds);
  std::optional<Window> longest;
  // Slack for readings taken a little early or late: three steps are
  // three intervals of the sampler's clock, however it woke.
  const double tolerance = step * 0.02;
  auto consider = [&](const Point& a, const Point& z) {
    if (z.waited - a.waited >= (z.t - a.t) / 2) return;
    const double from = std::max(a.t, 0.0);
    const double to = std::min(z.t, static_cast<double>(seconds));
    if (to - from + tolerance >= least &&
        (!longest || to - from > longest->end - longest->start))
      longest = Window{from, to};
  };
  size_t begin = 0;  // of the stretch with the same bytes, seen throughout
  for (size_t i = 1; i <= points.size(); i++) {
    // A gap ends the stretch as a byte moved does: the reading after it
    // starts the next.
    if (i < points.size() && points[i].bytes == points[i - 1].bytes &&
        points[i].t - points[i - 1].t <= kGapSteps * step)
      continue;
    if (i - 1 > begin) consider(points[begin], points[i - 1]);
    begin = i;
  }
  return longest;
}

std::vector<Window> gaps_of(const std::vector<Point>& points, int seconds,
                            double step) {
  std::vector<Window> gaps;
  for (size_t i = 1; i < points.size(); i++) {
    if (points[i].t - points[i - 1].t <= kGapSteps * step) continue;
    const double from = std::max(points[i - 1].t, 0.0);
    const double to = std::min(points[i].t, static_cast<double>(seconds));
    // Only as much as lies inside counts: readings taken 40 ms into the
    // phase, after a pause not read, leave nothing worth a word unseen.
    if (to - from > kGapSteps * step) gaps.push_back({from, to});
  }
  return gaps;
}

std::optional<Window> longest_gap(const std::vector<Point>& points, int seconds,
                                  double step) {
  std::optional<Window> longest;
  for (const Window& g : gaps_of(points, seconds, step))
    if (!longest || g.end - g.start > longest->end - longest->start)
      longest = g;
  return longest;
}

double series_step(const std::vector<Point>& points) {
  if (points.size() < 2) return 0;
  std::vector<double> steps;
  steps.reserve(points.size() - 1);
  for (size_t i = 1; i < points.size(); i++)
    steps.push_back(points[i].t - points[i - 1].t);
  const auto middle =
      steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
  std::nth_element(steps.begin(), middle, steps.end());
  return *middle;
}

std::vector<Point> thinned(const std::vector<Point>& points, double step) {
  if (points.size() <= 2) return points;
  std::vector<Point> kept{points.front()};
  for (size_t i = 1; i + 1 < points.size(); i++)
    if (points[i].t - kept.back().t >= step - 1e-9) kept.push_back(points[i]);
  kept.push_back(points.back());
  return kept;
}

std::string series_text(const std::vector<Point>& points) {
  std::string text;
  text.reserve(points.size() * 14);
  long long ms = 0;
  std::uint64_t bytes = 0;
  char number[24];
  for (const Point& p : points) {
    // Rounded once from the start, so that no error adds up.
    const long long now = std::llround(p.t * 1000);
    if (!text.empty()) text += ' ';
    text.append(number,
                std::to_chars(number, number + sizeof number, now - ms).ptr);
    text += ':';
    text.append(
        number,
        std::to_chars(number, number + sizeof number, p.bytes - bytes).ptr);
    ms = now, bytes = p.bytes;
  }
  return text;
}

bool read_series(std::string_view text, std::vector<Point>* out) {
  std::vector<Point> points;
  long long ms = 0, bytes = 0;
  for (size_t at = 0; at < text.size();) {
    const bool first = at == 0;
    if (!first && (text[at] != ' ' || ++at == text.size())) return false;
    long long dt = 0, db = 0;
    if (!take_number(text, &at, &dt) || (!first && dt < 0)) return false;
    if (at == text.size() || text[at++] != ':') return false;
    if (at < text.size() && text[at] == '-') return false;
    if (!take_number(text, &at, &db)) return false;
    if (__builtin_add_overflow(ms, dt, &ms) ||
        __builtin_add_overflow(bytes, db, &bytes))
      return false;
    if (out)
      points.push_back(
          {static_cast<double>(ms) / 1000, static_cast<std::uint64_t>(bytes)});
  }
  if (out) *out = std::move(points);
  return true;
}

Band band_of(const std::vector<Placed>& copies, double start, double end,
             int cells) {
  Band b;
  b.start = start;
  b.cell = cells > 0 && end > start ? (end - start) / cells : 0;
  if (b.cell <= 0) return b;
  const auto n = static_cast<size_t>(cells);
  b.total.assign(n, 0);
  b.low.assign(n, 0);
  b.high.assign(n, 0);
  std::vector<char> seen(n, 0);
  for (const Placed& c : copies) {
    if (c.points.empty()) continue;
    const double from = c.origin + c.points.front().t;
    const double to = c.origin + c.points.back().t;
    for (size_t k = 0; k < n; k++) {
      const double a = start + static_cast<double>(k) * b.cell, z = a + b.cell;
      if (z <= from || a >= to) continue;
      const double bytes =
          bytes_at(c.points, z - c.origin) - bytes_at(c.points, a - c.origin);
      b.total[k] += bytes / b.cell;
      // One copy's rate over the part of the cell it ran in, if that is
      // half the cell or more: less would be a rate of a moment.
      const double ran = std::min(z, to) - std::max(a, from);
      if (ran < b.cell / 2) continue;
      const double rate = bytes / ran;
      b.low[k] = seen[k] ? std::min(b.low[k], rate) : rate;
      b.high[k] = seen[k] ? std::max(b.high[k], rate) : rate;
      seen[k] = 1;
    }
  }
  return b;
}

}  // namespace filerate
