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

#include <optional>
#include <string>
#include <vector>

#include "quelmark_native.h"

namespace nb = nanobind;
namespace qn = quelmark;

namespace {

using namespace qn::tokens;  // the number token and the line grammar readers share

// The host patterns the classifier below mirrors, as the module exposes them:
// each is its pieces joined, with the number token spliced in.
constexpr std::string_view region_line[] = {R"(^\s*(?P<name>[A-Za-z_][\w.$-]*)\s+(?P<origin>)",
                                            hex_or_int, R"()\s+(?P<size>)", hex_or_int,
                                            R"()\s*(?P<attrs>[A-Za-z]*)\s*$)"};
constexpr std::string_view section_line[] = {R"(^\s*(?P<name>\.[A-Za-z_][\w.$-]*)\s+(?P<addr>)",
                                             hex_or_int, R"()\s+(?P<size>)", hex_or_int,
                                             R"()(?P<rest>.*)$)"};
constexpr std::string_view symbol_line[] = {R"(^\s*(?P<name>[A-Za-z_][\w.$@-]*)\s+(?P<addr>)",
                                            hex_or_int, R"()\s*$)"};

// ---- line grammar, over the UTF-8 bytes of one line ----

/// A row that begins with a name: a region row (name, origin, size, optional
/// attribute letters) or a symbol row (name and address, nothing else).
struct NameRow {
  Line name, attrs;
  Token first;                  // the origin of a region, the address of a symbol
  std::optional<Token> second;  // the size of a region; none for a symbol
};

/// The region row's tail after its origin: the size, then attribute letters.
std::optional<Token> match_size_and_attrs(Line line, size_t pos, Line& attrs) {
  size_t attrs_begin = 0, attrs_end = 0;
  auto tail_ok = [&](size_t end) {
    attrs_begin = skip_space(line, end);
    attrs_end = attrs_begin;
    while (attrs_end < line.size() && qn::unicode::is_ascii_letter(byte_at(line, attrs_end))) {
      ++attrs_end;
    }
    return skip_space(line, attrs_end) == line.size();
  };
  const auto size = scan_number(line, pos, tail_ok);
  if (size) attrs = line.substr(attrs_begin, attrs_end - attrs_begin);
  return size;
}

/// Both kinds share their start (a name, white space, a number), which is
/// read once: the number is followed by white space or the end in both, a
/// symbol row ends after it, a region row goes on with its size. A region
/// name has no "@".
/// Requires: name_begin is the first non-space position of the line.
std::optional<NameRow> match_name_row(Line line, size_t name_begin) {
  const auto name_end = scan_name(line, name_begin, true);
  if (!name_end) return std::nullopt;
  const size_t num_pos = skip_space(line, *name_end);
  if (num_pos == *name_end) return std::nullopt;
  auto space_or_end = [line](size_t end) {
    return end == line.size() || qn::tokens::is_space_at(line, end);
  };
  const auto first = scan_number(line, num_pos, space_or_end);
  if (!first) return std::nullopt;
  NameRow row{line.substr(name_begin, *name_end - name_begin), {}, *first, std::nullopt};
  const size_t after = skip_space(line, first->end);
  if (after == line.size()) return row;  // a symbol row
  if (row.name.find('@') != Line::npos) return std::nullopt;
  row.second = match_size_and_attrs(line, after, row.attrs);
  if (!row.second) return std::nullopt;
  return row;
}

/// A section row: ".name" (indented or not), address, size, then anything.
struct SectionRow {
  Line name;
  Token addr, size;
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

/// The same test on a name read from the file. ASCII names, the usual case,
/// are lower-cased here; others go through the host's full lower-casing.
bool is_keil_region_name(Line name) {
  std::string lowered;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return is_keil_region_name(qn::text::make_str(name));
    lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c);
  }
  const std::string_view view = lowered;
  for (std::string_view prefix : {"er_", "rw_", "zi_", "lr_"}) {
    if (view.starts_with(prefix)) return true;
  }
  return view.find("irom") != std::string_view::npos || view.find("iram") != std::string_view::npos;
}

