// Guards for native code that walks nested host values (records holding lists
// holding dicts...): a value that holds itself, or one nested deeper than the
// host allows, raises the host's own error instead of exhausting the C stack.
#pragma once

#include <Python.h>

namespace quelmark::walk {

/// Held while a walk is inside one value that may hold others. Claims a level
/// of the host's recursion budget and marks the value on this thread's walk
/// path, so a value met again inside itself raises ValueError("Circular
/// reference detected"), as the host's JSON encoder does, and a walk deeper
/// than the host's recursion limit (or the native bound below it) raises
/// RecursionError. `where` completes the host's message: " while ...".
class Visit {
 public:
  Visit(PyObject* value, const char* where);
  ~Visit();
  Visit(const Visit&) = delete;
  Visit& operator=(const Visit&) = delete;
};

}  // namespace quelmark::walk
