// Reads a Keil scatter file into one parse result: the load and execution
// region headers with an absolute base and a size, and the section selector
// lines beginning with ".", each placed in the innermost open region.
//
//   LR_IROM1 0x08000000 0x00080000 {    ; load region
//     ER_IROM1 0x08000000 0x00080000 {
//      *.o (RESET, +First)
//      .ANY (+RO)
//     }
//   }
//
// A header opens a region; every "}" on any other line closes the innermost
// open one. Not handled: the preprocessor, expressions, relative bases ("+0"),
// attributes between base and size, selectors that begin with a file name or
// "*" (they give nothing). Placements carry no address or size. Invariant:
// every line is classified or skipped; content never raises, it only adds
// warnings. Favours simplicity: two anchored matches and one brace count per
// line, natively, exactly as the module's host patterns match.

#include <nanobind/stl/string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "quelmark_native.h"

namespace nb = nanobind;
namespace qn = quelmark;

namespace {

constexpr const char* hex_or_int = R"((?:0x[0-9a-fA-F]+|\d+))";

// ---- host handles, looked up once when the module loads ----

struct Handles {
  nb::handle artifact_linker;    // ArtifactType.LINKER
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
  h.artifact_linker = qn::host::import_attr(models, "ArtifactType.LINKER");
  h.toolchain_keil = qn::host::import_attr(models, "ToolchainKind.KEIL");
  h.toolchain_unknown = qn::host::import_attr(models, "ToolchainKind.UNKNOWN");
  h.warning = qn::host::import_attr(models, "DiagnosticSeverity.WARNING");
}

// ---- line grammar, over the UTF-8 bytes of one line ----

using qn::tokens::Line;
using qn::tokens::Number;
using qn::tokens::scan_name;
using qn::tokens::scan_number;
using qn::tokens::skip_space;
using qn::tokens::space_follows;

/// A region header: name, base, size, anything, then a "{" that ends the
/// line but for white space and an optional ";" comment.
struct HeaderRow {
  Line name;
  Number origin, size;
};

/// Whether a "{" stands at or after `from` with only white space and an
/// optional ";" comment after it.
bool ends_with_open_brace(Line line, size_t from) {
  for (size_t brace = line.find('{', from); brace != Line::npos;
       brace = line.find('{', brace + 1)) {
    const size_t after = skip_space(line, brace + 1);
    if (after == line.size() || line[after] == ';') return true;
  }
  return false;
}

std::optional<HeaderRow> match_header(Line line) {
  const size_t name_begin = skip_space(line, 0);
  const auto name_end = scan_name(line, name_begin, false);
  if (!name_end) return std::nullopt;
  const size_t origin_pos = skip_space(line, *name_end);
  if (origin_pos == *name_end) return std::nullopt;
  const auto origin = scan_number(line, origin_pos, space_follows(line));
  if (!origin) return std::nullopt;
  const auto size = scan_number(line, skip_space(line, origin->end),
                                [line](size_t end) { return ends_with_open_brace(line, end); });
  if (!size) return std::nullopt;
  return HeaderRow{line.substr(name_begin, *name_end - name_begin), *origin, *size};
}

/// A placement line: its first non-blank characters are "." and a name start.
std::optional<Line> match_placement(Line line) {
  const size_t dot = skip_space(line, 0);
  if (dot >= line.size() || line[dot] != '.') return std::nullopt;
  const auto name_end = scan_name(line, dot + 1, false);
  if (!name_end) return std::nullopt;
  return line.substr(dot, *name_end - dot);
}

// ---- records ----

/// Scan state and what one parse builds, in file order.
struct ParseState {
  nb::handle path;                       // the caller's path object, stored in every record
  nb::list regions;                      // MemoryRegionRecord
  nb::list sections;                     // SectionRecord
  std::vector<nb::object> region_stack;  // names of the open regions, innermost last
  size_t section_without_region = 0;     // placements read with no region open
};

void read_header(ParseState& st, Line line, const HeaderRow& row, size_t line_no) {
  // A header of size 0 records nothing and opens nothing that is tracked.
  if (qn::tokens::is_zero(line, row.size)) return;
  nb::str name = qn::text::make_str(row.name);
  st.regions.append(qn::records::make(qn::records::MemoryRegionRecord{
      name, qn::tokens::to_int(line, row.origin), qn::tokens::to_int(line, row.size), nb::tuple(),
      nb::str("linker"), nb::int_(line_no)}));
  st.region_stack.push_back(name);
}

void read_placement(ParseState& st, Line name, size_t line_no) {
  nb::object region = st.region_stack.empty() ? nb::none() : st.region_stack.back();
  if (st.region_stack.empty()) ++st.section_without_region;
  st.sections.append(qn::records::make(
      qn::records::SectionRecord{qn::text::make_str(name), nb::int_(0), nb::int_(0), nb::int_(0),
                                 region, region, nb::int_(line_no)}));
}

/// Each "}" closes the innermost open region, wherever it stands; surplus
/// braces are ignored.
void close_regions(ParseState& st, Line line) {
  const auto count = static_cast<size_t>(std::count(line.begin(), line.end(), '}'));
  st.region_stack.resize(st.region_stack.size() - std::min(count, st.region_stack.size()));
}

void read_line(ParseState& st, Line line, size_t line_no) {
  if (const auto header = match_header(line)) {
    read_header(st, line, *header, line_no);
    return;  // braces on a header line are not counted
  }
  if (const auto name = match_placement(line)) read_placement(st, *name, line_no);
  close_regions(st, line);
}

nb::list make_warnings(const ParseState& st) {
  const nb::handle warning = handles().warning;
  nb::list out;
  if (nb::len(st.regions) == 0) {
    out.append(qn::tokens::make_warning(
        warning, "keil_scatter.missing_regions",
        "No region declarations were detected in Keil scatter file.", st.path));
  }
  if (nb::len(st.sections) == 0) {
    out.append(qn::tokens::make_warning(
        warning, "keil_scatter.missing_placements",
        "No section placement entries were detected in Keil scatter file.", st.path));
  }
  if (st.section_without_region > 0) {
    const std::string msg = std::to_string(st.section_without_region) +
                            " section placement line(s) had no active region context while "
                            "parsing scatter file.";
    out.append(qn::tokens::make_warning(warning, "keil_scatter.unresolved_execution_region", msg,
                                        st.path));
  }
  return out;
}

// ---- host edge ----

struct KeilScatterParser {};

nb::object parse(const KeilScatterParser&, nb::handle path, nb::handle toolchain) {
  ParseState st;
  st.path = path;
  const size_t line_count = qn::text::for_each_line(
      path, [&st](Line line, size_t line_no) { read_line(st, line, line_no); });
  nb::dict raw_tree;
  raw_tree["line_count"] = nb::int_(line_count);
  raw_tree["detected_regions"] = nb::int_(nb::len(st.regions));
  raw_tree["detected_section_rules"] = nb::int_(nb::len(st.sections));
  const Handles& h = handles();
  nb::object kind =
      toolchain.equal(h.toolchain_unknown) ? nb::borrow(h.toolchain_keil) : nb::borrow(toolchain);
  return qn::records::make(qn::records::ArtifactParseResult{
      nb::borrow(h.artifact_linker), nb::borrow(path), kind, st.regions, st.sections, nb::list(),
      make_warnings(st), raw_tree});
}

}  // namespace

NB_MODULE(scatter_reader, m) {
  m.doc() = "Keil scatter-file reader: region headers and section placement lines.";
  load_handles();
  const std::string num = hex_or_int;
  m.attr("_HEX_OR_INT") = num;
  m.attr("_REGION_START") =
      qn::tokens::compile_pattern(R"(^\s*(?P<name>[A-Za-z_][\w.$-]*)\s+(?P<origin>)" + num +
                                  R"()\s+(?P<size>)" + num + R"().*\{\s*(?:;.*)?$)");
  m.attr("_SECTION_LINE") =
      qn::tokens::compile_pattern(R"(^\s*(?P<name>\.[A-Za-z_][\w.$-]*).*?(?:;.*)?$)");

  nb::class_<KeilScatterParser>(m, "KeilScatterParser")
      .def(nb::init<>())
      .def("parse", &parse, nb::arg("path"), nb::kw_only(), nb::arg("toolchain"));
  m.attr("KeilScatterParser").attr("artifact_type") = handles().artifact_linker;
  m.def("_parse_int", &qn::tokens::parse_int_token, nb::arg("value"));
}
