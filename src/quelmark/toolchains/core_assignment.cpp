// Guesses, from a memory region's name alone, which core of a multicore part
// the region belongs to, and strips such guesses from a build model again.
//
//   SRAM_CORE1   -> core1      CPU0_RAM   -> core0      RAM_CM4 -> cm4
//   CORTEX-M33   -> cm33       ram_c0_data -> core0     FLASH   -> (none)
//
// The name is trimmed and lower-cased by the host's own str methods, then the
// four compiled host patterns are searched in a fixed order and the first one
// that matches decides; the digits are kept as written (core01 stays core01).
// A build has a handful of region names, so the host's regular expressions are
// the matcher here: nothing is re-implemented natively. Favours simplicity.
// Invariant: nothing raises of the module's own; a name without a core is
// simply absent.

#include "quelmark_native.h"

#include <array>

namespace {

constexpr const char* region_name_inference = "multicore.region_name_inference";

// The boundaries are written with a-z only; the case-insensitive flag makes
// them reject the host's case variants of those letters too (the Kelvin sign,
// long s, dotless i), so those count as letters next to a core word.
constexpr const char* core_cpu_text = R"((?:^|[^a-z0-9])(core|cpu)[_-]?(?P<id>\d+)(?:$|[^a-z0-9]))";
constexpr const char* cm_text = R"((?:^|[^a-z0-9])cm(?P<id>\d+)(?:$|[^a-z0-9]))";
constexpr const char* cortex_m_text = R"((?:^|[^a-z0-9])cortex[_-]?m(?P<id>\d+)(?:$|[^a-z0-9]))";
// No boundary before the underscore: "ram_c0_data" names core0.
constexpr const char* c_text = R"(_c(?P<id>\d+)(?:$|[^a-z0-9]))";

/// One pattern of the search order and the prefix of the core id it yields.
struct Pattern {
  nb::handle compiled;  // the compiled host pattern, kept for the process
  const char* prefix;   // "core" or "cm"
};

/// The patterns in the order they are tried; compiled once when the module loads.
std::array<Pattern, 4>& patterns() {
  static std::array<Pattern, 4> table{};
  return table;
}

nb::handle compile(const char* text) {
  nb::module_ re = nb::module_::import_("re");
  return re.attr("compile")(text, re.attr("IGNORECASE")).release();
}

void load_patterns() {
  patterns() = {Pattern{compile(core_cpu_text), "core"}, Pattern{compile(cm_text), "cm"},
                Pattern{compile(cortex_m_text), "cm"}, Pattern{compile(c_text), "core"}};
}

/// `a != b` as the host evaluates it.
bool differs(nb::handle a, nb::handle b) {
  // Not host::compare: the host's `a != b` asks `a` even when it is `b`.
  nb::object result = qn::host::steal_checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE));
  return qn::host::is_true(result);
}

bool is_empty_text(nb::handle value) {
  return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0;
}

/// The core id a region name yields, or None. Order of patterns decides, not
/// the position in the name: "cm4_core1" gives core1.
nb::object infer_core_from_text(nb::handle value) {
  if (value.is_none() || is_empty_text(value)) return nb::none();
  nb::object text = value.attr("strip")().attr("lower")();
  if (is_empty_text(text)) return nb::none();
  for (const Pattern& pattern : patterns()) {
    nb::object match = pattern.compiled.attr("search")(text);
    if (match.is_none()) continue;
    nb::object id = match.attr("group")("id");
    return qn::host::steal_checked(PyUnicode_Concat(nb::str(pattern.prefix).ptr(), id.ptr()));
  }
  return nb::none();
}

/// Name -> core id for the names that yield a core, in code-point order of
/// the names. The names are iterated once, so a generator works.
nb::dict infer_region_core_assignments(nb::handle region_names) {
  nb::dict found;
  for (nb::handle name : region_names) {
    nb::object core = infer_core_from_text(name);
    if (!core.is_none()) found[name] = core;
  }
  // Keys are distinct texts, so sorting them alone orders the entries fully.
  nb::list names = found.keys();
  if (PyList_Sort(names.ptr()) != 0) throw nb::python_error();
  nb::dict sorted;
  for (nb::handle name : names) {
    if (PyDict_SetItem(sorted.ptr(), name.ptr(), PyDict_GetItem(found.ptr(), name.ptr())) != 0) {
      throw nb::python_error();
    }
  }
  return sorted;
}

/// A copy of the model without core assignments and without every occurrence
/// of the inference assumption. The assignments are emptied whatever their
/// origin.
nb::object strip_inferred_multicore(nb::handle model) {
  using qn::records::NormalizedBuildModel;
  const NormalizedBuildModel* native = qn::records::native<NormalizedBuildModel>(model);
  nb::object assumptions = qn::records::field(
      model, native, &NormalizedBuildModel::parse_assumptions, "parse_assumptions");
  nb::str inference(region_name_inference);
  nb::list kept;
  for (nb::handle item : assumptions) {
    if (differs(item, inference)) kept.append(item);
  }
  nb::object copy_with =
      qn::host::module_attr(nb::module_::import_("quelmark.toolchains.base"), "copy_with");
  return copy_with(model, nb::arg("core_assignments") = nb::dict(),
                   nb::arg("parse_assumptions") = nb::tuple(kept));
}

}  // namespace

NB_MODULE(core_assignment, m) {
  m.doc() = "Core inference from memory-region names for multicore builds.";
  load_patterns();
  const auto& table = patterns();
  m.attr("_CORE_CPU_PATTERN") = table[0].compiled;
  m.attr("_CM_PATTERN") = table[1].compiled;
  m.attr("_CORTEX_M_PATTERN") = table[2].compiled;
  m.attr("_C_PATTERN") = table[3].compiled;
  m.attr("REGION_NAME_INFERENCE_ASSUMPTION") = region_name_inference;

  m.def("infer_core_from_text", &infer_core_from_text, nb::arg("value").none());
  m.def("infer_region_core_assignments", &infer_region_core_assignments, nb::arg("region_names"));
  m.def("strip_inferred_multicore", &strip_inferred_multicore, nb::arg("model"));
}
