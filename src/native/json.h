// JSON text exactly as the host's encoder writes it with sorted keys and an
// indent: json.dumps(value, sort_keys=True, indent=indent), every other
// setting at its default (ASCII with escapes, NaN and the infinities as bare
// tokens, "," and ": " as separators, no line break at the end).
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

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

/// The JSON form of one item of a record list (see RecordLists): either a host
/// dict, or the form's keys and values as the writer takes them directly.
struct RecordForm {
  nb::object dict;                                 // the form as a host dict, when made so
  const std::vector<std::string>* keys = nullptr;  // else each key quoted with ": ", sorted,
  std::array<PyObject*, 16> values{};              // its value (borrowed, None, a bool, an
  size_t count = 0;                                // exact int, float or str) and the count
};

/// Lists of the value whose items are records: the writer asks `form_of` for
/// the JSON form of each item instead of writing the item itself.
struct RecordLists {
  std::vector<PyObject*> lists;
  std::function<void(PyObject* item, RecordForm& form)> form_of;
};

/// Writes the text of dumps_sorted(value, indent) to `write` as ASCII bytes, in
/// chunks, the items of `records.lists` replaced by their forms. False when the
/// value holds something only the host encoder writes exactly: part of the text
/// may then have been written, and the caller starts over on the host's way.
bool dump_sorted(nb::handle value, nb::handle indent, nb::handle write, const RecordLists& records);

}  // namespace quelmark::json
