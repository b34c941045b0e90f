/*
 * Turns what a reader has parsed into host objects. Digit runs become Number values, a 64-bit word
 * where possible and digit text otherwise, and to_host() makes them host integers. A RecordSink
 * collects regions, sections, symbols and diagnostics as host records, and finish() joins them
 * with the raw tree into one result. The shared enum handles must be loaded before toolchain_or()
 * or add_diagnostic() runs, and sections must be added before the symbols that refer to them by
 * index.
 */
#include "reader.h"

#include <algorithm>

#include "host.h"
#include "ints.h"
#include "records.h"
#include "unicode.h"

namespace quelmark::reader {

namespace {

// Null until load_handles() fills them.
struct Handles {
  nb::handle warning;            // DiagnosticSeverity.WARNING
  nb::handle error;              // DiagnosticSeverity.ERROR
  nb::handle toolchain_unknown;  // ToolchainKind.UNKNOWN
};

Handles& handles() {
  static Handles h;
  return h;
}

// Zero stays the integer 0; just a missing value becomes None.
nb::object int_or_none(const std::optional<size_t>& n) {
  return n ? ints::from_u64(static_cast<uint64_t>(*n)) : nb::none();
}

nb::object to_host(const std::vector<std::string>& texts) {
  nb::list out;
  for (const std::string& text : texts) out.append(text::make_str(text));
  return out;
}

// Declared ahead because entries and trees convert each other recursively.
nb::object to_host(const RawTree& tree);

nb::object to_host(const RawEntry& entry) {
  return std::visit(
      [](const auto& value) -> nb::object {
        using V = std::decay_t<decltype(value)>;
        // The branch is chosen at compile time for each alternative of the variant; anything but a
        // string goes to the to_host() overload for its type.
        if constexpr (std::is_same_v<V, std::string>) {
          return text::make_str(value);
        } else {
          return to_host(value);
        }
      },
      entry.value);
}

nb::object to_host(const RawTree& tree) {
  nb::dict out;
  // A repeated key keeps its last value.
  for (const RawEntry& entry : tree) out[text::make_str(entry.key)] = to_host(entry);
  return out;
}

}  // namespace

// ---- numbers ----

Number number_from_hex(std::string_view digits) {
  // Leading zeros are dropped so that only significant digits count towards the 16 that fit in 64
  // bits. For all zeros the search finds nothing and the minimum keeps one "0". The input must
  // have at least one digit.
  const size_t first = std::min(digits.find_first_not_of('0'), digits.size() - 1);
  digits.remove_prefix(first);
  if (digits.size() > 16) return Number{0, std::string(digits), true};
  uint64_t value = 0;
  for (char c : digits) {
    // Setting bit 0x20 lowers A-F and leaves 0-9 unchanged, so "fF" gives 15, then 15 * 16 + 15 =
    // 255. Characters are not validated here.
    const auto lower = static_cast<uint32_t>(static_cast<unsigned char>(c)) | 0x20u;
    value = (value << 4) | (lower <= '9' ? lower - '0' : lower - 'a' + 10);
  }
  return Number{value, {}, false};
}

Number number_from_decimal(std::string_view utf8_digits) {
  std::string ascii;
  uint64_t value = 0;
  bool fits = true;
  for (size_t pos = 0; pos < utf8_digits.size();) {
    const text::CodePoint c = text::decode_at(utf8_digits, pos);
    pos += c.len;
    const auto d = static_cast<uint64_t>(unicode::decimal_value(c.cp));
    // The ASCII digits are gathered from the start, since an overflow shows up only later and the
    // big form needs the whole run. Digits of other scripts are normalised on the way.
    ascii.push_back(static_cast<char>('0' + d));
    // Tests before multiplying, so value never wraps. After 1844674407370955161 a final 5 still
    // fits, giving the 64-bit maximum, while a 6 does not.
    if (fits && value > (UINT64_MAX - d) / 10) fits = false;
    if (fits) value = value * 10 + d;
  }
  if (fits) return Number{value, {}, false};
  return Number{0, std::move(ascii), false};
}

nb::object to_host(const Number& num) {
  // The magnitude is built unsigned from whichever form the number holds; the sign is applied
  // afterwards.
  nb::object magnitude = num.fits()    ? ints::from_u64(num.word)
                         : num.big_hex ? ints::from_hex_ascii(num.big)
                                       : ints::from_decimal_ascii(num.big);
  if (!num.negative) return magnitude;
  return host::steal_checked(PyNumber_Negative(magnitude.ptr()));
}

// ---- helpers ----

bool contains(const RegionRow& region, const Number& addr) {
  const bool any_negative = region.start.negative || region.size.negative || addr.negative;
  if (!any_negative && region.start.fits() && region.size.fits() && addr.fits()) {
    // The sum is taken in 128 bits because a region may end exactly at 2^64: start
    // 0xFFFFFFFFFFFFFFF0 with size 0x10 still holds the highest address. A region of size 0 holds
    // nothing.
    const unsigned __int128 end =
        static_cast<unsigned __int128>(region.start.word) + region.size.word;
    return region.start.word <= addr.word && addr.word < end;
  }
  // Beyond 64 bits or below zero (rare): exact host arithmetic.
  const nb::object start = to_host(region.start);
  const nb::object address = to_host(addr);
  if (!host::compare(start, address, Py_LE)) return false;
  const nb::object end = host::steal_checked(PyNumber_Add(start.ptr(), to_host(region.size).ptr()));
  return host::compare(address, end, Py_LT);
}

// On overlap the earliest region wins. The result points into `regions`, so it lasts only while
// that vector is unchanged.
const RegionRow* guess_region(const std::vector<RegionRow>& regions, const Number& addr) {
  for (const RegionRow& region : regions) {
    if (contains(region, addr)) return &region;
  }
  return nullptr;
}

// Gives distinct characters in byte order, with ASCII capitals lowered: "WAXw" becomes "a", "w",
// "x". Characters other than letters are kept too.
std::vector<std::string> letter_flags(std::string_view ascii) {
  std::string chars;
  for (char c : ascii) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
    if (chars.find(lower) == std::string::npos) chars.push_back(lower);
  }
  std::sort(chars.begin(), chars.end(), [](char a, char b) {
    return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
  });
  std::vector<std::string> flags;
  for (char c : chars) flags.emplace_back(1, c);
  return flags;
}

