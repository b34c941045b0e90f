#include "json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "text.h"

namespace quelmark::json {

namespace {

// Nesting the native writer takes on; a deeper value (or a circular one, which
// is endlessly deep) goes to the host encoder. Keeps the native recursion well
// inside the C stack of any thread.
constexpr int max_native_depth = 256;

// The host encoder spends one interpreter frame per container it writes, empty
// ones included, plus a few on its way in (json.dumps, encode, the outermost
// generator). The writer claims at least as much of the host's recursion
// budget, so it never finishes a value the host would refuse as too deep.
constexpr int host_entry_frames = 8;

// Largest indent written natively; a larger one is left to the host.
constexpr long long max_native_indent = 1 << 12;

// Characters a streamed text gathers before they go to the file in one write.
constexpr size_t stream_chunk = size_t{1} << 20;

/// Claims levels of the host's recursion budget for as long as it lives.
class RecursionClaim {
 public:
  explicit RecursionClaim(int levels) {
    while (claimed_ < levels && Py_EnterRecursiveCall(" while encoding JSON") == 0) ++claimed_;
    // A refused claim restores the budget itself; the host encoder will say what
    // it makes of this depth.
    if (claimed_ < levels) PyErr_Clear();
    ok_ = claimed_ == levels;
  }
  ~RecursionClaim() {
    for (int i = 0; i < claimed_; ++i) Py_LeaveRecursiveCall();
  }
  RecursionClaim(const RecursionClaim&) = delete;
  RecursionClaim& operator=(const RecursionClaim&) = delete;
  bool ok() const { return ok_; }

 private:
  int claimed_ = 0;
  bool ok_ = false;
};

/// Interned attribute names, made once and kept for the life of the process.
struct Names {
  PyObject* list[5];
  size_t count;
};

Names make_names(std::initializer_list<const char*> names) {
  Names out{{}, 0};
  for (const char* name : names) {
    PyObject* interned = PyUnicode_InternFromString(name);
    if (!interned) throw nb::python_error();
    out.list[out.count++] = interned;
  }
  return out;
}

// What the host encoder relies on per kind of value: how isinstance() sees it
// (__class__, __getattribute__), then what it calls on it.
const Names& number_names() {
  static const Names names = make_names({"__class__", "__getattribute__"});
  return names;
}
const Names& float_names() {
  static const Names names = make_names({"__class__", "__getattribute__", "__eq__", "__ne__"});
  return names;
}
const Names& sequence_names() {
  static const Names names =
      make_names({"__class__", "__getattribute__", "__iter__", "__len__", "__bool__"});
  return names;
}
const Names& dict_names() {
  static const Names names =
      make_names({"__class__", "__getattribute__", "items", "__len__", "__bool__"});
  return names;
}
// Sorting compares keys with == and <; a subclass's reflected > goes first.
const Names& key_names() {
  static const Names names = make_names({"__eq__", "__lt__", "__gt__"});
  return names;
}

/// Whether `type`, which is `base` or derives from it, defines none of `names`
/// above `base`: the host encoder then treats its instances as `base`'s own.
bool keeps_behaviour(PyTypeObject* type, PyTypeObject* base, const Names& names) {
  if (type == base) return true;
  PyObject* mro = type->tp_mro;
  if (!mro) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (cls == base) return true;
    if (!cls->tp_dict) return false;
    for (size_t n = 0; n < names.count; ++n) {
      const int found = PyDict_Contains(cls->tp_dict, names.list[n]);
      if (found < 0) throw nb::python_error();
      if (found) return false;
    }
  }
  return false;
}

/// Code-point order of two str objects.
bool text_less(PyObject* a, PyObject* b) {
  if (PyUnicode_KIND(a) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(b) == PyUnicode_1BYTE_KIND) {
    const auto len_a = static_cast<size_t>(PyUnicode_GET_LENGTH(a));
    const auto len_b = static_cast<size_t>(PyUnicode_GET_LENGTH(b));
    const int cmp =
        std::memcmp(PyUnicode_1BYTE_DATA(a), PyUnicode_1BYTE_DATA(b), std::min(len_a, len_b));
    return cmp < 0 || (cmp == 0 && len_a < len_b);
  }
  // str objects: the comparison cannot fail and is code-point order.
  return PyUnicode_Compare(a, b) < 0;
}

/// Makes the code points of a str readable where the host still has strs
/// whose storage is made on first use.
void make_ready([[maybe_unused]] PyObject* str) {
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(str) < 0) throw nb::python_error();
#endif
}

