// Classifies a placed section for the memory view from names alone: its kind
// (stack, heap, protected, reserved or an ordinary section) and its role
// (vectors, stack, heap, bss, rodata, data, text or none).
//
// The token collections are read once, when the module loads, and kept as
// tuples in their order; a token matches when it occurs inside the lower-cased
// name. Lower-casing, stripping and substring tests are the host's own (full
// Unicode). Invariant: nothing is raised of the module's own; host errors (a
// name without `lower`, a hint collection without membership) pass through.
// Favours simplicity: one call per section, a handful of tokens each.

#include "quelmark_native.h"

namespace nb = nanobind;
namespace qn = quelmark;

namespace {

using namespace qn::host;  // the host operations every builder of the view uses

/// The token collections and the answer texts, kept for the life of the process.
struct Tokens {
  nb::handle stack, heap, protected_, reserved;                            // kinds
  nb::handle vector, role_stack, role_heap, bss, rodata, data, role_text;  // roles
};

Tokens& tokens() {
  static Tokens t;
  return t;
}

/// tuple(<_limits attribute>): the collection's order, read once.
nb::handle load_tokens(const char* name) {
  nb::object collection = nb::module_::import_(qn::views::limits_module).attr(name);
  return steal_checked(PySequence_Tuple(collection.ptr())).release();
}

void load_tokens() {
  Tokens& t = tokens();
  t.stack = load_tokens("_STACK_TOKENS");
  t.heap = load_tokens("_HEAP_TOKENS");
  t.protected_ = load_tokens("_PROTECTED_TOKENS");
  t.reserved = load_tokens("_RESERVED_TOKENS");
  t.vector = load_tokens("_ROLE_VECTOR_TOKENS");
  t.role_stack = load_tokens("_ROLE_STACK_TOKENS");
  t.role_heap = load_tokens("_ROLE_HEAP_TOKENS");
  t.bss = load_tokens("_ROLE_BSS_TOKENS");
  t.rodata = load_tokens("_ROLE_RODATA_TOKENS");
  t.data = load_tokens("_ROLE_DATA_TOKENS");
  t.role_text = load_tokens("_ROLE_TEXT_TOKENS");
}

/// True when some token occurs inside `value`, tried in the collection's order.
bool contains_token(nb::handle value, nb::handle collection) {
  if (PyTuple_CheckExact(collection.ptr())) {
    const Py_ssize_t count = PyTuple_GET_SIZE(collection.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (is_in(value, PyTuple_GET_ITEM(collection.ptr(), i))) return true;
    }
    return false;
  }
  for (nb::handle token : collection) {
    if (is_in(value, token)) return true;
  }
  return false;
}

/// `value == text` as the host compares.
bool equals(nb::handle value, const char* text) {
  if (PyUnicode_CheckExact(value.ptr())) {
    return PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
  }
  return compare(value, nb::str(text), Py_EQ);
}

/// `("" if name is None else name).strip().lower()`.
nb::object role_text(nb::handle name) {
  if (name.is_none()) return nb::str("");
  return qn::text::lower(qn::text::strip(name));
}

nb::str section_kind(nb::handle section_name, nb::handle region_name,
                     nb::handle stack_hint_sections, nb::handle heap_hint_sections) {
  const Tokens& t = tokens();
  const nb::object s = qn::text::lower(section_name);
  const nb::object r = qn::text::lower(region_name);
  if (is_in(stack_hint_sections, section_name) || contains_token(s, t.stack)) {
    return nb::str("stack");
  }
  if (is_in(heap_hint_sections, section_name) || contains_token(s, t.heap)) {
    return nb::str("heap");
  }
  if (contains_token(s, t.protected_) || contains_token(r, t.protected_)) {
    return nb::str("protected");
  }
  if (contains_token(s, t.reserved) || contains_token(r, t.reserved)) return nb::str("reserved");
  return nb::str("section");
}

/// The role from the section name's rules alone, or nullptr when none holds.
const char* section_name_role(nb::handle s) {
  const Tokens& t = tokens();
  if (contains_token(s, t.vector)) return "vectors";
  if (contains_token(s, t.role_stack) || equals(s, "cstack") || equals(s, "stack_mem")) {
    return "stack";
  }
  if (equals(s, "heap") || equals(s, "heap_mem") || contains_token(s, t.role_heap)) return "heap";
  if (equals(s, "bss") || equals(s, "common") || contains_token(s, t.bss)) return "bss";
  if (contains_token(s, t.rodata)) return "rodata";
  if (contains_token(s, t.data)) return "data";
  if (contains_token(s, t.role_text)) return "text";
  return nullptr;
}

nb::object section_role(nb::handle section_name, nb::handle region_name) {
  const Tokens& t = tokens();
  const nb::object s = role_text(section_name);
  const nb::object r = role_text(region_name);
  if (!is_true(s) && !is_true(r)) return nb::none();
  if (const char* role = section_name_role(s)) return nb::str(role);
  if (contains_token(r, t.role_stack)) return nb::str("stack");
  if (contains_token(r, t.role_heap)) return nb::str("heap");
  return nb::none();
}

bool contains_token_edge(nb::handle value, nb::handle collection) {
  return contains_token(value, collection);
}

}  // namespace

NB_MODULE(section_traits, m) {
  m.doc() = "Section kinds and roles of the memory view, from section and region names.";
  load_tokens();

  m.def("_section_kind", &section_kind, nb::arg("section_name").none(),
        nb::arg("region_name").none(), nb::kw_only(), nb::arg("stack_hint_sections").none(),
        nb::arg("heap_hint_sections").none());
  m.def("_section_role", &section_role, nb::arg("section_name").none(),
        nb::arg("region_name").none());
  m.def("_contains_token", &contains_token_edge, nb::arg("value").none(), nb::arg("tokens").none());
}
