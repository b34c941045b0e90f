"""The canonical order of issues in every report."""

from collections.abc import Iterable

from quelmark._enums import IssueSeverity
from quelmark._records import Issue

__all__ = ["sort_issues"]

_SEVERITY_RANK = {IssueSeverity.ERROR: 0, IssueSeverity.WARNING: 1, IssueSeverity.INFO: 2}


def _key(issue: Issue) -> tuple[int, str]:
    # An unknown severity sorts after the known ones rather than failing.
    return (_SEVERITY_RANK.get(issue.severity, len(_SEVERITY_RANK)), issue.id)


def sort_issues(issues: Iterable[Issue]) -> list[Issue]:
    """A new list of the same issues: errors, then warnings, then infos, each by id."""
    return sorted(issues, key=_key)
