// Unit tests of reading the duration argument as atoi reads it.

#include "duration.h"

#include <gtest/gtest.h>

namespace filerate {
namespace {

// Reading stops at the first character that is no digit, and the last case, 2^30 - 1, is the
// greatest duration accepted.
TEST(ReadDuration, ReadsAsAtoiDoes) {
  struct Case {
    const char* text;
    int seconds;
  } cases[] = {
      {"10", 10},
      {"1", 1},
      {"5abc", 5},
      {"  7", 7},
      {"\t\n\v\f\r 3", 3},
      {"+4", 4},
      {"0005", 5},
      {"12 34", 12},
      {"1073741823", 1073741823},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_duration(c.text), c.seconds) << c.text;
}

// Refusal is the value 0, so a plain 0 looks the same. 4294967297 is 2^32 + 1, which would pass as
// 1 if cut to 32 bits.
TEST(ReadDuration, RefusesWhatCannotTimeAPhase) {
  const char* refused[] = {
      "",
      "0",
      "-0",
      "-3",
      "abc",
      " ",
      "+",
      "-",
      "0x10",
      "+-1",
      "- 1",
      "1073741824",
      "4294967297",
      "99999999999999999999999999",
      "-2147483648",
  };
  for (const char* text : refused)
    EXPECT_EQ(read_duration(text), 0) << '"' << text << '"';
}

}  // namespace
}  // namespace filerate
