#include <nanobind/stl/string.h>

#include <string>
#include <string_view>

#include "host.h"
#include "ints.h"
#include "record_binding.h"

namespace quelmark::records {

namespace {

nb::object default_for(const FieldInfo& f) {
  switch (f.init) {
    case Init::none:
      return nb::none();
    case Init::zero:
      return nb::int_(0);
    case Init::empty_tuple:
      return nb::tuple();
    case Init::empty_list:
      return nb::list();
    case Init::empty_dict:
      return nb::dict();
    case Init::empty_frozenset: {
      // Immutable, so one object serves every record, as a dataclass default
      // would; kept for the life of the process like the other load-time handles.
      static const nb::handle shared = nb::frozenset().release();
      return nb::borrow(shared);
    }
    case Init::host_ref:
      return nb::borrow(f.host_default);
    case Init::required:
      break;
  }
  return nb::object();
}

std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    // Appended piece by piece: GCC 12 reports a false -Wrestrict on "'" + std::string(...).
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

[[noreturn]] void throw_missing(const std::string& callee, const std::vector<const char*>& missing,
                                bool kw_only) {
  std::string msg = callee + "() missing " + std::to_string(missing.size()) + " required " +
                    (kw_only ? "keyword-only" : "positional") + " argument" +
                    (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing);
  throw nb::type_error(msg.c_str());
}

/// `self_count` is 1 for a method: the host counts self in its message.
[[noreturn]] void throw_too_many(const std::string& callee, size_t self_count,
                                 std::span<const FieldInfo> fields, size_t given,
                                 size_t kw_only_given) {
  size_t positional = 0;
  size_t required = 0;
  for (const auto& f : fields) {
    if (f.kw_only) continue;
    ++positional;
    if (f.init == Init::required) ++required;
  }
  std::string takes = required == positional ? std::to_string(positional + self_count)
                                             : "from " + std::to_string(required + self_count) +
                                                   " to " + std::to_string(positional + self_count);
  // The host names the keyword-only arguments that were given as well.
  std::string kw_only_text;
  if (kw_only_given > 0) {
    kw_only_text = " positional arguments (and " + std::to_string(kw_only_given) +
                   " keyword-only argument" + (kw_only_given == 1 ? "" : "s") + ")";
  }
  std::string msg = callee + "() takes " + takes + " positional argument" +
                    (positional + self_count == 1 ? "" : "s") + " but " +
                    std::to_string(given + self_count) + kw_only_text +
                    (given + self_count == 1 && kw_only_given == 0 ? " was" : " were") + " given";
  throw nb::type_error(msg.c_str());
}

size_t index_of(std::span<const FieldInfo> fields, nb::handle name) {
  if (PyUnicode_Check(name.ptr())) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (PyUnicode_CompareWithASCIIString(name.ptr(), fields[i].name) == 0) return i;
    }
  }
  return fields.size();
}

/// Raises "<callee>() got an unexpected keyword argument '<name>'", the name
/// kept as host text (a lone surrogate cannot pass through UTF-8).
[[noreturn]] void throw_unexpected(const std::string& callee, nb::handle name) {
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", callee.c_str(),
               name.ptr());
  throw nb::python_error();
}

/// The host's binding of call arguments to parameters, for a function
/// (self_count 0) or a method (1), with the host's messages.
void fill_arguments(const std::string& callee, size_t self_count, std::span<const FieldInfo> fields,
                    Slots out, const nb::args& args, const nb::kwargs& kwargs) {
  // The host's order of checks: keywords (unknown or repeated) before too many
  // positional arguments, so the extra positional arguments are counted last.
  const size_t given = args.size();
  size_t slot = 0;
  size_t placed = 0;
  for (; placed < given; ++placed) {
    while (slot < fields.size() && fields[slot].kw_only) ++slot;
    if (slot == fields.size()) break;
    *out[slot++] = nb::borrow(args[placed]);
  }
  for (auto [key, value] : kwargs) {
    const size_t idx = index_of(fields, key);
    if (idx == fields.size()) throw_unexpected(callee, key);
    if (out[idx]->is_valid()) {
      throw nb::type_error(
          (callee + "() got multiple values for argument '" + fields[idx].name + "'").c_str());
    }
    *out[idx] = nb::borrow(value);
  }
  if (placed < given) {
    size_t kw_only_given = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].kw_only && out[i]->is_valid()) ++kw_only_given;
    }
    throw_too_many(callee, self_count, fields, given, kw_only_given);
  }
  std::vector<const char*> missing_positional, missing_kw;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (out[i]->is_valid()) continue;
    if (fields[i].init != Init::required) {
      *out[i] = default_for(fields[i]);
    } else {
      (fields[i].kw_only ? missing_kw : missing_positional).push_back(fields[i].name);
    }
  }
  if (!missing_positional.empty()) throw_missing(callee, missing_positional, false);
  if (!missing_kw.empty()) throw_missing(callee, missing_kw, true);
}

}  // namespace

