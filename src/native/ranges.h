// Ordered address ranges that answer "the first range, in their order, that
// holds this address" without walking them all: every elementary span between
// range bounds is painted once with the first range covering it. Bounds and
// addresses are host integers; those beyond 64 bits (or any other value) fall
// back to the host's comparisons, so the answer always equals the plain walk.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace quelmark::ranges {

namespace nb = nanobind;

class RangeIndex {
 public:
  /// Appends the range [start, end) under `name`; later ranges rank lower.
  void add(nb::object name, nb::object start, nb::object end);

  /// Prepares the lookups; call once after the last add().
  void build();

  /// The name of the first range holding `address` (start inclusive, end
  /// exclusive), or None; None as the address holds in no range.
  nb::object find(nb::handle address) const;

 private:
  static constexpr uint32_t none = std::numeric_limits<uint32_t>::max();
  struct HostRange {
    nb::object name, start, end;
  };
  struct NativeRange {
    long long start, end;
    uint32_t order;
  };

  static bool holds(const HostRange& r, nb::handle address);
  void paint(const NativeRange& r, std::vector<size_t>& next);
  uint32_t lookup(long long addr) const;
  nb::object walk(nb::handle address) const;

  std::vector<HostRange> ranges_;    // every range, in order
  std::vector<NativeRange> native_;  // ranges whose bounds fit 64 bits
  std::vector<uint32_t> host_;       // orders of the other ranges
  std::vector<long long> bounds_;    // distinct bounds of the native ranges
  std::vector<uint32_t> owner_;      // first range covering each span, or none
};

}  // namespace quelmark::ranges
