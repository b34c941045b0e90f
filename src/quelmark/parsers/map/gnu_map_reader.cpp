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

#include <nanobind/stl/string.h>

#include <optional>

#include "quelmark_native.h"

namespace nb = nanobind;
namespace qn = quelmark;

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

// ---- line grammar, over the UTF-8 bytes of one line ----

using qn::tokens::any_follows;
using qn::tokens::byte_at;
using qn::tokens::is_zero;
using qn::tokens::Line;
using qn::tokens::Number;
using qn::tokens::scan_name;
using qn::tokens::scan_number;
using qn::tokens::skip_space;
using qn::tokens::space_follows;
using qn::tokens::to_int;

/// A region row: name, origin, length, optional attribute letters and "!".
struct RegionRow {
  Line name, attrs;
  Number origin, length;
};

/// Requires: name_begin is the first non-space position of the line.
std::optional<RegionRow> match_region(Line line, size_t name_begin) {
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
           (qn::unicode::is_ascii_letter(byte_at(line, attrs_end)) || line[attrs_end] == '!')) {
      ++attrs_end;
    }
    return skip_space(line, attrs_end) == line.size();
  };
  const auto length = scan_number(line, skip_space(line, origin->end), tail_ok);
  if (!length) return std::nullopt;
  return RegionRow{line.substr(name_begin, *name_end - name_begin),
                   line.substr(attrs_begin, attrs_end - attrs_begin), *origin, *length};
}

/// A section row: ".name" in the first column, vma, size, then anything.
struct SectionRow {
  Line name, rest;
  Number vma, size;
};

std::optional<SectionRow> match_section(Line line) {
  if (line.empty() || line[0] != '.') return std::nullopt;
  const auto name_end = scan_name(line, 1, false);
  if (!name_end) return std::nullopt;
  const size_t vma_pos = skip_space(line, *name_end);
  if (vma_pos == *name_end) return std::nullopt;
  const auto vma = scan_number(line, vma_pos, space_follows(line));
  if (!vma) return std::nullopt;
  const auto size = scan_number(line, skip_space(line, vma->end), any_follows);
  if (!size) return std::nullopt;
  return SectionRow{line.substr(0, *name_end), line.substr(size->end), *vma, *size};
}

/// A symbol row: an address and one name, nothing else.
struct SymbolRow {
  Line name;
  Number addr;
};

/// Requires: addr_pos is the first non-space position of the line.
std::optional<SymbolRow> match_symbol(Line line, size_t addr_pos) {
  const auto addr = scan_number(line, addr_pos, space_follows(line));
  if (!addr) return std::nullopt;
  const size_t name_begin = skip_space(line, addr->end);
  const auto name_end = scan_name(line, name_begin, true);
  if (!name_end || skip_space(line, *name_end) != line.size()) return std::nullopt;
  return SymbolRow{line.substr(name_begin, *name_end - name_begin), *addr};
}

/// The first "load address <number>" in `rest`, searched left to right.
std::optional<Number> search_load_address(Line rest) {
  constexpr std::string_view phrase = "load address";
  for (size_t pos = rest.find(phrase); pos != Line::npos; pos = rest.find(phrase, pos + 1)) {
    const size_t after = pos + phrase.size();
    const size_t num_pos = skip_space(rest, after);
    if (num_pos == after) continue;
    if (auto num = scan_number(rest, num_pos, any_follows)) return num;
  }
  return std::nullopt;
}

// ---- records ----

/// What one parse builds: the three record lists, in file order.
struct ParseState {
  nb::handle path;                // the caller's path object, stored in every record
  nb::list regions;               // MemoryRegionRecord
  nb::list sections;              // SectionRecord
  nb::list symbols;               // SymbolRecord
  nb::object last_section_name;   // name of the section appended last, or null
  size_t unmapped_sections = 0;   // sections without an execution region
  qn::tokens::RegionGuess guess;  // the regions recorded so far, for placing sections
};

void read_region(ParseState& st, Line line, const RegionRow& row, size_t line_no) {
  if (is_zero(line, row.length)) return;  // a region of length 0 is no region
  qn::records::MemoryRegionRecord rec{
      qn::text::make_str(row.name),           to_int(line, row.origin), to_int(line, row.length),
      qn::tokens::make_attributes(row.attrs), nb::str("map"),           nb::int_(line_no)};
  nb::object obj = qn::records::make(std::move(rec));
  st.guess.add(obj);
  st.regions.append(obj);
}

void read_section(ParseState& st, Line line, const SectionRow& row, size_t line_no) {
  nb::object vma = to_int(line, row.vma);
  nb::object size = to_int(line, row.size);
  nb::object lma = vma;
  if (const auto load = search_load_address(row.rest)) lma = to_int(row.rest, *load);
  nb::object exec_region = st.guess.find(vma);
  nb::object load_region = st.guess.find(lma);
  if (exec_region.is_none()) ++st.unmapped_sections;
  st.last_section_name = qn::text::make_str(row.name);
  st.sections.append(qn::records::make(qn::records::SectionRecord{
      st.last_section_name, vma, lma, size, exec_region, load_region, nb::int_(line_no)}));
}

