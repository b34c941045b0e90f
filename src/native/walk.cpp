#include "walk.h"

#include <nanobind/nanobind.h>

#include <algorithm>
#include <vector>

namespace quelmark::walk {

namespace nb = nanobind;

namespace {

// Deepest walk taken natively, whatever the host's recursion limit says: a
// raised limit must not let a walk outgrow the C stack of a thread.
constexpr size_t max_depth = 1000;

/// The values the walks of this thread are inside, outermost first. Empty
/// between calls; a walk is a few levels deep, so a scan beats hashing.
std::vector<PyObject*>& path() {
  thread_local std::vector<PyObject*> values;
  return values;
}

}  // namespace

Visit::Visit(PyObject* value, const char* where) {
  std::vector<PyObject*>& values = path();
  if (std::find(values.begin(), values.end(), value) != values.end()) {
    PyErr_SetString(PyExc_ValueError, "Circular reference detected");
    throw nb::python_error();
  }
  if (values.size() >= max_depth) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    throw nb::python_error();
  }
  if (Py_EnterRecursiveCall(where) != 0) throw nb::python_error();
  // Last, so a refused visit leaves nothing for the destructor to undo.
  values.push_back(value);
}

Visit::~Visit() {
  path().pop_back();
  Py_LeaveRecursiveCall();
}

}  // namespace quelmark::walk