// ---- the classifier: lines to rows ----

constexpr const char* missing_regions_msg = "No memory regions were detected in Keil MAP file.";
constexpr const char* missing_sections_msg = "No output sections were detected in Keil MAP file.";
constexpr const char* unmapped_msg =
    " section(s) could not be mapped to a memory region from Keil MAP declarations.";

template <class Sink>
class Classifier {
 public:
  explicit Classifier(Sink& sink) : sink_(sink) {}

  /// Classifies one line. A section row starts with "."; region and symbol
  /// rows start with a name, a region row having two numbers after it and a
  /// symbol row exactly one; a region row that is not accepted yields nothing.
  void read_line(Line line, size_t line_no) {
    const size_t first = skip_space(line, 0);
    if (first == line.size()) return;
    if (line[first] == '.') {
      if (auto section = match_section(line, first)) read_section(line, *section, line_no);
      return;
    }
    const auto row = match_name_row(line, first);
    if (!row) return;
    if (row->second) {
      read_region(line, *row, line_no);
    } else {
      read_symbol(line, *row, line_no);
    }
  }

  /// The warnings, after the last line.
  void finish() {
    if (regions_.empty()) {
      sink_.add_diagnostic(
          qn::reader::warning("keil_map.missing_memory_regions", missing_regions_msg));
    }
    if (section_count_ == 0) {
      sink_.add_diagnostic(qn::reader::warning("keil_map.missing_sections", missing_sections_msg));
    }
    if (unmapped_sections_ > 0) {
      sink_.add_diagnostic(qn::reader::warning("keil_map.section_region_ambiguity",
                                               std::to_string(unmapped_sections_) + unmapped_msg));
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
  void read_region(Line line, const NameRow& row, size_t line_no) {
    qn::reader::Number size = to_number(line, *row.second);
    if (size.is_zero()) return;  // a region of size 0 is no region
    if (row.attrs.empty() && !is_keil_region_name(row.name)) return;
    qn::reader::RegionRow region{std::string(row.name), to_number(line, row.first), std::move(size),
                                 qn::reader::letter_flags(row.attrs), line_no};
    sink_.add_region(region);
    regions_.push_back(std::move(region));
  }

  void read_section(Line line, const SectionRow& row, size_t line_no) {
    qn::reader::Number addr = to_number(line, row.addr);
    std::optional<std::string> region;
    if (const auto* found = qn::reader::guess_region(regions_, addr)) {
      region = found->name;
    } else {
      ++unmapped_sections_;
    }
    // A Keil map gives no load address: the section loads where it runs.
    qn::reader::SectionRow section{
        std::string(row.name), addr, addr, to_number(line, row.size), region, region, line_no};
    sink_.add_section(section);
    ++section_count_;
  }

  void read_symbol(Line line, const NameRow& row, size_t line_no) {
    if (section_count_ == 0) return;  // symbols before any section are dropped
    symbol_.name.assign(row.name);
    symbol_.address = to_number(line, row.first);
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

bool looks_like_keil_region(nb::str name) {
  return is_keil_region_name(name);
}

struct KeilMapParser {};  // the parser class, its parse the skeleton's

}  // namespace

NB_MODULE(keil_map_reader, m) {
  m.doc() = "Keil map-file reader: regions, sections and symbols of a Keil linker map.";
  qn::tokens::bind_number_token(m);
  m.attr("_REGION_LINE") = qn::reader::compile_pattern(region_line);
  m.attr("_SECTION_LINE") = qn::reader::compile_pattern(section_line);
  m.attr("_SYMBOL_LINE") = qn::reader::compile_pattern(symbol_line);

  qn::reader::bind_line_reader<KeilMapParser, Classifier>(m, "KeilMapParser", "map", "MAP", "KEIL");
  m.def("_looks_like_keil_region", &looks_like_keil_region, nb::arg("name"));
  m.def("_guess_region_for_address", &qn::tokens::guess_region_for_address, nb::arg("address"),
        nb::arg("regions"));
}
