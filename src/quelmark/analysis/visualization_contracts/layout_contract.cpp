// Region strips of the memory view: the lookup indexes of one run (symbols by
// section, issue ids by entity, issue summaries, baseline deltas), the range
// mappings of sections, padding and free space, the layout of one region
// (ranges, free intervals, boundaries, statistics, density) and its render
// hints.
//
// Values stay host objects and every computation on them is the host's own
// (addresses and sizes of any width, true divisions, rounding, text forms),
// so each figure equals the host's; mappings are built with their keys in a
// fixed order. What runs per symbol (grouping, sorting, owner sets) or per
// section (sorting, range mappings) runs natively: sorts compare exact ints
// and strs directly and hand anything else to the host's tuple sort. Names
// bound from other modules and the caps of the view are attributes of this
// module, read once per call. Invariant: nothing is raised of the module's
// own; host errors (a missing attribute, values that do not compare or
// convert) pass through unchanged and no partial result is returned.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quelmark_native.h"

namespace nb = nanobind;
namespace qn = quelmark;

namespace quelmark::analysis {

/// An inclusive address interval; host values, so bounds of any width are exact.
struct Interval {
  nb::object start, end;
};

}  // namespace quelmark::analysis

namespace quelmark::records {

template <>
struct Traits<analysis::Interval> {
  using T = analysis::Interval;
  static constexpr const char* name = "_Interval";
  static constexpr bool frozen = false;
  static constexpr Field<T> fields[] = {{"start", &T::start}, {"end", &T::end}};
};

}  // namespace quelmark::records

