/*
 * Turns raw UTF-8 bytes and host strings into code points, lines, stripped text and lower-cased
 * text that match the host's own results. For files, FileReader fills a buffer, Utf8Lines cuts the
 * complete lines out of it, and the unread tail is shifted to the front before the next fill.
 * Positions are byte offsets in the UTF-8 functions but code point indexes in those that take a
 * host str.
 */
#include "text.h"

#include <cstring>
#include <string>

#include "unicode.h"

namespace quelmark::text {

std::string_view bytes_view(const nb::bytes& data) {
  return {PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()))};
}

namespace {

bool in_range(unsigned char b, unsigned char lo, unsigned char hi) {
  return b >= lo && b <= hi;
}

/// Bytes after the lead byte and the allowed range of the second byte.
struct LeadInfo {
  uint32_t follow;
  unsigned char lo, hi;
};

// Narrowing the second byte rejects overlong forms (E0, F0), surrogates (ED) and values past
// U+10FFFF (F4) before any bits are combined. A follow of 0 marks a byte that cannot start a
// multi-byte sequence.
LeadInfo lead_info(unsigned char b) {
  if (in_range(b, 0xC2, 0xDF)) return {1, 0x80, 0xBF};
  if (b == 0xE0) return {2, 0xA0, 0xBF};
  if (b == 0xED) return {2, 0x80, 0x9F};  // no surrogates
  if (in_range(b, 0xE1, 0xEF)) return {2, 0x80, 0xBF};
  if (b == 0xF0) return {3, 0x90, 0xBF};
  if (in_range(b, 0xF1, 0xF3)) return {3, 0x80, 0xBF};
  if (b == 0xF4) return {3, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

constexpr char32_t replacement = 0xFFFD;

}  // namespace

CodePoint decode_multi(std::string_view s, size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  const LeadInfo info = lead_info(lead);
  if (info.follow == 0) return {replacement, 1};
  // The shift leaves the lead byte's payload bits: mask 0x1F, 0x0F or 0x07 for 1, 2 or 3 following
  // bytes. E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
  char32_t cp = lead & (0x3Fu >> info.follow);
  for (uint32_t i = 1; i <= info.follow; ++i) {
    if (pos + i >= s.size()) return {replacement, i};
    const auto b = static_cast<unsigned char>(s[pos + i]);
    const bool ok = i == 1 ? in_range(b, info.lo, info.hi) : in_range(b, 0x80, 0xBF);
    // The offending byte is not consumed, so decoding resumes on it: E2 82 41 gives one U+FFFD of
    // length 2, then 'A'.
    if (!ok) return {replacement, i};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, info.follow + 1};
}

nb::str make_str(std::string_view utf8) {
  PyObject* obj =
      PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
  if (!obj) throw nb::python_error();
  return nb::steal<nb::str>(obj);
}

std::string_view strip_view(std::string_view utf8) {
  size_t begin = 0;
  while (begin < utf8.size()) {
    const CodePoint c = decode_at(utf8, begin);
    if (!unicode::is_space(c.cp)) break;
    begin += c.len;
  }
  size_t end = begin;
  // The end is found by scanning forward, since malformed sequences only have defined boundaries
  // when decoded from the front. It stays just past the last non-space code point; text of white
  // space alone yields an empty view.
  for (size_t pos = begin; pos < utf8.size();) {
    const CodePoint c = decode_at(utf8, pos);
    pos += c.len;
    if (!unicode::is_space(c.cp)) end = pos;
  }
  return utf8.substr(begin, end - begin);
}

size_t Utf8Lines::find_break(size_t pos, size_t& break_len) const {
  const char* data = text_.data();
  const size_t len = text_.size();
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  while (true) {
    // Eight bytes at a time while none is below 0x1F or above 0x7F.
    while (pos + 8 <= len) {
      uint64_t w;
      std::memcpy(&w, data + pos, 8);
      // The high bit of some byte is set if the word holds a byte below 0x1F, which covers every
      // ASCII line break, or one above 0x7F. A hit only means "look closer": a tab also stops
      // here, is stepped over below, and the word test resumes one byte later.
      if ((((w - ones * 0x1F) & ~w) | w) & highs) break;
      pos += 8;
    }
    if (pos >= len) return len;
    const auto b = static_cast<unsigned char>(data[pos]);
    if (b < 0x80 && is_line_break(b)) {
      break_len = (b == 0x0D && pos + 1 < len && data[pos + 1] == 0x0A) ? 2 : 1;
      return pos;
    }
    if (b == 0xC2 && pos + 1 < len && static_cast<unsigned char>(data[pos + 1]) == 0x85) {
      break_len = 2;
      return pos;
    }
    // E2 80 A8 and E2 80 A9 are U+2028 and U+2029; masking the last bit matches both.
    if (b == 0xE2 && pos + 2 < len && static_cast<unsigned char>(data[pos + 1]) == 0x80 &&
        (static_cast<unsigned char>(data[pos + 2]) & 0xFE) == 0xA8) {
      break_len = 3;
      return pos;
    }
    ++pos;
  }
}

bool Utf8Lines::next(std::string_view& line) {
  const size_t len = text_.size();
  if (pos_ >= len) return false;
  size_t break_len = 0;
  const size_t end = find_break(pos_, break_len);
  // More text may follow: a line needs its break, and a CR at the very end
  // may be the first half of CR LF.
  if (!final_ && (end == len || (text_[end] == 0x0D && end + 1 == len))) return false;
  line = text_.substr(pos_, end - pos_);
  // Text ending in a break gives no extra empty line: after "a\n" the position equals the length
  // and the next call returns false.
  pos_ = end + break_len;
  return true;
}

namespace {

constexpr size_t piece_size = size_t{1} << 20;

}  // namespace

FileReader::FileReader(nb::handle path) : file_(path.attr("open")("rb")), buffer_(piece_size) {}

FileReader::~FileReader() {
  // Reached with the file still open only while an error unwinds: that error
  // is the one to report, so a failing close here is dropped.
  if (!file_.is_valid()) return;
  PyObject* result = PyObject_CallMethod(file_.ptr(), "close", nullptr);
  if (!result) PyErr_Clear();
  Py_XDECREF(result);
}

size_t FileReader::fill(size_t keep) {
  // Without growth the window would be empty and the read would return 0, which for_each_line
  // takes as end of file.
  if (keep == buffer_.size()) buffer_.resize(buffer_.size() * 2);  // a line longer than a piece
  PyObject* view = PyMemoryView_FromMemory(
      buffer_.data() + keep, static_cast<Py_ssize_t>(buffer_.size() - keep), PyBUF_WRITE);
  if (!view) throw nb::python_error();
  nb::object window = nb::steal(view);
  nb::object got = file_.attr("readinto")(window);
  // Released so that a reference kept by the file object cannot reach the buffer after it is
  // resized or freed.
  window.attr("release")();
  if (got.is_none()) throw nb::type_error("readinto() returned None: the file is not blocking");
  const auto count = nb::cast<size_t>(got);
  // The count becomes the length of the held view, so a larger one would expose memory past the
  // buffer.
  if (count > buffer_.size() - keep) throw nb::value_error("readinto() reported too many bytes");
  return keep + count;
}

void FileReader::shift(size_t from, size_t len) {
  std::memmove(buffer_.data(), buffer_.data() + from, len);
}

void FileReader::close() {
  // Moving the handle out first leaves file_ invalid, so the destructor does not close again even
  // if this close raises.
  nb::object file = std::move(file_);
  file.attr("close")();
}

nb::object strip(nb::handle str) {
  if (!PyUnicode_Check(str.ptr())) return str.attr("strip")();
  return visit(str, [&](auto view) -> nb::object {
    size_t begin = 0;
    size_t end = view.size();
    while (begin < end && unicode::is_space(view[begin])) ++begin;
    while (end > begin && unicode::is_space(view[end - 1])) --end;
    if (begin == 0 && end == view.size()) return nb::borrow(str);
    return make_str(view.substr(begin, end - begin));
  });
}

namespace {

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

nb::object lower(nb::handle str) {
  // An ASCII str, including one of a derived type, is lowered here without calling its lower
  // method.
  if (!PyUnicode_Check(str.ptr()) || !PyUnicode_IS_ASCII(str.ptr())) return str.attr("lower")();
  const auto* data = static_cast<const char*>(PyUnicode_DATA(str.ptr()));
  std::string out(data, static_cast<size_t>(PyUnicode_GET_LENGTH(str.ptr())));
  for (char& c : out) c = ascii_lower(c);
  return nb::str(out.data(), out.size());
}

unsigned lower_contains_each(nb::handle str, std::span<const std::string_view> needles,
                             std::string& scratch) {
  unsigned found = 0;
  if (PyUnicode_Check(str.ptr()) && PyUnicode_IS_ASCII(str.ptr())) {
    const auto* data = static_cast<const char*>(PyUnicode_DATA(str.ptr()));
    scratch.assign(data, static_cast<size_t>(PyUnicode_GET_LENGTH(str.ptr())));
    for (char& c : scratch) c = ascii_lower(c);
    for (size_t i = 0; i < needles.size(); ++i) {
      // Each needle takes one bit of an unsigned, so with 32-bit unsigned at most 32 needles fit.
      // Needles "ram" and "flash" against "FLASH0" give 2.
      if (scratch.find(needles[i]) != std::string::npos) found |= 1u << i;
    }
    return found;
  }
  // Full lower-casing can turn other letters into ASCII ones (the Kelvin sign).
  nb::object lowered = str.attr("lower")();
  // visit reads str storage directly, so an object of another type must be stopped here.
  if (!PyUnicode_Check(lowered.ptr())) throw nb::type_error("lower() did not return a str");
  visit(lowered, [&](auto view) {
    for (size_t i = 0; i < needles.size(); ++i) {
      if (find_ascii(view, needles[i]) != decltype(view)::npos) found |= 1u << i;
    }
  });
  return found;
}

}  // namespace quelmark::text