/// Whether `key` is a plain str with the text of `known`, a key already taken.
bool is_same_key(PyObject* known, PyObject* key) {
  if (key == known) return true;
  if (!PyUnicode_CheckExact(key)) return false;
  make_ready(key);
  const Py_ssize_t len = PyUnicode_GET_LENGTH(key);
  // Equal texts have the same storage width, the narrowest that holds them.
  return len == PyUnicode_GET_LENGTH(known) && PyUnicode_KIND(key) == PyUnicode_KIND(known) &&
         std::memcmp(PyUnicode_DATA(key), PyUnicode_DATA(known),
                     static_cast<size_t>(len) * PyUnicode_KIND(key)) == 0;
}

/// ASCII text written straight into a host str that grows as needed: a large
/// block grows by reallocation without copying, and the result needs no copy.
/// Given a host `write`, the text goes there as bytes whenever the block is
/// full, and the block keeps its size.
class AsciiOut {
 public:
  AsciiOut() { grow(1 << 12); }
  AsciiOut(nb::handle write, size_t chunk) : write_(nb::borrow(write)) { grow(chunk); }

  void push_back(char c) {
    if (len_ == cap_) make_room(1);
    data_[len_++] = c;
  }
  void append(const char* chars, size_t count) {
    if (cap_ - len_ < count) make_room(count);
    std::memcpy(data_ + len_, chars, count);
    len_ += count;
  }
  void append(const std::string& chars) { append(chars.data(), chars.size()); }
  void append_spaces(size_t count) {
    static constexpr char spaces[] = "                ";
    if (count < sizeof spaces && cap_ - len_ >= sizeof spaces) {
      // A fixed-size copy is two stores; what lies past `count` is overwritten later.
      std::memcpy(data_ + len_, spaces, sizeof spaces);
      len_ += count;
      return;
    }
    if (cap_ - len_ < count) make_room(count);
    std::memset(data_ + len_, ' ', count);
    len_ += count;
  }
  /// The str, cut to the text written.
  nb::object finish() {
    resize(len_);
    return std::move(str_);
  }
  /// Hands the text gathered so far to `write`.
  void flush() {
    if (len_ == 0) return;
    nb::object chunk = nb::steal(PyBytes_FromStringAndSize(data_, static_cast<Py_ssize_t>(len_)));
    if (!chunk.is_valid()) throw nb::python_error();
    len_ = 0;
    write_(chunk);
  }

 private:
  void make_room(size_t count) {
    if (write_.is_valid()) {
      flush();
      if (cap_ >= count) return;
    }
    grow(len_ + count);
  }
  void grow(size_t need) { resize(std::max(need, cap_ * 2)); }
  void resize(size_t cap) {
    const auto size = static_cast<Py_ssize_t>(cap);
    if (!str_.is_valid()) {
      str_ = nb::steal(PyUnicode_New(size, 127));
      if (!str_.is_valid()) throw nb::python_error();
    } else {
      PyObject* str = str_.release().ptr();
      const int status = PyUnicode_Resize(&str, size);
      str_ = nb::steal(str);  // a failed resize leaves the str as it was
      if (status < 0) throw nb::python_error();
    }
    data_ = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(str_.ptr()));
    cap_ = cap;
  }

  nb::object write_;      // where full blocks go, when streaming
  nb::object str_;        // an ASCII str of cap_ characters, only ours
  char* data_ = nullptr;  // its characters
  size_t len_ = 0;        // characters written
  size_t cap_ = 0;
};

