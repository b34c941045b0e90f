// Text input exactly as the host sees it: a file read through the host path
// object, its UTF-8 decoded with U+FFFD replacement and split into lines the way
// the host's decoder and str.splitlines() would; host str objects viewed as
// code points without copying; the host's strip and lower.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelmark::text {

namespace nb = nanobind;

template <class Char>
using View = std::basic_string_view<Char>;

/// The bytes of a host bytes object, viewed without copying.
std::string_view bytes_view(const nb::bytes& data);

// ---- UTF-8 text, read exactly as the host's decoder with errors="replace" ----

struct CodePoint {
  char32_t cp;   // the code point, U+FFFD for an undecodable sequence
  uint32_t len;  // bytes it takes
};

/// The code point at s[pos] beyond ASCII. An undecodable sequence reads as one
/// U+FFFD covering its longest valid beginning (or its first byte alone), the
/// rule the host's decoder follows. Requires: pos < s.size().
CodePoint decode_multi(std::string_view s, size_t pos);

/// The code point at s[pos]. Requires: pos < s.size().
inline CodePoint decode_at(std::string_view s, size_t pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  return b < 0x80 ? CodePoint{b, 1} : decode_multi(s, pos);
}

/// A new host str from UTF-8 bytes (undecodable bytes become U+FFFD).
nb::str make_str(std::string_view utf8);

/// str.strip() on UTF-8 text: host white space removed at both ends.
std::string_view strip_view(std::string_view utf8);

/// Splits UTF-8 text into lines exactly where its decoded text would be split
/// by str.splitlines(). Break characters are found on the bytes: an ASCII byte
/// is never part of a longer sequence and the lead bytes of U+0085, U+2028 and
/// U+2029 always start one, so no decoding is needed to find them.
class Utf8Lines {
 public:
  /// `final`: the text ends here. Otherwise a last line without its break (or
  /// ending in CR, which may pair with a LF still to come) is left unread.
  Utf8Lines(std::string_view text, bool final) : text_(text), final_(final) {}

  /// Stores the next line in `line`; false when no further complete line is there.
  bool next(std::string_view& line);

  /// Where reading stopped: the start of the text not handed out as lines.
  size_t consumed() const { return pos_; }

 private:
  /// Position of the next break at or after pos (or the end) and its length.
  size_t find_break(size_t pos, size_t& break_len) const;

  std::string_view text_;  // the text at hand
  bool final_;             // whether the text ends here
  size_t pos_ = 0;         // start of the next line
};

/// Reads the file behind a host path object (its open("rb") and readinto) a
/// piece at a time and calls fn(line) for every line, split as Utf8Lines
/// splits; returns the number of lines. Host file errors reach the caller
/// unchanged. Memory stays at one piece plus the longest line.
template <class Fn>
size_t for_each_line(nb::handle path, Fn&& fn);

/// Calls fn(View<Char>) with the code points of a host str, Char being the
/// str's own storage unit (1, 2 or 4 bytes). Requires: an exact or derived str.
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
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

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

/// str.strip() with no argument: host white space removed at both ends. The
/// same object comes back when there is nothing to strip.
nb::object strip(nb::handle str);

/// str.lower(): full Unicode lower-casing (natively for ASCII text).
nb::object lower(nb::handle str);

/// For each of `needles` (lower-case ASCII), whether it occurs in str.lower():
/// bit i of the result stands for needles[i]. One lowering for all of them;
/// `scratch` is reused between calls to spare allocations.
unsigned lower_contains_each(nb::handle str, std::span<const std::string_view> needles,
                             std::string& scratch);

/// Position of the ASCII text `needle` in `s`, or npos.
template <class Char>
size_t find_ascii(View<Char> s, std::string_view needle) {
  if (needle.size() > s.size()) return View<Char>::npos;
  for (size_t pos = 0; pos + needle.size() <= s.size(); ++pos) {
    if (starts_with_ascii(s.substr(pos), needle)) return pos;
  }
  return View<Char>::npos;
}

/// An open binary file of the host, read into a buffer of ours.
class FileReader {
 public:
  explicit FileReader(nb::handle path);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  /// Reads more bytes after the first `keep` bytes of the buffer, which stay;
  /// returns the bytes now held (keep + what was read, keep at end of file).
  size_t fill(size_t keep);
  /// Moves `len` bytes from `from` to the front of the buffer.
  void shift(size_t from, size_t len);
  std::string_view held(size_t len) const { return {buffer_.data(), len}; }
  /// Closes the file; its errors reach the caller.
  void close();

 private:
  nb::object file_;
  std::vector<char> buffer_;
};

template <class Fn>
size_t for_each_line(nb::handle path, Fn&& fn) {
  FileReader reader(path);
  size_t kept = 0;
  size_t count = 0;
  while (true) {
    const size_t held = reader.fill(kept);
    const bool final = held == kept;  // nothing more was read: end of file
    Utf8Lines lines(reader.held(held), final);
    std::string_view line;
    while (lines.next(line)) fn(line, ++count);
    if (final) break;
    kept = held - lines.consumed();
    reader.shift(lines.consumed(), kept);
  }
  reader.close();
  return count;
}

}  // namespace quelmark::text
