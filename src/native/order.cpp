#include "order.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "host.h"
#include "ints.h"
#include "text.h"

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

/// Appends the code points of `view` to `out` as UTF-8, lone surrogates
/// included (as three bytes), so byte order is code-point order.
template <class Char>
void append_utf8(text::View<Char> view, std::string& out) {
  for (Char ch : view) {
    const auto c = static_cast<uint32_t>(ch);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
}

/// One text to sort: its first bytes inline, the rest in a shared arena, so a
/// comparison rarely leaves the key array.
struct TextKey {
  uint64_t head;  // the first 8 bytes, big-endian, zero-padded
  size_t pos;     // where its bytes start in the arena
  size_t len;     // how many bytes it has
  size_t idx;     // the item
};

bool less_key(const TextKey& a, const TextKey& b, const std::string& arena) {
  if (a.head != b.head) return a.head < b.head;
  // Equal heads: the first 8 bytes agree when both texts have them; otherwise
  // compare from the start (a shorter text that is a prefix comes first).
  const size_t skip = a.len >= 8 && b.len >= 8 ? 8 : 0;
  const std::string_view x(arena.data() + a.pos + skip, a.len - skip);
  const std::string_view y(arena.data() + b.pos + skip, b.len - skip);
  return x < y;
}

nb::tuple host_sorted_distinct(const std::vector<nb::object>& items) {
  nb::object distinct = host::steal_checked(PySet_New(nullptr));
  for (const nb::object& o : items) {
    if (PySet_Add(distinct.ptr(), o.ptr()) != 0) throw nb::python_error();
  }
  return nb::tuple(host::sorted_list(distinct));
}

}  // namespace

nb::tuple sorted_distinct(std::vector<nb::object>& items) {
  for (const nb::object& o : items) {
    if (!PyUnicode_CheckExact(o.ptr())) return host_sorted_distinct(items);
  }
  std::string arena;
  std::vector<TextKey> keys;
  keys.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const size_t pos = arena.size();
    text::visit(items[i], [&arena](auto view) { append_utf8(view, arena); });
    uint64_t head = 0;
    for (size_t k = 0; k < 8; ++k) {
      const auto byte = pos + k < arena.size() ? static_cast<unsigned char>(arena[pos + k]) : 0u;
      head = (head << 8) | byte;
    }
    keys.push_back({head, pos, arena.size() - pos, i});
  }
  std::sort(keys.begin(), keys.end(),
            [&arena](const TextKey& a, const TextKey& b) { return less_key(a, b, arena); });
  std::vector<PyObject*> unique;
  unique.reserve(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    if (k > 0 && !less_key(keys[k - 1], keys[k], arena)) continue;  // equal to the one before
    unique.push_back(items[keys[k].idx].ptr());
  }
  nb::object out = host::steal_checked(PyTuple_New(static_cast<Py_ssize_t>(unique.size())));
  for (size_t i = 0; i < unique.size(); ++i) {
    Py_INCREF(unique[i]);
    PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), unique[i]);
  }
  items.clear();
  return nb::borrow<nb::tuple>(out);
}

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

