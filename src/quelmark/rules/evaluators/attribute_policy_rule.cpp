// The DMA, cacheability and retention placement rule: the user names, by glob
// patterns, the sections that must sit in DMA-safe, non-cacheable, cacheable
// or retention-capable memory; every section matching a kind's patterns whose
// execution region lacks that property becomes an error.
//
// Whether a region has a property follows, in a fixed order per property,
// from the region names the user lists for it, the region's attribute values
// (compared exactly, case kept), words inside its lower-cased name and, for
// cacheability and retention, its category. Section names and patterns are
// lower-cased and matched by the shared native glob, so the per-section work
// never goes through the host's matcher. Each raised id joins the reported
// set at once, so no id repeats. Nothing is raised of the module's own.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quelmark_native.h"

namespace {

using qn::host::steal_checked;
using Words = std::span<const std::string_view>;

constexpr const char* rule_id = "advanced_memory_policies";
constexpr const char* rule_description =
    "Checks DMA/cacheability/retention section placement policies.";

constexpr std::array<std::string_view, 3> dma_attribute_words{"dma", "dma_safe", "dmasafe"};
constexpr std::array<std::string_view, 1> dma_name_words{"dma"};
constexpr std::array<std::string_view, 5> non_cacheable_attribute_words{
    "nocache", "noncache", "non_cacheable", "uncached", "nc"};
constexpr std::array<std::string_view, 3> non_cacheable_name_words{"nocache", "noncache",
                                                                   "uncached"};
constexpr std::array<std::string_view, 3> cacheable_attribute_words{"cacheable", "cache", "c"};
constexpr std::array<std::string_view, 1> cacheable_name_words{"cache"};
constexpr std::array<std::string_view, 4> retention_words{"retention", "retain", "backup",
                                                          "standby"};

struct Handles : qn::rules::RuleHandles {
  nb::handle retention;                            // MemoryRegionCategory.RETENTION
  std::array<nb::handle, 5> cacheable_categories;  // FLASH, RAM, TCM, EXTERNAL_FLASH, EXTERNAL_RAM
};

constexpr auto& handles = qn::host::module_handles<Handles>;

void load_handles(nb::module_& m) {
  using qn::host::import_attr;
  Handles& h = qn::rules::load_rule_handles<Handles>(m);
  h.retention = import_attr("quelmark.domain", "MemoryRegionCategory.RETENTION");
  const char* cacheable[] = {"FLASH", "RAM", "TCM", "EXTERNAL_FLASH", "EXTERNAL_RAM"};
  for (size_t i = 0; i < h.cacheable_categories.size(); ++i) {
    const std::string dotted = std::string("MemoryRegionCategory.") + cacheable[i];
    h.cacheable_categories[i] = import_attr("quelmark.domain", dotted.c_str());
  }
}

// ---- the region tests ----

nb::object region_name_of(nb::handle region) {
  return rec::field(region, rec::native<rec::MemoryRegion>(region), &rec::MemoryRegion::name,
                    "name");
}

nb::object region_category_of(nb::handle region) {
  return rec::field(region, rec::native<rec::MemoryRegion>(region), &rec::MemoryRegion::category,
                    "category");
}

/// Whether `value` equals one of `words` (exact, case kept).
bool is_word_value(nb::handle value, Words words) {
  if (PyUnicode_Check(value.ptr())) {
    return qn::text::visit(value, [&](auto chars) {
      for (std::string_view word : words) {
        if (chars.size() == word.size() && qn::text::starts_with_ascii(chars, word)) return true;
      }
      return false;
    });
  }
  for (std::string_view word : words) {
    if (qn::host::compare(value, nb::str(word.data(), word.size()), Py_EQ)) return true;
  }
  return false;
}

/// Whether one of `region.attributes.values` is one of `words`.
bool has_attribute_word(nb::handle region, Words words) {
  nb::object attributes = rec::field(region, rec::native<rec::MemoryRegion>(region),
                                     &rec::MemoryRegion::attributes, "attributes");
  nb::object values = rec::field(attributes, rec::native<rec::AttributeSet>(attributes),
                                 &rec::AttributeSet::values, "values");
  for (nb::handle value : values) {
    if (is_word_value(value, words)) return true;
  }
  return false;
}

/// Whether the lower-cased region name contains one of `words`.
bool has_name_word(nb::handle region, Words words) {
  std::string scratch;
  return qn::text::lower_contains_each(region_name_of(region), words, scratch) != 0;
}

/// Whether the section's execution region, lower-cased, is in `names` (never
/// for a missing or empty execution region).
bool is_configured(nb::handle region_name, nb::handle names) {
  if (region_name.is_none() || !qn::host::is_true(region_name)) return false;
  return qn::host::is_in(names, qn::text::lower(region_name));
}

bool is_dma_safe(nb::handle region, nb::handle region_name, nb::handle dma_safe_regions) {
  if (is_configured(region_name, dma_safe_regions)) return true;
  if (region.is_none()) return false;
  if (has_attribute_word(region, dma_attribute_words)) return true;
  return has_name_word(region, dma_name_words);
}

bool is_non_cacheable(nb::handle region, nb::handle region_name, nb::handle non_cacheable_regions) {
  if (is_configured(region_name, non_cacheable_regions)) return true;
  if (region.is_none()) return false;
  if (has_attribute_word(region, non_cacheable_attribute_words)) return true;
  return has_name_word(region, non_cacheable_name_words);
}

bool is_cacheable(nb::handle region, nb::handle region_name, nb::handle cacheable_regions,
                  nb::handle non_cacheable_regions) {
  if (is_configured(region_name, cacheable_regions)) return true;
  if (is_configured(region_name, non_cacheable_regions)) return false;
  if (region.is_none()) return false;
  if (has_attribute_word(region, cacheable_attribute_words)) return true;
  if (has_attribute_word(region, non_cacheable_attribute_words)) return false;
  if (has_name_word(region, non_cacheable_name_words)) return false;
  if (has_name_word(region, cacheable_name_words)) return true;
  nb::object category = region_category_of(region);
  for (nb::handle member : handles().cacheable_categories) {
    if (qn::host::compare(category, member, Py_EQ)) return true;
  }
  return false;
}

bool is_retention(nb::handle region, nb::handle region_name, nb::handle retention_regions) {
  if (is_configured(region_name, retention_regions)) return true;
  if (region.is_none()) return false;
  if (qn::host::compare(region_category_of(region), handles().retention, Py_EQ)) return true;
  if (has_attribute_word(region, retention_words)) return true;
  return has_name_word(region, retention_words);
}

// ---- names and patterns ----

nb::set lowered_name_set(nb::handle values) {
  nb::set names;
  for (nb::handle value : values) names.add(qn::text::lower(value));
  return names;
}

/// A kind's section patterns, lower-cased and compiled.
struct CompiledPatterns {
  nb::object source;  // the sequence they were read from
  std::vector<qn::glob::Pattern> patterns;
};

void compile(CompiledPatterns& out, nb::handle patterns) {
  out.source = nb::borrow(patterns);
  out.patterns.clear();
  for (nb::handle pattern : patterns) out.patterns.emplace_back(qn::glob::lower_u32(pattern));
}

bool matches_compiled(const std::u32string& lowered, const CompiledPatterns& compiled) {
  for (const qn::glob::Pattern& pattern : compiled.patterns) {
    if (pattern.matches(lowered)) return true;
  }
  return false;
}

/// Whether the lower-cased `value` matches one of `patterns`, each lower-cased.
bool matches_any(nb::handle value, nb::handle patterns) {
  const std::u32string lowered = qn::glob::lower_u32(value);
  for (nb::handle pattern : patterns) {
    if (qn::glob::Pattern(qn::glob::lower_u32(pattern)).matches(lowered)) return true;
  }
  return false;
}

// ---- one evaluation ----

/// One placement kind: where its settings live, its region test and its texts.
struct Kind {
  const char* patterns_key;  // the policies key of its section patterns
  const char* prefix;        // of the id
  const char* title;
  const char* ending;  // of the description
  const char* hint;
};

constexpr std::array<Kind, 4> kinds{{
    {"dma_section_patterns", "memory_policy.dma.", "DMA placement policy violated",
     ", but DMA policy requires a DMA-safe region.",
     "Move section to DMA-safe memory or configure policies.dma_safe_regions."},
    {"non_cacheable_section_patterns", "memory_policy.non_cacheable.",
     "Non-cacheable placement policy violated", ", but policy requires a non-cacheable region.",
     "Move section to non-cacheable memory or configure policies.non_cacheable_regions."},
    {"cacheable_section_patterns", "memory_policy.cacheable.",
     "Cacheable placement policy violated", ", but policy requires a cacheable region.",
     "Move section to cacheable memory or configure policies.cacheable_regions."},
    {"retention_section_patterns", "memory_policy.retention.",
     "Retention placement policy violated", ", but policy requires a retention-capable region.",
     "Move section to retention memory or configure policies.retention_regions."},
}};
enum KindIndex : size_t { dma = 0, non_cacheable = 1, cacheable = 2, retention = 3 };

/// The working values of one evaluation.
struct Evaluation {
  nb::object policies;                       // context.config.policies
  std::array<CompiledPatterns, 4> patterns;  // per kind, from the last read of its key
  nb::set reported;                          // ids already reported, and every id raised here
  nb::dict regions;                          // region name -> the last region of that name
  std::array<nb::set, 4> names;              // the configured region names per kind, lower-cased
  nb::list issues;                           // what the rule found, in order
};

bool has_property(const Evaluation& e, size_t kind, nb::handle region, nb::handle region_name) {
  switch (kind) {
    case dma:
      return is_dma_safe(region, region_name, e.names[dma]);
    case non_cacheable:
      return is_non_cacheable(region, region_name, e.names[non_cacheable]);
    case cacheable:
      return is_cacheable(region, region_name, e.names[cacheable], e.names[non_cacheable]);
    default:
      return is_retention(region, region_name, e.names[retention]);
  }
}

/// Whether the section matches the kind's patterns, read from the policies
/// again for every section; an unchanged tuple keeps its compiled patterns.
bool matches_section(Evaluation& e, size_t kind, const std::u32string& lowered) {
  nb::object patterns = e.policies.attr(kinds[kind].patterns_key);
  CompiledPatterns& compiled = e.patterns[kind];
  if (!compiled.source.is(patterns) || !PyTuple_CheckExact(patterns.ptr())) {
    compile(compiled, patterns);
  }
  return matches_compiled(lowered, compiled);
}

void check_section(Evaluation& e, nb::handle sec) {
  const auto* native = rec::native<rec::SectionPlacement>(sec);
  nb::object name = rec::field(sec, native, &rec::SectionPlacement::name, "name");
  nb::object region_name =
      rec::field(sec, native, &rec::SectionPlacement::execution_region, "execution_region");
  const bool is_mapped = !region_name.is_none() && qn::host::is_true(region_name);
  PyObject* found =
      PyDict_GetItemWithError(e.regions.ptr(), is_mapped ? region_name.ptr() : nb::str("").ptr());
  if (!found && PyErr_Occurred()) throw nb::python_error();
  nb::object region = found ? nb::borrow(found) : nb::none();
  nb::object shown = is_mapped ? region_name : nb::str("unmapped_execution_region");
  std::u32string lowered;
  qn::glob::lower_u32(name, lowered);
  for (size_t k = 0; k < kinds.size(); ++k) {
    const Kind& kind = kinds[k];
    if (!matches_section(e, k, lowered)) continue;
    nb::object id = steal_checked(
        PyUnicode_FromFormat("%s%S.%S", kind.prefix, name.ptr(),
                             is_mapped ? region_name.ptr() : nb::str("unmapped").ptr()));
    if (qn::host::is_in(e.reported, id)) continue;
    if (has_property(e, k, region, region_name)) continue;
    nb::object text = steal_checked(PyUnicode_FromFormat(
        "Section %S is in %S%s", name.ptr(),
        is_mapped ? region_name.ptr() : nb::str("unmapped region").ptr(), kind.ending));
    const Handles& h = handles();
    e.reported.add(id);
    e.issues.append(
        rec::make(rec::Issue{id, nb::borrow(h.error), nb::borrow(h.policy), nb::str(kind.title),
                             text, nb::make_tuple(name, shown), nb::str(kind.hint)}));
  }
}

// ---- host edge ----

struct AdvancedMemoryPolicyRule {};

nb::object evaluate(const AdvancedMemoryPolicyRule&, nb::handle context) {
  using rec::NormalizedBuildModel;
  Evaluation e;
  e.reported = qn::rules::reported_ids(qn::rules::context_report(context));
  nb::object model = qn::rules::context_model(context);
  const auto* native_model = rec::native<NormalizedBuildModel>(model);
  for (nb::handle region :
       rec::field(model, native_model, &NormalizedBuildModel::memory_regions, "memory_regions")) {
    if (PyDict_SetItem(e.regions.ptr(), region_name_of(region).ptr(), region.ptr()) != 0) {
      throw nb::python_error();
    }
  }
  e.policies = qn::rules::context_config(context).attr("policies");
  const char* name_keys[] = {"dma_safe_regions", "non_cacheable_regions", "cacheable_regions",
                             "retention_regions"};
  for (size_t k = 0; k < kinds.size(); ++k) {
    e.names[k] = lowered_name_set(e.policies.attr(name_keys[k]));
  }
  for (nb::handle sec :
       rec::field(model, native_model, &NormalizedBuildModel::sections, "sections")) {
    check_section(e, sec);
  }
  return qn::rules::make_evaluation(handles().bound, rule_id, e.issues);
}

}  // namespace

