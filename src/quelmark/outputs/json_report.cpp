// The JSON report of one analysis run: the report's sorted copy becomes the
// report payload (the records through the host's to_json_dict, the run's
// inputs, a summary of the symbols, and the visualization, diff and
// diagnostics mappings), which is rendered as JSON text with sorted keys and
// written to a file.
//
// The host names this module calls (to_json_dict, ensure_parent_dir) are
// attributes of the module, read once per call, so a caller can replace one.
// Nothing is caught: an error of the report, a host callee, the encoder or the
// file write reaches the caller unchanged, and the file is written only once
// the whole text exists. Favours speed where the volume is: symbol sizes are
// read natively from the shared records, and the text comes from the support
// library's JSON writer, which leaves to the host encoder whatever it cannot
// reproduce exactly. The run's own report goes through `_stream_json_report`:
// the same text streamed to an open file, the records written from their
// native fields wherever their JSON form holds those fields unchanged, so no
// dict per record and no whole text are ever made.

#include "quelmark_native.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using qn::host::is_true;
using qn::host::steal_checked;

/// The names this module binds from others, read per call.
qn::host::BoundNames& bound() {
  static qn::host::BoundNames names;
  return names;
}

/// The records' own to_json_dict, whose forms the writer may take natively.
nb::handle& native_to_json() {
  static nb::handle handle;
  return handle;
}

nb::handle& enum_type() {
  static nb::handle handle;
  return handle;
}

// ---- the top-level conversions ----

nb::list as_list(nb::handle value) {
  if (PyList_Check(value.ptr())) return nb::borrow<nb::list>(value);
  return nb::list();
}

/// The host's text form of a key or a path: a str as it is, anything else
/// through str(), neither resolved nor otherwise changed.
nb::object text_form(nb::handle value) {
  if (PyUnicode_Check(value.ptr())) return nb::borrow(value);
  return steal_checked(PyObject_Str(value.ptr()));
}

/// A new dict of the entries of a dict, keys as text in code-point order; of
/// two keys with the same text, the value of the later entry is kept.
nb::dict as_dict(nb::handle value) {
  nb::dict out;
  if (!PyDict_Check(value.ptr())) return out;
  // A snapshot of the entries: str() of a key may run host code.
  nb::object items = steal_checked(PyDict_Items(value.ptr()));
  std::vector<std::pair<nb::object, nb::object>> entries;
  for (nb::handle item : items) entries.emplace_back(text_form(item[0]), item[1]);
  // Texts, so the comparison cannot fail and is code-point order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return PyUnicode_Compare(a.first.ptr(), b.first.ptr()) < 0;
  });
  for (const auto& [key, entry] : entries) out[key] = entry;
  return out;
}

// ---- the payload ----

/// The text form of a path field of the artifact set when it is set, else None.
nb::object artifact_path(nb::handle artifacts, const char* name) {
  if (artifacts.is_none()) return nb::none();
  nb::object path = artifacts.attr(name);
  return is_true(path) ? text_form(path) : nb::none();
}

nb::object artifact_value(nb::handle artifacts, const char* name) {
  return artifacts.is_none() ? nb::none() : nb::object(artifacts.attr(name));
}

nb::dict build_inputs(nb::handle artifacts, nb::handle baseline_json_path) {
  nb::dict inputs;
  inputs["elf_path"] = artifact_path(artifacts, "elf_path");
  inputs["map_path"] = artifact_path(artifacts, "map_path");
  inputs["linker_path"] = artifact_path(artifacts, "linker_path");
  inputs["target_name"] = artifact_value(artifacts, "target_name");
  inputs["toolchain_hint"] = artifact_value(artifacts, "toolchain_hint");
  inputs["baseline_json"] =
      is_true(baseline_json_path) ? text_form(baseline_json_path) : nb::none();
  return inputs;
}

