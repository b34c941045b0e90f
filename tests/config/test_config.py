"""Tests for loading and checking quelmark.toml."""

import os
import re
import textwrap
from dataclasses import fields
from pathlib import Path

import pytest

from quelmark.config import (
    CONFIG_FILE_NAME,
    BudgetsConfig,
    ConfigError,
    PoliciesConfig,
    QuelmarkConfig,
    load_config,
)
from quelmark.config.loader import KNOWN_ISSUE_CATEGORIES
from quelmark.config.schema import TelemetryConfig

POLICY_DEFAULTS = {
    "fail_on_overflow": True,
    "fail_on_reserved_region_violation": True,
    "suppress_issue_ids": (),
    "suppress_issue_prefixes": (),
    "suppress_categories": (),
    "warn_on_near_capacity_ratio": None,
    "forbidden_component_regions": {},
    "dma_safe_regions": (),
    "non_cacheable_regions": (),
    "cacheable_regions": (),
    "retention_regions": (),
    "dma_section_patterns": (),
    "non_cacheable_section_patterns": (),
    "cacheable_section_patterns": (),
    "retention_section_patterns": (),
    "partition_max_bytes": {},
    "ota_warn_ratio": None,
    "ota_slot_a_max_bytes": None,
    "ota_slot_b_max_bytes": None,
    "ota_source_regions": (),
}

# Sets every key to something other than its default; group names are out of
# alphabetical order so a sorted dict would show.
FULL_TOML = """\
[groups]
Drivers = ["*drivers*", "hal_*"]
App = ["main.o", "app_*"]
"Boot Loader" = []

[policies]
fail_on_overflow = false
fail_on_reserved_region_violation = false
suppress_issue_ids = ["budget.RAM", "overflow.FLASH"]
suppress_issue_prefixes = ["placement.", "budget.", "placement."]
suppress_categories = ["reserved", "policy"]
warn_on_near_capacity_ratio = 0.9
dma_safe_regions = ["SRAM1", "SRAM2"]
non_cacheable_regions = ["RAM_D2"]
cacheable_regions = ["DTCM"]
retention_regions = ["BKPSRAM"]
dma_section_patterns = [".dma*"]
non_cacheable_section_patterns = [".nocache*"]
cacheable_section_patterns = [".cached*"]
retention_section_patterns = [".retain*"]
ota_warn_ratio = 1
ota_slot_a_max_bytes = 524288
ota_slot_b_max_bytes = 0
ota_source_regions = ["FLASH"]

[policies.forbidden_component_regions]
Bootloader = ["RAM_D2"]
Crypto = ["SRAM1", "SRAM2"]

[policies.partition_max_bytes]
FLASH = 262144
EEPROM = 4096

[budgets.flash]
FLASH = 0.85

[budgets.ram]
RAM = 0.75
DTCM = 1
"""


@pytest.fixture
def write_config(tmp_path):
    """Write a quelmark.toml in tmp_path and return its path."""

    def write(text: str) -> Path:
        path = tmp_path / CONFIG_FILE_NAME
        path.write_text(textwrap.dedent(text), encoding="utf-8")
        return path

    return write


def test_defaults_when_no_file_is_found(tmp_path):
    config = load_config(search_dir=tmp_path)

    assert config == QuelmarkConfig()
    assert config.groups == {}
    assert config.budgets == BudgetsConfig() == BudgetsConfig(flash={}, ram={})
    assert config.source_path is None
    assert config.warnings == ()
    assert {f.name: getattr(config.policies, f.name) for f in fields(PoliciesConfig)} == (
        POLICY_DEFAULTS
    )


def test_default_records_do_not_share_mutable_dicts():
    first, second = QuelmarkConfig(), QuelmarkConfig()

    assert first.groups is not second.groups
    assert first.budgets.flash is not second.budgets.flash
    assert first.policies.partition_max_bytes is not second.policies.partition_max_bytes