// ---- the host edge ----

void load_handles() {
  constexpr const char* models = "quelmark.parsers.models";
  Handles& h = handles();
  h.warning = host::import_attr(models, "DiagnosticSeverity.WARNING");
  h.error = host::import_attr(models, "DiagnosticSeverity.ERROR");
  h.toolchain_unknown = host::import_attr(models, "ToolchainKind.UNKNOWN");
}

// Also loads the shared handles, so a reader that calls this needs no separate load_handles(). A
// null `toolchain` leaves that member at its default.
ReaderHandles load_reader_handles(const char* artifact, const char* toolchain) {
  load_handles();
  constexpr const char* models = "quelmark.parsers.models";
  ReaderHandles h;
  h.artifact_type = host::import_attr(models, (std::string("ArtifactType.") + artifact).c_str());
  if (toolchain) {
    h.toolchain = host::import_attr(models, (std::string("ToolchainKind.") + toolchain).c_str());
  }
  return h;
}

// The pieces are joined with nothing between them, so each must bring its own grouping.
nb::object compile_pattern(std::span<const std::string_view> pieces) {
  std::string pattern;
  for (std::string_view piece : pieces) pattern += piece;
  return nb::module_::import_("re").attr("compile")(text::make_str(pattern));
}

// Uses host equality; `fallback` replaces only a `given` equal to UNKNOWN.
nb::object toolchain_or(nb::handle given, nb::handle fallback) {
  return given.equal(handles().toolchain_unknown) ? nb::borrow(fallback) : nb::borrow(given);
}

RecordSink::RecordSink(nb::handle path, const char* region_source)
    : path_(path), region_source_(nb::str(region_source)) {}

// An empty string stays an empty str; only an absent one becomes None.
nb::object RecordSink::str_or_none(const std::optional<std::string>& text) const {
  return text ? nb::object(text::make_str(*text)) : nb::none();
}

void RecordSink::add_region(const RegionRow& row) {
  nb::list flags;
  for (const std::string& flag : row.attributes) flags.append(text::make_str(flag));
  regions_.append(records::make(
      records::MemoryRegionRecord{text::make_str(row.name), to_host(row.start), to_host(row.size),
                                  nb::tuple(flags), region_source_, int_or_none(row.line)}));
}

// Call order matters: each call appends one name, and a symbol's section_idx counts these calls
// from zero.
void RecordSink::add_section(const SectionRow& row) {
  nb::object name = text::make_str(row.name);
  nb::object vma = to_host(row.vma);
  // The same number twice is one host object, as a reader sharing the value would give.
  const bool same = row.lma.fits() && row.vma.fits() && row.lma.word == row.vma.word &&
                    row.lma.negative == row.vma.negative;
  nb::object lma = same ? vma : to_host(row.lma);
  sections_.append(records::make(
      records::SectionRecord{name, vma, lma, to_host(row.size), str_or_none(row.execution_region),
                             str_or_none(row.load_region), int_or_none(row.line)}));
  // Moved last, because the record above still needs the name.
  section_names_.push_back(std::move(name));
}

void RecordSink::add_symbol(const SymbolRow& row) {
  // A valid index reuses the section's own name object. An index past the end selects the row's
  // section_name instead, or None when that is absent.
  nb::object section = row.section_idx < section_names_.size() ? section_names_[row.section_idx]
                                                               : str_or_none(row.section_name);
  symbols_.append(records::make(records::SymbolRecord{
      text::make_str(row.name), to_host(row.address), std::move(section), int_or_none(row.line),
      to_host(row.size), str_or_none(row.object_file)}));
}

void RecordSink::add_diagnostic(const DiagnosticRow& row) {
  const Handles& h = handles();
  // Any severity other than error is reported as a warning.
  nb::handle severity = row.severity == Severity::error ? h.error : h.warning;
  diagnostics_.append(records::make(records::ParseDiagnostic{
      text::make_str(row.code), nb::borrow(severity), text::make_str(row.message),
      nb::borrow(path_), int_or_none(row.line)}));
}

nb::object RecordSink::finish(nb::handle artifact_type, nb::handle toolchain,
                              const RawTree& raw_tree) {
  return records::make(records::ArtifactParseResult{nb::borrow(artifact_type), nb::borrow(path_),
                                                    nb::borrow(toolchain), regions_, sections_,
                                                    symbols_, diagnostics_, to_host(raw_tree)});
}

}  // namespace quelmark::reader
