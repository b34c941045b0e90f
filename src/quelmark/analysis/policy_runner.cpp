// Evaluates every policy rule for one analysis run and decides whether the run
// blocks: the report's own issues and the rules' issues are merged, duplicate
// ids dropped (the first wins), the user's suppressions applied, the rest put
// in canonical order and the blocking ones picked.
//
// The host names this module works with (the rule registry, the suppression
// set, the issue order, the record classes) are attributes of the module, read
// once per call, so a caller can replace one. Nothing is caught: an error of a
// rule, the registry or the configuration reaches the caller unchanged.
// Favours simplicity: a run holds a few hundred issues at most.

#include "quelmark_native.h"

namespace quelmark::analysis {

/// The outcome of one policy evaluation.
struct PolicyEvaluationResult {
  nb::object issues, blocking_issue_ids, suppressed_issues, rule_evaluations, blocking;
};

}  // namespace quelmark::analysis

namespace quelmark::records {

template <>
struct Traits<analysis::PolicyEvaluationResult> {
  using T = analysis::PolicyEvaluationResult;
  static constexpr const char* name = "PolicyEvaluationResult";
  static constexpr bool frozen = false;
  static constexpr Field<T> fields[] = {
      {"issues", &T::issues},
      {"blocking_issue_ids", &T::blocking_issue_ids},
      {"suppressed_issues", &T::suppressed_issues},
      {"rule_evaluations", &T::rule_evaluations},
      {"blocking", &T::blocking},
  };
};

}  // namespace quelmark::records

