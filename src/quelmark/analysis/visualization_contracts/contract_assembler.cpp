// The whole payload of the interactive memory view for one run: the frame of
// thirteen keys, the feature flags and the per-core summary, and the calls of
// every other builder in their fixed order (indexes, region layouts, render
// hints, ownership, object layouts, diff, relationships, zones) wired together.
//
// Every builder is a name bound when the module loads and looked up here once
// per call, so a test or a user can replace one. Invariant: nothing is raised
// of the module's own and nothing is caught; a builder's error or a missing
// attribute reaches the caller and no partial contract is returned.

#include <map>
#include <utility>
#include <vector>

#include "quelmark_native.h"

namespace {

using namespace qn::host;  // the host operations every builder of the view uses
using qn::records::SectionPlacement;

constexpr const char* notes[] = {
    "All ranges are normalized for renderer consumption.",
    "Address values are absolute and toolchain-agnostic after normalization.",
    "Detailed attribution is included on section ranges for side-panel drilldown.",
};

struct Keys {
  nb::handle schema_version{intern("schema_version")}, address_units{intern("address_units")},
      address_format{intern("address_format")}, features{intern("features")},
      regions{intern("regions")}, cores{intern("cores")}, object_layouts{intern("object_layouts")},
      zone_contracts{intern("zone_contracts")}, ownership{intern("ownership")},
      diff{intern("diff")}, relationships{intern("relationships")},
      policy_issue_index{intern("policy_issue_index")}, notes{intern("notes")},
      sankey_enabled{intern("sankey_enabled")},
      relationship_graph_enabled{intern("relationship_graph_enabled")},
      render_hints{intern("render_hints")}, size_bytes{intern("size_bytes")}, id{intern("id")},
      total_bytes{intern("total_bytes")}, regions_touched{intern("regions_touched")},
      empty{intern("")};
};

struct Handles {
  qn::host::BoundNames bound;  // the builders and records bound from other modules
  Keys k;
  nb::handle mapping_abc, zero;
};

constexpr auto& handles = qn::host::module_handles<Handles>;

void load_handles(nb::module_& m) {
  Handles& h = qn::host::load_module_handles<Handles>(m);
  h.mapping_abc = qn::host::import_attr("collections.abc", "Mapping");
  h.zero = nb::int_(0).release();
}

nb::object section_field(nb::handle sec, nb::object SectionPlacement::* member, const char* name) {
  return qn::records::field(sec, qn::records::native<SectionPlacement>(sec), member, name);
}

/// `(value or "").strip()`, the form of optional names in the view.
nb::object trimmed(nb::handle value) {
  return qn::views::stripped_or_empty(value);
}

nb::dict normalize_feature_flags(nb::handle features) {
  const Handles& h = handles();
  const Keys& k = h.k;
  nb::dict out;
  const int is_mapping = PyObject_IsInstance(features.ptr(), h.mapping_abc.ptr());
  if (is_mapping < 0) throw nb::python_error();
  for (nb::handle key : {k.sankey_enabled, k.relationship_graph_enabled}) {
    const bool on = is_mapping && get(features, key).ptr() == Py_True;
    set_item(out, key, nb::bool_(on));
  }
  return out;
}

/// What the sections of one core add up to.
struct CoreAccum {
  nb::object total_bytes = nb::int_(0);
  nb::object regions = steal_checked(PySet_New(nullptr));
};

nb::list build_cores_summary(nb::handle model) {
  const Handles& h = handles();
  const Keys& k = h.k;
  nb::dict index;  // core id -> position
  std::vector<std::pair<nb::object, CoreAccum>> cores;
  for (nb::handle sec : model.attr("sections")) {
    nb::object core = trimmed(section_field(sec, &SectionPlacement::core_id, "core_id"));
    if (!is_true(core)) continue;
    nb::object pos = get(index, core, Py_None);
    if (pos.is_none()) {
      pos = nb::int_(cores.size());
      set_item(index, core, pos);
      cores.emplace_back(core, CoreAccum{});
    }
    CoreAccum& acc = cores[PyLong_AsSize_t(pos.ptr())].second;
    nb::object size = section_field(sec, &SectionPlacement::size, "size");
    // max(size, 0): the size itself unless 0 is larger.
    nb::handle counted = compare(h.zero, size, Py_GT) ? h.zero : size;
    acc.total_bytes = steal_checked(PyNumber_Add(acc.total_bytes.ptr(), counted.ptr()));
    nb::object region =
        trimmed(section_field(sec, &SectionPlacement::execution_region, "execution_region"));
    if (is_true(region) && PySet_Add(acc.regions.ptr(), region.ptr()) != 0) {
      throw nb::python_error();
    }
  }
  nb::list out;
  if (cores.size() < 2) return out;
  nb::list ids;
  for (const auto& [core, acc] : cores) ids.append(core);
  for (nb::handle core : qn::host::sorted_list(ids)) {
    const CoreAccum& acc = cores[PyLong_AsSize_t(get(index, core).ptr())].second;
    nb::dict row;
    set_item(row, k.id, core);
    set_item(row, k.total_bytes, acc.total_bytes);
    set_item(row, k.regions_touched, qn::host::sorted_list(acc.regions));
    out.append(row);
  }
  return out;
}

/// The look-up maps by section name: the section itself, and its region trimmed.
std::pair<nb::dict, nb::dict> section_maps(nb::handle sections) {
  nb::dict section_map, section_to_region;
  for (nb::handle sec : sections)
    set_item(section_map, section_field(sec, &SectionPlacement::name, "name"), sec);
  for (nb::handle sec : sections) {
    nb::object name = section_field(sec, &SectionPlacement::name, "name");
    if (!is_true(qn::text::strip(name))) continue;
    set_item(section_to_region, name,
             trimmed(section_field(sec, &SectionPlacement::execution_region, "execution_region")));
  }
  return {section_map, section_to_region};
}

/// The memory regions ordered by (start, end, name), stably.
nb::list ordered_regions(nb::handle regions) {
  nb::list items = qn::host::list_of(regions);
  std::vector<nb::object> owned;
  for (nb::handle region : items) {
    owned.push_back(region.attr("start_address"));
    owned.push_back(region.attr("end_address"));
    owned.push_back(region.attr("name"));
  }
  std::vector<nb::handle> keys(owned.begin(), owned.end());
  return qn::order::reorder(items, qn::order::stable_order_rows(keys, 3));
}

/// The sections whose execution region is exactly `name` (None counting as "").
nb::list sections_of(nb::handle sections, nb::handle name) {
  nb::list out;
  for (nb::handle sec : sections) {
    nb::object region = section_field(sec, &SectionPlacement::execution_region, "execution_region");
    if (!is_true(region)) region = nb::borrow(handles().k.empty);
    if (compare(region, name, Py_EQ)) out.append(sec);
  }
  return out;
}

/// Calls `fn` with the keyword arguments `kwargs` (name, value), in their order.
nb::object call_kw(nb::handle fn,
                   std::initializer_list<std::pair<const char*, nb::handle>> kwargs) {
  nb::dict kw;
  for (const auto& [name, value] : kwargs) set_item(kw, intern(name), value);
  return steal_checked(PyObject_Call(fn.ptr(), nb::tuple().ptr(), kw.ptr()));
}

nb::list region_layouts(nb::handle model, nb::handle usage_calc, nb::handle padding,
                        nb::handle section_symbols, nb::handle issues_by_entity,
                        nb::handle baseline_deltas) {
  const Handles& h = handles();
  nb::object build = h.bound("_build_region_layout");
  nb::object sections = model.attr("sections");
  nb::object hints = model.attr("stack_heap_rule_hints");
  nb::object by_region = padding.attr("by_region");
  nb::list layouts;
  for (nb::handle region : ordered_regions(model.attr("memory_regions"))) {
    nb::object name = region.attr("name");
    nb::object usage = get(usage_calc, name);
    nb::list members = sections_of(sections, name);
    nb::object padding_bytes = get(by_region, name, h.zero);
    layouts.append(call_kw(build, {{"region", region},
                                   {"sections", members},
                                   {"section_symbols", section_symbols},
                                   {"issues_by_entity", issues_by_entity},
                                   {"section_baseline_deltas", baseline_deltas},
                                   {"stack_heap_rule_hints", hints},
                                   {"usage", usage},
                                   {"padding_bytes", padding_bytes}}));
  }
  return layouts;
}

void add_render_hints(nb::handle layouts) {
  const Handles& h = handles();
  nb::object total = nb::int_(0);
  for (nb::handle layout : layouts) {
    nb::object size = to_int(get(layout, h.k.size_bytes, h.zero));
    if (compare(size, h.zero, Py_GT)) total = steal_checked(PyNumber_Add(total.ptr(), size.ptr()));
  }
  nb::object count = nb::int_(PyList_GET_SIZE(layouts.ptr()));
  nb::object build = h.bound("_build_region_render_hints");
  for (nb::handle layout : layouts) {
    set_item(
        layout, h.k.render_hints,
        call_kw(build,
                {{"region", layout}, {"total_region_bytes", total}, {"regions_count", count}}));
  }
}

/// Holds the host's cyclic garbage collection off for its lifetime, and turns it
/// back on only when it was on. The contract makes hundreds of thousands of
/// mappings and lists, none of them garbage; each batch of them would start a
/// collection that walks the whole build, so collection waits until the
/// contract is complete.
class CollectionPause {
 public:
  CollectionPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~CollectionPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectionPause(const CollectionPause&) = delete;
  CollectionPause& operator=(const CollectionPause&) = delete;

