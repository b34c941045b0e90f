// Toolchain adapters that normalise through the GNU adapter and then mark the
// model as made in a compatibility mode: one assumption text appended (kept
// once, at its first place) and the model's toolchain set. Each adapter module
// binds its own class with its own mode; the class holds a GNU adapter of its
// own, made without arguments, and is no subclass of it.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "host.h"

namespace quelmark::compat_adapter {

namespace nb = nanobind;

/// A mode: `assumption` is the text appended; `toolchain` names the
/// ToolchainKind member the model gets, always, or only over GNU when
/// `only_over_gnu`. Each module passes its own tag type, so each binds its own
/// native class.
template <class Mode>
class Adapter {
 public:
  Adapter() : gnu_(module_names()("GNUToolchainAdapter")()) {}

  nb::object gnu() const { return gnu_; }

  /// The GNU adapter's model, relabelled in place. Whatever the GNU adapter
  /// raises reaches the caller unchanged.
  nb::object normalize(nb::handle parsed) const {
    nb::object normalized = gnu_.attr("normalize")(parsed);
    nb::dict first_seen;  // the assumptions in order, each kept once
    for (nb::handle text : normalized.attr("parse_assumptions")) {
      if (PyDict_SetDefault(first_seen.ptr(), text.ptr(), Py_None) == nullptr) {
        throw nb::python_error();
      }
    }
    if (PyDict_SetDefault(first_seen.ptr(), nb::str(Mode::assumption).ptr(), Py_None) == nullptr) {
      throw nb::python_error();
    }
    normalized.attr("parse_assumptions") = nb::tuple(first_seen);
    nb::object kind = module_names()("ToolchainKind");
    if (!Mode::only_over_gnu ||
        host::compare(normalized.attr("toolchain"), kind.attr("GNU"), Py_EQ)) {
      normalized.attr("toolchain") = kind.attr(Mode::toolchain);
    }
    return normalized;
  }

  /// Binds the names the adapter uses and its class, named Mode::name, in `m`.
  static void bind(nb::module_& m) {
    module_names() = host::BoundNames(m);
    host::bind_names(m, "quelmark.parsers.models", {"ParsedArtifactSet", "ToolchainKind"});
    host::bind_names(m, "quelmark.toolchains.base", {"NormalizedBuildModel"});
    host::bind_names(m, "quelmark.toolchains.gnu_adapter", {"GNUToolchainAdapter"});
    nb::class_<Adapter>(m, Mode::name)
        .def(nb::init<>())
        .def_prop_ro("_gnu", &Adapter::gnu)
        .def("normalize", &Adapter::normalize, nb::arg("parsed"));
  }

 private:
  /// The module's bound names, read when used so a test can replace one.
  static host::BoundNames& module_names() {
    static host::BoundNames names;
    return names;
  }

  nb::object gnu_;  // the wrapped GNU adapter, never replaced
};

}  // namespace quelmark::compat_adapter