namespace {

using qn::analysis::Interval;
using namespace qn::host;  // the host operations every builder of the view uses
using qn::records::SectionPlacement;
using qn::records::SymbolEntry;
using qn::views::is_set;

// ---- host handles, made once when the module loads ----

/// Every key the payloads use, interned, in one place.
struct Keys {
  nb::handle id{intern("id")}, kind{intern("kind")}, role{intern("role")}, label{intern("label")},
      section_name{intern("section_name")}, execution_region{intern("execution_region")},
      load_region{intern("load_region")}, core_id{intern("core_id")},
      start_address{intern("start_address")}, end_address{intern("end_address")},
      size_bytes{intern("size_bytes")}, size_kib{intern("size_kib")},
      utilization_ratio_in_region{intern("utilization_ratio_in_region")}, owners{intern("owners")},
      top_symbols{intern("top_symbols")}, policy_issue_ids{intern("policy_issue_ids")},
      baseline_delta_bytes{intern("baseline_delta_bytes")}, panel{intern("panel")},
      is_synthetic{intern("is_synthetic")}, is_inter_section_gap{intern("is_inter_section_gap")},
      lod_group_key{intern("lod_group_key")}, objects{intern("objects")},
      archives{intern("archives")}, sources{intern("sources")}, name{intern("name")},
      size{intern("size")}, address{intern("address")}, object_file{intern("object_file")},
      archive{intern("archive")}, source_file{intern("source_file")}, section{intern("section")},
      vma{intern("vma")}, lma{intern("lma")}, padding_before{intern("padding_before")},
      padding_after{intern("padding_after")}, symbol_breakdown{intern("symbol_breakdown")},
      baseline{intern("baseline")}, delta_bytes{intern("delta_bytes")}, status{intern("status")},
      policy{intern("policy")}, issue_ids{intern("issue_ids")},
      violations_count{intern("violations_count")}, severity{intern("severity")},
      category{intern("category")}, title{intern("title")}, description{intern("description")},
      affected_entities{intern("affected_entities")},
      is_policy_violation{intern("is_policy_violation")}, sections{intern("sections")},
      used_bytes{intern("used_bytes")}, free_bytes{intern("free_bytes")},
      utilization_ratio{intern("utilization_ratio")}, overflow_bytes{intern("overflow_bytes")},
      range_count{intern("range_count")}, density_score{intern("density_score")},
      stats{intern("stats")}, boundaries{intern("boundaries")}, ranges{intern("ranges")},
      stack_bytes{intern("stack_bytes")}, heap_bytes{intern("heap_bytes")},
      padding_bytes{intern("padding_bytes")}, reserved_bytes{intern("reserved_bytes")},
      protected_bytes{intern("protected_bytes")}, sections_count{intern("sections_count")},
      free_ranges_count{intern("free_ranges_count")}, layout_mode{intern("layout_mode")},
      min_height_px{intern("min_height_px")}, preferred_height_px{intern("preferred_height_px")},
      scaled_for_readability{intern("scaled_for_readability")},
      stack_sections{intern("stack_sections")}, heap_sections{intern("heap_sections")},
      value{intern("value")}, get{intern("get")}, items{intern("items")}, lower{intern("lower")},
      upper{intern("upper")}, stack_hint_sections{intern("stack_hint_sections")},
      heap_hint_sections{intern("heap_hint_sections")};
};

struct Handles {
  Keys k;
  nb::handle module;                          // this module, for its bound names
  nb::handle policy, reserved, overflow;      // IssueCategory members
  nb::handle defaultdict, list_type, round;   // host callables
  nb::handle zero, one, f_zero, f_one, kib;   // 0, 1, 0.0, 1.0, 1024
  nb::handle str_empty, str_colon, str_free;  // "", ":", "free"
  nb::handle kind_kwnames, clip_kwnames;      // keyword names of host calls
};

Handles& handles() {
  static Handles h;
  return h;
}

void load_handles(nb::module_& m) {
  using qn::host::import_attr;
  Handles& h = handles();
  h.module = m;
  h.policy = import_attr("quelmark.domain", "IssueCategory.POLICY");
  h.reserved = import_attr("quelmark.domain", "IssueCategory.RESERVED");
  h.overflow = import_attr("quelmark.domain", "IssueCategory.OVERFLOW");
  h.defaultdict = import_attr("collections", "defaultdict");
  h.list_type = reinterpret_cast<PyObject*>(&PyList_Type);
  h.round = import_attr("builtins", "round");
  h.zero = nb::int_(0).release();
  h.one = nb::int_(1).release();
  h.f_zero = nb::float_(0.0).release();
  h.f_one = nb::float_(1.0).release();
  h.kib = nb::int_(1024).release();
  h.str_empty = intern("");
  h.str_colon = intern(":");
  h.str_free = intern("free");
  h.kind_kwnames =
      nb::make_tuple(nb::handle(h.k.stack_hint_sections), nb::handle(h.k.heap_hint_sections))
          .release();
  h.clip_kwnames = nb::make_tuple(nb::handle(h.k.lower), nb::handle(h.k.upper)).release();
}

/// The current value of one of this module's bound names.
nb::object bound(const char* name) {
  return qn::host::module_attr(handles().module, name);
}

// ---- host operations, each raising the host's own error ----

nb::object add(nb::handle a, nb::handle b) {
  return steal_checked(PyNumber_Add(a.ptr(), b.ptr()));
}
nb::object sub(nb::handle a, nb::handle b) {
  return steal_checked(PyNumber_Subtract(a.ptr(), b.ptr()));
}
nb::object mul(nb::handle a, nb::handle b) {
  return steal_checked(PyNumber_Multiply(a.ptr(), b.ptr()));
}
nb::object div(nb::handle a, nb::handle b) {
  return steal_checked(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}
bool gt(nb::handle a, nb::handle b) {
  return compare(a, b, Py_GT);
}
bool lt(nb::handle a, nb::handle b) {
  return compare(a, b, Py_LT);
}

/// max(a, b) as the host picks: the first on ties.
nb::object host_max(nb::handle a, nb::handle b) {
  return nb::borrow(gt(b, a) ? b : a);
}

/// `a if a > 0 else 0`: a count never below 0.
nb::object clamped(nb::handle a) {
  return gt(a, handles().zero) ? nb::borrow(a) : nb::borrow(handles().zero);
}

nb::object round_to(nb::handle x, int digits) {
  return steal_checked(PyObject_CallFunction(handles().round.ptr(), "Oi", x.ptr(), digits));
}
nb::object round_int(nb::handle x) {
  return steal_checked(PyObject_CallOneArg(handles().round.ptr(), x.ptr()));
}

/// Text pieces joined: each piece's text form.
nb::object join(std::initializer_list<nb::handle> pieces) {
  nb::object out = nb::borrow(handles().str_empty);
  for (nb::handle piece : pieces) {
    out = steal_checked(PyUnicode_Concat(out.ptr(), to_str(piece).ptr()));
  }
  return out;
}

/// `seq[:cap]`, with the host's slice semantics.
nb::object head(nb::handle seq, nb::handle cap) {
  nb::object range = steal_checked(PySlice_New(nullptr, cap.ptr(), nullptr));
  return steal_checked(PyObject_GetItem(seq.ptr(), range.ptr()));
}

// ---- record fields: natively for the shared records, by attribute otherwise ----

#define QM_FIELD(Record, member)                                                                \
  nb::object member##_of(nb::handle obj) {                                                      \
    return qn::records::field(obj, qn::records::native<Record>(obj), &Record::member, #member); \
  }

QM_FIELD(SymbolEntry, section_name)
QM_FIELD(SymbolEntry, address)
QM_FIELD(SymbolEntry, object_file)
QM_FIELD(SymbolEntry, archive)
QM_FIELD(SymbolEntry, source_file)
QM_FIELD(SymbolEntry, demangled_name)
QM_FIELD(SectionPlacement, vma)
QM_FIELD(SectionPlacement, lma)
QM_FIELD(SectionPlacement, execution_region)
QM_FIELD(SectionPlacement, load_region)
QM_FIELD(SectionPlacement, core_id)
QM_FIELD(SectionPlacement, padding_before)
QM_FIELD(SectionPlacement, padding_after)
#undef QM_FIELD

// Names and sizes are read from symbols and sections alike.
nb::object name_of(nb::handle obj) {
  if (const auto* sym = qn::records::native<SymbolEntry>(obj)) return sym->name;
  if (const auto* sec = qn::records::native<SectionPlacement>(obj)) return sec->name;
  return obj.attr("name");
}
nb::object size_of(nb::handle obj) {
  if (const auto* sym = qn::records::native<SymbolEntry>(obj)) return sym->size;
  if (const auto* sec = qn::records::native<SectionPlacement>(obj)) return sec->size;
  return obj.attr("size");
}

// ---- lookup indexes ----

/// The items of an iterable, held for the call: a tuple as it is, anything
/// else iterated once by the host into a new list (its errors unchanged).
nb::object items_of(nb::handle iterable) {
  if (PyTuple_CheckExact(iterable.ptr())) return nb::borrow(iterable);
  return steal_checked(PySequence_List(iterable.ptr()));
}

std::span<PyObject* const> view_of(const nb::object& items) {
  return {PySequence_Fast_ITEMS(items.ptr()),
          static_cast<size_t>(PySequence_Fast_GET_SIZE(items.ptr()))};
}

/// -1, 0 or 1 as text `a` orders before, with or after `b`, in code-point
/// order. Requires: both exact strs.
int compare_text(PyObject* a, PyObject* b) {
  if (a == b) return 0;
  if (PyUnicode_KIND(a) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(b) == PyUnicode_1BYTE_KIND) {
    const Py_ssize_t len_a = PyUnicode_GET_LENGTH(a);
    const Py_ssize_t len_b = PyUnicode_GET_LENGTH(b);
    // Bytes of one-byte texts compare unsigned, which is their code-point order.
    const int order = std::memcmp(PyUnicode_1BYTE_DATA(a), PyUnicode_1BYTE_DATA(b),
                                  static_cast<size_t>(std::min(len_a, len_b)));
    if (order != 0) return order < 0 ? -1 : 1;
    return len_a < len_b ? -1 : (len_a > len_b ? 1 : 0);
  }
  return PyUnicode_Compare(a, b);  // exact strs: cannot fail
}

/// The key of a symbol's group: its section name stripped, None as "".
nb::object group_key(nb::handle sym) {
  nb::object name = section_name_of(sym);
  if (name.is_none()) return nb::borrow(handles().str_empty);
  return qn::text::strip(name);
}

/// `address or 0`, a sort key.
nb::object address_key(nb::handle sym) {
  nb::object address = address_of(sym);
  if (address.is_none()) return nb::borrow(handles().zero);
  if (PyLong_CheckExact(address.ptr())) return address;
  return is_true(address) ? address : nb::borrow(handles().zero);
}

/// Asks for the memory of each object ahead of use: records are read in group
/// order, far from the order they were made in, and waiting for each in turn
/// costs more than the work on it.
void prefetch_all(std::span<PyObject* const> objects) {
  for (PyObject* obj : objects) {
    __builtin_prefetch(obj);
    __builtin_prefetch(reinterpret_cast<const char*>(obj) + 64);
  }
}

/// A symbol of a group with its sort key in machine values, when it has one:
/// size, `address or 0`, name.
struct GroupEntry {
  PyObject* sym;  // borrowed from the items of the call
  long long size = 0, address = 0;
  PyObject* name = nullptr;  // an exact str borrowed from the record; null: no machine key
};

/// The entry of `sym`, with its machine key when it is a shared record whose
/// size and address are exact ints of 64 bits (or no address) and whose name
/// is an exact str.
GroupEntry group_entry(PyObject* sym) {
  GroupEntry entry{sym};
  const SymbolEntry* rec = qn::records::native<SymbolEntry>(sym);
  if (!rec || !PyUnicode_CheckExact(rec->name.ptr())) return entry;
  if (!qn::ints::as_i64(rec->size, entry.size)) return entry;
  if (!rec->address.is_none() && !qn::ints::as_i64(rec->address, entry.address)) return entry;
  entry.name = rec->name.ptr();
  return entry;
}

/// The group ordered by (-size, address or 0, name) through the host's
/// values, for symbols whose keys are not all machine values.
std::vector<size_t> host_group_order(const std::vector<GroupEntry>& group) {
  std::vector<nb::object> owned;  // keeps the key objects alive
  owned.reserve(group.size() * 3);
  for (const GroupEntry& entry : group) {
    owned.push_back(size_of(entry.sym));
    owned.push_back(address_key(entry.sym));
    owned.push_back(name_of(entry.sym));
  }
  const std::vector<nb::handle> keys(owned.begin(), owned.end());
  return qn::order::stable_order_rows(keys, 3, 0b001);
}

/// The symbols of one group sorted by (-size, address or 0, name), stably.
nb::object sort_group(const std::vector<GroupEntry>& group) {
  const bool native = std::all_of(group.begin(), group.end(),
                                  [](const GroupEntry& entry) { return entry.name != nullptr; });
  std::vector<size_t> order(group.size());
  if (native) {
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const GroupEntry& x = group[a];
      const GroupEntry& y = group[b];
      if (x.size != y.size) return x.size > y.size;
      if (x.address != y.address) return x.address < y.address;
      return compare_text(x.name, y.name) < 0;
    });
  } else {
    order = host_group_order(group);
  }
  nb::object out = steal_checked(PyList_New(static_cast<Py_ssize_t>(group.size())));
  for (size_t i = 0; i < order.size(); ++i) {
    PyObject* sym = group[order[i]].sym;
    Py_INCREF(sym);
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), sym);
  }
  return out;
}