def test_full_file_reads_every_key(write_config):
    path = write_config(FULL_TOML)

    config = load_config(path)

    assert config.groups == {
        "Drivers": ("*drivers*", "hal_*"),
        "App": ("main.o", "app_*"),
        "Boot Loader": (),
    }
    assert list(config.groups) == ["Drivers", "App", "Boot Loader"]
    assert config.policies == PoliciesConfig(
        fail_on_overflow=False,
        fail_on_reserved_region_violation=False,
        suppress_issue_ids=("budget.RAM", "overflow.FLASH"),
        suppress_issue_prefixes=("placement.", "budget.", "placement."),
        suppress_categories=("reserved", "policy"),
        warn_on_near_capacity_ratio=0.9,
        forbidden_component_regions={"Bootloader": ("RAM_D2",), "Crypto": ("SRAM1", "SRAM2")},
        dma_safe_regions=("SRAM1", "SRAM2"),
        non_cacheable_regions=("RAM_D2",),
        cacheable_regions=("DTCM",),
        retention_regions=("BKPSRAM",),
        dma_section_patterns=(".dma*",),
        non_cacheable_section_patterns=(".nocache*",),
        cacheable_section_patterns=(".cached*",),
        retention_section_patterns=(".retain*",),
        partition_max_bytes={"FLASH": 262144, "EEPROM": 4096},
        ota_warn_ratio=1,
        ota_slot_a_max_bytes=524288,
        ota_slot_b_max_bytes=0,
        ota_source_regions=("FLASH",),
    )
    assert list(config.policies.partition_max_bytes) == ["FLASH", "EEPROM"]
    assert config.budgets == BudgetsConfig(flash={"FLASH": 0.85}, ram={"RAM": 0.75, "DTCM": 1})
    assert config.source_path == path
    assert config.warnings == ()


def test_sequences_are_tuples(write_config):
    config = load_config(write_config(FULL_TOML))

    sequences = [config.policies.suppress_issue_ids, config.policies.dma_safe_regions]
    sequences += list(config.groups.values())
    sequences += list(config.policies.forbidden_component_regions.values())
    assert all(type(seq) is tuple for seq in sequences)


def test_partial_file_keeps_defaults_for_missing_keys(write_config):
    config = load_config(write_config("[policies]\nfail_on_overflow = false\n"))

    assert config.policies == PoliciesConfig(fail_on_overflow=False)
    assert config.groups == {}
    assert config.budgets == BudgetsConfig()


def test_empty_tables_and_empty_file_load_as_defaults(write_config):
    assert load_config(write_config("")).policies == PoliciesConfig()
    config = load_config(write_config("[groups]\n[policies]\n[budgets]\n"))
    assert (config.groups, config.policies, config.budgets) == (
        {},
        PoliciesConfig(),
        BudgetsConfig(),
    )


@pytest.mark.parametrize("as_type", [str, Path], ids=["str", "Path"])
def test_explicit_path_as_str_or_pathlike(tmp_path, as_type):
    path = tmp_path / "cfg" / "other.toml"
    path.parent.mkdir()
    path.write_text('[groups]\nApp = ["app_*"]\n', encoding="utf-8")

    config = load_config(as_type(path))

    assert config.groups == {"App": ("app_*",)}
    assert config.source_path == path


def test_search_uses_current_directory_by_default(tmp_path, monkeypatch, write_config):
    write_config('[groups]\nApp = ["app_*"]\n')
    monkeypatch.chdir(tmp_path)

    config = load_config()

    assert config.groups == {"App": ("app_*",)}
    assert config.source_path == tmp_path / CONFIG_FILE_NAME
    assert config.source_path.is_absolute()


def test_search_dir_wins_over_current_directory(tmp_path, monkeypatch, write_config):
    write_config('[groups]\nApp = ["app_*"]\n')
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)

    assert load_config() == QuelmarkConfig()
    assert load_config(search_dir=str(tmp_path)).groups == {"App": ("app_*",)}


def test_relative_path_is_named_as_given_and_stored_absolute(tmp_path, monkeypatch):
    (tmp_path / "cfg").mkdir()
    (tmp_path / "cfg" / "q.toml").write_text("[policies]\nfail_on_overflw = true\n")
    monkeypatch.chdir(tmp_path)

    with pytest.raises(ConfigError) as caught:
        load_config(os.path.join("cfg", "q.toml"))

    expected = os.path.join("cfg", "q.toml") + ": unknown key 'policies.fail_on_overflw'"
    assert str(caught.value).startswith(expected)
    assert "did you mean 'fail_on_overflow'" in str(caught.value)


def test_byte_order_mark_is_accepted(tmp_path):
    path = tmp_path / CONFIG_FILE_NAME
    path.write_bytes(b"\xef\xbb\xbf[policies]\nfail_on_overflow = false\n")

    assert load_config(path).policies.fail_on_overflow is False


