"""Component grouping: the native glob against the host's, pattern scopes, the
built-in and configured groups, ownership labels and the RAM decision."""

import warnings
from fnmatch import fnmatchcase
from types import SimpleNamespace

import component_groups_reference as reference
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quelmark.analysis import component_groups as cg
from quelmark.config import QuelmarkConfig
from quelmark.domain import ComponentGroup, MemoryRegionCategory, SymbolEntry

# ---- the glob, against the host's on lower-cased text ----

# Characters that steer the glob, letters on both sides of ranges, path
# separators, white space and texts whose lower-casing is not one-to-one.
GLOB_ALPHABET = st.sampled_from(
    [*"ab-z![]*?^\\/:&|~ ", "A", "Z", "\n", "É", "İ", "ẞ", "Σ", "K", "\u212a", "\U0001f600"]
)
GLOB_TEXT = st.text(GLOB_ALPHABET, max_size=10)


def host_glob(value: str, pattern: str) -> bool:
    """What a scoped pattern test means: trimmed, lower-cased, split at the
    first colon, and the host's case-sensitive glob on a non-empty value."""
    expression = pattern.strip().lower().partition(":")[2]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the host warns about "[[" as a nested set
        return bool(value) and fnmatchcase(value.lower(), expression)


@settings(max_examples=1000, deadline=None)
@given(value=GLOB_TEXT, expression=GLOB_TEXT)
def test_glob_matches_host_glob(value, expression):
    pattern = "symbol:" + expression
    assert cg._pattern_matches({"symbol": value}, pattern) is host_glob(value, pattern)


@settings(max_examples=300, deadline=None)
@given(
    value=GLOB_TEXT, parts=st.lists(st.sampled_from(["*", "a", "b", "ab", "-", "?"]), max_size=6)
)
def test_glob_of_stars_and_literals_matches_host_glob(value, parts):
    pattern = "symbol:" + "".join(parts)
    assert cg._pattern_matches({"symbol": value}, pattern) is host_glob(value, pattern)


@pytest.mark.parametrize(
    ("value", "expression", "expected"),
    [
        pytest.param("abc", "a*c", True, id="star_inside"),
        pytest.param("a/b/c", "a*c", True, id="star_crosses_separators"),
        pytest.param("a\nb", "a?b", True, id="question_mark_takes_a_line_break"),
        pytest.param("abc", "ab", False, id="whole_value_only"),
        pytest.param("b", "[a-c]", True, id="range"),
        pytest.param("b", "[!a-c]", False, id="negated_range"),
        pytest.param("]", "[]]", True, id="bracket_first_in_set"),
        pytest.param("[", "[", True, id="unclosed_bracket_is_literal"),
        pytest.param("[ab", "[ab", True, id="unclosed_set_is_literal"),
        pytest.param("m", "[z-a]", False, id="reversed_range_matches_nothing"),
        pytest.param("m", "[!z-a]", True, id="negated_reversed_range_matches_anything"),
        pytest.param("-", "[a-]", True, id="trailing_hyphen_is_a_member"),
        pytest.param("\\x", "\\x", True, id="backslash_is_literal"),
        pytest.param("*", "\\*", False, id="no_escapes"),
        pytest.param("aaa", "a*a*a", True, id="stars_share_characters_correctly"),
        pytest.param("aa", "a*a*a", False, id="too_short_for_three_literals"),
    ],
)
def test_glob_cases(value, expression, expected):
    assert cg._pattern_matches({"symbol": value}, "symbol:" + expression) is expected
    assert host_glob(value, "symbol:" + expression) is expected


# ---- grouping ----


def sym(name="s", *, obj=None, section=None, size=4, archive=None, unit=None, source=None):
    return SymbolEntry(
        name=name,
        symbol_type="map_symbol",
        section_name=section,
        address=0,
        size=size,
        object_file=obj,
        archive=archive,
        compilation_unit=unit,
        source_file=source,
    )


