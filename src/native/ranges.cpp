/*
 * Numbers the ranges in the order add() receives them and splits them into native and host ones.
 * build() turns the native ones into sorted bounds with one owner per span; find() then needs a
 * binary search plus a check of the host ranges numbered below the owner it found. A 64-bit
 * address looked up before build() misses the native ranges.
 */
#include "ranges.h"

#include <algorithm>

#include "host.h"
#include "ints.h"

namespace quelmark::ranges {

namespace {

/// The first unpainted span at or after span i (with path halving).
size_t find_free(std::vector<size_t>& next, size_t i) {
  while (next[i] != i) {
    // Halving the path keeps later searches across painted stretches short.
    next[i] = next[next[i]];
    i = next[i];
  }
  return i;
}

}  // namespace

void RangeIndex::add(nb::object name, nb::object start, nb::object end) {
  long long s = 0, e = 0;
  const auto order = static_cast<uint32_t>(ranges_.size());
  if (ints::as_i64(start, s) && ints::as_i64(end, e)) {
    native_.push_back({s, e, order});
  } else {
    host_.push_back(order);
  }
  ranges_.push_back({std::move(name), std::move(start), std::move(end)});
}

void RangeIndex::build() {
  for (const auto& r : native_) {
    bounds_.push_back(r.start);
    bounds_.push_back(r.end);
  }
  std::sort(bounds_.begin(), bounds_.end());
  bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
  const size_t spans = bounds_.empty() ? 0 : bounds_.size() - 1;
  owner_.assign(spans, none);
  // The extra last slot always points to itself, which ends every search.
  std::vector<size_t> next(spans + 1);  // next unpainted span at or after each span
  for (size_t i = 0; i <= spans; ++i) next[i] = i;
  // Painting in add() order lets earlier ranges win: [0, 20) takes spans 0-10 and 10-20, so [10,
  // 30) gets just 20-30.
  for (const auto& r : native_) paint(r, next);
}

nb::object RangeIndex::find(nb::handle address) const {
  long long addr = 0;
  if (address.is_none()) return nb::none();
  if (!ints::as_i64(address, addr)) return walk(address);
  uint32_t best = lookup(addr);
  for (uint32_t order : host_) {
    // host_ ascends, so no later entry can outrank best; none is the largest value and stops
    // nothing.
    if (order >= best) break;
    if (holds(ranges_[order], address)) {
      best = order;
      break;
    }
  }
  return best == none ? nb::none() : ranges_[best].name;
}

bool RangeIndex::holds(const HostRange& r, nb::handle address) {
  return host::compare(r.start, address, Py_LE) && host::compare(r.end, address, Py_GT);
}

void RangeIndex::paint(const NativeRange& r, std::vector<size_t>& next) {
  const auto lo = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), r.start) -
                                      bounds_.begin());
  const auto hi = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), r.end) -
                                      bounds_.begin());
  // An empty or reversed range has lo >= hi and paints nothing.
  for (size_t i = find_free(next, lo); i < hi; i = find_free(next, i + 1)) {
    owner_[i] = r.order;
    next[i] = i + 1;
  }
}

uint32_t RangeIndex::lookup(long long addr) const {
  // With bounds 0, 10, 20, address 10 gives span 1; address 20 gives span 2, past the last, so
  // none.
  auto it = std::upper_bound(bounds_.begin(), bounds_.end(), addr);
  if (it == bounds_.begin()) return none;
  const auto span = static_cast<size_t>(it - bounds_.begin()) - 1;
  return span < owner_.size() ? owner_[span] : none;
}

nb::object RangeIndex::walk(nb::handle address) const {
  for (const HostRange& r : ranges_) {
    if (holds(r, address)) return r.name;
  }
  return nb::none();
}

}  // namespace quelmark::ranges
