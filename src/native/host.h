// Handles to host objects: enum members and classes looked up once when a
// module loads, and the per-call look-up of names a module binds from others.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

namespace quelmark::host {

namespace nb = nanobind;

/// Imports `module` and returns its attribute `dotted` ("ToolchainKind.GNU").
/// The reference is kept for the life of the process: these are load-time
/// constants, and releasing them during interpreter shutdown is unsafe.
nb::handle import_attr(const char* module, const char* dotted);

/// The current value of a module attribute. Names a module binds from other
/// modules are looked up here once per call, so a test can replace them.
nb::object module_attr(nb::handle module, const char* name);

}  // namespace quelmark::host