def stand_in(name="s", *, obj=None, section=None, size=4, archive=None, unit=None, source=None):
    """Only the fields the grouping reads, on a plain object."""
    return SimpleNamespace(
        name=name,
        section_name=section,
        size=size,
        object_file=obj,
        archive=archive,
        compilation_unit=unit,
        source_file=source,
    )


def config(**groups):
    return QuelmarkConfig(groups={name: tuple(patterns) for name, patterns in groups.items()})


def by_name(groups):
    return {g.name: g for g in groups}


def test_no_symbols_no_groups():
    assert cg.group_symbols_by_component([], QuelmarkConfig()) == [
        ComponentGroup(name="Unassigned", matching_rules=("*",))
    ]


def test_configured_groups_replace_built_in_ones():
    groups = cg.group_symbols_by_component(
        [sym("net_rx", obj="lwip/tcp.o"), sym("main", obj="main.o")],
        config(Net=["*lwip*"], Storage=["*sdcard*"]),
    )
    assert [g.name for g in groups] == ["Net", "Storage", "Unassigned"]
    net, storage, unassigned = groups
    assert net.symbols == ("net_rx",) and net.matching_rules == ("*lwip*",)
    assert storage == ComponentGroup(name="Storage", matching_rules=("*sdcard*",))
    assert unassigned.symbols == ("main",) and unassigned.objects == ("main.o",)


def test_configured_unassigned_group_keeps_its_rules():
    (group,) = cg.group_symbols_by_component([sym("x", obj="x.o")], config(Unassigned=["*none*"]))
    assert group.matching_rules == ("*none*",) and group.symbols == ("x",)


@pytest.mark.parametrize("make", [sym, stand_in], ids=["native", "stand_in"])
def test_built_in_and_ownership_groups(make):
    symbols = [
        make("uart_init", obj="drivers/uart.o"),
        make("__vectors_table", section=".vectors"),
        make("foo", obj="build/foo.o"),
        make("orphan"),
        make("dom", obj="domain.o", section=".text"),
        make("tick", obj="freertos/port/hal_timer.o"),
    ]
    groups = cg.group_symbols_by_component(symbols, QuelmarkConfig())
    assert [(g.name, g.matching_rules, g.symbols) for g in groups] == [
        ("Application", ("*app/*", "*application/*", "*main*"), ("dom",)),
        ("Drivers", ("*driver*", "*drv*", "*hal*"), ("tick", "uart_init")),
        ("Startup", ("symbol:__vectors*", "*startup*", "*crt0*"), ("__vectors_table",)),
        ("Unassigned", ("*",), ("orphan",)),
        ("foo.o", ("object:foo.o",), ("foo",)),
    ]


def test_same_name_twice_counts_twice_in_totals():
    groups = cg.group_symbols_by_component(
        [
            sym("buf", obj="a.o", section=".bss", size=8),
            sym("buf", obj="a.o", section=".data", size=4),
            sym("z", obj="", section=".text", size=2),
        ],
        config(All=["*"]),
    )
    group = by_name(groups)["All"]
    assert group.symbols == ("buf", "z") and group.objects == ("a.o",)
    assert (group.total_ram, group.total_flash) == (12, 2)


def test_totals_are_exact_past_64_bits_and_unclamped():
    sizes = [2**63 - 1, 2**63 - 1, -5, 1]
    symbols = [sym(f"s{i}", section=".bss", size=size) for i, size in enumerate(sizes)]
    (group,) = cg.group_symbols_by_component(symbols, QuelmarkConfig())
    assert group.total_ram == sum(sizes) and group.total_flash == 0


def test_symbols_sorted_by_code_point_distinct():
    names = [
        "b",
        "B",
        "a",
        "é",
        "B",
        "\U0001f600",
        "_",
        "\ud800",
        "\uffff",
        "ab",
        "a\0",
        "abcdefghij",
        "abcdefghi",
    ]
    (group,) = cg.group_symbols_by_component([sym(n) for n in names], QuelmarkConfig())
    assert group.symbols == tuple(sorted(set(names)))


