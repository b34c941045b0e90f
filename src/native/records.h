// The shared records: one C++ struct per record, each field holding a host
// object so values stay exact host values. The module quelmark._records binds
// them once; every other module builds and reads them natively through these
// structs (one type domain), never through a host call per record.
//
// Each struct has a Traits specialisation listing its fields in order with
// their defaults; the generic layer in record_binding.h turns that table into
// keyword construction, value equality, a text form and, for frozen records,
// read-only fields and hashing.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <iterator>

namespace quelmark::records {

namespace nb = nanobind;

/// What a field holds when the caller leaves it out.
enum class Init : uint8_t {
  required,         // no default
  none,             // None
  zero,             // 0
  empty_tuple,      // ()
  empty_list,       // a new [] per record
  empty_dict,       // a new {} per record
  empty_frozenset,  // frozenset(), one object shared by every record
  host_ref,         // a host object named by Field::ref, e.g. an enum member
};

template <class T>
struct Field {
  const char* name;
  nb::object T::* member;
  Init init = Init::required;
  bool kw_only = false;
  const char* ref = nullptr;  // "module:Attr.member" for Init::host_ref
};

template <class T>
struct Traits;  // name, frozen, fields

template <class T>
constexpr size_t field_count = std::size(Traits<T>::fields);

/// The host type bound for T, found once (after quelmark._records has loaded);
/// null before it is bound.
template <class T>
PyTypeObject* bound_type() {
  static PyTypeObject* const bound = reinterpret_cast<PyTypeObject*>(nb::type<T>().ptr());
  return bound;
}

/// Whether `obj` is an instance of the host type bound for T (or of a subclass),
/// made by __new__ alone or not: only then may its storage be read as a T.
template <class T>
bool is_kind(nb::handle obj) {
  // Exact instances, the common case, skip the binding's type lookup.
  PyTypeObject* const bound = bound_type<T>();
  PyTypeObject* type = Py_TYPE(obj.ptr());
  return bound ? (type == bound || PyType_IsSubtype(type, bound)) : nb::isinstance<T>(obj);
}

/// The native record behind a host object, or nullptr for any other object
/// (callers then fall back to attribute reads, so stand-ins keep working). An
/// instance made by __new__ alone holds no record yet and counts as another
/// object: reading it by attribute raises the host's error instead of crashing.
template <class T>
T* native(nb::handle obj) {
  return is_kind<T>(obj) && nb::inst_ready(obj) ? nb::inst_ptr<T>(obj) : nullptr;
}

/// Whether `obj` can never be part of a reference cycle (an object the
/// collector does not track: str, int, None, a tuple of such, ...). Only an
/// untracked tuple stays untracked: an untracked dict (an empty one, say) is
/// tracked again once a container is put in it.
inline bool is_atomic(nb::handle obj) {
  if (!PyObject_IS_GC(obj.ptr())) return true;
  return PyTuple_CheckExact(obj.ptr()) && !PyObject_GC_IsTracked(obj.ptr());
}

/// A host object holding `rec`, of the record's bound host type.
template <class T>
nb::object make(T&& rec) {
  bool atomic = Traits<T>::frozen;
  for (const auto& f : Traits<T>::fields) atomic = atomic && is_atomic(rec.*(f.member));
  nb::object obj;
  if (PyTypeObject* type = bound_type<T>()) {
    // Straight into a new instance of the bound type: no type lookup per record.
    obj = nb::inst_alloc(reinterpret_cast<PyObject*>(type));
    new (nb::inst_ptr<T>(obj)) T(std::move(rec));
    nb::inst_mark_ready(obj);
  } else {
    obj = nb::cast(std::move(rec), nb::rv_policy::move);
  }
  // A frozen record of atomic values is itself atomic, as the host does for
  // tuples: keeping it out of the collector's lists saves a pass per collection.
  if (atomic) PyObject_GC_UnTrack(obj.ptr());
  return obj;
}

/// A field of a record: read natively when `rec` is the native record behind
/// `obj`, by attribute otherwise.
template <class T>
nb::object field(nb::handle obj, const T* rec, nb::object T::* member, const char* name) {
  return rec ? rec->*member : obj.attr(name);
}

// ---- quelmark.parsers.models ----

struct ParseDiagnostic {
  nb::object code, severity, message, source_path, line;
};
template <>
struct Traits<ParseDiagnostic> {
  using T = ParseDiagnostic;
  static constexpr const char* name = "ParseDiagnostic";
  static constexpr bool frozen = true;
  static constexpr Field<T> fields[] = {
      {"code", &T::code},
      {"severity", &T::severity},
      {"message", &T::message},
      {"source_path", &T::source_path},
      {"line", &T::line, Init::none},
  };
};

struct MemoryRegionRecord {
  nb::object name, start_address, size, attributes, source, line;
};
template <>
struct Traits<MemoryRegionRecord> {
  using T = MemoryRegionRecord;
  static constexpr const char* name = "MemoryRegionRecord";
  static constexpr bool frozen = true;
  static constexpr Field<T> fields[] = {
      {"name", &T::name},     {"start_address", &T::start_address},
      {"size", &T::size},     {"attributes", &T::attributes},
      {"source", &T::source}, {"line", &T::line},
  };
};

struct SectionRecord {
  nb::object name, vma, lma, size, execution_region, load_region, line;
};
template <>
struct Traits<SectionRecord> {
  using T = SectionRecord;
  static constexpr const char* name = "SectionRecord";
  static constexpr bool frozen = true;
  static constexpr Field<T> fields[] = {
      {"name", &T::name},
      {"vma", &T::vma},
      {"lma", &T::lma},
      {"size", &T::size},
      {"execution_region", &T::execution_region},
      {"load_region", &T::load_region},
      {"line", &T::line, Init::none},
  };
};

struct SymbolRecord {
  nb::object name, address, section_name, line, size, object_file;
};
template <>
struct Traits<SymbolRecord> {
  using T = SymbolRecord;
  static constexpr const char* name = "SymbolRecord";
  static constexpr bool frozen = true;
  static constexpr Field<T> fields[] = {
      {"name", &T::name},
      {"address", &T::address},
      {"section_name", &T::section_name},
      {"line", &T::line, Init::none},
      {"size", &T::size, Init::zero},
      {"object_file", &T::object_file, Init::none},
  };
};

struct ArtifactParseResult {
  nb::object artifact_type, path, toolchain, memory_regions, sections, symbols, diagnostics,
      raw_tree;
};
template <>
struct Traits<ArtifactParseResult> {
  using T = ArtifactParseResult;
  static constexpr const char* name = "ArtifactParseResult";
  static constexpr bool frozen = true;
  static constexpr Field<T> fields[] = {
      {"artifact_type", &T::artifact_type},
      {"path", &T::path},
      {"toolchain", &T::toolchain},
      {"memory_regions", &T::memory_regions, Init::empty_list},
      {"sections", &T::sections, Init::empty_list},
      {"symbols", &T::symbols, Init::empty_list},
      {"diagnostics", &T::diagnostics, Init::empty_list},
      {"raw_tree", &T::raw_tree, Init::empty_dict},
  };
};

struct ParsedArtifactSet {
  nb::object linker, map, elf, assumptions, unresolved_ambiguities, toolchain_detected;
};
template <>
struct Traits<ParsedArtifactSet> {
  using T = ParsedArtifactSet;
  static constexpr const char* name = "ParsedArtifactSet";
  static constexpr bool frozen = false;
  static constexpr Field<T> fields[] = {
      {"linker", &T::linker, Init::none},
      {"map", &T::map, Init::none},
      {"elf", &T::elf, Init::none},
      {"assumptions", &T::assumptions, Init::empty_tuple},
      {"unresolved_ambiguities", &T::unresolved_ambiguities, Init::empty_tuple},
      {"toolchain_detected", &T::toolchain_detected, Init::host_ref, false,
       "quelmark._enums:ToolchainKind.UNKNOWN"},
  };
};

// ---- quelmark.toolchains.base ----

struct NormalizedBuildModel {
  nb::object toolchain, memory_regions, sections, symbols, stack_heap_hints, core_assignments,
      parse_assumptions, unresolved_ambiguities;
};
template <>
struct Traits<NormalizedBuildModel> {
  using T = NormalizedBuildModel;
  static constexpr const char* name = "NormalizedBuildModel";
  static constexpr bool frozen = false;
  static constexpr Field<T> fields[] = {
      {"toolchain", &T::toolchain},
      {"memory_regions", &T::memory_regions, Init::empty_list},
      {"sections", &T::sections, Init::empty_list},
      {"symbols", &T::symbols, Init::empty_list},
      {"stack_heap_hints", &T::stack_heap_hints, Init::empty_dict},
      {"core_assignments", &T::core_assignments, Init::empty_dict},
      {"parse_assumptions", &T::parse_assumptions, Init::empty_tuple},
      {"unresolved_ambiguities", &T::unresolved_ambiguities, Init::empty_tuple},
  };
};

// ---- quelmark.domain.value_objects ----

struct AttributeSet {
  nb::object values;
};
template <>
struct Traits<AttributeSet> {
  using T = AttributeSet;
  static constexpr const char* name = "AttributeSet";
  static constexpr bool frozen = true;
  static constexpr Field<T> fields[] = {
      {"values", &T::values, Init::empty_tuple},
  };
};

// ---- quelmark.domain ----

struct MemoryRegion {
  nb::object name, category, start_address, end_address, size, attributes, source_origin;
};
template <>
struct Traits<MemoryRegion> {
  using T = MemoryRegion;
  static constexpr const char* name = "MemoryRegion";
  static constexpr bool frozen = true;
  static constexpr Field<T> fields[] = {
      {"name", &T::name},
      {"category", &T::category},
      {"start_address", &T::start_address},
      {"end_address", &T::end_address},
      {"size", &T::size},
      {"attributes", &T::attributes},
      {"source_origin", &T::source_origin},
  };
};

struct SectionPlacement {
  nb::object name, execution_region, load_region, vma, lma, size, input_contributors,
      padding_before, padding_after, core_id;
};
template <>
struct Traits<SectionPlacement> {
  using T = SectionPlacement;
  static constexpr const char* name = "SectionPlacement";
  static constexpr bool frozen = true;
  static constexpr Field<T> fields[] = {
      {"name", &T::name},
      {"execution_region", &T::execution_region},
      {"load_region", &T::load_region},
      {"vma", &T::vma},
      {"lma", &T::lma},
      {"size", &T::size},
      {"input_contributors", &T::input_contributors},
      {"padding_before", &T::padding_before, Init::zero},
      {"padding_after", &T::padding_after, Init::zero},
      {"core_id", &T::core_id, Init::none},
  };
};

struct SymbolEntry {
  nb::object name, symbol_type, section_name, address, size, object_file, demangled_name, archive,
      compilation_unit, source_file;
};
template <>
struct Traits<SymbolEntry> {
  using T = SymbolEntry;
  static constexpr const char* name = "SymbolEntry";
  static constexpr bool frozen = true;
  static constexpr Field<T> fields[] = {
      {"name", &T::name},
      {"symbol_type", &T::symbol_type},
      {"section_name", &T::section_name},
      {"address", &T::address},
      {"size", &T::size},
      {"object_file", &T::object_file},
      {"demangled_name", &T::demangled_name, Init::none},
      {"archive", &T::archive, Init::none},
      {"compilation_unit", &T::compilation_unit, Init::none},
      {"source_file", &T::source_file, Init::none},
  };
};

struct ComponentGroup {
  nb::object name, matching_rules, symbols, objects, total_ram, total_flash;
};
template <>
struct Traits<ComponentGroup> {
  using T = ComponentGroup;
  static constexpr const char* name = "ComponentGroup";
  static constexpr bool frozen = false;
  static constexpr Field<T> fields[] = {
      {"name", &T::name},
      {"matching_rules", &T::matching_rules},
      {"symbols", &T::symbols, Init::empty_tuple},
      {"objects", &T::objects, Init::empty_tuple},
      {"total_ram", &T::total_ram, Init::zero},
      {"total_flash", &T::total_flash, Init::zero},
  };
};

struct Issue {
  nb::object id, severity, category, title, description, affected_entities, remediation_hint;
};
template <>
struct Traits<Issue> {
  using T = Issue;
  static constexpr const char* name = "Issue";
  static constexpr bool frozen = true;
  static constexpr Field<T> fields[] = {
      {"id", &T::id},
      {"severity", &T::severity},
      {"category", &T::category},
      {"title", &T::title},
      {"description", &T::description},
      {"affected_entities", &T::affected_entities, Init::empty_tuple},
      // Required although it follows a defaulted field: keyword-only.
      {"remediation_hint", &T::remediation_hint, Init::required, true},
  };
};

struct ReportMetadata {
  nb::object target_name, toolchain_detected, tool_version, schema_version;
};
template <>
struct Traits<ReportMetadata> {
  using T = ReportMetadata;
  static constexpr const char* name = "ReportMetadata";
  static constexpr bool frozen = false;
  static constexpr Field<T> fields[] = {
      {"target_name", &T::target_name, Init::none},
      {"toolchain_detected", &T::toolchain_detected, Init::none},
      {"tool_version", &T::tool_version, Init::none},
      {"schema_version", &T::schema_version, Init::none},
  };
};

struct ReportSummary {
  nb::object total_flash, total_ram, issue_counts, utilization_by_region, extra;
};
template <>
struct Traits<ReportSummary> {
  using T = ReportSummary;
  static constexpr const char* name = "ReportSummary";
  static constexpr bool frozen = false;
  static constexpr Field<T> fields[] = {
      {"total_flash", &T::total_flash, Init::zero},
      {"total_ram", &T::total_ram, Init::zero},
      {"issue_counts", &T::issue_counts, Init::empty_dict},
      {"utilization_by_region", &T::utilization_by_region, Init::empty_dict},
      {"extra", &T::extra, Init::empty_dict},
  };
};

struct AnalysisReport {
  nb::object metadata, summary, regions, sections, symbols, components, issues, regressions, trends,
      diagnostics;
};
template <>
struct Traits<AnalysisReport> {
  using T = AnalysisReport;
  static constexpr const char* name = "AnalysisReport";
  static constexpr bool frozen = false;
  static constexpr Field<T> fields[] = {
      {"metadata", &T::metadata},
      {"summary", &T::summary},
      {"regions", &T::regions, Init::empty_list},
      {"sections", &T::sections, Init::empty_list},
      {"symbols", &T::symbols, Init::empty_list},
      {"components", &T::components, Init::empty_list},
      {"issues", &T::issues, Init::empty_list},
      {"regressions", &T::regressions, Init::empty_dict},
      {"trends", &T::trends, Init::empty_dict},
      {"diagnostics", &T::diagnostics, Init::empty_dict},
  };
};

struct BuildArtifactSet {
  nb::object target_name, toolchain_hint, elf_path, map_path, linker_path;
};
template <>
struct Traits<BuildArtifactSet> {
  using T = BuildArtifactSet;
  static constexpr const char* name = "BuildArtifactSet";
  static constexpr bool frozen = true;
  static constexpr Field<T> fields[] = {
      {"target_name", &T::target_name, Init::none},
      {"toolchain_hint", &T::toolchain_hint, Init::none},
      {"elf_path", &T::elf_path, Init::none},
      {"map_path", &T::map_path, Init::none},
      {"linker_path", &T::linker_path, Init::none},
  };
};

// ---- quelmark.rules.base ----

struct RuleContext {
  nb::object model, report, config;
};
template <>
struct Traits<RuleContext> {
  using T = RuleContext;
  static constexpr const char* name = "RuleContext";
  static constexpr bool frozen = true;
  static constexpr Field<T> fields[] = {
      {"model", &T::model},
      {"report", &T::report},
      {"config", &T::config},
  };
};

struct RuleEvaluation {
  nb::object rule_id, issues, notes;
};
template <>
struct Traits<RuleEvaluation> {
  using T = RuleEvaluation;
  static constexpr const char* name = "RuleEvaluation";
  static constexpr bool frozen = true;
  static constexpr Field<T> fields[] = {
      {"rule_id", &T::rule_id},
      {"issues", &T::issues, Init::empty_tuple},
      {"notes", &T::notes, Init::empty_tuple},
  };
};

/// MemoryRegionRecord.contains: start <= address < start + size, the end
/// exclusive. Readers call this very function, so they rely on the record's
/// own answer.
bool contains(const MemoryRegionRecord& region, nb::handle address);

}  // namespace quelmark::records
