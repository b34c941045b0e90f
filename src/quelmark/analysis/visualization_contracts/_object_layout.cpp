// Object layouts of the memory view: for the objects that hold the most bytes,
// where each of their symbols lies (one range per symbol, stack and heap
// symbols marked), so the view can show an object's footprint across memory.
//
// Only symbols with an integer address and an integer size above 0 are
// placed. An object's name is the first set of the symbol's object file,
// archive, compilation unit and source file ("unknown_object" otherwise),
// stripped; its component is the first component listing it. Objects are
// ranked by (bytes, name) descending and cut to `_MAX_OBJECT_LAYOUTS`, their
// ranges ordered by (address, symbol name) and cut to
// `_MAX_OBJECT_LAYOUT_RANGES`. Ends are inclusive. Invariant: the inputs are
// only read; host errors pass through unchanged.

#include <utility>
#include <vector>

#include "quelmark_native.h"

namespace {

using namespace qn::host;  // the host operations every builder of the view uses
using qn::ints::Exact;

struct Keys {
  nb::handle id{intern("id")}, kind{intern("kind")}, label{intern("label")},
      symbol_name{intern("symbol_name")}, section_name{intern("section_name")},
      region_name{intern("region_name")}, start_address{intern("start_address")},
      end_address{intern("end_address")}, size_bytes{intern("size_bytes")}, name{intern("name")},
      component_name{intern("component_name")}, total_bytes{intern("total_bytes")},
      range_count{intern("range_count")}, ranges{intern("ranges")},
      stack_symbols{intern("stack_symbols")}, stack_sections{intern("stack_sections")},
      heap_symbols{intern("heap_symbols")}, heap_sections{intern("heap_sections")},
      symbol{intern("symbol")}, stack{intern("stack")}, heap{intern("heap")}, empty{intern("")};
};

struct Handles {
  qn::host::BoundNames bound;  // the caps bound from _limits
  Keys k;
  nb::handle zero, one, empty_tuple;
};

constexpr auto& handles = qn::host::module_handles<Handles>;

void load_handles(nb::module_& m) {
  Handles& h = qn::host::load_module_handles<Handles>(m);
  h.zero = nb::int_(0).release();
  h.one = nb::int_(1).release();
  h.empty_tuple = nb::tuple().release();
}

bool is_int(nb::handle value) {
  return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr());
}

/// One placed symbol: the record, its address and size.
struct Placed {
  nb::object sym, address, size;
};

struct ObjectEntry {
  nb::object name;
  Exact total;
  std::vector<Placed> symbols;
};

/// The stack and heap names of the hints, as collections to test membership in.
struct Hints {
  nb::object stack_symbols, stack_sections, heap_symbols, heap_sections;
};

nb::object kind_of(const Hints& hints, nb::handle name, nb::handle section) {
  const Keys& k = handles().k;
  using qn::host::is_in;
  if (is_in(hints.stack_symbols, name) || is_in(hints.stack_sections, section)) {
    return nb::borrow(k.stack);
  }
  if (is_in(hints.heap_symbols, name) || is_in(hints.heap_sections, section)) {
    return nb::borrow(k.heap);
  }
  return nb::borrow(k.symbol);
}

nb::dict range_mapping(nb::handle object, const Placed& p, const Hints& hints,
                       nb::handle section_to_region) {
  const Handles& h = handles();
  const Keys& k = h.k;
  nb::object name = qn::views::sym_name(p.sym);
  nb::object demangled = qn::views::sym_demangled_name(p.sym);
  nb::object raw_section = qn::views::sym_section_name(p.sym);
  nb::object section = qn::views::stripped_or_empty(raw_section);
  nb::object region =
      is_true(raw_section) ? get(section_to_region, raw_section, k.empty) : nb::borrow(k.empty);
  nb::object end = steal_checked(PyNumber_Subtract(
      steal_checked(PyNumber_Add(p.address.ptr(), p.size.ptr())).ptr(), h.one.ptr()));
  nb::dict out;
  set_item(
      out, k.id,
      steal_checked(PyUnicode_FromFormat("%S:%S:%S", object.ptr(), name.ptr(), p.address.ptr())));
  set_item(out, k.kind, kind_of(hints, name, raw_section.is_none() ? k.empty : raw_section));
  set_item(out, k.label, is_true(demangled) ? demangled : name);
  set_item(out, k.symbol_name, name);
  set_item(out, k.section_name, is_true(section) ? section : nb::none());
  set_item(out, k.region_name, is_true(region) ? region : nb::none());
  set_item(out, k.start_address, p.address);
  set_item(out, k.end_address, end);
  set_item(out, k.size_bytes, p.size);
  return out;
}

