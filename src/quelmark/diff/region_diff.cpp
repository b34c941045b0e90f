// Compares the utilisation ratio of every memory region of two builds: each
// report payload's "summary" -> "utilization_by_region" becomes a new mapping
// from region name (exactly as the payload holds it) to a float ratio, in the
// payload's order, and the two mappings go to the diff model, whose result is
// returned unchanged.
//
// The diff model's functions are attributes of this module, read once per
// call, so a caller can replace one. Nothing is caught: an argument without
// `get`, an error of the diff model or a ratio the float conversion refuses
// reaches the caller unchanged. The payloads are read, never changed.
// Favours simplicity: a report holds a handful of regions.

#include <utility>

#include "quelmark_native.h"

namespace nb = nanobind;
namespace qn = quelmark;

namespace {

// ---- host handles, made once when the module loads ----

struct Handles {
  nb::handle module;      // this module: the names it binds are read here per call
  nb::handle zero_ratio;  // 0.0: the ratio of a value that holds no number
};

Handles& handles() {
  static Handles h;
  return h;
}

// Kept for the life of the process, like the handles of the support library.
void load_handles(nb::module_& m) {
  Handles& h = handles();
  h.module = m;
  h.zero_ratio = nb::float_(0.0).release();
}

nb::object bound(const char* name) {
  return qn::host::module_attr(handles().module, name);
}

nb::object checked(PyObject* obj) {
  if (!obj) throw nb::python_error();
  return nb::steal(obj);
}

/// `first, second = item`, as the host unpacks a pair (its errors included).
std::pair<nb::object, nb::object> unpack_pair(nb::handle item) {
  PyObject* obj = item.ptr();
  if (PyTuple_CheckExact(obj) && PyTuple_GET_SIZE(obj) == 2) {
    return {nb::borrow(PyTuple_GET_ITEM(obj, 0)), nb::borrow(PyTuple_GET_ITEM(obj, 1))};
  }
  nb::object iter = nb::steal(PyObject_GetIter(obj));
  if (!iter.is_valid()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(obj)->tp_iter &&
        !PySequence_Check(obj)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(obj)->tp_name);
    }
    throw nb::python_error();
  }
  nb::object values[3];
  Py_ssize_t count = 0;
  for (; count < 3; ++count) {  // a third value is enough to know there are too many
    values[count] = nb::steal(PyIter_Next(iter.ptr()));
    if (!values[count].is_valid()) break;
  }
  if (PyErr_Occurred()) throw nb::python_error();
  if (count < 2) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", count);
    throw nb::python_error();
  }
  if (count > 2) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    throw nb::python_error();
  }
  return {std::move(values[0]), std::move(values[1])};
}

/// as_mapping(container.get(key)): one level of the payload, empty when missing.
nb::object read_level(nb::handle as_mapping, nb::handle container, const char* key) {
  nb::object value = container.attr("get")(key);
  return as_mapping(value);
}

/// Region name -> float(extract_number(value, default=0.0)), in the order of `items`.
nb::dict read_ratios(nb::handle extract_number, nb::handle utilization) {
  nb::dict values;
  for (nb::handle item : utilization.attr("items")()) {
    auto [name, value] = unpack_pair(item);
    nb::object number = extract_number(value, nb::arg("default") = handles().zero_ratio);
    nb::object ratio = checked(PyNumber_Float(number.ptr()));  // a float stays itself
    if (PyDict_SetItem(values.ptr(), name.ptr(), ratio.ptr()) != 0) throw nb::python_error();
  }
  return values;
}

// ---- host edge ----

nb::object region_diff(nb::handle current_payload, nb::handle baseline_payload) {
  nb::object as_mapping = bound("as_mapping");
  nb::object extract_number = bound("extract_number");
  nb::object compare = bound("compare_named_numeric_values");
  nb::object current_summary = read_level(as_mapping, current_payload, "summary");
  nb::object baseline_summary = read_level(as_mapping, baseline_payload, "summary");
  nb::object current_usage = read_level(as_mapping, current_summary, "utilization_by_region");
  nb::object baseline_usage = read_level(as_mapping, baseline_summary, "utilization_by_region");
  nb::dict current = read_ratios(extract_number, current_usage);
  nb::dict baseline = read_ratios(extract_number, baseline_usage);
  return compare(nb::arg("kind") = "region", nb::arg("current") = current,
                 nb::arg("baseline") = baseline);
}

/// Binds `names` of `module` as attributes of this module.
void bind_names(nb::module_& m, const char* module, std::initializer_list<const char*> names) {
  nb::module_ source = nb::module_::import_(module);
  for (const char* name : names) m.attr(name) = source.attr(name);
}

}  // namespace

NB_MODULE(region_diff, m) {
  m.doc() = "Build comparison: the utilisation ratio of every memory region of two reports.";
  load_handles(m);
  bind_names(m, "quelmark.diff.model",
             {"DiffEntry", "as_mapping", "compare_named_numeric_values", "extract_number"});

  m.def("region_diff", &region_diff, nb::arg("current_payload").none(),
        nb::arg("baseline_payload").none());
  m.attr("__all__") = nb::make_tuple("region_diff");
}
