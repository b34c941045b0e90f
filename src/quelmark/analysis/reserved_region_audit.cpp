// Judges the sections of a build model against its memory regions by name
// alone: sections of non-zero size executing in a region whose name marks it
// reserved (errors), and sections without a region, code in RAM-like memory or
// RAM data in flash (warnings).
//
// Names are lower-cased by the host's full lower-casing (natively for ASCII)
// and tested for the hints as plain substrings; region names, categories and
// sizes compare as the host compares them. Regions and sections are read
// natively when they are the shared records and by attribute otherwise.
// Invariant: issues come in section order, at most one per detector and
// section; nothing is raised of the module's own, host errors pass through.
// Favours simplicity: one pass over the regions, one over the sections.

#include <span>
#include <string>
#include <string_view>

#include "quelmark_native.h"

namespace nb = nanobind;
namespace qn = quelmark;
namespace rec = quelmark::records;

namespace {

using qn::host::compare;
using qn::host::steal_checked;

constexpr std::string_view reserved_region_hints[] = {"reserved", "rsv", "hse_fw",
                                                      "bootloader_reserved"};
constexpr std::string_view text_section_hints[] = {".text", ".rodata", ".init", ".vectors", ".isr"};
constexpr std::string_view ram_section_hints[] = {".data", ".bss", ".heap", ".stack"};

/// What one kind of finding always says; the texts naming the section and
/// region are built per issue.
struct Kind {
  const char* id_prefix;
  const char* title;
  const char* description;  // a format: the section, then the region
  const char* hint;
  bool is_error;  // ERROR in RESERVED; the others are WARNING in PLACEMENT
};

constexpr Kind reserved_kind{"reserved_region.", "Section placed in reserved region",
                             "Section %S is mapped to reserved region %S.",
                             "Review linker placement rules for reserved/firmware regions.", true};
constexpr Kind unmapped_kind{"placement.unmapped.", "Section has no resolved execution region",
                             "Section %S could not be mapped to a memory region.",
                             "Check linker script and MAP region declarations.", false};
constexpr Kind text_in_ram_kind{"placement.text_in_ram.", "Code/rodata section executing from RAM",
                                "Section %S executes from %S which is RAM-like memory.",
                                "If intentional, document it; otherwise adjust placement to FLASH.",
                                false};
constexpr Kind ram_in_flash_kind{"placement.ram_section_in_flash.",
                                 "RAM-oriented section mapped to FLASH",
                                 "Section %S is mapped to %S but appears RAM-oriented.",
                                 "Review section VMA/LMA mapping and startup copy rules.", false};

// ---- host handles, looked up once when the module loads ----

struct Handles {
  nb::handle error, warning;         // IssueSeverity members
  nb::handle reserved, placement;    // IssueCategory members
  nb::handle ram, tcm;               // RAM-like region categories
  nb::handle flash, external_flash;  // flash region categories
};

Handles& handles() {
  static Handles h;
  return h;
}

void load_handles() {
  using qn::host::import_attr;
  Handles& h = handles();
  h.error = import_attr("quelmark.domain", "IssueSeverity.ERROR");
  h.warning = import_attr("quelmark.domain", "IssueSeverity.WARNING");
  h.reserved = import_attr("quelmark.domain", "IssueCategory.RESERVED");
  h.placement = import_attr("quelmark.domain", "IssueCategory.PLACEMENT");
  h.ram = import_attr("quelmark.domain", "MemoryRegionCategory.RAM");
  h.tcm = import_attr("quelmark.domain", "MemoryRegionCategory.TCM");
  h.flash = import_attr("quelmark.domain", "MemoryRegionCategory.FLASH");
  h.external_flash = import_attr("quelmark.domain", "MemoryRegionCategory.EXTERNAL_FLASH");
}

// ---- the model's fields, native records or stand-ins ----

using rec::MemoryRegion;
using rec::NormalizedBuildModel;
using rec::SectionPlacement;

struct SectionFields {
  nb::object name, region, size;
};

SectionFields read_section(nb::handle sec) {
  const auto* r = rec::native<SectionPlacement>(sec);
  return {rec::field(sec, r, &SectionPlacement::name, "name"),
          rec::field(sec, r, &SectionPlacement::execution_region, "execution_region"),
          rec::field(sec, r, &SectionPlacement::size, "size")};
}

nb::object model_field(nb::handle model, nb::object NormalizedBuildModel::* member,
                       const char* name) {
  return rec::field(model, rec::native<NormalizedBuildModel>(model), member, name);
}

/// Whether the lower-cased text contains one of the ASCII `hints`.
bool has_hint(nb::handle name, std::span<const std::string_view> hints, std::string& scratch) {
  return qn::text::lower_contains_each(name, hints, scratch) != 0;
}

bool is_positive(nb::handle size) {
  long long value = 0;
  if (qn::ints::as_i64(size, value)) return value > 0;
  return compare(size, nb::int_(0), Py_GT);
}

nb::object make_issue(const Kind& kind, const SectionFields& sec, bool with_region) {
  const Handles& h = handles();
  nb::object id = with_region && kind.is_error
                      ? steal_checked(PyUnicode_FromFormat("%s%S.%S", kind.id_prefix,
                                                           sec.region.ptr(), sec.name.ptr()))
                      : steal_checked(PyUnicode_FromFormat("%s%S", kind.id_prefix, sec.name.ptr()));
  nb::object description =
      steal_checked(PyUnicode_FromFormat(kind.description, sec.name.ptr(), sec.region.ptr()));
  nb::object entities =
      with_region ? nb::make_tuple(sec.name, sec.region) : nb::make_tuple(sec.name);
  return rec::make(rec::Issue{std::move(id), nb::borrow(kind.is_error ? h.error : h.warning),
                              nb::borrow(kind.is_error ? h.reserved : h.placement),
                              nb::str(kind.title), std::move(description), std::move(entities),
                              nb::str(kind.hint)});
}

bool is_empty_text(nb::handle value) {
  return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0;
}

// ---- the detectors ----

nb::list detect_reserved_region_violations(nb::handle model) {
  std::string scratch;
  nb::set reserved;
  for (nb::handle region :
       model_field(model, &NormalizedBuildModel::memory_regions, "memory_regions")) {
    nb::object name =
        rec::field(region, rec::native<MemoryRegion>(region), &MemoryRegion::name, "name");
    if (has_hint(name, reserved_region_hints, scratch)) reserved.add(name);
  }
  nb::list issues;
  for (nb::handle raw : model_field(model, &NormalizedBuildModel::sections, "sections")) {
    const SectionFields sec = read_section(raw);
    if (sec.region.is_none() || is_empty_text(sec.region)) continue;
    if (!qn::host::is_in(reserved, sec.region) || !is_positive(sec.size)) continue;
    issues.append(make_issue(reserved_kind, sec, true));
  }
  return issues;
}

bool is_either(nb::handle category, nb::handle a, nb::handle b) {
  return compare(category, a, Py_EQ) || compare(category, b, Py_EQ);
}

nb::list detect_suspicious_section_placement(nb::handle model) {
  const Handles& h = handles();
  nb::dict category_by_name;  // a later region of a name replaces an earlier one
  for (nb::handle region :
       model_field(model, &NormalizedBuildModel::memory_regions, "memory_regions")) {
    const auto* r = rec::native<MemoryRegion>(region);
    category_by_name[rec::field(region, r, &MemoryRegion::name, "name")] =
        rec::field(region, r, &MemoryRegion::category, "category");
  }
  std::string scratch;
  nb::list issues;
  for (nb::handle raw : model_field(model, &NormalizedBuildModel::sections, "sections")) {
    const SectionFields sec = read_section(raw);
    if (sec.region.is_none()) {
      issues.append(make_issue(unmapped_kind, sec, false));
      continue;
    }
    PyObject* found = PyDict_GetItemWithError(category_by_name.ptr(), sec.region.ptr());
    if (!found) {
      if (PyErr_Occurred()) throw nb::python_error();
      continue;  // no region bears that name: no category, no finding
    }
    nb::handle category(found);
    if (is_either(category, h.ram, h.tcm) && has_hint(sec.name, text_section_hints, scratch)) {
      issues.append(make_issue(text_in_ram_kind, sec, true));
    }
    if (is_either(category, h.flash, h.external_flash) &&
        has_hint(sec.name, ram_section_hints, scratch)) {
      issues.append(make_issue(ram_in_flash_kind, sec, true));
    }
  }
  return issues;
}

template <size_t N>
nb::tuple hint_tuple(const std::string_view (&hints)[N]) {
  nb::list out;
  for (std::string_view hint : hints) out.append(nb::str(hint.data(), hint.size()));
  return nb::tuple(out);
}

}  // namespace

NB_MODULE(reserved_region_audit, m) {
  m.doc() = "Sections in reserved regions and sections in unlikely memory, found by name.";
  load_handles();
  qn::host::bind_names(m, "quelmark.domain",
                       {"Issue", "IssueCategory", "IssueSeverity", "MemoryRegionCategory"});
  qn::host::bind_names(m, "quelmark.toolchains.base", {"NormalizedBuildModel"});

  m.def("detect_reserved_region_violations", &detect_reserved_region_violations, nb::arg("model"));
  m.def("detect_suspicious_section_placement", &detect_suspicious_section_placement,
        nb::arg("model"));
  m.attr("_RESERVED_REGION_HINTS") = hint_tuple(reserved_region_hints);
  m.attr("_TEXT_SECTION_HINTS") = hint_tuple(text_section_hints);
  m.attr("_RAM_SECTION_HINTS") = hint_tuple(ram_section_hints);
}
