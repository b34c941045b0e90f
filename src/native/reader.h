// The skeleton every text reader is built on. A reader is three pieces:
//
//   1. the text core (text.h) reads the file through the host path object and
//      splits it into lines exactly as the host would;
//   2. a classifier of the reader's own, plain C++ over string views, turns
//      each line into plain rows (RegionRow, SectionRow, SymbolRow,
//      DiagnosticRow) and hands them to a sink, a template parameter;
//   3. RecordSink, the one place host records are made: each row becomes its
//      host record as it arrives, and finish() builds the ArtifactParseResult
//      with the record lists, the diagnostics and the raw tree.
//
// Rows hold exact numbers of any width (Number: a machine word, or the digit
// text when the value does not fit), converted to host integers only at the
// edge. guess_region() finds the region holding an address from region rows.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "text.h"

namespace quelmark::reader {

namespace nb = nanobind;

// ---- plain rows ----

/// An exact number read from input text.
struct Number {
  uint64_t word = 0;      // the magnitude, when `big` is empty
  std::string big;        // ASCII digits of a magnitude beyond 64 bits, else empty
  bool big_hex = false;   // whether `big` holds hexadecimal digits
  bool negative = false;  // below zero (a linker script's origin may be)

  bool fits() const { return big.empty(); }
  bool is_zero() const { return big.empty() && word == 0; }
};

/// A Number from hexadecimal ASCII digits (no prefix). Requires: non-empty, all hex.
Number number_from_hex(std::string_view digits);

/// A Number from a run of UTF-8 Unicode decimal digits, each read by its digit
/// value. Requires: non-empty, every code point a decimal digit.
Number number_from_decimal(std::string_view utf8_digits);

enum class Severity : uint8_t { warning, error };

struct RegionRow {
  std::string name;
  Number start, size;
  std::vector<std::string> attributes;  // as the record will hold them, in order
  std::optional<size_t> line;
};

struct SectionRow {
  std::string name;
  Number vma, lma, size;
  std::optional<std::string> execution_region;  // region names, none when unknown
  std::optional<std::string> load_region;
  std::optional<size_t> line;
};

/// A symbol belongs to a section given by its index among the rows already
/// sent (`section_idx`), or by name (`section_name`), or to none.
struct SymbolRow {
  static constexpr size_t no_section = static_cast<size_t>(-1);
  std::string name;
  Number address;
  size_t section_idx = no_section;
  std::optional<std::string> section_name;
  Number size;  // 0 unless the format gives one
  std::optional<std::string> object_file;
  std::optional<size_t> line;
};

struct DiagnosticRow {
  std::string code;
  Severity severity = Severity::warning;
  std::string message;
  std::optional<size_t> line;
};

/// A warning about line `line`, or about the whole file when there is none.
inline DiagnosticRow warning(std::string code, std::string message,
                             std::optional<size_t> line = std::nullopt) {
  return DiagnosticRow{std::move(code), Severity::warning, std::move(message), line};
}

/// The raw tree of a result: entries in order, each a number, a text, a list
/// of texts or a nested mapping.
struct RawEntry;
using RawTree = std::vector<RawEntry>;
struct RawEntry {
  std::string key;
  std::variant<Number, std::string, std::vector<std::string>, RawTree> value;
};

/// A count as a raw-tree number.
inline Number count(size_t n) {
  return Number{static_cast<uint64_t>(n), {}, false};
}

// ---- helpers classifiers share ----

/// Whether [start, start + size) holds addr, exactly.
bool contains(const RegionRow& region, const Number& addr);

/// The first of `regions`, in order, holding `addr`; nullptr when none does.
const RegionRow* guess_region(const std::vector<RegionRow>& regions, const Number& addr);

/// One-letter flags from ASCII attribute text: each distinct character once,
/// lower-cased, in code-point order ("xrW" gives r, w, x; "!" sorts first).
std::vector<std::string> letter_flags(std::string_view ascii);

/// A sink that keeps every row: rows a classifier holds back until it knows
/// what they are, or the output of a classifier under test.
struct RowList {
  std::vector<RegionRow> regions;
  std::vector<SectionRow> sections;
  std::vector<SymbolRow> symbols;
  std::vector<DiagnosticRow> diagnostics;

