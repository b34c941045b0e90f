// Answers DWARF debug-information input with an empty parse result and one
// warning: debug information is not read yet, and the run goes on without it.
// The path is neither opened nor inspected, so any path gives the same answer.

#include "quelmark_native.h"

namespace nb = nanobind;
namespace qn = quelmark;

namespace {

struct Handles {
  nb::handle artifact_dwarf;  // ArtifactType.DWARF
  nb::handle warning;         // DiagnosticSeverity.WARNING
};

Handles& handles() {
  static Handles h;
  return h;
}

void load_handles() {
  constexpr const char* models = "quelmark.parsers.models";
  Handles& h = handles();
  h.artifact_dwarf = qn::host::import_attr(models, "ArtifactType.DWARF");
  h.warning = qn::host::import_attr(models, "DiagnosticSeverity.WARNING");
}

struct DwarfParser {};

nb::object parse(const DwarfParser&, nb::handle path, nb::handle toolchain) {
  const Handles& h = handles();
  nb::list diagnostics;
  diagnostics.append(qn::records::make(qn::records::ParseDiagnostic{
      nb::str("dwarf.not_implemented"), nb::borrow(h.warning),
      nb::str("DWARF parsing is not implemented yet; continuing without DWARF symbols."),
      nb::borrow(path), nb::none()}));
  nb::dict raw_tree;
  raw_tree["status"] = "stub";
  return qn::records::make(qn::records::ArtifactParseResult{
      nb::borrow(h.artifact_dwarf), nb::borrow(path), nb::borrow(toolchain), nb::list(), nb::list(),
      nb::list(), diagnostics, raw_tree});
}

}  // namespace

NB_MODULE(dwarf_reader, m) {
  m.doc() = "DWARF placeholder reader: an empty result with one warning.";
  load_handles();
  nb::class_<DwarfParser>(m, "DwarfParser")
      .def(nb::init<>())
      .def("parse", &parse, nb::arg("path"), nb::kw_only(), nb::arg("toolchain"));
  m.attr("DwarfParser").attr("artifact_type") = handles().artifact_dwarf;
}
