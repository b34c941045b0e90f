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

// The host patterns the classifier below mirrors, as the module exposes them:
// each is its pieces joined, with the number token spliced in.
constexpr std::string_view hex_or_int = R"((?:0x[0-9a-fA-F]+|\d+))";
constexpr std::string_view region_line[] = {R"(^\s*(?P<name>[A-Za-z_][\w.$-]*)\s+(?P<origin>)",
                                            hex_or_int, R"()\s+(?P<length>)", hex_or_int,
                                            R"()\s*(?P<attrs>[A-Za-z!]*)\s*$)"};
constexpr std::string_view section_line[] = {R"(^(?P<name>\.[A-Za-z_][\w.$-]*)\s+(?P<vma>)",
                                             hex_or_int, R"()\s+(?P<size>)", hex_or_int,
                                             R"()(?P<rest>.*)$)"};
constexpr std::string_view load_address[] = {R"(load address\s+(?P<addr>)", hex_or_int, ")"};
constexpr std::string_view symbol_line[] = {R"(^\s*(?P<addr>)", hex_or_int,
                                            R"()\s+(?P<name>[A-Za-z_][\w.$@-]*)\s*$)"};

// ---- host handles, looked up once when the module loads ----

struct Handles {
  nb::handle artifact_map;   // ArtifactType.MAP
  nb::handle toolchain_gnu;  // ToolchainKind.GNU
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
  qn::reader::load_handles();
}

// ---- line grammar, over the UTF-8 bytes of one line ----

using qn::tokens::any_follows;
using qn::tokens::byte_at;
using qn::tokens::Line;
using qn::tokens::scan_name;
using qn::tokens::scan_number;
using qn::tokens::skip_space;
using qn::tokens::space_follows;
using qn::tokens::to_number;
using qn::tokens::Token;

/// A region row: name, origin, length, optional attribute letters and "!".
struct RegionRow {
  Line name, attrs;
  Token origin, length;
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
  Token vma, size;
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
  Token addr;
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
std::optional<Token> search_load_address(Line rest) {
  constexpr std::string_view phrase = "load address";
  for (size_t pos = rest.find(phrase); pos != Line::npos; pos = rest.find(phrase, pos + 1)) {
    const size_t after = pos + phrase.size();
    const size_t num_pos = skip_space(rest, after);
    if (num_pos == after) continue;
    if (auto num = scan_number(rest, num_pos, any_follows)) return num;
  }
  return std::nullopt;
}

// ---- the classifier: lines to rows ----

constexpr const char* missing_regions_msg =
    "No memory-region declarations were detected in MAP file.";
constexpr const char* missing_sections_msg = "No output section lines were detected in MAP file.";
constexpr const char* unmapped_msg =
    " section(s) could not be mapped to a region from MAP memory declarations.";

template <class Sink>
class Classifier {
 public:
  explicit Classifier(Sink& sink) : sink_(sink) {}

  /// Classifies one line. The first non-space character decides which kind a
  /// line can be: a region row starts with a letter or "_", a section row with
  /// "." in the first column and a symbol row with a digit, so no line is
  /// tried as two kinds.
  void read_line(Line line, size_t line_no) {
    const size_t first = skip_space(line, 0);
    if (first == line.size()) return;
    const unsigned char c = byte_at(line, first);
    if (qn::tokens::is_name_start(c)) {
      if (auto region = match_region(line, first)) read_region(line, *region, line_no);
      return;
    }
    if (first == 0 && c == '.') {
      if (auto section = match_section(line)) read_section(line, *section, line_no);
      return;
    }
    if (qn::unicode::is_decimal(qn::text::decode_at(line, first).cp)) {
      if (auto symbol = match_symbol(line, first)) read_symbol(line, *symbol, line_no);
    }
  }

  /// The warnings, after the last line.
  void finish() {
    using qn::reader::DiagnosticRow;
    if (regions_.empty()) {
      sink_.add_diagnostic(DiagnosticRow{"gnu_map.missing_memory_regions",
                                         qn::reader::Severity::warning,
                                         missing_regions_msg,
                                         {}});
    }
    if (section_count_ == 0) {
      sink_.add_diagnostic(DiagnosticRow{
          "gnu_map.missing_sections", qn::reader::Severity::warning, missing_sections_msg, {}});
    }
    if (unmapped_sections_ > 0) {
      sink_.add_diagnostic(DiagnosticRow{"gnu_map.section_region_ambiguity",
                                         qn::reader::Severity::warning,
                                         std::to_string(unmapped_sections_) + unmapped_msg,
                                         {}});
    }
  }

