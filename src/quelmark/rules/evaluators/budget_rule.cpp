// The budget and capacity rule: turns each memory region's utilisation ratio,
// as the report's summary states it, into overflow, budget and near-capacity
// issues, and flags every configured budget whose key names no region.
//
// Ratios, budgets and the threshold stay host numbers and compare as the host
// compares them (ints and floats exactly by value); regions and budget keys
// are visited in code-point order of their names. The figures in the texts
// have three decimals: a float is rounded from its exact binary value, half to
// even, by the host's own conversion; an int is written exactly, whatever its
// size. Invariant: each region and each budget key is visited once, so no id
// repeats; nothing is raised of the module's own, host errors pass through.
// Favours simplicity: a report holds a handful of regions.

#include "quelmark_native.h"

namespace {

using qn::host::compare;
using qn::host::is_in;
using qn::host::steal_checked;

constexpr const char* rule_id = "budget_thresholds";
constexpr const char* rule_description = "Checks region overflow and capacity thresholds.";

/// What a finding of one kind always says; the texts naming the region or
/// key are built per issue.
struct Kind {
  const char* prefix;  // of the id, before the region name or budget key
  const char* title;
  bool is_overflow;  // ERROR in OVERFLOW; the other kinds are WARNING in POLICY
};

constexpr Kind overflow_kind{"overflow.", "Region overflow detected", true};
constexpr Kind budget_kind{"budget.", "Region budget threshold exceeded", false};
constexpr Kind near_capacity_kind{"near_capacity.", "Region near capacity", false};
constexpr Kind unknown_budget_kind{"unknown_budget_region.",
                                   "Configured budget references unknown region", false};

constexpr const char* overflow_hint = "Reduce section usage or increase region capacity.";
constexpr const char* budget_hint = "Rebalance footprint or intentionally adjust the budget.";
constexpr const char* near_capacity_hint =
    "Monitor growth or tighten optimization for this region.";
constexpr const char* unknown_budget_text =
    "`quelmark.toml` configures a budget for region `%S`, but no region by that name was found "
    "in the firmware. The budget is silently ignored. Likely causes: a typo in the budget key, "
    "a region renamed in the linker file without updating `quelmark.toml`, or a region that "
    "only exists in a different build variant.";
constexpr const char* unknown_budget_hint =
    "Run `quelmark analyze` and check the report's Memory Layout section for the exact region "
    "name; update `quelmark.toml` `[budgets]` keys to match. Suppress with `id=%U` if the "
    "mismatch is intentional (e.g. shared config across build variants).";

// ---- host handles, looked up once when the module loads ----

struct Handles : qn::rules::RuleHandles {
  nb::handle full;  // 1.0: a region exactly full
};

constexpr auto& handles = qn::host::module_handles<Handles>;

// ---- the texts ----

/// A ratio, budget or threshold in fixed point with exactly three decimals.
nb::object to_fixed3(nb::handle number) {
  PyObject* obj = number.ptr();
  if (PyLong_Check(obj)) {
    // Its exact digits: no conversion through a float, so any size is exact.
    nb::object digits = steal_checked(PyNumber_ToBase(obj, 10));
    return steal_checked(PyUnicode_FromFormat("%U.000", digits.ptr()));
  }
  if (PyFloat_Check(obj)) {
    // The host's conversion rounds the exact binary value, half to even.
    char* text = PyOS_double_to_string(PyFloat_AS_DOUBLE(obj), 'f', 3, 0, nullptr);
    if (!text) throw nb::python_error();
    PyObject* str = PyUnicode_FromString(text);
    PyMem_Free(text);
    return steal_checked(str);
  }
  return steal_checked(
      PyObject_Format(obj, nb::str(".3f").ptr()));  // any other number, its own way
}

nb::object make_id(const Kind& kind, nb::handle name) {
  return steal_checked(PyUnicode_FromFormat("%s%S", kind.prefix, name.ptr()));
}

nb::object make_issue(const Kind& kind, nb::object id, nb::handle name, nb::object description,
                      nb::object hint) {
  const Handles& h = handles();
  return rec::make(rec::Issue{std::move(id), nb::borrow(kind.is_overflow ? h.error : h.warning),
                              nb::borrow(kind.is_overflow ? h.overflow : h.policy),
                              nb::str(kind.title), std::move(description), nb::make_tuple(name),
                              std::move(hint)});
}

// ---- one evaluation ----

/// The working values of one evaluation.
struct Evaluation {
  nb::set reported;      // ids the report held before the rule ran
  nb::dict budgets;      // flash budgets, then ram budgets over them
  nb::object threshold;  // lower bound of the near-capacity band, or None
  nb::list issues;       // what the rule found, in order
};

bool is_reported(const Evaluation& e, nb::handle id) {
  return is_in(e.reported, id);
}

nb::object utilization_of(nb::handle report) {
  using rec::ReportSummary;
  nb::object summary = rec::field(report, rec::native<rec::AnalysisReport>(report),
                                  &rec::AnalysisReport::summary, "summary");
  return rec::field(summary, rec::native<ReportSummary>(summary),
                    &ReportSummary::utilization_by_region, "utilization_by_region");
}

/// A new dict of the flash budgets updated with the ram budgets: a name in
/// both keeps its flash position and takes its ram value.
nb::dict configured_budgets(nb::handle budgets) {
  nb::dict merged;
  if (PyDict_Update(merged.ptr(), budgets.attr("flash").ptr()) != 0) throw nb::python_error();
  if (PyDict_Update(merged.ptr(), budgets.attr("ram").ptr()) != 0) throw nb::python_error();
  return merged;
}

/// The configured budget of `region`, or None.
nb::object budget_for(const Evaluation& e, nb::handle region) {
  PyObject* budget = PyDict_GetItemWithError(e.budgets.ptr(), region.ptr());
  if (!budget && PyErr_Occurred()) throw nb::python_error();
  return budget ? nb::borrow(budget) : nb::none();
}

/// The overflow, budget and near-capacity checks of one region, in this order.
void check_region(Evaluation& e, nb::handle region, nb::handle ratio) {
  const nb::handle full = handles().full;
  nb::object overflow_id = make_id(overflow_kind, region);
  nb::object budget_id = make_id(budget_kind, region);
  nb::object near_id = make_id(near_capacity_kind, region);
  if (compare(ratio, full, Py_GT) && !is_reported(e, overflow_id)) {
    nb::object text = steal_checked(PyUnicode_FromFormat(
        "Region %S utilization ratio is %U, above 1.000.", region.ptr(), to_fixed3(ratio).ptr()));
    e.issues.append(make_issue(overflow_kind, overflow_id, region, text, nb::str(overflow_hint)));
  }
  nb::object budget = budget_for(e, region);
  if (!budget.is_none() && compare(ratio, budget, Py_GT) && !is_reported(e, budget_id)) {
    nb::object text = steal_checked(
        PyUnicode_FromFormat("Region %S utilization is %U, above configured budget %U.",
                             region.ptr(), to_fixed3(ratio).ptr(), to_fixed3(budget).ptr()));
    e.issues.append(make_issue(budget_kind, budget_id, region, text, nb::str(budget_hint)));
  }
  // Only a budget issue the report already held holds this one back.
  if (!e.threshold.is_none() && compare(ratio, full, Py_LE) && compare(ratio, e.threshold, Py_GE) &&
      !is_reported(e, near_id) && !is_reported(e, budget_id)) {
    nb::object text = steal_checked(
        PyUnicode_FromFormat("Region %S utilization is %U, near configured threshold %U.",
                             region.ptr(), to_fixed3(ratio).ptr(), to_fixed3(e.threshold).ptr()));
    e.issues.append(
        make_issue(near_capacity_kind, near_id, region, text, nb::str(near_capacity_hint)));
  }
}

/// An unknown-region issue for each budget key, in key order, that names no
/// region of `utilization` and was not reported already.
void check_budget_keys(Evaluation& e, nb::handle utilization) {
  nb::object regions = steal_checked(PySet_New(utilization.ptr()));  // a mapping iterates its keys
  nb::list keys = qn::host::sorted_list(e.budgets);
  for (nb::handle key : keys) {
    if (is_in(regions, key)) continue;
    nb::object id = make_id(unknown_budget_kind, key);
    if (is_reported(e, id)) continue;
    nb::object text = steal_checked(PyUnicode_FromFormat(unknown_budget_text, key.ptr()));
    nb::object hint = steal_checked(PyUnicode_FromFormat(unknown_budget_hint, id.ptr()));
    e.issues.append(make_issue(unknown_budget_kind, id, key, text, hint));
  }
}

// ---- host edge ----

struct BudgetThresholdRule {};

nb::object evaluate(const BudgetThresholdRule&, nb::handle context) {
  nb::object report = qn::rules::context_report(context);
  nb::object config = qn::rules::context_config(context);
  Evaluation e;
  e.reported = qn::rules::reported_ids(report);
  nb::object utilization = utilization_of(report);
  e.threshold = config.attr("policies").attr("warn_on_near_capacity_ratio");
  e.budgets = configured_budgets(config.attr("budgets"));
  for (nb::handle item : qn::host::sorted_items(utilization)) {
    nb::object region = item[0], ratio = item[1];
    check_region(e, region, ratio);
  }
  check_budget_keys(e, utilization);
  return qn::rules::make_evaluation(handles().bound, rule_id, e.issues);
}

}  // namespace

NB_MODULE(budget_rule, m) {
  m.doc() = "The budget and capacity rule: region overflow, budgets and near-capacity bands.";
  Handles& h = qn::rules::load_rule_handles<Handles>(m);
  h.full = nb::float_(1.0).release();

  qn::rules::bind_rule<BudgetThresholdRule>(m, "BudgetThresholdRule", rule_id, rule_description,
                                            &evaluate);
  m.attr("__all__") = nb::make_tuple("BudgetThresholdRule");
}
