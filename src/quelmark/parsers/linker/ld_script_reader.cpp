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

// ---- host handles, looked up once when the module loads ----

struct Handles {
  nb::handle artifact_linker;    // ArtifactType.LINKER
  nb::handle toolchain_gnu;      // ToolchainKind.GNU
  nb::handle toolchain_unknown;  // ToolchainKind.UNKNOWN
  nb::handle warning;            // DiagnosticSeverity.WARNING
};

Handles& handles() {
  static Handles h;
  return h;
}

void load_handles() {
  constexpr const char* models = "quelmark.parsers.models";
  Handles& h = handles();
  h.artifact_linker = qn::host::import_attr(models, "ArtifactType.LINKER");
  h.toolchain_gnu = qn::host::import_attr(models, "ToolchainKind.GNU");
  h.toolchain_unknown = qn::host::import_attr(models, "ToolchainKind.UNKNOWN");
  h.warning = qn::host::import_attr(models, "DiagnosticSeverity.WARNING");
}

// ---- line grammar, over the UTF-8 bytes of one line ----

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

/// The value of an integer literal ("0x10", "-16", "0b101", "00"), or an
/// empty object when the text is no literal. Decimal literals of any length
/// are exact.
nb::object read_literal(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(' ') + 1 - first);
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  nb::object value;
  const char prefix = text.size() >= 2 && text[0] == '0' ? static_cast<char>(text[1] | 0x20) : 0;
  const int base = prefix == 'x' ? 16 : prefix == 'o' ? 8 : prefix == 'b' ? 2 : 10;
  if (base != 10) {
    const std::string digits(text.substr(2));
    if (!all_of_base(digits, base)) return {};
    value = qn::host::steal_checked(PyLong_FromString(digits.c_str(), nullptr, base));
  } else {
    if (!all_of_base(text, 10)) return {};
    // "010" is no literal; "00" is 0.
    if (text.size() > 1 && text[0] == '0' &&
        text.find_first_not_of('0') != std::string_view::npos) {
      return {};
    }
    value = qn::ints::from_decimal_ascii(text);
  }
  return negative ? qn::host::steal_checked(PyNumber_Negative(value.ptr())) : value;
}

/// The value of an origin or length, or an empty object when it is not a
/// plain literal with an optional K or M suffix.
nb::object read_size_expression(Line token) {
  std::string ascii;
  if (!to_ascii_literal(strip_space(token), ascii)) return {};
  long multiplier = 1;
  if (!ascii.empty() && (ascii.back() == 'K' || ascii.back() == 'k')) {
    multiplier = 1024;
    ascii.pop_back();
  } else if (!ascii.empty() && (ascii.back() == 'M' || ascii.back() == 'm')) {
    multiplier = 1024 * 1024;
    ascii.pop_back();
  }
  nb::object value = read_literal(ascii);
  if (!value.is_valid() || multiplier == 1) return value;
  nb::object factor = qn::host::steal_checked(PyLong_FromLong(multiplier));
  return qn::host::steal_checked(PyNumber_Multiply(value.ptr(), factor.ptr()));
}

// ---- records ----

/// Scan state and what one parse builds, in file order.
struct ParseState {
  nb::handle path;                          // the caller's path object, stored in every record
  nb::list regions;                         // MemoryRegionRecord
  nb::list sections;                        // SectionRecord
  nb::list diagnostics;                     // ParseDiagnostic, in the order raised
  bool in_memory_block = false;             // from a line beginning "MEMORY" to one beginning "}"
  std::optional<std::string> pending_name;  // a header whose placement is still to come
  size_t pending_line = 0;                  // that header's line number
};