namespace {

using qn::analysis::PolicyEvaluationResult;

struct Handles {
  qn::host::BoundNames bound;  // names bound from other modules, read per call
};

constexpr auto& handles = qn::host::module_handles<Handles>;

/// The first issue of every id, in the order of first occurrence.
nb::list deduplicate_issues(nb::handle issues) {
  nb::set seen;
  nb::list kept;
  for (nb::handle issue : issues) {
    nb::object id = issue.attr("id");
    if (seen.contains(id)) continue;
    seen.add(id);
    kept.append(issue);
  }
  return kept;
}

/// False for an issue below ERROR, the matching switch unchanged for an
/// overflow or reserved-region error, true for every other error.
nb::object is_blocking_issue(nb::handle issue, nb::handle config) {
  const qn::host::BoundNames& bound = handles().bound;
  nb::object severity = bound("IssueSeverity");
  nb::object category_enum = bound("IssueCategory");
  if (!issue.attr("severity").equal(severity.attr("ERROR"))) return nb::bool_(false);
  nb::object category = issue.attr("category");
  if (category.equal(category_enum.attr("OVERFLOW"))) {
    return config.attr("policies").attr("fail_on_overflow");
  }
  if (category.equal(category_enum.attr("RESERVED"))) {
    return config.attr("policies").attr("fail_on_reserved_region_violation");
  }
  return nb::bool_(true);
}

/// The report's issues, then each evaluation's, in order.
nb::list combined_issues(nb::handle report, nb::handle evaluations) {
  nb::list combined;
  for (nb::handle issue : report.attr("issues")) combined.append(issue);
  for (nb::handle evaluation : evaluations) {
    for (nb::handle issue : evaluation.attr("issues")) combined.append(issue);
  }
  return combined;
}

nb::object evaluate_policies(nb::handle model, nb::handle report, nb::handle config) {
  const qn::host::BoundNames& bound = handles().bound;
  nb::object context = bound("RuleContext")(nb::arg("model") = model, nb::arg("report") = report,
                                            nb::arg("config") = config);
  nb::object evaluations = bound("default_rule_registry")().attr("evaluate_all")(context);
  nb::list unique = deduplicate_issues(combined_issues(report, evaluations));
  nb::object suppressions = bound("SuppressionSet").attr("from_config")(config);
  nb::object split = bound("apply_suppressions")(unique, suppressions);
  nb::object issues = bound("sort_issues")(split.attr("active_issues"));
  nb::list blocking_ids;
  for (nb::handle issue : issues) {
    // The host's truth value: a text "false" is true, as it is there.
    if (qn::host::is_true(is_blocking_issue(issue, config))) blocking_ids.append(issue.attr("id"));
  }
  const bool blocking = nb::len(blocking_ids) > 0;
  // Held as a plain object first: a typed object made straight from an
  // attribute accessor borrows it unconverted (a list would stay a list).
  nb::object suppressed = split.attr("suppressed_issues");
  return rec::make(PolicyEvaluationResult{issues, nb::tuple(blocking_ids), nb::tuple(suppressed),
                                          evaluations, nb::bool_(blocking)});
}

// ---- the debug mapping ----

nb::dict counts_by_severity(nb::handle issues) {
  nb::object severity = handles().bound("IssueSeverity");
  const char* names[] = {"info", "warning", "error"};
  const char* members[] = {"INFO", "WARNING", "ERROR"};
  nb::dict counts;
  for (size_t i = 0; i < 3; ++i) {
    nb::object member = severity.attr(members[i]);
    size_t count = 0;
    for (nb::handle issue : issues) {
      if (issue.attr("severity").equal(member)) ++count;
    }
    counts[names[i]] = nb::int_(count);
  }
  return counts;
}

nb::list suppressed_entries(nb::handle suppressed) {
  nb::list out;
  for (nb::handle entry : suppressed) {
    nb::object issue = entry.attr("issue");
    nb::dict row;
    row["id"] = issue.attr("id");
    row["reason"] = entry.attr("reason");
    row["severity"] = issue.attr("severity").attr("value");
    out.append(row);
  }
  return out;
}

nb::list rule_trace(nb::handle evaluations) {
  nb::list out;
  for (nb::handle evaluation : evaluations) {
    nb::list produced;
    for (nb::handle issue : evaluation.attr("issues")) produced.append(issue.attr("id"));
    nb::dict row;
    row["rule_id"] = evaluation.attr("rule_id");
    row["produced_issue_ids"] = produced;
    nb::object notes = evaluation.attr("notes");  // a plain object, so the list is a new one
    row["notes"] = nb::list(notes);
    out.append(row);
  }
  return out;
}

nb::dict to_debug_dict(const PolicyEvaluationResult& result) {
  nb::dict out;
  out["blocking"] = result.blocking;
  out["blocking_issue_ids"] = nb::list(result.blocking_issue_ids);
  out["issues_total"] = nb::int_(nb::len(result.issues));
  out["issues_by_severity"] = counts_by_severity(result.issues);
  out["suppressed_issues"] = suppressed_entries(result.suppressed_issues);
  out["rule_trace"] = rule_trace(result.rule_evaluations);
  return out;
}

}  // namespace

NB_MODULE(policy_runner, m) {
  m.doc() = "Policy engine: rules, de-duplication, suppressions, order and the blocking verdict.";
  qn::host::load_module_handles<Handles>(m);
  qn::host::bind_names(m, "quelmark.config", {"QuelmarkConfig"});
  qn::host::bind_names(m, "quelmark.domain",
                       {"AnalysisReport", "Issue", "IssueCategory", "IssueSeverity"});
  qn::host::bind_names(m, "quelmark.domain.sorting", {"sort_issues"});
  qn::host::bind_names(m, "quelmark.rules",
                       {"RuleContext", "SuppressedIssue", "SuppressionSet", "apply_suppressions"});
  qn::host::bind_names(m, "quelmark.rules.base", {"RuleEvaluation"});
  qn::host::bind_names(m, "quelmark.rules.registry", {"default_rule_registry"});
  qn::host::bind_names(m, "quelmark.toolchains.base", {"NormalizedBuildModel"});

  rec::bind_record<PolicyEvaluationResult>(m).def("to_debug_dict", &to_debug_dict);
  m.def("evaluate_policies", &evaluate_policies, nb::arg("model"), nb::arg("report"),
        nb::arg("config"));
  m.def("_deduplicate_issues", &deduplicate_issues, nb::arg("issues"));
  m.def("_is_blocking_issue", &is_blocking_issue, nb::arg("issue"), nb::arg("config"));
}