/// Each record through to_json; with `later`, the records themselves in a new
/// list that `later` then names, to be converted as they are written.
nb::list convert_each(nb::handle to_json, nb::handle records, std::vector<PyObject*>* later) {
  if (later) {
    nb::list out = nb::steal<nb::list>(PySequence_List(records.ptr()));
    if (!out.is_valid()) throw nb::python_error();
    later->push_back(out.ptr());
    return out;
  }
  nb::list out;
  for (nb::handle record : records) out.append(to_json(record));
  return out;
}

/// The sizes added one by one to the int 0 as the host adds them: natively
/// while each size is an int the running sum can take in 64 bits, by host
/// addition from the first that is not.
nb::object sum_sizes(nb::handle symbols) {
  qn::ints::Exact sum;
  for (nb::handle sym : symbols) {
    nb::object size =
        rec::field(sym, rec::native<rec::SymbolEntry>(sym), &rec::SymbolEntry::size, "size");
    sum = qn::ints::add(sum, qn::ints::exact_from_host(size));
  }
  return qn::ints::to_host(sum);
}

nb::dict build_symbols_summary(nb::handle copy, nb::handle to_json, std::vector<PyObject*>* later) {
  nb::object symbols = copy.attr("symbols");
  nb::dict summary;
  summary["total_symbols"] = nb::int_(nb::len(symbols));
  summary["total_symbol_bytes"] = sum_sizes(symbols);
  nb::object trends = copy.attr("trends");
  summary["top_symbols_by_size"] = as_list(trends.attr("get")("top_symbols_by_size"));
  summary["top_objects_by_size"] = as_list(trends.attr("get")("top_objects_by_size"));
  summary["symbols"] = convert_each(to_json, symbols, later);
  return summary;
}

/// The report payload; with `later`, its record lists hold the records, to be
/// converted as they are written (see convert_each).
nb::dict build_payload(nb::handle report, nb::handle artifacts, nb::handle baseline_json_path,
                       nb::handle to_json, std::vector<PyObject*>* later) {
  nb::object copy = report.attr("sorted_copy")();
  nb::object metadata = to_json(copy.attr("metadata"));
  nb::object summary = to_json(copy.attr("summary"));
  nb::dict inputs = build_inputs(artifacts, baseline_json_path);
  nb::list regions = convert_each(to_json, copy.attr("regions"), later);
  nb::list sections = convert_each(to_json, copy.attr("sections"), later);
  nb::dict symbols_summary = build_symbols_summary(copy, to_json, later);
  nb::list components = convert_each(to_json, copy.attr("components"), later);
  nb::list issues = convert_each(to_json, copy.attr("issues"), later);
  nb::dict visualization = as_dict(copy.attr("trends").attr("get")("visualization"));
  nb::dict diff = as_dict(copy.attr("regressions"));
  nb::dict diagnostics = as_dict(copy.attr("diagnostics"));

  nb::dict payload;
  payload["metadata"] = metadata;
  payload["inputs"] = inputs;
  payload["summary"] = summary;
  payload["regions"] = regions;
  payload["sections"] = sections;
  payload["symbols_summary"] = symbols_summary;
  payload["components"] = components;
  payload["issues"] = issues;
  payload["visualization"] = visualization;
  payload["diff"] = diff;
  payload["diagnostics"] = diagnostics;
  return payload;
}

nb::dict build_json_payload(nb::handle report, nb::handle artifacts,
                            nb::handle baseline_json_path) {
  return build_payload(report, artifacts, baseline_json_path, bound()("to_json_dict"), nullptr);
}

// ---- records written from their fields ----

/// A record's fields in code-point order of their names, each name quoted for
/// the writer.
template <class T>
struct SortedFields {
  std::vector<std::string> keys;
  std::vector<nb::object T::*> members;
};

template <class T>
const SortedFields<T>& sorted_fields() {
  static_assert(rec::field_count<T> <= std::tuple_size_v<decltype(qn::json::RecordForm::values)>);
  static const SortedFields<T> fields = [] {
    std::vector<const rec::Field<T>*> order;
    for (const auto& f : rec::Traits<T>::fields) order.push_back(&f);
    // Field names are ASCII, so byte order is code-point order.
    std::sort(order.begin(), order.end(),
              [](const auto* a, const auto* b) { return std::strcmp(a->name, b->name) < 0; });
    SortedFields<T> out;
    for (const auto* f : order) {
      out.keys.push_back('"' + std::string(f->name) + "\": ");
      out.members.push_back(f->member);
    }
    return out;
  }();
  return fields;
}

