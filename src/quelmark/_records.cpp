// The shared records, bound once for every module of the package; the host
// modules re-export each at its public path.

#include "quelmark_native.h"

#include <utility>
#include <vector>

using namespace quelmark::records;

namespace {

/// The distinct values in code-point order, case and content kept.
nb::object attribute_set_from(nb::handle cls, nb::handle items) {
  nb::list values = quelmark::host::sorted_list(nb::set(items));
  return cls(nb::arg("values") = nb::tuple(values));
}

// ---- JSON-ready forms ----

struct JsonHandles {
  nb::handle enum_type;      // enum.Enum
  nb::handle attribute_set;  // AttributeSet: its JSON form is the list of its values
};

JsonHandles& json_handles() {
  static JsonHandles h;
  return h;
}

nb::object json_ready(nb::handle value);

constexpr const char* walk_message = " while converting a record to its JSON form";

nb::list json_list(nb::handle items) {
  nb::list out;
  for (nb::handle item : items) out.append(json_ready(item));
  return out;
}

nb::dict json_dict(nb::handle mapping) {
  nb::dict out;
  for (auto [key, item] : nb::borrow<nb::dict>(mapping)) {
    nb::object text_key = PyUnicode_Check(key.ptr()) ? nb::borrow(key) : nb::str(key);
    out[text_key] = json_ready(item);
  }
  return out;
}

/// The fields of a bound record in JSON-ready form, or null for any other object.
nb::object record_json(nb::handle value) {
  PyTypeObject* type = Py_TYPE(value.ptr());
  const auto& table = bound_records();
  auto it = table.find(type);
  if (it == table.end()) return nb::object();
  if (value.type().is(json_handles().attribute_set)) {
    return json_list(fields_of<AttributeSet>(value, "to_json_dict").values);
  }
  return it->second(value, &json_ready);
}

/// The fields of a dataclass instance (the configuration records) in JSON-ready
/// form, or null for any other object.
nb::object dataclass_json(nb::handle value) {
  if (!PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())),
                              "__dataclass_fields__") ||
      PyType_Check(value.ptr())) {
    return nb::object();
  }
  nb::dict out;
  nb::object fields = nb::module_::import_("dataclasses").attr("fields")(value);
  for (nb::handle field : fields) {
    nb::object name = field.attr("name");
    out[name] = json_ready(value.attr(name));
  }
  return out;
}

/// A value as the JSON report holds it: texts, numbers, booleans and None as
/// they are; enumeration members as their values; paths as their text; lists
/// for tuples and lists, sorted lists for sets; records and dataclasses as
/// mappings; anything else as its text form.
nb::object json_ready(nb::handle value) {
  PyObject* obj = value.ptr();
  if (obj == Py_None || PyBool_Check(obj) || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) ||
      PyUnicode_CheckExact(obj)) {
    return nb::borrow(value);
  }
  // Anything else may hold further values, itself among them.
  qn::walk::Visit visit(obj, walk_message);
  if (nb::object form = record_json(value); form.is_valid()) return form;
  if (nb::isinstance(value, json_handles().enum_type)) return json_ready(value.attr("value"));
  if (PyList_Check(obj) || PyTuple_Check(obj)) return json_list(value);
  if (PyDict_Check(obj)) return json_dict(value);
  if (PyAnySet_Check(obj)) {
    nb::list items = json_list(value);
    if (PyList_Sort(items.ptr()) != 0) throw nb::python_error();
    return items;
  }
  if (PyLong_Check(obj) || PyFloat_Check(obj)) return nb::borrow(value);
  if (PyUnicode_Check(obj)) return nb::str(value);
  if (PyObject_HasAttrString(obj, "__fspath__")) {
    return quelmark::host::steal_checked(PyOS_FSPath(obj));
  }
  if (nb::object form = dataclass_json(value); form.is_valid()) return form;
  return nb::str(value);
}

/// The JSON-ready mapping of a record (a shared record or a dataclass such as
/// the configuration); a TypeError for any other object.
nb::object to_json_dict(nb::handle record) {
  qn::walk::Visit visit(record.ptr(), walk_message);
  nb::object form = record_json(record);
  if (!form.is_valid()) form = dataclass_json(record);
  if (!form.is_valid() || !PyDict_Check(form.ptr())) {
    PyErr_Format(PyExc_TypeError, "%.200s has no JSON form: not a record",
                 Py_TYPE(record.ptr())->tp_name);
    throw nb::python_error();
  }
  return form;
}

