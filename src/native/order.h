// Stable ordering by the pair (number, text) that most sorted lists of the
// system use: natively when every number fits 64 bits and every text is a host
// str, through the host's own tuple sort otherwise (same order either way).
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace quelmark::order {

namespace nb = nanobind;

struct NumTextKey {
  nb::handle num;   // compared first
  nb::handle text;  // then this, in code-point order
};

/// The indices of `keys` in ascending (num, text) order; equal keys keep their
/// input order. Raises the host's error where the host's sort would.
std::vector<size_t> stable_order(std::span<const NumTextKey> keys);

/// The indices of `keys.size() / columns` rows of `columns` keys each (row-major)
/// in ascending order of the key tuples; rows equal in every key keep their
/// input order. A column whose bit is set in `descending` orders as its
/// negated values would (the host negates them first: -size). Each column is
/// compared natively when its keys are all exact ints of 64 bits or all exact
/// strs; otherwise the host sorts the tuples and raises where it would.
std::vector<size_t> stable_order_rows(std::span<const nb::handle> keys, size_t columns,
                                      unsigned descending = 0);

/// The first `count` indices of stable_order_rows(keys, columns, descending),
/// chosen without sorting the rest; nullopt unless every column is native (exact
/// ints of 64 bits or exact strs), so the caller can take its host way instead.
std::optional<std::vector<size_t>> top_rows(std::span<const nb::handle> keys, size_t columns,
                                            unsigned descending, size_t count);

/// The indices of the key rows (as in stable_order_rows) in descending order
/// of the key tuples, as the host's sort with reverse=True gives them: rows
/// equal in every key keep their input order. Natively when every column is
/// exact ints of 64 bits or exact strs; otherwise the host sorts the tuples and
/// raises where it would.
std::vector<size_t> stable_order_rows_reversed(std::span<const nb::handle> keys, size_t columns);

/// `items` reordered by `order`, as a new list.
nb::list reorder(nb::handle items, const std::vector<size_t>& order);

/// sorted(set(items)) as a tuple: natively in code-point order when every item
/// is an exact str, by the host otherwise (same result either way). `items` is
/// consumed.
nb::tuple sorted_distinct(std::vector<nb::object>& items);

}  // namespace quelmark::order
