// The generic layer that gives a record struct its host behaviour from its
// Traits table: keyword (and positional) construction with defaults, fixed
// fields (read-only when frozen), value equality over the fields for the same
// class, a text form "Name(field=repr, ...)", hashing when frozen, garbage
// collection of the held objects, copy-with-replacement (__replace__), and
// copies and pickles (__reduce__, __setstate__).
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>
#include <structmember.h>

#include <array>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "records.h"

namespace quelmark::records {

/// One field as the type-erased helpers see it.
struct FieldInfo {
  const char* name;
  Init init;
  bool kw_only;
  nb::handle host_default;  // resolved Field::ref, for Init::host_ref
};

using Slots = std::span<nb::object* const>;

/// Fills `out` from a constructor call, with the same rules and messages as a
/// dataclass __init__.
void init_fields(const char* cls, std::span<const FieldInfo> fields, Slots out,
                 const nb::args& args, const nb::kwargs& kwargs);
/// Fills `out` from a call of the function `callee` whose parameters are
/// `fields`, with the host's checks and messages ("f() missing 1 required
/// keyword-only argument: 'x'"), for a function taking *args and **kwargs.
void bind_arguments(const char* callee, std::span<const FieldInfo> fields, Slots out,
                    const nb::args& args, const nb::kwargs& kwargs);
/// Raises the host's TypeError for method `method` of record class `cls` called
/// with `self` of another kind, worded as for a method descriptor.
[[noreturn]] void throw_foreign_self(const char* method, const char* cls, nb::handle self);
nb::str repr_fields(nb::handle self, std::span<const FieldInfo> fields, Slots values);
bool eq_fields(Slots a, Slots b);
nb::tuple tuple_of(Slots values);
/// The hash of the field tuple. A frozen record can hold itself (through
/// __setstate__) or nest deeper than the host allows; its hash then raises
/// RecursionError instead of exhausting the C stack.
Py_hash_t hash_fields(Slots values);
/// Copies `values` into `out`, replacing those named in `changes`.
void replace_fields(const char* cls, std::span<const FieldInfo> fields, Slots values, Slots out,
                    const nb::kwargs& changes);
/// What copy and pickle rebuild `self` from: a blank instance of its class
/// (copyreg.__newobj__), then its fields by name (`state`) through __setstate__.
/// The blank instance exists before the fields are copied, so a record that
/// holds itself, directly or not, comes back holding its copy.
nb::tuple reduce_fields(nb::handle self, nb::dict state);
/// Fills `out` from the fields by name that __reduce__ gave, with the
/// constructor's rules for missing and unknown names.
void restore_fields(const char* cls, std::span<const FieldInfo> fields, Slots out,
                    nb::handle state);
/// A field value as it is: the field reader's converter for copies and pickles.
nb::object same_value(nb::handle value);
/// Resolves "module:Attr.member" once, keeping the reference.
nb::handle resolve_ref(const char* ref);

template <class T>
std::array<nb::object*, field_count<T>> slots_of(T& rec) {
  std::array<nb::object*, field_count<T>> out{};
  for (size_t i = 0; i < field_count<T>; ++i) out[i] = &(rec.*(Traits<T>::fields[i].member));
  return out;
}

template <class T>
std::span<const FieldInfo> infos() {
  static const std::vector<FieldInfo> table = [] {
    std::vector<FieldInfo> t;
    for (const auto& f : Traits<T>::fields) {
      nb::handle dflt = f.init == Init::host_ref ? resolve_ref(f.ref) : nb::handle();
      t.push_back({f.name, f.init, f.kw_only, dflt});
    }
    return t;
  }();
  return table;
}

template <class T>
int traverse_record(PyObject* self, visitproc visit, void* arg) {
  if (nb::inst_ready(self)) {
    for (nb::object* slot : slots_of(*nb::inst_ptr<T>(self))) Py_VISIT(slot->ptr());
  }
  Py_VISIT(Py_TYPE(self));
  return 0;
}

template <class T>
int clear_record(PyObject* self) {
  if (nb::inst_ready(self)) {
    for (nb::object* slot : slots_of(*nb::inst_ptr<T>(self))) slot->reset();
  }
  return 0;
}

template <class T>
PyType_Slot gc_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&traverse_record<T>)},
    {Py_tp_clear, reinterpret_cast<void*>(&clear_record<T>)},
    {0, nullptr},
};

