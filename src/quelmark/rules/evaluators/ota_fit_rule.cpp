// The OTA partition fit rule: checks the bytes the build's sections occupy
// against a static limit per region (a partition) and against the capacities
// of the two update slots, A and B, each of which must hold the update image:
// the used bytes of the configured source regions, summed.
//
// Region usage comes from compute_region_usage on the context's model, called
// on every evaluation. Limits, used bytes, image size and thresholds stay host
// numbers and compare as the host compares them; a threshold is limit times
// warn ratio, truncated toward zero (the exact product where the float one
// would leave the float range). Partitions and missing sources are visited
// in code-point order of their names. Each raised id joins the reported set at
// once, so no id repeats. Nothing is raised of the module's own; host errors
// (from the usage computation too) pass through.

#include "quelmark_native.h"

#include <cmath>

namespace {

using qn::host::compare;
using qn::host::is_in;
using qn::host::steal_checked;

constexpr const char* rule_id = "ota_partition_fit";
constexpr const char* rule_description =
    "Checks static partition limits and OTA slot fit constraints.";

/// What a finding of one kind always says.
struct Kind {
  const char* prefix;  // of the id, before the partition, source or slot name
  const char* title;
  const char* description;  // a PyUnicode_FromFormat text
  const char* hint;
  bool is_error;  // ERROR; the other kinds are WARNING (all POLICY)
};

constexpr Kind unknown_partition_kind{
    "partition_fit.unknown_region.", "Partition policy references unknown region",
    "Partition limit is configured for region %U, but it is missing from the normalized memory "
    "model.",
    "Fix the configured region name or update linker parsing inputs.", false};
constexpr Kind partition_fit_kind{
    "partition_fit.", "Partition size limit exceeded",
    "Region %U uses %U bytes, above configured partition limit %U bytes.",
    "Reduce image size or increase this partition limit.", true};
constexpr Kind partition_near_kind{"partition_near_capacity.", "Partition near capacity",
                                   "Region %U uses %U bytes, near configured partition limit %U "
                                   "bytes.",
                                   "Monitor growth for this partition.", false};
constexpr Kind missing_source_kind{
    "ota_source_region.", "OTA source region is missing",
    "Configured OTA source region %U was not found in the build model.",
    "Update ota_source_regions or inspect parser inputs.", false};
constexpr Kind ota_fit_kind{
    "ota_fit.", "OTA slot capacity exceeded",
    "OTA image footprint is %U bytes across %U, above %U capacity %U bytes.",
    "Reduce image size or increase OTA slot size/partitioning.", true};
constexpr Kind ota_near_kind{"ota_near_capacity.", "OTA slot near capacity",
                             "OTA image footprint is %U bytes across %U, near %U capacity %U "
                             "bytes.",
                             "Monitor growth and keep OTA update headroom.", false};

struct Handles : qn::rules::RuleHandles {};

constexpr auto& handles = qn::host::module_handles<Handles>;

// ---- one evaluation ----

/// The working values of one evaluation.
struct Evaluation {
  nb::set reported;  // ids already reported, and every id raised here
  nb::object usage;  // region name -> RegionUsageResult
  nb::object warn;   // the near-capacity fraction, or None
  nb::list issues;   // what the rule found, in order
};

/// str(number), as the host writes it.
nb::object to_text(nb::handle number) {
  return steal_checked(PyObject_Str(number.ptr()));
}

nb::object make_id(const Kind& kind, nb::handle name) {
  return steal_checked(PyUnicode_FromFormat("%s%U", kind.prefix, to_text(name).ptr()));
}

/// Appends the issue and reports its id at once.
void raise_issue(Evaluation& e, const Kind& kind, nb::object id, nb::object description,
                 nb::object entities) {
  const Handles& h = handles();
  e.reported.add(id);
  e.issues.append(rec::make(rec::Issue{
      std::move(id), nb::borrow(kind.is_error ? h.error : h.warning), nb::borrow(h.policy),
      nb::str(kind.title), std::move(description), std::move(entities), nb::str(kind.hint)}));
}

/// The usage record of `name`, or an invalid object when no entry bears it.
nb::object usage_of(const Evaluation& e, nb::handle name) {
  if (PyDict_CheckExact(e.usage.ptr())) {
    PyObject* found = PyDict_GetItemWithError(e.usage.ptr(), name.ptr());
    if (!found && PyErr_Occurred()) throw nb::python_error();
    return found ? nb::borrow(found) : nb::object();
  }
  return is_in(e.usage, name) ? nb::object(e.usage[name]) : nb::object();
}

/// int(Fraction(limit) * Fraction(warn ratio)): the exact product, truncated.
/// The fractions module is imported here, not at load: only a product past the
/// float range comes this way.
nb::object exact_threshold_of(nb::handle limit, nb::handle warn) {
  nb::object fraction = nb::module_::import_("fractions").attr("Fraction");
  nb::object product =
      steal_checked(PyNumber_Multiply(fraction(limit).ptr(), fraction(warn).ptr()));
  return steal_checked(PyNumber_Long(product.ptr()));
}

/// int(limit * warn ratio): truncated toward zero, an int product unchanged.
/// A product past the float range is taken exactly instead: the configuration
/// accepts a limit of any size and a ratio up to the largest float, and the
/// float product would only have rounded the exact one.
nb::object threshold_of(nb::handle limit, nb::handle warn) {
  PyObject* raw = PyNumber_Multiply(limit.ptr(), warn.ptr());
  if (!raw) {
    // "int too large to convert to float": the limit alone is past the range.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
    PyErr_Clear();
    return exact_threshold_of(limit, warn);
  }
  nb::object product = nb::steal(raw);
  if (PyFloat_Check(raw) && std::isinf(PyFloat_AS_DOUBLE(raw))) {
    return exact_threshold_of(limit, warn);
  }
  return steal_checked(PyNumber_Long(raw));
}

/// Whether `amount` is within the near-capacity band of `limit` and neither
/// id was reported.
/// The issue a limit check raises: its kind (null when none) and its id.
struct Finding {
  const Kind* kind = nullptr;
  nb::object id;
};

/// What `amount` against `limit` raises for `name`: the overflow when above
/// the limit and not reported, else the near-capacity warning when within the
/// band and neither id was reported.
Finding judge(const Evaluation& e, nb::handle amount, nb::handle limit, const Kind& overflow,
              const Kind& near, nb::handle name) {
  nb::object overflow_id = make_id(overflow, name);
  if (compare(amount, limit, Py_GT) && !is_in(e.reported, overflow_id)) {
    return {&overflow, overflow_id};
  }
  nb::object near_id = make_id(near, name);
  if (!e.warn.is_none() && compare(amount, threshold_of(limit, e.warn), Py_GE) &&
      !is_in(e.reported, near_id) && !is_in(e.reported, overflow_id)) {
    return {&near, near_id};
  }
  return {};
}

void check_partition(Evaluation& e, nb::handle partition, nb::handle limit) {
  nb::object usage = usage_of(e, partition);
  nb::object text_name = to_text(partition);
  nb::tuple entities = nb::make_tuple(partition);
  if (!usage.is_valid()) {
    nb::object id = make_id(unknown_partition_kind, partition);
    if (is_in(e.reported, id)) return;
    nb::object text =
        steal_checked(PyUnicode_FromFormat(unknown_partition_kind.description, text_name.ptr()));
    raise_issue(e, unknown_partition_kind, id, text, entities);
    return;
  }
  nb::object used = usage.attr("used_bytes");
  Finding found = judge(e, used, limit, partition_fit_kind, partition_near_kind, partition);
  if (!found.kind) return;
  nb::object text = steal_checked(PyUnicode_FromFormat(found.kind->description, text_name.ptr(),
                                                       to_text(used).ptr(), to_text(limit).ptr()));
  raise_issue(e, *found.kind, found.id, text, entities);
}

/// A warning per configured source no usage entry bears, once each, in name order.
void check_missing_sources(Evaluation& e, nb::handle sources) {
  nb::set missing;
  for (nb::handle source : sources) {
    if (!usage_of(e, source).is_valid()) missing.add(source);
  }
  for (nb::handle source : qn::host::sorted_list(missing)) {
    nb::object id = make_id(missing_source_kind, source);
    if (is_in(e.reported, id)) continue;
    nb::object text =
        steal_checked(PyUnicode_FromFormat(missing_source_kind.description, to_text(source).ptr()));
    raise_issue(e, missing_source_kind, id, text, nb::make_tuple(source));
  }
}

/// The used bytes of every source found, in configured order; repeats count again.
nb::object image_size(const Evaluation& e, nb::handle sources) {
  nb::object total = nb::int_(0);
  for (nb::handle source : sources) {
    nb::object usage = usage_of(e, source);
    if (!usage.is_valid()) continue;
    total = steal_checked(PyNumber_Add(total.ptr(), usage.attr("used_bytes").ptr()));
  }
  return total;
}

/// What a slot's texts say about the sources: ", ".join(sources), or
/// "configured regions" when that is empty.
nb::object sources_text(nb::handle sources) {
  nb::object joined = steal_checked(PyUnicode_Join(nb::str(", ").ptr(), sources.ptr()));
  return PyUnicode_GET_LENGTH(joined.ptr()) == 0 ? nb::str("configured regions") : joined;
}

void check_slot(Evaluation& e, const char* slot, nb::handle capacity, nb::handle image,
                nb::handle sources) {
  nb::str slot_name(slot);
  Finding found = judge(e, image, capacity, ota_fit_kind, ota_near_kind, slot_name);
  if (!found.kind) return;
  nb::object text = steal_checked(
      PyUnicode_FromFormat(found.kind->description, to_text(image).ptr(),
                           sources_text(sources).ptr(), slot_name.ptr(), to_text(capacity).ptr()));
  // The configured sequence itself names the slot's entities, when it names any.
  nb::object entities =
      qn::host::is_true(sources) ? nb::borrow(sources) : nb::object(nb::make_tuple(slot_name));
  raise_issue(e, *found.kind, found.id, text, entities);
}

void check_slots(Evaluation& e, nb::handle policies) {
  nb::object slot_a = policies.attr("ota_slot_a_max_bytes");
  nb::object slot_b = policies.attr("ota_slot_b_max_bytes");
  if (slot_a.is_none() && slot_b.is_none()) return;
  nb::object sources = policies.attr("ota_source_regions");
  check_missing_sources(e, sources);
  nb::object image = image_size(e, sources);
  if (!slot_a.is_none()) check_slot(e, "slot_a", slot_a, image, sources);
  if (!slot_b.is_none()) check_slot(e, "slot_b", slot_b, image, sources);
}

// ---- host edge ----

struct OtaPartitionFitRule {};

nb::object evaluate(const OtaPartitionFitRule&, nb::handle context) {
  const Handles& h = handles();
  Evaluation e;
  e.reported = qn::rules::reported_ids(qn::rules::context_report(context));
  e.usage = h.bound("compute_region_usage")(qn::rules::context_model(context));
  nb::object policies = qn::rules::context_config(context).attr("policies");
  e.warn = policies.attr("ota_warn_ratio");
  for (nb::handle item : qn::host::sorted_items(policies.attr("partition_max_bytes"))) {
    auto [partition, limit] = qn::host::unpack_pair(item);
    check_partition(e, partition, limit);
  }
  check_slots(e, policies);
  return qn::rules::make_evaluation(h.bound, rule_id, e.issues);
}

}  // namespace

NB_MODULE(ota_fit_rule, m) {
  m.doc() = "The OTA partition fit rule: static partition limits and the fit of the update image.";
  qn::rules::load_rule_handles<Handles>(m);
  qn::host::bind_names(m, "quelmark.analysis.region_usage_calc", {"compute_region_usage"});
  qn::rules::bind_rule<OtaPartitionFitRule>(m, "OtaPartitionFitRule", rule_id, rule_description,
                                            &evaluate);
  m.attr("__all__") = nb::make_tuple("OtaPartitionFitRule");
}
