// Who owns the bytes of the image, for the memory view: every symbol of
// positive size is attributed to an object and every object to a component,
// its bytes split into flash, RAM and other memory by its section; the result
// is ranked rows by component, object and symbol and a component / object /
// symbol treemap. The same module turns the baseline comparison into the diff
// view: per-region ratios, the regions ranked by their change, growth, shrink.
//
// The per-symbol pass runs natively over the records and keeps one small
// native row per symbol; host mappings are made only for the rows the view
// shows. Sizes and sums stay exact host numbers, every ranking is a stable
// descending sort on (number, name), natively for exact ints and strs and by
// the host's own sort otherwise. Region names are matched against the flash
// and RAM patterns with the host's case-insensitive rules (`ſ` is an `s`,
// `ı` and `İ` are an `i`), natively for text and by the compiled host
// patterns, exposed here, for anything else. Invariant: nothing is raised of
// the module's own; host errors pass through unchanged with no partial result.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quelmark_native.h"

namespace {

using namespace qn::host;  // the host operations every builder of the view uses
using qn::ints::Exact;
using qn::records::SectionPlacement;

// The region patterns, searched case-insensitively anywhere in an execution region.
constexpr const char* flash_pattern_text = "flash|rom";
constexpr const char* ram_pattern_text = "ram|sram|dtcm|itcm|tcm";
constexpr std::string_view flash_words[] = {"flash", "rom"};
constexpr std::string_view ram_words[] = {"ram", "sram", "dtcm", "itcm", "tcm"};

enum class Category { flash, ram, other };

struct Keys {
  nb::handle name{intern("name")}, total_flash_bytes{intern("total_flash_bytes")},
      total_ram_bytes{intern("total_ram_bytes")}, objects_count{intern("objects_count")},
      symbols_count{intern("symbols_count")}, component_name{intern("component_name")},
      total_bytes{intern("total_bytes")}, flash_bytes{intern("flash_bytes")},
      ram_bytes{intern("ram_bytes")}, other_bytes{intern("other_bytes")},
      size_bytes{intern("size_bytes")}, section_name{intern("section_name")},
      object_file{intern("object_file")}, archive{intern("archive")},
      source_file{intern("source_file")}, region_name{intern("region_name")},
      value{intern("value")}, children{intern("children")}, by_component{intern("by_component")},
      by_object{intern("by_object")}, by_symbol{intern("by_symbol")},
      treemap_hierarchy{intern("treemap_hierarchy")}, regions{intern("regions")},
      current{intern("current")}, baseline{intern("baseline")}, delta{intern("delta")},
      status{intern("status")}, flash_delta_bytes{intern("flash_delta_bytes")},
      ram_delta_bytes{intern("ram_delta_bytes")}, current_ratio{intern("current_ratio")},
      baseline_ratio{intern("baseline_ratio")}, delta_ratio{intern("delta_ratio")},
      delta_percent{intern("delta_percent")}, direction{intern("direction")},
      abs_delta_ratio{intern("abs_delta_ratio")}, impact_ranking{intern("impact_ranking")},
      top_growth{intern("top_growth")}, top_shrink{intern("top_shrink")}, flash{intern("flash")},
      ram{intern("ram")}, other{intern("other")}, not_requested{intern("not_requested")},
      growth{intern("growth")}, shrink{intern("shrink")}, unknown_object{intern("unknown_object")};
};

struct Handles {
  qn::host::BoundNames bound;  // the caps bound from _limits
  Keys k;
  nb::handle flash_pattern, ram_pattern;  // compiled host patterns
  nb::handle zero, f_zero, f_hundred;     // 0, 0.0, 100.0
  nb::handle itemgetter, missing;         // operator.itemgetter; a marker for absent keys
};

constexpr auto& handles = qn::host::module_handles<Handles>;

void load_handles(nb::module_& m) {
  Handles& h = qn::host::load_module_handles<Handles>(m);
  nb::object re = nb::module_::import_("re");
  nb::object ignorecase = re.attr("IGNORECASE");
  h.flash_pattern = re.attr("compile")(flash_pattern_text, ignorecase).release();
  h.ram_pattern = re.attr("compile")(ram_pattern_text, ignorecase).release();
  h.zero = nb::int_(0).release();
  h.f_zero = nb::float_(0.0).release();
  h.f_hundred = nb::float_(100.0).release();
  h.itemgetter = qn::host::import_attr("operator", "itemgetter");
  h.missing = nb::module_::import_("builtins").attr("object")().release();
  m.attr("_FLASH_REGION_PATTERN") = h.flash_pattern;
  m.attr("_RAM_REGION_PATTERN") = h.ram_pattern;
}

// ---- classification ----

/// The ASCII letter a code point matches under the host's case-insensitive
/// rules for an ASCII lower-case pattern letter, or 0 for none.
constexpr char32_t fold(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
  if (c == 0x130 || c == 0x131) return 'i';  // İ lower-cases to i; ı is i's equivalent
  if (c == 0x17F) return 's';                // ſ is s's equivalent
  if (c == 0x212A) return 'k';               // the Kelvin sign lower-cases to k
  return 0;
}

/// Whether one of `words` occurs in `text`, letters compared as the host's
/// case-insensitive search compares them.
template <class Char, size_t N>
bool folded_search(std::basic_string_view<Char> text, const std::string_view (&words)[N]) {
  for (size_t pos = 0; pos < text.size(); ++pos) {
    for (std::string_view word : words) {
      if (pos + word.size() > text.size()) continue;
      size_t i = 0;
      while (i < word.size() &&
             fold(static_cast<char32_t>(text[pos + i])) == static_cast<char32_t>(word[i])) {
        ++i;
      }
      if (i == word.size()) return true;
    }
  }
  return false;
}

/// `pattern.search(region) is not None`, natively for text.
template <size_t N>
bool region_matches(nb::handle region, nb::handle pattern, const std::string_view (&words)[N]) {
  if (PyUnicode_Check(region.ptr())) {
    return qn::text::visit(region, [&](auto view) { return folded_search(view, words); });
  }
  return !pattern.attr("search")(region).is_none();
}

Category classify(nb::handle section) {
  if (section.is_none() || !is_true(section)) return Category::other;
  const Handles& h = handles();
  const auto* rec = qn::records::native<SectionPlacement>(section);
  const nb::object name = rec ? rec->name : section.attr("name");
  std::string scratch;
  // Section-name tokens, tried on the lower-cased name when the region says
  // nothing: the first two mean flash, the others RAM.
  static constexpr std::string_view tokens[] = {"text", "rodata", "data",  "bss",
                                                "heap", "stack",  "noinit"};
  const unsigned found = qn::text::lower_contains_each(name, tokens, scratch);
  const nb::object region = rec ? rec->execution_region : section.attr("execution_region");
  if (is_true(region)) {
    if (region_matches(region, h.flash_pattern, flash_words)) return Category::flash;
    if (region_matches(region, h.ram_pattern, ram_words)) return Category::ram;
  }
  if (found & 0b11u) return Category::flash;  // "text", "rodata"
  if (found & ~0b11u) return Category::ram;
  return Category::other;
}

nb::object category_text(Category c) {
  const Keys& k = handles().k;
  return nb::borrow(c == Category::flash ? k.flash : c == Category::ram ? k.ram : k.other);
}

nb::object category_for_ownership(nb::handle section) {
  return category_text(classify(section));
}

// ---- ownership views ----

/// One symbol of positive size, as the views need it.
struct SymRow {
  nb::object sym;       // the record
  nb::object size_int;  // int(size)
  uint32_t object = 0;  // index into the object totals
  uint32_t place = 0;   // index into the section places
};

/// What a section name gives every symbol in it.
struct Place {
  nb::object section_name;  // stripped, None when empty
  nb::object region_name;   // None when no region was found
  Category category = Category::other;
};

struct ObjectTotals {
  nb::object name, component;
  Exact total, flash, ram, other;  // sums of the sizes as given
  Exact int_total, int_ram;        // sums of int(size): all, and those in RAM sections
  std::vector<uint32_t> rows;      // its symbol rows, in input order
};

struct Ownership {
  std::vector<SymRow> rows;
  std::vector<Place> places;
  std::vector<ObjectTotals> objects;
  qn::views::NameIndex object_index;  // object name -> index into objects
  qn::views::NameIndex place_index;   // stripped section name -> index into places
  nb::dict owners;                    // object name -> component name
};

uint32_t place_of(Ownership& own, nb::handle section_name, nb::handle section_map,
                  nb::handle section_to_region) {
  bool added = false;
  const size_t idx = own.place_index.find_or_add(section_name, added);
  if (added) {
    nb::object region = get(section_to_region, section_name, intern(""));
    nb::object section = get(section_map, section_name);
    own.places.push_back({is_true(section_name) ? nb::borrow(section_name) : nb::none(),
                          is_true(region) ? region : nb::none(), classify(section)});
  }
  return static_cast<uint32_t>(idx);
}

/// `size > 0`, natively for a machine-word int.
bool is_positive(nb::handle size) {
  long long value = 0;
  if (qn::ints::as_i64(size, value)) return value > 0;
  return compare(size, handles().zero, Py_GT);
}

void read_symbol(Ownership& own, nb::handle sym, nb::handle section_map,
                 nb::handle section_to_region) {
  nb::object size = qn::views::sym_size(sym);
  if (!is_positive(size)) return;
  nb::object object = qn::views::object_name(sym);
  nb::object section_name = qn::views::stripped_or_empty(qn::views::sym_section_name(sym));
  const uint32_t place = place_of(own, section_name, section_map, section_to_region);
  bool added = false;
  const auto idx = static_cast<uint32_t>(own.object_index.find_or_add(object, added));
  if (added) {
    own.objects.push_back(
        {object, qn::views::owner_of(own.owners, object), {}, {}, {}, {}, {}, {}, {}});
  }
  ObjectTotals& totals = own.objects[idx];
  const Exact amount = qn::ints::exact_from_host(size);
  const Category category = own.places[place].category;
  totals.total = qn::ints::add(totals.total, amount);
  Exact& counter = category == Category::flash ? totals.flash
                   : category == Category::ram ? totals.ram
                                               : totals.other;
  counter = qn::ints::add(counter, amount);
  nb::object size_int = to_int(size);
  const Exact int_amount = qn::ints::exact_from_host(size_int);
  totals.int_total = qn::ints::add(totals.int_total, int_amount);
  if (category == Category::ram) totals.int_ram = qn::ints::add(totals.int_ram, int_amount);
  totals.rows.push_back(static_cast<uint32_t>(own.rows.size()));
  own.rows.push_back({nb::borrow(sym), std::move(size_int), idx, place});
}

/// The name a symbol row shows: its demangled name when set, else its name.
nb::object display_name(nb::handle sym) {
  nb::object demangled = qn::views::sym_demangled_name(sym);
  return is_true(demangled) ? demangled : qn::views::sym_name(sym);
}

nb::dict symbol_row(const Ownership& own, const SymRow& row) {
  const Keys& k = handles().k;
  const Place& place = own.places[row.place];
  nb::dict out;
  set_item(out, k.name, display_name(row.sym));
  set_item(out, k.size_bytes, qn::views::sym_size(row.sym));
  set_item(out, k.section_name, place.section_name);
  set_item(out, k.object_file, qn::views::sym_object_file(row.sym));
  set_item(out, k.archive, qn::views::sym_archive(row.sym));
  set_item(out, k.source_file, qn::views::sym_source_file(row.sym));
  set_item(out, k.region_name, place.region_name);
  set_item(out, k.component_name, own.objects[row.object].component);
  return out;
}

/// Indices of `keys` (rows of `columns`) in descending order, stable.
std::vector<size_t> ranked(const std::vector<nb::object>& keys, size_t columns) {
  std::vector<nb::handle> handles_of(keys.begin(), keys.end());
  return qn::order::stable_order_rows_reversed(handles_of, columns);
}

/// The first `cap` entries of `order` (the host's slice rules).
std::vector<size_t> kept(std::vector<size_t> order, nb::handle cap) {
  order.resize(qn::views::head_count(cap, order.size()));
  return order;
}

/// The first `cap` symbol rows by int(size) descending, equal sizes in input
/// order: only as many as are kept are put in order.
std::vector<size_t> top_symbols(const Ownership& own, nb::handle cap) {
  const size_t keep = qn::views::head_count(cap, own.rows.size());
  std::vector<long long> sizes(own.rows.size());
  for (size_t i = 0; i < own.rows.size(); ++i) {
    if (!qn::ints::as_i64(own.rows[i].size_int, sizes[i])) {
      std::vector<nb::object> keys;
      for (const SymRow& row : own.rows) keys.push_back(row.size_int);
      return kept(ranked(keys, 1), cap);
    }
  }
  std::vector<size_t> order(own.rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // (size descending, position ascending) is a strict order: the stable result.
  auto before = [&](size_t a, size_t b) {
    return sizes[a] != sizes[b] ? sizes[a] > sizes[b] : a < b;
  };
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    before);
  order.resize(keep);
  return order;
}

nb::list object_rows(const Ownership& own, nb::handle cap) {
  const Keys& k = handles().k;
  std::vector<nb::object> totals;
  for (const ObjectTotals& o : own.objects) totals.push_back(to_int(qn::ints::to_host(o.total)));
  nb::list out;
  for (size_t idx : kept(ranked(totals, 1), cap)) {
    const ObjectTotals& o = own.objects[idx];
    nb::dict row;
    set_item(row, k.name, o.name);
    set_item(row, k.component_name, to_str(o.component));
    set_item(row, k.total_bytes, totals[idx]);
    set_item(row, k.flash_bytes, to_int(qn::ints::to_host(o.flash)));
    set_item(row, k.ram_bytes, to_int(qn::ints::to_host(o.ram)));
    set_item(row, k.other_bytes, to_int(qn::ints::to_host(o.other)));
    out.append(row);
  }
  return out;
}

nb::dict group_row(nb::handle group) {
  const Keys& k = handles().k;
  const auto* rec = qn::records::native<qn::records::ComponentGroup>(group);
  auto length = [](nb::handle items) {
    const Py_ssize_t n = PyObject_Length(items.ptr());
    if (n < 0) throw nb::python_error();
    return nb::int_(n);
  };
  nb::dict row;
  set_item(row, k.name, rec ? rec->name : group.attr("name"));
  set_item(row, k.total_flash_bytes, to_int(rec ? rec->total_flash : group.attr("total_flash")));
  set_item(row, k.total_ram_bytes, to_int(rec ? rec->total_ram : group.attr("total_ram")));
  set_item(row, k.objects_count, length(rec ? rec->objects : group.attr("objects")));
  set_item(row, k.symbols_count, length(rec ? rec->symbols : group.attr("symbols")));
  return row;
}

/// What the symbol rows give a component that has no group of its own.
struct Attributed {
  nb::object name;
  Exact flash, ram;
  nb::object labels;  // set of object labels
  size_t symbols = 0;
};

/// The label of a symbol row's object: its object file, else archive, else unknown.
nb::object object_label(nb::handle sym) {
  nb::object value = qn::views::sym_object_file(sym);
  if (!is_true(value)) value = qn::views::sym_archive(sym);
  if (!is_true(value)) return nb::borrow(handles().k.unknown_object);
  return to_str(value);
}

/// Per component of the symbol rows: its bytes (in RAM for RAM sections, in
/// flash otherwise, as the grouping counts them), object labels and symbols.
std::vector<Attributed> attributed_components(const Ownership& own) {
  std::vector<Attributed> out;
  qn::views::NameIndex index;
  std::vector<size_t> of_object(own.objects.size());
  for (size_t o = 0; o < own.objects.size(); ++o) {
    const ObjectTotals& totals = own.objects[o];
    nb::object name = to_str(totals.component);
    bool added = false;
    const size_t idx = index.find_or_add(name, added);
    if (added) out.push_back({name, {}, {}, steal_checked(PySet_New(nullptr)), 0});
    Attributed& a = out[idx];
    a.flash = qn::ints::add(a.flash, qn::ints::subtract(totals.int_total, totals.int_ram));
    a.ram = qn::ints::add(a.ram, totals.int_ram);
    a.symbols += totals.rows.size();
    of_object[o] = idx;
  }
  for (const SymRow& row : own.rows) {
    PyObject* labels = out[of_object[row.object]].labels.ptr();
    if (PySet_Add(labels, object_label(row.sym).ptr()) != 0) throw nb::python_error();
  }
  return out;
}

nb::list component_rows(const Ownership& own, nb::handle components, nb::handle cap) {
  const Keys& k = handles().k;
  nb::list groups = qn::host::list_of(components);
  std::vector<nb::object> sums;
  for (nb::handle g : groups) {
    const auto* rec = qn::records::native<qn::records::ComponentGroup>(g);
    sums.push_back(
        steal_checked(PyNumber_Add((rec ? rec->total_flash : g.attr("total_flash")).ptr(),
                                   (rec ? rec->total_ram : g.attr("total_ram")).ptr())));
  }
  nb::list rows;
  nb::object group_names = steal_checked(PySet_New(nullptr));
  for (size_t idx : ranked(sums, 1)) {
    nb::dict row = group_row(groups[idx]);
    if (PySet_Add(group_names.ptr(), to_str(row[k.name]).ptr()) != 0) throw nb::python_error();
    rows.append(row);
  }
  for (const Attributed& a : attributed_components(own)) {
    if (qn::host::is_in(group_names, a.name)) continue;
    nb::dict row;
    set_item(row, k.name, a.name);
    set_item(row, k.total_flash_bytes, qn::ints::to_host(a.flash));
    set_item(row, k.total_ram_bytes, qn::ints::to_host(a.ram));
    set_item(row, k.objects_count, nb::int_(PySet_GET_SIZE(a.labels.ptr())));
    set_item(row, k.symbols_count, nb::int_(a.symbols));
    rows.append(row);
  }
  std::vector<nb::object> keys;
  for (nb::handle row : rows) {
    keys.push_back(
        steal_checked(PyNumber_Add(to_int(get(row, k.total_flash_bytes, handles().zero)).ptr(),
                                   to_int(get(row, k.total_ram_bytes, handles().zero)).ptr())));
    keys.push_back(to_str(get(row, k.name, intern(""))));
  }
  nb::list out;
  for (size_t idx : kept(ranked(keys, 2), cap)) out.append(rows[idx]);
  return out;
}

/// One object's treemap node: its largest symbols as leaves.
nb::dict object_node(const Ownership& own, const ObjectTotals& o, nb::handle symbol_cap) {
  const Keys& k = handles().k;
  std::vector<nb::object> keys;
  for (uint32_t r : o.rows) {
    keys.push_back(own.rows[r].size_int);
    keys.push_back(to_str(display_name(own.rows[r].sym)));
  }
  nb::list children;
  Exact value;
  for (size_t i : kept(ranked(keys, 2), symbol_cap)) {
    const SymRow& row = own.rows[o.rows[i]];
    const Place& place = own.places[row.place];
    value = qn::ints::add(value, qn::ints::exact_from_host(row.size_int));
    nb::dict leaf;
    set_item(leaf, k.name, keys[2 * i + 1]);
    set_item(leaf, k.value, row.size_int);
    set_item(leaf, k.section_name, place.section_name);
    set_item(leaf, k.region_name, place.region_name);
    set_item(leaf, k.source_file, qn::views::sym_source_file(row.sym));
    children.append(leaf);
  }
  nb::dict node;
  set_item(node, k.name, o.name);
  set_item(node, k.value, qn::ints::to_host(value));
  set_item(node, k.children, children);
  return node;
}

nb::list treemap(const Ownership& own, nb::handle cap) {
  const Handles& h = handles();
  const Keys& k = h.k;
  // Components in order of first use by a symbol, each with its objects in that
  // order; objects are already in order of first use.
  std::vector<nb::object> names;
  std::vector<std::vector<size_t>> objects;
  qn::views::NameIndex index;
  for (size_t o = 0; o < own.objects.size(); ++o) {
    bool added = false;
    const size_t idx = index.find_or_add(own.objects[o].component, added);
    if (added) {
      names.push_back(own.objects[o].component);
      objects.emplace_back();
    }
    objects[idx].push_back(o);
  }
  const nb::object object_cap = h.bound("_MAX_TREEMAP_OBJECTS_PER_COMPONENT");
  const nb::object symbol_cap = h.bound("_MAX_TREEMAP_SYMBOLS_PER_OBJECT");
  nb::list nodes;
  std::vector<nb::object> node_keys;
  for (size_t c = 0; c < names.size(); ++c) {
    std::vector<nb::object> keys;
    for (size_t o : objects[c]) {
      keys.push_back(qn::ints::to_host(own.objects[o].int_total));
      keys.push_back(own.objects[o].name);
    }
    nb::list children;
    Exact value;
    for (size_t i : kept(ranked(keys, 2), object_cap)) {
      nb::dict child = object_node(own, own.objects[objects[c][i]], symbol_cap);
      value = qn::ints::add(value, qn::ints::exact_from_host(child[k.value]));
      children.append(child);
    }
    nb::dict node;
    set_item(node, k.name, names[c]);
    set_item(node, k.value, qn::ints::to_host(value));
    set_item(node, k.children, children);
    node_keys.push_back(node[k.value]);
    node_keys.push_back(to_str(names[c]));
    nodes.append(node);
  }
  nb::list out;
  for (size_t idx : kept(ranked(node_keys, 2), cap)) out.append(nodes[idx]);
  return out;
}

nb::dict build_ownership_views(nb::handle symbols, nb::handle section_map,
                               nb::handle section_to_region, nb::handle components) {
  const Handles& h = handles();
  const Keys& k = h.k;
  const nb::object cap = h.bound("_MAX_OWNERSHIP_ROWS");
  Ownership own;
  own.owners = qn::views::object_owners(components);
  for (nb::handle sym : symbols) read_symbol(own, sym, section_map, section_to_region);
  nb::list by_object = object_rows(own, cap);
  nb::list by_component = component_rows(own, components, cap);
  nb::list by_symbol;
  for (size_t r : top_symbols(own, cap)) by_symbol.append(symbol_row(own, own.rows[r]));
  nb::dict out;
  set_item(out, k.by_component, by_component);
  set_item(out, k.by_object, by_object);
  set_item(out, k.by_symbol, by_symbol);
  set_item(out, k.treemap_hierarchy, treemap(own, cap));
  return out;
}

// ---- diff view ----

/// `int(value)` of a byte delta; an absent or false value is 0.
nb::object delta_bytes(nb::handle regressions, nb::handle key) {
  nb::object value = get(regressions, key, handles().zero);
  return is_true(value) ? to_int(value) : nb::borrow(handles().zero);
}

nb::dict impact_row(nb::handle name, nb::handle current, nb::handle baseline, nb::handle delta) {
  const Handles& h = handles();
  const Keys& k = h.k;
  nb::dict row;
  set_item(row, k.name, to_str(name));
  set_item(row, k.delta_ratio, delta);
  set_item(row, k.delta_percent, steal_checked(PyNumber_Multiply(delta.ptr(), h.f_hundred.ptr())));
  set_item(row, k.current_ratio, current);
  set_item(row, k.baseline_ratio, baseline);
  set_item(row, k.direction, compare(delta, h.f_zero, Py_GE) ? k.growth : k.shrink);
  set_item(row, k.abs_delta_ratio, steal_checked(PyNumber_Absolute(delta.ptr())));
  return row;
}

/// The rows sorted by the host on (row[first], row["name"]), stably.
nb::list sorted_rows(nb::handle rows, nb::handle first, bool reverse) {
  nb::list out = qn::host::list_of(rows);
  nb::object key = nb::borrow(handles().itemgetter)(first, handles().k.name);
  out.attr("sort")(nb::arg("key") = key, nb::arg("reverse") = reverse);
  return out;
}

/// The rows whose delta compares with 0.0 as `op` asks.
nb::list rows_where(nb::handle rows, int op) {
  nb::list out;
  for (nb::handle row : rows) {
    if (compare(row[handles().k.delta_ratio], handles().f_zero, op)) out.append(row);
  }
  return out;
}

nb::dict build_diff_view(nb::handle regressions) {
  const Handles& h = handles();
  const Keys& k = h.k;
  const nb::object cap = h.bound("_MAX_OWNERSHIP_ROWS");
  nb::object regions = get(regressions, k.regions);
  if (!PyDict_Check(regions.ptr())) regions = nb::dict();
  nb::list items = nb::borrow<nb::list>(steal_checked(PyDict_Items(regions.ptr())));
  items.attr("sort")(nb::arg("key") = nb::borrow(h.itemgetter)(0));
  nb::list region_rows, impact;
  for (nb::handle item : items) {
    nb::object name = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
    nb::object value = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1));
    if (!PyDict_Check(value.ptr())) continue;
    nb::object current = to_float(get(value, k.current, h.f_zero));
    nb::object baseline = to_float(get(value, k.baseline, h.f_zero));
    nb::object delta = to_float(get(value, k.delta, h.f_zero));
    nb::dict row;
    set_item(row, k.region_name, name);
    set_item(row, k.current_ratio, current);
    set_item(row, k.baseline_ratio, baseline);
    set_item(row, k.delta_ratio, delta);
    region_rows.append(row);
    impact.append(impact_row(name, current, baseline, delta));
  }
  nb::list ranking = sorted_rows(impact, k.abs_delta_ratio, true);
  nb::list growth = sorted_rows(rows_where(ranking, Py_GT), k.delta_ratio, true);
  nb::list shrink = sorted_rows(rows_where(ranking, Py_LT), k.delta_ratio, false);
  nb::object status = get(regressions, k.status, h.missing);
  nb::dict out;
  set_item(out, k.status, status.is(h.missing) ? nb::borrow(k.not_requested) : to_str(status));
  set_item(out, k.flash_delta_bytes, delta_bytes(regressions, k.flash_delta_bytes));
  set_item(out, k.ram_delta_bytes, delta_bytes(regressions, k.ram_delta_bytes));
  set_item(out, k.regions, region_rows);
  auto head = [&](nb::list rows) {
    return steal_checked(PyList_GetSlice(
        rows.ptr(), 0, static_cast<Py_ssize_t>(qn::views::head_count(cap, rows.size()))));
  };
  set_item(out, k.impact_ranking, head(ranking));
  set_item(out, k.top_growth, head(growth));
  set_item(out, k.top_shrink, head(shrink));
  return out;
}

}  // namespace

NB_MODULE(ownership_contract, m) {
  m.doc() = "Ownership views, treemap and diff view of the memory view.";
  load_handles(m);
  qn::host::bind_names(m, qn::views::limits_module,
                       {"_MAX_OWNERSHIP_ROWS", "_MAX_TREEMAP_OBJECTS_PER_COMPONENT",
                        "_MAX_TREEMAP_SYMBOLS_PER_OBJECT"});
  qn::host::bind_names(m, "quelmark.domain", {"ComponentGroup", "SectionPlacement", "SymbolEntry"});

  m.def("_category_for_ownership", &category_for_ownership, nb::kw_only(),
        nb::arg("section").none());
  m.def("_build_ownership_views", &build_ownership_views, nb::kw_only(), nb::arg("symbols").none(),
        nb::arg("section_map").none(), nb::arg("section_to_region").none(),
        nb::arg("components").none());
  m.def("_build_diff_view", &build_diff_view, nb::arg("regressions").none());
}