/// Appends code points already known to be printable ASCII.
template <class Out, class Char>
void append_ascii(Out& out, const Char* chars, size_t len) {
  if constexpr (sizeof(Char) == 1) {
    out.append(reinterpret_cast<const char*>(chars), len);
  } else {
    for (size_t i = 0; i < len; ++i) out.push_back(static_cast<char>(chars[i]));
  }
}

template <class Out>
void append_u_escape(Out& out, uint32_t unit) {
  static constexpr char hex[] = "0123456789abcdef";
  char escape[6] = {'\\', 'u'};
  for (size_t i = 0; i < 4; ++i) escape[2 + i] = hex[(unit >> (12 - 4 * i)) & 0xf];
  out.append(escape, 6);
}

/// The letter of the two-character escape of `c`, or 0 when it has none.
char short_escape(uint32_t c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

/// The escape the host's ASCII encoder writes for one code point.
template <class Out>
void append_escape(Out& out, uint32_t c) {
  if (const char short_form = short_escape(c); short_form != 0) {
    const char escape[2] = {'\\', short_form};
    out.append(escape, 2);
  } else if (c >= 0x10000) {
    const uint32_t v = c - 0x10000;
    append_u_escape(out, 0xd800 | (v >> 10));
    append_u_escape(out, 0xdc00 | (v & 0x3ff));
  } else {
    append_u_escape(out, c);
  }
}

template <class Out, class Char>
void append_quoted(Out& out, text::View<Char> s) {
  out.push_back('"');
  size_t run = 0;  // start of the printable run not yet appended
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<uint32_t>(s[i]);
    if (c >= 0x20 && c <= 0x7e && c != '"' && c != '\\') continue;
    append_ascii(out, s.data() + run, i - run);
    append_escape(out, c);
    run = i + 1;
  }
  append_ascii(out, s.data() + run, s.size() - run);
  out.push_back('"');
}

template <class Out>
void append_quoted_str(Out& out, PyObject* str) {
  make_ready(str);
  text::visit(str, [&out](auto s) { append_quoted(out, s); });
}

struct Entry {
  PyObject* key;    // borrowed from the dict
  PyObject* value;  // borrowed from the dict
};

/// The sorted order of one dict's keys, kept for the next dict at the same
/// depth with the same key texts in the same order: the dicts of a payload's
/// records all have their record's field names, so most repeat one order.
struct KeyOrder {
  std::vector<nb::object> keys;     // in the dict's own order, held: the dict may go
  std::vector<uint32_t> order;      // positions in `keys`, in code-point order of the keys
  std::vector<std::string> quoted;  // per sorted position, the key quoted and ": "
};

/// Writes one value as the host encoder does with sorted keys and an indent.
/// Only host objects are read, and host code runs only for the forms of
/// records and the writes of a stream, which see none of the containers being
/// written but the value's own: borrowed references into those stay valid.
class Writer {
 public:
  Writer(size_t indent, AsciiOut out, const RecordLists* records)
      : out_(std::move(out)), indent_(indent), records_(records), orders_(max_native_depth + 1) {}

  /// False when the value holds something only the host encoder writes exactly.
  bool write(PyObject* value) {
    RecursionClaim entry(host_entry_frames);
    return entry.ok() && write_value(value, 0);
  }
  nb::object finish() { return out_.finish(); }
  void flush() { out_.flush(); }

 private:
  bool write_value(PyObject* value, int level);
  bool write_list(PyObject* seq, int level);
  bool write_record(PyObject* item, int level);
  bool is_record_list(PyObject* seq) const {
    return records_ &&
           std::find(records_->lists.begin(), records_->lists.end(), seq) != records_->lists.end();
  }
  bool write_dict(PyObject* dict, int level);
  const KeyOrder* key_order(PyObject* dict, int level);
  bool remember_order(size_t first, KeyOrder& known);
  void write_int(PyObject* value);
  void write_float(double value);
  void open_line(int level) {
    out_.push_back('\n');
    out_.append_spaces(indent_ * static_cast<size_t>(level));
  }

