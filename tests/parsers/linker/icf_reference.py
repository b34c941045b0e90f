"""A plain-Python reading of the IAR ICF reader's rules, for the tests.

`reference_parse` reads a file the slow, obvious way: host decoding and
splitlines, the module's own compiled patterns, a recursive walk of the host's
syntax tree with host integers, and symbol resolution that re-evaluates every
pending definition in every pass. The tests compare the native reader with it
field for field.
"""

import ast

from reader_reference import ref_result

from quelmark.parsers.linker import icf_reader as reader
from quelmark.parsers.models import (
    ArtifactType,
    DiagnosticSeverity,
    MemoryRegionRecord,
    ParseDiagnostic,
    SectionRecord,
    ToolchainKind,
)

LIMIT = 1 << 127
OUT_OF_RANGE = "Integer value out of range (beyond 128 signed bits)."
TOO_COMPLEX = "Expression is too complex to parse."


class Unresolved(Exception):
    def __init__(self, name):
        super().__init__(name)
        self.name = name


class Invalid(Exception):
    def __init__(self, message):
        super().__init__(message)
        self.message = message


def bounded(value):
    if not -LIMIT <= value < LIMIT:
        raise Invalid(OUT_OF_RANGE)
    return value


def ref_eval(expression, symbols):
    text = expression.replace("'", "").strip()
    try:
        tree = ast.parse(text, mode="eval")
    except SyntaxError as error:
        raise Invalid(error.msg) from None
    except (RecursionError, MemoryError):
        raise Invalid(TOO_COMPLEX) from None
    except ValueError as error:
        raise Invalid(str(error)) from None

    def visit(node):
        if isinstance(node, ast.Expression):
            return visit(node.body)
        if isinstance(node, ast.Constant):
            if isinstance(node.value, bool):
                raise Invalid("Boolean values are not allowed.")
            if isinstance(node.value, int):
                return bounded(node.value)
            raise Invalid("Only integer constants are supported.")
        if isinstance(node, ast.Name):
            if node.id not in symbols:
                raise Unresolved(node.id)
            return bounded(symbols[node.id])
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.UAdd, ast.USub)):
            value = visit(node.operand)
            return value if isinstance(node.op, ast.UAdd) else bounded(-value)
        if isinstance(node, ast.BinOp) and isinstance(
            node.op, (ast.Add, ast.Sub, ast.Mult, ast.Div, ast.FloorDiv)
        ):
            left = visit(node.left)
            right = visit(node.right)
            if isinstance(node.op, ast.Add):
                return bounded(left + right)
            if isinstance(node.op, ast.Sub):
                return bounded(left - right)
            if isinstance(node.op, ast.Mult):
                return bounded(left * right)
            if right == 0:
                raise Invalid("Division by zero in expression.")
            return bounded(left // right)
        raise Invalid("Unsupported expression syntax.")

    return visit(tree)


def ref_strip_inline_comments(line):
    line = reader._COMMENT_BLOCK.sub("", line)
    return line.split("//", 1)[0]


def ref_extract_body(buffer):
    joined = " ".join(buffer)
    if "{" not in joined:
        return ""
    after = joined.split("{", 1)[1]
    return after.split("};", 1)[0].strip()


def ref_ordered_unique(items):
    return list(dict.fromkeys(items))


def reference_parse(path, toolchain=ToolchainKind.UNKNOWN):
    lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
    diagnostics = []

    def warn(code, message, line=None):
        diagnostics.append(
            ParseDiagnostic(
                code=code,
                severity=DiagnosticSeverity.WARNING,
                message=message,
                source_path=path,
                line=line,
            )
        )

    stripped_lines = [ref_strip_inline_comments(line).strip() for line in lines]

    defs = []
    for number, stripped in enumerate(stripped_lines, start=1):
        if stripped and (m := reader._SYMBOL_DEFINE_LINE.match(stripped)):
            defs.append((m["name"], m["expr"], number))

    symbols = {}
    pending = list(defs)
    for _ in range(len(defs) + 1):
        if not pending:
            break
        next_pending, resolved_in_pass = [], False
        for name, expr, number in pending:
            try:
                symbols[name] = ref_eval(expr, symbols)
                resolved_in_pass = True
            except Unresolved:
                next_pending.append((name, expr, number))
            except Invalid as error:
                warn(
                    "iar_icf.invalid_symbol_expression",
                    f"Could not evaluate symbol {name}: {error.message}",
                    number,
                )
        pending = next_pending
        if not resolved_in_pass:
            break
    for name, expr, number in pending:
        warn(
            "iar_icf.unresolved_symbol_expression",
            f"Symbol {name} references unresolved expression '{expr.strip()}'.",
            number,
        )

    regions, sections, blocks = [], [], {}
    block = None  # [name, first line, buffer]
    place = None  # [region, first line, buffer]

    def complete_block():
        body = ref_extract_body(block[2])
        names = [m["name"] for m in reader._SECTION_TOKEN.finditer(body)]
        blocks[block[0]] = ref_ordered_unique(names)

    def complete_place():
        body = " ".join(place[2]).split("};", 1)[0]
        names = [m["name"] for m in reader._SECTION_TOKEN.finditer(body)]
        for m in reader._BLOCK_TOKEN.finditer(body):
            names += blocks.get(m["name"], [])
        names = ref_ordered_unique(names)
        if not names:
            lowered = body.lower()
            names = [
                ".iar.readonly"
                if "readonly" in lowered
                else ".iar.readwrite"
                if "readwrite" in lowered
                else ".iar.group"
            ]
        for name in names:
            sections.append(
                SectionRecord(
                    name=name,
                    vma=0,
                    lma=0,
                    size=0,
                    execution_region=place[0],
                    load_region=place[0],
                    line=place[1],
                )
            )

    for number, stripped in enumerate(stripped_lines, start=1):
        if not stripped:
            continue
        if m := reader._REGION_DEFINE_LINE.match(stripped):
            name = m["name"]
            try:
                origin = ref_eval(m["origin"], symbols)
                size = ref_eval(m["size"], symbols)
            except Unresolved as error:
                warn(
                    "iar_icf.unresolved_region_expression",
                    f"Could not resolve region {name} expression due to unknown symbol "
                    f"{error.name}.",
                    number,
                )
                continue
            except Invalid as error:
                warn(
                    "iar_icf.invalid_region_expression",
                    f"Could not evaluate region {name}: {error.message}",
                    number,
                )
                continue
            if size <= 0:
                warn(
                    "iar_icf.non_positive_region_size",
                    f"Region {name} has non-positive size {size}.",
                    number,
                )
            elif origin < 0:
                warn(
                    "iar_icf.negative_region_origin",
                    f"Region {name} has negative origin {origin}.",
                    number,
                )
            else:
                regions.append(
                    MemoryRegionRecord(
                        name=name,
                        start_address=origin,
                        size=size,
                        attributes=(),
                        source="linker",
                        line=number,
                    )
                )
            continue
        if block is not None:
            block[2].append(stripped)
            if "};" in stripped:
                complete_block()
                block = None
            continue
        if m := reader._BLOCK_START_LINE.match(stripped):
            block = [m["name"], number, [stripped]]
            if "};" in stripped:
                complete_block()
                block = None
            continue
        if place is None:
            if m := reader._PLACE_START_LINE.match(stripped):
                place = [m["region"], number, [m["body"]]]
                if "};" in stripped:
                    complete_place()
                    place = None
            continue
        place[2].append(stripped)
        if "};" in stripped:
            complete_place()
            place = None

    if block is not None:
        warn(
            "iar_icf.unterminated_block_definition",
            f"Block definition {block[0]} was not terminated with '}};'.",
            block[1],
        )
    if place is not None:
        warn(
            "iar_icf.unterminated_place_clause",
            f"Placement rule for region {place[0]} was not terminated with '}};'.",
            place[1],
        )
    if not regions:
        warn("iar_icf.missing_regions", "No region definitions were detected in IAR ICF script.")
    if not sections:
        warn("iar_icf.missing_placements", "No placement rules were detected in IAR ICF script.")

    return ref_result(
        ArtifactType.LINKER,
        path,
        toolchain,
        ToolchainKind.IAR,
        memory_regions=regions,
        sections=sections,
        diagnostics=diagnostics,
        raw_tree={
            "line_count": len(lines),
            "resolved_symbols": len(symbols),
            "detected_regions": len(regions),
            "detected_block_definitions": len(blocks),
            "detected_section_rules": len(sections),
        },
    )
