// Works out, for every memory region of a normalised build model, the bytes
// its sections use, the bytes left free or overflowing and the fraction used.
//
// Regions and sections are read natively when they are the shared records and
// by attribute otherwise, so stand-ins work. Counts stay machine words while
// they are exact ints that fit; past 64 bits, or for any other value, the
// host's own arithmetic takes over, so every figure equals the host's exactly.
// Invariant: every region and every mapped section yields an entry; nothing is
// raised of the module's own, host errors (a missing attribute, a size that
// does not compare with 0) pass through unchanged. Favours simplicity: one
// pass per table, lookups by name in host dicts (names match as host keys do).

#include "quelmark_native.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace quelmark::analysis {

/// The usage of one region; host values, so counts stay exact.
struct RegionUsageResult {
  nb::object region_name, region_size, used_bytes, free_bytes, utilization_ratio, overflow_bytes;
};

}  // namespace quelmark::analysis

namespace quelmark::records {

template <>
struct Traits<analysis::RegionUsageResult> {
  using T = analysis::RegionUsageResult;
  static constexpr const char* name = "RegionUsageResult";
  static constexpr bool frozen = false;
  static constexpr Field<T> fields[] = {
      {"region_name", &T::region_name},
      {"region_size", &T::region_size},
      {"used_bytes", &T::used_bytes},
      {"free_bytes", &T::free_bytes},
      {"utilization_ratio", &T::utilization_ratio},
      {"overflow_bytes", &T::overflow_bytes},
  };
};

}  // namespace quelmark::records

namespace {

using qn::analysis::RegionUsageResult;
using qn::host::compare;
using qn::host::steal_checked;

// ---- counts: machine words while they fit, host values otherwise ----

/// A byte count, or whatever the model holds in its place.
using Amount = qn::ints::Exact;
using qn::ints::add;
using qn::ints::subtract;
using qn::ints::to_host;

/// Every integer of at most this magnitude converts to a double exactly.
constexpr int64_t exact_double_limit = int64_t{1} << 53;

Amount from_host(nb::handle obj) {
  return qn::ints::exact_from_host(obj);
}

/// max(a, 0), compared as the host compares: a negative count counts as 0.
Amount clamp(const Amount& a) {
  if (!a.host.is_valid()) return Amount{a.value < 0 ? 0 : a.value, {}};
  return compare(nb::int_(0), a.host, Py_GT) ? Amount{} : a;
}

bool is_positive(const Amount& a) {
  return a.host.is_valid() ? compare(a.host, nb::int_(0), Py_GT) : a.value > 0;
}

bool is_exact_double(const Amount& a) {
  return !a.host.is_valid() && a.value >= -exact_double_limit && a.value <= exact_double_limit;
}

/// used / size as the host's true division: both values convert exactly and
/// IEEE division rounds correctly, as the host does; past 2**53 the host divides.
nb::object divide(const Amount& used, const Amount& size) {
  if (is_exact_double(used) && is_exact_double(size)) {
    return nb::float_(static_cast<double>(used.value) / static_cast<double>(size.value));
  }
  return steal_checked(PyNumber_TrueDivide(to_host(used).ptr(), to_host(size).ptr()));
}

/// `size or 0`: a region without a size (None) or of size 0 has capacity 0.
Amount size_or_zero(nb::handle size) {
  Amount a = from_host(size);
  if (!a.host.is_valid()) return a;
  return qn::host::is_true(size) ? a : Amount{};
}

// ---- the model's fields, native records or stand-ins ----

using qn::records::MemoryRegion;
using qn::records::SectionPlacement;

nb::object region_name(nb::handle region) {
  return qn::records::field(region, qn::records::native<MemoryRegion>(region), &MemoryRegion::name,
                            "name");
}

nb::object region_size(nb::handle region) {
  return qn::records::field(region, qn::records::native<MemoryRegion>(region), &MemoryRegion::size,
                            "size");
}

nb::object section_region(nb::handle sec) {
  return qn::records::field(sec, qn::records::native<SectionPlacement>(sec),
                            &SectionPlacement::execution_region, "execution_region");
}

nb::object section_size(nb::handle sec) {
  return qn::records::field(sec, qn::records::native<SectionPlacement>(sec),
                            &SectionPlacement::size, "size");
}

/// The items of `items` as a list or tuple, so they can be walked twice.
nb::object as_sequence(nb::object items) {
  if (PyList_CheckExact(items.ptr()) || PyTuple_CheckExact(items.ptr())) return items;
  return nb::list(items);
}

// ---- the used and size tables ----

/// One entry of the used table.
struct UsedEntry {
  nb::object name;  // the key as first seen
  Amount used;      // bytes of the sections placed under this name so far
};

/// The two tables, each a host dict from name to a position in its vector, so
/// names match exactly as host keys do and insertion order is kept.
struct Tables {
  nb::dict used_pos;            // name -> index into `used`
  std::vector<UsedEntry> used;  // in order of first appearance
  nb::dict size_pos;            // name -> index into `sizes`
  std::vector<Amount> sizes;    // the last size per region name
};

std::optional<size_t> find(const nb::dict& index, nb::handle name) {
  PyObject* pos = PyDict_GetItemWithError(index.ptr(), name.ptr());
  if (!pos) {
    if (PyErr_Occurred()) throw nb::python_error();
    return std::nullopt;
  }
  return PyLong_AsSize_t(pos);
}

void append(nb::dict& index, nb::handle name, size_t pos) {
  if (PyDict_SetItem(index.ptr(), name.ptr(), nb::int_(pos).ptr()) != 0) throw nb::python_error();
}

/// The used table starts with every region name at 0, first position kept.
void read_region_names(Tables& t, nb::handle regions) {
  for (nb::handle region : regions) {
    nb::object name = region_name(region);
    if (find(t.used_pos, name)) continue;
    t.used.push_back({name, Amount{}});
    append(t.used_pos, name, t.used.size() - 1);
  }
}

/// The size table: first position per name, the size of the last region.
void read_region_sizes(Tables& t, nb::handle regions) {
  for (nb::handle region : regions) {
    Amount size = size_or_zero(region_size(region));
    nb::object name = region_name(region);
    if (auto pos = find(t.size_pos, name)) {
      t.sizes[*pos] = size;
      continue;
    }
    t.sizes.push_back(size);
    append(t.size_pos, name, t.sizes.size() - 1);
  }
}

/// Adds each mapped section's size, never below 0, to its execution region.
void read_sections(Tables& t, nb::handle sections) {
  for (nb::handle sec : sections) {
    nb::object name = section_region(sec);
    if (name.is_none() || (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) == 0)) {
      continue;  // not mapped: counted nowhere
    }
    const std::optional<size_t> pos = find(t.used_pos, name);
    const Amount placed = clamp(from_host(section_size(sec)));
    if (pos) {
      t.used[*pos].used = add(t.used[*pos].used, placed);
      continue;
    }
    // A name no region bears joins the end, after every model region.
    t.used.push_back({name, add(Amount{}, placed)});
    append(t.used_pos, name, t.used.size() - 1);
  }
}

