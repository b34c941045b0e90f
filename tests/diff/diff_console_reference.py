"""A plain-Python reading of the diff console summary, the reference its tests hold
the native module to."""

import math
from decimal import ROUND_CEILING, ROUND_FLOOR, ROUND_HALF_EVEN, Decimal, localcontext

from quelmark.diff.render_helpers import _utils

# ---- the display form, derived from its rules rather than from str() ----


def _shortest_digits(x):
    """The fewest significant digits that read back as `x` (the closest such
    string when there are two), and the decimal exponent of the first digit."""
    exact = Decimal(x)
    for count in range(1, 18):
        for rounding in (ROUND_HALF_EVEN, ROUND_FLOOR, ROUND_CEILING):
            with localcontext() as ctx:
                ctx.prec, ctx.rounding = count, rounding
                candidate = +exact
            if float(candidate) == x:
                _, digits, exponent = candidate.as_tuple()
                text = "".join(map(str, digits))
                return text.rstrip("0") or "0", exponent + len(digits) - 1
    raise AssertionError(f"no digits for {x!r}")


def float_display(x):
    if math.isnan(x):
        return "nan"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    sign = "-" if math.copysign(1.0, x) < 0 else ""
    if x == 0:
        return sign + "0.0"
    digits, exp = _shortest_digits(abs(x))
    if -4 <= exp <= 15:
        if exp >= len(digits) - 1:
            text = digits + "0" * (exp - len(digits) + 1) + ".0"
        elif exp >= 0:
            text = digits[: exp + 1] + "." + digits[exp + 1 :]
        else:
            text = "0." + "0" * (-exp - 1) + digits
    else:
        mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
        text = f"{mantissa}e{'-' if exp < 0 else '+'}{abs(exp):02d}"
    return sign + text


def display(value):
    if type(value) is str:
        return value
    if value is None:
        return "None"
    if isinstance(value, bool):
        return "True" if value else "False"
    if isinstance(value, int):
        return ("-" if value < 0 else "") + f"{abs(value):d}"
    if isinstance(value, float):
        return float_display(value)
    return str(value)


# ---- the whole text ----


def reference_render(payload, *, output_paths=None):
    status = display(payload.get("status", "unknown"))
    out = ["Quelmark Diff Summary", f"Status: {status}"]
    for key, label in (
        ("current_schema_version", "Current schema: "),
        ("baseline_schema_version", "Baseline schema: "),
    ):
        version = payload.get(key)
        out.append(label + display(version if version else "unknown"))
    if status == "ok":
        for key, label in (
            ("flash_delta_bytes", "Flash delta: "),
            ("ram_delta_bytes", "RAM delta: "),
        ):
            out.append(f"{label}{display(int(_utils._as_number(payload.get(key))))} B")
        for key, header in (
            ("top_regressions", "Top Regressions:"),
            ("top_reductions", "Top Reductions:"),
        ):
            top = _utils._as_list(payload.get(key))
            if top:
                out.append(header)
                for item in top[:5]:
                    row = _utils._as_mapping(item)
                    kind = display(row.get("kind"))
                    name = display(row.get("name"))
                    delta = display(row.get("delta"))
                    out.append(f"- {kind}:{name} delta={delta}")
    else:
        error = payload.get("schema_error")
        if error:
            out.append("Schema error: " + display(error))
    if output_paths:
        pairs = sorted(output_paths.items(), key=lambda pair: pair[0])
        kept = [(name, path) for name, path in pairs if path]
        if kept:
            out.append("Diff Outputs:")
            out.extend(f"- {display(name)}: {display(path)}" for name, path in kept)
    return "\n".join(out)
