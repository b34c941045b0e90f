// Reads a GNU ld linker script into one parse result: the rows of MEMORY
// blocks and the output sections' placement rules.
//
//   MEMORY
//   {
//     FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 512K
//   }
//   .text : { *(.text*) } > FLASH
//   .data : AT (ADDR(.text) + SIZEOF(.text)) {
//   } > RAM AT > FLASH
//
// Every line is read by itself after its one-line /* */ comments are removed:
// a line beginning "MEMORY" opens a block whose rows hold plain integers with
// an optional K or M suffix (no expressions are evaluated), a line beginning
// "}" closes it; outside blocks, a one-line rule ".name ... > REGION [AT > LOAD]"
// or a header ".name : ... {" whose closing "} > REGION [AT > LOAD]" comes
// later gives a rule. Not handled: expressions, includes, the SECTIONS
// command's structure, input-section patterns, headers whose "{" is on the
// next line. Invariant: every line is classified or skipped; content never
// raises, it only adds warnings. Favours simplicity: a handful of anchored
// matches per line, natively, exactly as the module's host patterns match.

#include <nanobind/stl/string.h>

#include <algorithm>
#include <optional>
#include <string>

#include "quelmark_native.h"

namespace nb = nanobind;
namespace qn = quelmark;

namespace {

// The host patterns the classifier below mirrors, as the module exposes them.
constexpr std::string_view name_pattern = R"([A-Za-z_][\w.$-]*)";
constexpr std::string_view memory_line[] = {
    R"(^\s*(?P<name>[A-Za-z_][\w.$-]*)\s*(?:\((?P<attrs>[^)]+)\))?\s*:\s*ORIGIN\s*=\s*)",
    R"((?P<origin>[^,]+),\s*LENGTH\s*=\s*(?P<length>.+?)\s*$)"};
constexpr std::string_view section_start[] = {R"(^\s*(?P<name>\.[A-Za-z_][\w.$-]*)\s*:[^{]*\{)"};
// The last "> REGION AT > LOAD" after the name when there is one (the
// look-ahead records whether), else the last ">" that a name follows.
constexpr std::string_view section_inline_region[] = {R"(^\s*(?P<name>\.)",
                                                      name_pattern,
                                                      R"()(?:(?=(?P<has_load>.*>\s*)",
                                                      name_pattern,
                                                      R"(\s+AT\s*>\s*)",
                                                      name_pattern,
                                                      R"()))?.*>\s*(?P<region>)",
                                                      name_pattern,
                                                      R"()(?(has_load)\s+AT\s*>\s*(?P<load>)",
                                                      name_pattern,
                                                      "))"};
constexpr std::string_view section_close_region[] = {R"(^\s*}\s*>\s*(?P<region>)", name_pattern,
                                                     R"()(?:\s+AT\s*>\s*(?P<load>)", name_pattern,
                                                     "))?.*$"};
constexpr std::string_view block_comment[] = {R"(/\*.*?\*/)"};

// ---- line grammar, over the UTF-8 bytes of one line ----

using qn::reader::Number;
using qn::tokens::Line;
using qn::tokens::scan_name;
using qn::tokens::skip_space;

/// The line with leading and trailing host white space removed.
Line strip_space(Line line) {
  const size_t begin = skip_space(line, 0);
  size_t end = begin;
  for (size_t pos = begin; pos < line.size();) {
    const qn::text::CodePoint c = qn::text::decode_at(line, pos);
    pos += c.len;
    if (!qn::unicode::is_space(c.cp)) end = pos;
  }
  return line.substr(begin, end - begin);
}

bool starts_with(Line line, size_t pos, std::string_view text) {
  return line.substr(std::min(pos, line.size())).starts_with(text);
}

/// The line with every "/* ... */" that closes on it removed, shortest first.
/// Requires: `scratch` outlives the view returned.
Line remove_block_comments(Line line, std::string& scratch) {
  size_t open = line.find("/*");
  if (open == Line::npos) return line;
  scratch.clear();
  size_t copied = 0;
  while (open != Line::npos) {
    const size_t close = line.find("*/", open + 2);
    if (close == Line::npos) break;  // no later "/*" can close either
    scratch.append(line.substr(copied, open - copied));
    copied = close + 2;
    open = line.find("/*", copied);
  }
  scratch.append(line.substr(copied));
  return scratch;
}

/// A MEMORY row: NAME [(ATTRS)] : ORIGIN = origin, LENGTH = length.
struct MemoryRow {
  Line name, attrs, origin, length;
};

/// After `keyword` (with white space around it) and "=": the position past "=".
std::optional<size_t> match_assignment(Line line, size_t pos, std::string_view keyword) {
  pos = skip_space(line, pos);
  if (!starts_with(line, pos, keyword)) return std::nullopt;
  pos = skip_space(line, pos + keyword.size());
  if (!starts_with(line, pos, "=")) return std::nullopt;
  return pos + 1;
}

std::optional<MemoryRow> match_memory_row(Line line) {
  const size_t name_begin = skip_space(line, 0);
  const auto name_end = scan_name(line, name_begin, false);
  if (!name_end) return std::nullopt;
  MemoryRow row{line.substr(name_begin, *name_end - name_begin), {}, {}, {}};
  size_t pos = skip_space(line, *name_end);
  if (starts_with(line, pos, "(")) {
    // "(rx)": at least one character before the first ")"; "()" is no list.
    const size_t close = line.find(')', pos + 1);
    if (close == Line::npos || close == pos + 1) return std::nullopt;
    row.attrs = line.substr(pos + 1, close - pos - 1);
    pos = skip_space(line, close + 1);
  }
  if (!starts_with(line, pos, ":")) return std::nullopt;
  const auto origin_begin = match_assignment(line, pos + 1, "ORIGIN");
  if (!origin_begin) return std::nullopt;
  // The origin runs to the first ",", and holds at least one character.
  const size_t comma = line.find(',', *origin_begin);
  if (comma == Line::npos || comma == *origin_begin) return std::nullopt;
  row.origin = line.substr(*origin_begin, comma - *origin_begin);
  const auto length_begin = match_assignment(line, comma + 1, "LENGTH");
  if (!length_begin || *length_begin == line.size()) return std::nullopt;
  row.length = line.substr(*length_begin);
  return row;
}

/// A placement rule: the output section and its regions.
struct RuleRow {
  Line name, region, load;
};

/// A region name standing at pos after optional white space: its bounds.
std::optional<Line> scan_region_after(Line line, size_t pos, size_t& end) {
  const size_t begin = skip_space(line, pos);
  const auto name_end = scan_name(line, begin, false);
  if (!name_end) return std::nullopt;
  end = *name_end;
  return line.substr(begin, *name_end - begin);
}

/// "> REGION AT > LOAD" starting at the ">" at pos (white space optional
/// around each ">", at least one blank before "AT").
std::optional<RuleRow> match_region_and_load(Line line, size_t pos) {
  size_t end = 0;
  const auto region = scan_region_after(line, pos + 1, end);
  if (!region) return std::nullopt;
  const size_t at = skip_space(line, end);
  if (at == end || !starts_with(line, at, "AT")) return std::nullopt;
  const size_t arrow = skip_space(line, at + 2);
  if (!starts_with(line, arrow, ">")) return std::nullopt;
  const auto load = scan_region_after(line, arrow + 1, end);
  if (!load) return std::nullopt;
  return RuleRow{{}, *region, *load};
}

/// A one-line rule: ".name", then anywhere after it the last "> REGION AT >
/// LOAD", or else the last ">" that a region name follows.
std::optional<RuleRow> match_inline_rule(Line line, size_t name_begin, size_t name_end) {
  const Line name = line.substr(name_begin, name_end - name_begin);
  const Line tail = line.substr(name_end);
  for (size_t pos = tail.rfind('>'); pos != Line::npos;
       pos = pos ? tail.rfind('>', pos - 1) : Line::npos) {
    if (auto both = match_region_and_load(tail, pos))
      return RuleRow{name, both->region, both->load};
  }
  for (size_t pos = tail.rfind('>'); pos != Line::npos;
       pos = pos ? tail.rfind('>', pos - 1) : Line::npos) {
    size_t end = 0;
    if (auto region = scan_region_after(tail, pos + 1, end)) return RuleRow{name, *region, {}};
  }
  return std::nullopt;
}

/// A header ".name : ... {" with its "{" on the same line.
bool is_section_start(Line line, size_t name_end) {
  const size_t colon = skip_space(line, name_end);
  return starts_with(line, colon, ":") && line.find('{', colon + 1) != Line::npos;
}

/// A closing line "} > REGION [AT > LOAD] ...".
std::optional<RuleRow> match_close_region(Line line) {
  const size_t brace = skip_space(line, 0);
  if (!starts_with(line, brace, "}")) return std::nullopt;
  const size_t arrow = skip_space(line, brace + 1);
  if (!starts_with(line, arrow, ">")) return std::nullopt;
  if (auto both = match_region_and_load(line, arrow)) return both;
  size_t end = 0;
  const auto region = scan_region_after(line, arrow + 1, end);
  if (!region) return std::nullopt;
  return RuleRow{{}, *region, {}};
}

// ---- numbers: an integer literal with base prefix and an optional K or M ----

/// The text as the host's int() sees it: white space as blanks, decimal
/// digits of any script as ASCII digits; false for any other character
/// beyond ASCII, which no literal holds.
bool to_ascii_literal(Line text, std::string& out) {
  out.clear();
  for (size_t pos = 0; pos < text.size();) {
    const qn::text::CodePoint c = qn::text::decode_at(text, pos);
    pos += c.len;
    if (c.cp == '_') continue;  // every "_" is dropped before the literal is read
    if (c.cp < 0x80 && !qn::unicode::is_space(c.cp)) {
      out.push_back(static_cast<char>(c.cp));
    } else if (qn::unicode::is_space(c.cp)) {
      out.push_back(' ');
    } else if (qn::unicode::is_decimal(c.cp)) {
      out.push_back(static_cast<char>('0' + qn::unicode::decimal_value(c.cp)));
    } else {
      return false;
    }
  }
  return true;
}

bool all_of_base(std::string_view digits, int base) {
  if (digits.empty()) return false;
  for (char c : digits) {
    const auto u = static_cast<unsigned char>(c);
    const bool ok = base == 16 ? qn::unicode::is_hex_digit(u)
                               : (u >= '0' && u < '0' + static_cast<unsigned>(base));
    if (!ok) return false;
  }
  return true;
}

/// A Number from octal or binary ASCII digits, through their bits.
Number number_from_bits(std::string_view digits, int bits_per_digit) {
  std::string bits;
  for (char c : digits) {
    const int d = c - '0';
    for (int b = bits_per_digit - 1; b >= 0; --b) bits.push_back((d >> b) & 1 ? '1' : '0');
  }
  std::string hex((bits.size() + 3) / 4, '0');
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[bits.size() - 1 - i] == '1') {
      char& digit = hex[hex.size() - 1 - i / 4];
      const int value = (digit <= '9' ? digit - '0' : digit - 'a' + 10) | (1 << (i % 4));
      digit = static_cast<char>(value < 10 ? '0' + value : 'a' + value - 10);
    }
  }
  return qn::reader::number_from_hex(hex);
}

