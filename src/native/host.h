// Handles to host objects: enum members and classes looked up once when a
// module loads, the per-call look-up of names a module binds from others, and
// the small host operations modules share (a checked new reference, a truth
// value, a comparison, membership, a sort, a pair unpacked), each raising the
// host's own errors.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <initializer_list>
#include <utility>
#include <vector>

namespace quelmark::host {

namespace nb = nanobind;

/// Imports `module` and returns its attribute `dotted` ("ToolchainKind.GNU").
/// The reference is kept for the life of the process: these are load-time
/// constants, and releasing them during interpreter shutdown is unsafe.
nb::handle import_attr(const char* module, const char* dotted);

/// The current value of a module attribute. Names a module binds from other
/// modules are looked up here once per call, so a test can replace them.
nb::object module_attr(nb::handle module, const char* name);

/// Binds `names` of `module` as attributes of `m`, for `BoundNames` to read.
void bind_names(nb::module_& m, const char* module, std::initializer_list<const char*> names);

/// The attributes of a module that hold the names it binds from others: each
/// read afresh on every use, so a test that replaces one is obeyed.
class BoundNames {
 public:
  BoundNames() = default;
  explicit BoundNames(nb::handle module) : module_(module) {}

  /// The current value of the module's attribute `name`.
  nb::object operator()(const char* name) const { return module_attr(module_, name); }

 private:
  nb::handle module_;  // borrowed: the module outlives every call into it
};

/// A module's load-time handles: `T` is the module's own struct of them. Made
/// once and kept for the life of the process, like the handles of the support
/// library; a module names it once: `constexpr auto& handles = module_handles<Handles>;`.
template <class T>
T& module_handles() {
  static T handles;
  return handles;
}

/// The first step of loading module `m`: its handles, whose `bound` member now
/// reads the names `m` binds from other modules; the module fills in the rest.
template <class T>
T& load_module_handles(nb::handle m) {
  T& handles = module_handles<T>();
  handles.bound = BoundNames(m);
  return handles;
}

/// Owns the new reference a host call returned; a null result means the host
/// raised, and that error is thrown.
nb::object steal_checked(PyObject* obj);

/// bool(value), as the host decides it; its error (a raising __bool__) is thrown.
bool is_true(nb::handle value);

/// `a <op> b` as a host condition (op is Py_LT ... Py_GE). As in the host's
/// containers, an object is == itself and not != itself without being asked.
bool compare(nb::handle a, nb::handle b, int op);

/// `item in container`, as the host answers it.
bool is_in(nb::handle container, nb::handle item);

/// list(items): a new list of the items, in their order.
nb::list list_of(nb::handle items);

/// sorted(items): a new list in the host's order (`<`, stable).
nb::list sorted_list(nb::handle items);

/// sorted(mapping.items()): its (key, value) pairs as a new list in key order.
nb::list sorted_items(nb::handle mapping);

/// `first, second = item`, as the host unpacks a pair, its errors included.
std::pair<nb::object, nb::object> unpack_pair(nb::handle item);

/// An interned host str, kept for the life of the process: a payload key, made
/// once where a module declares it (`struct Keys { nb::handle id{intern("id")}; };`).
nb::handle intern(const char* text);

/// `mapping.get(key)`, through the mapping's own method.
nb::object get(nb::handle mapping, nb::handle key);

/// `mapping.get(key, fallback)`, through the mapping's own method.
nb::object get(nb::handle mapping, nb::handle key, nb::handle fallback);

/// `dict[key] = value` on a host dict.
void set_item(nb::handle dict, nb::handle key, nb::handle value);

/// int(value); an exact int comes back as itself.
nb::object to_int(nb::handle value);

/// float(value); an exact float comes back as itself.
nb::object to_float(nb::handle value);

/// str(value); an exact str comes back as itself.
nb::object to_str(nb::handle value);

/// sorted(range(len(keys)), key=keys.__getitem__, reverse=True) over host key
/// tuples: descending, and equal keys keep their input order.
std::vector<size_t> reversed_order(nb::handle keys);

}  // namespace quelmark::host
