// Words for people: the escape rule of every name shown, and the counts,
// lists, percentages and sizes that the tables and messages share.
#include "text.h"

#include <cmath>
#include <cstdio>

namespace filerate {

namespace {

// A byte inside a UTF-8 character, not at its start.
bool continues(char c) {
  return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

}  // namespace

namespace {

// The length of the UTF-8 character at s[i], with its code point in
// *code, or 0 for a byte that is not part of one: overlong, a surrogate,
// past U+10FFFF, cut short, or a byte that starts none.
std::size_t utf8_char(std::string_view s, std::size_t i, unsigned* code) {
  const auto at = [&](std::size_t k) {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u;
  };
  const unsigned c = at(i);
  *code = c;
  if (c < 0x80) return i < s.size() ? 1 : 0;
  const std::size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
  if (n == 0 || c > 0xf4) return 0;
  *code = c & (0x3fu >> (n - 1));
  for (std::size_t k = 1; k < n; k++) {
    if ((at(i + k) & 0xc0) != 0x80) return 0;
    *code = *code << 6 | (at(i + k) & 0x3f);
  }
  const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
  const bool ok = *code >= least[n] && *code <= 0x10ffff &&
                  !(*code >= 0xd800 && *code <= 0xdfff);
  return ok ? n : 0;
}

// The one escape of names: the backslash as \\, and each byte that
// `kept` gives no length as \xNN.
template <typename Kept>
std::string escaped(std::string_view s, Kept kept) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = kept(s, i);
    if (s[i] == '\\') {
      out += "\\\\";
      i++;
    } else if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x",
                    static_cast<unsigned char>(s[i]));
      out += hex;
      i++;
    }
  }
  return out;
}

std::size_t whole_char(std::string_view s, std::size_t i) {
  unsigned code = 0;
  return utf8_char(s, i, &code);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::size_t shown_char(std::string_view s, std::size_t i) {
  unsigned code = 0;
  const std::size_t n = utf8_char(s, i, &code);
  // The bidirectional formatting characters and the line and paragraph
  // separators too: shown as they are, they would reorder or break the
  // rest of the line, so that a name could pass for another.
  const bool format = code == 0x061c || code == 0x200e || code == 0x200f ||
                      (code >= 0x2028 && code <= 0x202e) ||
                      (code >= 0x2066 && code <= 0x2069);
  const bool control = code < 0x20 || code == 0x7f ||
                       (code >= 0x80 && code <= 0x9f) || code == 0xfffe ||
                       code == 0xffff || format;
  return control ? 0 : n;
}

std::string printable(std::string_view s) { return escaped(s, shown_char); }

std::string stored_name(std::string_view s) { return escaped(s, whole_char); }

bool stored_as_is(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = whole_char(s, i);
    if (n == 0 || s[i] == '\\') return false;
    i += n;
  }
  return true;
}

bool name_from_stored(std::string_view stored, std::string* name) {
  std::string out;
  out.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size(); i++) {
    if (stored[i] != '\\') {
      out += stored[i];
      continue;
    }
    if (i + 1 < stored.size() && stored[i + 1] == '\\') {
      out += '\\';
      i++;
      continue;
    }
    const int high = i + 3 < stored.size() && stored[i + 1] == 'x'
                         ? hex_digit(stored[i + 2])
                         : -1;
    const int low = high < 0 ? -1 : hex_digit(stored[i + 3]);
    if (low < 0) return false;
    out += static_cast<char>(high << 4 | low);
    i += 3;
  }
  // One stored form for each name: a byte written \xNN that is part of a
  // character, or a character written as bytes, is not it.
  if (stored_name(out) != stored) return false;
  *name = std::move(out);
  return true;
}

// Counts characters by their first bytes, taking each as one column; wide and combining characters
// also count as one.
std::size_t display_width(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += continues(c) ? 0 : 1;
  return n;
}

std::string_view first_columns(std::string_view text, std::size_t columns) {
  std::size_t end = 0;
  for (std::size_t n = 0; end < text.size(); end++) {
    if (continues(text[end])) continue;
    // Stops at the start of the first character too many, so the last one kept has all its bytes.
    if (n++ == columns) break;
  }
  return text.substr(0, end);
}

// A cut inside a character moves back to its start: "aé" cut to 2 bytes gives "a". text[bytes]
// exists, as the shorter texts have returned already.
std::string_view first_bytes(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && continues(text[bytes])) bytes--;
  return text.substr(0, bytes);
}

// Pads by characters, not bytes, so that accented names line up; a longer text is not cut.
std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t have = display_width(text);
  if (have < width) out.append(width - have, ' ');
  return out;
}

std::string counted(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string joined(const std::vector<std::string>& words,
                   std::string_view between) {
  std::string all;
  for (std::size_t i = 0; i < words.size(); i++) {
    if (i > 0) all += between;
    all += words[i];
  }
  return all;
}

// Three words give "a, b or c", two give "a or b".
std::string either(const std::vector<std::string>& words) {
  std::string all;
  for (std::size_t i = 0; i < words.size(); i++)
    all += (i == 0 ? "" : i + 1 < words.size() ? ", " : " or ") + words[i];
  return all;
}

// A ratio of 1.25 gives "+25.0 %"; NaN gives a dash.
std::string change_text(double ratio) {
  if (std::isnan(ratio)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%+.1f %%", (ratio - 1) * 100);
  return text;
}

std::string share_text(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f %%", share * 100);
  return text;
}

// The unit is chosen before rounding, so 1048575 bytes show as "1024 KiB", and fewer than 512 as
// "0 KiB".
std::string size_text(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  char text[32];
  if (bytes < (1u << 20))
    std::snprintf(text, sizeof text, "%.0f KiB", b / 1024);
  else if (bytes < (10u << 20))
    std::snprintf(text, sizeof text, "%.1f MiB", b / (1 << 20));
  else if (bytes < (1u << 30))
    std::snprintf(text, sizeof text, "%.0f MiB", b / (1 << 20));
  else
    std::snprintf(text, sizeof text, "%.1f GiB", b / (1 << 30));
  return text;
}

// Lets a caller put its own words after the program's name, as mpi_agree_on_start does with the
// rank, without naming the program twice.
std::string message_of(std::string_view line) {
  constexpr std::string_view kPrefix = "filerate: ";
  if (line.substr(0, kPrefix.size()) == kPrefix)
    line.remove_prefix(kPrefix.size());
  return std::string(line);
}

}  // namespace filerate