/// What the records' to_json_dict makes of a field value, when that is the
/// value itself or an enumeration member's value; null for anything else.
class FieldForms {
 public:
  PyObject* form(PyObject* value) {
    if (is_scalar(value)) return value;
    auto it = members_.find(value);
    if (it == members_.end()) {
      nb::object form;
      const int is_enum = PyObject_IsInstance(value, enum_type().ptr());
      if (is_enum < 0) throw nb::python_error();
      if (is_enum) form = nb::handle(value).attr("value");
      // Kept for the whole write: an enumeration member's value, or null.
      it = members_.emplace(value, form.is_valid() && is_scalar(form.ptr()) ? form : nb::object())
               .first;
      held_.push_back(nb::borrow(value));
    }
    return it->second.ptr();
  }

 private:
  static bool is_scalar(PyObject* value) {
    return value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) ||
           PyFloat_CheckExact(value) || PyUnicode_CheckExact(value);
  }
  std::unordered_map<PyObject*, nb::object> members_;  // objects seen, and their forms
  std::vector<nb::object> held_;                       // those objects, kept alive
};

/// The form of a native record of exactly type T whose fields the records'
/// to_json_dict would place as they are; false for anything else.
template <class T>
bool fill_native(PyObject* item, FieldForms& forms, qn::json::RecordForm& form) {
  if (Py_TYPE(item) != rec::bound_type<T>() || !nb::inst_ready(item)) return false;
  const T& record = *nb::inst_ptr<T>(item);
  const auto& fields = sorted_fields<T>();
  for (size_t i = 0; i < fields.members.size(); ++i) {
    PyObject* value = forms.form((record.*fields.members[i]).ptr());
    if (!value) return false;
    form.values[i] = value;
  }
  form.keys = &fields.keys;
  form.count = fields.members.size();
  return true;
}

/// Streams the text of the report payload to `file`, an open binary file:
/// the same text write_json_report writes. A file that cannot seek (a pipe, a
/// device) gets it only once the whole text exists.
void stream_json_report(nb::handle file, nb::handle report, nb::handle artifacts,
                        nb::handle baseline_json_path, nb::handle indent) {
  nb::object to_json = bound()("to_json_dict");
  qn::json::RecordLists lists;
  nb::dict payload = build_payload(report, artifacts, baseline_json_path, to_json, &lists.lists);
  const bool native = to_json.is(native_to_json());
  FieldForms forms;
  lists.form_of = [&](PyObject* item, qn::json::RecordForm& form) {
    if (native && (fill_native<rec::SymbolEntry>(item, forms, form) ||
                   fill_native<rec::SectionPlacement>(item, forms, form) ||
                   fill_native<rec::MemoryRegion>(item, forms, form))) {
      return;
    }
    form.dict = to_json(nb::handle(item));
  };
  nb::object write = file.attr("write");
  // A pipe or a device cannot start over: its text is made whole first, in
  // chunks, and written once it is.
  const bool seekable = nb::cast<bool>(file.attr("seekable")());
  if (seekable && qn::json::dump_sorted(payload, indent, write, lists)) return;
  if (!seekable) {
    nb::list chunks;
    if (qn::json::dump_sorted(payload, indent, chunks.attr("append"), lists)) {
      for (nb::handle chunk : chunks) write(chunk);
      return;
    }
  }
  if (seekable) {
    // Something only the host encoder writes exactly: start over its way.
    file.attr("seek")(0);
    file.attr("truncate")();
  }
  for (PyObject* list : lists.lists) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      nb::object form = to_json(nb::handle(PyList_GET_ITEM(list, i)));
      if (PyList_SetItem(list, i, form.release().ptr()) != 0) throw nb::python_error();
    }
  }
  nb::object text = qn::json::dumps_sorted(payload, indent);
  write(text.attr("encode")("utf-8"));
}

