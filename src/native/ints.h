// Number tokens to exact host integers: a machine word when the value fits,
// a host integer built from the digits when it does not. Nothing wraps and no
// digit count is too long. Exact counts add and subtract the same way: in a
// machine word while the result fits, by host arithmetic once it does not.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "unicode.h"

namespace quelmark::ints {

namespace nb = nanobind;

nb::object from_u64(uint64_t value);

/// A signed 128-bit integer: the widest value the checked arithmetic keeps.
__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

/// The host int of a 128-bit value.
nb::object from_i128(i128 value);

/// The value of a host int (or bool) when it fits 128 signed bits; false when
/// it does not fit. Anything that is no int raises the host's TypeError.
bool as_i128(nb::handle obj, i128& out);

/// The value of an exact host int that fits 64 bits; false for anything else
/// (a larger int, a bool, a float, None, any other object).
bool as_i64(nb::handle obj, long long& out);

/// A count read from the host: a machine word while it is an exact int of 64
/// bits, else the host value itself (a larger int, or whatever stands in its place).
struct Exact {
  int64_t value = 0;  // the count, when `host` is null
  nb::object host;    // the host value, when it is not an exact int of 64 bits
};

/// The count `obj` holds, natively when it is an exact int of 64 bits.
Exact exact_from_host(nb::handle obj);

/// The count as a host value.
nb::object to_host(const Exact& a);

/// a + b as the host adds them: natively while the sum fits 64 bits, by host
/// addition otherwise (its errors, such as a term that is no number, are thrown).
Exact add(const Exact& a, const Exact& b);

/// a - b as the host subtracts, natively while the difference fits 64 bits.
Exact subtract(const Exact& a, const Exact& b);

/// Exact value of ASCII hexadecimal digits (no prefix). Requires: non-empty, all hex.
nb::object from_hex_ascii(std::string_view digits);

/// Exact value of ASCII decimal digits of any length (leading zeros allowed).
/// Requires: non-empty, all 0-9.
nb::object from_decimal_ascii(std::string_view digits);

/// Exact value of a run of hexadecimal digits. Requires: non-empty, all hex.
template <class Char>
nb::object from_hex(std::basic_string_view<Char> digits) {
  size_t first = 0;
  while (first + 1 < digits.size() && digits[first] == '0') ++first;
  digits.remove_prefix(first);
  if (digits.size() <= 16) {
    uint64_t value = 0;
    for (Char c : digits) {
      const auto lower = static_cast<uint32_t>(c) | 0x20u;
      const uint32_t d = lower <= '9' ? static_cast<uint32_t>(c) - '0' : lower - 'a' + 10;
      value = (value << 4) | d;
    }
    return from_u64(value);
  }
  std::string ascii(digits.size(), '0');
  for (size_t i = 0; i < digits.size(); ++i) ascii[i] = static_cast<char>(digits[i]);
  return from_hex_ascii(ascii);
}

/// Exact value of a run of Unicode decimal digits, each read by its digit value.
/// Requires: non-empty, every code point a decimal digit.
template <class Char>
nb::object from_decimal(std::basic_string_view<Char> digits) {
  uint64_t value = 0;
  bool fits = true;
  for (Char c : digits) {
    const auto d = static_cast<uint64_t>(unicode::decimal_value(c));
    if (value > (UINT64_MAX - d) / 10) {
      fits = false;
      break;
    }
    value = value * 10 + d;
  }
  if (fits) return from_u64(value);
  std::string ascii(digits.size(), '0');
  for (size_t i = 0; i < digits.size(); ++i) {
    ascii[i] = static_cast<char>('0' + unicode::decimal_value(digits[i]));
  }
  return from_decimal_ascii(ascii);
}

}  // namespace quelmark::ints