 private:
  bool was_enabled_;
};

nb::dict build_visualization_contract(nb::handle model, nb::handle region_usage_calc,
                                      nb::handle padding_waste, nb::handle components,
                                      nb::handle issues, nb::handle regressions,
                                      nb::handle features, nb::handle memory_zones) {
  const CollectionPause pause;
  const Handles& h = handles();
  const Keys& k = h.k;
  const qn::host::BoundNames& bound = h.bound;
  nb::dict flags = normalize_feature_flags(features);
  nb::object symbols = model.attr("symbols");
  nb::object section_symbols = bound("_symbols_by_section")(symbols);
  auto [section_map, section_to_region] = section_maps(model.attr("sections"));
  nb::object issues_by_entity = bound("_issues_by_entity")(issues);
  nb::object baseline_deltas = bound("_section_baseline_deltas")(regressions);
  nb::list layouts = region_layouts(model, region_usage_calc, padding_waste, section_symbols,
                                    issues_by_entity, baseline_deltas);
  add_render_hints(layouts);
  nb::object ownership =
      call_kw(bound("_build_ownership_views"), {{"symbols", symbols},
                                                {"section_map", section_map},
                                                {"section_to_region", section_to_region},
                                                {"components", components}});
  nb::object object_layouts =
      call_kw(bound("_build_object_layouts"),
              {{"symbols", symbols},
               {"section_map", section_map},
               {"section_to_region", section_to_region},
               {"components", components},
               {"stack_heap_rule_hints", model.attr("stack_heap_rule_hints")}});
  nb::object diff = bound("_build_diff_view")(regressions);
  nb::object relationships =
      call_kw(bound("_build_relationship_views"), {{"model", model},
                                                   {"section_map", section_map},
                                                   {"section_to_region", section_to_region},
                                                   {"components", components},
                                                   {"feature_flags", flags}});
  nb::object zones =
      memory_zones.is_none() ? bound("MemoryZonesConfig")() : nb::borrow(memory_zones);
  nb::dict zone_payload;
  set_item(zone_payload, k.regions, layouts);
  set_item(zone_payload, k.object_layouts, object_layouts);
  call_kw(bound("decorate_ranges_with_zone_tags"), {{"payload", zone_payload}, {"zones", zones}});
  nb::object zone_contracts =
      call_kw(bound("build_zone_contracts"), {{"payload", zone_payload}, {"zones", zones}});
  nb::dict out;
  set_item(out, k.schema_version, bound("VISUALIZATION_SCHEMA_VERSION"));
  set_item(out, k.address_units, nb::str("bytes"));
  set_item(out, k.address_format, nb::str("hex"));
  set_item(out, k.features, flags);
  set_item(out, k.regions, layouts);
  set_item(out, k.cores, build_cores_summary(model));
  set_item(out, k.object_layouts, object_layouts);
  set_item(out, k.zone_contracts, zone_contracts);
  set_item(out, k.ownership, ownership);
  set_item(out, k.diff, diff);
  set_item(out, k.relationships, relationships);
  set_item(out, k.policy_issue_index, bound("_policy_issue_index")(issues));
  nb::list note_list;
  for (const char* note : notes) note_list.append(note);
  set_item(out, k.notes, note_list);
  return out;
}

}  // namespace

