// Memory zones in the memory view: every range of the region layouts and the
// object layouts is tagged, in place, with the configured zones it overlaps,
// and each zone gets a layout of the ordinary section ranges that overlap it
// (shallow copies taken after the tagging), their total size and regions.
//
// Payload parts of the wrong type are skipped as the view allows: only true
// lists and dicts are walked. A range whose bounds do not read as integers
// overlaps no zone. Zones answer overlaps themselves (their `overlaps` is
// called as the host would). Invariant: nothing else is caught; a payload
// without `get`, an error of `overlaps`, a zone range that is no pair and a
// size that is no integer reach the caller unchanged.

#include <optional>
#include <utility>
#include <vector>

#include "quelmark_native.h"

namespace {

using namespace qn::host;  // the host operations every builder of the view uses

struct Keys {
  nb::handle regions{intern("regions")}, object_layouts{intern("object_layouts")},
      ranges{intern("ranges")}, zone_tags{intern("zone_tags")},
      start_address{intern("start_address")}, end_address{intern("end_address")},
      kind{intern("kind")}, section_name{intern("section_name")}, size_bytes{intern("size_bytes")},
      region_name{intern("region_name")}, name{intern("name")}, description{intern("description")},
      declared_ranges{intern("declared_ranges")}, total_bytes{intern("total_bytes")},
      ranges_count{intern("ranges_count")}, regions_used{intern("regions_used")},
      section{intern("section")}, overlaps{intern("overlaps")}, empty{intern("")};
};

struct Handles {
  qn::host::BoundNames bound;
  Keys k;
  nb::handle zero;
};

constexpr auto& handles = qn::host::module_handles<Handles>;

void load_handles(nb::module_& m) {
  Handles& h = qn::host::load_module_handles<Handles>(m);
  h.zero = nb::int_(0).release();
}

/// The zones of one call: `list(zones.zones)` when `zones` is true, else none.
std::vector<nb::object> zone_list(nb::handle zones) {
  std::vector<nb::object> out;
  if (!is_true(zones)) return out;
  for (nb::handle zone : zones.attr("zones")) out.push_back(nb::borrow(zone));
  return out;
}

/// `value` of a dict entry, or nullopt when the key is absent.
std::optional<nb::object> entry(nb::handle dict, nb::handle key) {
  PyObject* found = PyDict_GetItemWithError(dict.ptr(), key.ptr());
  if (found) return nb::borrow(found);
  if (PyErr_Occurred()) throw nb::python_error();
  return std::nullopt;
}

/// `int(value)`, or nullopt when the host rejects the value's type or text.
std::optional<nb::object> int_or_none(nb::handle value) {
  if (PyLong_CheckExact(value.ptr())) return nb::borrow(value);
  PyObject* result = PyNumber_Long(value.ptr());
  if (result) return nb::steal(result);
  if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
    PyErr_Clear();
    return std::nullopt;
  }
  throw nb::python_error();
}

/// A range's bounds: start (0 when absent) and end (start when absent).
std::optional<std::pair<nb::object, nb::object>> bounds(nb::handle range) {
  const Handles& h = handles();
  std::optional<nb::object> start_value = entry(range, h.k.start_address);
  std::optional<nb::object> start = start_value ? int_or_none(*start_value) : nb::borrow(h.zero);
  std::optional<nb::object> end_value = entry(range, h.k.end_address);
  std::optional<nb::object> end = end_value ? int_or_none(*end_value) : start;
  if (!start || !end) return std::nullopt;
  return std::pair{std::move(*start), std::move(*end)};
}

