// The stack and heap presence rule: warns when the build model's stack/heap
// hints name neither a stack section nor a stack marker symbol, and likewise
// for the heap.
//
// Only whether each hint sequence is empty matters; a hint holding one empty
// text counts as present, and the "notes" entry is never read. The stack
// check comes first. Invariant: at most the two fixed ids, each at most once;
// nothing is raised of the module's own, host errors pass through.

#include "quelmark_native.h"

namespace {

constexpr const char* rule_id = "missing_stack_heap_definition";
constexpr const char* rule_description = "Checks stack/heap hint presence from normalized model.";

/// One of the two findings: the hint entries that satisfy it and its texts.
struct Kind {
  const char* sections_key;
  const char* symbols_key;
  const char* id;
  const char* title;
  const char* description;
  const char* hint;
};

constexpr Kind stack_kind{"stack_sections",
                          "stack_symbols",
                          "missing_stack_definition",
                          "Missing explicit stack definition",
                          "No stack section or stack marker symbol was detected.",
                          "Define stack section/symbol explicitly in linker script for clearer "
                          "analysis."};
constexpr Kind heap_kind{"heap_sections",
                         "heap_symbols",
                         "missing_heap_definition",
                         "Missing explicit heap definition",
                         "No heap section or heap marker symbol was detected.",
                         "Define heap section/symbol explicitly or disable dynamic allocation."};

struct Handles : qn::rules::RuleHandles {};

constexpr auto& handles = qn::host::module_handles<Handles>;

/// Whether tuple(hints.get(key, ())) is empty.
bool is_hint_empty(nb::handle hints, const char* key) {
  nb::object value = hints.attr("get")(key, nb::tuple());
  nb::object items = qn::host::steal_checked(PySequence_Tuple(value.ptr()));
  return PyTuple_GET_SIZE(items.ptr()) == 0;
}

void check_kind(const Kind& kind, nb::handle hints, nb::handle reported, nb::list& issues) {
  const bool no_sections = is_hint_empty(hints, kind.sections_key);
  const bool no_symbols = is_hint_empty(hints, kind.symbols_key);
  if (!no_sections || !no_symbols) return;
  nb::str id(kind.id);
  if (qn::host::is_in(reported, id)) return;
  const Handles& h = handles();
  issues.append(
      rec::make(rec::Issue{id, nb::borrow(h.warning), nb::borrow(h.policy), nb::str(kind.title),
                           nb::str(kind.description), nb::tuple(), nb::str(kind.hint)}));
}

// ---- host edge ----

struct MissingStackHeapDefinitionRule {};

nb::object evaluate(const MissingStackHeapDefinitionRule&, nb::handle context) {
  using rec::NormalizedBuildModel;
  nb::object model = qn::rules::context_model(context);
  nb::object hints = rec::field(model, rec::native<NormalizedBuildModel>(model),
                                &NormalizedBuildModel::stack_heap_hints, "stack_heap_hints");
  nb::set reported = qn::rules::reported_ids(qn::rules::context_report(context));
  nb::list issues;
  check_kind(stack_kind, hints, reported, issues);
  check_kind(heap_kind, hints, reported, issues);
  return qn::rules::make_evaluation(handles().bound, rule_id, issues);
}

}  // namespace

NB_MODULE(stack_heap_rule, m) {
  m.doc() = "The stack and heap presence rule.";
  qn::rules::load_rule_handles<Handles>(m);
  qn::rules::bind_rule<MissingStackHeapDefinitionRule>(m, "MissingStackHeapDefinitionRule", rule_id,
                                                       rule_description, &evaluate);
  m.attr("__all__") = nb::make_tuple("MissingStackHeapDefinitionRule");
}
