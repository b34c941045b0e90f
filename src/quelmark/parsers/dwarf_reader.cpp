// Answers DWARF debug-information input with an empty parse result and one
// warning: debug information is not read yet, and the run goes on without it.
// The path is neither opened nor inspected, so any path gives the same answer.

#include "quelmark_native.h"

namespace nb = nanobind;
namespace qn = quelmark;

namespace {

// ArtifactType.DWARF, looked up once when the module loads.
qn::reader::ReaderHandles handles;

struct DwarfParser {};

nb::object parse(const DwarfParser&, nb::handle path, nb::handle toolchain) {
  qn::reader::RecordSink sink(path, "dwarf");
  sink.add_diagnostic({"dwarf.not_implemented",
                       qn::reader::Severity::warning,
                       "DWARF parsing is not implemented yet; continuing without DWARF symbols.",
                       {}});
  return sink.finish(handles.artifact_type, toolchain, {{"status", std::string("stub")}});
}

}  // namespace

NB_MODULE(dwarf_reader, m) {
  m.doc() = "DWARF placeholder reader: an empty result with one warning.";
  handles = qn::reader::load_reader_handles("DWARF");
  qn::reader::bind_parser(m, "DwarfParser", &parse, handles.artifact_type);
}
