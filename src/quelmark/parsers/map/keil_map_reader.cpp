// Reads a map file of the Keil toolchain into one parse result: memory
// regions, sections and the symbols listed after them.
//
//   ER_IROM1 0x08000000 0x00080000
//   RAM 0x20000000 0x5000 RW
//       .text 0x08000000 0x1a4
//   main 0x08000081
//
// Every line is classified by itself as a region row (a name and two
// numbers), a section row (".name", an address and a size), a symbol row (a
// name and one address) or nothing; the only state carried between lines is
// the regions and sections seen so far. A region row counts only with a size
// above 0 and a Keil-style name or attribute letters. Not handled: the
// armlink listing's own layout (its "Execution Region" headings and tables
// are no rows here), load addresses (a section's load address is its address).
// Invariant: every line is classified or skipped; content never raises, it
// only adds the three warnings. Favours speed: one pass over the decoded text,
// the line kinds matched natively exactly as the module's host patterns match.

#include <nanobind/stl/string.h>

#include <array>
#include <optional>

#include "quelmark_native.h"

namespace nb = nanobind;
namespace qn = quelmark;

namespace {

constexpr const char* hex_or_int = R"((?:0x[0-9a-fA-F]+|\d+))";

// ---- host handles, looked up once when the module loads ----

struct Handles {
  nb::handle artifact_map;       // ArtifactType.MAP
  nb::handle toolchain_keil;     // ToolchainKind.KEIL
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
  h.toolchain_keil = qn::host::import_attr(models, "ToolchainKind.KEIL");
  h.toolchain_unknown = qn::host::import_attr(models, "ToolchainKind.UNKNOWN");
  h.warning = qn::host::import_attr(models, "DiagnosticSeverity.WARNING");
}

// ---- line grammar, over the UTF-8 bytes of one line ----

using qn::tokens::any_follows;
using qn::tokens::byte_at;
using qn::tokens::Line;
using qn::tokens::Number;
using qn::tokens::scan_name;
using qn::tokens::scan_number;
using qn::tokens::skip_space;
using qn::tokens::space_follows;
using qn::tokens::to_int;

/// A region row: name, origin, size, optional attribute letters.
struct RegionRow {
  Line name, attrs;
  Number origin, size;
};

/// Requires: name_end ends the name that starts the line's text.
std::optional<RegionRow> match_region(Line line, size_t name_begin, size_t name_end) {
  const size_t origin_pos = skip_space(line, name_end);
  if (origin_pos == name_end) return std::nullopt;
  const auto origin = scan_number(line, origin_pos, space_follows(line));
  if (!origin) return std::nullopt;
  size_t attrs_begin = 0, attrs_end = 0;
  auto tail_ok = [&](size_t end) {
    attrs_begin = skip_space(line, end);
    attrs_end = attrs_begin;
    while (attrs_end < line.size() && qn::unicode::is_ascii_letter(byte_at(line, attrs_end))) {
      ++attrs_end;
    }
    return skip_space(line, attrs_end) == line.size();
  };
  const auto size = scan_number(line, skip_space(line, origin->end), tail_ok);
  if (!size) return std::nullopt;
  return RegionRow{line.substr(name_begin, name_end - name_begin),
                   line.substr(attrs_begin, attrs_end - attrs_begin), *origin, *size};
}

/// A section row: ".name" (indented or not), address, size, then anything.
struct SectionRow {
  Line name;
  Number addr, size;
};

/// Requires: name_begin is the first non-space position and holds ".".
std::optional<SectionRow> match_section(Line line, size_t name_begin) {
  const auto name_end = scan_name(line, name_begin + 1, false);
  if (!name_end) return std::nullopt;
  const size_t addr_pos = skip_space(line, *name_end);
  if (addr_pos == *name_end) return std::nullopt;
  const auto addr = scan_number(line, addr_pos, space_follows(line));
  if (!addr) return std::nullopt;
  const auto size = scan_number(line, skip_space(line, addr->end), any_follows);
  if (!size) return std::nullopt;
  return SectionRow{line.substr(name_begin, *name_end - name_begin), *addr, *size};
}

/// A symbol row: one name and one address, nothing else ("main 0x81").
struct SymbolRow {
  Line name;
  Number addr;
};

std::optional<SymbolRow> match_symbol(Line line, size_t name_begin) {
  const auto name_end = scan_name(line, name_begin, true);
  if (!name_end) return std::nullopt;
  const size_t addr_pos = skip_space(line, *name_end);
  if (addr_pos == *name_end) return std::nullopt;
  auto at_end = [line](size_t end) { return skip_space(line, end) == line.size(); };
  const auto addr = scan_number(line, addr_pos, at_end);
  if (!addr) return std::nullopt;
  return SymbolRow{line.substr(name_begin, *name_end - name_begin), *addr};
}

/// Whether the lower-cased name reads as a Keil region: an "er_", "rw_",
/// "zi_" or "lr_" prefix, or "irom" or "iram" anywhere.
bool is_keil_region_name(nb::handle name) {
  nb::object lowered = qn::text::lower(name);
  if (!PyUnicode_Check(lowered.ptr())) throw nb::type_error("lower() did not return a str");
  return qn::text::visit(lowered, [](auto view) {
    for (std::string_view prefix : {"er_", "rw_", "zi_", "lr_"}) {
      if (qn::text::starts_with_ascii(view, prefix)) return true;
    }
    using View = decltype(view);
    return qn::text::find_ascii(view, "irom") != View::npos ||
           qn::text::find_ascii(view, "iram") != View::npos;
  });
}

// ---- records ----

/// What one parse builds: the three record lists, in file order.
struct ParseState {
  nb::handle path;                // the caller's path object, stored in every warning
  nb::list regions;               // MemoryRegionRecord
  nb::list sections;              // SectionRecord
  nb::list symbols;               // SymbolRecord
  nb::object last_section_name;   // name of the section appended last, or null
  size_t unmapped_sections = 0;   // sections without an execution region
  qn::tokens::RegionGuess guess;  // the regions recorded so far, for placing sections
};

void read_region(ParseState& st, Line line, const RegionRow& row, size_t line_no) {
  if (qn::tokens::is_zero(line, row.size)) return;  // a region of size 0 is no region
  nb::str name = qn::text::make_str(row.name);
  if (row.attrs.empty() && !is_keil_region_name(name)) return;
  qn::records::MemoryRegionRecord rec{name,
                                      to_int(line, row.origin),
                                      to_int(line, row.size),
                                      qn::tokens::make_attributes(row.attrs),
                                      nb::str("map"),
                                      nb::int_(line_no)};
  nb::object obj = qn::records::make(std::move(rec));
  st.guess.add(obj);
  st.regions.append(obj);
}

void read_section(ParseState& st, Line line, const SectionRow& row, size_t line_no) {
  nb::object addr = to_int(line, row.addr);
  nb::object size = to_int(line, row.size);
  nb::object region = st.guess.find(addr);
  if (region.is_none()) ++st.unmapped_sections;
  st.last_section_name = qn::text::make_str(row.name);
  st.sections.append(qn::records::make(qn::records::SectionRecord{
      st.last_section_name, addr, addr, size, region, region, nb::int_(line_no)}));
}

void read_symbol(ParseState& st, Line line, const SymbolRow& row, size_t line_no) {
  if (!st.last_section_name.is_valid()) return;  // symbols before any section are dropped
  st.symbols.append(qn::records::make(
      qn::records::SymbolRecord{qn::text::make_str(row.name), to_int(line, row.addr),
                                st.last_section_name, nb::int_(line_no), nb::int_(0), nb::none()}));
}

/// Classifies one line. A section row starts with "."; region and symbol rows
/// start with a name, a region row having two numbers after it and a symbol
/// row exactly one, so a name row is tried as a region row first and then as
/// a symbol row, and a region row that is not accepted yields nothing.
void read_line(ParseState& st, Line line, size_t line_no) {
  const size_t first = skip_space(line, 0);
  if (first == line.size()) return;
  const unsigned char c = byte_at(line, first);
  if (c == '.') {
    if (auto section = match_section(line, first)) read_section(st, line, *section, line_no);
    return;
  }
  const auto name_end = scan_name(line, first, false);
  if (name_end) {
    if (auto region = match_region(line, first, *name_end)) {
      read_region(st, line, *region, line_no);
      return;
    }
  }
  if (auto symbol = match_symbol(line, first)) read_symbol(st, line, *symbol, line_no);
}

nb::list make_warnings(const ParseState& st) {
  const nb::handle warning = handles().warning;
  nb::list out;
  if (nb::len(st.regions) == 0) {
    out.append(qn::tokens::make_warning(warning, "keil_map.missing_memory_regions",
                                        "No memory regions were detected in Keil MAP file.",
                                        st.path));
  }
  if (nb::len(st.sections) == 0) {
    out.append(qn::tokens::make_warning(warning, "keil_map.missing_sections",
                                        "No output sections were detected in Keil MAP file.",
                                        st.path));
  }
  if (st.unmapped_sections > 0) {
    const std::string msg = std::to_string(st.unmapped_sections) +
                            " section(s) could not be mapped to a memory region from Keil MAP "
                            "declarations.";
    out.append(
        qn::tokens::make_warning(warning, "keil_map.section_region_ambiguity", msg, st.path));
  }
  return out;
}

// ---- host edge ----

struct KeilMapParser {};

nb::object parse(const KeilMapParser&, nb::handle path, nb::handle toolchain) {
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
      toolchain.equal(h.toolchain_unknown) ? nb::borrow(h.toolchain_keil) : nb::borrow(toolchain);
  return qn::records::make(qn::records::ArtifactParseResult{
      nb::borrow(h.artifact_map), nb::borrow(path), kind, st.regions, st.sections, st.symbols,
      make_warnings(st), raw_tree});
}

bool looks_like_keil_region(nb::str name) {
  return is_keil_region_name(name);
}

}  // namespace