  AsciiOut out_;
  size_t indent_;                 // spaces per nesting level
  const RecordLists* records_;    // lists of records and their forms, or null
  std::vector<Entry> entries_;    // entries of the dicts being written, innermost last
  std::vector<KeyOrder> orders_;  // per depth, the last key order; never resized
};

// The host encoder's order of tests: str, None, true, false, int, float,
// list or tuple, dict; anything else goes to its default, which refuses it.
bool Writer::write_value(PyObject* value, int level) {
  PyTypeObject* type = Py_TYPE(value);
  if (PyUnicode_Check(value)) {
    append_quoted_str(out_, value);
  } else if (value == Py_None) {
    out_.append("null", 4);
  } else if (value == Py_True) {
    out_.append("true", 4);
  } else if (value == Py_False) {
    out_.append("false", 5);
  } else if (PyLong_Check(value)) {
    if (!keeps_behaviour(type, &PyLong_Type, number_names())) return false;
    write_int(value);
  } else if (PyFloat_Check(value)) {
    if (!keeps_behaviour(type, &PyFloat_Type, float_names())) return false;
    write_float(PyFloat_AS_DOUBLE(value));
  } else if (PyList_Check(value) || PyTuple_Check(value)) {
    PyTypeObject* base = PyList_Check(value) ? &PyList_Type : &PyTuple_Type;
    return keeps_behaviour(type, base, sequence_names()) && write_list(value, level);
  } else if (PyDict_Check(value)) {
    return keeps_behaviour(type, &PyDict_Type, dict_names()) && write_dict(value, level);
  } else {
    return false;
  }
  return true;
}

bool Writer::write_list(PyObject* seq, int level) {
  if (level >= max_native_depth) return false;
  RecursionClaim claim(1);
  if (!claim.ok()) return false;
  if (PySequence_Fast_GET_SIZE(seq) == 0) {
    out_.append("[]", 2);
    return true;
  }
  const bool records = is_record_list(seq);
  out_.push_back('[');
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
    if (i > 0) out_.push_back(',');
    open_line(level + 1);
    PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
    if (!(records ? write_record(item, level + 1) : write_value(item, level + 1))) return false;
  }
  open_line(level);
  out_.push_back(']');
  return true;
}

bool Writer::write_dict(PyObject* dict, int level) {
  if (level >= max_native_depth) return false;
  RecursionClaim claim(1);
  if (!claim.ok()) return false;
  if (PyDict_GET_SIZE(dict) == 0) {
    out_.append("{}", 2);
    return true;
  }
  const size_t first = entries_.size();
  // Deeper dicts use deeper slots of orders_: `order` stays this dict's.
  const KeyOrder* order = key_order(dict, level);
  if (!order) return false;
  out_.push_back('{');
  for (size_t i = 0; i < order->order.size(); ++i) {
    if (i > 0) out_.push_back(',');
    open_line(level + 1);
    out_.append(order->quoted[i]);
    // Deeper dicts grow entries_ and shrink it back: index, never hold.
    if (!write_value(entries_[first + order->order[i]].value, level + 1)) return false;
  }
  entries_.resize(first);
  open_line(level);
  out_.push_back('}');
  return true;
}

/// Writes the JSON form of a record as its dict would be written.
bool Writer::write_record(PyObject* item, int level) {
  RecordForm form;
  records_->form_of(item, form);
  if (form.dict.is_valid()) return write_value(form.dict.ptr(), level);
  if (level >= max_native_depth) return false;
  RecursionClaim claim(1);
  if (!claim.ok()) return false;
  if (form.count == 0) {
    out_.append("{}", 2);
    return true;
  }
  out_.push_back('{');
  for (size_t i = 0; i < form.count; ++i) {
    if (i > 0) out_.push_back(',');
    open_line(level + 1);
    out_.append((*form.keys)[i]);
    if (!write_value(form.values[i], level + 1)) return false;
  }
  open_line(level);
  out_.push_back('}');
  return true;
}

