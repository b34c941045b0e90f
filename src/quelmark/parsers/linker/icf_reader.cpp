// Reads an IAR ICF linker configuration into one parse result: memory regions
// from define region lines, placement rules from place in clauses (block
// references expanded into the blocks' sections).
//
//   define symbol __ICFEDIT_region_ROM_start__ = 0x08000000;
//   define region ROM_region = mem:[from __ICFEDIT_region_ROM_start__ size 0x80000];
//   define block CSTACK with alignment = 8, size = __ICFEDIT_size_cstack__ { };
//   place in ROM_region { readonly, block CSTACK };
//
// Two scans of the lines: the first collects define symbol lines, whose
// expressions are then resolved over passes (forward references allowed);
// the second reads regions, blocks and place clauses. Not handled: place at,
// ranges written with "to", unions of ranges, initialize, keep, conditionals
// and include directives; they are passed over without a diagnostic.
// Invariant: every line is classified or skipped; content never raises, every
// problem is a warning. Favours exactness: the line kinds are matched natively
// exactly as the module's host patterns match them (icf_lines.h), expressions
// are evaluated by icf_expression.h.

#include <nanobind/stl/string.h>

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "icf_expression.h"
#include "icf_lines.h"
#include "quelmark_native.h"

namespace nb = nanobind;
namespace qn = quelmark;
namespace icf = quelmark::icf;

