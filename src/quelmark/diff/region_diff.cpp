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

#include "quelmark_native.h"

namespace {

using qn::host::steal_checked;
using qn::host::unpack_pair;

// ---- host handles, made once when the module loads ----

struct Handles {
  qn::host::BoundNames bound;  // names bound from other modules, read per call
  nb::handle zero_ratio;       // 0.0: the ratio of a value that holds no number
};

constexpr auto& handles = qn::host::module_handles<Handles>;

void load_handles(nb::module_& m) {
  Handles& h = qn::host::load_module_handles<Handles>(m);
  h.zero_ratio = nb::float_(0.0).release();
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
    nb::object ratio = steal_checked(PyNumber_Float(number.ptr()));  // a float stays itself
    if (PyDict_SetItem(values.ptr(), name.ptr(), ratio.ptr()) != 0) throw nb::python_error();
  }
  return values;
}

// ---- host edge ----

nb::object region_diff(nb::handle current_payload, nb::handle baseline_payload) {
  const qn::host::BoundNames& bound = handles().bound;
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

}  // namespace

NB_MODULE(region_diff, m) {
  m.doc() = "Build comparison: the utilisation ratio of every memory region of two reports.";
  load_handles(m);
  qn::host::bind_names(
      m, "quelmark.diff.model",
      {"DiffEntry", "as_mapping", "compare_named_numeric_values", "extract_number"});

  m.def("region_diff", &region_diff, nb::arg("current_payload").none(),
        nb::arg("baseline_payload").none());
  m.attr("__all__") = nb::make_tuple("region_diff");
}
