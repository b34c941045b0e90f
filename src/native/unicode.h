// The host's own character classes, so native scanners classify exactly as the
// host's text patterns do: \s is str.isspace, \d is a Unicode decimal digit,
// \w is str.isalnum or "_".
#pragma once

#include <Python.h>

#include <cstdint>

namespace quelmark::unicode {

inline bool is_ascii_letter(char32_t c) {
  return (c | 0x20) >= U'a' && (c | 0x20) <= U'z';
}

inline bool is_ascii_digit(char32_t c) {
  return c >= U'0' && c <= U'9';
}

inline bool is_space(char32_t c) {
  return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c));
}

// ASCII answers inline; the host's database beyond ASCII.
inline bool is_decimal(char32_t c) {
  return c < 0x80 ? is_ascii_digit(c) : Py_UNICODE_ISDECIMAL(static_cast<Py_UCS4>(c));
}

/// Requires: is_decimal(c).
inline int decimal_value(char32_t c) {
  return c < 0x80 ? static_cast<int>(c - U'0') : Py_UNICODE_TODECIMAL(static_cast<Py_UCS4>(c));
}

inline bool is_word(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c) || is_ascii_digit(c) || c == U'_';
  return Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c));
}

inline bool is_hex_digit(char32_t c) {
  return is_ascii_digit(c) || ((c | 0x20) >= U'a' && (c | 0x20) <= U'f');
}

}  // namespace quelmark::unicode
