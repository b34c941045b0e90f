// Answers DWARF debug-information input with an empty parse result and one
// warning: debug information is not read yet, and the run goes on without it.
// The path is neither opened nor inspected, so any path gives the same answer.

#include "quelmark_native.h"

namespace nb = nanobind;
namespace qn = quelmark;

namespace {

struct Handles {
  nb::handle artifact_dwarf;  // ArtifactType.DWARF
};

Handles& handles() {
  static Handles h;
  return h;
}

void load_handles() {
  constexpr const char* models = "quelmark.parsers.models";
  Handles& h = handles();
  h.artifact_dwarf = qn::host::import_attr(models, "ArtifactType.DWARF");
  qn::reader::load_handles();
}

struct DwarfParser {};

nb::object parse(const DwarfParser&, nb::handle path, nb::handle toolchain) {
  qn::reader::RecordSink sink(path, "dwarf");
  sink.add_diagnostic({"dwarf.not_implemented",
                       qn::reader::Severity::warning,
                       "DWARF parsing is not implemented yet; continuing without DWARF symbols.",
                       {}});
  return sink.finish(handles().artifact_dwarf, toolchain, {{"status", std::string("stub")}});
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
