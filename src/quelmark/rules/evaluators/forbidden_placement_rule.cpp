// The forbidden component placement rule: the user names, per component, the
// memory regions its code and data must not occupy; every (component, region)
// pair where symbols of the component sit in a section placed in one of those
// regions becomes one error, with up to five of the symbol names as examples.
//
// A symbol's component comes from the report's component groups (the last
// group listing a name wins), its region from the execution region of its
// section in the model (the last section of a name wins). The per-symbol walk
// runs natively over the model's records with host dict look-ups, so names
// match exactly as host keys do. Pairs are reported in code-point order of
// (component, region). Ids of one evaluation are not compared with one
// another: two components whose names share an id-safe form give one id twice,
// which the policy engine de-duplicates. Nothing is raised of the module's own.

#include <vector>

#include "quelmark_native.h"

namespace {

using qn::host::steal_checked;

constexpr const char* rule_id = "forbidden_component_placement";
constexpr const char* rule_description =
    "Flags symbols belonging to restricted components in forbidden regions.";
constexpr const char* issue_title = "Component placed in forbidden region";
constexpr const char* issue_hint =
    "Update section placement rules or policy restrictions intentionally.";
constexpr Py_ssize_t sample_count = 5;

struct Handles : qn::rules::RuleHandles {};

constexpr auto& handles = qn::host::module_handles<Handles>;

// ---- the id-safe form of a name ----

/// Letters, digits and other numeric characters of any script stay, as do
/// ".", "_" and "-"; every other character becomes "_".
bool is_token_char(Py_UCS4 c) {
  return c == '.' || c == '_' || c == '-' || Py_UNICODE_ISALNUM(c);
}

nb::object to_token(nb::handle value) {
  if (!PyUnicode_Check(value.ptr())) {
    PyErr_Format(PyExc_TypeError, "_token() expects a str, not %.200s",
                 Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
  }
  return qn::text::visit(value, [](auto chars) -> nb::object {
    std::vector<Py_UCS4> out;
    out.reserve(chars.size());
    for (auto c : chars) out.push_back(is_token_char(c) ? Py_UCS4(c) : Py_UCS4('_'));
    return steal_checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                                   static_cast<Py_ssize_t>(out.size())));
  });
}

// ---- the working tables ----

nb::object dict_get(const nb::dict& table, nb::handle key) {
  PyObject* found = PyDict_GetItemWithError(table.ptr(), key.ptr());
  if (!found && PyErr_Occurred()) throw nb::python_error();
  return found ? nb::borrow(found) : nb::none();
}

