#include "line_tokens.h"

#include "host.h"
#include "ints.h"

namespace quelmark::tokens {

std::optional<size_t> scan_name(Line line, size_t pos, bool allow_at) {
  if (pos >= line.size() || !is_name_start(byte_at(line, pos))) return std::nullopt;
  return scan_while(line, pos + 1, [allow_at](char32_t c) {
    return unicode::is_word(c) || c == '.' || c == '$' || c == '-' || (allow_at && c == '@');
  });
}

std::optional<Number> scan_hex(Line line, size_t pos) {
  if (pos + 2 >= line.size() || line[pos] != '0' || line[pos + 1] != 'x' ||
      !unicode::is_hex_digit(byte_at(line, pos + 2))) {
    return std::nullopt;
  }
  size_t end = pos + 2;
  while (end < line.size() && unicode::is_hex_digit(byte_at(line, end))) ++end;
  return Number{pos + 2, end, true};
}

std::optional<Number> scan_decimal(Line line, size_t pos) {
  const size_t end = scan_while(line, pos, unicode::is_decimal);
  if (end == pos) return std::nullopt;
  return Number{pos, end, false};
}

namespace {

/// The digit values of a decimal token, as ASCII digits.
std::string ascii_digits(Line digits) {
  std::string out;
  for (size_t pos = 0; pos < digits.size();) {
    const text::CodePoint c = text::decode_at(digits, pos);
    out.push_back(static_cast<char>('0' + unicode::decimal_value(c.cp)));
    pos += c.len;
  }
  return out;
}

}  // namespace

nb::object to_int(Line line, const Number& num) {
  const Line digits = line.substr(num.begin, num.end - num.begin);
  return num.hex ? ints::from_hex(digits) : ints::from_decimal_ascii(ascii_digits(digits));
}

bool is_zero(Line line, const Number& num) {
  const Line digits = line.substr(num.begin, num.end - num.begin);
  if (num.hex) return digits.find_first_not_of('0') == Line::npos;
  const std::string ascii = ascii_digits(digits);
  return ascii.find_first_not_of('0') == std::string::npos;
}

nb::tuple make_attributes(Line attrs) {
  if (attrs.empty()) return nb::tuple();
  nb::object lowered = text::lower(text::make_str(attrs));
  return nb::tuple(host::sorted_list(nb::set(lowered)));
}

nb::object parse_int_token(nb::handle value) {
  if (!PyUnicode_Check(value.ptr())) throw nb::type_error("a number token is a str");
  // Lone surrogates cannot be part of a token; encode them so they fail as text.
  nb::object utf8 = value.attr("encode")("utf-8", "surrogatepass");
  const std::string_view token = text::bytes_view(nb::borrow<nb::bytes>(utf8));
  auto whole = [&](size_t end) { return end == token.size(); };
  if (auto num = scan_number(token, 0, whole)) return to_int(token, *num);
  PyErr_Format(PyExc_ValueError, "invalid number token: %R", value.ptr());
  throw nb::python_error();
}

nb::object guess_region_for_address(nb::handle address, nb::handle regions) {
  for (nb::handle region : regions) {
    auto* native = records::native<records::MemoryRegionRecord>(region);
    const bool inside = native ? records::contains(*native, address)
                               : host::is_true(region.attr("contains")(address));
    if (inside) return region.attr("name");
  }
  return nb::none();
}

void RegionGuess::add(nb::handle region) {
  regions_.push_back(nb::inst_ptr<records::MemoryRegionRecord>(region));
}

nb::object RegionGuess::find(nb::handle address) const {
  for (auto* region : regions_) {
    if (records::contains(*region, address)) return region->name;
  }
  return nb::none();
}

nb::object make_warning(nb::handle severity, const char* code, const std::string& message,
                        nb::handle path) {
  return records::make(records::ParseDiagnostic{
      nb::str(code), nb::borrow(severity), text::make_str(message), nb::borrow(path), nb::none()});
}

nb::object make_line_warning(nb::handle severity, const char* code, nb::handle message,
                             nb::handle path, size_t line_no) {
  return records::make(records::ParseDiagnostic{nb::str(code), nb::borrow(severity),
                                                nb::borrow(message), nb::borrow(path),
                                                nb::int_(line_no)});
}

nb::object compile_pattern(const std::string& pattern) {
  return nb::module_::import_("re").attr("compile")(nb::str(pattern.data(), pattern.size()));
}

}  // namespace quelmark::tokens