/// Distinct letters of the lower-cased attribute list, in code-point order.
nb::tuple make_letter_attributes(Line attrs) {
  if (attrs.empty()) return nb::tuple();
  nb::object lowered = qn::text::lower(qn::text::make_str(attrs));
  nb::set letters;
  qn::text::visit(lowered, [&](auto view) {
    for (size_t i = 0; i < view.size(); ++i) {
      if (Py_UNICODE_ISALPHA(static_cast<Py_UCS4>(view[i]))) {
        letters.add(qn::text::make_str(view.substr(i, 1)));
      }
    }
  });
  return nb::tuple(qn::host::sorted_list(letters));
}

void add_line_warning(ParseState& st, const char* code, const std::string& msg, size_t line_no) {
  // The line may hold undecodable bytes: they read as U+FFFD, as in the text.
  st.diagnostics.append(qn::tokens::make_line_warning(handles().warning, code,
                                                      qn::text::make_str(msg), st.path, line_no));
}

void read_memory_row(ParseState& st, Line line, Line stripped, size_t line_no) {
  const auto row = match_memory_row(line);
  if (!row) return;  // "{", blank lines, abbreviated keywords
  nb::object origin = read_size_expression(row->origin);
  nb::object length = origin.is_valid() ? read_size_expression(row->length) : nb::object();
  if (!length.is_valid()) {
    add_line_warning(st, "gnu_ld.invalid_memory_row",
                     "Could not parse MEMORY line: " + std::string(stripped), line_no);
    return;
  }
  nb::object zero = nb::int_(0);
  if (qn::host::compare(length, zero, Py_LE)) {
    add_line_warning(st, "gnu_ld.invalid_memory_length",
                     "Region " + std::string(row->name) + " has non-positive length.", line_no);
    return;
  }
  st.regions.append(qn::records::make(qn::records::MemoryRegionRecord{
      qn::text::make_str(row->name), origin, length, make_letter_attributes(row->attrs),
      nb::str("linker"), nb::int_(line_no)}));
}

void add_rule(ParseState& st, Line name, const RuleRow& rule, size_t line_no) {
  nb::str region = qn::text::make_str(rule.region);
  nb::object load = rule.load.empty() ? nb::object(region) : qn::text::make_str(rule.load);
  st.sections.append(qn::records::make(
      qn::records::SectionRecord{qn::text::make_str(name), nb::int_(0), nb::int_(0), nb::int_(0),
                                 region, load, nb::int_(line_no)}));
}

void read_placement(ParseState& st, Line line, size_t line_no) {
  const size_t name_begin = skip_space(line, 0);
  if (starts_with(line, name_begin, ".")) {
    if (const auto name_end = scan_name(line, name_begin + 1, false)) {
      if (const auto rule = match_inline_rule(line, name_begin, *name_end)) {
        add_rule(st, rule->name, *rule, line_no);
        st.pending_name.reset();
        return;
      }
      if (is_section_start(line, *name_end)) {
        st.pending_name = std::string(line.substr(name_begin, *name_end - name_begin));
        st.pending_line = line_no;
        return;
      }
    }
  }
  if (!st.pending_name) return;
  if (const auto rule = match_close_region(line)) {
    add_rule(st, *st.pending_name, *rule, st.pending_line);
    st.pending_name.reset();
  }
}

void read_line(ParseState& st, Line raw, size_t line_no, std::string& scratch) {
  const Line line = remove_block_comments(raw, scratch);
  const Line stripped = strip_space(line);
  if (stripped.starts_with("MEMORY")) {
    st.in_memory_block = true;
    return;
  }
  if (st.in_memory_block) {
    if (stripped.starts_with("}")) {
      st.in_memory_block = false;
      return;
    }
    read_memory_row(st, line, stripped, line_no);
    return;
  }
  read_placement(st, line, line_no);
}

void add_final_warnings(ParseState& st) {
  const nb::handle warning = handles().warning;
  if (nb::len(st.regions) == 0) {
    st.diagnostics.append(
        qn::tokens::make_warning(warning, "gnu_ld.missing_memory_block",
                                 "No MEMORY regions were detected in linker script.", st.path));
  }
  if (nb::len(st.sections) == 0) {
    st.diagnostics.append(qn::tokens::make_warning(
        warning, "gnu_ld.missing_sections",
        "No section placement rules were detected in linker script.", st.path));
  }
}

