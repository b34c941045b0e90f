// The pieces the line readers share, over the UTF-8 bytes of one line: runs of
// host white space, names, and number tokens read the way the pattern
// "(?:0x[0-9a-fA-F]+|\d+)" reads them, with their exact values; and the two
// host functions the map and scatter readers expose for such tokens and for
// placing an address in a region.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <optional>
#include <string_view>

#include "reader.h"
#include "text.h"
#include "unicode.h"

namespace quelmark::tokens {

namespace nb = nanobind;

using Line = std::string_view;

/// The host pattern of a number token, as the readers splice it into theirs.
constexpr std::string_view hex_or_int = R"((?:0x[0-9a-fA-F]+|\d+))";

/// Where a number token stands: "0x" and hexadecimal digits, or a run of
/// decimal digits.
struct Token {
  size_t begin = 0;  // first digit (after "0x" for hex), a byte offset
  size_t end = 0;    // one past the token
  bool hex = false;
};

inline unsigned char byte_at(Line line, size_t pos) {
  return static_cast<unsigned char>(line[pos]);
}

/// Where a run of code points satisfying `pred` that starts at pos ends.
template <class Pred>
size_t scan_while(Line line, size_t pos, Pred pred) {
  while (pos < line.size()) {
    const text::CodePoint c = text::decode_at(line, pos);
    if (!pred(c.cp)) break;
    pos += c.len;
  }
  return pos;
}

/// The end of the run of host white space (\s) that starts at pos.
inline size_t skip_space(Line line, size_t pos) {
  // Leading blanks are long in map files; plain spaces skip without decoding.
  while (pos < line.size() && line[pos] == ' ') ++pos;
  return scan_while(line, pos, unicode::is_space);
}

inline bool is_space_at(Line line, size_t pos) {
  return pos < line.size() && unicode::is_space(text::decode_at(line, pos).cp);
}

/// Whether a name may begin with this byte: an ASCII letter or "_".
inline bool is_name_start(unsigned char c) {
  return unicode::is_ascii_letter(c) || c == '_';
}

/// A name "[A-Za-z_][\w.$-]*" (with "@" among the name characters when
/// `allow_at`) starting at pos: where it ends, or nothing.
std::optional<size_t> scan_name(Line line, size_t pos, bool allow_at);

/// "0x" followed by at least one hexadecimal digit (lower-case x only).
std::optional<Token> scan_hex(Line line, size_t pos);

/// A run of Unicode decimal digits.
std::optional<Token> scan_decimal(Line line, size_t pos);

/// A number followed by what `rest_ok` accepts, trying the hexadecimal form
/// first and the decimal run second, as the alternation in the patterns does.
/// Both runs are greedy; a shorter run never helps, because what may follow a
/// number in the readers' patterns never starts with a digit.
template <class RestOk>
std::optional<Token> scan_number(Line line, size_t pos, RestOk rest_ok) {
  if (auto hex = scan_hex(line, pos); hex && rest_ok(hex->end)) return hex;
  if (auto dec = scan_decimal(line, pos); dec && rest_ok(dec->end)) return dec;
  return std::nullopt;
}

/// A follow test: host white space stands right after the number.
inline auto space_follows(Line line) {
  return [line](size_t end) { return is_space_at(line, end); };
}

/// A follow test that accepts anything.
inline bool any_follows(size_t) {
  return true;
}

/// The exact value of a number token (a redundant leading zero reads as
/// decimal, any length is exact).
reader::Number to_number(Line line, const Token& token);

/// The value of a whole number token given as host text, or the host's
/// ValueError when the text is not one token.
nb::object parse_int_token(nb::str value);

/// Binds the module-private `_HEX_OR_INT` (the pattern text) and
/// `_parse_int` (parse_int_token) of a reader that reads number tokens.
void bind_number_token(nb::module_& m);

/// The name of the first region of `regions` (host records or look-alikes with
/// `contains` and `name`) that contains `address`, or None.
nb::object guess_region_for_address(nb::handle address, nb::handle regions);

}  // namespace quelmark::tokens
