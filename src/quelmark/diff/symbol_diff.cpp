// Compares the size of every symbol of two builds: each report payload's
// "symbols_summary" -> "symbols" list becomes a new mapping from trimmed
// symbol name to integer size (first occurrence fixes a name's place, a later
// entry replaces its size), the section and object file of each name are
// gathered per side into one details mapping, and all three go to the diff
// model, whose result is returned unchanged.
//
// The diff model's functions are attributes of this module, read once per
// call, so a caller can replace one. Entries without a name (after trimming)
// contribute nothing. Nothing is caught: an argument without `get`, an error
// of the diff model or a size the integer conversion refuses reaches the
// caller unchanged. The payloads are read, never changed.
// Favours speed where it costs no exactness: a list holds up to a few hundred
// thousand symbols, so while the diff model's own `as_mapping` and
// `extract_number` are bound, rows that are plain dicts and sizes that are
// plain ints or floats (or None) are read natively, with the results those
// functions and dict.get would give; anything else goes through the host.

#include "quelmark_native.h"

namespace {

using qn::host::steal_checked;

// ---- host handles, made once when the module loads ----

struct Handles {
  qn::host::BoundNames bound;              // names bound from other modules, read per call
  nb::handle model_as_mapping;             // the diff model's own as_mapping
  nb::handle model_extract_number;         // the diff model's own extract_number
  nb::handle zero;                         // 0: the size of a value that holds no number
  nb::handle empty;                        // "": the name of an entry without one
  nb::handle name, size, section, object;  // the keys of a symbol entry
};

constexpr auto& handles = qn::host::module_handles<Handles>;

void load_handles(nb::module_& m) {
  Handles& h = qn::host::load_module_handles<Handles>(m);
  h.model_as_mapping = qn::host::import_attr("quelmark.diff.model", "as_mapping");
  h.model_extract_number = qn::host::import_attr("quelmark.diff.model", "extract_number");
  h.zero = nb::int_(0).release();
  h.empty = nb::str("").release();
  h.name = nb::str("name").release();
  h.size = nb::str("size").release();
  h.section = nb::str("section_name").release();
  h.object = nb::str("object_file").release();
}

/// The diff-model functions of one call, read from the module once.
struct Bound {
  nb::object as_mapping, as_list, extract_number;
  bool own_mapping;  // as_mapping is the model's own: a dict is its own mapping
  bool own_number;   // extract_number is the model's own: ints and floats are their own number
};

Bound read_bound() {
  const qn::host::BoundNames& bound = handles().bound;
  Bound b{bound("as_mapping"), bound("as_list"), bound("extract_number"), false, false};
  b.own_mapping = b.as_mapping.is(handles().model_as_mapping);
  b.own_number = b.extract_number.is(handles().model_extract_number);
  return b;
}

void set_item(nb::handle mapping, nb::handle key, nb::handle value) {
  if (PyDict_SetItem(mapping.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
}

/// mapping.get(key) or, with a fallback, mapping.get(key, fallback); a plain
/// dict answers natively, as its get would.
nb::object get(nb::handle mapping, nb::handle key, nb::handle fallback = nb::handle()) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    return fallback.is_valid() ? nb::borrow(fallback) : nb::none();
  }
  nb::object method = mapping.attr("get");
  return fallback.is_valid() ? method(key, fallback) : method(key);
}

/// as_mapping(entry).
nb::object read_row(const Bound& b, nb::handle entry) {
  if (b.own_mapping && PyDict_CheckExact(entry.ptr())) return nb::borrow(entry);
  return b.as_mapping(entry);
}

/// str(value).strip(): the name a symbol is compared under.
nb::object read_name(nb::handle value) {
  nb::object text = PyUnicode_CheckExact(value.ptr()) ? nb::borrow(value)
                                                      : steal_checked(PyObject_Str(value.ptr()));
  return qn::text::strip(text);
}

/// int(extract_number(value, default=0)).
nb::object read_size(const Bound& b, nb::handle value) {
  PyObject* obj = value.ptr();
  nb::object number;
  if (b.own_number && (PyLong_CheckExact(obj) || PyFloat_CheckExact(obj))) {
    number = nb::borrow(value);
  } else if (b.own_number && value.is_none()) {
    number = nb::borrow(handles().zero);
  } else {
    number = b.extract_number(value, nb::arg("default") = handles().zero);
  }
  if (PyLong_CheckExact(number.ptr())) return number;
  return steal_checked(PyNumber_Long(number.ptr()));  // a float is truncated toward zero
}

/// details[name], made empty when the name has none yet.
nb::object details_of(nb::handle details, nb::handle name) {
  PyObject* found = PyDict_GetItemWithError(details.ptr(), name.ptr());
  if (found) return nb::borrow(found);
  if (PyErr_Occurred()) throw nb::python_error();
  nb::dict fresh;
  set_item(details, name, fresh);
  return fresh;
}

/// The keys one side records its section and object file under.
struct SideKeys {
  nb::object section, object;
};

/// Sizes into `values` and section and object file into `details`, entry by entry.
void read_side(const Bound& b, nb::handle entries, nb::handle values, nb::handle details,
               const SideKeys& keys) {
  const Handles& h = handles();
  for (nb::handle entry : entries) {
    nb::object row = read_row(b, entry);
    nb::object name = read_name(get(row, h.name, h.empty));
    if (PyUnicode_GET_LENGTH(name.ptr()) == 0) continue;
    nb::object size = read_size(b, get(row, h.size));
    set_item(values, name, size);
    nb::object section = get(row, h.section);
    nb::object name_details = details_of(details, name);
    set_item(name_details, keys.section, section);
    nb::object object_file = get(row, h.object);
    set_item(name_details, keys.object, object_file);
  }
}

/// as_list(as_mapping(payload.get("symbols_summary")).get("symbols")).
nb::object read_symbols(const Bound& b, nb::handle payload) {
  nb::object summary = b.as_mapping(payload.attr("get")("symbols_summary"));
  return b.as_list(summary.attr("get")("symbols"));
}

// ---- host edge ----

nb::object symbols_list(nb::handle payload) {
  return read_symbols(read_bound(), payload);
}

nb::object symbol_diff(nb::handle current_payload, nb::handle baseline_payload) {
  const Bound b = read_bound();
  nb::object compare = handles().bound("compare_named_numeric_values");
  nb::object current_entries = read_symbols(b, current_payload);
  nb::object baseline_entries = read_symbols(b, baseline_payload);
  nb::dict current, baseline, details;
  const SideKeys current_keys{nb::str("section_name_current"), nb::str("object_file_current")};
  const SideKeys baseline_keys{nb::str("section_name_baseline"), nb::str("object_file_baseline")};
  read_side(b, current_entries, current, details, current_keys);
  read_side(b, baseline_entries, baseline, details, baseline_keys);
  return compare(nb::arg("kind") = "symbol", nb::arg("current") = current,
                 nb::arg("baseline") = baseline, nb::arg("details_by_name") = details);
}

}  // namespace

NB_MODULE(symbol_diff, m) {
  m.doc() =
      "Build comparison: the size of every symbol of two reports, with its section and object.";
  load_handles(m);
  qn::host::bind_names(
      m, "quelmark.diff.model",
      {"DiffEntry", "as_list", "as_mapping", "compare_named_numeric_values", "extract_number"});

  m.def("symbol_diff", &symbol_diff, nb::arg("current_payload").none(),
        nb::arg("baseline_payload").none());
  m.def("_symbols_list", &symbols_list, nb::arg("payload").none());
  m.attr("__all__") = nb::make_tuple("symbol_diff");
}