nb::list ordered_ranges(const ObjectEntry& o, const Hints& hints, nb::handle section_to_region,
                        nb::handle cap) {
  std::vector<nb::object> owned;
  for (const Placed& p : o.symbols) {
    owned.push_back(p.address);
    owned.push_back(qn::host::to_str(qn::views::sym_name(p.sym)));
  }
  std::vector<nb::handle> keys(owned.begin(), owned.end());
  std::vector<size_t> order = qn::order::stable_order_rows(keys, 2);
  order.resize(qn::views::head_count(cap, order.size()));
  nb::list out;
  for (size_t idx : order)
    out.append(range_mapping(o.name, o.symbols[idx], hints, section_to_region));
  return out;
}

Hints read_hints(nb::handle hints) {
  const Handles& h = handles();
  const Keys& k = h.k;
  if (!PyDict_Check(hints.ptr())) {
    const nb::object none = nb::borrow(h.empty_tuple);
    return {none, none, none, none};
  }
  return {get(hints, k.stack_symbols, h.empty_tuple), get(hints, k.stack_sections, h.empty_tuple),
          get(hints, k.heap_symbols, h.empty_tuple), get(hints, k.heap_sections, h.empty_tuple)};
}

nb::list build_object_layouts(nb::handle symbols, nb::handle section_map,
                              nb::handle section_to_region, nb::handle components,
                              nb::handle stack_heap_rule_hints) {
  const Handles& h = handles();
  const Keys& k = h.k;
  (void)section_map;  // the regions come from section_to_region; sections add nothing here
  const nb::dict owners = qn::views::object_owners(components);
  const Hints hints = read_hints(stack_heap_rule_hints);
  qn::views::NameIndex index;  // object name -> position
  std::vector<ObjectEntry> objects;
  for (nb::handle sym : symbols) {
    nb::object size = qn::views::sym_size(sym);
    long long value = 0;
    if (qn::ints::as_i64(size, value) ? value <= 0
                                      : !is_int(size) || !qn::host::compare(size, h.zero, Py_GT)) {
      continue;
    }
    nb::object address = qn::views::sym_address(sym);
    if (!is_int(address)) continue;
    nb::object name = qn::views::object_name(sym);
    bool added = false;
    const size_t pos = index.find_or_add(name, added);
    if (added) objects.push_back({name, {}, {}});
    ObjectEntry& o = objects[pos];
    o.total = qn::ints::add(o.total, qn::ints::exact_from_host(size));
    o.symbols.push_back({nb::borrow(sym), address, size});
  }
  std::vector<nb::object> owned;
  for (const ObjectEntry& o : objects) {
    owned.push_back(qn::ints::to_host(o.total));
    owned.push_back(o.name);
  }
  std::vector<nb::handle> keys(owned.begin(), owned.end());
  std::vector<size_t> order = qn::order::stable_order_rows_reversed(keys, 2);
  order.resize(qn::views::head_count(h.bound("_MAX_OBJECT_LAYOUTS"), order.size()));
  const nb::object range_cap = h.bound("_MAX_OBJECT_LAYOUT_RANGES");
  nb::list out;
  for (size_t idx : order) {
    const ObjectEntry& o = objects[idx];
    nb::list ranges = ordered_ranges(o, hints, section_to_region, range_cap);
    nb::dict layout;
    set_item(layout, k.id,
             steal_checked(PyUnicode_Concat(nb::str("object::").ptr(), o.name.ptr())));
    set_item(layout, k.name, o.name);
    set_item(layout, k.component_name, qn::views::owner_of(owners, o.name));
    set_item(layout, k.total_bytes, owned[2 * idx]);
    set_item(layout, k.range_count, nb::int_(ranges.size()));
    set_item(layout, k.ranges, ranges);
    out.append(layout);
  }
  return out;
}

}  // namespace

NB_MODULE(_object_layout, m) {
  m.doc() = "Object layouts of the memory view: where each large object's symbols lie.";
  load_handles(m);
  qn::host::bind_names(m, qn::views::limits_module,
                       {"_MAX_OBJECT_LAYOUTS", "_MAX_OBJECT_LAYOUT_RANGES"});

  m.def("_build_object_layouts", &build_object_layouts, nb::kw_only(), nb::arg("symbols").none(),
        nb::arg("section_map").none(), nb::arg("section_to_region").none(),
        nb::arg("components").none(), nb::arg("stack_heap_rule_hints").none());
}
