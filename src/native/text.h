// Text input exactly as the host sees it: a file read through the host path
// object, decoded as UTF-8 with U+FFFD replacement, split into lines the way
// str.splitlines() splits them, and viewed as code points without copying.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstddef>
#include <string_view>

namespace quelmark::text {

namespace nb = nanobind;

template <class Char>
using View = std::basic_string_view<Char>;

/// Reads the file behind a host path object (its read_bytes()) and decodes it as
/// UTF-8, replacing undecodable bytes with U+FFFD; a byte-order mark is kept.
/// The host's file errors reach the caller unchanged.
nb::str read_text(nb::handle path);

/// Calls fn(View<Char>) with the code points of a host str, Char being the
/// str's own storage unit (1, 2 or 4 bytes).
template <class Fn>
decltype(auto) visit(nb::handle str, Fn&& fn) {
  PyObject* obj = str.ptr();
  const void* data = PyUnicode_DATA(obj);
  const auto len = static_cast<size_t>(PyUnicode_GET_LENGTH(obj));
  switch (PyUnicode_KIND(obj)) {
    case PyUnicode_1BYTE_KIND:
      return fn(View<Py_UCS1>(static_cast<const Py_UCS1*>(data), len));
    case PyUnicode_2BYTE_KIND:
      return fn(View<Py_UCS2>(static_cast<const Py_UCS2*>(data), len));
    default:
      return fn(View<Py_UCS4>(static_cast<const Py_UCS4*>(data), len));
  }
}

/// The code points at which str.splitlines() breaks a line.
constexpr bool is_line_break(char32_t c) {
  switch (c) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

/// Splits text as str.splitlines() does: breaks are not part of the lines, CR LF
/// is one break, and a break at the very end adds no empty last line.
template <class Char>
class Lines {
 public:
  explicit Lines(View<Char> text) : text_(text) {}

  /// Stores the next line in `line`; false when the text is exhausted.
  bool next(View<Char>& line) {
    const size_t len = text_.size();
    if (pos_ >= len) return false;
    size_t end = pos_;
    while (end < len && !is_line_break(text_[end])) ++end;
    line = text_.substr(pos_, end - pos_);
    pos_ = end;
    if (pos_ < len) {
      const bool crlf = text_[pos_] == 0x0D && pos_ + 1 < len && text_[pos_ + 1] == 0x0A;
      pos_ += crlf ? 2 : 1;
    }
    return true;
  }

 private:
  View<Char> text_;  // the whole text
  size_t pos_ = 0;   // start of the next line
};

/// A new host str holding the code points of `s`.
template <class Char>
nb::str make_str(View<Char> s) {
  constexpr int kind = sizeof(Char) == 1   ? PyUnicode_1BYTE_KIND
                       : sizeof(Char) == 2 ? PyUnicode_2BYTE_KIND
                                           : PyUnicode_4BYTE_KIND;
  PyObject* obj = PyUnicode_FromKindAndData(kind, s.data(), static_cast<Py_ssize_t>(s.size()));
  if (!obj) throw nb::python_error();
  return nb::steal<nb::str>(obj);
}

/// True when `s` starts with the ASCII text `prefix`.
template <class Char>
bool starts_with_ascii(View<Char> s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (s[i] != static_cast<Char>(static_cast<unsigned char>(prefix[i]))) return false;
  }
  return true;
}

}  // namespace quelmark::text
