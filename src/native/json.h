// JSON text exactly as the host's encoder writes it with sorted keys and an
// indent: json.dumps(value, sort_keys=True, indent=indent), every other
// setting at its default (ASCII with escapes, NaN and the infinities as bare
// tokens, "," and ": " as separators, no line break at the end).
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

namespace quelmark::json {

namespace nb = nanobind;

/// The text json.dumps(value, sort_keys=True, indent=indent) returns. Written
/// natively for dicts with str keys, lists, tuples, str, int, float, bool and
/// None at a depth the host can reach too, with a non-negative int indent;
/// anything else (other key types, other objects, subclasses that change what
/// the host encoder calls, very deep or circular nesting, another indent)
/// sends the whole value to the host's json.dumps, so its text and its errors
/// are the host's own.
nb::object dumps_sorted(nb::handle value, nb::handle indent);

}  // namespace quelmark::json