// ---- text and file ----

nb::object render_json_report(nb::handle report, nb::handle artifacts,
                              nb::handle baseline_json_path, nb::handle indent) {
  return qn::json::dumps_sorted(build_json_payload(report, artifacts, baseline_json_path), indent);
}

/// Builds the payload, makes the directory, encodes, and only then writes the
/// file, so a failing build touches nothing and a failing encode no file.
nb::dict write_json_report(nb::handle path, nb::handle report, nb::handle artifacts,
                           nb::handle baseline_json_path, nb::handle indent) {
  nb::dict payload = build_json_payload(report, artifacts, baseline_json_path);
  bound()("ensure_parent_dir")(path);
  nb::object text = qn::json::dumps_sorted(payload, indent);
  path.attr("write_text")(text, nb::arg("encoding") = "utf-8");
  return payload;
}

}  // namespace

NB_MODULE(json_report, m) {
  m.doc() = "The JSON report: the payload of an analysis report, its JSON text and its file.";
  bound() = qn::host::BoundNames(m);
  native_to_json() = qn::host::import_attr("quelmark._records", "to_json_dict");
  enum_type() = qn::host::import_attr("enum", "Enum");
  qn::host::bind_names(m, "quelmark.domain.serialization", {"to_json_dict"});
  qn::host::bind_names(m, "quelmark.outputs.pathing", {"ensure_parent_dir"});

  m.def("build_json_payload", &build_json_payload,
        nb::sig("def build_json_payload(report: object, *, artifacts: object | None = None, "
                "baseline_json_path: object | None = None) -> dict[str, object]"),
        nb::arg("report").none(), nb::kw_only(), nb::arg("artifacts").none() = nb::none(),
        nb::arg("baseline_json_path").none() = nb::none(),
        "The report payload of `report`, built from its sorted copy.");
  m.def("render_json_report", &render_json_report,
        nb::sig("def render_json_report(report: object, *, artifacts: object | None = None, "
                "baseline_json_path: object | None = None, indent: object = 2) -> str"),
        nb::arg("report").none(), nb::kw_only(), nb::arg("artifacts").none() = nb::none(),
        nb::arg("baseline_json_path").none() = nb::none(), nb::arg("indent").none() = 2,
        "The report payload as JSON text: sorted keys, `indent` spaces per level, ASCII.");
  m.def("write_json_report", &write_json_report,
        nb::sig("def write_json_report(path: object, report: object, *, "
                "artifacts: object | None = None, baseline_json_path: object | None = None, "
                "indent: object = 2) -> dict[str, object]"),
        nb::arg("path").none(), nb::arg("report").none(), nb::kw_only(),
        nb::arg("artifacts").none() = nb::none(), nb::arg("baseline_json_path").none() = nb::none(),
        nb::arg("indent").none() = 2,
        "Writes the JSON text of the report payload to `path`; returns the payload.");
  m.def("_stream_json_report", &stream_json_report,
        nb::sig("def _stream_json_report(file: object, report: object, *, "
                "artifacts: object | None = None, baseline_json_path: object | None = None, "
                "indent: object = 2) -> None"),
        nb::arg("file"), nb::arg("report").none(), nb::kw_only(),
        nb::arg("artifacts").none() = nb::none(), nb::arg("baseline_json_path").none() = nb::none(),
        nb::arg("indent").none() = 2,
        "Writes the JSON text of the report payload to the open binary `file`, streamed.");
  m.def("_as_dict", &as_dict, nb::sig("def _as_dict(value: object) -> dict[str, object]"),
        nb::arg("value").none(), "A dict as a new dict with text keys in order; else {}.");
  m.def("_as_list", &as_list, nb::sig("def _as_list(value: object) -> list[object]"),
        nb::arg("value").none(), "A list as it is; anything else a new [].");
  m.attr("__all__") =
      nb::make_tuple("build_json_payload", "render_json_report", "write_json_report");
}