// ---- canonical order of a report ----

using quelmark::order::NumTextKey;

/// `items` as a new list ordered by the (number, text) pairs `key` gives.
template <class Key>
nb::list sorted_by(nb::handle items, Key key) {
  nb::list list(items);
  std::vector<NumTextKey> keys;
  std::vector<nb::object> held;  // keeps key objects alive while sorting
  for (nb::handle item : list) {
    auto [num, text] = key(item);
    keys.push_back({num, text});
    held.push_back(std::move(num));
    held.push_back(std::move(text));
  }
  return quelmark::order::reorder(list, quelmark::order::stable_order(keys));
}

std::pair<nb::object, nb::object> region_key(nb::handle region) {
  return {region.attr("start_address"), region.attr("name")};
}

std::pair<nb::object, nb::object> section_key(nb::handle section) {
  return {section.attr("vma"), section.attr("name")};
}

std::pair<nb::object, nb::object> symbol_key(nb::handle symbol) {
  nb::object address = symbol.attr("address");
  return {address.is_none() ? nb::int_(-1) : address, symbol.attr("name")};
}

std::pair<nb::object, nb::object> component_key(nb::handle component) {
  return {nb::int_(0), component.attr("name")};
}

/// A new dict of a mapping's entries; any other value as it is (the report's
/// writers give non-mappings their own empty form).
nb::object shallow_copy(nb::handle value) {
  if (!PyDict_Check(value.ptr())) return nb::borrow(value);
  return quelmark::host::steal_checked(PyDict_Copy(value.ptr()));
}

/// A copy of the report whose collections stand in canonical order: regions by
/// start and name, sections by address and name, symbols by address (none
/// first) and name, components by name, issues in report order (errors,
/// warnings, infos, each by id). The mappings are new shallow copies.
nb::object sorted_copy(const AnalysisReport& report) {
  nb::object sort_issues = nb::module_::import_("quelmark.domain.sorting").attr("sort_issues");
  return make(AnalysisReport{report.metadata, report.summary, sorted_by(report.regions, region_key),
                             sorted_by(report.sections, section_key),
                             sorted_by(report.symbols, symbol_key),
                             sorted_by(report.components, component_key),
                             sort_issues(report.issues), shallow_copy(report.regressions),
                             shallow_copy(report.trends), shallow_copy(report.diagnostics)});
}

}  // namespace

NB_MODULE(_records, m) {
  m.doc() = "The shared records of quelmark, bound once for every module.";

  bind_record<ParseDiagnostic>(m);
  bind_record<MemoryRegionRecord>(m).def("contains", &contains, nb::arg("address"));
  bind_record<SectionRecord>(m);
  bind_record<SymbolRecord>(m);
  bind_record<ArtifactParseResult>(m);
  bind_record<ParsedArtifactSet>(m);

  bind_record<NormalizedBuildModel>(m).def_prop_rw(
      "stack_heap_rule_hints", [](NormalizedBuildModel& model) { return model.stack_heap_hints; },
      [](NormalizedBuildModel& model, nb::object hints) { model.stack_heap_hints = hints; });

  bind_record<AttributeSet>(m).def_static(
      "from_iterable",
      [](nb::handle items) { return attribute_set_from(nb::type<AttributeSet>(), items); },
      nb::arg("iterable"));

  bind_record<MemoryRegion>(m);
  bind_record<SectionPlacement>(m);
  bind_record<SymbolEntry>(m);
  bind_record<ComponentGroup>(m);
  bind_record<Issue>(m);
  bind_record<ReportMetadata>(m);
  bind_record<ReportSummary>(m);
  bind_record<AnalysisReport>(m).def("sorted_copy", &sorted_copy);
  bind_record<BuildArtifactSet>(m);

  bind_record<RuleContext>(m);
  bind_record<RuleEvaluation>(m);

  json_handles().enum_type = nb::object(nb::module_::import_("enum").attr("Enum")).release();
  json_handles().attribute_set = nb::type<AttributeSet>();
  m.def("to_json_dict", &to_json_dict, nb::arg("record"));
}
