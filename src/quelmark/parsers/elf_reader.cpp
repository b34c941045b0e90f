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
  h.error = qn::host::import_attr(models, "DiagnosticSeverity.ERROR");
  h.bound = qn::host::BoundNames(m);
  qn::reader::load_handles();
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

/// The path's text as UTF-8; undecodable file-name bytes (lone surrogates in
/// the host's text) become U+FFFD once the message is made.
std::string path_text(nb::handle path) {
  nb::object text = nb::str(path);
  nb::object utf8 =
      qn::host::steal_checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
  return std::string(qn::text::bytes_view(nb::borrow<nb::bytes>(utf8)));
}

/// The refusal of a file without the ELF magic: ParserError with its one diagnostic.
[[noreturn]] void raise_invalid_magic(nb::handle path) {
  nb::object diagnostic = qn::records::make(
      qn::records::ParseDiagnostic{nb::str("elf.invalid_magic"), nb::borrow(handles().error),
                                   nb::str("Invalid ELF header in ") + nb::str(path) + nb::str("."),
                                   nb::borrow(path), nb::none()});
  nb::object error_type = handles().bound("ParserError");
  PyErr_SetObject(error_type.ptr(), error_type(diagnostic).ptr());
  throw nb::python_error();
}

qn::reader::RawTree make_raw_tree(std::string_view data, std::vector<std::string> guessed) {
  using qn::reader::RawTree;
  const char* elf_class =
      data.size() > 4 ? class_text(static_cast<unsigned char>(data[4])) : "unknown";
  const char* endianness =
      data.size() > 5 ? endianness_text(static_cast<unsigned char>(data[5])) : "unknown";
  RawTree header{{"class", std::string(elf_class)},
                 {"endianness", std::string(endianness)},
                 {"size_bytes", qn::reader::count(data.size())}};
  return RawTree{{"header", std::move(header)}, {"guessed_sections", std::move(guessed)}};
}

struct ELFParser {};

nb::object parse(const ELFParser&, nb::handle path, nb::handle toolchain) {
  nb::object raw = path.attr("read_bytes")();
  if (!PyBytes_Check(raw.ptr())) throw nb::type_error("read_bytes() did not return bytes");
  const std::string_view data = qn::text::bytes_view(nb::borrow<nb::bytes>(raw));
  if (!data.starts_with(elf_magic)) raise_invalid_magic(path);

  qn::reader::RecordSink sink(path, "elf");
  if (data.size() < ident_size) {
    sink.add_diagnostic({"elf.truncated_header",
                         qn::reader::Severity::warning,
                         "ELF file " + path_text(path) + " has a truncated header (" +
                             std::to_string(data.size()) +
                             " bytes). Continuing with partial metadata.",
                         {}});
  }
  std::vector<std::string> guessed;
  const qn::reader::Number zero;
  for (std::string_view name : guess_section_names(data)) {
    guessed.emplace_back(name);
    sink.add_section({guessed.back(), zero, zero, zero, {}, {}, {}});
  }
  return sink.finish(handles().artifact_elf, toolchain, make_raw_tree(data, std::move(guessed)));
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