def test_ownership_group_named_like_built_in_group_joins_it():
    groups = cg.group_symbols_by_component(
        [sym("a", obj="x/Drivers"), sym("b", obj="drv.o")], QuelmarkConfig()
    )
    # "x/Drivers" matches "*driver*" itself; a label only forms when nothing matches.
    assert [(g.name, g.symbols) for g in groups] == [("Drivers", ("a", "b")), ("Unassigned", ())]


@pytest.mark.parametrize(
    ("pattern", "values", "expected"),
    [
        pytest.param("OBJ:*UART*", {"object": "drivers/uart.o"}, True, id="case_insensitive"),
        pytest.param("symbol: main", {"symbol": "main"}, False, id="expression_not_trimmed"),
        pytest.param("sym :main", {"symbol": "main"}, True, id="scope_word_trimmed"),
        pytest.param("foo::bar", {"symbol": "foo::bar"}, False, id="unknown_scope_word"),
        pytest.param("c:/src/*", {"source": "c:/src/a.c"}, False, id="drive_letter"),
        pytest.param("symbol:ns::init*", {"symbol": "ns::init_clock"}, True, id="first_colon"),
        pytest.param("object:", {"object": "a.o"}, False, id="empty_expression"),
        pytest.param("   ", {"symbol": "x"}, False, id="blank_pattern"),
        pytest.param("*hal*", {"section": ".text.hal"}, True, id="unscoped_hits_section"),
        pytest.param("*", {"symbol": ""}, False, id="empty_values_never_match"),
        pytest.param("src:*.c", {"source": "a.c", "symbol": "b.c"}, True, id="scope_alias"),
        pytest.param("unit:*", {"compilation_unit": ""}, False, id="empty_scoped_value"),
    ],
)
def test_pattern_scopes(pattern, values, expected):
    assert cg._pattern_matches(values, pattern) is expected


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (None, ""),
        ("", ""),
        ("  ", ""),
        ("Build\\Drivers\\Uart.o", "Uart.o"),
        ("lib/ ", ""),
        (" a/b / c.o ", "c.o"),
        ("plain.o", "plain.o"),
    ],
)
def test_normalize_ownership_label(value, expected):
    assert cg._normalize_ownership_label(value) == expected


def test_ownership_label_falls_through_the_owner_fields():
    symbol = sym(obj="out/", archive="", unit="units/Comm.c", source="x.c")
    assert cg._ownership_component_name(symbol) == "Comm.c"
    assert cg._ownership_component_name(sym()) is None
    assert cg._resolve_group_name(symbol, {}) == ("Comm.c", ("object:Comm.c",))


@pytest.mark.parametrize(
    ("section", "categories", "expected"),
    [
        (".bss.my_buf", None, True),
        (".sram_data", None, True),
        (".text", None, False),
        (".ramfunc", None, False),
        ("RAM2", None, False),
        (None, None, False),
        (" .data ", None, True),
        (".bss", {".bss": MemoryRegionCategory.FLASH}, False),
        (".text", {".text": " Ram "}, True),
        (".bss", {".bss": "custom"}, True),
        (".text", {".text": MemoryRegionCategory.EXTERNAL_RAM}, True),
        (".data", {".other": "flash"}, True),
        (" .bss", {" .bss": "flash", ".bss": "ram"}, True),
    ],
)
def test_ram_decision(section, categories, expected):
    assert cg._symbol_targets_ram(sym(section=section), categories) is expected


def test_identifier_tokens():
    assert cg._identifier_tokens(".bss.my_buf") == {"bss", "my", "buf"}
    assert cg._identifier_tokens("RAM2") == {"ram2"}
    assert cg._identifier_tokens("..") == set()