void init_fields(const char* cls, std::span<const FieldInfo> fields, Slots out,
                 const nb::args& args, const nb::kwargs& kwargs) {
  fill_arguments(std::string(cls) + ".__init__", 1, fields, out, args, kwargs);
}

void bind_arguments(const char* callee, std::span<const FieldInfo> fields, Slots out,
                    const nb::args& args, const nb::kwargs& kwargs) {
  fill_arguments(callee, 0, fields, out, args, kwargs);
}

void throw_foreign_self(const char* method, const char* cls, nb::handle self) {
  PyErr_Format(PyExc_TypeError,
               "descriptor '%s' for '%s' objects doesn't apply to a '%.200s' object", method, cls,
               Py_TYPE(self.ptr())->tp_name);
  throw nb::python_error();
}

nb::str repr_fields(nb::handle self, std::span<const FieldInfo> fields, Slots values) {
  // A record that holds itself prints as "..." the second time round.
  const int busy = Py_ReprEnter(self.ptr());
  if (busy != 0) {
    if (busy < 0) throw nb::python_error();
    return nb::str("...");
  }
  struct Leave {
    PyObject* obj;
    ~Leave() { Py_ReprLeave(obj); }
  } leave{self.ptr()};
  // Joined as host text, so any field text (lone surrogates included) prints.
  nb::list parts;
  parts.append(self.type().attr("__qualname__"));
  parts.append("(");
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) parts.append(", ");
    parts.append(fields[i].name);
    parts.append("=");
    parts.append(nb::repr(*values[i]));
  }
  parts.append(")");
  return nb::borrow<nb::str>(nb::str("").attr("join")(parts));
}

bool eq_fields(Slots a, Slots b) {
  for (size_t i = 0; i < a.size(); ++i) {
    // As in the host's tuple comparison, a field is equal to itself unasked.
    if (!host::compare(*a[i], *b[i], Py_EQ)) return false;
  }
  return true;
}

nb::tuple tuple_of(Slots values) {
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(values.size()));
  if (!tuple) throw nb::python_error();
  for (size_t i = 0; i < values.size(); ++i) {
    PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), values[i]->inc_ref().ptr());
  }
  return nb::steal<nb::tuple>(tuple);
}

Py_hash_t hash_fields(Slots values) {
  nb::tuple fields = tuple_of(values);
  // The host's tuple hash has no recursion guard of its own, so a record that
  // holds itself would recurse until the C stack ran out. No context text: the
  // message is the one a frozen dataclass holding itself gives.
  if (Py_EnterRecursiveCall("") != 0) throw nb::python_error();
  const Py_hash_t hash = PyObject_Hash(fields.ptr());
  Py_LeaveRecursiveCall();
  if (hash == -1) throw nb::python_error();
  return hash;
}

void replace_fields(const char* cls, std::span<const FieldInfo> fields, Slots values, Slots out,
                    const nb::kwargs& changes) {
  for (size_t i = 0; i < fields.size(); ++i) *out[i] = *values[i];
  for (auto [key, value] : changes) {
    const size_t idx = index_of(fields, key);
    if (idx == fields.size()) throw_unexpected(std::string(cls) + ".__replace__", key);
    *out[idx] = nb::borrow(value);
  }
}

nb::tuple reduce_fields(nb::handle self, nb::dict state) {
  static const nb::handle new_blank = host::import_attr("copyreg", "__newobj__");
  return nb::make_tuple(new_blank, nb::make_tuple(self.type()), std::move(state));
}

void restore_fields(const char* cls, std::span<const FieldInfo> fields, Slots out,
                    nb::handle state) {
  if (!PyDict_Check(state.ptr())) {
    PyErr_Format(PyExc_TypeError, "%s.__setstate__() argument must be a dict, not %.200s", cls,
                 Py_TYPE(state.ptr())->tp_name);
    throw nb::python_error();
  }
  fill_arguments(std::string(cls) + ".__setstate__", 1, fields, out, nb::args(),
                 nb::borrow<nb::kwargs>(state));
}

nb::object same_value(nb::handle value) {
  return nb::borrow(value);
}

bool contains(const MemoryRegionRecord& region, nb::handle address) {
  long long start = 0, size = 0, addr = 0;
  if (ints::as_i64(region.start_address, start) && ints::as_i64(region.size, size) &&
      ints::as_i64(address, addr)) {
    const __int128 end = static_cast<__int128>(start) + size;
    return start <= addr && addr < end;
  }
  // Host arithmetic for values beyond 64 bits (or whatever a caller stored).
  if (!(region.start_address <= address)) return false;
  return address < (region.start_address + region.size);
}

std::unordered_map<PyTypeObject*, FieldsOf>& bound_records() {
  static std::unordered_map<PyTypeObject*, FieldsOf> table;
  return table;
}

nb::handle resolve_ref(const char* ref) {
  const std::string_view text(ref);
  const size_t colon = text.find(':');
  const std::string module(text.substr(0, colon));
  const std::string attr(text.substr(colon + 1));
  return host::import_attr(module.c_str(), attr.c_str());
}

}  // namespace quelmark::records