namespace {

using Line = std::string_view;
using icf::i128;
using namespace icf;  // the line grammar

constexpr const char* identifier = R"([A-Za-z_][\w.$-]*)";

// ---- host handles, looked up once when the module loads ----

qn::reader::ReaderHandles handles;  // ArtifactType.LINKER and ToolchainKind.IAR
nb::handle unresolved_error;        // _UnresolvedNameError, made by this module
nb::handle invalid_error;           // _InvalidExpressionError, made by this module

// ---- one parse ----

struct SymbolDef {
  std::string name, expression;
  size_t line;
  icf::Program program;
  bool compiled = false;
};

/// What one parse builds; nothing of it survives the call.
struct ParseState {
  std::unordered_map<std::string, i128> symbols;                     // resolved_symbols
  std::unordered_map<std::string, std::vector<std::string>> blocks;  // block_sections
  qn::reader::RowList rows;                 // regions, sections and diagnostics, in order
  std::optional<std::string> block_name;    // the block being read
  size_t block_line = 0;                    // its first line
  std::vector<std::string> block_buffer;    // its stripped lines
  std::optional<std::string> place_region;  // the place clause being read
  size_t place_line = 0;                    // its first line
  std::vector<std::string> place_buffer;    // its body text, then its stripped lines
};

void warn(ParseState& st, const char* code, std::string message, std::optional<size_t> line) {
  st.rows.add_diagnostic({code, qn::reader::Severity::warning, std::move(message), line});
}

/// A non-negative value as a row number. Requires: value >= 0.
qn::reader::Number to_number(i128 value) {
  const auto bits = static_cast<qn::ints::u128>(value);
  if (bits <= UINT64_MAX) return qn::reader::Number{static_cast<uint64_t>(bits), {}, false};
  std::string hex;
  for (auto rest = bits; rest != 0; rest >>= 4)
    hex.insert(hex.begin(), "0123456789abcdef"[rest & 0xF]);
  return qn::reader::Number{0, hex, true};
}

icf::Outcome evaluate(const ParseState& st, const icf::Program& program) {
  return icf::evaluate(program, [&st](const std::string& name) {
    const auto it = st.symbols.find(name);
    if (it == st.symbols.end()) return icf::Lookup{icf::Lookup::Kind::missing};
    return icf::Lookup{icf::Lookup::Kind::found, it->second};
  });
}

std::string decimal(i128 value) {
  return nb::cast<std::string>(nb::str(qn::ints::from_i128(value)));
}

/// Evaluates every definition that may have changed: all in the first pass,
/// later only those naming a symbol assigned since they were last evaluated.
/// That gives what evaluating every pending definition in every pass gives,
/// without a pass over all of them per link of a reverse-order chain.
void resolve_symbols(ParseState& st, std::vector<SymbolDef>& defs) {
  std::vector<bool> done(defs.size(), false);
  std::unordered_map<std::string, std::vector<size_t>> watchers;  // name -> definitions naming it
  std::set<size_t> current, next;
  for (size_t i = 0; i < defs.size(); ++i) current.insert(i);
  while (!current.empty()) {
    bool resolved_in_pass = false;
    while (!current.empty()) {
      const size_t i = *current.begin();
      current.erase(current.begin());
      SymbolDef& def = defs[i];
      if (!def.compiled) {
        def.program = icf::compile_expression(def.expression, false);
        def.compiled = true;
        for (const auto& name : def.program.names) watchers[name].push_back(i);
      }
      const icf::Outcome outcome = evaluate(st, def.program);
      if (outcome.kind == icf::Outcome::Kind::unresolved) continue;
      done[i] = true;
      if (outcome.kind == icf::Outcome::Kind::invalid) {
        warn(st, "iar_icf.invalid_symbol_expression",
             "Could not evaluate symbol " + def.name + ": " + outcome.text, def.line);
        continue;
      }
      st.symbols[def.name] = outcome.value;
      resolved_in_pass = true;
      if (const auto it = watchers.find(def.name); it != watchers.end()) {
        for (size_t j : it->second) {
          if (!done[j]) (j > i ? current : next).insert(j);
        }
      }
    }
    if (!resolved_in_pass) break;
    current.swap(next);
  }
  for (size_t i = 0; i < defs.size(); ++i) {
    if (done[i]) continue;
    warn(st, "iar_icf.unresolved_symbol_expression",
         "Symbol " + defs[i].name + " references unresolved expression '" +
             std::string(qn::text::strip_view(defs[i].expression)) + "'.",
         defs[i].line);
  }
}

void read_region(ParseState& st, const RegionLine& row, size_t line_no) {
  const std::string name(row.name);
  i128 values[2] = {0, 0};
  const Line texts[2] = {row.origin, row.size};
  for (int k = 0; k < 2; ++k) {
    const icf::Outcome outcome = evaluate(st, icf::compile_expression(texts[k], false));
    if (outcome.kind == icf::Outcome::Kind::unresolved) {
      warn(st, "iar_icf.unresolved_region_expression",
           "Could not resolve region " + name + " expression due to unknown symbol " +
               outcome.text + ".",
           line_no);
      return;
    }
    if (outcome.kind == icf::Outcome::Kind::invalid) {
      warn(st, "iar_icf.invalid_region_expression",
           "Could not evaluate region " + name + ": " + outcome.text, line_no);
      return;
    }
    values[k] = outcome.value;
  }
  const auto [origin, size] = values;
  if (size <= 0) {
    warn(st, "iar_icf.non_positive_region_size",
         "Region " + name + " has non-positive size " + decimal(size) + ".", line_no);
  } else if (origin < 0) {
    warn(st, "iar_icf.negative_region_origin",
         "Region " + name + " has negative origin " + decimal(origin) + ".", line_no);
  } else {
    st.rows.add_region({name, to_number(origin), to_number(size), {}, line_no});
  }
}

void complete_block(ParseState& st) {
  st.blocks[*st.block_name] = ordered_unique(section_tokens(extract_body(st.block_buffer)));
  st.block_name.reset();
  st.block_line = 0;
  st.block_buffer.clear();
}

void complete_place(ParseState& st) {
  std::string body = join(st.place_buffer);
  if (const size_t end = body.find("};"); end != std::string::npos) body.resize(end);
  // Names kept unique as they come: a clause naming a large block many times
  // costs one look at the block.
  std::vector<std::string> names = ordered_unique(section_tokens(body));
  std::unordered_set<std::string> seen(names.begin(), names.end());
  std::unordered_set<std::string> expanded;
  for (const auto& block : block_tokens(body)) {
    const auto it = st.blocks.find(block);
    if (it == st.blocks.end() || !expanded.insert(block).second) continue;
    for (const auto& name : it->second) {
      if (seen.insert(name).second) names.push_back(name);
    }
  }
  if (names.empty()) {
    names.push_back(contains_folded(body, "readonly")    ? ".iar.readonly"
                    : contains_folded(body, "readwrite") ? ".iar.readwrite"
                                                         : ".iar.group");
  }
  const qn::reader::Number zero;
  for (auto& name : names) {
    st.rows.add_section(
        {std::move(name), zero, zero, zero, st.place_region, st.place_region, st.place_line});
  }
  st.place_region.reset();
  st.place_line = 0;
  st.place_buffer.clear();
}

bool has_clause_end(Line stripped) {
  return stripped.find("};") != Line::npos;
}

/// The second scan: each line is a region, part of a block, part of a place
/// clause, or nothing, tested in that order.
void read_line(ParseState& st, Line stripped, size_t line_no) {
  if (const auto region = match_region_line(stripped)) {
    read_region(st, *region, line_no);
  } else if (st.block_name) {
    st.block_buffer.emplace_back(stripped);
    if (has_clause_end(stripped)) complete_block(st);
  } else if (const auto block = match_block_start(stripped)) {
    st.block_name.emplace(*block);
    st.block_line = line_no;
    st.block_buffer.emplace_back(stripped);
    if (has_clause_end(stripped)) complete_block(st);
  } else if (st.place_region) {
    st.place_buffer.emplace_back(stripped);
    if (has_clause_end(stripped)) complete_place(st);
  } else if (const auto place = match_place_start(stripped)) {
    st.place_region.emplace(place->region);
    st.place_line = line_no;
    st.place_buffer.emplace_back(place->body);
    if (has_clause_end(stripped)) complete_place(st);
  }
}

void add_end_of_file_warnings(ParseState& st) {
  if (st.block_name) {
    warn(st, "iar_icf.unterminated_block_definition",
         "Block definition " + *st.block_name + " was not terminated with '};'.", st.block_line);
  }
  if (st.place_region) {
    warn(st, "iar_icf.unterminated_place_clause",
         "Placement rule for region " + *st.place_region + " was not terminated with '};'.",
         st.place_line);
  }
  if (st.rows.regions.empty()) {
    warn(st, "iar_icf.missing_regions", "No region definitions were detected in IAR ICF script.",
         {});
  }
  if (st.rows.sections.empty()) {
    warn(st, "iar_icf.missing_placements", "No placement rules were detected in IAR ICF script.",
         {});
  }
}

// ---- host edge ----

nb::object make_result(const ParseState& st, nb::handle path, nb::handle toolchain,
                       size_t line_count) {
  qn::reader::RecordSink sink(path, "linker");
  for (const auto& row : st.rows.regions) sink.add_region(row);
  for (const auto& row : st.rows.sections) sink.add_section(row);
  for (const auto& row : st.rows.diagnostics) sink.add_diagnostic(row);
  using qn::reader::count;
  const qn::reader::RawTree raw_tree{
      {"line_count", count(line_count)},
      {"resolved_symbols", count(st.symbols.size())},
      {"detected_regions", count(st.rows.regions.size())},
      {"detected_block_definitions", count(st.blocks.size())},
      {"detected_section_rules", count(st.rows.sections.size())},
  };
  return sink.finish(handles.artifact_type, qn::reader::toolchain_or(toolchain, handles.toolchain),
                     raw_tree);
}

/// Keeps each line, its comments removed and trimmed, for the two scans.
struct LineCollector {
  std::vector<std::string>& lines;
  void read_line(Line line, size_t) {
    lines.emplace_back(qn::text::strip_view(strip_inline_comments(line)));
  }
};

struct IARICFParser {};

nb::object parse(const IARICFParser&, nb::handle path, nb::handle toolchain) {
  std::vector<std::string> lines;  // each line without comments, trimmed
  LineCollector collector{lines};
  const size_t line_count = qn::reader::read_lines(path, collector);
  ParseState st;
  std::vector<SymbolDef> defs;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    if (const auto row = match_symbol_line(lines[i])) {
      defs.push_back({std::string(row->name), std::string(row->expr), i + 1, {}, false});
    }
  }
  resolve_symbols(st, defs);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].empty()) read_line(st, lines[i], i + 1);
  }
  add_end_of_file_warnings(st);
  return make_result(st, path, toolchain, line_count);
}