bool overlaps(nb::handle zone, nb::handle start, nb::handle end) {
  PyObject* args[3] = {zone.ptr(), start.ptr(), end.ptr()};
  return is_true(steal_checked(PyObject_VectorcallMethod(
      handles().k.overlaps.ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
}

nb::list tags_for(nb::handle range, const std::vector<nb::object>& zones) {
  nb::list tags;
  if (zones.empty()) return tags;
  auto b = bounds(range);
  if (!b) return tags;
  for (const nb::object& zone : zones) {
    if (overlaps(zone, b->first, b->second)) tags.append(zone.attr("name"));
  }
  return tags;
}

/// `payload.get(key) or []`, when that is a list; nullopt otherwise.
std::optional<nb::object> list_entry(nb::handle mapping, nb::handle key) {
  nb::object value = get(mapping, key);
  if (!is_true(value)) return nb::list();
  if (!PyList_Check(value.ptr())) return std::nullopt;
  return value;
}

void tag_layouts(nb::handle payload, nb::handle key, const std::vector<nb::object>& zones) {
  const Keys& k = handles().k;
  std::optional<nb::object> layouts = list_entry(payload, key);
  if (!layouts) return;
  for (nb::handle layout : *layouts) {
    if (!PyDict_Check(layout.ptr())) continue;
    std::optional<nb::object> ranges = list_entry(layout, k.ranges);
    if (!ranges) continue;
    for (nb::handle range : *ranges) {
      if (PyDict_Check(range.ptr())) set_item(range, k.zone_tags, tags_for(range, zones));
    }
  }
}

void decorate_ranges_with_zone_tags(nb::handle payload, nb::handle zones) {
  const std::vector<nb::object> list = zone_list(zones);
  tag_layouts(payload, handles().k.regions, list);
  tag_layouts(payload, handles().k.object_layouts, list);
}

nb::list collect_ranges_from_regions(nb::handle payload) {
  const Keys& k = handles().k;
  nb::list out;
  std::optional<nb::object> layouts = list_entry(payload, k.regions);
  if (!layouts) return out;
  for (nb::handle layout : *layouts) {
    if (!PyDict_Check(layout.ptr())) continue;
    nb::object name = get(layout, k.name);
    nb::object region_name = is_true(name) ? to_str(name) : nb::none();
    std::optional<nb::object> ranges = list_entry(layout, k.ranges);
    if (!ranges) continue;
    for (nb::handle range : *ranges) {
      if (!PyDict_Check(range.ptr())) continue;
      nb::object kind = to_str(get(range, k.kind, k.empty));
      if (!qn::host::compare(kind, k.section, Py_EQ)) continue;
      nb::object copy = steal_checked(PyDict_Copy(range.ptr()));
      set_item(copy, k.region_name, region_name);
      out.append(copy);
    }
  }
  return out;
}

/// Sorts the zone's ranges in place by (int start, text of the section name).
void sort_zone_ranges(nb::handle ranges) {
  const Keys& k = handles().k;
  std::vector<nb::object> owned;
  for (nb::handle range : ranges) {
    owned.push_back(to_int(get(range, k.start_address, handles().zero)));
    owned.push_back(to_str(get(range, k.section_name, k.empty)));
  }
  std::vector<nb::handle> keys(owned.begin(), owned.end());
  nb::list ordered = qn::order::reorder(ranges, qn::order::stable_order_rows(keys, 2));
  if (PyList_SetSlice(ranges.ptr(), 0, PY_SSIZE_T_MAX, ordered.ptr()) != 0) {
    throw nb::python_error();
  }
}

nb::dict zone_layout(nb::handle zone, nb::handle ranges) {
  const Keys& k = handles().k;
  nb::object used = steal_checked(PySet_New(nullptr));
  nb::object total = nb::int_(0);
  for (nb::handle range : ranges) {
    nb::object region = get(range, k.region_name);
    if (is_true(region) && PySet_Add(used.ptr(), to_str(region).ptr()) != 0) {
      throw nb::python_error();
    }
  }
  for (nb::handle range : ranges) {
    nb::object size = to_int(get(range, k.size_bytes, handles().zero));
    total = steal_checked(PyNumber_Add(total.ptr(), size.ptr()));
  }
  nb::list declared;
  for (nb::handle pair : zone.attr("ranges")) {
    auto [start, end] = qn::host::unpack_pair(pair);
    nb::dict item;
    set_item(item, k.start_address, start);
    set_item(item, k.end_address, end);
    declared.append(item);
  }
  nb::object description = zone.attr("description");
  nb::dict out;
  set_item(out, k.name, zone.attr("name"));
  set_item(out, k.description, is_true(description) ? description : nb::borrow(k.empty));
  set_item(out, k.declared_ranges, declared);
  set_item(out, k.total_bytes, total);
  set_item(out, k.ranges_count, nb::int_(PyList_GET_SIZE(ranges.ptr())));
  set_item(out, k.regions_used, qn::host::sorted_list(used));
  set_item(out, k.ranges, ranges);
  return out;
}

nb::list build_zone_contracts(nb::handle payload, nb::handle zones) {
  const std::vector<nb::object> list = zone_list(zones);
  nb::list out;
  if (list.empty()) return out;
  // Zones are matched to their ranges by name: zones of one name share one list.
  nb::dict by_name;
  for (nb::handle candidate : collect_ranges_from_regions(payload)) {
    auto b = bounds(candidate);
    if (!b) continue;
    for (const nb::object& zone : list) {
      if (!overlaps(zone, b->first, b->second)) continue;
      nb::object name = zone.attr("name");
      nb::object ranges = get(by_name, name, Py_None);
      if (ranges.is_none()) {
        ranges = nb::list();
        set_item(by_name, name, ranges);
      }
      if (PyList_Append(ranges.ptr(), candidate.ptr()) != 0) throw nb::python_error();
    }
  }
  for (const nb::object& zone : list) {
    nb::object ranges = get(by_name, zone.attr("name"), Py_None);
    if (ranges.is_none()) ranges = nb::list();
    sort_zone_ranges(ranges);
    out.append(zone_layout(zone, ranges));
  }
  return out;
}

}  // namespace

NB_MODULE(zone_contract, m) {
  m.doc() = "Memory-zone tags on the memory view's ranges, and one layout per zone.";
  load_handles(m);
  qn::host::bind_names(m, "quelmark.config.schema", {"MemoryZone", "MemoryZonesConfig"});

  m.def("build_zone_contracts", &build_zone_contracts, nb::kw_only(), nb::arg("payload").none(),
        nb::arg("zones").none());
  m.def("decorate_ranges_with_zone_tags", &decorate_ranges_with_zone_tags, nb::kw_only(),
        nb::arg("payload").none(), nb::arg("zones").none());
  m.def("_collect_ranges_from_regions", &collect_ranges_from_regions, nb::arg("payload").none());
  nb::list names;
  for (const char* name : {"MemoryZone", "build_zone_contracts", "decorate_ranges_with_zone_tags"})
    names.append(name);
  m.attr("__all__") = names;
}