/// Whether the group key `key` is non-empty, as the host's truth test says.
bool is_group(nb::handle key) {
  if (PyUnicode_CheckExact(key.ptr())) return PyUnicode_GET_LENGTH(key.ptr()) != 0;
  return is_true(key);
}

nb::object symbols_by_section(nb::handle symbols) {
  const nb::object items = items_of(symbols);
  nb::dict positions;  // key -> index into groups, so keys match as host keys do
  std::vector<nb::object> names;
  // The sort keys are read here, in input order, the order the records lie in memory.
  std::vector<std::vector<GroupEntry>> groups;
  for (PyObject* sym : view_of(items)) {
    nb::object key = group_key(sym);
    if (!is_group(key)) continue;
    PyObject* pos = PyDict_GetItemWithError(positions.ptr(), key.ptr());
    if (!pos && PyErr_Occurred()) throw nb::python_error();
    size_t idx = 0;
    if (pos) {
      idx = PyLong_AsSize_t(pos);
    } else {
      idx = groups.size();
      set_item(positions, key, nb::int_(idx));
      names.push_back(std::move(key));
      groups.emplace_back();
    }
    groups[idx].push_back(group_entry(sym));
  }
  nb::object index =
      steal_checked(PyObject_CallOneArg(handles().defaultdict.ptr(), handles().list_type.ptr()));
  for (size_t i = 0; i < groups.size(); ++i) set_item(index, names[i], sort_group(groups[i]));
  return index;
}

nb::dict issues_by_entity(nb::handle issues) {
  nb::dict groups;  // key -> list of ids, in order of first appearance
  for (nb::handle issue : issues) {
    nb::object entities = issue.attr("affected_entities");
    for (nb::handle entity : entities) {
      nb::object key = qn::text::strip(to_str(entity));
      if (!is_true(key)) continue;
      nb::object ids = get(groups, key, nb::none());
      if (ids.is_none()) {
        ids = nb::list();
        set_item(groups, key, ids);
      }
      if (PyList_Append(ids.ptr(), issue.attr("id").ptr()) != 0) throw nb::python_error();
    }
  }
  nb::dict out;
  for (auto [key, ids] : groups) {
    nb::object distinct = steal_checked(PySet_New(ids.ptr()));
    set_item(out, key, qn::host::sorted_list(distinct));
  }
  return out;
}

bool is_policy_violation(nb::handle category) {
  const Handles& h = handles();
  return compare(category, h.policy, Py_EQ) || compare(category, h.reserved, Py_EQ) ||
         compare(category, h.overflow, Py_EQ);
}

nb::dict issue_summary(nb::handle issue) {
  const Keys& k = handles().k;
  nb::object category = issue.attr("category");
  nb::dict out;
  set_item(out, k.id, issue.attr("id"));
  set_item(out, k.severity, issue.attr("severity").attr(k.value));
  set_item(out, k.category, category.attr(k.value));
  set_item(out, k.title, issue.attr("title"));
  set_item(out, k.description, issue.attr("description"));
  set_item(out, k.affected_entities, list_of(issue.attr("affected_entities")));
  set_item(out, k.is_policy_violation, nb::bool_(is_policy_violation(category)));
  return out;
}

nb::dict policy_issue_index(nb::handle issues) {
  nb::list items = list_of(issues);
  std::vector<nb::object> ids;
  std::vector<nb::handle> keys;
  for (nb::handle issue : items) ids.push_back(issue.attr("id"));
  for (const nb::object& id : ids) keys.push_back(id);
  nb::dict out;
  // Equal ids stay in input order, so the last issue of an id writes its summary.
  for (size_t idx : qn::order::stable_order_rows(keys, 1)) {
    set_item(out, ids[idx], issue_summary(items[idx]));
  }
  return out;
}

/// `int(delta)` for an int or float delta that has one; nullopt to skip it.
std::optional<nb::object> delta_value(nb::handle delta) {
  if (PyBool_Check(delta.ptr())) return std::nullopt;
  if (PyLong_Check(delta.ptr())) return to_int(delta);
  if (!PyFloat_Check(delta.ptr())) return std::nullopt;
  // A NaN or infinite delta has no byte count: skipped like any other non-number.
  if (!std::isfinite(PyFloat_AS_DOUBLE(delta.ptr()))) return std::nullopt;
  return to_int(delta);
}

nb::dict section_baseline_deltas(nb::handle regressions) {
  const Keys& k = handles().k;
  nb::dict out;
  nb::object sections = get(regressions, k.sections);
  if (!PyDict_Check(sections.ptr())) return out;
  nb::object items = steal_checked(PyObject_CallMethodNoArgs(sections.ptr(), k.items.ptr()));
  for (nb::handle item : items) {
    auto [name, payload] = qn::host::unpack_pair(item);
    if (!PyDict_Check(payload.ptr())) continue;
    std::optional<nb::object> delta = delta_value(get(payload, k.delta_bytes));
    if (delta) set_item(out, to_str(name), *delta);
  }
  return out;
}