// ---- the module-private functions, for the host ----

[[noreturn]] void raise_failure(nb::handle type, const std::string& value) {
  PyErr_SetObject(type.ptr(), icf::str_from_utf8(value).ptr());
  throw nb::python_error();
}

nb::object eval_expression(nb::str expression, nb::handle symbols) {
  const icf::Program program = icf::compile_expression(icf::utf8_of(expression), true);
  const icf::Outcome outcome = icf::evaluate(program, [&symbols](const std::string& name) {
    nb::str key = icf::str_from_utf8(name);
    if (!qn::host::is_in(symbols, key)) return icf::Lookup{icf::Lookup::Kind::missing};
    i128 value = 0;
    if (!qn::ints::as_i128(nb::object(symbols[key]), value))
      return icf::Lookup{icf::Lookup::Kind::out_of_range};
    return icf::Lookup{icf::Lookup::Kind::found, value};
  });
  if (outcome.kind == icf::Outcome::Kind::unresolved) {
    raise_failure(unresolved_error, outcome.text);
  }
  if (outcome.kind == icf::Outcome::Kind::invalid) {
    raise_failure(invalid_error, outcome.text);
  }
  return qn::ints::from_i128(outcome.value);
}

nb::str normalize_numeric_tokens(nb::str expression) {
  std::string text = icf::utf8_of(expression);
  std::erase(text, '\'');
  return icf::str_from_utf8(text);
}

