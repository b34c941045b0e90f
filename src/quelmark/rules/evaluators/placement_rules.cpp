// The reserved-region and section-location rules: each runs one detector of
// the reserved-region audit on the build model and passes on, in the
// detector's order and unchanged, every issue whose id the report does not
// already hold. An id the detector returns twice stays twice; the policy
// engine keeps the first. Neither rule has settings. Whatever a detector
// raises passes to the caller unchanged.

#include "quelmark_native.h"

namespace {

struct Handles {
  qn::host::BoundNames bound;  // names bound from other modules, read per call
};

constexpr auto& handles = qn::host::module_handles<Handles>;

/// The detector's issues whose ids the report did not hold before it ran.
nb::object evaluate_with(const char* rule_id, const char* detector, nb::handle context) {
  const Handles& h = handles();
  nb::set reported = qn::rules::reported_ids(qn::rules::context_report(context));
  nb::object found = h.bound(detector)(qn::rules::context_model(context));
  nb::list issues;
  for (nb::handle issue : found) {
    if (!qn::host::is_in(reported, qn::rules::issue_id(issue))) issues.append(issue);
  }
  return qn::rules::make_evaluation(h.bound, rule_id, issues);
}

struct ReservedRegionViolationRule {};
struct UnexpectedSectionLocationRule {};

constexpr const char* reserved_rule_id = "reserved_region_violation";
constexpr const char* location_rule_id = "unexpected_section_location";

nb::object evaluate_reserved(const ReservedRegionViolationRule&, nb::handle context) {
  return evaluate_with(reserved_rule_id, "detect_reserved_region_violations", context);
}

nb::object evaluate_location(const UnexpectedSectionLocationRule&, nb::handle context) {
  return evaluate_with(location_rule_id, "detect_suspicious_section_placement", context);
}

}  // namespace

NB_MODULE(placement_rules, m) {
  m.doc() = "The reserved-region and section-location rules.";
  qn::host::load_module_handles<Handles>(m);
  qn::host::bind_names(
      m, "quelmark.analysis.reserved_region_audit",
      {"detect_reserved_region_violations", "detect_suspicious_section_placement"});
  qn::host::bind_names(m, "quelmark.rules.base", {"RuleContext", "RuleEvaluation"});
  qn::rules::bind_rule<ReservedRegionViolationRule>(
      m, "ReservedRegionViolationRule", reserved_rule_id,
      "Detects placements in reserved memory regions.", &evaluate_reserved);
  qn::rules::bind_rule<UnexpectedSectionLocationRule>(
      m, "UnexpectedSectionLocationRule", location_rule_id,
      "Detects suspicious section locations and unmapped regions.", &evaluate_location);
  m.attr("__all__") =
      nb::make_tuple("ReservedRegionViolationRule", "UnexpectedSectionLocationRule");
}