/// sorted({str(id) for group in groups for id in group}).
template <class Groups>
nb::list merge_issue_ids(const Groups& groups) {
  nb::object ids = steal_checked(PySet_New(nullptr));
  for (nb::handle group : groups) {
    for (nb::handle id : group) {
      if (PySet_Add(ids.ptr(), to_str(id).ptr()) != 0) throw nb::python_error();
    }
  }
  return qn::host::sorted_list(ids);
}

nb::list merge_issue_ids_edge(nb::args groups, nb::kwargs kwargs) {
  for (auto [name, value] : kwargs) {
    PyErr_Format(PyExc_TypeError, "_merge_issue_ids() got an unexpected keyword argument '%U'",
                 name.ptr());
    throw nb::python_error();
  }
  return merge_issue_ids(groups);
}

// ---- range mappings ----

/// The sorted distinct values of one owner attribute, cut to `cap`, as texts.
nb::list owner_list(nb::handle values, nb::handle cap) {
  nb::object kept = head(qn::host::sorted_list(values), cap);
  nb::list out;
  for (nb::handle value : kept) out.append(to_str(value));
  return out;
}

/// How many items `seq[:cap]` keeps of `count`, when `cap` is an exact int.
std::optional<size_t> head_count(nb::handle cap, size_t count) {
  long long limit = 0;
  if (!qn::ints::as_i64(cap, limit)) return std::nullopt;
  const auto len = static_cast<long long>(count);
  if (limit < 0) limit = std::max(0LL, len + limit);
  return static_cast<size_t>(std::min(limit, len));
}

/// The first `cap` of the distinct texts in code-point order, as a new list.
nb::list first_distinct(std::vector<PyObject*>& texts, nb::handle cap) {
  prefetch_all(texts);
  std::sort(texts.begin(), texts.end(),
            [](PyObject* a, PyObject* b) { return compare_text(a, b) < 0; });
  const auto last = std::unique(texts.begin(), texts.end(),
                                [](PyObject* a, PyObject* b) { return compare_text(a, b) == 0; });
  const auto distinct = static_cast<size_t>(last - texts.begin());
  const size_t count = *head_count(cap, distinct);
  nb::object out = steal_checked(PyList_New(static_cast<Py_ssize_t>(count)));
  for (size_t i = 0; i < count; ++i) {
    Py_INCREF(texts[i]);
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), texts[i]);
  }
  return nb::steal<nb::list>(out.release());
}

/// The owner values of every symbol natively, when every symbol is a shared
/// record and each value is None or an exact str: then no host call can tell
/// this apart from the host's set and sort. False otherwise.
bool native_owner_values(std::span<PyObject* const> symbols,
                         std::array<std::vector<PyObject*>, 3>& buckets) {
  prefetch_all(symbols);
  for (PyObject* obj : symbols) {
    const SymbolEntry* sym = qn::records::native<SymbolEntry>(obj);
    if (!sym) return false;
    const std::array<PyObject*, 3> values{sym->object_file.ptr(), sym->archive.ptr(),
                                          sym->source_file.ptr()};
    for (size_t i = 0; i < values.size(); ++i) {
      PyObject* value = values[i];
      if (value == Py_None) continue;
      if (!PyUnicode_CheckExact(value)) return false;
      if (PyUnicode_GET_LENGTH(value) != 0) buckets[i].push_back(value);
    }
  }
  return true;
}

nb::dict owners_with_cap(nb::handle symbols, nb::handle cap) {
  const Keys& k = handles().k;
  const nb::object items = items_of(symbols);
  std::array<std::vector<PyObject*>, 3> buckets;
  nb::dict out;
  if (head_count(cap, 0) && native_owner_values(view_of(items), buckets)) {
    set_item(out, k.objects, first_distinct(buckets[0], cap));
    set_item(out, k.archives, first_distinct(buckets[1], cap));
    set_item(out, k.sources, first_distinct(buckets[2], cap));
    return out;
  }
  nb::object objects = steal_checked(PySet_New(nullptr));
  nb::object archives = steal_checked(PySet_New(nullptr));
  nb::object sources = steal_checked(PySet_New(nullptr));
  for (PyObject* sym : view_of(items)) {
    const std::array<std::pair<nb::object, nb::handle>, 3> fields{{{object_file_of(sym), objects},
                                                                   {archive_of(sym), archives},
                                                                   {source_file_of(sym), sources}}};
    for (const auto& [value, bucket] : fields) {
      if (is_set(value) && PySet_Add(bucket.ptr(), value.ptr()) != 0) throw nb::python_error();
    }
  }
  set_item(out, k.objects, owner_list(objects, cap));
  set_item(out, k.archives, owner_list(archives, cap));
  set_item(out, k.sources, owner_list(sources, cap));
  return out;
}

nb::dict owners_from_symbols(nb::handle symbols) {
  return owners_with_cap(symbols, bound("_MAX_RANGE_SYMBOLS"));
}

/// `demangled_name` when set, else `name`.
nb::object display_name(nb::handle sym) {
  nb::object demangled = demangled_name_of(sym);
  return is_set(demangled) ? demangled : name_of(sym);
}

/// The symbol summaries of a range, or with `detailed` the panel's symbol details.
nb::list symbol_rows(nb::handle symbols, nb::handle cap, bool detailed) {
  const Keys& k = handles().k;
  nb::list out;
  for (nb::handle sym : head(symbols, cap)) {
    nb::dict row;
    set_item(row, k.name, display_name(sym));
    set_item(row, k.size, size_of(sym));
    set_item(row, k.address, address_of(sym));
    if (detailed) {
      set_item(row, k.object_file, object_file_of(sym));
      set_item(row, k.archive, archive_of(sym));
      set_item(row, k.source_file, source_file_of(sym));
    }
    out.append(row);
  }
  return out;
}