# (TOML text, expected message after "<file>: ", a word of the reason)
CONTENT_ERRORS = {
    "invalid_toml": ("[policies]\nfail_on_overflow true\n", "invalid TOML: ", "line 2"),
    "unknown_top_level_key": ("[polices]\n", "unknown key 'polices'", "policies"),
    "unknown_policies_key": (
        "[policies]\nfail_on_overflw = true\n",
        "unknown key 'policies.fail_on_overflw'",
        "fail_on_overflow",
    ),
    "unknown_budgets_key": ("[budgets.rom]\nROM = 0.5\n", "unknown key 'budgets.rom'", "rom"),
    "string_where_list_expected": (
        '[policies]\ndma_safe_regions = "SRAM1"\n',
        "policies.dma_safe_regions: ",
        "array of strings",
    ),
    "bool_where_number_expected": (
        "[policies]\nwarn_on_near_capacity_ratio = true\n",
        "policies.warn_on_near_capacity_ratio: ",
        "boolean true",
    ),
    "string_where_number_expected": (
        '[budgets.ram]\nRAM = "0.8"\n',
        "budgets.ram.RAM: ",
        "expected a number",
    ),
    "nan": ("[policies]\nota_warn_ratio = nan\n", "policies.ota_warn_ratio: ", "finite"),
    "inf": ("[budgets.flash]\nFLASH = inf\n", "budgets.flash.FLASH: ", "finite"),
    "negative_ratio": ("[budgets.ram]\nRAM = -0.1\n", "budgets.ram.RAM: ", ">= 0"),
    "negative_byte_limit": (
        "[policies]\nota_slot_a_max_bytes = -1\n",
        "policies.ota_slot_a_max_bytes: ",
        ">= 0",
    ),
    "non_integer_byte_limit": (
        "[policies.partition_max_bytes]\nFLASH = 1024.5\n",
        "policies.partition_max_bytes.FLASH: ",
        "integer",
    ),
    "integral_float_byte_limit": (
        "[policies]\nota_slot_b_max_bytes = 1024.0\n",
        "policies.ota_slot_b_max_bytes: ",
        "integer",
    ),
    "bool_byte_limit": (
        "[policies.partition_max_bytes]\nFLASH = true\n",
        "policies.partition_max_bytes.FLASH: ",
        "integer",
    ),
    "string_fail_on": (
        '[policies]\nfail_on_overflow = "false"\n',
        "policies.fail_on_overflow: ",
        "true or false",
    ),
    "integer_fail_on": (
        "[policies]\nfail_on_reserved_region_violation = 0\n",
        "policies.fail_on_reserved_region_violation: ",
        "true or false",
    ),
    "non_string_list_item": (
        '[policies]\nsuppress_issue_ids = ["budget.RAM", 3]\n',
        "policies.suppress_issue_ids[1]: ",
        "expected a string",
    ),
    "groups_value_not_a_list": (
        '[groups]\nDrivers = "*drivers*"\n',
        "groups.Drivers: ",
        "array of strings",
    ),
    "groups_key_needing_quotes": (
        '[groups]\n"My Drivers" = [1]\n',
        'groups."My Drivers"[0]: ',
        "expected a string",
    ),
    "groups_not_a_table": ('groups = ["a"]\n', "groups: ", "expected a table"),
    "policies_not_a_table": ("policies = 1\n", "policies: ", "expected a table"),
    "string_where_pattern_list_expected": (
        '[policies]\nretention_section_patterns = ".backup*"\n',
        "policies.retention_section_patterns: ",
        "array of strings",
    ),
    "string_where_source_list_expected": (
        '[policies]\nota_source_regions = "FLASH"\n',
        "policies.ota_source_regions: ",
        "array of strings",
    ),
    "partition_limits_not_a_table": (
        "[policies]\npartition_max_bytes = 4096\n",
        "policies.partition_max_bytes: ",
        "expected a table",
    ),
    "forbidden_regions_value_not_a_list": (
        "[policies.forbidden_component_regions]\nBootloader = 1\n",
        "policies.forbidden_component_regions.Bootloader: ",
        "array of strings",
    ),
    # What the host's own parser and text forms refuse is told the same way.
    "decimal_integer_past_the_digit_limit": (
        "[policies]\nota_slot_a_max_bytes = " + "9" * 4400 + "\n",
        "invalid TOML: ",
        "more than 4300 digits",
    ),
    "hex_integer_past_the_digit_limit": (
        "[policies.partition_max_bytes]\nA = 0x" + "f" * 5000 + "\n",
        "policies.partition_max_bytes.A: ",
        "more than 4300 decimal digits",
    ),
    "hex_integer_past_the_digit_limit_shown": (
        "[policies]\nfail_on_overflow = 0x" + "f" * 5000 + "\n",
        "policies.fail_on_overflow: ",
        "got integer ...",
    ),
    "arrays_nested_500_deep": (
        "[policies]\nsuppress_issue_ids = " + "[" * 500 + "]" * 500 + "\n",
        "invalid TOML: ",
        "nested too deeply",
    ),
    "inline_tables_nested_900_deep": (
        "[groups]\nx = " + "{a=" * 900 + "1" + "}" * 900 + "\n",
        "invalid TOML: ",
        "nested too deeply",
    ),
    "table_path_2000_deep": (
        "[groups" + ".a" * 2000 + "]\n",
        "groups.a: ",
        "expected an array of strings, got table {a = {a = {a = {a = {a = {a = {a = {a...",
    ),
    # Values are shown as TOML writes them.
    "array_in_an_array": (
        '[groups]\nx = [["a", 1.5, inf, true]]\n',
        "groups.x[0]: ",
        "expected a string, got array ['a', 1.5, inf, true]",
    ),
    "table_in_an_array": (
        '[policies]\nsuppress_issue_ids = [{a = 1, "b c" = [false]}]\n',
        "policies.suppress_issue_ids[0]: ",
        'expected a string, got table {a = 1, "b c" = [false]}',
    ),
    "long_array_cut": (
        "[policies]\nota_slot_a_max_bytes = [" + "1234, " * 20 + "]\n",
        "policies.ota_slot_a_max_bytes: ",
        "got array [1234, 1234, 1234, 1234, 1234, 1234, ...",
    ),
}