/// `num` times a small factor, exactly.
Number scaled(Number num, uint32_t factor) {
  if (num.fits() && num.word <= UINT64_MAX / factor) {
    num.word *= factor;
    return num;
  }
  const int base = num.fits() || !num.big_hex ? 10 : 16;
  std::string digits = num.fits() ? std::to_string(num.word) : num.big;
  uint64_t carry = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    const auto c = static_cast<char>(*it | 0x20);  // digits keep their case from the text
    const uint64_t d =
        c <= '9' ? static_cast<uint64_t>(c - '0') : static_cast<uint64_t>(c - 'a' + 10);
    const uint64_t product = d * factor + carry;
    const auto digit = static_cast<int>(product % static_cast<uint64_t>(base));
    *it = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
    carry = product / static_cast<uint64_t>(base);
  }
  std::string head;
  for (; carry > 0; carry /= static_cast<uint64_t>(base)) {
    const auto digit = static_cast<int>(carry % static_cast<uint64_t>(base));
    head.insert(head.begin(), static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10));
  }
  const bool negative = num.negative;
  Number out = base == 16 ? qn::reader::number_from_hex(head + digits)
                          : qn::reader::number_from_decimal(head + digits);
  out.negative = negative;
  return out;
}

/// The value of an integer literal ("0x10", "-16", "0b101", "00"), or nothing
/// when the text is no literal. Decimal literals of any length are exact.
std::optional<Number> read_literal(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(' ') + 1 - first);
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const char prefix = text.size() >= 2 && text[0] == '0' ? static_cast<char>(text[1] | 0x20) : 0;
  const int base = prefix == 'x' ? 16 : prefix == 'o' ? 8 : prefix == 'b' ? 2 : 10;
  if (base != 10) text.remove_prefix(2);
  if (!all_of_base(text, base)) return std::nullopt;
  // "010" is no literal; "00" is 0.
  if (base == 10 && text.size() > 1 && text[0] == '0' &&
      text.find_first_not_of('0') != std::string_view::npos) {
    return std::nullopt;
  }
  Number num = base == 16   ? qn::reader::number_from_hex(text)
               : base == 10 ? qn::reader::number_from_decimal(text)
                            : number_from_bits(text, base == 8 ? 3 : 1);
  num.negative = negative && !num.is_zero();
  return num;
}

