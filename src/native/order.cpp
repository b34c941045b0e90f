#include "order.h"

#include <algorithm>

#include "ints.h"

namespace quelmark::order {

namespace {

struct NativeKey {
  long long num;
  PyObject* text;
  size_t idx;
};

bool to_native(std::span<const NumTextKey> keys, std::vector<NativeKey>& out) {
  out.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    long long num = 0;
    if (!ints::as_i64(keys[i].num, num) || !PyUnicode_CheckExact(keys[i].text.ptr())) return false;
    out.push_back({num, keys[i].text.ptr(), i});
  }
  return true;
}

std::vector<size_t> host_order(std::span<const NumTextKey> keys) {
  nb::list rows;
  for (size_t i = 0; i < keys.size(); ++i) {
    // The index breaks ties, which makes the host's sort order stable.
    rows.append(nb::make_tuple(keys[i].num, keys[i].text, i));
  }
  if (PyList_Sort(rows.ptr()) != 0) throw nb::python_error();
  std::vector<size_t> out;
  out.reserve(keys.size());
  for (nb::handle row : rows) out.push_back(nb::cast<size_t>(row[2]));
  return out;
}

}  // namespace

std::vector<size_t> stable_order(std::span<const NumTextKey> keys) {
  std::vector<NativeKey> native;
  if (!to_native(keys, native)) return host_order(keys);
  std::stable_sort(native.begin(), native.end(), [](const NativeKey& a, const NativeKey& b) {
    if (a.num != b.num) return a.num < b.num;
    // Exact str objects: the comparison cannot fail and is code-point order.
    return a.text != b.text && PyUnicode_Compare(a.text, b.text) < 0;
  });
  std::vector<size_t> out;
  out.reserve(native.size());
  for (const auto& key : native) out.push_back(key.idx);
  return out;
}

nb::list reorder(nb::handle items, const std::vector<size_t>& order) {
  nb::list out;
  for (size_t idx : order) out.append(items[idx]);
  return out;
}

}  // namespace quelmark::order
