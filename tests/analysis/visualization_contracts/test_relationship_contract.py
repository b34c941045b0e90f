"""Sankey and relationship graph: the worked cases, caps and the cut flag, the
node values, and the native builders against the straightforward reading."""

import json
from types import SimpleNamespace

import contract_reference as ref
import pytest
from conftest import section, symbol

from quelmark.analysis.visualization_contracts import relationship_contract as rc
from quelmark.domain import ComponentGroup


def model(*symbols):
    return SimpleNamespace(symbols=list(symbols))


def group(name, objects):
    return ComponentGroup(name=name, matching_rules=(), objects=objects)


def sankey(symbols, section_map=None, section_to_region=None):
    return rc._build_sankey_view(
        model=model(*symbols),
        section_map=section_map or {},
        section_to_region=section_to_region or {},
    )


def graph(symbols, components=(), section_to_region=None):
    return rc._build_relationship_graph_view(
        model=model(*symbols),
        section_to_region=section_to_region or {},
        components=list(components),
    )


def links_of(view):
    return [(x["source"], x["target"], x["value"]) for x in view["links"]]


def nodes_of(view):
    return [(n["id"], n["value_bytes"]) for n in view["nodes"]]


# ---- feature gate ----


@pytest.mark.parametrize(
    ("flags", "keys"),
    [
        ({}, []),
        ({"sankey_enabled": False, "relationship_graph_enabled": False}, []),
        ({"relationship_graph_enabled": True}, ["graph"]),
        ({"sankey_enabled": 1, "relationship_graph_enabled": True}, ["sankey", "graph"]),
    ],
)
def test_views_built_only_when_flagged(flags, keys):
    views = rc._build_relationship_views(
        model=model(), section_map={}, section_to_region={}, components=[], feature_flags=flags
    )
    assert list(views) == keys


# ---- sankey ----


def test_sankey_from_symbols():
    view = sankey(
        [
            symbol("a", 100, section_name=".text"),
            symbol("b", 50, section_name=".text"),
            symbol("c", 30, section_name=".data"),
        ],
        section_to_region={".text": "FLASH", ".data": "RAM"},
    )
    assert view["source_basis"] == "symbols" and view["truncated"] is False
    assert links_of(view) == [
        ("output::.text", "region::FLASH", 150),
        ("input::.text", "output::.text", 150),
        ("output::.data", "region::RAM", 30),
        ("input::.data", "output::.data", 30),
    ]
    assert [n["id"] for n in view["nodes"]] == [
        "input::.data",
        "input::.text",
        "output::.data",
        "output::.text",
        "region::RAM",
        "region::FLASH",
    ]
    assert view["links"][0]["value_kib"] == 0.146484375
    assert list(view["links"][0]) == [
        "source",
        "target",
        "value",
        "value_bytes",
        "value_kib",
        "kind",
    ]
    assert list(view["nodes"][0]) == ["id", "name", "display_name", "kind", "value_bytes"]


@pytest.mark.parametrize(
    "sym",
    [
        symbol("z", 0),
        symbol("n", -5),
        symbol("none", 4, section_name=None),
        symbol("empty", 4, section_name=""),
        symbol("blank", 4, section_name="  "),
    ],
)
def test_sankey_symbol_that_contributes_nothing(sym):
    view = sankey([sym])
    assert view["source_basis"] == "sections" and view["nodes"] == []
    assert view["stats"] == dict.fromkeys(
        [
            "inputs_count",
            "outputs_count",
            "regions_count",
            "links_count",
            "rendered_nodes_count",
            "rendered_links_count",
        ],
        0,
    )


def test_sankey_unmapped_and_blank_keyed_sections_flow_to_placeholder():
    view = sankey([symbol("a", 4, section_name=".data")], section_to_region={" .data": "RAM"})
    assert links_of(view)[0] == ("output::.data", "region::UNASSIGNED_REGION", 4)