/// The usage of one used-table entry; `raw_size` is null for a name that no
/// model region bears, which never overflows.
nb::object make_usage(const UsedEntry& entry, const Amount* raw_size) {
  const Amount size = clamp(raw_size ? *raw_size : Amount{});
  const Amount overflow = raw_size ? clamp(subtract(entry.used, size)) : Amount{};
  const Amount free = clamp(subtract(size, entry.used));
  nb::object ratio = is_positive(size) ? divide(entry.used, size) : nb::float_(0.0);
  return qn::records::make(RegionUsageResult{entry.name, to_host(size), to_host(entry.used),
                                             to_host(free), ratio, to_host(overflow)});
}

// ---- host edge ----

nb::dict compute_region_usage(nb::handle model) {
  using qn::records::NormalizedBuildModel;
  const auto* native = qn::records::native<NormalizedBuildModel>(model);
  nb::object regions =
      qn::records::field(model, native, &NormalizedBuildModel::memory_regions, "memory_regions");
  nb::object sections =
      qn::records::field(model, native, &NormalizedBuildModel::sections, "sections");
  Tables t;
  regions = as_sequence(regions);  // walked once per table
  read_region_names(t, regions);
  read_region_sizes(t, regions);
  read_sections(t, sections);
  nb::dict result;
  for (const UsedEntry& entry : t.used) {
    const std::optional<size_t> pos = find(t.size_pos, entry.name);
    nb::object usage = make_usage(entry, pos ? &t.sizes[*pos] : nullptr);
    if (PyDict_SetItem(result.ptr(), entry.name.ptr(), usage.ptr()) != 0) {
      throw nb::python_error();
    }
  }
  return result;
}

}  // namespace

NB_MODULE(region_usage_calc, m) {
  m.doc() = "Region usage: used, free and overflowing bytes of every memory region.";
  // The model type's module loads with this one, as the host layer's would.
  nb::module_::import_("quelmark.toolchains.base");

  qn::records::bind_record<RegionUsageResult>(m);
  m.def("compute_region_usage", &compute_region_usage, nb::arg("model"));
  // The same record and function under the names other services know them by.
  m.attr("RegionUsageCalcResult") = m.attr("RegionUsageResult");
  m.attr("compute_region_usage_calc") = m.attr("compute_region_usage");
}