NB_MODULE(contract_assembler, m) {
  m.doc() = "The whole payload of the interactive memory view, assembled from its builders.";
  load_handles(m);
  qn::host::bind_names(m, "quelmark.analysis.visualization_contracts.layout_contract",
                       {"_build_region_layout", "_build_region_render_hints", "_issues_by_entity",
                        "_policy_issue_index", "_section_baseline_deltas", "_symbols_by_section"});
  qn::host::bind_names(m, "quelmark.analysis.visualization_contracts.ownership_contract",
                       {"_build_diff_view", "_build_ownership_views"});
  qn::host::bind_names(m, "quelmark.analysis.visualization_contracts.relationship_contract",
                       {"_build_relationship_views"});
  qn::host::bind_names(m, "quelmark.analysis.visualization_contracts.zone_contract",
                       {"build_zone_contracts", "decorate_ranges_with_zone_tags"});
  qn::host::bind_names(m, qn::views::limits_module, {"VISUALIZATION_SCHEMA_VERSION"});
  qn::host::bind_names(m, "quelmark.analysis.visualization_contracts._object_layout",
                       {"_build_object_layouts"});
  qn::host::bind_names(m, "quelmark.config.schema", {"MemoryZonesConfig"});
  qn::host::bind_names(m, "quelmark.analysis.padding_waste", {"PaddingWasteResult"});
  qn::host::bind_names(m, "quelmark.domain", {"ComponentGroup", "Issue"});
  qn::host::bind_names(m, "quelmark.toolchains.base", {"NormalizedBuildModel"});
  qn::host::bind_names(m, "quelmark.analysis.region_usage_calc", {"RegionUsageCalcResult"});

  m.def("build_visualization_contract", &build_visualization_contract, nb::arg("model").none(),
        nb::kw_only(), nb::arg("region_usage_calc").none(), nb::arg("padding_waste").none(),
        nb::arg("components").none(), nb::arg("issues").none(), nb::arg("regressions").none(),
        nb::arg("features").none() = nb::none(), nb::arg("memory_zones").none() = nb::none());
  m.def("_build_cores_summary", &build_cores_summary, nb::arg("model").none());
  m.def("_normalize_feature_flags", &normalize_feature_flags, nb::arg("features").none());
}