  void add_region(const RegionRow& row) { regions.push_back(row); }
  void add_section(const SectionRow& row) { sections.push_back(row); }
  void add_symbol(const SymbolRow& row) { symbols.push_back(row); }
  void add_diagnostic(const DiagnosticRow& row) { diagnostics.push_back(row); }
};

// ---- the host edge ----

/// Looks up the enum members the edge uses (severities, ToolchainKind.UNKNOWN)
/// once per module. Call when the module loads.
void load_handles();

/// `given`, or `fallback` (a ToolchainKind member) when `given` is ToolchainKind.UNKNOWN.
nb::object toolchain_or(nb::handle given, nb::handle fallback);

/// What a reader's edge needs of the host besides the rows: looked up once
/// when its module loads and kept for the life of the process.
struct ReaderHandles {
  nb::handle artifact_type;  // the ArtifactType member of its results
  nb::handle toolchain;      // the ToolchainKind member it reads, for a caller's UNKNOWN
};

/// ArtifactType.`artifact` and ToolchainKind.`toolchain` (none when null), after
/// the handles the edge shares (load_handles()). Call when the module loads.
ReaderHandles load_reader_handles(const char* artifact, const char* toolchain = nullptr);

/// Builds host records from rows as they arrive; the only code of a reader
/// that makes host objects.
class RecordSink {
 public:
  /// `path`: the caller's path object, stored in the result and diagnostics.
  /// `region_source`: the `source` text of every region record ("map", "linker").
  RecordSink(nb::handle path, const char* region_source);

  void add_region(const RegionRow& row);
  void add_section(const SectionRow& row);
  void add_symbol(const SymbolRow& row);
  void add_diagnostic(const DiagnosticRow& row);

  /// The ArtifactParseResult holding everything sent so far.
  nb::object finish(nb::handle artifact_type, nb::handle toolchain, const RawTree& raw_tree);

 private:
  nb::object str_or_none(const std::optional<std::string>& text) const;

  nb::handle path_;                                      // the caller's path object
  nb::object region_source_;                             // the `source` text of region records
  std::vector<nb::object> section_names_;                // host name of each section, by index
  nb::list regions_, sections_, symbols_, diagnostics_;  // the records, in order
};

/// Reads the file behind `path` line by line into `classifier.read_line(line,
/// line_no)`; returns the number of lines. Host file errors pass unchanged.
template <class Classifier>
size_t read_lines(nb::handle path, Classifier& classifier) {
  return text::for_each_line(path, [&classifier](std::string_view line, size_t line_no) {
    classifier.read_line(line, line_no);
  });
}

/// Binds a reader's parser class as `name` of `m`: made without arguments,
/// `parse(path, *, toolchain)` calling `parse`, and `artifact_type` as a class
/// attribute. `Parser` is the module's own empty type.
template <class Parser>
nb::class_<Parser> bind_parser(nb::module_& m, const char* name,
                               nb::object (*parse)(const Parser&, nb::handle, nb::handle),
                               nb::handle artifact_type) {
  nb::class_<Parser> cls(m, name);
  cls.def(nb::init<>()).def("parse", parse, nb::arg("path"), nb::kw_only(), nb::arg("toolchain"));
  cls.attr("artifact_type") = artifact_type;
  return cls;
}

/// What the parse of a line reader's parser class `Parser` needs, set when
/// its module loads.
template <class Parser>
struct LineReaderSetup {
  static inline ReaderHandles handles;
  static inline const char* region_source = nullptr;  // the `source` of its region records
};

/// The parse of a line reader: every line of the file behind `path` into a
/// `Classifier<RecordSink>`, then the result with the classifier's raw tree,
/// its toolchain the caller's unless that is ToolchainKind.UNKNOWN.
template <class Parser, template <class> class Classifier>
nb::object parse_lines(const Parser&, nb::handle path, nb::handle toolchain) {
  using Setup = LineReaderSetup<Parser>;
  RecordSink sink(path, Setup::region_source);
  Classifier<RecordSink> classifier(sink);
  const size_t line_count = read_lines(path, classifier);
  classifier.finish();
  return sink.finish(Setup::handles.artifact_type,
                     toolchain_or(toolchain, Setup::handles.toolchain),
                     classifier.raw_tree(line_count));
}

/// Binds the parser class of a line reader as `name` of `m` (see bind_parser),
/// its parse parse_lines: results of ArtifactType.`artifact`, the toolchain
/// ToolchainKind.`toolchain`, region records with the source `region_source`
/// ("map", "linker"). `Parser` is the module's own empty type, named as the
/// class (the host tells bound types apart by their C++ names).
template <class Parser, template <class> class Classifier>
void bind_line_reader(nb::module_& m, const char* name, const char* region_source,
                      const char* artifact, const char* toolchain) {
  using Setup = LineReaderSetup<Parser>;
  Setup::handles = load_reader_handles(artifact, toolchain);
  Setup::region_source = region_source;
  bind_parser(m, name, &parse_lines<Parser, Classifier>, Setup::handles.artifact_type);
}

/// A compiled host pattern (re.compile, no flags) of the pieces joined.
nb::object compile_pattern(std::span<const std::string_view> pieces);

/// The host value of a number, exact.
nb::object to_host(const Number& num);

}  // namespace quelmark::reader