/// Appends the entries of `dict` to entries_ in its own order and returns the
/// code-point order of its keys; null when a key is not a str that the host
/// would sort and write as one.
const KeyOrder* Writer::key_order(PyObject* dict, int level) {
  KeyOrder& known = orders_[static_cast<size_t>(level)];
  const size_t first = entries_.size();
  bool same = true;  // so far the keys of the last dict at this depth
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    const size_t idx = entries_.size() - first;
    same = same && idx < known.keys.size() && is_same_key(known.keys[idx].ptr(), key);
    entries_.push_back({key, value});
  }
  if (same && entries_.size() - first == known.keys.size()) return &known;
  return remember_order(first, known) ? &known : nullptr;
}

bool Writer::remember_order(size_t first, KeyOrder& known) {
  known.keys.clear();
  known.order.clear();
  known.quoted.clear();
  const size_t count = entries_.size() - first;
  for (size_t i = 0; i < count; ++i) {
    PyObject* key = entries_[first + i].key;
    if (!PyUnicode_Check(key) || !keeps_behaviour(Py_TYPE(key), &PyUnicode_Type, key_names())) {
      known.keys.clear();
      return false;
    }
    make_ready(key);
    known.keys.push_back(nb::borrow(key));
    known.order.push_back(static_cast<uint32_t>(i));
  }
  // Keys of one dict differ, so no two compare equal.
  std::sort(known.order.begin(), known.order.end(), [&known](uint32_t a, uint32_t b) {
    return text_less(known.keys[a].ptr(), known.keys[b].ptr());
  });
  for (uint32_t idx : known.order) {
    std::string& quoted = known.quoted.emplace_back();
    append_quoted_str(quoted, known.keys[idx].ptr());
    quoted += ": ";
  }
  return true;
}

void Writer::write_int(PyObject* value) {
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (small == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow == 0) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, small);
    out_.append(digits, static_cast<size_t>(written.ptr - digits));
    return;
  }
  // int.__repr__, as the host encoder calls it; past the host's digit limit it
  // raises the host's own error.
  nb::object repr = nb::steal(PyLong_Type.tp_repr(value));
  if (!repr.is_valid()) throw nb::python_error();
  Py_ssize_t len = 0;
  const char* digits = PyUnicode_AsUTF8AndSize(repr.ptr(), &len);
  if (!digits) throw nb::python_error();
  out_.append(digits, static_cast<size_t>(len));
}

void Writer::write_float(double value) {
  if (std::isnan(value)) {
    out_.append("NaN", 3);
  } else if (std::isinf(value)) {
    out_.append(value > 0 ? "Infinity" : "-Infinity", value > 0 ? 8 : 9);
  } else {
    // float.__repr__: the shortest text that reads back the same value.
    std::unique_ptr<char, void (*)(void*)> repr(
        PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr), PyMem_Free);
    if (!repr) throw nb::python_error();
    out_.append(repr.get(), std::strlen(repr.get()));
  }
}

/// The indent as a count of spaces when the writer takes it natively.
bool native_indent(nb::handle indent, size_t& spaces) {
  if (!PyLong_CheckExact(indent.ptr())) return false;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(indent.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow != 0 || value < 0 || value > max_native_indent) return false;
  spaces = static_cast<size_t>(value);
  return true;
}

nb::object host_dumps(nb::handle value, nb::handle indent) {
  nb::object dumps = nb::module_::import_("json").attr("dumps");
  return dumps(value, nb::arg("sort_keys") = true, nb::arg("indent") = indent);
}

}  // namespace

nb::object dumps_sorted(nb::handle value, nb::handle indent) {
  size_t spaces = 0;
  if (native_indent(indent, spaces)) {
    Writer writer(spaces, AsciiOut(), nullptr);
    if (writer.write(value.ptr())) return writer.finish();
  }
  return host_dumps(value, indent);
}

bool dump_sorted(nb::handle value, nb::handle indent, nb::handle write,
                 const RecordLists& records) {
  size_t spaces = 0;
  if (!native_indent(indent, spaces)) return false;
  Writer writer(spaces, AsciiOut(write, stream_chunk), &records);
  if (!writer.write(value.ptr())) return false;
  writer.flush();
  return true;
}

}  // namespace quelmark::json