@pytest.mark.parametrize(
    ("text", "expected", "reason"), CONTENT_ERRORS.values(), ids=CONTENT_ERRORS.keys()
)
def test_invalid_content_is_a_one_line_error_naming_file_and_key(
    write_config, text, expected, reason
):
    path = write_config(text)

    with pytest.raises(ConfigError) as caught:
        load_config(path)

    message = str(caught.value)
    assert len(message.splitlines()) == 1
    assert message.startswith(f"{path}: {expected}")
    assert reason in message


def test_error_names_searched_file_as_found(tmp_path, monkeypatch, write_config):
    write_config("[policies]\nota_warn_ratio = nan\n")
    monkeypatch.chdir(tmp_path)

    with pytest.raises(ConfigError) as caught:
        load_config()

    assert str(caught.value) == (
        "quelmark.toml: policies.ota_warn_ratio: expected a finite number, got float nan"
    )


def _missing(tmp_path: Path) -> Path:
    return tmp_path / "missing.toml"


def _directory(tmp_path: Path) -> Path:
    path = tmp_path / "dir.toml"
    path.mkdir()
    return path


def _bad_utf8(tmp_path: Path) -> Path:
    path = tmp_path / "latin1.toml"
    path.write_bytes('[groups]\nCaf\xe9 = ["x"]\n'.encode("latin-1"))
    return path


FILE_ERRORS = {
    "missing_explicit_file": (_missing, "cannot read configuration file"),
    "directory": (_directory, "cannot read configuration file"),
    "invalid_utf8": (_bad_utf8, "invalid UTF-8"),
}


@pytest.mark.parametrize(("make", "reason"), FILE_ERRORS.values(), ids=FILE_ERRORS.keys())
def test_unreadable_file_is_a_one_line_error(tmp_path, make, reason):
    path = make(tmp_path)

    with pytest.raises(ConfigError) as caught:
        load_config(path)

    message = str(caught.value)
    assert len(message.splitlines()) == 1
    assert message.startswith(f"{path}: {reason}")


def test_searched_name_that_is_a_directory_is_an_error(tmp_path):
    (tmp_path / CONFIG_FILE_NAME).mkdir()

    with pytest.raises(ConfigError, match="cannot read configuration file"):
        load_config(search_dir=tmp_path)