/// The value of an origin or length, or nothing when it is not a plain
/// literal with an optional K or M suffix.
std::optional<Number> read_size_expression(Line token) {
  std::string ascii;
  if (!to_ascii_literal(strip_space(token), ascii)) return std::nullopt;
  uint32_t multiplier = 1;
  if (!ascii.empty() && (ascii.back() == 'K' || ascii.back() == 'k')) {
    multiplier = 1024;
    ascii.pop_back();
  } else if (!ascii.empty() && (ascii.back() == 'M' || ascii.back() == 'm')) {
    multiplier = 1024 * 1024;
    ascii.pop_back();
  }
  auto value = read_literal(ascii);
  if (value && multiplier != 1) value = scaled(std::move(*value), multiplier);
  return value;
}

std::vector<std::string> host_letter_attributes(Line attrs) {
  nb::object lowered = qn::text::lower(qn::text::make_str(attrs));
  nb::set letters;
  qn::text::visit(lowered, [&](auto view) {
    for (size_t i = 0; i < view.size(); ++i) {
      if (Py_UNICODE_ISALPHA(static_cast<Py_UCS4>(view[i]))) {
        letters.add(qn::text::make_str(view.substr(i, 1)));
      }
    }
  });
  std::vector<std::string> out;
  for (nb::handle letter : qn::host::sorted_list(letters)) {
    out.emplace_back(nb::borrow<nb::str>(letter).c_str());
  }
  return out;
}