// ---- host edge ----

struct GNULdParser {};

nb::object parse(const GNULdParser&, nb::handle path, nb::handle toolchain) {
  ParseState st;
  st.path = path;
  std::string scratch;
  const size_t line_count = qn::text::for_each_line(
      path, [&](Line line, size_t line_no) { read_line(st, line, line_no, scratch); });
  add_final_warnings(st);
  nb::dict raw_tree;
  raw_tree["line_count"] = nb::int_(line_count);
  raw_tree["detected_regions"] = nb::int_(nb::len(st.regions));
  raw_tree["detected_section_rules"] = nb::int_(nb::len(st.sections));
  const Handles& h = handles();
  nb::object kind =
      toolchain.equal(h.toolchain_unknown) ? nb::borrow(h.toolchain_gnu) : nb::borrow(toolchain);
  return qn::records::make(qn::records::ArtifactParseResult{
      nb::borrow(h.artifact_linker), nb::borrow(path), kind, st.regions, st.sections, nb::list(),
      st.diagnostics, raw_tree});
}

nb::object parse_int_expression(nb::handle token) {
  if (!PyUnicode_Check(token.ptr())) throw nb::type_error("an expression is a str");
  nb::object utf8 = token.attr("encode")("utf-8", "surrogatepass");
  nb::object value = read_size_expression(qn::text::bytes_view(nb::borrow<nb::bytes>(utf8)));
  if (value.is_valid()) return value;
  PyErr_Format(PyExc_ValueError, "not an integer with an optional K or M suffix: %R", token.ptr());
  throw nb::python_error();
}

}  // namespace

NB_MODULE(ld_script_reader, m) {
  m.doc() = "GNU ld linker-script reader: MEMORY rows and output-section placement rules.";
  load_handles();
  const std::string name = R"([A-Za-z_][\w.$-]*)";
  m.attr("_MEMORY_LINE") = qn::tokens::compile_pattern(
      R"(^\s*(?P<name>[A-Za-z_][\w.$-]*)\s*(?:\((?P<attrs>[^)]+)\))?\s*:\s*ORIGIN\s*=\s*)"
      R"((?P<origin>[^,]+),\s*LENGTH\s*=\s*(?P<length>.+?)\s*$)");
  m.attr("_SECTION_START") =
      qn::tokens::compile_pattern(R"(^\s*(?P<name>\.[A-Za-z_][\w.$-]*)\s*:[^{]*\{)");
  // The last "> REGION AT > LOAD" after the name when there is one (the
  // look-ahead records whether), else the last ">" that a name follows.
  m.attr("_SECTION_INLINE_REGION") =
      qn::tokens::compile_pattern(R"(^\s*(?P<name>\.)" + name + R"()(?:(?=(?P<has_load>.*>\s*)" +
                                  name + R"(\s+AT\s*>\s*)" + name + R"()))?.*>\s*(?P<region>)" +
                                  name + R"()(?(has_load)\s+AT\s*>\s*(?P<load>)" + name + "))");
  m.attr("_SECTION_CLOSE_REGION") = qn::tokens::compile_pattern(
      R"(^\s*}\s*>\s*(?P<region>[A-Za-z_][\w.$-]*)(?:\s+AT\s*>\s*(?P<load>[A-Za-z_][\w.$-]*))?.*$)");
  m.attr("_BLOCK_COMMENT") = qn::tokens::compile_pattern(R"(/\*.*?\*/)");

  nb::class_<GNULdParser>(m, "GNULdParser")
      .def(nb::init<>())
      .def("parse", &parse, nb::arg("path"), nb::kw_only(), nb::arg("toolchain"));
  m.attr("GNULdParser").attr("artifact_type") = handles().artifact_linker;
  m.def("_parse_int_expression", &parse_int_expression, nb::arg("token"));
}
