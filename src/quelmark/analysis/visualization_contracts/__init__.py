"""Builders of the interactive memory view's payload.

The builders import one another and their host names by module path, so this
package imports nothing itself (an import here would run before they load).
"""

__all__: list[str] = []
