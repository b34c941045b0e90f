// Issue suppressions: the user's suppression keys as a set, the reason one
// issue is suppressed, and the split of a list of issues into the active ones
// and the suppressed ones with their reasons.
//
// Ids match as host values do (set membership, str.startswith on code points),
// categories as enum members do; nothing is trimmed or case-folded. Issues are
// read natively when they are the shared records and by attribute otherwise,
// and a set that is not exactly ours answers through its own match_reason, so
// stand-ins work. Invariant: every issue lands in exactly one list, both in
// input order; nothing is raised of the module's own, host errors pass through.
// Favours simplicity: sets are tiny and issues few, so each issue simply walks
// the prefixes in order.

#include "quelmark_native.h"

namespace quelmark::rules {

/// An issue the user silenced, with why.
struct SuppressedIssue {
  nb::object issue, reason;
};

/// The issues that stay and the ones silenced, both in input order.
struct SuppressionResult {
  nb::object active_issues, suppressed_issues;
};

/// What the user silences: exact ids, id prefixes in configured order, categories.
struct SuppressionSet {
  nb::object issue_ids, issue_prefixes, categories;
};

}  // namespace quelmark::rules

namespace quelmark::records {

template <>
struct Traits<rules::SuppressedIssue> {
  using T = rules::SuppressedIssue;
  static constexpr const char* name = "SuppressedIssue";
  static constexpr bool frozen = true;
  static constexpr Field<T> fields[] = {
      {"issue", &T::issue},
      {"reason", &T::reason},
  };
};

template <>
struct Traits<rules::SuppressionResult> {
  using T = rules::SuppressionResult;
  static constexpr const char* name = "SuppressionResult";
  static constexpr bool frozen = false;
  static constexpr Field<T> fields[] = {
      {"active_issues", &T::active_issues, Init::empty_list},
      {"suppressed_issues", &T::suppressed_issues, Init::empty_list},
  };
};

template <>
struct Traits<rules::SuppressionSet> {
  using T = rules::SuppressionSet;
  static constexpr const char* name = "SuppressionSet";
  static constexpr bool frozen = true;
  static constexpr Field<T> fields[] = {
      {"issue_ids", &T::issue_ids, Init::empty_frozenset},
      {"issue_prefixes", &T::issue_prefixes, Init::empty_tuple},
      {"categories", &T::categories, Init::empty_frozenset},
  };
};

}  // namespace quelmark::records

namespace {

using qn::host::is_in;
using qn::host::steal_checked;
using qn::rules::SuppressedIssue;
using qn::rules::SuppressionResult;
using qn::rules::SuppressionSet;

/// This module's attributes that hold the names it binds from others.
qn::host::BoundNames& bound_names() {
  static qn::host::BoundNames names;
  return names;
}

/// id.startswith(prefix): on code points for a text id and a text prefix,
/// through the id's own method for anything else.
bool starts_with(nb::handle id, nb::handle prefix) {
  if (PyUnicode_CheckExact(id.ptr()) && PyUnicode_Check(prefix.ptr())) {
    const Py_ssize_t hit = PyUnicode_Tailmatch(id.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (hit < 0) throw nb::python_error();
    return hit == 1;
  }
  return qn::host::is_true(id.attr("startswith")(prefix));
}

/// `tag + text`, the host's own concatenation.
nb::object tagged(const char* tag, nb::handle text) {
  return steal_checked(PyNumber_Add(nb::str(tag).ptr(), text.ptr()));
}

/// Why `issue` is suppressed, or None: the first of id, prefix, category that
/// matches. The category is read only when neither id nor prefix matched.
nb::object match_reason(const SuppressionSet& set, nb::handle issue) {
  const auto* native = rec::native<rec::Issue>(issue);
  nb::object id = rec::field(issue, native, &rec::Issue::id, "id");
  if (is_in(set.issue_ids, id)) return tagged("issue_id:", id);
  for (nb::handle prefix : set.issue_prefixes) {
    if (starts_with(id, prefix)) return tagged("issue_prefix:", prefix);
  }
  nb::object category = rec::field(issue, native, &rec::Issue::category, "category");
  if (is_in(set.categories, category)) return tagged("category:", category.attr("value"));
  return nb::none();
}

/// The categories named by `values`, as a frozenset of IssueCategory members.
/// A value equal to no member's value text is skipped without a word.
nb::object configured_categories(nb::handle values) {
  nb::object category_type = bound_names()("IssueCategory");
  nb::list known;  // every member's value, taken afresh from the enumeration
  for (nb::handle member : category_type) known.append(member.attr("value"));
  nb::set chosen;
  for (nb::handle value : values) {
    if (is_in(known, value)) chosen.add(category_type(value));
  }
  return steal_checked(PyFrozenSet_New(chosen.ptr()));
}

/// SuppressionSet.from_config, bound as a class method: `cls` is the class it
/// is called on, so a subclass gets an instance of itself.
nb::object from_config(nb::handle cls, nb::handle config) {
  nb::object policies = config.attr("policies");
  nb::object categories = configured_categories(policies.attr("suppress_categories"));
  nb::object ids = steal_checked(PyFrozenSet_New(policies.attr("suppress_issue_ids").ptr()));
  nb::object prefixes =
      steal_checked(PySequence_Tuple(policies.attr("suppress_issue_prefixes").ptr()));
  return cls(nb::arg("issue_ids") = ids, nb::arg("issue_prefixes") = prefixes,
             nb::arg("categories") = categories);
}

/// The native set behind `obj` when its match_reason is this module's: exact
/// instances only, since a subclass may answer differently.
const SuppressionSet* own_set(nb::handle obj) {
  if (Py_TYPE(obj.ptr()) != rec::bound_type<SuppressionSet>()) return nullptr;
  return rec::native<SuppressionSet>(obj);
}

nb::object apply_suppressions(nb::handle issues, nb::handle suppressions) {
  const SuppressionSet* own = own_set(suppressions);
  nb::list active, suppressed;
  for (nb::handle issue : issues) {
    nb::object reason = own ? match_reason(*own, issue) : suppressions.attr("match_reason")(issue);
    if (reason.is_none()) {
      active.append(issue);
      continue;
    }
    suppressed.append(rec::make(SuppressedIssue{nb::borrow(issue), std::move(reason)}));
  }
  return rec::make(SuppressionResult{std::move(active), std::move(suppressed)});
}

/// Installs from_config on `cls` as a class method.
void def_from_config(nb::handle cls) {
  nb::object fn = nb::cpp_function(&from_config, nb::scope(cls), nb::name("from_config"),
                                   nb::arg("cls"), nb::arg("config"));
  nb::setattr(cls, "from_config", steal_checked(PyClassMethod_New(fn.ptr())));
}

}  // namespace

NB_MODULE(suppression_filter, m) {
  m.doc() = "Issue suppressions: by exact id, by id prefix and by category.";
  bound_names() = qn::host::BoundNames(m);
  qn::host::bind_names(m, "quelmark.domain", {"IssueCategory"});

  rec::bind_record<SuppressedIssue>(m);
  rec::bind_record<SuppressionResult>(m);
  auto set_cls = rec::bind_record<SuppressionSet>(m);
  set_cls.def("match_reason", &match_reason, nb::arg("issue"));
  def_from_config(set_cls);
  m.def("apply_suppressions", &apply_suppressions, nb::arg("issues"), nb::arg("suppressions"));
  m.attr("__all__") = nb::make_tuple("SuppressedIssue", "SuppressionResult", "SuppressionSet",
                                     "apply_suppressions");
}