  qn::reader::RawTree raw_tree(size_t line_count) const {
    using qn::reader::count;
    return {{"line_count", count(line_count)},
            {"detected_regions", count(regions_.size())},
            {"detected_sections", count(section_count_)},
            {"detected_symbols", count(symbol_count_)}};
  }

 private:
  void read_region(Line line, const RegionRow& row, size_t line_no) {
    qn::reader::RegionRow region{std::string(row.name), to_number(line, row.origin),
                                 to_number(line, row.length), qn::reader::letter_flags(row.attrs),
                                 line_no};
    if (region.size.is_zero()) return;  // a region of length 0 is no region
    sink_.add_region(region);
    regions_.push_back(std::move(region));
  }

  void read_section(Line line, const SectionRow& row, size_t line_no) {
    qn::reader::Number vma = to_number(line, row.vma);
    const auto load = search_load_address(row.rest);
    qn::reader::Number lma = load ? to_number(row.rest, *load) : vma;
    qn::reader::SectionRow section{
        std::string(row.name), std::move(vma), std::move(lma), to_number(line, row.size),
        std::nullopt,          std::nullopt,   line_no};
    if (const auto* region = qn::reader::guess_region(regions_, section.vma)) {
      section.execution_region = region->name;
    } else {
      ++unmapped_sections_;
    }
    if (const auto* region = qn::reader::guess_region(regions_, section.lma)) {
      section.load_region = region->name;
    }
    sink_.add_section(section);
    ++section_count_;
  }

  void read_symbol(Line line, const SymbolRow& row, size_t line_no) {
    if (section_count_ == 0) return;  // symbols before any section are dropped
    symbol_.name.assign(row.name);
    symbol_.address = to_number(line, row.addr);
    symbol_.section_idx = section_count_ - 1;
    symbol_.line = line_no;
    sink_.add_symbol(symbol_);
    ++symbol_count_;
  }

  Sink& sink_;                                  // where rows go
  std::vector<qn::reader::RegionRow> regions_;  // regions so far, to place sections
  size_t section_count_ = 0;                    // sections sent
  size_t symbol_count_ = 0;                     // symbols sent
  size_t unmapped_sections_ = 0;                // sections without an execution region
  qn::reader::SymbolRow symbol_;                // reused, to spare allocations per row
};

// ---- host edge ----

struct GNUMapParser {};

nb::object parse(const GNUMapParser&, nb::handle path, nb::handle toolchain) {
  qn::reader::RecordSink sink(path, "map");
  Classifier classifier(sink);
  const size_t line_count = qn::reader::read_lines(path, classifier);
  classifier.finish();
  const Handles& h = handles();
  return sink.finish(h.artifact_map, qn::reader::toolchain_or(toolchain, h.toolchain_gnu),
                     classifier.raw_tree(line_count));
}

}  // namespace

NB_MODULE(gnu_map_reader, m) {
  m.doc() = "GNU ld map-file reader: regions, sections and symbols of a linker map.";
  load_handles();
  m.attr("_HEX_OR_INT") = nb::str(hex_or_int.data(), hex_or_int.size());
  m.attr("_REGION_LINE") = qn::reader::compile_pattern(region_line);
  m.attr("_SECTION_LINE") = qn::reader::compile_pattern(section_line);
  m.attr("_LOAD_ADDRESS") = qn::reader::compile_pattern(load_address);
  m.attr("_SYMBOL_LINE") = qn::reader::compile_pattern(symbol_line);

  nb::class_<GNUMapParser>(m, "GNUMapParser")
      .def(nb::init<>())
      .def("parse", &parse, nb::arg("path"), nb::kw_only(), nb::arg("toolchain"));
  m.attr("GNUMapParser").attr("artifact_type") = handles().artifact_map;
  m.def("_parse_int", &qn::tokens::parse_int_token, nb::arg("value"));
  m.def("_guess_region_for_address", &qn::tokens::guess_region_for_address, nb::arg("address"),
        nb::arg("regions"));
}