void dict_set(nb::dict& table, nb::handle key, nb::handle value) {
  if (PyDict_SetItem(table.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
}

/// Component name -> set of its forbidden region names.
nb::dict restricted_regions(nb::handle policy) {
  nb::dict restricted;
  for (nb::handle item : steal_checked(PyMapping_Items(policy.ptr()))) {
    auto [component, regions] = qn::host::unpack_pair(item);
    dict_set(restricted, component, steal_checked(PySet_New(regions.ptr())));
  }
  return restricted;
}

/// Symbol name -> component name; a name listed by several groups maps to the last.
nb::dict component_by_symbol(nb::handle components) {
  nb::dict table;
  for (nb::handle group : components) {
    const auto* native = rec::native<rec::ComponentGroup>(group);
    nb::object name = rec::field(group, native, &rec::ComponentGroup::name, "name");
    for (nb::handle sym : rec::field(group, native, &rec::ComponentGroup::symbols, "symbols")) {
      dict_set(table, sym, name);
    }
  }
  return table;
}

/// Section name -> execution region, for sections with a non-empty one; the
/// last section of a name wins.
nb::dict region_by_section(nb::handle sections) {
  nb::dict table;
  for (nb::handle sec : sections) {
    const auto* native = rec::native<rec::SectionPlacement>(sec);
    nb::object region =
        rec::field(sec, native, &rec::SectionPlacement::execution_region, "execution_region");
    if (!qn::host::is_true(region)) continue;
    dict_set(table, rec::field(sec, native, &rec::SectionPlacement::name, "name"), region);
  }
  return table;
}

/// (component, region) -> names of the symbols found there, in model order.
nb::dict fill_buckets(nb::handle symbols, const nb::dict& restricted, const nb::dict& components,
                      const nb::dict& regions) {
  nb::dict buckets;
  nb::str no_section("");
  for (nb::handle sym : symbols) {
    const auto* native = rec::native<rec::SymbolEntry>(sym);
    nb::object name = rec::field(sym, native, &rec::SymbolEntry::name, "name");
    nb::object component = dict_get(components, name);
    if (component.is_none()) continue;
    nb::object forbidden = dict_get(restricted, component);
    if (forbidden.is_none() || PySet_GET_SIZE(forbidden.ptr()) == 0) continue;
    nb::object section = rec::field(sym, native, &rec::SymbolEntry::section_name, "section_name");
    nb::object region = dict_get(regions, section.is_none() ? nb::handle(no_section) : section);
    if (region.is_none() || !qn::host::is_in(forbidden, region)) continue;
    nb::tuple pair = nb::make_tuple(component, region);
    nb::object bucket = dict_get(buckets, pair);
    if (bucket.is_none()) {
      bucket = nb::list();
      dict_set(buckets, pair, bucket);
    }
    if (PyList_Append(bucket.ptr(), name.ptr()) != 0) throw nb::python_error();
  }
  return buckets;
}

// ---- the issues ----

nb::object make_issue(nb::handle id, nb::handle component, nb::handle region, nb::handle names) {
  nb::list distinct = qn::host::sorted_list(steal_checked(PySet_New(names.ptr())));
  const Py_ssize_t total = PyList_GET_SIZE(distinct.ptr());
  nb::object samples = steal_checked(PyList_GetSlice(distinct.ptr(), 0, sample_count));
  nb::object joined = steal_checked(PyUnicode_Join(nb::str(", ").ptr(), samples.ptr()));
  nb::object text = steal_checked(PyUnicode_FromFormat(
      "Component %U has symbols mapped to forbidden region %U. Examples: %U%s", component.ptr(),
      region.ptr(), joined.ptr(), total > sample_count ? ", ..." : ""));
  nb::list entities;
  entities.append(component);
  entities.append(region);
  for (nb::handle sample : samples) entities.append(sample);
  const Handles& h = handles();
  return rec::make(rec::Issue{nb::borrow(id), nb::borrow(h.error), nb::borrow(h.policy),
                              nb::str(issue_title), std::move(text), nb::tuple(entities),
                              nb::str(issue_hint)});
}

// ---- host edge ----

struct ForbiddenComponentPlacementRule {};

nb::object evaluate(const ForbiddenComponentPlacementRule&, nb::handle context) {
  const Handles& h = handles();
  nb::object policies = qn::rules::context_config(context).attr("policies");
  nb::dict restricted = restricted_regions(policies.attr("forbidden_component_regions"));
  if (PyDict_GET_SIZE(restricted.ptr()) == 0) {
    return h.bound("RuleEvaluation")(nb::arg("rule_id") = rule_id);
  }
  using rec::NormalizedBuildModel;
  nb::object report = qn::rules::context_report(context);
  nb::object model = qn::rules::context_model(context);
  const auto* native_model = rec::native<NormalizedBuildModel>(model);
  nb::dict components =
      component_by_symbol(rec::field(report, rec::native<rec::AnalysisReport>(report),
                                     &rec::AnalysisReport::components, "components"));
  nb::dict regions = region_by_section(
      rec::field(model, native_model, &NormalizedBuildModel::sections, "sections"));
  nb::dict buckets =
      fill_buckets(rec::field(model, native_model, &NormalizedBuildModel::symbols, "symbols"),
                   restricted, components, regions);
  nb::set reported = qn::rules::reported_ids(report);
  nb::list issues;
  for (nb::handle item : qn::host::sorted_items(buckets)) {
    auto [pair, names] = qn::host::unpack_pair(item);
    nb::object component = pair[0], region = pair[1];
    nb::object id = steal_checked(PyUnicode_FromFormat(
        "%s.%U.%U", rule_id, to_token(component).ptr(), to_token(region).ptr()));
    if (qn::host::is_in(reported, id)) continue;
    issues.append(make_issue(id, component, region, names));
  }
  return qn::rules::make_evaluation(h.bound, rule_id, issues);
}

}  // namespace

NB_MODULE(forbidden_placement_rule, m) {
  m.doc() = "The forbidden component placement rule.";
  qn::rules::load_rule_handles<Handles>(m);
  qn::rules::bind_rule<ForbiddenComponentPlacementRule>(m, "ForbiddenComponentPlacementRule",
                                                        rule_id, rule_description, &evaluate);
  m.def("_token", &to_token, nb::arg("value"));
  m.attr("__all__") = nb::make_tuple("ForbiddenComponentPlacementRule");
}