nb::dict panel_with_cap(nb::handle section, nb::handle symbols, nb::handle owners,
                        nb::handle issue_ids, nb::handle baseline_delta, nb::handle cap) {
  const Keys& k = handles().k;
  nb::dict fields;
  set_item(fields, k.name, name_of(section));
  set_item(fields, k.execution_region, execution_region_of(section));
  set_item(fields, k.load_region, load_region_of(section));
  set_item(fields, k.vma, vma_of(section));
  set_item(fields, k.lma, lma_of(section));
  set_item(fields, k.size_bytes, size_of(section));
  set_item(fields, k.padding_before, padding_before_of(section));
  set_item(fields, k.padding_after, padding_after_of(section));
  nb::dict baseline;
  set_item(baseline, k.delta_bytes, baseline_delta);
  set_item(baseline, k.status, nb::str(baseline_delta.is_none() ? "unknown" : "available"));
  nb::dict policy;
  set_item(policy, k.issue_ids, issue_ids);
  const Py_ssize_t violations = PyObject_Length(issue_ids.ptr());
  if (violations < 0) throw nb::python_error();
  set_item(policy, k.violations_count, nb::int_(violations));
  nb::dict out;
  set_item(out, k.section, fields);
  set_item(out, k.symbol_breakdown, symbol_rows(symbols, cap, true));
  set_item(out, k.owners, owners);
  set_item(out, k.baseline, baseline);
  set_item(out, k.policy, policy);
  return out;
}

nb::dict section_panel_data(nb::handle section, nb::handle symbols, nb::handle owners,
                            nb::handle issue_ids, nb::handle baseline_delta) {
  return panel_with_cap(section, symbols, owners, issue_ids, baseline_delta,
                        bound("_MAX_RANGE_SYMBOLS"));
}

/// `size / region_size` when region_size > 0, else 0.0.
nb::object share_of(nb::handle size, nb::handle region_size) {
  return gt(region_size, handles().zero) ? div(size, region_size) : nb::borrow(handles().f_zero);
}

/// The arguments of one section range.
struct SectionRangeArgs {
  nb::handle region_name, section, section_start, section_end, region_size, kind, role, symbols,
      issue_ids, baseline_delta;
};

nb::dict section_range(const SectionRangeArgs& a, nb::handle cap) {
  const Handles& h = handles();
  const Keys& k = h.k;
  nb::dict owners = owners_with_cap(a.symbols, cap);
  nb::dict panel = panel_with_cap(a.section, a.symbols, owners, a.issue_ids, a.baseline_delta, cap);
  const nb::object size = clamped(size_of(a.section));
  const nb::object name = name_of(a.section);
  nb::dict out;
  set_item(out, k.id, join({a.region_name, h.str_colon, name, h.str_colon, a.section_start}));
  set_item(out, k.kind, a.kind);
  set_item(out, k.role, a.role);
  set_item(out, k.label, name);
  set_item(out, k.section_name, name);
  set_item(out, k.execution_region, execution_region_of(a.section));
  set_item(out, k.load_region, load_region_of(a.section));
  set_item(out, k.core_id, core_id_of(a.section));
  set_item(out, k.start_address, a.section_start);
  set_item(out, k.end_address, a.section_end);
  set_item(out, k.size_bytes, size);
  set_item(out, k.size_kib, div(size, h.kib));
  set_item(out, k.utilization_ratio_in_region, share_of(size, a.region_size));
  set_item(out, k.owners, owners);
  set_item(out, k.top_symbols, symbol_rows(a.symbols, cap, false));
  set_item(out, k.policy_issue_ids, a.issue_ids);
  set_item(out, k.baseline_delta_bytes, a.baseline_delta);
  set_item(out, k.panel, panel);
  set_item(out, k.is_synthetic, Py_False);
  set_item(out, k.lod_group_key, Py_None);
  return out;
}

nb::dict section_range_payload(nb::handle region_name, nb::handle section, nb::handle section_start,
                               nb::handle section_end, nb::handle region_size, nb::handle kind,
                               nb::handle role, nb::handle symbols, nb::handle issue_ids,
                               nb::handle baseline_delta) {
  return section_range({region_name, section, section_start, section_end, region_size, kind, role,
                        symbols, issue_ids, baseline_delta},
                       bound("_MAX_RANGE_SYMBOLS"));
}

/// `end - start + 1`, or 0 when that is negative.
nb::object span_size(nb::handle start, nb::handle end) {
  nb::object size = add(sub(end, start), handles().one);
  return lt(size, handles().zero) ? nb::borrow(handles().zero) : size;
}

nb::dict synthetic_range_payload(nb::handle range_id, nb::handle kind, nb::handle label,
                                 nb::handle start, nb::handle end, nb::handle region_size,
                                 nb::handle is_inter_section_gap) {
  const Handles& h = handles();
  const Keys& k = h.k;
  const nb::object size = span_size(start, end);
  nb::dict owners;
  set_item(owners, k.objects, nb::list());
  set_item(owners, k.archives, nb::list());
  set_item(owners, k.sources, nb::list());
  nb::dict out;
  set_item(out, k.id, range_id);
  set_item(out, k.kind, kind);
  set_item(out, k.label, label);
  set_item(out, k.section_name, Py_None);
  set_item(out, k.execution_region, Py_None);
  set_item(out, k.load_region, Py_None);
  set_item(out, k.core_id, Py_None);
  set_item(out, k.start_address, start);
  set_item(out, k.end_address, end);
  set_item(out, k.size_bytes, size);
  set_item(out, k.size_kib, div(size, h.kib));
  set_item(out, k.utilization_ratio_in_region, share_of(size, region_size));
  set_item(out, k.owners, owners);
  set_item(out, k.top_symbols, nb::list());
  set_item(out, k.policy_issue_ids, nb::list());
  set_item(out, k.baseline_delta_bytes, Py_None);
  set_item(out, k.panel, nb::dict());
  set_item(out, k.is_synthetic, Py_True);
  set_item(out, k.is_inter_section_gap, nb::bool_(is_true(is_inter_section_gap)));
  set_item(out, k.lod_group_key, join({kind, h.str_colon, start}));
  return out;
}

// ---- intervals, free space and boundaries ----

nb::object make_interval(nb::handle start, nb::handle end) {
  return qn::records::make(Interval{nb::borrow(start), nb::borrow(end)});
}

/// Fields of an interval: natively for ours, by attribute for stand-ins.
nb::object start_of(nb::handle iv) {
  return qn::records::field(iv, qn::records::native<Interval>(iv), &Interval::start, "start");
}
nb::object end_of(nb::handle iv) {
  return qn::records::field(iv, qn::records::native<Interval>(iv), &Interval::end, "end");
}

nb::object interval_size(const Interval& iv) {
  return span_size(iv.start, iv.end);
}

nb::object clip_interval(nb::handle interval, nb::handle lower, nb::handle upper) {
  nb::object start = host_max(start_of(interval), lower);
  nb::object end = nb::borrow(lt(upper, end_of(interval)) ? upper : nb::handle(end_of(interval)));
  if (lt(end, start)) return nb::none();
  return make_interval(start, end);
}

