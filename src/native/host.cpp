/*
 * Wraps Python C API calls so that callers get owned nanobind objects or plain C++ values, and a
 * failed call becomes a thrown nb::python_error. New references pass through steal_checked, while
 * int results are tested for a negative error value before being read as a truth value. Exact
 * built-in types take short paths in the lookups, conversions and pair unpacking; other objects go
 * through the general protocol, so overridden methods still run. The code touches Python objects
 * throughout, so callers must hold the GIL.
 */
#include "host.h"

#include <string>
#include <string_view>

namespace quelmark::host {

// Walks the dotted path one attribute at a time: "ToolchainKind.GNU" fetches the class, then its
// member. Each step replaces obj, which drops the reference to the previous object.
nb::handle import_attr(const char* module, const char* dotted) {
  nb::object obj = nb::module_::import_(module);
  std::string_view rest(dotted);
  while (!rest.empty()) {
    const size_t dot = rest.find('.');
    const std::string part(rest.substr(0, dot));
    obj = obj.attr(part.c_str());
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  // Giving up ownership without a decrement is what keeps the returned handle valid after obj is
  // destroyed.
  return obj.release();
}

nb::object module_attr(nb::handle module, const char* name) {
  return module.attr(name);
}

void bind_names(nb::module_& m, const char* module, std::initializer_list<const char*> names) {
  nb::module_ source = nb::module_::import_(module);
  // This stores the object found now; rebinding the name in the source module later does not
  // change the attribute on m.
  for (const char* name : names) m.attr(name) = source.attr(name);
}

nb::object steal_checked(PyObject* obj) {
  if (!obj) throw nb::python_error();
  return nb::steal(obj);
}

bool is_true(nb::handle value) {
  const int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) throw nb::python_error();
  return truth == 1;
}

bool compare(nb::handle a, nb::handle b, int op) {
  const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (result < 0) throw nb::python_error();
  return result == 1;
}

bool is_in(nb::handle container, nb::handle item) {
  const int found = PySequence_Contains(container.ptr(), item.ptr());
  if (found < 0) throw nb::python_error();
  return found == 1;
}

nb::list list_of(nb::handle items) {
  // The temporary owns the new list and borrow adds a second reference, so the list survives when
  // the temporary releases its own.
  return nb::borrow<nb::list>(steal_checked(PySequence_List(items.ptr())));
}

nb::list sorted_list(nb::handle items) {
  nb::list list = nb::borrow<nb::list>(steal_checked(PySequence_List(items.ptr())));
  if (PyList_Sort(list.ptr()) != 0) throw nb::python_error();
  return list;
}

nb::list sorted_items(nb::handle mapping) {
  // The pairs sort as tuples, so values are compared only where two keys are equal.
  nb::list items = nb::borrow<nb::list>(steal_checked(PyMapping_Items(mapping.ptr())));
  if (PyList_Sort(items.ptr()) != 0) throw nb::python_error();
  return items;
}

namespace {

/// iter(obj) for unpacking: an object that is no iterable at all gets the
/// host's unpacking message; any other error passes through.
nb::object iter_for_unpack(PyObject* obj) {
  nb::object iter = nb::steal(PyObject_GetIter(obj));
  if (iter.is_valid()) return iter;
  // The message is replaced only when the type has neither an iteration slot nor sequence access;
  // a TypeError raised inside an existing __iter__ keeps its own text.
  if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(obj)->tp_iter && !PySequence_Check(obj)) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                 Py_TYPE(obj)->tp_name);
  }
  throw nb::python_error();
}

}  // namespace

std::pair<nb::object, nb::object> unpack_pair(nb::handle item) {
  PyObject* obj = item.ptr();
  // Only an exact tuple may skip iteration, since a subclass can define its own __iter__.
  // Borrowing gives the pair its own references, independent of the tuple.
  if (PyTuple_CheckExact(obj) && PyTuple_GET_SIZE(obj) == 2) {
    return {nb::borrow(PyTuple_GET_ITEM(obj, 0)), nb::borrow(PyTuple_GET_ITEM(obj, 1))};
  }
  nb::object iter = iter_for_unpack(obj);
  nb::object values[3];
  Py_ssize_t count = 0;
  for (; count < 3; ++count) {  // a third value is enough to know there are too many
    values[count] = nb::steal(PyIter_Next(iter.ptr()));
    if (!values[count].is_valid()) break;
  }
  // PyIter_Next returns null both at the end and on failure, so a pending error must be ruled out
  // before a short count is reported as too few values.
  if (PyErr_Occurred()) throw nb::python_error();
  if (count < 2) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", count);
    throw nb::python_error();
  }
  if (count > 2) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    throw nb::python_error();
  }
  return {std::move(values[0]), std::move(values[1])};
}

nb::handle intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) throw nb::python_error();
  return s;
}

namespace {

PyObject* get_name() {
  static nb::handle name = intern("get");
  return name.ptr();
}

}  // namespace

nb::object get(nb::handle mapping, nb::handle key) {
  // The three-argument overload holds the dict short path, and None is the default that dict.get
  // itself uses.
  if (PyDict_CheckExact(mapping.ptr())) return get(mapping, key, Py_None);
  PyObject* args[2] = {mapping.ptr(), key.ptr()};
  return steal_checked(
      PyObject_VectorcallMethod(get_name(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

nb::object get(nb::handle mapping, nb::handle key, nb::handle fallback) {
  if (PyDict_CheckExact(mapping.ptr())) {  // the host's dict.get, without the method call
    // The result is a borrowed reference, so it is borrowed again before returning. Null without a
    // pending error means the key is absent; with one, hashing or comparing the key failed.
    PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(fallback);
  }
  PyObject* args[3] = {mapping.ptr(), key.ptr(), fallback.ptr()};
  return steal_checked(
      PyObject_VectorcallMethod(get_name(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

void set_item(nb::handle dict, nb::handle key, nb::handle value) {
  if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
}

nb::object to_int(nb::handle value) {
  // The exact check excludes subclasses, so True is converted to 1 rather than returned as a bool.
  if (PyLong_CheckExact(value.ptr())) return nb::borrow(value);
  return steal_checked(PyNumber_Long(value.ptr()));
}

nb::object to_float(nb::handle value) {
  if (PyFloat_CheckExact(value.ptr())) return nb::borrow(value);
  return steal_checked(PyNumber_Float(value.ptr()));
}

nb::object to_str(nb::handle value) {
  if (PyUnicode_CheckExact(value.ptr())) return nb::borrow(value);
  return steal_checked(PyObject_Str(value.ptr()));
}

std::vector<size_t> reversed_order(nb::handle keys) {
  const Py_ssize_t count = PyObject_Length(keys.ptr());
  if (count < 0) throw nb::python_error();
  nb::object indices = steal_checked(PyList_New(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    // PyList_SET_ITEM takes over the reference and fills a slot that PyList_New left empty; all
    // slots must be filled before the sort sees the list.
    PyList_SET_ITEM(indices.ptr(), i, PyLong_FromSsize_t(i));
  }
  nb::object key_fn = keys.attr("__getitem__");
  nb::object sort = indices.attr("sort");
  // Sorting with reverse keeps ties stable, which reversing an ascending result would not: keys
  // (1,), (3,), (3,) give 1, 2, 0.
  sort(nb::arg("key") = key_fn, nb::arg("reverse") = true);
  std::vector<size_t> out;
  out.reserve(static_cast<size_t>(count));
  for (nb::handle idx : indices) out.push_back(PyLong_AsSize_t(idx.ptr()));
  return out;
}

}  // namespace quelmark::host
