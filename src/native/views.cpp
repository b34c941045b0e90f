/*
 * Reads symbol and component fields for the view builders, straight from the native struct when
 * the object is a shared record and by host attribute lookup otherwise. The per-field accessors
 * and the object-name fallback all go through one template, so both kinds of object follow the
 * same rules. The owner map is built first from the components and then queried per object; its
 * keys are stripped texts, which is the form the object-name fallback returns. Host errors leave
 * as C++ exceptions.
 */
#include "views.h"

#include "host.h"
#include "records.h"
#include "text.h"

namespace quelmark::views {

namespace {

using records::SymbolEntry;

nb::handle empty_str() {
  static nb::handle empty = host::intern("");
  return empty;
}

nb::handle unknown_object() {
  static nb::handle text = host::intern("unknown_object");
  return text;
}

/// bool(value), without a call for the texts and None that most fields hold.
bool truthy(nb::handle value) {
  if (value.is_none()) return false;
  if (PyUnicode_CheckExact(value.ptr())) return PyUnicode_GET_LENGTH(value.ptr()) != 0;
  return host::is_true(value);
}

// The field is a template argument, so each accessor names it twice: as a struct member and as the
// attribute text used for other objects. The two must agree.
template <nb::object SymbolEntry::* Member>
nb::object read(nb::handle sym, const char* name) {
  if (const auto* rec = records::native<SymbolEntry>(sym)) return rec->*Member;
  return sym.attr(name);
}

}  // namespace

size_t NameIndex::find_or_add(nb::handle name, bool& added) {
  PyObject* found = PyDict_GetItemWithError(index_.ptr(), name.ptr());
  if (found) {
    added = false;
    return PyLong_AsSize_t(found);
  }
  // A null result means either a missing key or a failed hash or comparison; only the error
  // indicator tells them apart.
  if (PyErr_Occurred()) throw nb::python_error();
  // Stored before the count moves, so a throw here leaves the count unchanged and positions stay
  // without gaps.
  host::set_item(index_, name, nb::int_(count_));
  added = true;
  return count_++;
}

long long NameIndex::find(nb::handle name) const {
  PyObject* found = PyDict_GetItemWithError(index_.ptr(), name.ptr());
  if (found) return static_cast<long long>(PyLong_AsSize_t(found));
  if (PyErr_Occurred()) throw nb::python_error();
  return -1;
}

bool is_set(nb::handle value) {
  if (value.is_none()) return false;
  if (PyUnicode_CheckExact(value.ptr())) return PyUnicode_GET_LENGTH(value.ptr()) != 0;
  // Compares with "" instead of testing truth, so a value such as 0 counts as set.
  return !host::compare(value, empty_str(), Py_EQ);
}

nb::handle unassigned() {
  static nb::handle text = host::intern("Unassigned");
  return text;
}

nb::object sym_size(nb::handle sym) {
  return read<&SymbolEntry::size>(sym, "size");
}
nb::object sym_name(nb::handle sym) {
  return read<&SymbolEntry::name>(sym, "name");
}
nb::object sym_section_name(nb::handle sym) {
  return read<&SymbolEntry::section_name>(sym, "section_name");
}
nb::object sym_demangled_name(nb::handle sym) {
  return read<&SymbolEntry::demangled_name>(sym, "demangled_name");
}
nb::object sym_object_file(nb::handle sym) {
  return read<&SymbolEntry::object_file>(sym, "object_file");
}
nb::object sym_archive(nb::handle sym) {
  return read<&SymbolEntry::archive>(sym, "archive");
}
nb::object sym_source_file(nb::handle sym) {
  return read<&SymbolEntry::source_file>(sym, "source_file");
}
nb::object sym_address(nb::handle sym) {
  return read<&SymbolEntry::address>(sym, "address");
}

// Stripping comes after the choice: an object file of " " has length 1, wins over the archive, and
// yields an empty name.
nb::object object_name(nb::handle sym) {
  nb::object value = read<&SymbolEntry::object_file>(sym, "object_file");
  if (!truthy(value)) value = read<&SymbolEntry::archive>(sym, "archive");
  if (!truthy(value)) value = read<&SymbolEntry::compilation_unit>(sym, "compilation_unit");
  if (!truthy(value)) value = read<&SymbolEntry::source_file>(sym, "source_file");
  if (!truthy(value)) value = nb::borrow(unknown_object());
  return text::strip(value);
}

size_t head_count(nb::handle cap, size_t size) {
  // With a null exception argument, an integer too large for the type is clipped instead of
  // raising.
  const Py_ssize_t value = PyNumber_AsSsize_t(cap.ptr(), nullptr);
  if (value == -1 && PyErr_Occurred()) throw nb::python_error();
  const auto len = static_cast<Py_ssize_t>(size);
  // For size 5, a cap of -2 keeps 3 and a cap of -7 keeps 0.
  if (value < 0) return static_cast<size_t>(value + len > 0 ? value + len : 0);
  return static_cast<size_t>(value < len ? value : len);
}

nb::object stripped_or_empty(nb::handle value) {
  if (!truthy(value)) return nb::borrow(empty_str());
  return text::strip(value);
}

nb::dict object_owners(nb::handle components) {
  nb::dict owners;
  for (nb::handle component : components) {
    const auto* rec = records::native<records::ComponentGroup>(component);
    nb::object name = text::strip(rec ? rec->name : component.attr("name"));
    if (!host::is_true(name)) name = nb::borrow(unassigned());
    nb::object objects = rec ? rec->objects : component.attr("objects");
    for (nb::handle entry : objects) {
      nb::object object = text::strip(host::to_str(entry));
      if (!host::is_true(object)) continue;
      // Keeps an existing entry, so the earliest component listing an object owns it; null signals
      // only an error.
      if (PyDict_SetDefault(owners.ptr(), object.ptr(), name.ptr()) == nullptr) {
        throw nb::python_error();
      }
    }
  }
  return owners;
}

nb::object owner_of(nb::handle owners, nb::handle object) {
  PyObject* found = PyDict_GetItemWithError(owners.ptr(), object.ptr());
  if (found) return nb::borrow(found);
  if (PyErr_Occurred()) throw nb::python_error();
  return nb::borrow(unassigned());
}

}  // namespace quelmark::views
