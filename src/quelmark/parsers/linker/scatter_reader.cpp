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

using namespace qn::tokens;  // the number token and the line grammar readers share

// The host patterns the classifier below mirrors, as the module exposes them:
// each is its pieces joined, with the number token spliced in.
constexpr std::string_view region_start[] = {R"(^\s*(?P<name>[A-Za-z_][\w.$-]*)\s+(?P<origin>)",
                                             hex_or_int, R"()\s+(?P<size>)", hex_or_int,
                                             R"().*\{\s*(?:;.*)?$)"};
constexpr std::string_view section_line[] = {R"(^\s*(?P<name>\.[A-Za-z_][\w.$-]*).*?(?:;.*)?$)"};

// ---- line grammar, over the UTF-8 bytes of one line ----

/// A region header: name, base, size, anything, then a "{" that ends the
/// line but for white space and an optional ";" comment.
struct HeaderRow {
  Line name;
  Token origin, size;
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

// ---- the classifier: lines to rows ----

constexpr const char* missing_regions_msg =
    "No region declarations were detected in Keil scatter file.";
constexpr const char* missing_placements_msg =
    "No section placement entries were detected in Keil scatter file.";
constexpr const char* unresolved_msg =
    " section placement line(s) had no active region context while parsing scatter file.";

template <class Sink>
class Classifier {
 public:
  explicit Classifier(Sink& sink) : sink_(sink) {}

  /// A header opens a region and is finished (braces on it are not counted);
  /// any other line may be a placement, and then its "}"s close regions.
  void read_line(Line line, size_t line_no) {
    if (const auto header = match_header(line)) {
      read_header(line, *header, line_no);
      return;
    }
    if (const auto name = match_placement(line)) read_placement(*name, line_no);
    close_regions(line);
  }

  /// The warnings, after the last line.
  void finish() {
    if (region_count_ == 0) {
      sink_.add_diagnostic(
          qn::reader::warning("keil_scatter.missing_regions", missing_regions_msg));
    }
    if (section_count_ == 0) {
      sink_.add_diagnostic(
          qn::reader::warning("keil_scatter.missing_placements", missing_placements_msg));
    }
    if (section_without_region_ > 0) {
      sink_.add_diagnostic(
          qn::reader::warning("keil_scatter.unresolved_execution_region",
                              std::to_string(section_without_region_) + unresolved_msg));
    }
  }

  qn::reader::RawTree raw_tree(size_t line_count) const {
    using qn::reader::count;
    return {{"line_count", count(line_count)},
            {"detected_regions", count(region_count_)},
            {"detected_section_rules", count(section_count_)}};
  }

 private:
  void read_header(Line line, const HeaderRow& row, size_t line_no) {
    // A header of size 0 records nothing and opens nothing that is tracked.
    qn::reader::Number size = to_number(line, row.size);
    if (size.is_zero()) return;
    qn::reader::RegionRow region{
        std::string(row.name), to_number(line, row.origin), std::move(size), {}, line_no};
    sink_.add_region(region);
    ++region_count_;
    region_stack_.push_back(std::move(region.name));
  }

  void read_placement(Line name, size_t line_no) {
    std::optional<std::string> region;
    if (region_stack_.empty()) {
      ++section_without_region_;
    } else {
      region = region_stack_.back();
    }
    sink_.add_section(
        qn::reader::SectionRow{std::string(name), {}, {}, {}, region, region, line_no});
    ++section_count_;
  }

  /// Each "}" closes the innermost open region, wherever it stands (in a ";"
  /// comment too); surplus braces are ignored.
  void close_regions(Line line) {
    const auto count = static_cast<size_t>(std::count(line.begin(), line.end(), '}'));
    region_stack_.resize(region_stack_.size() - std::min(count, region_stack_.size()));
  }

  Sink& sink_;                             // where rows go
  std::vector<std::string> region_stack_;  // names of the open regions, innermost last
  size_t region_count_ = 0;                // regions sent
  size_t section_count_ = 0;               // placements sent
  size_t section_without_region_ = 0;      // placements read with no region open
};

struct KeilScatterParser {};  // the parser class, its parse the skeleton's

}  // namespace

NB_MODULE(scatter_reader, m) {
  m.doc() = "Keil scatter-file reader: region headers and section placement lines.";
  qn::tokens::bind_number_token(m);
  m.attr("_REGION_START") = qn::reader::compile_pattern(region_start);
  m.attr("_SECTION_LINE") = qn::reader::compile_pattern(section_line);

  qn::reader::bind_line_reader<KeilScatterParser, Classifier>(m, "KeilScatterParser", "linker",
                                                              "LINKER", "KEIL");
}