/// The occupied intervals merged where they overlap or touch, as new intervals.
std::vector<Interval> merge_occupied(nb::handle occupied) {
  nb::list items = list_of(occupied);
  std::vector<Interval> given;
  std::vector<nb::handle> keys;
  for (nb::handle iv : items) given.push_back({start_of(iv), end_of(iv)});
  for (const Interval& iv : given) {
    keys.push_back(iv.start);
    keys.push_back(iv.end);
  }
  std::vector<Interval> merged;
  for (size_t idx : qn::order::stable_order_rows(keys, 2)) {
    const Interval& iv = given[idx];
    if (!merged.empty() && !gt(iv.start, add(merged.back().end, handles().one))) {
      merged.back().end = host_max(merged.back().end, iv.end);
      continue;
    }
    merged.push_back(iv);
  }
  return merged;
}

nb::list free_intervals(nb::handle start, nb::handle end, nb::handle occupied) {
  nb::list out;
  if (lt(end, start)) return out;
  if (!is_true(occupied)) {
    out.append(nb::make_tuple(make_interval(start, end), false));
    return out;
  }
  std::vector<std::pair<Interval, bool>> pairs;
  nb::object cursor = nb::borrow(start);
  bool seen = false;
  for (const Interval& iv : merge_occupied(occupied)) {
    if (gt(iv.start, cursor)) pairs.push_back({{cursor, sub(iv.start, handles().one)}, seen});
    seen = true;
    cursor = host_max(cursor, add(iv.end, handles().one));
  }
  if (!gt(cursor, end)) pairs.push_back({{cursor, nb::borrow(end)}, false});
  for (auto& [iv, flag] : pairs) {
    if (!gt(interval_size(iv), handles().zero)) continue;
    out.append(nb::make_tuple(qn::records::make(std::move(iv)), flag));
  }
  return out;
}

nb::list boundary_payload(nb::handle boundaries, nb::handle region_start, nb::handle region_end) {
  const Keys& k = handles().k;
  nb::list out;
  for (nb::handle address : qn::host::sorted_list(boundaries)) {
    const char* kind = "internal";
    const char* label = "boundary";
    if (compare(address, region_start, Py_EQ)) {
      kind = "start";
      label = "region start";
    } else if (compare(address, region_end, Py_EQ)) {
      kind = "end";
      label = "region end";
    }
    nb::dict marker;
    set_item(marker, k.address, to_int(address));
    set_item(marker, k.kind, nb::str(kind));
    set_item(marker, k.label, nb::str(label));
    out.append(marker);
  }
  return out;
}

// ---- region layout ----

/// The arguments of one region layout, and what every section of it shares.
struct RegionInput {
  nb::handle region, section_symbols, issues_by_entity, section_baseline_deltas, usage;
  nb::object name, start, end, size;           // the region's, size as an int >= 0
  nb::object stack_set, heap_set;              // hint section names, as texts
  nb::object section_kind, section_role, cap;  // bound names, read once per call
};

/// `{str(name) for name in hints.get(key, ())}`.
nb::object hint_set(nb::handle hints, nb::handle key) {
  nb::object names = get(hints, key, nb::tuple());
  nb::object out = steal_checked(PySet_New(nullptr));
  for (nb::handle name : names) {
    if (PySet_Add(out.ptr(), to_str(name).ptr()) != 0) throw nb::python_error();
  }
  return out;
}

/// Running totals of one layout.
struct LayoutTotals {
  nb::object stack = nb::int_(0), heap = nb::int_(0), reserved = nb::int_(0),
             protected_ = nb::int_(0), used = nb::int_(0);
};

/// Adds `size` to the counter of `kind`, when the kind has one.
void count_kind(LayoutTotals& t, nb::handle kind, nb::handle size) {
  for (auto [text, counter] :
       {std::pair{"stack", &t.stack}, std::pair{"heap", &t.heap},
        std::pair{"reserved", &t.reserved}, std::pair{"protected", &t.protected_}}) {
    const bool match = PyUnicode_Check(kind.ptr())
                           ? PyUnicode_CompareWithASCIIString(kind.ptr(), text) == 0
                           : compare(kind, nb::str(text), Py_EQ);
    if (match) {
      *counter = add(*counter, size);
      return;
    }
  }
}

nb::object call_kind(const RegionInput& in, nb::handle section_name) {
  PyObject* args[5] = {nullptr, section_name.ptr(), in.name.ptr(), in.stack_set.ptr(),
                       in.heap_set.ptr()};
  return steal_checked(PyObject_Vectorcall(in.section_kind.ptr(), args + 1,
                                           2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           handles().kind_kwnames.ptr()));
}

