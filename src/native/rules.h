// What every policy rule does the same way: take apart its rule context, take
// the ids the report already holds, and hand back its evaluation; plus the
// binding of a rule class (no constructor arguments, no state, the class
// attributes `rule_id` and `description`, and `evaluate(context)`).
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "host.h"

namespace quelmark::rules {

namespace nb = nanobind;

/// The start of the load-time handles of a rule module that reports issues:
/// a module derives its own Handles from it and adds what else it needs.
struct RuleHandles {
  host::BoundNames bound;       // names bound from other modules, read per call
  nb::handle error, warning;    // IssueSeverity members
  nb::handle policy, overflow;  // IssueCategory members
};

/// Looks up the issue members of `h` and binds the names a rule that reports
/// issues reads per call: Issue, IssueCategory and IssueSeverity of the
/// domain, RuleContext and RuleEvaluation of the rule base.
void load_issue_handles(nb::module_& m, RuleHandles& h);

/// The first step of loading rule module `m`, whose `T` derives from
/// RuleHandles: its handles with the bound names and issue members set; the
/// module fills in the rest.
template <class T>
T& load_rule_handles(nb::module_& m) {
  T& h = host::load_module_handles<T>(m);
  load_issue_handles(m, h);
  return h;
}

/// The inputs of a rule, each read when asked for: natively from a
/// RuleContext record, by attribute from any other object.
nb::object context_model(nb::handle context);
nb::object context_report(nb::handle context);
nb::object context_config(nb::handle context);

/// The `id` of every issue of `report.issues`, as a new host set.
nb::set reported_ids(nb::handle report);

/// The `id` of one issue, natively for an Issue record.
nb::object issue_id(nb::handle issue);

/// RuleEvaluation(rule_id=..., issues=...), with the RuleEvaluation the
/// module binds, read afresh on this call.
nb::object make_evaluation(const host::BoundNames& bound, const char* rule_id, nb::handle issues);

/// Binds the stateless rule class `Rule` as `name` on `m`: a constructor
/// without arguments, `evaluate(self, context)` calling `evaluate`, and the
/// two class attributes.
template <class Rule>
nb::class_<Rule> bind_rule(nb::module_& m, const char* name, const char* rule_id,
                           const char* description,
                           nb::object (*evaluate)(const Rule&, nb::handle)) {
  nb::class_<Rule> rule(m, name);
  rule.def(nb::init<>()).def("evaluate", evaluate, nb::arg("context"));
  rule.attr("rule_id") = rule_id;
  rule.attr("description") = description;
  return rule;
}

}  // namespace quelmark::rules