NB_MODULE(keil_map_reader, m) {
  m.doc() = "Keil map-file reader: regions, sections and symbols of a Keil linker map.";
  load_handles();
  const std::string num = hex_or_int;
  m.attr("_HEX_OR_INT") = num;
  m.attr("_REGION_LINE") =
      qn::tokens::compile_pattern(R"(^\s*(?P<name>[A-Za-z_][\w.$-]*)\s+(?P<origin>)" + num +
                                  R"()\s+(?P<size>)" + num + R"()\s*(?P<attrs>[A-Za-z]*)\s*$)");
  m.attr("_SECTION_LINE") =
      qn::tokens::compile_pattern(R"(^\s*(?P<name>\.[A-Za-z_][\w.$-]*)\s+(?P<addr>)" + num +
                                  R"()\s+(?P<size>)" + num + R"()(?P<rest>.*)$)");
  m.attr("_SYMBOL_LINE") = qn::tokens::compile_pattern(
      R"(^\s*(?P<name>[A-Za-z_][\w.$@-]*)\s+(?P<addr>)" + num + R"()\s*$)");

  nb::class_<KeilMapParser>(m, "KeilMapParser")
      .def(nb::init<>())
      .def("parse", &parse, nb::arg("path"), nb::kw_only(), nb::arg("toolchain"));
  m.attr("KeilMapParser").attr("artifact_type") = handles().artifact_map;
  m.def("_looks_like_keil_region", &looks_like_keil_region, nb::arg("name"));
  m.def("_parse_int", &qn::tokens::parse_int_token, nb::arg("value"));
  m.def("_guess_region_for_address", &qn::tokens::guess_region_for_address, nb::arg("address"),
        nb::arg("regions"));
}
