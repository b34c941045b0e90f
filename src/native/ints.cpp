/*
 * Converts between digit text, machine integers and Python ints, and adds and subtracts counts
 * without wrapping. Long decimal text is split recursively until each piece fits a word, then
 * joined by host arithmetic, with the powers of ten shared through one cache per call. An Exact
 * keeps its count in the 64-bit word only while its host object is null; add and subtract move to
 * a host object on overflow and do not move back.
 */
#include "ints.h"

#include <map>

#include "host.h"

namespace quelmark::ints {

namespace {

using host::steal_checked;

// Up to 19 decimal digits always fit a 64-bit word.
constexpr size_t word_digits = 19;

uint64_t parse_word(std::string_view digits) {
  uint64_t value = 0;
  for (char c : digits) value = value * 10 + static_cast<uint64_t>(c - '0');
  return value;
}

/// 10**exp, remembered for the length of one conversion.
nb::object pow10(size_t exp, std::map<size_t, nb::object>& cache) {
  // Halves of equal length ask for the same power: 40 digits split into 20 and 20, and both of
  // those need 10**10, which is computed once.
  auto it = cache.find(exp);
  if (it != cache.end()) return it->second;
  nb::object base = from_u64(10);
  nb::object e = from_u64(exp);
  nb::object result = steal_checked(PyNumber_Power(base.ptr(), e.ptr(), Py_None));
  cache.emplace(exp, result);
  return result;
}

// Divide and conquer keeps long tokens off the host's digit limit and off a
// quadratic digit-by-digit loop: high * 10**len(low) + low.
nb::object convert(std::string_view digits, std::map<size_t, nb::object>& cache) {
  if (digits.size() <= word_digits) return from_u64(parse_word(digits));
  // An odd digit goes to the high half: 39 digits become 20 and 19, and the 20 split again into 10
  // and 10.
  const size_t low_len = digits.size() / 2;
  nb::object high = convert(digits.substr(0, digits.size() - low_len), cache);
  nb::object low = convert(digits.substr(digits.size() - low_len), cache);
  nb::object scaled = steal_checked(PyNumber_Multiply(high.ptr(), pow10(low_len, cache).ptr()));
  return steal_checked(PyNumber_Add(scaled.ptr(), low.ptr()));
}

}  // namespace

nb::object from_u64(uint64_t value) {
  return steal_checked(PyLong_FromUnsignedLongLong(value));
}

nb::object from_i128(i128 value) {
  if (value >= INT64_MIN && value <= INT64_MAX) {
    return steal_checked(PyLong_FromLongLong(static_cast<long long>(value)));
  }
  unsigned char bytes[sizeof(i128)];
  // Unsigned, so the right shifts bring in zeros and the loop emits two's complement bytes, lowest
  // first.
  auto bits = static_cast<u128>(value);
  for (unsigned char& b : bytes) {
    b = static_cast<unsigned char>(bits & 0xFF);
    bits >>= 8;
  }
  return steal_checked(_PyLong_FromByteArray(bytes, sizeof bytes, 1, 1));
}

bool as_i128(nb::handle obj, i128& out) {
  if (!PyLong_Check(obj.ptr())) {
    PyErr_Format(PyExc_TypeError, "an integer is required, not %.200s",
                 Py_TYPE(obj.ptr())->tp_name);
    throw nb::python_error();
  }
  unsigned char bytes[sizeof(i128)];
  if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(obj.ptr()), bytes, sizeof bytes, 1, 1) <
      0) {
    // Only overflow means "does not fit". It is cleared because a false return must leave no host
    // error pending; `out` stays untouched.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
    PyErr_Clear();
    return false;
  }
  u128 bits = 0;
  for (size_t i = sizeof bytes; i-- > 0;) bits = (bits << 8) | bytes[i];
  out = static_cast<i128>(bits);
  return true;
}

bool as_i64(nb::handle obj, long long& out) {
  if (!PyLong_CheckExact(obj.ptr())) return false;
  int overflow = 0;
  out = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
  // -1 is both a real value and the error marker, so the pending error decides.
  if (out == -1 && PyErr_Occurred()) throw nb::python_error();
  return overflow == 0;
}

Exact exact_from_host(nb::handle obj) {
  long long value = 0;
  if (as_i64(obj, value)) return Exact{static_cast<int64_t>(value), {}};
  return Exact{0, nb::borrow(obj)};
}

nb::object to_host(const Exact& a) {
  return a.host.is_valid() ? a.host : nb::int_(a.value);
}

Exact add(const Exact& a, const Exact& b) {
  int64_t sum = 0;
  // INT64_MAX + 1 fails the overflow check, and the host then adds the unchanged operands.
  if (!a.host.is_valid() && !b.host.is_valid() && !__builtin_add_overflow(a.value, b.value, &sum)) {
    return Exact{sum, {}};
  }
  return Exact{0, steal_checked(PyNumber_Add(to_host(a).ptr(), to_host(b).ptr()))};
}

Exact subtract(const Exact& a, const Exact& b) {
  int64_t diff = 0;
  if (!a.host.is_valid() && !b.host.is_valid() &&
      !__builtin_sub_overflow(a.value, b.value, &diff)) {
    return Exact{diff, {}};
  }
  return Exact{0, steal_checked(PyNumber_Subtract(to_host(a).ptr(), to_host(b).ptr()))};
}

nb::object from_hex_ascii(std::string_view digits) {
  // PyLong_FromString reads up to a null byte, which a string_view does not promise, hence the
  // copy.
  std::string text(digits);
  // Hexadecimal conversion has no digit limit in the host and is linear.
  return steal_checked(PyLong_FromString(text.c_str(), nullptr, 16));
}

nb::object from_decimal_ascii(std::string_view digits) {
  std::map<size_t, nb::object> cache;
  return convert(digits, cache);
}

}  // namespace quelmark::ints
