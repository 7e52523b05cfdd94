// The words for people: the escape rule of names, which must be undone
// without doubt, widths in characters, and sizes and changes that are
// true to the figures they stand for.
#include "text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>

namespace filerate {
namespace {

// Names of up to 12 random bytes, a third of them drawn from common, so
// that escapes, UTF-8 and its near misses come up often.
class Names {
 public:
  Names(unsigned seed, std::string common)
      : random_(seed), common_(std::move(common)) {}
  std::string next() {
    std::string s;
    for (int n = length_(random_); n > 0; n--)
      s += byte_(random_) % 3
               ? static_cast<char>(byte_(random_))
               : common_[static_cast<std::size_t>(byte_(random_)) %
                         common_.size()];
    return s;
  }

 private:
  std::mt19937 random_;
  std::uniform_int_distribution<int> byte_{0, 255}, length_{0, 12};
  std::string common_;
};

// What printable(s) was made of: \\ and \xNN undone.
std::string undone(const std::string& shown) {
  std::string s;
  for (std::size_t i = 0; i < shown.size(); i++) {
    if (shown[i] != '\\') {
      s += shown[i];
    } else if (shown[i + 1] == '\\') {
      s += '\\';
      i++;
    } else {
      s += static_cast<char>(std::stoi(shown.substr(i + 2, 2), nullptr, 16));
      i += 3;
    }
  }
  return s;
}

TEST(Printable, ShowsControlsAndBadBytesAsHexAndTheBackslashDoubled) {
  const struct {
    std::string name, shown;
  } cases[] = {
      {"/tmp/plain dir", "/tmp/plain dir"},
      {"r\xc3\xa9sultat \xe2\x82\xac \xf0\x9f\x93\x81",
       "r\xc3\xa9sultat \xe2\x82\xac \xf0\x9f\x93\x81"},
      {"a\x1b[31mb\x7f", "a\\x1b[31mb\\x7f"},
      {std::string("nul\0tab\t", 8), "nul\\x00tab\\x09"},
      {"c1 \xc2\x85", "c1 \\xc2\\x85"},         // U+0085
      {"\xef\xbf\xbe", "\\xef\\xbf\\xbe"},      // U+FFFE
      {"a\xe2\x80\xae" "b", "a\\xe2\\x80\\xaeb"},  // U+202E, right-to-left
      {"\xe2\x81\xa6\xe2\x80\xa8",
       "\\xe2\\x81\\xa6\\xe2\\x80\\xa8"},  // U+2066, U+2028
      {"\xe2\x80\xad\xe2\x80\xaf",
       "\\xe2\\x80\\xad\xe2\x80\xaf"},      // U+202D; U+202F is a space
      {"\xc0\x80", "\\xc0\\x80"},           // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"cut \xe2\x82", "cut \\xe2\\x82"},            // cut short
      {"\xff", "\\xff"},                             // the byte
      {"\\xff", "\\\\xff"},                          // the four characters
      {"a\\b", "a\\\\b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.name), c.shown) << c.name;
    EXPECT_EQ(undone(printable(c.name)), c.name) << c.name;
  }
}

// Any bytes at all come back from what is shown, and what is shown holds
// no control character: no two names print alike, and none moves the
// terminal's cursor.
TEST(Printable, IsUndoneForAnyBytesAndShowsNoControl) {
  Names names(18, "\\x0aAz\xc3\xa9\xe2\x82\xac\xc2\x85\x7f");
  for (int k = 0; k < 20000; k++) {
    const std::string s = names.next();
    const std::string shown = printable(s);
    ASSERT_EQ(undone(shown), s);
    for (std::size_t i = 0; i < shown.size(); i += shown_char(shown, i))
      ASSERT_GT(shown_char(shown, i), 0u) << shown;
  }
}

// The stored form escapes only what JSON cannot hold (bytes that are not
// UTF-8) and the backslash, in the same words as printable: a name shown
// is its stored form with its controls escaped too.
TEST(StoredName, EscapesBadBytesAndTheBackslashOnly) {
  const struct {
    std::string name, stored;
  } cases[] = {
      {"/tmp/plain dir", "/tmp/plain dir"},
      {"r\xc3\xa9sultat \xf0\x9f\x93\x81", "r\xc3\xa9sultat \xf0\x9f\x93\x81"},
      {"a\x1b[31mb\x7f", "a\x1b[31mb\x7f"},
      {"c1 \xc2\x85 \xef\xbf\xbe", "c1 \xc2\x85 \xef\xbf\xbe"},
      {"\xc0\x80", "\\xc0\\x80"},           // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"cut \xe2\x82", "cut \\xe2\\x82"},   // cut short
      {"\xff", "\\xff"},                    // the byte
      {"\\xff", "\\\\xff"},                 // the four characters
      {"a\\b\\", "a\\\\b\\\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stored_name(c.name), c.stored) << c.name;
    std::string back;
    ASSERT_TRUE(name_from_stored(c.stored, &back)) << c.stored;
    EXPECT_EQ(back, c.name);
  }
}

TEST(StoredName, IsUndoneForAnyBytesAndAgreesWithWhatIsShown) {
  Names names(19, "\\x0aAz\xc3\xa9\xe2\x82\xac\xc2\x85\x1b");
  for (int k = 0; k < 20000; k++) {
    const std::string s = names.next();
    const std::string stored = stored_name(s);
    std::string back;
    ASSERT_TRUE(name_from_stored(stored, &back)) << printable(s);
    ASSERT_EQ(back, s);
    // Showing the stored form's controls as well gives what is shown of
    // the name: one rule, two uses.
    std::string shown;
    for (std::size_t i = 0; i < stored.size();) {
      const std::size_t n = shown_char(stored, i);
      shown += n > 0 || stored[i] == '\\' ? stored.substr(i, n ? n : 1)
                                          : printable(stored.substr(i, 1));
      i += n ? n : 1;
    }
    ASSERT_EQ(shown, printable(s));
  }
}

// A stored form that the writer would not have made is refused, so that
// every name has one stored form and no two stored forms one name.
TEST(StoredName, RefusesWhatIsNotAStoredForm) {
  for (const std::string bad : {"a\\", "a\\q", "\\x", "\\xf", "\\xFF", "\\xg0",
                                "\\x41", "\\xc3\\xa9", "\xff"}) {
    std::string back = "kept";
    EXPECT_FALSE(name_from_stored(bad, &back)) << printable(bad);
    EXPECT_EQ(back, "kept");
  }
}

TEST(Widths, CountCharactersNotBytes) {
  const std::string e = "\xc3\xa9";  // é, two bytes
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("r" + e + "s" + e + "au"), 6u);
  EXPECT_EQ(display_width("\xf0\x9f\x93\x81"), 1u);
  EXPECT_EQ(padded("r" + e, 4), "r" + e + "  ");
  EXPECT_EQ(padded("longer", 3), "longer");
  EXPECT_EQ(first_columns("a" + e + "b", 2), "a" + e);
  EXPECT_EQ(first_columns("ab", 5), "ab");
  EXPECT_EQ(first_columns("ab", 0), "");
  // Cut by bytes, but never inside a character.
  EXPECT_EQ(first_bytes("a" + e + "b", 2), "a");
  EXPECT_EQ(first_bytes("a" + e + "b", 3), "a" + e);
  EXPECT_EQ(first_bytes("ab", 9), "ab");
}

TEST(ChangeText, PercentOfTheRatioWithItsSign) {
  EXPECT_EQ(change_text(1.05), "+5.0 %");
  EXPECT_EQ(change_text(0.875), "-12.5 %");
  EXPECT_EQ(change_text(1), "+0.0 %");
  EXPECT_EQ(change_text(std::nan("")), "-");
  EXPECT_EQ(share_text(0.5), "50 %");
  EXPECT_EQ(share_text(0.084), "8 %");
}

// A size is worth reading when it is in the unit that suits it and its
// figure is the size itself, rounded: never off by more than half its
// last digit.
TEST(SizeText, TheFigureIsTheSizeRoundedInAFittingUnit) {
  const std::uint64_t sizes[] = {
      0,        1023,     614400,   1048575,    1048576,    8192000,
      10485759, 10485760, 40960000, 1073741823, 1073741824, 24000000000ULL};
  for (const std::uint64_t bytes : sizes) {
    const std::string text = size_text(bytes);
    char unit[8] = "";
    double figure = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "%lf %7s", &figure, unit), 2) << text;
    const double scale = std::string(unit) == "KiB"   ? 1024.0
                         : std::string(unit) == "MiB" ? 1048576.0
                         : std::string(unit) == "GiB" ? 1073741824.0
                                                      : 0;
    ASSERT_GT(scale, 0) << text;
    const std::size_t point = text.find('.');
    const double step = point < text.find(' ') ? 0.1 : 1;
    EXPECT_LE(std::fabs(figure - static_cast<double>(bytes) / scale),
              step / 2 + 1e-9)
        << bytes << ": " << text;
    // Below a mebibyte in KiB, from a gibibyte on in GiB.
    EXPECT_EQ(std::string(unit) == "KiB", bytes < 1048576) << text;
    EXPECT_EQ(std::string(unit) == "GiB", bytes >= 1073741824) << text;
    // At most four digits.
    EXPECT_LE(text.find(' ') - (point < text.find(' ') ? 1 : 0), 4u) << text;
  }
}

TEST(MessageOf, TakesOffTheProgramsPrefix) {
  EXPECT_EQ(message_of("filerate: write: No space left on device"),
            "write: No space left on device");
  EXPECT_EQ(message_of("Segmentation fault"), "Segmentation fault");
}

}  // namespace
}  // namespace filerate
