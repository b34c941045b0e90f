/*
 * Recognises names and numbers at a given position in a line, turns number tokens into integers,
 * and names the memory region that holds an address. The scanners return nullopt when nothing
 * matches at that position. A Token marks only the digits, and its hex flag later picks the base
 * in to_number.
 */
#include "line_tokens.h"

#include "host.h"
#include "records.h"

namespace quelmark::tokens {

std::optional<size_t> scan_name(Line line, size_t pos, bool allow_at) {
  if (pos >= line.size() || !is_name_start(byte_at(line, pos))) return std::nullopt;
  return scan_while(line, pos + 1, [allow_at](char32_t c) {
    return unicode::is_word(c) || c == '.' || c == '$' || c == '-' || (allow_at && c == '@');
  });
}

std::optional<Token> scan_hex(Line line, size_t pos) {
  // At least one hex digit must follow the prefix, so "0x" alone or "0xg" is no token. The length
  // test comes first to keep the three reads in bounds.
  if (pos + 2 >= line.size() || line[pos] != '0' || line[pos + 1] != 'x' ||
      !unicode::is_hex_digit(byte_at(line, pos + 2))) {
    return std::nullopt;
  }
  size_t end = pos + 2;
  while (end < line.size() && unicode::is_hex_digit(byte_at(line, end))) ++end;
  // "0x1f" at position 0 gives the range 2 to 4, without the prefix.
  return Token{pos + 2, end, true};
}

std::optional<Token> scan_decimal(Line line, size_t pos) {
  const size_t end = scan_while(line, pos, unicode::is_decimal);
  if (end == pos) return std::nullopt;
  return Token{pos, end, false};
}

reader::Number to_number(Line line, const Token& token) {
  const Line digits = line.substr(token.begin, token.end - token.begin);
  return token.hex ? reader::number_from_hex(digits) : reader::number_from_decimal(digits);
}

nb::object parse_int_token(nb::str value) {
  // Lone surrogates cannot be part of a token; encode them so they fail as text.
  nb::object utf8 = value.attr("encode")("utf-8", "surrogatepass");
  // The view points into the bytes object, so `utf8` has to stay alive until the number is built.
  const std::string_view token = text::bytes_view(nb::borrow<nb::bytes>(utf8));
  auto whole = [&](size_t end) { return end == token.size(); };
  if (auto num = scan_number(token, 0, whole)) return reader::to_host(to_number(token, *num));
  PyErr_Format(PyExc_ValueError, "invalid number token: %R", value.ptr());
  throw nb::python_error();
}

void bind_number_token(nb::module_& m) {
  m.attr("_HEX_OR_INT") = nb::str(hex_or_int.data(), hex_or_int.size());
  m.def("_parse_int", &parse_int_token, nb::arg("value"));
}

nb::object guess_region_for_address(nb::handle address, nb::handle regions) {
  for (nb::handle region : regions) {
    auto* native = records::native<records::MemoryRegionRecord>(region);
    // The first region that contains the address wins, so order matters where regions overlap. A
    // region without a native record answers through its own `contains` method.
    const bool inside = native ? records::contains(*native, address)
                               : host::is_true(region.attr("contains")(address));
    if (inside) return region.attr("name");
  }
  return nb::none();
}

}  // namespace quelmark::tokens