/// Distinct letters of the lower-cased attribute list, in code-point order,
/// as UTF-8 texts. Lists beyond ASCII (rare) go through the host's full
/// lower-casing and its letter test.
std::vector<std::string> letter_attributes(Line attrs) {
  std::string letters;
  for (char c : attrs) {
    if (static_cast<unsigned char>(c) >= 0x80) return host_letter_attributes(attrs);
    if (qn::unicode::is_ascii_letter(static_cast<unsigned char>(c))) letters.push_back(c);
  }
  return qn::reader::letter_flags(letters);
}

// ---- the classifier: lines to rows ----

constexpr const char* missing_memory_msg = "No MEMORY regions were detected in linker script.";
constexpr const char* missing_sections_msg =
    "No section placement rules were detected in linker script.";

template <class Sink>
class Classifier {
 public:
  explicit Classifier(Sink& sink) : sink_(sink) {}

  /// The MEMORY prefix test runs first, inside a block too; inside a block a
  /// line is a row or its end, outside it a placement rule, a header or the
  /// closing line of a pending header.
  void read_line(Line raw, size_t line_no) {
    const Line line = remove_block_comments(raw, scratch_);
    const Line stripped = strip_space(line);
    if (stripped.starts_with("MEMORY")) {
      in_memory_block_ = true;
      return;
    }
    if (in_memory_block_) {
      if (stripped.starts_with("}")) {
        in_memory_block_ = false;
        return;
      }
      if (const auto row = match_memory_row(line)) read_memory_row(*row, stripped, line_no);
      return;  // "{", blank lines and abbreviated keywords are passed over
    }
    read_placement(line, line_no);
  }

  /// The warnings, after the last line.
  void finish() {
    if (region_count_ == 0) {
      sink_.add_diagnostic(qn::reader::warning("gnu_ld.missing_memory_block", missing_memory_msg));
    }
    if (section_count_ == 0) {
      sink_.add_diagnostic(qn::reader::warning("gnu_ld.missing_sections", missing_sections_msg));
    }
  }

