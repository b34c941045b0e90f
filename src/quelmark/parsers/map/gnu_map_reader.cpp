// Reads the map file the GNU linker writes (ld -Map) into one parse result:
// memory regions, output sections with run and load regions, and the symbols
// listed under them.
//
//   FLASH            0x08000000         0x00080000         xr
//   .text           0x080000dc      0x484
//                   0x080000dc                Reset_Handler
//   .data           0x20000000       0x10 load address 0x080006d4
//    .text.main     0x08000190       0x2c build/obj/main.o
//
// Every line is classified by itself as a region row, a section row (name in
// the first column), a symbol row (an address and one name) or nothing; the
// only state carried between lines is the regions and sections seen so far.
// Not handled: names wrapped over two lines, input-section rows, assignments.
// Invariant: every line is classified or skipped; content never raises, it
// only adds the three warnings. Favours speed: one pass over the decoded text,
// the line kinds matched natively exactly as the module's host patterns match.

#include "quelmark_native.h"

#include <nanobind/stl/string.h>

#include <optional>

namespace nb = nanobind;
namespace qn = quelmark;
using qn::text::View;

namespace {

constexpr const char* hex_or_int = R"((?:0x[0-9a-fA-F]+|\d+))";

// ---- host handles, looked up once when the module loads ----

struct Handles {
  nb::handle artifact_map;       // ArtifactType.MAP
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
  h.artifact_map = qn::host::import_attr(models, "ArtifactType.MAP");
  h.toolchain_gnu = qn::host::import_attr(models, "ToolchainKind.GNU");
  h.toolchain_unknown = qn::host::import_attr(models, "ToolchainKind.UNKNOWN");
  h.warning = qn::host::import_attr(models, "DiagnosticSeverity.WARNING");
}

// ---- line grammar ----

/// A number token: "0x" and hexadecimal digits, or a run of decimal digits.
struct Number {
  size_t begin = 0;  // first digit (after "0x" for hex)
  size_t end = 0;    // one past the token
  bool hex = false;
};

template <class Char>
size_t skip_space(View<Char> line, size_t pos) {
  while (pos < line.size() && qn::unicode::is_space(line[pos])) ++pos;
  return pos;
}

template <class Char>
bool is_name_char(Char c, bool allow_at) {
  return qn::unicode::is_word(c) || c == '.' || c == '$' || c == '-' || (allow_at && c == '@');
}

/// A name: a letter or "_" and then name characters, or nothing.
template <class Char>
std::optional<size_t> scan_name(View<Char> line, size_t pos, bool allow_at) {
  if (pos >= line.size() || !(qn::unicode::is_ascii_letter(line[pos]) || line[pos] == '_')) {
    return std::nullopt;
  }
  ++pos;
  while (pos < line.size() && is_name_char(line[pos], allow_at)) ++pos;
  return pos;
}

/// "0x" followed by at least one hexadecimal digit (lower-case x only).
template <class Char>
std::optional<Number> scan_hex(View<Char> line, size_t pos) {
  if (pos + 2 >= line.size() || line[pos] != '0' || line[pos + 1] != 'x' ||
      !qn::unicode::is_hex_digit(line[pos + 2])) {
    return std::nullopt;
  }
  size_t end = pos + 2;
  while (end < line.size() && qn::unicode::is_hex_digit(line[end])) ++end;
  return Number{pos + 2, end, true};
}

/// A run of Unicode decimal digits.
template <class Char>
std::optional<Number> scan_decimal(View<Char> line, size_t pos) {
  size_t end = pos;
  while (end < line.size() && qn::unicode::is_decimal(line[end])) ++end;
  if (end == pos) return std::nullopt;
  return Number{pos, end, false};
}

/// A number followed by what `rest_ok` accepts, trying the hexadecimal form
/// first and the decimal run second, as the alternation in the patterns does.
/// Both runs are greedy; a shorter run never helps, because what may follow a
/// number never starts with a digit.
template <class Char, class RestOk>
std::optional<Number> scan_number(View<Char> line, size_t pos, RestOk rest_ok) {
  if (auto hex = scan_hex(line, pos); hex && rest_ok(hex->end)) return hex;
  if (auto dec = scan_decimal(line, pos); dec && rest_ok(dec->end)) return dec;
  return std::nullopt;
}

template <class Char>
auto space_follows(View<Char> line) {
  return [line](size_t end) { return end < line.size() && qn::unicode::is_space(line[end]); };
}

/// A region row: name, origin, length, optional attribute letters and "!".
template <class Char>
struct RegionRow {
  View<Char> name, attrs;
  Number origin, length;
};

template <class Char>
std::optional<RegionRow<Char>> match_region(View<Char> line) {
  const size_t name_begin = skip_space(line, 0);
  const auto name_end = scan_name(line, name_begin, false);
  if (!name_end) return std::nullopt;
  const size_t origin_pos = skip_space(line, *name_end);
  if (origin_pos == *name_end) return std::nullopt;
  const auto origin = scan_number(line, origin_pos, space_follows(line));
  if (!origin) return std::nullopt;
  size_t attrs_begin = 0, attrs_end = 0;
  auto tail_ok = [&](size_t end) {
    attrs_begin = skip_space(line, end);
    attrs_end = attrs_begin;
    while (attrs_end < line.size() &&
           (qn::unicode::is_ascii_letter(line[attrs_end]) || line[attrs_end] == '!')) {
      ++attrs_end;
    }
    return skip_space(line, attrs_end) == line.size();
  };
  const auto length = scan_number(line, skip_space(line, origin->end), tail_ok);
  if (!length) return std::nullopt;
  return RegionRow<Char>{line.substr(name_begin, *name_end - name_begin),
                         line.substr(attrs_begin, attrs_end - attrs_begin), *origin, *length};
}

/// A section row: ".name" in the first column, vma, size, then anything.
template <class Char>
struct SectionRow {
  View<Char> name, rest;
  Number vma, size;
};

template <class Char>
std::optional<SectionRow<Char>> match_section(View<Char> line) {
  if (line.empty() || line[0] != '.') return std::nullopt;
  const auto name_end = scan_name(line, 1, false);
  if (!name_end) return std::nullopt;
  const size_t vma_pos = skip_space(line, *name_end);
  if (vma_pos == *name_end) return std::nullopt;
  const auto vma = scan_number(line, vma_pos, space_follows(line));
  if (!vma) return std::nullopt;
  const auto size = scan_number(line, skip_space(line, vma->end), [](size_t) { return true; });
  if (!size) return std::nullopt;
  return SectionRow<Char>{line.substr(0, *name_end), line.substr(size->end), *vma, *size};
}

/// A symbol row: an address and one name, nothing else.
template <class Char>
struct SymbolRow {
  View<Char> name;
  Number addr;
};

template <class Char>
std::optional<SymbolRow<Char>> match_symbol(View<Char> line) {
  const auto addr = scan_number(line, skip_space(line, 0), space_follows(line));
  if (!addr) return std::nullopt;
  const size_t name_begin = skip_space(line, addr->end);
  const auto name_end = scan_name(line, name_begin, true);
  if (!name_end || skip_space(line, *name_end) != line.size()) return std::nullopt;
  return SymbolRow<Char>{line.substr(name_begin, *name_end - name_begin), *addr};
}

/// The first "load address <number>" in `rest`, searched left to right.
template <class Char>
std::optional<Number> search_load_address(View<Char> rest) {
  constexpr std::string_view phrase = "load address";
  for (size_t pos = 0; pos + phrase.size() <= rest.size(); ++pos) {
    if (!qn::text::starts_with_ascii(rest.substr(pos), phrase)) continue;
    const size_t after = pos + phrase.size();
    const size_t num_pos = skip_space(rest, after);
    if (num_pos == after) continue;
    if (auto num = scan_number(rest, num_pos, [](size_t) { return true; })) return num;
  }
  return std::nullopt;
}

template <class Char>
nb::object to_int(View<Char> line, const Number& num) {
  const auto digits = line.substr(num.begin, num.end - num.begin);
  return num.hex ? qn::ints::from_hex(digits) : qn::ints::from_decimal(digits);
}

/// Whether a number token is zero, without building it.
template <class Char>
bool is_zero(View<Char> line, const Number& num) {
  for (size_t i = num.begin; i < num.end; ++i) {
    const bool zero = num.hex ? line[i] == '0' : qn::unicode::decimal_value(line[i]) == 0;
    if (!zero) return false;
  }
  return true;
}

// ---- records ----

/// Distinct characters of the lower-cased attribute text, in code-point order.
template <class Char>
nb::tuple make_attributes(View<Char> attrs) {
  if (attrs.empty()) return nb::tuple();
  // The letters are ASCII; the host's own lower-casing keeps this exact anyway.
  nb::object lowered = qn::text::make_str(attrs).attr("lower")();
  nb::list chars = nb::steal<nb::list>(PySequence_List(nb::set(lowered).ptr()));
  if (PyList_Sort(chars.ptr()) != 0) throw nb::python_error();
  return nb::tuple(chars);
}

/// What one parse builds: the three record lists, in file order.
struct ParseState {
  nb::handle path;       // the caller's path object, stored in every record
  nb::list regions;      // MemoryRegionRecord
  nb::list sections;     // SectionRecord
  nb::list symbols;      // SymbolRecord
  nb::object last_section_name;  // name of the section appended last, or null
  size_t unmapped_sections = 0;  // sections without an execution region
  std::vector<qn::records::MemoryRegionRecord*> region_ptrs;  // native views of `regions`
};

nb::object guess_region(const ParseState& st, nb::handle address) {
  for (auto* region : st.region_ptrs) {
    if (qn::records::contains(*region, address)) return region->name;
  }
  return nb::none();
}

template <class Char>
void read_region(ParseState& st, View<Char> line, const RegionRow<Char>& row, size_t line_no) {
  if (is_zero(line, row.length)) return;  // a region of length 0 is no region
  qn::records::MemoryRegionRecord rec{
      qn::text::make_str(row.name), to_int(line, row.origin), to_int(line, row.length),
      make_attributes(row.attrs), nb::str("map"), nb::int_(line_no)};
  nb::object obj = qn::records::make(std::move(rec));
  st.region_ptrs.push_back(nb::inst_ptr<qn::records::MemoryRegionRecord>(obj));
  st.regions.append(obj);
}

template <class Char>
void read_section(ParseState& st, View<Char> line, const SectionRow<Char>& row, size_t line_no) {
  nb::object vma = to_int(line, row.vma);
  nb::object size = to_int(line, row.size);
  nb::object lma = vma;
  if (const auto load = search_load_address(row.rest)) lma = to_int(row.rest, *load);
  nb::object exec_region = guess_region(st, vma);
  nb::object load_region = guess_region(st, lma);
  if (exec_region.is_none()) ++st.unmapped_sections;
  st.last_section_name = qn::text::make_str(row.name);
  st.sections.append(qn::records::make(qn::records::SectionRecord{
      st.last_section_name, vma, lma, size, exec_region, load_region, nb::int_(line_no)}));
}

template <class Char>
void read_symbol(ParseState& st, View<Char> line, const SymbolRow<Char>& row, size_t line_no) {
  if (!st.last_section_name.is_valid()) return;  // symbols before any section are dropped
  st.symbols.append(qn::records::make(qn::records::SymbolRecord{
      qn::text::make_str(row.name), to_int(line, row.addr), st.last_section_name,
      nb::int_(line_no), nb::int_(0), nb::none()}));
}

/// Classifies every line; returns the number of lines.
template <class Char>
size_t scan_lines(ParseState& st, View<Char> text) {
  qn::text::Lines<Char> lines(text);
  View<Char> line;
  size_t line_no = 0;
  while (lines.next(line)) {
    ++line_no;
    if (auto region = match_region(line)) {
      read_region(st, line, *region, line_no);
      continue;
    }
    if (auto section = match_section(line)) {
      read_section(st, line, *section, line_no);
      continue;
    }
    if (auto symbol = match_symbol(line)) read_symbol(st, line, *symbol, line_no);
  }
  return line_no;
}

nb::object make_warning(const ParseState& st, const char* code, nb::str message) {
  return qn::records::make(qn::records::ParseDiagnostic{
      nb::str(code), nb::borrow(handles().warning), message, nb::borrow(st.path), nb::none()});
}

nb::list make_warnings(const ParseState& st) {
  nb::list out;
  if (nb::len(st.regions) == 0) {
    out.append(make_warning(st, "gnu_map.missing_memory_regions",
                            nb::str("No memory-region declarations were detected in MAP file.")));
  }
  if (nb::len(st.sections) == 0) {
    out.append(make_warning(st, "gnu_map.missing_sections",
                            nb::str("No output section lines were detected in MAP file.")));
  }
  if (st.unmapped_sections > 0) {
    const std::string msg = std::to_string(st.unmapped_sections) +
                            " section(s) could not be mapped to a region from MAP memory "
                            "declarations.";
    out.append(make_warning(st, "gnu_map.section_region_ambiguity", nb::str(msg.c_str())));
  }
  return out;
}

// ---- host edge ----

struct GNUMapParser {};

nb::object parse(const GNUMapParser&, nb::handle path, nb::handle toolchain) {
  nb::str text = qn::text::read_text(path);
  ParseState st{path, {}, {}, {}, {}, 0, {}};
  const size_t line_count = qn::text::visit(text, [&](auto view) { return scan_lines(st, view); });
  nb::dict raw_tree;
  raw_tree["line_count"] = nb::int_(line_count);
  raw_tree["detected_regions"] = nb::int_(nb::len(st.regions));
  raw_tree["detected_sections"] = nb::int_(nb::len(st.sections));
  raw_tree["detected_symbols"] = nb::int_(nb::len(st.symbols));
  const Handles& h = handles();
  nb::object kind = toolchain.equal(h.toolchain_unknown) ? nb::borrow(h.toolchain_gnu)
                                                         : nb::borrow(toolchain);
  return qn::records::make(qn::records::ArtifactParseResult{
      nb::borrow(h.artifact_map), nb::borrow(path), kind, st.regions, st.sections, st.symbols,
      make_warnings(st), raw_tree});
}

/// The value of one number token: "0x" and hexadecimal digits, or decimal
/// digits (a redundant leading zero reads as decimal, any length is exact).
nb::object parse_int(nb::str value) {
  return qn::text::visit(value, [&value](auto view) -> nb::object {
    using Char = typename decltype(view)::value_type;
    auto whole = [&](size_t end) { return end == view.size(); };
    if (auto num = scan_number<Char>(view, 0, whole)) return to_int(view, *num);
    PyErr_Format(PyExc_ValueError, "invalid number token: %R", value.ptr());
    throw nb::python_error();
  });
}

nb::object guess_region_for_address(nb::handle address, nb::handle regions) {
  for (nb::handle region : regions) {
    auto* native = qn::records::native<qn::records::MemoryRegionRecord>(region);
    const bool inside = native ? qn::records::contains(*native, address)
                               : nb::cast<bool>(nb::bool_(region.attr("contains")(address)));
    if (inside) return region.attr("name");
  }
  return nb::none();
}

nb::object compile(const std::string& pattern) {
  return nb::module_::import_("re").attr("compile")(pattern);
}

}  // namespace