void read_symbol(ParseState& st, Line line, const SymbolRow& row, size_t line_no) {
  if (!st.last_section_name.is_valid()) return;  // symbols before any section are dropped
  st.symbols.append(qn::records::make(
      qn::records::SymbolRecord{qn::text::make_str(row.name), to_int(line, row.addr),
                                st.last_section_name, nb::int_(line_no), nb::int_(0), nb::none()}));
}

/// Classifies one line. The first non-space character decides which kind a
/// line can be: a region row starts with a letter or "_", a section row with
/// "." in the first column and a symbol row with a digit, so no line is tried
/// as two kinds.
void read_line(ParseState& st, Line line, size_t line_no) {
  const size_t first = skip_space(line, 0);
  if (first == line.size()) return;
  const unsigned char c = byte_at(line, first);
  if (qn::tokens::is_name_start(c)) {
    if (auto region = match_region(line, first)) read_region(st, line, *region, line_no);
    return;
  }
  if (first == 0 && c == '.') {
    if (auto section = match_section(line)) read_section(st, line, *section, line_no);
    return;
  }
  if (qn::unicode::is_decimal(qn::text::decode_at(line, first).cp)) {
    if (auto symbol = match_symbol(line, first)) read_symbol(st, line, *symbol, line_no);
  }
}

nb::object make_warning(const ParseState& st, const char* code, const std::string& message) {
  return qn::tokens::make_warning(handles().warning, code, message, st.path);
}

nb::list make_warnings(const ParseState& st) {
  nb::list out;
  if (nb::len(st.regions) == 0) {
    out.append(make_warning(st, "gnu_map.missing_memory_regions",
                            "No memory-region declarations were detected in MAP file."));
  }
  if (nb::len(st.sections) == 0) {
    out.append(make_warning(st, "gnu_map.missing_sections",
                            "No output section lines were detected in MAP file."));
  }
  if (st.unmapped_sections > 0) {
    const std::string msg = std::to_string(st.unmapped_sections) +
                            " section(s) could not be mapped to a region from MAP memory "
                            "declarations.";
    out.append(make_warning(st, "gnu_map.section_region_ambiguity", msg));
  }
  return out;
}

// ---- host edge ----

struct GNUMapParser {};

nb::object parse(const GNUMapParser&, nb::handle path, nb::handle toolchain) {
  ParseState st{path, {}, {}, {}, {}, 0, {}};
  const size_t line_count = qn::text::for_each_line(
      path, [&st](Line line, size_t line_no) { read_line(st, line, line_no); });
  nb::dict raw_tree;
  raw_tree["line_count"] = nb::int_(line_count);
  raw_tree["detected_regions"] = nb::int_(nb::len(st.regions));
  raw_tree["detected_sections"] = nb::int_(nb::len(st.sections));
  raw_tree["detected_symbols"] = nb::int_(nb::len(st.symbols));
  const Handles& h = handles();
  nb::object kind =
      toolchain.equal(h.toolchain_unknown) ? nb::borrow(h.toolchain_gnu) : nb::borrow(toolchain);
  return qn::records::make(qn::records::ArtifactParseResult{
      nb::borrow(h.artifact_map), nb::borrow(path), kind, st.regions, st.sections, st.symbols,
      make_warnings(st), raw_tree});
}

}  // namespace

NB_MODULE(gnu_map_reader, m) {
  m.doc() = "GNU ld map-file reader: regions, sections and symbols of a linker map.";
  load_handles();
  const std::string num = hex_or_int;
  m.attr("_HEX_OR_INT") = num;
  m.attr("_REGION_LINE") =
      qn::tokens::compile_pattern(R"(^\s*(?P<name>[A-Za-z_][\w.$-]*)\s+(?P<origin>)" + num +
                                  R"()\s+(?P<length>)" + num + R"()\s*(?P<attrs>[A-Za-z!]*)\s*$)");
  m.attr("_SECTION_LINE") =
      qn::tokens::compile_pattern(R"(^(?P<name>\.[A-Za-z_][\w.$-]*)\s+(?P<vma>)" + num +
                                  R"()\s+(?P<size>)" + num + R"()(?P<rest>.*)$)");
  m.attr("_LOAD_ADDRESS") = qn::tokens::compile_pattern(R"(load address\s+(?P<addr>)" + num + ")");
  m.attr("_SYMBOL_LINE") = qn::tokens::compile_pattern(R"(^\s*(?P<addr>)" + num +
                                                       R"()\s+(?P<name>[A-Za-z_][\w.$@-]*)\s*$)");

  nb::class_<GNUMapParser>(m, "GNUMapParser")
      .def(nb::init<>())
      .def("parse", &parse, nb::arg("path"), nb::kw_only(), nb::arg("toolchain"));
  m.attr("GNUMapParser").attr("artifact_type") = handles().artifact_map;
  m.def("_parse_int", &qn::tokens::parse_int_token, nb::arg("value"));
  m.def("_guess_region_for_address", &qn::tokens::guess_region_for_address, nb::arg("address"),
        nb::arg("regions"));
}
