"""A plain-Python reading of the budget and capacity rule, the reference its tests
hold the native module to."""

from quelmark.domain import Issue, IssueCategory, IssueSeverity

OVERFLOW_HINT = "Reduce section usage or increase region capacity."
BUDGET_HINT = "Rebalance footprint or intentionally adjust the budget."
NEAR_HINT = "Monitor growth or tighten optimization for this region."


def fixed3(number):
    # Integers exactly; floats rounded from their exact value, half to even.
    if isinstance(number, int):
        return f"{int(number)}.000"
    return format(number, ".3f")


def unknown_budget_texts(key):
    issue_id = f"unknown_budget_region.{key}"
    description = (
        f"`quelmark.toml` configures a budget for region `{key}`, but no region by that name "
        "was found in the firmware. The budget is silently ignored. Likely causes: a typo in "
        "the budget key, a region renamed in the linker file without updating `quelmark.toml`, "
        "or a region that only exists in a different build variant."
    )
    hint = (
        "Run `quelmark analyze` and check the report's Memory Layout section for the exact "
        "region name; update `quelmark.toml` `[budgets]` keys to match. Suppress with "
        f"`id={issue_id}` if the mismatch is intentional (e.g. shared config across build "
        "variants)."
    )
    return issue_id, description, hint


def warning(issue_id, title, description, entity, hint):
    return Issue(
        id=issue_id,
        severity=IssueSeverity.WARNING,
        category=IssueCategory.POLICY,
        title=title,
        description=description,
        affected_entities=(entity,),
        remediation_hint=hint,
    )


def reference_evaluate(context):
    issues = []
    existing = {issue.id for issue in context.report.issues}
    utilization = context.report.summary.utilization_by_region
    threshold = context.config.policies.warn_on_near_capacity_ratio
    budgets = dict(context.config.budgets.flash)
    budgets.update(context.config.budgets.ram)
    for region, ratio in sorted(utilization.items()):
        if ratio > 1.0 and f"overflow.{region}" not in existing:
            issues.append(
                Issue(
                    id=f"overflow.{region}",
                    severity=IssueSeverity.ERROR,
                    category=IssueCategory.OVERFLOW,
                    title="Region overflow detected",
                    description=(
                        f"Region {region} utilization ratio is {fixed3(ratio)}, above 1.000."
                    ),
                    affected_entities=(region,),
                    remediation_hint=OVERFLOW_HINT,
                )
            )
        budget = budgets.get(region)
        if budget is not None and ratio > budget and f"budget.{region}" not in existing:
            text = (
                f"Region {region} utilization is {fixed3(ratio)}, "
                f"above configured budget {fixed3(budget)}."
            )
            issues.append(
                warning(
                    f"budget.{region}",
                    "Region budget threshold exceeded",
                    text,
                    region,
                    BUDGET_HINT,
                )
            )
        if (
            threshold is not None
            and ratio <= 1.0
            and ratio >= threshold
            and f"near_capacity.{region}" not in existing
            and f"budget.{region}" not in existing
        ):
            text = (
                f"Region {region} utilization is {fixed3(ratio)}, "
                f"near configured threshold {fixed3(threshold)}."
            )
            issues.append(
                warning(f"near_capacity.{region}", "Region near capacity", text, region, NEAR_HINT)
            )
    regions = set(utilization)
    for key in sorted(budgets):
        if key in regions or f"unknown_budget_region.{key}" in existing:
            continue
        issue_id, description, hint = unknown_budget_texts(key)
        issues.append(
            warning(issue_id, "Configured budget references unknown region", description, key, hint)
        )
    return issues