/// What the binding library frees an instance of T with, kept when
/// `free_through_trashcan` takes its place.
template <class T>
destructor& library_dealloc() {
  static destructor dealloc = nullptr;
  return dealloc;
}

/// Frees an instance of T as the host frees its own containers: a record deep
/// in a long chain (each holding the next) waits in the host's trashcan
/// instead of being freed within its holder's free, which for a chain of a
/// million records would exhaust the C stack.
template <class T>
void free_through_trashcan(PyObject* self) {
  PyObject_GC_UnTrack(self);  // the trashcan takes only untracked objects
  // clang-format off: the two macros open and close one block.
  Py_TRASHCAN_BEGIN(self, free_through_trashcan<T>)
  library_dealloc<T>()(self);
  Py_TRASHCAN_END
  // clang-format on
}

/// The record behind `self`, for the method `method` of T that takes `self`
/// untyped: the method may be called through its class with any object, and an
/// instance made by __new__ alone has no fields yet, so both raise the host's
/// TypeError instead of reading storage that is not a T's.
template <class T>
T& fields_of(nb::handle self, const char* method) {
  if (!is_kind<T>(self)) throw_foreign_self(method, Traits<T>::name, self);
  if (!nb::inst_ready(self)) {
    throw nb::type_error((std::string(Traits<T>::name) + " object is not initialized").c_str());
  }
  return *nb::inst_ptr<T>(self);
}

/// The storage of an instance of T made by __new__ alone, for __setstate__ to
/// fill; an instance that has its fields is refused, so a frozen record
/// cannot be changed through __setstate__.
template <class T>
T* blank_of(nb::handle self) {
  if (!is_kind<T>(self)) throw_foreign_self("__setstate__", Traits<T>::name, self);
  if (nb::inst_ready(self)) {
    throw nb::type_error((std::string(Traits<T>::name) + " object is already initialized").c_str());
  }
  return nb::inst_ptr<T>(self);
}

/// Read-only fields of a frozen record as member descriptors, the host's own
/// fast slot access, in place of bound properties. Where each field sits in
/// the host object is measured on a probe instance, not assumed.
template <class T>
void use_member_descriptors(nb::class_<T>& cls) {
  static std::vector<PyMemberDef> defs;  // descriptors point here for good
  nb::object probe = nb::cast(T{}, nb::rv_policy::move);
  const auto* base = reinterpret_cast<const char*>(probe.ptr());
  T* rec = nb::inst_ptr<T>(probe);
  for (const auto& f : Traits<T>::fields) {
    const auto offset = reinterpret_cast<const char*>(&(rec->*(f.member))) - base;
    defs.push_back({f.name, T_OBJECT_EX, offset, READONLY, nullptr});
  }
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  for (PyMemberDef& def : defs) {
    PyObject* descr = PyDescr_NewMember(type, &def);
    if (!descr || PyObject_SetAttrString(cls.ptr(), def.name, descr) != 0) {
      Py_XDECREF(descr);
      throw nb::python_error();
    }
    Py_DECREF(descr);
  }
}

/// Turns one field value into its JSON-ready form.
using Convert = nb::object (*)(nb::handle value);
/// The fields of a record as a new dict, name to converted value, in field order.
using FieldsOf = nb::dict (*)(nb::handle record, Convert convert);

/// The records bound by this module, by host type, with their field reader:
/// what lets generic code (the JSON form) walk any record it meets.
std::unordered_map<PyTypeObject*, FieldsOf>& bound_records();