def test_sankey_from_sections_when_no_symbol_has_bytes():
    data = section(".data", 0, 64, region_name="RAM")
    data = data.__replace__(load_region="FLASH")
    view = sankey([symbol("z", 0, section_name=".data")], section_map={".data": data})
    assert view["source_basis"] == "sections"
    assert links_of(view) == [
        ("output::.data", "region::RAM", 64),
        ("input::FLASH", "output::.data", 64),
    ]


def test_sankey_input_cap_keeps_name_sorting_last(monkeypatch):
    monkeypatch.setattr(rc, "_MAX_SANKEY_INPUT_NODES", 1)
    view = sankey([symbol("x", 5, section_name="a"), symbol("y", 5, section_name="b")])
    assert [n["id"] for n in view["nodes"] if n["kind"] == "input_section"] == ["input::b"]
    assert view["truncated"] is True and view["stats"]["inputs_count"] == 2


def test_sankey_link_cap_drops_small_links_and_their_nodes(monkeypatch):
    monkeypatch.setattr(rc, "_MAX_SANKEY_LINKS", 2)
    view = sankey([symbol("x", 50, section_name="a"), symbol("y", 5, section_name="b")])
    assert [n["id"] for n in view["nodes"]] == [
        "input::a",
        "output::a",
        "region::UNASSIGNED_REGION",
    ]
    assert view["stats"]["links_count"] == 4 and view["stats"]["rendered_links_count"] == 2
    assert view["truncated"] is True


def test_sankey_node_keeps_its_whole_total_when_links_are_cut(monkeypatch):
    monkeypatch.setattr(rc, "_MAX_SANKEY_LINKS", 3)
    view = sankey(
        [symbol("x", 50, section_name="a"), symbol("y", 5, section_name="b")],
        section_to_region={"a": "R", "b": "R"},
    )
    assert dict(nodes_of(view))["region::R"] == 55


@pytest.mark.parametrize(
    ("build", "error"),
    [
        (lambda: sankey([symbol("x", None, section_name="a")]), TypeError),
        (
            lambda: sankey([symbol("x", 4, section_name="a")], section_to_region={"a": 7}),
            AttributeError,
        ),
        (lambda: rc._build_sankey_view(model(), {}, {}), TypeError),
    ],
)
def test_sankey_errors(build, error):
    with pytest.raises(error):
        build()


# ---- relationship graph ----


def worked_graph():
    return graph(
        [
            symbol("main", 100, object_file="main.o", section_name=".text"),
            symbol("buffer", 20, object_file="main.o", section_name=".data"),
            symbol("uart_write", 50, object_file="uart.o", section_name=".text"),
        ],
        [group("Drivers", ("uart.o",)), group("App", ("main.o", "uart.o"))],
        {".text": "FLASH", ".data": "RAM"},
    )


def test_graph_worked_example():
    view = worked_graph()
    assert links_of(view) == [
        ("component::App", "object::main.o", 120),
        ("object::main.o", "symbol::main.o::main::0", 100),
        ("object::main.o", "region::FLASH", 100),
        ("object::uart.o", "symbol::uart.o::uart_write::1", 50),
        ("object::uart.o", "region::FLASH", 50),
        ("component::Drivers", "object::uart.o", 50),
        ("object::main.o", "symbol::main.o::buffer::2", 20),
        ("object::main.o", "region::RAM", 20),
    ]
    assert nodes_of(view) == [
        ("component::App", 120),
        ("component::Drivers", 50),
        ("object::main.o", 120),
        ("object::uart.o", 50),
        ("region::FLASH", 150),
        ("region::RAM", 20),
        ("symbol::main.o::main::0", 100),
        ("symbol::uart.o::uart_write::1", 50),
        ("symbol::main.o::buffer::2", 20),
    ]
    assert view["truncated"] is False
    assert list(view["stats"].values()) == [2, 2, 3, 8, 9, 8]
    assert list(view["links"][0]) == ["source", "target", "value", "value_bytes", "kind"]