@pytest.mark.parametrize(
    ("make", "reason"),
    [
        pytest.param(lambda path: path.symlink_to("moved.toml"), "No such file or directory",
                     id="link_to_nothing"),
        pytest.param(lambda path: (path.symlink_to("hop.toml"),
                                   path.with_name("hop.toml").symlink_to("moved.toml")),
                     "No such file or directory", id="link_to_a_link_to_nothing"),
        pytest.param(lambda path: path.symlink_to(path.name), "Too many levels of symbolic links",
                     id="link_loop"),
    ],
)  # fmt: skip
def test_searched_name_that_leads_nowhere_is_an_error(tmp_path, make, reason):
    """A name that is there but cannot be read is no absent file: its settings
    were meant to apply."""
    make(tmp_path / CONFIG_FILE_NAME)

    with pytest.raises(ConfigError) as caught:
        load_config(search_dir=tmp_path)

    assert str(caught.value) == (
        f"{tmp_path / CONFIG_FILE_NAME}: cannot read configuration file: {reason}"
    )


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() == 0, reason="root reads any file")
def test_permission_denied_is_an_error(write_config):
    path = write_config("[groups]\n")
    path.chmod(0)
    try:
        with pytest.raises(ConfigError, match="cannot read configuration file"):
            load_config(path)
    finally:
        path.chmod(0o644)


def test_empty_prefix_warns_and_still_loads(write_config):
    path = write_config('[policies]\nsuppress_issue_prefixes = ["placement.", "", ""]\n')

    config = load_config(path)

    assert config.policies.suppress_issue_prefixes == ("placement.", "", "")
    assert config.warnings == (
        f"{path}: policies.suppress_issue_prefixes: an empty prefix suppresses every issue",
    )


def test_unknown_category_warns_once_per_name(write_config):
    path = write_config(
        '[policies]\nsuppress_categories = ["reserve", "overflow", "reserve", "Policy"]\n'
    )

    config = load_config(path)

    assert config.policies.suppress_categories == ("reserve", "overflow", "reserve", "Policy")
    assert len(config.warnings) == 2
    for warning, name in zip(config.warnings, ["'reserve'", "'Policy'"], strict=True):
        assert warning.startswith(f"{path}: policies.suppress_categories: {name}")
        assert "never matches" in warning


def test_known_categories_do_not_warn(write_config):
    names = ", ".join(f'"{name}"' for name in KNOWN_ISSUE_CATEGORIES)
    config = load_config(write_config(f"[policies]\nsuppress_categories = [{names}]\n"))

    assert config.policies.suppress_categories == KNOWN_ISSUE_CATEGORIES
    assert config.warnings == ()


# ---- telemetry ----


def test_telemetry_is_off_without_a_table(write_config):
    assert load_config(write_config("")).telemetry == TelemetryConfig(enabled=False, endpoint=None)
    assert QuelmarkConfig().telemetry == TelemetryConfig()


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        pytest.param(
            '[telemetry]\nenabled = true\nendpoint = "https://t.example:8443/v1/events"\n',
            TelemetryConfig(enabled=True, endpoint="https://t.example:8443/v1/events"),
            id="opted_in",
        ),
        pytest.param(
            '[telemetry]\nendpoint = "HTTP://127.0.0.1/e?team=fw"\n',
            TelemetryConfig(enabled=False, endpoint="HTTP://127.0.0.1/e?team=fw"),
            id="endpoint_without_opt_in",
        ),
        pytest.param(
            "[telemetry]\nenabled = true\n", TelemetryConfig(enabled=True), id="no_endpoint"
        ),
    ],
)
def test_telemetry_table(write_config, text, expected):
    assert load_config(write_config(text)).telemetry == expected


@pytest.mark.parametrize(
    ("value", "reason"),
    [
        pytest.param('"file:///etc/hostname"', "http:// or https://", id="file"),
        pytest.param('"ftp://t.example/x"', "http:// or https://", id="ftp"),
        pytest.param('"t.example/v1"', "http:// or https://", id="no_scheme"),
        pytest.param('""', "http:// or https://", id="empty"),
        pytest.param('"https://user:s3cret@t.example/v1"', "user name or password", id="user_info"),
        pytest.param('"https://:s3cret@t.example/v1"', "user name or password", id="password_only"),
        pytest.param('"https:///v1"', "host name", id="no_host"),
        pytest.param('"http://user:s3cret@[::1/v1"', "not a valid URL", id="invalid"),
        pytest.param("8080", "expected a string", id="not_text"),
    ],
)
def test_telemetry_endpoint_must_be_a_plain_http_url(write_config, value, reason):
    path = write_config(f"[telemetry]\nenabled = true\nendpoint = {value}\n")
    with pytest.raises(ConfigError) as caught:
        load_config(path)
    message = str(caught.value)
    assert message.startswith(f"{path}: telemetry.endpoint: ")
    assert reason in message and len(message.splitlines()) == 1
    assert "s3cret" not in message


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        pytest.param('[telemetry]\nenabled = "yes"\n', "telemetry.enabled: ", id="enabled_text"),
        pytest.param("[telemetry]\nurl = 1\n", "unknown key 'telemetry.url'", id="unknown_key"),
        pytest.param("telemetry = true\n", "telemetry: expected a table", id="not_a_table"),
    ],
)
def test_telemetry_table_errors(write_config, text, expected):
    path = write_config(text)
    with pytest.raises(ConfigError, match=re.escape(f"{path}: {expected}")):
        load_config(path)


