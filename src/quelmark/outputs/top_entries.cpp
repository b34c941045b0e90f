// The top lists of a report's trends, picked natively: the largest symbols by
// (size, name) and the largest object files by (summed size, name), as
// heapq.nlargest picks them (ties in input order), without sorting the rest.
//
// Taken natively only where the host's comparison is plain: every entry a
// shared SymbolEntry, sizes exact ints whose sums fit 64 bits, names and object
// files exact strs. For anything else the functions return None and the
// caller picks the entries its own way, so odd values keep the host's order
// and errors. Favours speed: a report of a large build reads every symbol.

#include "quelmark_native.h"

#include <optional>
#include <vector>

namespace {

using qn::host::steal_checked;

/// The entries of `symbols` when every one is a native SymbolEntry; nullopt otherwise.
std::optional<std::vector<const rec::SymbolEntry*>> native_symbols(nb::handle symbols) {
  if (!PyList_Check(symbols.ptr())) return std::nullopt;
  std::vector<const rec::SymbolEntry*> out;
  out.reserve(static_cast<size_t>(PyList_GET_SIZE(symbols.ptr())));
  for (nb::handle sym : symbols) {
    const auto* entry = rec::native<rec::SymbolEntry>(sym);
    if (!entry) return std::nullopt;
    out.push_back(entry);
  }
  return out;
}

/// A new dict of the given keys and values, in that order.
nb::dict make_entry(std::initializer_list<std::pair<const char*, nb::handle>> items) {
  nb::dict out;
  for (const auto& [key, value] : items) out[key] = value;
  return out;
}

/// The `count` largest symbols by (size, name) as the report lists them.
nb::object top_symbols(nb::handle symbols, size_t count) {
  auto entries = native_symbols(symbols);
  if (!entries) return nb::none();
  std::vector<nb::handle> keys;
  keys.reserve(entries->size() * 2);
  for (const auto* e : *entries) {
    keys.push_back(e->size);
    keys.push_back(e->name);
  }
  auto top = qn::order::top_rows(keys, 2, 0b11, count);
  if (!top) return nb::none();
  nb::list out;
  for (size_t idx : *top) {
    const auto* e = (*entries)[idx];
    out.append(make_entry({{"name", e->name},
                           {"size", e->size},
                           {"section_name", e->section_name},
                           {"object_file", e->object_file}}));
  }
  return out;
}

/// Sizes and symbol counts per object file, in order of first appearance.
struct ObjectTotals {
  nb::dict index;                 // object file -> its position below
  std::vector<nb::handle> names;  // borrowed from the symbols
  std::vector<long long> sizes;
  std::vector<long long> counts;
};

/// False when an object file is not an exact str or a size not an exact int,
/// or a sum leaves 64 bits.
bool add_up(const std::vector<const rec::SymbolEntry*>& entries, ObjectTotals& totals) {
  for (const auto* e : entries) {
    if (e->object_file.is_none()) continue;
    long long size = 0;
    if (!PyUnicode_CheckExact(e->object_file.ptr()) || !qn::ints::as_i64(e->size, size)) {
      return false;
    }
    PyObject* pos = PyDict_GetItemWithError(totals.index.ptr(), e->object_file.ptr());
    if (!pos && PyErr_Occurred()) throw nb::python_error();
    size_t idx = totals.names.size();
    if (pos) {
      idx = PyLong_AsSize_t(pos);
    } else {
      totals.index[e->object_file] = nb::int_(idx);
      totals.names.push_back(e->object_file);
      totals.sizes.push_back(0);
      totals.counts.push_back(0);
    }
    if (__builtin_add_overflow(totals.sizes[idx], size, &totals.sizes[idx])) return false;
    ++totals.counts[idx];
  }
  return true;
}

/// The `count` largest object files by (summed size, name) as the report lists them.
nb::object top_objects(nb::handle symbols, size_t count) {
  auto entries = native_symbols(symbols);
  ObjectTotals totals;
  if (!entries || !add_up(*entries, totals)) return nb::none();
  std::vector<nb::object> sizes;
  std::vector<nb::handle> keys;
  for (size_t i = 0; i < totals.names.size(); ++i) {
    sizes.push_back(nb::int_(totals.sizes[i]));
    keys.push_back(sizes.back());
    keys.push_back(totals.names[i]);
  }
  auto top = qn::order::top_rows(keys, 2, 0b11, count);
  if (!top) return nb::none();
  nb::list out;
  for (size_t idx : *top) {
    out.append(make_entry({{"object_file", totals.names[idx]},
                           {"size", sizes[idx]},
                           {"symbols", nb::int_(totals.counts[idx])}}));
  }
  return out;
}

}  // namespace

NB_MODULE(top_entries, m) {
  m.doc() = "The top lists of a report: the largest symbols and object files, picked natively.";
  m.def("top_symbols", &top_symbols,
        nb::sig("def top_symbols(symbols: object, count: int) -> list[dict[str, object]] | None"),
        nb::arg("symbols"), nb::arg("count"),
        "The `count` largest symbols by (size, name), or None where the host must pick.");
  m.def("top_objects", &top_objects,
        nb::sig("def top_objects(symbols: object, count: int) -> list[dict[str, object]] | None"),
        nb::arg("symbols"), nb::arg("count"),
        "The `count` largest object files by (summed size, name), or None where the host must "
        "pick.");
  m.attr("__all__") = nb::make_tuple("top_symbols", "top_objects");
}
