// Reading the duration argument.  The number is read the way atoi reads it,
// so that existing command lines keep their meaning ("5abc" is 5), but only
// values that a phase can really be timed and scored with are accepted.
#ifndef FILERATE_DURATION_H_
#define FILERATE_DURATION_H_

#include "program.h"

namespace filerate {

constexpr bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// Seconds given by text s: leading blanks, an optional sign, decimal digits,
// anything after them ignored.  Returns 0 when that is not a whole number
// from 1 to MAX_SECONDS (no digits, zero, negative or too large): 0 would
// never stop a phase nor give a rate, and a negative value would be taken
// as a huge unsigned alarm.
constexpr int read_duration(const char* s) {
  while (is_blank(*s)) s++;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  long long value = 0;
  for (; *s >= '0' && *s <= '9'; s++) {
    value = value * 10 + (*s - '0');
    if (value > MAX_SECONDS) return 0;
  }
  if (negative || value < 1) return 0;
  return static_cast<int>(value);
}

}  // namespace filerate

#endif  // FILERATE_DURATION_H_