namespace {

/// One column of row keys, natively: ints, or exact strs (code-point order).
struct Column {
  bool is_text = false;
  std::vector<long long> nums;   // when !is_text
  std::vector<PyObject*> texts;  // when is_text
};

bool to_columns(std::span<const nb::handle> keys, size_t columns, std::vector<Column>& out) {
  const size_t rows = keys.size() / columns;
  out.resize(columns);
  for (size_t c = 0; c < columns; ++c) {
    Column& col = out[c];
    col.is_text = rows > 0 && PyUnicode_CheckExact(keys[c].ptr());
    for (size_t r = 0; r < rows; ++r) {
      PyObject* key = keys[r * columns + c].ptr();
      long long num = 0;
      if (col.is_text) {
        if (!PyUnicode_CheckExact(key)) return false;
        col.texts.push_back(key);
      } else {
        if (!ints::as_i64(key, num)) return false;
        col.nums.push_back(num);
      }
    }
  }
  return true;
}

/// -1, 0 or 1 as row a of the column orders before, with or after row b.
int compare_in(const Column& col, size_t a, size_t b) {
  if (!col.is_text) return col.nums[a] < col.nums[b] ? -1 : col.nums[a] > col.nums[b] ? 1 : 0;
  if (col.texts[a] == col.texts[b]) return 0;
  // Exact str objects: the comparison cannot fail and is code-point order.
  return PyUnicode_Compare(col.texts[a], col.texts[b]);
}

std::vector<size_t> host_order_rows(std::span<const nb::handle> keys, size_t columns,
                                    unsigned descending) {
  const size_t rows = keys.size() / columns;
  nb::list decorated;
  for (size_t r = 0; r < rows; ++r) {
    nb::object row = host::steal_checked(PyTuple_New(static_cast<Py_ssize_t>(columns + 1)));
    for (size_t c = 0; c < columns; ++c) {
      nb::object key = nb::borrow(keys[r * columns + c]);
      if (descending & (1u << c)) key = host::steal_checked(PyNumber_Negative(key.ptr()));
      PyTuple_SET_ITEM(row.ptr(), static_cast<Py_ssize_t>(c), key.release().ptr());
    }
    // The index breaks ties, which makes the host's sort order stable.
    PyTuple_SET_ITEM(row.ptr(), static_cast<Py_ssize_t>(columns), nb::int_(r).release().ptr());
    decorated.append(row);
  }
  if (PyList_Sort(decorated.ptr()) != 0) throw nb::python_error();
  std::vector<size_t> out;
  out.reserve(rows);
  for (nb::handle row : decorated) {
    out.push_back(PyLong_AsSize_t(PyTuple_GET_ITEM(row.ptr(), static_cast<Py_ssize_t>(columns))));
  }
  return out;
}

/// Whether row a orders before row b; equal rows by their input order.
bool row_less(const std::vector<Column>& cols, unsigned descending, size_t a, size_t b) {
  for (size_t c = 0; c < cols.size(); ++c) {
    const int order = compare_in(cols[c], a, b);
    if (order != 0) return (descending & (1u << c)) ? order > 0 : order < 0;
  }
  return a < b;
}

}  // namespace

std::vector<size_t> stable_order_rows(std::span<const nb::handle> keys, size_t columns,
                                      unsigned descending) {
  std::vector<Column> cols;
  if (columns == 0 || !to_columns(keys, columns, cols)) {
    return host_order_rows(keys, columns, descending);
  }
  std::vector<size_t> out(keys.size() / columns);
  for (size_t i = 0; i < out.size(); ++i) out[i] = i;
  std::stable_sort(out.begin(), out.end(),
                   [&](size_t a, size_t b) { return row_less(cols, descending, a, b); });
  return out;
}

std::optional<std::vector<size_t>> top_rows(std::span<const nb::handle> keys, size_t columns,
                                            unsigned descending, size_t count) {
  std::vector<Column> cols;
  if (columns == 0 || !to_columns(keys, columns, cols)) return std::nullopt;
  std::vector<size_t> out(keys.size() / columns);
  for (size_t i = 0; i < out.size(); ++i) out[i] = i;
  // The input order breaks ties, so the first `count` are those of the stable order.
  const auto middle = out.begin() + static_cast<std::ptrdiff_t>(std::min(count, out.size()));
  std::partial_sort(out.begin(), middle, out.end(),
                    [&](size_t a, size_t b) { return row_less(cols, descending, a, b); });
  out.erase(middle, out.end());
  return out;
}

std::vector<size_t> stable_order_rows_reversed(std::span<const nb::handle> keys, size_t columns) {
  std::vector<Column> cols;
  if (columns == 0 || !to_columns(keys, columns, cols)) {
    nb::list tuples;
    for (size_t r = 0; columns > 0 && r < keys.size() / columns; ++r) {
      nb::object row = host::steal_checked(PyTuple_New(static_cast<Py_ssize_t>(columns)));
      for (size_t c = 0; c < columns; ++c) {
        PyTuple_SET_ITEM(row.ptr(), static_cast<Py_ssize_t>(c),
                         nb::borrow(keys[r * columns + c]).release().ptr());
      }
      tuples.append(row);
    }
    return host::reversed_order(tuples);
  }
  std::vector<size_t> out(keys.size() / columns);
  for (size_t i = 0; i < out.size(); ++i) out[i] = i;
  std::stable_sort(out.begin(), out.end(), [&](size_t a, size_t b) {
    for (const Column& col : cols) {
      const int order = compare_in(col, a, b);
      if (order != 0) return order > 0;
    }
    return false;
  });
  return out;
}

nb::list reorder(nb::handle items, const std::vector<size_t>& order) {
  nb::list out;
  for (size_t idx : order) out.append(items[idx]);
  return out;
}

}  // namespace quelmark::order
