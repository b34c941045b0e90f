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
// Every line is classified as a region row, a section row (name in the first
// column), a symbol row (an address and one name) or nothing. A section name
// too long for its column stands alone on its line, its numbers on the next:
// the pair is one row. When the map has the "Memory Configuration" heading,
// region rows are read in that block only, and in the memory-map block that
// follows, output sections may be named without the leading dot:
//
//   .iram_loader.text
//                   0x40078000     0x2e58
//   rom_start       0x00010000      0x144
//
// Rows before the first heading are held back until it is known whether the
// map has one. Not handled: input-section rows, assignments.
// Invariant: every line is classified or skipped; content never raises, it
// only adds the three warnings. Favours speed: one pass over the decoded text,
// the line kinds matched natively exactly as the module's host patterns match.

#include <nanobind/stl/string.h>

#include <optional>

#include "quelmark_native.h"

namespace nb = nanobind;
namespace qn = quelmark;

namespace {

using namespace qn::tokens;  // the number token and the line grammar readers share

// The host patterns the classifier below mirrors, as the module exposes them:
// each is its pieces joined, with the number token spliced in.
constexpr std::string_view region_line[] = {R"(^\s*(?P<name>[A-Za-z_][\w.$-]*)\s+(?P<origin>)",
                                            hex_or_int, R"()\s+(?P<length>)", hex_or_int,
                                            R"()\s*(?P<attrs>[A-Za-z!]*)\s*$)"};
constexpr std::string_view section_line[] = {R"(^(?P<name>\.[A-Za-z_][\w.$-]*)\s+(?P<vma>)",
                                             hex_or_int, R"()\s+(?P<size>)", hex_or_int,
                                             R"()(?P<rest>.*)$)"};
constexpr std::string_view load_address[] = {R"(load address\s+(?P<addr>)", hex_or_int, ")"};
constexpr std::string_view symbol_line[] = {R"(^\s*(?P<addr>)", hex_or_int,
                                            R"()\s+(?P<name>[A-Za-z_][\w.$@-]*)\s*$)"};

// ---- line grammar, over the UTF-8 bytes of one line ----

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

/// A section row: a name, vma, size, then anything. The numbers are byte
/// offsets in the line they were read from, which may follow the name's line.
struct SectionRow {
  Line name, rest;
  Token vma, size;
};

/// What follows a section name: white space, vma, white space, size, then
/// anything. Requires: name_end is where the name ends (0 for a line that
/// continues a name written alone on the line before).
std::optional<SectionRow> match_section_tail(Line line, Line name, size_t name_end) {
  const size_t vma_pos = skip_space(line, name_end);
  if (vma_pos == name_end) return std::nullopt;
  const auto vma = scan_number(line, vma_pos, space_follows(line));
  if (!vma) return std::nullopt;
  const auto size = scan_number(line, skip_space(line, vma->end), any_follows);
  if (!size) return std::nullopt;
  return SectionRow{name, line.substr(size->end), *vma, *size};
}

/// The end of a section name in the first column: ".name", or a name without
/// the dot when `dotless` (the memory-map block's output sections).
std::optional<size_t> scan_section_name(Line line, bool dotless) {
  if (!line.empty() && line[0] == '.') return scan_name(line, 1, false);
  return dotless ? scan_name(line, 0, false) : std::nullopt;
}

/// Whether the line is the heading `text` (trailing white space allowed).
bool is_heading(Line line, std::string_view text) {
  return line.starts_with(text) && skip_space(line, text.size()) == line.size();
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

// The map's block headings, each alone on its line.
constexpr std::string_view memory_heading = "Memory Configuration";
constexpr std::string_view map_heading = "Linker script and memory map";

/// Where in the map a line stands. Until the "Memory Configuration" heading
/// every line is read by itself; after it, region rows belong to that block
/// only, and the memory-map block lists output sections with or without a
/// leading dot.
enum class Block : uint8_t { none, memory_config, memory_map };

template <class Sink>
class Classifier {
 public:
  explicit Classifier(Sink& sink) : sink_(sink) {}

  /// Classifies one line. The first non-space character decides which kind a
  /// line can be: a region row (or a dot-less section in the memory-map block)
  /// starts with a letter or "_", a section row with "." in the first column
  /// and a symbol row with a digit, so no line is tried as two kinds.
  void read_line(Line line, size_t line_no) {
    if (wrapped_) {
      // ".iram_loader.text" then "    0x40078000     0x2e58": one section row.
      wrapped_ = false;
      if (auto tail = match_section_tail(line, wrapped_name_, 0)) {
        return read_section(line, *tail, wrapped_line_);
      }
    }
    if (is_heading(line, memory_heading)) return enter_memory_config();
    if (is_heading(line, map_heading)) {
      if (block_ == Block::memory_config) block_ = Block::memory_map;
      return;
    }
    const size_t first = skip_space(line, 0);
    if (first == line.size()) return;
    const unsigned char c = byte_at(line, first);
    const bool dotless = block_ == Block::memory_map;
    if (first == 0 && c == '.') return read_section_line(line, line_no, dotless);
    if (qn::tokens::is_name_start(c)) {
      if (!dotless) {
        if (auto region = match_region(line, first)) read_region(line, *region, line_no);
      } else if (first == 0) {
        read_section_line(line, line_no, dotless);
      }
      return;
    }
    if (qn::unicode::is_decimal(qn::text::decode_at(line, first).cp)) {
      if (auto symbol = match_symbol(line, first)) read_symbol(line, *symbol, line_no);
    }
  }

  /// The rows held back and the warnings, after the last line.
  void finish() {
    flush_held();
    if (region_count_ == 0) {
      sink_.add_diagnostic(
          qn::reader::warning("gnu_map.missing_memory_regions", missing_regions_msg));
    }
    if (section_count_ == 0) {
      sink_.add_diagnostic(qn::reader::warning("gnu_map.missing_sections", missing_sections_msg));
    }
    if (unmapped_sections_ > 0) {
      sink_.add_diagnostic(qn::reader::warning("gnu_map.section_region_ambiguity",
                                               std::to_string(unmapped_sections_) + unmapped_msg));
    }
  }

  qn::reader::RawTree raw_tree(size_t line_count) const {
    using qn::reader::count;
    return {{"line_count", count(line_count)},
            {"detected_regions", count(region_count_)},
            {"detected_sections", count(section_count_)},
            {"detected_symbols", count(symbol_count_)}};
  }

 private:
  /// A section row, or a section name alone on its line (its numbers follow
  /// on the next line). Requires: the line starts with a name character.
  void read_section_line(Line line, size_t line_no, bool dotless) {
    const auto name_end = scan_section_name(line, dotless);
    if (!name_end) return;
    const Line name = line.substr(0, *name_end);
    if (auto row = match_section_tail(line, name, *name_end)) {
      return read_section(line, *row, line_no);
    }
    if (skip_space(line, *name_end) == line.size()) {
      wrapped_ = true;
      wrapped_name_.assign(name);
      wrapped_line_ = line_no;
    }
  }

  void read_region(Line line, const RegionRow& row, size_t line_no) {
    qn::reader::RegionRow region{std::string(row.name), to_number(line, row.origin),
                                 to_number(line, row.length), qn::reader::letter_flags(row.attrs),
                                 line_no};
    if (region.size.is_zero()) return;  // a region of length 0 is no region
    if (block_ == Block::none) {
      held_.add_region(region);
    } else {
      sink_.add_region(region);
      ++region_count_;
    }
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
    }
    if (const auto* region = qn::reader::guess_region(regions_, section.lma)) {
      section.load_region = region->name;
    }
    ++section_idx_end_;
    if (block_ == Block::none) return held_.add_section(section);
    send_section(section);
  }

  void read_symbol(Line line, const SymbolRow& row, size_t line_no) {
    if (section_idx_end_ == 0) return;  // symbols before any section are dropped
    symbol_.name.assign(row.name);
    symbol_.address = to_number(line, row.addr);
    symbol_.section_idx = section_idx_end_ - 1;
    symbol_.line = line_no;
    if (block_ == Block::none) return held_.add_symbol(symbol_);
    sink_.add_symbol(symbol_);
    ++symbol_count_;
  }

  void send_section(const qn::reader::SectionRow& section) {
    // Sections the image does not load have no region to be in.
    if (!section.execution_region && !qn::sections::is_non_loaded(Line(section.name))) {
      ++unmapped_sections_;
    }
    sink_.add_section(section);
    ++section_count_;
  }

  /// The "Memory Configuration" heading: the regions read so far stood
  /// outside its block, so they are no regions, and the sections held back
  /// lose the regions guessed from them.
  void enter_memory_config() {
    if (block_ == Block::none) {
      held_.regions.clear();
      regions_.clear();
      for (auto& section : held_.sections) section.execution_region = section.load_region = {};
    }
    block_ = Block::memory_config;
    flush_held();
  }

  /// Sends the rows held back until the first heading, in file order.
  void flush_held() {
    for (const auto& region : held_.regions) sink_.add_region(region);
    for (const auto& section : held_.sections) send_section(section);
    for (const auto& symbol : held_.symbols) sink_.add_symbol(symbol);
    region_count_ += held_.regions.size();
    symbol_count_ += held_.symbols.size();
    held_ = {};
  }

  Sink& sink_;                                  // where rows go
  Block block_ = Block::none;                   // the block the current line is in
  qn::reader::RowList held_;                    // rows before the first heading
  std::vector<qn::reader::RegionRow> regions_;  // regions so far, to place sections
  size_t section_idx_end_ = 0;                  // sections read (held back or sent)
  size_t region_count_ = 0;                     // regions sent
  size_t section_count_ = 0;                    // sections sent
  size_t symbol_count_ = 0;                     // symbols sent
  size_t unmapped_sections_ = 0;                // loaded sections sent without a region
  bool wrapped_ = false;                        // the last line was a section name alone
  std::string wrapped_name_;                    // that name
  size_t wrapped_line_ = 0;                     // and its line number
  qn::reader::SymbolRow symbol_;                // reused, to spare allocations per row
};

struct GNUMapParser {};  // the parser class, its parse the skeleton's

}  // namespace

NB_MODULE(gnu_map_reader, m) {
  m.doc() = "GNU ld map-file reader: regions, sections and symbols of a linker map.";
  qn::tokens::bind_number_token(m);
  m.attr("_REGION_LINE") = qn::reader::compile_pattern(region_line);
  m.attr("_SECTION_LINE") = qn::reader::compile_pattern(section_line);
  m.attr("_LOAD_ADDRESS") = qn::reader::compile_pattern(load_address);
  m.attr("_SYMBOL_LINE") = qn::reader::compile_pattern(symbol_line);

  qn::reader::bind_line_reader<GNUMapParser, Classifier>(m, "GNUMapParser", "map", "MAP", "GNU");
  m.def("_guess_region_for_address", &qn::tokens::guess_region_for_address, nb::arg("address"),
        nb::arg("regions"));
}
