// Reads an ELF image's identification and guesses its section names by
// scanning every byte of the file for well-known names.
//
//   7f 45 4c 46 01 01 01 00 ...   magic, class (1: 32-bit), data (1: little)
//   ... 00 2e 74 65 78 74 00 2e 72 65 6c 2e 74 65 78 74 00 ...   ".text", ".rel.text"
//
// Only the magic, the class byte and the data-encoding byte are read; no
// header table, string table or symbol table. A file without the magic is the
// one refusal (ParserError); every other byte sequence yields a result.
// Favours speed: the scan jumps from one "." to the next over the whole file,
// exactly as the module's host pattern finds its matches.

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quelmark_native.h"

namespace nb = nanobind;
namespace qn = quelmark;

namespace {

constexpr const char* printable_section_name =
    R"(\.(?:text|data|bss|rodata|init_array|fini_array|vectors)[\w.$]*)";

// The words a guessed name starts with, right after its ".".
constexpr std::string_view section_words[] = {"text",       "data",       "bss",    "rodata",
                                              "init_array", "fini_array", "vectors"};

constexpr std::string_view elf_magic =
    "\x7f"
    "ELF";
constexpr size_t ident_size = 16;  // the identification bytes at the start of every ELF file

struct Handles {
  nb::handle artifact_elf;     // ArtifactType.ELF
  nb::handle warning;          // DiagnosticSeverity.WARNING
  nb::handle error;            // DiagnosticSeverity.ERROR
  qn::host::BoundNames bound;  // ParserError, read per call
};

Handles& handles() {
  static Handles h;
  return h;
}

void load_handles(nb::module_& m) {
  constexpr const char* models = "quelmark.parsers.models";
  Handles& h = handles();
  h.artifact_elf = qn::host::import_attr(models, "ArtifactType.ELF");
  h.warning = qn::host::import_attr(models, "DiagnosticSeverity.WARNING");
  h.error = qn::host::import_attr(models, "DiagnosticSeverity.ERROR");
  h.bound = qn::host::BoundNames(m);
}

// ---- the byte scan ----

/// A byte of "[\w.$]" in a bytes pattern: ASCII letters, digits, "_", "." and "$".
bool is_name_byte(unsigned char b) {
  return qn::unicode::is_ascii_letter(b) || qn::unicode::is_ascii_digit(b) || b == '_' ||
         b == '.' || b == '$';
}

bool starts_section_word(std::string_view data, size_t pos) {
  const std::string_view rest = data.substr(pos);
  return std::any_of(std::begin(section_words), std::end(section_words),
                     [rest](std::string_view word) { return rest.starts_with(word); });
}

/// Every non-overlapping guessed name, left to right, as views into `data`.
/// Each word is made of name bytes, so a match runs from its "." to the end of
/// the name bytes that follow it, whichever word it starts with.
template <class Sink>
void scan_section_names(std::string_view data, Sink&& sink) {
  size_t pos = 0;
  while (pos < data.size()) {
    const void* dot = std::memchr(data.data() + pos, '.', data.size() - pos);
    if (!dot) return;
    pos = static_cast<size_t>(static_cast<const char*>(dot) - data.data());
    if (!starts_section_word(data, pos + 1)) {
      ++pos;
      continue;
    }
    size_t end = pos + 1;
    while (end < data.size() && is_name_byte(static_cast<unsigned char>(data[end]))) ++end;
    sink(data.substr(pos, end - pos));
    pos = end;
  }
}

/// The distinct guessed names in ascending byte order (they are ASCII, so this
/// is the order of their character codes).
std::vector<std::string_view> guess_section_names(std::string_view data) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> names;
  scan_section_names(data, [&](std::string_view name) {
    if (seen.insert(name).second) names.push_back(name);
  });
  std::sort(names.begin(), names.end());
  return names;
}

const char* class_text(unsigned char b) {
  return b == 1 ? "ELF32" : b == 2 ? "ELF64" : "unknown";
}

const char* endianness_text(unsigned char b) {
  return b == 1 ? "little" : b == 2 ? "big" : "unknown";
}

// ---- host edge ----

nb::object make_diagnostic(const char* code, nb::handle severity, const std::string& message,
                           nb::handle path) {
  return qn::records::make(qn::records::ParseDiagnostic{nb::str(code), nb::borrow(severity),
                                                        qn::text::make_str(message),
                                                        nb::borrow(path), nb::none()});
}

[[noreturn]] void raise_invalid_magic(nb::handle path) {
  const std::string path_text = nb::cast<std::string>(nb::str(path));
  nb::object diagnostic = make_diagnostic("elf.invalid_magic", handles().error,
                                          "Invalid ELF header in " + path_text + ".", path);
  nb::object error_type = handles().bound("ParserError");
  PyErr_SetObject(error_type.ptr(), error_type(diagnostic).ptr());
  throw nb::python_error();
}

struct ELFParser {};

nb::object parse(const ELFParser&, nb::handle path, nb::handle toolchain) {
  nb::object raw = path.attr("read_bytes")();
  if (!PyBytes_Check(raw.ptr())) throw nb::type_error("read_bytes() did not return bytes");
  const std::string_view data = qn::text::bytes_view(nb::borrow<nb::bytes>(raw));
  if (!data.starts_with(elf_magic)) raise_invalid_magic(path);

  nb::list diagnostics;
  if (data.size() < ident_size) {
    const std::string path_text = nb::cast<std::string>(nb::str(path));
    diagnostics.append(make_diagnostic("elf.truncated_header", handles().warning,
                                       "ELF file " + path_text + " has a truncated header (" +
                                           std::to_string(data.size()) +
                                           " bytes). Continuing with partial metadata.",
                                       path));
  }
  nb::dict header;
  header["class"] = data.size() > 4 ? class_text(static_cast<unsigned char>(data[4])) : "unknown";
  header["endianness"] =
      data.size() > 5 ? endianness_text(static_cast<unsigned char>(data[5])) : "unknown";
  header["size_bytes"] = nb::int_(data.size());

  nb::list guessed, sections;
  for (std::string_view name : guess_section_names(data)) {
    nb::str name_obj(name.data(), name.size());
    guessed.append(name_obj);
    sections.append(qn::records::make(qn::records::SectionRecord{
        name_obj, nb::int_(0), nb::int_(0), nb::int_(0), nb::none(), nb::none(), nb::none()}));
  }
  nb::dict raw_tree;
  raw_tree["header"] = header;
  raw_tree["guessed_sections"] = guessed;
  return qn::records::make(qn::records::ArtifactParseResult{
      nb::borrow(handles().artifact_elf), nb::borrow(path), nb::borrow(toolchain), nb::list(),
      sections, nb::list(), diagnostics, raw_tree});
}

}  // namespace

NB_MODULE(elf_reader, m) {
  m.doc() = "ELF header reader: identification bytes and section names guessed from the bytes.";
  load_handles(m);
  qn::host::bind_names(m, "quelmark.parsers.errors", {"ParserError"});
  m.attr("_PRINTABLE_SECTION_NAME") = nb::module_::import_("re").attr("compile")(
      nb::bytes(printable_section_name, std::strlen(printable_section_name)));
  nb::class_<ELFParser>(m, "ELFParser")
      .def(nb::init<>())
      .def("parse", &parse, nb::arg("path"), nb::kw_only(), nb::arg("toolchain"));
  m.attr("ELFParser").attr("artifact_type") = handles().artifact_elf;
}
