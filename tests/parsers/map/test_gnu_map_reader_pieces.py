"""The reader takes a file a piece at a time (1 MiB): lines, line breaks and
UTF-8 sequences that straddle a piece boundary read exactly as in one piece."""

import pytest
from gnu_map_reference import assert_matches_reference

PIECE = 1 << 20
HEAD = b"RAM 0x20000000 0x100000 rwx\n.data 0x20000000 0x800 load address 0x0800\n"


def filled_to(offset: int) -> bytes:
    """HEAD, then symbol rows and padding so that the text is `offset` bytes long."""
    rows = bytearray(HEAD)
    n = 0
    while len(rows) + 40 < offset:
        rows += b"                0x%08x                sym_%d\n" % (0x20000000 + n, n)
        n += 1
    rows += b" " * (offset - len(rows))
    return bytes(rows)


@pytest.mark.parametrize(
    ("at", "middle"),
    [
        pytest.param(PIECE - 1, b"\r\n", id="crlf_split_by_boundary"),
        pytest.param(PIECE - 1, b"\r0x20000004 after_cr\n", id="cr_last_byte_of_piece"),
        pytest.param(PIECE - 1, b"\xc2\x850x20000004 after_nel\n", id="next_line_split"),
        pytest.param(PIECE - 2, b"\xe2\x80\xa80x20000004 after_ls\n", id="line_separator_split"),
        pytest.param(PIECE - 1, b"\xe2\x80\xa9\n", id="paragraph_separator_split"),
        pytest.param(PIECE - 1, b"\x85\n", id="lone_continuation_byte_at_boundary"),
        pytest.param(PIECE - 3, b"\n0x20000008 caf\xc3\xa9_name\n", id="two_byte_name_char_split"),
        pytest.param(PIECE - 2, b"\n0x2000000c \xf0\x9d\x9f\x98\n", id="four_byte_digit_split"),
        pytest.param(PIECE, b"\n.bss 0x20000800 0x10\n", id="break_first_byte_of_piece"),
        pytest.param(2 * PIECE - 1, b"\r\n0x20000010 second_piece\n", id="crlf_at_second_boundary"),
    ],
)
def test_boundary_cases_read_as_one_text(scratch, at, middle):
    data = filled_to(at) + middle + b"                0x20000020                last_symbol\n"
    result = assert_matches_reference(scratch(data))
    assert result.symbols[-1].name == "last_symbol"


def test_line_longer_than_a_piece(scratch):
    long_name = b"x" * (3 * PIECE)
    data = HEAD + b"0x20000000 " + long_name + b"\n0x20000004 after_long\n"
    result = assert_matches_reference(scratch(data))
    assert [s.name for s in result.symbols] == ["x" * (3 * PIECE), "after_long"]


@pytest.mark.parametrize(
    "tail",
    [
        pytest.param(b"0x20000004 end\r", id="cr_at_end_of_file"),
        pytest.param(b"0x20000004 end", id="no_final_break"),
        pytest.param(b"0x20000004 end\xe2\x82", id="truncated_sequence_at_end"),
    ],
)
def test_end_of_file_after_a_full_piece(scratch, tail):
    assert_matches_reference(scratch(filled_to(PIECE) + tail))