template <class T>
nb::dict dict_of_fields(const T& rec, Convert convert) {
  // The field names as interned host texts, made once: a report converts
  // every symbol, so no key is built per record.
  static const std::vector<PyObject*> keys = [] {
    std::vector<PyObject*> names;
    for (const auto& f : Traits<T>::fields) names.push_back(PyUnicode_InternFromString(f.name));
    return names;
  }();
  nb::dict out;
  size_t i = 0;
  for (const auto& f : Traits<T>::fields) {
    if (!keys[i]) throw nb::python_error();
    nb::object value = convert(rec.*(f.member));
    if (PyDict_SetItem(out.ptr(), keys[i++], value.ptr()) != 0) throw nb::python_error();
  }
  return out;
}

/// The JSON form's field reader, kept in bound_records().
template <class T>
nb::dict fields_dict(nb::handle record, Convert convert) {
  return dict_of_fields(fields_of<T>(record, "to_json_dict"), convert);
}

/// Binds record T in module m and returns the class for further methods.
template <class T>
nb::class_<T> bind_record(nb::module_& m) {
  using Tr = Traits<T>;
  nb::class_<T> cls(m, Tr::name, nb::type_slots(gc_slots<T>));
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  library_dealloc<T>() = type->tp_dealloc;
  type->tp_dealloc = &free_through_trashcan<T>;
  cls.def("__init__", [](T* self, nb::args args, nb::kwargs kwargs) {
    T rec;
    auto slots = slots_of(rec);
    init_fields(Tr::name, infos<T>(), slots, args, kwargs);
    new (self) T(std::move(rec));
  });
  nb::list match_args;
  for (const auto& f : Tr::fields) {
    if constexpr (!Tr::frozen) cls.def_rw(f.name, f.member);
    if (!f.kw_only) match_args.append(f.name);
  }
  if constexpr (Tr::frozen) use_member_descriptors(cls);
  bound_records()[type] = &fields_dict<T>;
  cls.attr("__match_args__") = nb::tuple(match_args);
  cls.def("__repr__", [](nb::handle self) {
    return repr_fields(self, infos<T>(), slots_of(fields_of<T>(self, "__repr__")));
  });
  cls.def("__eq__", [](nb::handle self, nb::handle other) -> nb::object {
    // The kind first, as the host's descriptor checks it; a blank instance still
    // answers NotImplemented to another class, as before it had fields.
    if (!is_kind<T>(self)) throw_foreign_self("__eq__", Tr::name, self);
    if (!other.type().is(self.type())) return nb::borrow(Py_NotImplemented);
    return nb::bool_(
        eq_fields(slots_of(fields_of<T>(self, "__eq__")), slots_of(fields_of<T>(other, "__eq__"))));
  });
  if constexpr (Tr::frozen) {
    cls.def("__hash__",
            [](nb::handle self) { return hash_fields(slots_of(fields_of<T>(self, "__hash__"))); });
  } else {
    cls.attr("__hash__") = nb::none();  // mutable records are unhashable
  }
  cls.def("__replace__", [](nb::handle self, nb::kwargs changes) {
    T copy;
    auto out = slots_of(copy);
    replace_fields(Tr::name, infos<T>(), slots_of(fields_of<T>(self, "__replace__")), out, changes);
    return make(std::move(copy));
  });
  // Copies and pickles of every protocol.
  cls.def("__reduce__", [](nb::handle self) {
    return reduce_fields(self, dict_of_fields(fields_of<T>(self, "__reduce__"), &same_value));
  });
  cls.def("__setstate__", [](nb::handle self, nb::handle state) {
    T* blank = blank_of<T>(self);
    T rec;
    auto slots = slots_of(rec);
    restore_fields(Tr::name, infos<T>(), slots, state);
    new (blank) T(std::move(rec));
    nb::inst_mark_ready(self);
  });
  return cls;
}

}  // namespace quelmark::records
