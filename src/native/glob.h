// File-name glob matching, exactly as the host's case-sensitive glob
// (fnmatch.fnmatchcase) decides it: the whole value against the whole
// pattern; "*" any run (separators and line breaks included), "?" one code
// point, "[...]" one code point of a set ("!" first negates, "]" first is a
// member, "a-z" a range, a reversed range drops out with its two ends, a
// trailing "-" is a member), an unclosed "[" matches itself; no escapes, so
// "\" is an ordinary character. Patterns are compiled once and matched many
// times; values are code points.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <vector>

#include "text.h"

namespace quelmark::glob {

namespace nb = nanobind;

/// A compiled glob pattern.
class Pattern {
 public:
  Pattern() = default;
  explicit Pattern(std::u32string_view pattern);

  /// Whether the whole of `value` matches the whole pattern.
  bool matches(std::u32string_view value) const;

 private:
  enum class Kind : unsigned char { literal, any, star, set };

  struct Token {
    Kind kind;
    char32_t cp = 0;     // the literal
    size_t set_idx = 0;  // the set, for Kind::set
  };

  /// One bracket expression: inclusive code-point ranges, possibly negated.
  struct Set {
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool negated = false;
    bool contains(char32_t c) const;
  };

  /// Reads the bracket expression whose "[" is at pattern[open]; returns the
  /// position after its "]", or 0 when it is unclosed.
  size_t read_set(std::u32string_view pattern, size_t open);
  bool matches_one(const Token& token, char32_t c) const;
  /// For a pattern of literals and stars only: its literal runs between stars.
  void make_segments();
  bool matches_segments(std::u32string_view value) const;

  std::vector<Token> tokens_;
  std::vector<Set> sets_;
  bool plain_ = false;                    // literals and stars only
  std::vector<std::u32string> segments_;  // for a plain pattern: the runs between stars
  bool leading_star_ = false;             // a plain pattern begins with "*"
  bool trailing_star_ = false;            // and ends with one
};

/// The code points of a host str, copied.
std::u32string to_u32(nb::handle str);

/// The code points of str.lower() of a host str (the host's full lower-casing,
/// natively for ASCII text).
std::u32string lower_u32(nb::handle str);
/// The same, into `out`, whose storage is reused.
void lower_u32(nb::handle str, std::u32string& out);

/// Whether `value` matches `pattern` once both are lower-cased by the host's
/// full lower-casing: the case-insensitive test of pattern-configured names.
bool matches_lower(nb::handle value, nb::handle pattern);

}  // namespace quelmark::glob
