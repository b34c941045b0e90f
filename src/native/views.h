// What the memory view's builders read the same way from the build's records:
// the object that owns a symbol's bytes, the component that owns an object,
// a symbol's shown name and the fields of a symbol, natively for the shared
// records and by attribute for any other object.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

namespace quelmark::views {

namespace nb = nanobind;

/// The module that holds the view's caps and name tokens.
constexpr const char* limits_module = "quelmark.analysis.visualization_contracts._limits";

/// Positions of names in order of first sight, names matching as host dict
/// keys do (a text and an equal text of another type are one name).
class NameIndex {
 public:
  /// The position of `name`; a new one (the count so far) when unseen, and
  /// `added` says which.
  size_t find_or_add(nb::handle name, bool& added);
  /// The position of `name`, or -1 when unseen.
  long long find(nb::handle name) const;
  /// How many names were seen.
  size_t size() const { return count_; }

 private:
  nb::dict index_;  // name -> position
  size_t count_ = 0;
};

/// `value is not None and value != ""`: a set optional text.
bool is_set(nb::handle value);

/// The first of the symbol's `object_file`, `archive`, `compilation_unit`,
/// `source_file` that is true, else "unknown_object"; then stripped. Fields
/// after the first true one are not read.
nb::object object_name(nb::handle sym);

/// Object name to component name: for each component in order, its name
/// stripped ("Unassigned" when that is empty) owns each of its `objects`
/// (their text forms, stripped, empty ones skipped) not owned yet.
nb::dict object_owners(nb::handle components);

/// The component that owns `object`, "Unassigned" when none does.
nb::object owner_of(nb::handle owners, nb::handle object);

/// The text "Unassigned", the component of objects no component lists.
nb::handle unassigned();

/// How many entries `items[:cap]` keeps of `size`, with the host's slice rules
/// (a negative cap counts from the end); a cap that is no integer raises.
size_t head_count(nb::handle cap, size_t size);

/// `(value or "").strip()` for an optional text (None and "" alike give "").
nb::object stripped_or_empty(nb::handle value);

/// The symbol's field `member` (natively for a shared SymbolEntry).
nb::object sym_size(nb::handle sym);
nb::object sym_name(nb::handle sym);
nb::object sym_section_name(nb::handle sym);
nb::object sym_demangled_name(nb::handle sym);
nb::object sym_object_file(nb::handle sym);
nb::object sym_archive(nb::handle sym);
nb::object sym_source_file(nb::handle sym);
nb::object sym_address(nb::handle sym);

}  // namespace quelmark::views
