"""Caps, render constants and section-name tokens of the memory view.

Every cap is a non-negative int (a negative one would make a slice keep all but
the last entries). Token collections are tuples of lower-case, non-empty texts,
tried in their order against lower-cased names.
"""

__all__ = [
    "VISUALIZATION_SCHEMA_VERSION",
    "_HEAP_TOKENS",
    "_MAX_GRAPH_COMPONENT_NODES",
    "_MAX_GRAPH_LINKS",
    "_MAX_GRAPH_OBJECT_NODES",
    "_MAX_GRAPH_SYMBOL_NODES",
    "_MAX_OWNERSHIP_ROWS",
    "_MAX_RANGE_SYMBOLS",
    "_MAX_SANKEY_INPUT_NODES",
    "_MAX_SANKEY_LINKS",
    "_MAX_SANKEY_OUTPUT_NODES",
    "_MAX_TREEMAP_OBJECTS_PER_COMPONENT",
    "_MAX_TREEMAP_SYMBOLS_PER_OBJECT",
    "_PROTECTED_TOKENS",
    "_RENDER_BASE_HEIGHT_PX",
    "_RENDER_LAYOUT_MODE",
    "_RENDER_MAX_HEIGHT_PX",
    "_RENDER_MIN_HEIGHT_PX",
    "_RESERVED_TOKENS",
    "_ROLE_BSS_TOKENS",
    "_ROLE_DATA_TOKENS",
    "_ROLE_HEAP_TOKENS",
    "_ROLE_RODATA_TOKENS",
    "_ROLE_STACK_TOKENS",
    "_ROLE_TEXT_TOKENS",
    "_ROLE_VECTOR_TOKENS",
    "_STACK_TOKENS",
]


VISUALIZATION_SCHEMA_VERSION = "1.0"

# A range's top symbols, its panel's symbol breakdown and each owner list.
_MAX_RANGE_SYMBOLS = 20

# Region strips: base height (also one region's share of the proportional
# budget), the bounds of the preferred height, and the renderer's mode. The
# largest sum of base and bonuses is 120 + 360 + 220 = 700, so the maximum bites.
_RENDER_BASE_HEIGHT_PX = 120
_RENDER_MIN_HEIGHT_PX = 48
_RENDER_MAX_HEIGHT_PX = 640
_RENDER_LAYOUT_MODE = "stacked"

# Section kinds.
_STACK_TOKENS = ("stack",)
_HEAP_TOKENS = ("heap",)
_PROTECTED_TOKENS = ("protected", "guard")
_RESERVED_TOKENS = ("reserved", "rsvd")

# Section roles.
_ROLE_VECTOR_TOKENS = ("vector", "intvec", "reset")
_ROLE_STACK_TOKENS = ("stack",)
_ROLE_HEAP_TOKENS = ("heap",)
_ROLE_BSS_TOKENS = ("bss", "noinit", "zero_init", "zi_data")
_ROLE_RODATA_TOKENS = ("rodata", "rdata", "const")
_ROLE_DATA_TOKENS = ("data",)
_ROLE_TEXT_TOKENS = ("text", "code")

# Ownership rows and rankings, treemap children.
_MAX_OWNERSHIP_ROWS = 200
_MAX_TREEMAP_OBJECTS_PER_COMPONENT = 50
_MAX_TREEMAP_SYMBOLS_PER_OBJECT = 50

# Sankey view.
_MAX_SANKEY_INPUT_NODES = 50
_MAX_SANKEY_OUTPUT_NODES = 50
_MAX_SANKEY_LINKS = 250

# Relationship graph. The symbol cap must stay above 0: a selection that fills
# it counts as cut, so a cap of 0 would mark even an empty graph as cut.
_MAX_GRAPH_COMPONENT_NODES = 25
_MAX_GRAPH_OBJECT_NODES = 100
_MAX_GRAPH_SYMBOL_NODES = 200
_MAX_GRAPH_LINKS = 600

# Object layouts: objects listed, and symbol ranges listed per object.
_MAX_OBJECT_LAYOUTS = 200
_MAX_OBJECT_LAYOUT_RANGES = 50
