"""The JSON-ready form of the records a report carries, and of the configuration.

``to_json_dict(record)`` gives a record's fields in order as a new dict:
enumeration members as their values, paths as their text, tuples and sets as
lists (sets sorted), an attribute set as the list of its values, nested records
and dataclasses as mappings, anything else unknown as its text. It runs
natively: a report converts every symbol with it.
"""

from quelmark._records import to_json_dict

__all__ = ["to_json_dict"]