def test_graph_folded_unassigned_node_holds_every_object_under_it(monkeypatch):
    monkeypatch.setattr(rc, "_MAX_GRAPH_COMPONENT_NODES", 1)
    view = graph(
        [
            symbol("a", 100, object_file="a.o"),
            symbol("b", 30, object_file="b.o"),
            symbol("c", 20, object_file="c.o"),
            symbol("d", 5, object_file="d.o"),
        ],
        [group("Big", ("a.o",)), group("Small", ("b.o",)), group("Tiny", ("c.o",))],
    )
    values = dict(nodes_of(view))
    assert values["component::Big"] == 100 and "component::Small" not in values
    assert values["component::Unassigned"] == 55
    assert view["truncated"] is False


def test_graph_without_components_puts_everything_under_unassigned():
    view = graph([symbol("s", 4, section_name=None)])
    assert nodes_of(view)[:3] == [
        ("component::Unassigned", 4),
        ("object::unknown_object", 4),
        ("region::UNASSIGNED_REGION", 4),
    ]


def test_graph_symbols_of_equal_name_get_their_own_nodes():
    view = graph([symbol("dup", 4, object_file="x.o"), symbol("dup", 4, object_file="x.o")])
    assert [n["id"] for n in view["nodes"] if n["kind"] == "symbol"] == [
        "symbol::x.o::dup::0",
        "symbol::x.o::dup::1",
    ]


@pytest.mark.parametrize(
    ("caps", "count", "truncated"),
    [
        ({"_MAX_GRAPH_SYMBOL_NODES": 3}, 3, False),
        ({"_MAX_GRAPH_SYMBOL_NODES": 2}, 3, True),
        ({"_MAX_GRAPH_OBJECT_NODES": 3}, 3, False),
        ({"_MAX_GRAPH_OBJECT_NODES": 2}, 3, True),
        ({"_MAX_GRAPH_LINKS": 9}, 3, False),
        ({"_MAX_GRAPH_LINKS": 8}, 3, True),
    ],
)
def test_graph_is_cut_only_when_something_was_left_out(monkeypatch, caps, count, truncated):
    for name, value in caps.items():
        monkeypatch.setattr(rc, name, value)
    view = graph([symbol(f"s{i}", 10 + i, object_file=f"o{i}.o") for i in range(count)])
    assert view["truncated"] is truncated


def test_graph_link_cap_can_leave_object_without_component(monkeypatch):
    monkeypatch.setattr(rc, "_MAX_GRAPH_LINKS", 1)
    view = graph([symbol("s", 4, object_file="x.o")])
    assert links_of(view) == [("object::x.o", "symbol::x.o::s::0", 4)]
    assert [n["kind"] for n in view["nodes"]] == ["object", "symbol"]


def test_graph_empty_input():
    view = graph([symbol("z", 0)])
    assert view["nodes"] == [] and view["truncated"] is False


@pytest.mark.parametrize(
    ("build", "error"),
    [
        (lambda: graph([symbol("x", "big")]), ValueError),
        (lambda: graph([], [group(3, ())]), AttributeError),
        (lambda: rc._build_relationship_graph_view(model=model()), TypeError),
    ],
)
def test_graph_errors(build, error):
    with pytest.raises(error):
        build()


# ---- against the straightforward reading ----


@pytest.mark.parametrize("seed", range(40))
def test_generated_views_equal_reading(seed, generated, small_caps):
    build = generated(seed)
    small_caps(seed, rc)
    sections = build.model.sections
    args = {
        "model": build.model,
        "section_map": {s.name: s for s in sections},
        "section_to_region": {
            s.name: (s.execution_region or "").strip() for s in sections if s.name.strip()
        },
        "components": build.components,
        "feature_flags": {"sankey_enabled": True, "relationship_graph_enabled": True},
    }
    assert json.dumps(rc._build_relationship_views(**args)) == json.dumps(
        ref.build_relationship_views(**args)
    )


class Odd:
    """A name whose strip gives no text."""

    def __bool__(self):
        return True

    def strip(self):
        return 42


def test_graph_symbol_name_that_strips_to_no_text_raises():
    with pytest.raises(TypeError):
        graph([symbol(Odd(), 4, object_file="x.o")])