NB_MODULE(gnu_map_reader, m) {
  m.doc() = "GNU ld map-file reader: regions, sections and symbols of a linker map.";
  load_handles();
  const std::string num = hex_or_int;
  m.attr("_HEX_OR_INT") = num;
  m.attr("_REGION_LINE") = compile(R"(^\s*(?P<name>[A-Za-z_][\w.$-]*)\s+(?P<origin>)" + num +
                                   R"()\s+(?P<length>)" + num +
                                   R"()\s*(?P<attrs>[A-Za-z!]*)\s*$)");
  m.attr("_SECTION_LINE") = compile(R"(^(?P<name>\.[A-Za-z_][\w.$-]*)\s+(?P<vma>)" + num +
                                    R"()\s+(?P<size>)" + num + R"()(?P<rest>.*)$)");
  m.attr("_LOAD_ADDRESS") = compile(R"(load address\s+(?P<addr>)" + num + ")");
  m.attr("_SYMBOL_LINE") = compile(R"(^\s*(?P<addr>)" + num +
                                   R"()\s+(?P<name>[A-Za-z_][\w.$@-]*)\s*$)");

  nb::class_<GNUMapParser>(m, "GNUMapParser")
      .def(nb::init<>())
      .def("parse", &parse, nb::arg("path"), nb::kw_only(), nb::arg("toolchain"));
  m.attr("GNUMapParser").attr("artifact_type") = handles().artifact_map;
  m.def("_parse_int", &parse_int, nb::arg("value"));
  m.def("_guess_region_for_address", &guess_region_for_address, nb::arg("address"),
        nb::arg("regions"));
}
