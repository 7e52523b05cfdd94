// Words for people, in one style: names made safe to show, counts with
// their nouns, lists, changes and shares in percent, and sizes.
#ifndef FILERATE_CLI_TEXT_H_
#define FILERATE_CLI_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace filerate {

// The length of the UTF-8 character at s[i] that is shown as it is, or 0
// for a byte to show as \xNN: a sequence that is not UTF-8 (overlong, a
// surrogate, past U+10FFFF, cut short), and the characters that a
// terminal would take for a control or XML forbids (C0, DEL, C1, U+FFFE,
// U+FFFF), or that would reorder or break the line (the bidirectional
// formatting characters, U+2028 and U+2029).
std::size_t shown_char(std::string_view s, std::size_t i);

// s as every name is shown to a person, on a terminal, in a message or in
// a chart: each byte that shown_char does not show as \xNN, and the
// backslash as \\.  The rule can be undone, so that no two names print
// alike: the four characters \xff print as \\xff, the byte 0xFF as \xff.
std::string printable(std::string_view s);

// s as a name is stored in a result: the same rule as printable, but
// only for the bytes that are not part of UTF-8 (and the backslash), so
// that every name, whatever bytes it holds, is a JSON string.  Control
// characters stay as they are, for JSON escapes them: what printable shows
// of a name is its stored form with its controls escaped as well.
std::string stored_name(std::string_view s);

// Whether s is its own stored form: it holds no backslash and no byte
// that is not part of UTF-8.
bool stored_as_is(std::string_view s);

// The name that stored is the stored form of, into *name; false, leaving
// it, when stored is not one: a backslash not followed by another or by
// x and two lowercase hex digits, or an escape that stored_name would not
// have written.
bool name_from_stored(std::string_view stored, std::string* name);

// The columns that text takes on a terminal: its characters, as UTF-8
// counts them (printable text holds no controls).
std::size_t display_width(std::string_view text);

// The first `columns` characters of text, never cut inside one.
std::string_view first_columns(std::string_view text, std::size_t columns);

// The longest start of text of at most `bytes` bytes that ends where a
// character begins.
std::string_view first_bytes(std::string_view text, std::size_t bytes);

// text with blanks after it up to width columns, for a table's column.
std::string padded(std::string_view text, std::size_t width);

// "1 run", "3 runs": n with the noun for one or for many.
std::string counted(long long n, const char* one, const char* many);

// The words joined with between: "256,4096".
std::string joined(const std::vector<std::string>& words,
                   std::string_view between = ",");

// The words as a choice: "a", "a or b", "a, b or c".
std::string either(const std::vector<std::string>& words);

// The change that the ratio new/old is, in percent with one decimal and
// its sign: "+5.0 %", "-12.5 %"; "-" for none (NaN).
std::string change_text(double ratio);

// A share of a whole (0.5) in whole percent: "50 %".
std::string share_text(double share);

// A size in bytes of 1024: "600 KiB", "7.8 MiB", "512 MiB", "1.5 GiB".
std::string size_text(std::uint64_t bytes);

// A message as a program printed it, without its "filerate: ", which the
// line that relays it starts with already.
std::string message_of(std::string_view line);

}  // namespace filerate

#endif  // FILERATE_CLI_TEXT_H_