def test_tables():
    assert cg._SCOPE_ALIASES == reference.SCOPE_ALIASES
    assert cg._DEFAULT_GROUP_PATTERNS == reference.DEFAULT_GROUP_PATTERNS
    assert list(cg._DEFAULT_GROUP_PATTERNS) == list(reference.DEFAULT_GROUP_PATTERNS)
    assert cg._RAM_REGION_CATEGORIES == reference.RAM_REGION_CATEGORIES
    assert cg._FLASH_REGION_CATEGORIES == reference.FLASH_REGION_CATEGORIES
    assert cg._RAM_SECTION_TOKENS == reference.RAM_SECTION_TOKENS


def test_match_group_returns_the_whole_sequence():
    patterns = {"A": ("x*", "*y"), "B": ("*",)}
    assert cg._match_group({"symbol": "zy"}, patterns) == ("A", ("x*", "*y"))
    assert cg._match_group({"symbol": ""}, patterns) is None


@pytest.mark.parametrize(
    ("symbols", "categories", "error"),
    [
        pytest.param([object()], None, AttributeError, id="not_a_symbol"),
        pytest.param([stand_in(name=3)], None, AttributeError, id="name_not_text"),
        pytest.param([stand_in(section=7)], None, AttributeError, id="section_not_text"),
        pytest.param([stand_in(obj=b"a.o")], None, TypeError, id="owner_bytes"),
        pytest.param([stand_in(size="4")], None, TypeError, id="size_not_a_number"),
        pytest.param([stand_in(section=".bss")], [".bss"], TypeError, id="categories_a_list"),
    ],
)
def test_bad_shapes_raise_host_errors(symbols, categories, error):
    with pytest.raises(error):
        cg.group_symbols_by_component(symbols, QuelmarkConfig(), categories)


# ---- property: native against the reference ----

OWNERS = st.sampled_from(
    [None, "", "drivers/uart.o", "Build\\App\\main.o", "lib/FreeRTOS/tasks.o", "x/", "Unassigned",
     "a/Drivers", "İo.o", "usb/dev.o", " net/ip.o ", "\u212aernel.o"]
)  # fmt: skip
NAMES = st.sampled_from(["main", "__vectors_table", "hal_init", "foo", "ns::init", "İx", "B", "a"])
SECTIONS = st.sampled_from([None, "", ".bss.x", ".text", " .data ", "RAM2", ".ramfunc", ".tcm"])
SIZES = st.sampled_from([0, 1, 4, -3, 2**64, 7])
CATEGORY_VALUES = st.sampled_from(
    [MemoryRegionCategory.RAM, MemoryRegionCategory.FLASH, MemoryRegionCategory.CUSTOM, " Ram ", ""]
)
SYMBOLS = st.lists(
    st.builds(
        sym, NAMES, obj=OWNERS, section=SECTIONS, size=SIZES, archive=OWNERS, unit=OWNERS,
        source=OWNERS,
    ),
    max_size=12,
)  # fmt: skip
CONFIGS = st.one_of(
    st.just(QuelmarkConfig()),
    st.dictionaries(
        st.sampled_from(["Net", "Unassigned", "drv", "Zeta"]),
        st.lists(st.sampled_from(["*lwip*", "obj:*.o", "sym:?", "*a*", "sec:.bss*", "x:y"])),
        max_size=3,
    ).map(lambda groups: QuelmarkConfig(groups={k: tuple(v) for k, v in groups.items()})),
)
CATEGORIES = st.one_of(st.none(), st.dictionaries(SECTIONS.filter(bool), CATEGORY_VALUES))


@settings(max_examples=150, deadline=None)
@given(symbols=SYMBOLS, cfg=CONFIGS, categories=CATEGORIES)
def test_grouping_matches_reference(symbols, cfg, categories):
    assert cg.group_symbols_by_component(symbols, cfg, categories) == (
        reference.group_symbols_by_component(symbols, cfg, categories)
    )