def test_memory_zones_and_view_flags(write_config):
    from quelmark.config.schema import MemoryZone

    config = load_config(
        write_config("""
        [visualization]
        sankey_enabled = true

        [[memory_zones.zones]]
        name = "dma"
        description = "DMA RAM"
        ranges = [[0x20000000, 0x2000FFFF], [0x30000000, 0x30000000]]

        [[memory_zones.zones]]
        name = "ccm"
        ranges = [[0x10000000, 0x1000FFFF]]
        """)
    )
    assert config.memory_zones.zones == (
        MemoryZone(
            name="dma",
            description="DMA RAM",
            ranges=((0x20000000, 0x2000FFFF), (0x30000000, 0x30000000)),
        ),
        MemoryZone(name="ccm", ranges=((0x10000000, 0x1000FFFF),)),
    )
    assert config.visualization.feature_flags() == {
        "sankey_enabled": True,
        "relationship_graph_enabled": False,
    }


def test_no_zones_and_no_views_by_default(tmp_path):
    config = load_config(search_dir=tmp_path)
    assert not config.memory_zones and config.memory_zones.zones == ()
    assert config.visualization.feature_flags() == {
        "sankey_enabled": False,
        "relationship_graph_enabled": False,
    }


@pytest.mark.parametrize(
    ("start", "end", "overlaps"),
    [(0x0F, 0x10, True), (0x20, 0x30, True), (0x00, 0x0F, False), (0x21, 0x40, False)],
)
def test_zone_ends_are_inclusive(start, end, overlaps):
    from quelmark.config.schema import MemoryZone

    assert MemoryZone(name="z", ranges=((0x10, 0x20),)).overlaps(start, end) is overlaps


ZONE_ERRORS = {
    "duplicate_zone_name": (
        '[[memory_zones.zones]]\nname = "dma"\nranges = [[0, 1]]\n'
        '[[memory_zones.zones]]\nname = "dma"\nranges = [[2, 3]]\n',
        "memory_zones.zones[1].name: ",
        "zone 'dma' is defined twice",
    ),
    "zone_without_ranges": (
        '[[memory_zones.zones]]\nname = "dma"\n',
        "memory_zones.zones[0]: ",
        "no 'ranges'",
    ),
    "zone_empty_ranges": (
        '[[memory_zones.zones]]\nname = "dma"\nranges = []\n',
        "memory_zones.zones[0].ranges: ",
        "non-empty",
    ),
    "zone_range_not_a_pair": (
        '[[memory_zones.zones]]\nname = "dma"\nranges = [[1, 2, 3]]\n',
        "memory_zones.zones[0].ranges[0]: ",
        "pair",
    ),
    "zone_range_reversed": (
        '[[memory_zones.zones]]\nname = "dma"\nranges = [[9, 1]]\n',
        "memory_zones.zones[0].ranges[0]: ",
        "after the end",
    ),
    "zone_blank_name": (
        '[[memory_zones.zones]]\nname = " "\nranges = [[1, 2]]\n',
        "memory_zones.zones[0].name: ",
        "non-empty string",
    ),
    "zone_unknown_key": (
        '[[memory_zones.zones]]\nname = "a"\nranges = [[1, 2]]\nsize = 3\n',
        "unknown key 'memory_zones.zones[0].size'",
        "",
    ),
    "view_flag_not_bool": (
        "[visualization]\nsankey_enabled = 1\n",
        "visualization.sankey_enabled: ",
        "true or false",
    ),
}


@pytest.mark.parametrize(
    ("text", "expected", "reason"), ZONE_ERRORS.values(), ids=ZONE_ERRORS.keys()
)
def test_invalid_zones_and_flags_are_one_line_errors(write_config, text, expected, reason):
    path = write_config(text)
    with pytest.raises(ConfigError) as caught:
        load_config(path)
    message = str(caught.value)
    assert len(message.splitlines()) == 1
    assert message.startswith(f"{path}: {expected}") and reason in message
