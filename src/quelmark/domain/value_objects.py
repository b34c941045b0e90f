"""Small immutable value objects of the domain."""

from quelmark._records import AttributeSet

__all__ = ["AttributeSet"]