  qn::reader::RawTree raw_tree(size_t line_count) const {
    using qn::reader::count;
    return {{"line_count", count(line_count)},
            {"detected_regions", count(region_count_)},
            {"detected_section_rules", count(section_count_)}};
  }

 private:
  void read_memory_row(const MemoryRow& row, Line stripped, size_t line_no) {
    using qn::reader::DiagnosticRow;
    constexpr auto warning = qn::reader::Severity::warning;
    auto origin = read_size_expression(row.origin);
    auto length = origin ? read_size_expression(row.length) : std::nullopt;
    if (!length) {
      sink_.add_diagnostic(DiagnosticRow{"gnu_ld.invalid_memory_row", warning,
                                         "Could not parse MEMORY line: " + std::string(stripped),
                                         line_no});
      return;
    }
    if (length->is_zero() || length->negative) {
      sink_.add_diagnostic(
          DiagnosticRow{"gnu_ld.invalid_memory_length", warning,
                        "Region " + std::string(row.name) + " has non-positive length.", line_no});
      return;
    }
    sink_.add_region(qn::reader::RegionRow{std::string(row.name), std::move(*origin),
                                           std::move(*length), letter_attributes(row.attrs),
                                           line_no});
    ++region_count_;
  }

  void read_placement(Line line, size_t line_no) {
    const size_t name_begin = skip_space(line, 0);
    if (name_begin < line.size() && line[name_begin] == '.') {
      if (const auto name_end = scan_name(line, name_begin + 1, false)) {
        if (const auto rule = match_inline_rule(line, name_begin, *name_end)) {
          add_rule(rule->name, *rule, line_no);
          pending_name_.reset();
          return;
        }
        if (is_section_start(line, *name_end)) {
          pending_name_ = std::string(line.substr(name_begin, *name_end - name_begin));
          pending_line_ = line_no;
          return;
        }
      }
    }
    if (!pending_name_) return;
    if (const auto rule = match_close_region(line)) {
      add_rule(*pending_name_, *rule, pending_line_);
      pending_name_.reset();
    }
  }

  void add_rule(Line name, const RuleRow& rule, size_t line_no) {
    std::string region(rule.region);
    std::string load = rule.load.empty() ? region : std::string(rule.load);
    sink_.add_section(qn::reader::SectionRow{
        std::string(name), {}, {}, {}, std::move(region), std::move(load), line_no});
    ++section_count_;
  }

  Sink& sink_;                               // where rows go
  std::string scratch_;                      // the current line without its comments
  bool in_memory_block_ = false;             // from a line beginning "MEMORY" to one beginning "}"
  std::optional<std::string> pending_name_;  // a header whose placement is still to come
  size_t pending_line_ = 0;                  // that header's line number
  size_t region_count_ = 0;                  // regions sent
  size_t section_count_ = 0;                 // rules sent
};

// ---- host edge ----

nb::object parse_int_expression(nb::handle token) {
  if (!PyUnicode_Check(token.ptr())) throw nb::type_error("an expression is a str");
  nb::object utf8 = token.attr("encode")("utf-8", "surrogatepass");
  const auto value = read_size_expression(qn::text::bytes_view(nb::borrow<nb::bytes>(utf8)));
  if (value) return qn::reader::to_host(*value);
  PyErr_Format(PyExc_ValueError, "not an integer with an optional K or M suffix: %R", token.ptr());
  throw nb::python_error();
}

struct GNULdParser {};  // the parser class, its parse the skeleton's

}  // namespace

NB_MODULE(ld_script_reader, m) {
  m.doc() = "GNU ld linker-script reader: MEMORY rows and output-section placement rules.";
  m.attr("_MEMORY_LINE") = qn::reader::compile_pattern(memory_line);
  m.attr("_SECTION_START") = qn::reader::compile_pattern(section_start);
  m.attr("_SECTION_INLINE_REGION") = qn::reader::compile_pattern(section_inline_region);
  m.attr("_SECTION_CLOSE_REGION") = qn::reader::compile_pattern(section_close_region);
  m.attr("_BLOCK_COMMENT") = qn::reader::compile_pattern(block_comment);

  qn::reader::bind_line_reader<GNULdParser, Classifier>(m, "GNULdParser", "linker", "LINKER",
                                                        "GNU");
  m.def("_parse_int_expression", &parse_int_expression, nb::arg("token"));
}