nb::object call_role(const RegionInput& in, nb::handle section_name) {
  PyObject* args[3] = {nullptr, section_name.ptr(), in.name.ptr()};
  return steal_checked(PyObject_Vectorcall(in.section_role.ptr(), args + 1,
                                           2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

/// The padding range on one side of a section, with its two boundaries.
void add_padding(const RegionInput& in, nb::handle section_name, nb::handle start, nb::handle end,
                 const char* side, nb::list& ranges, nb::handle boundaries) {
  const Handles& h = handles();
  if (PySet_Add(boundaries.ptr(), start.ptr()) != 0 ||
      PySet_Add(boundaries.ptr(), end.ptr()) != 0) {
    throw nb::python_error();
  }
  const std::string id_side = std::string(":padding-") + side + ":";
  const std::string label_side = std::string(" (padding ") + side + ")";
  nb::object id = join({in.name, h.str_colon, section_name, nb::str(id_side.c_str()), start});
  nb::object label = join({section_name, nb::str(label_side.c_str())});
  ranges.append(
      synthetic_range_payload(id, nb::str("padding"), label, start, end, in.size, Py_False));
}

/// Places one section: counters, boundaries, occupied space, its range and padding.
void place_section(const RegionInput& in, nb::handle section, LayoutTotals& totals,
                   nb::list& occupied, nb::list& ranges, nb::handle boundaries) {
  const nb::object name = name_of(section);
  const nb::object start = vma_of(section);
  const nb::object size = clamped(size_of(section));
  const bool has_size = gt(size, handles().zero);
  const nb::object end = has_size ? sub(add(start, size), handles().one) : start;
  const nb::object kind = call_kind(in, name);
  count_kind(totals, kind, size);
  totals.used = add(totals.used, size);
  if (PySet_Add(boundaries.ptr(), start.ptr()) != 0 ||
      PySet_Add(boundaries.ptr(), end.ptr()) != 0) {
    throw nb::python_error();
  }
  if (has_size) {
    nb::object clipped = clip_interval(make_interval(start, end), in.start, in.end);
    if (!clipped.is_none()) occupied.append(clipped);
  }
  const nb::object role = call_role(in, name);
  const std::array<nb::object, 2> id_groups{get(in.issues_by_entity, name, nb::list()),
                                            get(in.issues_by_entity, in.name, nb::list())};
  nb::object issue_ids = merge_issue_ids(id_groups);
  nb::object symbols = get(in.section_symbols, name, nb::list());
  nb::object delta = get(in.section_baseline_deltas, name);
  ranges.append(section_range(
      {in.name, section, start, end, in.size, kind, role, symbols, issue_ids, delta}, in.cap));
  const nb::object before = padding_before_of(section);
  if (gt(before, handles().zero)) {
    add_padding(in, name, sub(start, before), sub(start, handles().one), "before", ranges,
                boundaries);
  }
  const nb::object after = padding_after_of(section);
  if (gt(after, handles().zero)) {
    add_padding(in, name, add(end, handles().one), add(end, after), "after", ranges, boundaries);
  }
}

/// `int(region.size) if region.size else 0`, then 0 when negative.
nb::object region_size_of(nb::handle region) {
  nb::object size = region.attr("size");
  if (!is_true(size)) return nb::borrow(handles().zero);
  nb::object value = to_int(size);
  return lt(value, handles().zero) ? nb::borrow(handles().zero) : value;
}

/// The sections ordered by (vma, size, name), stably.
nb::list ordered_sections(nb::handle sections) {
  nb::list items = list_of(sections);
  std::vector<nb::object> owned;
  std::vector<nb::handle> keys;
  for (nb::handle sec : items) {
    for (nb::object key : {vma_of(sec), size_of(sec), name_of(sec)})
      owned.push_back(std::move(key));
  }
  for (const nb::object& key : owned) keys.push_back(key);
  return qn::order::reorder(items, qn::order::stable_order_rows(keys, 3));
}

/// The ranges ordered by (int(start), int(end), str(id)), stably.
nb::list ordered_ranges(nb::handle ranges) {
  const Keys& k = handles().k;
  std::vector<nb::object> owned;
  std::vector<nb::handle> keys;
  for (nb::handle range : ranges) {
    owned.push_back(to_int(get(range, k.start_address, handles().zero)));
    owned.push_back(to_int(get(range, k.end_address, handles().zero)));
    owned.push_back(to_str(get(range, k.id, handles().str_empty)));
  }
  for (const nb::object& key : owned) keys.push_back(key);
  return qn::order::reorder(ranges, qn::order::stable_order_rows(keys, 3));
}

/// Ranges per 4 KiB of region (at least one unit), rounded to 4 decimals.
nb::object density_score(nb::handle range_count, nb::handle region_size) {
  nb::object units = div(region_size, nb::float_(4096.0));
  nb::object divisor = lt(units, handles().f_one) ? nb::borrow(handles().f_one) : units;
  return round_to(div(range_count, divisor), 4);
}

/// used, free, ratio and overflow: the usage record's, or computed from the ranges.
std::array<nb::object, 4> usage_totals(const RegionInput& in, const LayoutTotals& totals,
                                       nb::handle pairs) {
  const Handles& h = handles();
  if (!in.usage.is_none()) {
    return {in.usage.attr("used_bytes"), in.usage.attr("free_bytes"),
            in.usage.attr("utilization_ratio"), in.usage.attr("overflow_bytes")};
  }
  nb::object free = nb::int_(0);
  for (nb::handle pair : pairs) free = add(free, interval_size(nb::cast<Interval&>(pair[0])));
  const bool sized = !compare(in.size, h.zero, Py_EQ);
  nb::object ratio = sized ? div(totals.used, in.size) : nb::borrow(h.f_zero);
  nb::object over = sub(totals.used, in.size);
  return {totals.used, free, ratio, gt(over, h.zero) ? over : nb::borrow(h.zero)};
}

nb::dict layout_stats(const LayoutTotals& totals, nb::handle padding_bytes, size_t sections,
                      size_t free_ranges) {
  const Keys& k = handles().k;
  nb::object padding = to_int(padding_bytes);
  nb::dict stats;
  set_item(stats, k.stack_bytes, totals.stack);
  set_item(stats, k.heap_bytes, totals.heap);
  set_item(stats, k.padding_bytes,
           lt(padding, handles().zero) ? nb::borrow(handles().zero) : padding);
  set_item(stats, k.reserved_bytes, totals.reserved);
  set_item(stats, k.protected_bytes, totals.protected_);
  set_item(stats, k.sections_count, nb::int_(sections));
  set_item(stats, k.free_ranges_count, nb::int_(free_ranges));
  return stats;
}

nb::dict build_region_layout(nb::handle region, nb::handle sections, nb::handle section_symbols,
                             nb::handle issues_by_entity, nb::handle section_baseline_deltas,
                             nb::handle stack_heap_rule_hints, nb::handle usage,
                             nb::handle padding_bytes) {
  const Handles& h = handles();
  const Keys& k = h.k;
  RegionInput in{region,
                 section_symbols,
                 issues_by_entity,
                 section_baseline_deltas,
                 usage,
                 region.attr("name"),
                 region.attr("start_address"),
                 region.attr("end_address"),
                 region_size_of(region),
                 nb::object(),
                 nb::object(),
                 bound("_section_kind"),
                 bound("_section_role"),
                 bound("_MAX_RANGE_SYMBOLS")};
  nb::list ordered = ordered_sections(sections);
  nb::object boundaries = steal_checked(PySet_New(nullptr));
  if (PySet_Add(boundaries.ptr(), in.start.ptr()) != 0 ||
      PySet_Add(boundaries.ptr(), in.end.ptr()) != 0) {
    throw nb::python_error();
  }
  in.stack_set = hint_set(stack_heap_rule_hints, k.stack_sections);
  in.heap_set = hint_set(stack_heap_rule_hints, k.heap_sections);
  LayoutTotals totals;
  nb::list occupied, ranges;
  for (nb::handle section : ordered)
    place_section(in, section, totals, occupied, ranges, boundaries);
  nb::list pairs = free_intervals(in.start, in.end, occupied);
  for (nb::handle pair : pairs) {
    nb::object iv = pair[0];
    const bool gap = is_true(pair[1]);
    nb::object start = start_of(iv);
    ranges.append(
        synthetic_range_payload(join({in.name, nb::str(":free:"), start}), h.str_free,
                                nb::str(gap ? "Inter-section gap (alignment waste)" : "Free space"),
                                start, end_of(iv), in.size, nb::bool_(gap)));
  }
  const auto [used, free, ratio, overflow] = usage_totals(in, totals, pairs);
  nb::object range_count = nb::int_(ranges.size());
  nb::dict out;
  set_item(out, k.id, in.name);
  set_item(out, k.name, in.name);
  set_item(out, k.category, region.attr("category").attr(k.value));
  set_item(out, k.start_address, in.start);
  set_item(out, k.end_address, in.end);
  set_item(out, k.size_bytes, in.size);
  set_item(out, k.used_bytes, used);
  set_item(out, k.free_bytes, free);
  set_item(out, k.utilization_ratio, ratio);
  set_item(out, k.overflow_bytes, overflow);
  set_item(out, k.range_count, range_count);
  set_item(out, k.density_score, density_score(range_count, in.size));
  set_item(out, k.stats, layout_stats(totals, padding_bytes, ordered.size(), pairs.size()));
  set_item(out, k.boundaries, boundary_payload(boundaries, in.start, in.end));
  set_item(out, k.ranges, ordered_ranges(ranges));
  return out;
}

// ---- render hints ----

nb::object clamp(nb::handle value, nb::handle lower, nb::handle upper) {
  nb::handle result = value;
  if (gt(lower, result)) result = lower;
  if (lt(upper, result)) result = upper;
  return nb::borrow(result);
}

/// A layout entry read leniently: `get(key, fallback)`, a false value as `zero`.
nb::object entry_or(nb::handle layout, nb::handle key, nb::handle fallback, nb::handle zero) {
  nb::object value = get(layout, key, fallback);
  return is_true(value) ? value : nb::borrow(zero);
}

nb::dict build_region_render_hints(nb::handle region, nb::handle total_region_bytes,
                                   nb::handle regions_count) {
  const Handles& h = handles();
  const Keys& k = h.k;
  nb::object base = bound("_RENDER_BASE_HEIGHT_PX");
  nb::object min_height = bound("_RENDER_MIN_HEIGHT_PX");
  nb::object max_height = bound("_RENDER_MAX_HEIGHT_PX");
  nb::object mode = bound("_RENDER_LAYOUT_MODE");
  nb::object ranges = host_max(to_int(entry_or(region, k.range_count, h.zero, h.zero)), h.zero);
  nb::object density = to_float(entry_or(region, k.density_score, h.f_zero, h.f_zero));
  nb::object size = host_max(to_int(entry_or(region, k.size_bytes, h.zero, h.zero)), h.zero);
  nb::object range_bonus =
      clamp(mul(sub(ranges, nb::int_(40)), nb::float_(1.2)), h.f_zero, nb::float_(360.0));
  nb::object density_bonus =
      clamp(mul(sub(density, h.f_one), nb::float_(140.0)), h.f_zero, nb::float_(220.0));
  nb::object preferred = round_int(clamp(add(add(base, range_bonus), density_bonus),
                                         to_float(min_height), to_float(max_height)));
  nb::object budget = host_max(mul(regions_count, base), base);
  nb::object proportional = round_int(mul(div(size, host_max(total_region_bytes, h.one)), budget));
  nb::dict out;
  set_item(out, k.layout_mode, mode);
  set_item(out, k.min_height_px, min_height);
  set_item(out, k.preferred_height_px, preferred);
  set_item(out, k.scaled_for_readability, nb::bool_(gt(preferred, proportional)));
  return out;
}

}  // namespace

NB_MODULE(layout_contract, m) {
  m.doc() = "Region strips of the memory view: indexes, range mappings, layouts, render hints.";
  load_handles(m);
  qn::host::bind_names(m, "quelmark.analysis.visualization_contracts.section_traits",
                       {"_section_kind", "_section_role"});
  qn::host::bind_names(m, "quelmark.analysis.region_usage_calc", {"RegionUsageCalcResult"});
  qn::host::bind_names(m, qn::views::limits_module,
                       {"_MAX_RANGE_SYMBOLS", "_RENDER_BASE_HEIGHT_PX", "_RENDER_MIN_HEIGHT_PX",
                        "_RENDER_MAX_HEIGHT_PX", "_RENDER_LAYOUT_MODE"});

  qn::records::bind_record<Interval>(m).def_prop_ro("size", &interval_size);

  m.def("_symbols_by_section", &symbols_by_section, nb::arg("symbols").none());
  m.def("_issues_by_entity", &issues_by_entity, nb::arg("issues").none());
  m.def("_policy_issue_index", &policy_issue_index, nb::arg("issues").none());
  m.def("_section_baseline_deltas", &section_baseline_deltas, nb::arg("regressions").none());
  m.def("_merge_issue_ids", &merge_issue_ids_edge);

  m.def("_owners_from_symbols", &owners_from_symbols, nb::arg("symbols").none());
  m.def("_section_panel_data", &section_panel_data, nb::kw_only(), nb::arg("section").none(),
        nb::arg("symbols").none(), nb::arg("owners").none(), nb::arg("issue_ids").none(),
        nb::arg("baseline_delta").none());
  m.def("_section_range_payload", &section_range_payload, nb::kw_only(),
        nb::arg("region_name").none(), nb::arg("section").none(), nb::arg("section_start").none(),
        nb::arg("section_end").none(), nb::arg("region_size").none(), nb::arg("kind").none(),
        nb::arg("role").none(), nb::arg("symbols").none(), nb::arg("issue_ids").none(),
        nb::arg("baseline_delta").none());
  m.def("_synthetic_range_payload", &synthetic_range_payload, nb::kw_only(),
        nb::arg("range_id").none(), nb::arg("kind").none(), nb::arg("label").none(),
        nb::arg("start").none(), nb::arg("end").none(), nb::arg("region_size").none(),
        nb::arg("is_inter_section_gap").none() = false);

  m.def("_free_intervals", &free_intervals, nb::arg("start").none(), nb::arg("end").none(),
        nb::arg("occupied").none());
  m.def("_clip_interval", &clip_interval, nb::arg("interval").none(), nb::kw_only(),
        nb::arg("lower").none(), nb::arg("upper").none());
  m.def("_boundary_payload", &boundary_payload, nb::arg("boundaries").none(), nb::kw_only(),
        nb::arg("region_start").none(), nb::arg("region_end").none());
  m.def("_build_region_layout", &build_region_layout, nb::kw_only(), nb::arg("region").none(),
        nb::arg("sections").none(), nb::arg("section_symbols").none(),
        nb::arg("issues_by_entity").none(), nb::arg("section_baseline_deltas").none(),
        nb::arg("stack_heap_rule_hints").none(), nb::arg("usage").none(),
        nb::arg("padding_bytes").none());
  m.def("_build_region_render_hints", &build_region_render_hints, nb::kw_only(),
        nb::arg("region").none(), nb::arg("total_region_bytes").none(),
        nb::arg("regions_count").none());
  m.def("_clamp", &clamp, nb::arg("value").none(), nb::arg("lower").none(),
        nb::arg("upper").none());
}
