/*
 * Gives policy rules their shared steps: reading a context's model, report and config, collecting
 * the ids of a report's issues, and building the evaluation a rule returns. Fields come from a
 * record's native storage when there is one and by attribute otherwise. load_issue_handles binds
 * the names, so it must run before make_evaluation looks up RuleEvaluation.
 */
#include "rules.h"

#include "records.h"

namespace quelmark::rules {

namespace rec = quelmark::records;

nb::object context_model(nb::handle context) {
  return rec::field(context, rec::native<rec::RuleContext>(context), &rec::RuleContext::model,
                    "model");
}

nb::object context_report(nb::handle context) {
  return rec::field(context, rec::native<rec::RuleContext>(context), &rec::RuleContext::report,
                    "report");
}

nb::object context_config(nb::handle context) {
  return rec::field(context, rec::native<rec::RuleContext>(context), &rec::RuleContext::config,
                    "config");
}

nb::object issue_id(nb::handle issue) {
  return rec::field(issue, rec::native<rec::Issue>(issue), &rec::Issue::id, "id");
}

nb::set reported_ids(nb::handle report) {
  const auto* native = rec::native<rec::AnalysisReport>(report);
  nb::set ids;
  // The loop holds the returned field object until it ends. Issues with equal ids collapse into
  // one entry.
  for (nb::handle issue : rec::field(report, native, &rec::AnalysisReport::issues, "issues")) {
    ids.add(issue_id(issue));
  }
  return ids;
}

void load_issue_handles(nb::module_& m, RuleHandles& h) {
  h.error = host::import_attr("quelmark.domain", "IssueSeverity.ERROR");
  h.warning = host::import_attr("quelmark.domain", "IssueSeverity.WARNING");
  h.policy = host::import_attr("quelmark.domain", "IssueCategory.POLICY");
  h.overflow = host::import_attr("quelmark.domain", "IssueCategory.OVERFLOW");
  host::bind_names(m, "quelmark.domain", {"Issue", "IssueCategory", "IssueSeverity"});
  host::bind_names(m, "quelmark.rules.base", {"RuleContext", "RuleEvaluation"});
}

nb::object make_evaluation(const host::BoundNames& bound, const char* rule_id, nb::handle issues) {
  // notes is not passed, so the RuleEvaluation record fills in its default, an empty tuple.
  return bound("RuleEvaluation")(nb::arg("rule_id") = rule_id, nb::arg("issues") = issues);
}

}  // namespace quelmark::rules
