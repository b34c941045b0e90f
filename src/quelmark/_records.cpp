// The shared records, bound once for every module of the package; the host
// modules re-export each at its public path.

#include "quelmark_native.h"

namespace nb = nanobind;
using namespace quelmark::records;

namespace {

/// The distinct values in code-point order, case and content kept.
nb::object attribute_set_from(nb::handle cls, nb::handle items) {
  nb::list values = nb::steal<nb::list>(PySequence_List(nb::set(items).ptr()));
  if (PyList_Sort(values.ptr()) != 0) throw nb::python_error();
  return cls(nb::arg("values") = nb::tuple(values));
}

}  // namespace

NB_MODULE(_records, m) {
  m.doc() = "The shared records of quelmark, bound once for every module.";

  bind_record<ParseDiagnostic>(m);
  bind_record<MemoryRegionRecord>(m).def("contains", &contains, nb::arg("address"));
  bind_record<SectionRecord>(m);
  bind_record<SymbolRecord>(m);
  bind_record<ArtifactParseResult>(m);
  bind_record<ParsedArtifactSet>(m);

  bind_record<NormalizedBuildModel>(m).def_prop_rw(
      "stack_heap_rule_hints",
      [](NormalizedBuildModel& model) { return model.stack_heap_hints; },
      [](NormalizedBuildModel& model, nb::object hints) { model.stack_heap_hints = hints; });

  bind_record<AttributeSet>(m).def_static("from_iterable", [](nb::handle items) {
    return attribute_set_from(nb::type<AttributeSet>(), items);
  }, nb::arg("iterable"));

  bind_record<MemoryRegion>(m);
  bind_record<SectionPlacement>(m);
  bind_record<SymbolEntry>(m);
  bind_record<ComponentGroup>(m);
  bind_record<Issue>(m);
  bind_record<ReportMetadata>(m);
  bind_record<ReportSummary>(m);
  bind_record<AnalysisReport>(m);
  bind_record<BuildArtifactSet>(m);

  bind_record<RuleContext>(m);
  bind_record<RuleEvaluation>(m);
}