nb::str strip_inline_comments_host(nb::str line) {
  return icf::str_from_utf8(strip_inline_comments(icf::utf8_of(line)));
}

nb::str extract_body_host(nb::handle buffer) {
  std::vector<std::string> parts;
  for (nb::handle item : buffer) {
    if (!PyUnicode_Check(item.ptr())) throw nb::type_error("the buffer holds texts only");
    parts.push_back(icf::utf8_of(item));
  }
  return icf::str_from_utf8(extract_body(parts));
}

nb::list ordered_unique_host(nb::handle items) {
  nb::dict seen;
  nb::list out;
  for (nb::handle item : items) {
    if (seen.contains(item)) continue;
    seen[item] = nb::none();
    out.append(item);
  }
  return out;
}

nb::handle make_exception(nb::module_& m, const char* name, PyObject* base) {
  const std::string qualified = std::string("quelmark.parsers.linker.icf_reader.") + name;
  nb::object type = qn::host::steal_checked(PyErr_NewException(qualified.c_str(), base, nullptr));
  m.attr(name) = type;
  return type.release();
}

nb::object compile(const std::string& pattern, bool ignore_case) {
  nb::module_ re = nb::module_::import_("re");
  if (!ignore_case) return re.attr("compile")(pattern);
  return re.attr("compile")(pattern, re.attr("IGNORECASE"));
}

}  // namespace

NB_MODULE(icf_reader, m) {
  m.doc() = "IAR ICF reader: regions, blocks and placement rules of a linker configuration.";
  handles = qn::reader::load_reader_handles("LINKER", "IAR");
  icf::load_ast_handles();
  unresolved_error = make_exception(m, "_UnresolvedNameError", PyExc_LookupError);
  invalid_error = make_exception(m, "_InvalidExpressionError", PyExc_ValueError);

  const std::string id = identifier;
  m.attr("_IDENTIFIER") = id;
  m.attr("_SYMBOL_DEFINE_LINE") =
      compile(R"(^\s*define\s+symbol\s+(?P<name>)" + id + R"()\s*=\s*(?P<expr>.+?)\s*;\s*$)", true);
  m.attr("_REGION_DEFINE_LINE") =
      compile(R"(^\s*define\s+region\s+(?P<name>)" + id +
                  R"()\s*=\s*[^[]*\[\s*from\s+(?P<origin>.+?)\s+size\s+(?P<size>.+?)\s*]\s*;\s*$)",
              true);
  m.attr("_BLOCK_START_LINE") =
      compile(R"(^\s*define\s+block\s+(?P<name>)" + id + R"()\b(?P<rest>.*)$)", true);
  m.attr("_PLACE_START_LINE") = compile(
      R"(^\s*(?:"[^"]+"\s*:\s*)?place\s+in\s+(?P<region>)" + id + R"()\s*\{(?P<body>.*)$)", true);
  m.attr("_SECTION_TOKEN") =
      compile(R"((?:readonly|readwrite)?\s*section\s+(?P<name>[A-Za-z_.][\w.$*-]*))", true);
  m.attr("_BLOCK_TOKEN") = compile(R"((?:first|last)?\s*block\s+(?P<name>)" + id + ")", true);
  m.attr("_COMMENT_BLOCK") = compile(R"(/\*.*?\*/)", false);

  qn::reader::bind_parser(m, "IARICFParser", &parse, handles.artifact_type);
  m.def("_eval_expression", &eval_expression, nb::arg("expression"), nb::arg("symbols"));
  m.def("_normalize_numeric_tokens", &normalize_numeric_tokens, nb::arg("expression"));
  m.def("_strip_inline_comments", &strip_inline_comments_host, nb::arg("line"));
  m.def("_extract_body", &extract_body_host, nb::arg("buffer"));
  m.def("_ordered_unique", &ordered_unique_host, nb::arg("items"));
}