NB_MODULE(attribute_policy_rule, m) {
  m.doc() = "The DMA, cacheability and retention placement rule.";
  load_handles(m);
  qn::host::bind_names(m, "quelmark.domain", {"MemoryRegion", "MemoryRegionCategory"});
  qn::rules::bind_rule<AdvancedMemoryPolicyRule>(m, "AdvancedMemoryPolicyRule", rule_id,
                                                 rule_description, &evaluate);
  m.def("_matches_any", &matches_any, nb::arg("value"), nb::arg("patterns"));
  m.def("_lowered_name_set", &lowered_name_set, nb::arg("values"));
  m.def("_is_dma_safe_region", &is_dma_safe, nb::arg("region").none(),
        nb::arg("region_name").none(), nb::arg("dma_safe_regions"));
  m.def("_is_non_cacheable_region", &is_non_cacheable, nb::arg("region").none(),
        nb::arg("region_name").none(), nb::arg("non_cacheable_regions"));
  m.def("_is_cacheable_region", &is_cacheable, nb::arg("region").none(),
        nb::arg("region_name").none(), nb::arg("cacheable_regions"),
        nb::arg("non_cacheable_regions"));
  m.def("_is_retention_region", &is_retention, nb::arg("region").none(),
        nb::arg("region_name").none(), nb::arg("retention_regions"));
  m.attr("__all__") = nb::make_tuple("AdvancedMemoryPolicyRule");
}
