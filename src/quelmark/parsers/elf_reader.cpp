// Reads an ELF image's identification and guesses its section names by
// scanning every byte of the file for well-known names.
//
//   7f 45 4c 46 01 01 01 00 ...   magic, class (1: 32-bit), data (1: little)
//   ... 00 2e 74 65 78 74 00 2e 72 65 6c 2e 74 65 78 74 00 ...   ".text", ".rel.text"
//
// Only the magic, the class byte and the data-encoding byte are read; no
// header table, string table or symbol table. A file without the magic is the
// one refusal (ParserError); every other byte sequence yields a result.
// Favours speed: the file is read a piece at a time into one buffer and the
// scan jumps from one "." to the next, finding exactly the matches the
// module's host pattern finds in the whole file.

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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
  qn::reader::ReaderHandles reader;  // ArtifactType.ELF
  nb::handle error;                  // DiagnosticSeverity.ERROR
  qn::host::BoundNames bound;        // ParserError, read per call
};
constexpr auto& handles = qn::host::module_handles<Handles>;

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

// The longest word after the "." ("init_array", "fini_array").
constexpr size_t longest_word = 10;

/// Calls sink(name) for every non-overlapping guessed name in `data`, left to
/// right. Each word is made of name bytes, so a match runs from its "." to the
/// end of the name bytes after it, whichever word it starts with. Unless
/// `final`, more bytes follow: a "." too near the end to tell, or a name that
/// runs to the end, is left for the next piece. Returns where scanning stopped.
template <class Sink>
size_t scan_section_names(std::string_view data, bool final, Sink&& sink) {
  size_t pos = 0;
  while (pos < data.size()) {
    const void* dot = std::memchr(data.data() + pos, '.', data.size() - pos);
    if (!dot) return data.size();
    pos = static_cast<size_t>(static_cast<const char*>(dot) - data.data());
    if (!final && data.size() - pos <= longest_word) return pos;
    if (!starts_section_word(data, pos + 1)) {
      ++pos;
      continue;
    }
    size_t end = pos + 1;
    while (end < data.size() && is_name_byte(static_cast<unsigned char>(data[end]))) ++end;
    if (!final && end == data.size()) return pos;
    sink(data.substr(pos, end - pos));
    pos = end;
  }
  return pos;
}

/// What the reader takes from an image: its first bytes, its length and the
/// distinct guessed names.
struct ImageScan {
  std::string ident;            // up to the first 16 bytes
  uint64_t size = 0;            // bytes in the file
  std::set<std::string> names;  // in ascending byte order: ASCII, so code-point order
};

/// Reads the file a piece at a time, keeping only what a name may still need.
/// Returns none, having read no further, when the file lacks the ELF magic.
std::optional<ImageScan> scan_image(nb::handle path) {
  qn::text::FileReader file(path);
  ImageScan scan;
  size_t kept = 0;
  while (true) {
    const size_t held = file.fill(kept);
    const bool final = held == kept;
    scan.size += held - kept;
    const std::string_view data = file.held(held);
    if (scan.ident.size() < ident_size) {
      // The piece starts at the file's start until the identification is whole.
      scan.ident.assign(data.substr(0, ident_size));
      if (scan.ident.size() < ident_size && !final) {
        kept = held;
        continue;
      }
      if (!scan.ident.starts_with(elf_magic)) return std::nullopt;
    }
    const size_t stop = scan_section_names(
        data, final, [&scan](std::string_view name) { scan.names.emplace(name); });
    if (final) break;
    kept = held - stop;
    file.shift(stop, kept);
  }
  file.close();
  return scan;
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

qn::reader::RawTree make_raw_tree(const ImageScan& scan, std::vector<std::string> guessed) {
  using qn::reader::RawTree;
  const std::string_view ident = scan.ident;
  const char* elf_class =
      ident.size() > 4 ? class_text(static_cast<unsigned char>(ident[4])) : "unknown";
  const char* endianness =
      ident.size() > 5 ? endianness_text(static_cast<unsigned char>(ident[5])) : "unknown";
  RawTree header{{"class", std::string(elf_class)},
                 {"endianness", std::string(endianness)},
                 {"size_bytes", qn::reader::Number{scan.size, {}, false}}};
  return RawTree{{"header", std::move(header)}, {"guessed_sections", std::move(guessed)}};
}

struct ELFParser {};

nb::object parse(const ELFParser&, nb::handle path, nb::handle toolchain) {
  const std::optional<ImageScan> scan = scan_image(path);
  if (!scan) raise_invalid_magic(path);

  qn::reader::RecordSink sink(path, "elf");
  if (scan->size < ident_size) {
    sink.add_diagnostic({"elf.truncated_header",
                         qn::reader::Severity::warning,
                         "ELF file " + path_text(path) + " has a truncated header (" +
                             std::to_string(scan->size) +
                             " bytes). Continuing with partial metadata.",
                         {}});
  }
  std::vector<std::string> guessed(scan->names.begin(), scan->names.end());
  const qn::reader::Number zero;
  for (const std::string& name : guessed) sink.add_section({name, zero, zero, zero, {}, {}, {}});
  return sink.finish(handles().reader.artifact_type, toolchain,
                     make_raw_tree(*scan, std::move(guessed)));
}

}  // namespace

NB_MODULE(elf_reader, m) {
  m.doc() = "ELF header reader: identification bytes and section names guessed from the bytes.";
  Handles& h = qn::host::load_module_handles<Handles>(m);
  h.reader = qn::reader::load_reader_handles("ELF");
  h.error = qn::host::import_attr("quelmark.parsers.models", "DiagnosticSeverity.ERROR");
  qn::host::bind_names(m, "quelmark.parsers.errors", {"ParserError"});
  m.attr("_PRINTABLE_SECTION_NAME") = nb::module_::import_("re").attr("compile")(
      nb::bytes(printable_section_name, std::strlen(printable_section_name)));
  qn::reader::bind_parser(m, "ELFParser", &parse, h.reader.artifact_type);
}
