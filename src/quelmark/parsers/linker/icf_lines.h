// The line grammar of IAR ICF files, over the UTF-8 bytes of one line: the
// four line kinds (define symbol, define region, define block, place in), the
// section and block tokens of bodies, and the comment and body helpers. Each
// matcher takes exactly what the reader's host pattern of the same kind takes,
// keywords in any case included (the host folds the dotted and dotless I, the
// long s and the Kelvin sign onto i, s and k).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quelmark_native.h"

namespace quelmark::icf {

namespace qn = quelmark;

// Private to the one module that includes this header.
namespace {

using Line = std::string_view;

// ---- characters and words, over the UTF-8 bytes of one line ----

/// Whether code point c matches the lower-case ASCII letter `lower` when
/// case is ignored as the host's patterns ignore it: both cases, and the
/// letters that fold onto i, s and k (dotted and dotless I, long s, Kelvin).
bool is_letter_ci(char32_t c, char lower) {
  if (c < 0x80) return (c | 0x20) == static_cast<char32_t>(lower);
  switch (lower) {
    case 'i':
      return c == 0x130 || c == 0x131;
    case 's':
      return c == 0x17F;
    case 'k':
      return c == 0x212A;
    default:
      return false;
  }
}

/// "[A-Za-z_]" ignoring case.
bool is_id_start(char32_t c) {
  return qn::unicode::is_ascii_letter(c) || c == '_' || c == 0x130 || c == 0x131 || c == 0x17F ||
         c == 0x212A;
}

bool is_id_char(char32_t c) {
  return qn::unicode::is_word(c) || c == '.' || c == '$' || c == '-';
}

template <class Pred>
size_t scan_while(Line line, size_t pos, Pred pred) {
  while (pos < line.size()) {
    const qn::text::CodePoint c = qn::text::decode_at(line, pos);
    if (!pred(c.cp)) break;
    pos += c.len;
  }
  return pos;
}

size_t skip_space(Line line, size_t pos) {
  return scan_while(line, pos, qn::unicode::is_space);
}

char32_t code_point_at(Line line, size_t pos) {
  return pos < line.size() ? qn::text::decode_at(line, pos).cp : 0;
}

/// The code point starts in [begin, end).
std::vector<size_t> code_point_starts(Line line, size_t begin, size_t end) {
  std::vector<size_t> starts;
  for (size_t pos = begin; pos < end; pos += qn::text::decode_at(line, pos).len) {
    starts.push_back(pos);
  }
  return starts;
}

/// The end of `word` (lower-case ASCII letters) at pos, ignoring case.
std::optional<size_t> match_word(Line line, size_t pos, std::string_view word) {
  for (char letter : word) {
    if (pos >= line.size()) return std::nullopt;
    const qn::text::CodePoint c = qn::text::decode_at(line, pos);
    if (!is_letter_ci(c.cp, letter)) return std::nullopt;
    pos += c.len;
  }
  return pos;
}

/// The end of an identifier starting at pos: a letter or "_", then letters,
/// digits, "_", ".", "$" or "-".
std::optional<size_t> scan_identifier(Line line, size_t pos) {
  if (pos >= line.size()) return std::nullopt;
  const qn::text::CodePoint first = qn::text::decode_at(line, pos);
  if (!is_id_start(first.cp)) return std::nullopt;
  return scan_while(line, pos + first.len, is_id_char);
}

/// "define <keyword> " ignoring case: the position of the name after it.
std::optional<size_t> match_define(Line line, std::string_view keyword) {
  const auto define_end = match_word(line, skip_space(line, 0), "define");
  if (!define_end) return std::nullopt;
  const size_t keyword_pos = skip_space(line, *define_end);
  if (keyword_pos == *define_end) return std::nullopt;
  const auto keyword_end = match_word(line, keyword_pos, keyword);
  if (!keyword_end) return std::nullopt;
  const size_t name_pos = skip_space(line, *keyword_end);
  if (name_pos == *keyword_end) return std::nullopt;
  return name_pos;
}

/// The position after "<identifier> =" at pos, and the identifier's end.
std::optional<std::pair<size_t, size_t>> match_name_equals(Line line, size_t pos) {
  const auto name_end = scan_identifier(line, pos);
  if (!name_end) return std::nullopt;
  const size_t eq = skip_space(line, *name_end);
  if (eq >= line.size() || line[eq] != '=') return std::nullopt;
  return std::pair{*name_end, eq + 1};
}

/// Start and end of the last non-space code point in [begin, end), or none.
std::optional<std::pair<size_t, size_t>> last_non_space(Line line, size_t begin, size_t end) {
  std::optional<std::pair<size_t, size_t>> last;
  for (size_t pos = begin; pos < end;) {
    const qn::text::CodePoint c = qn::text::decode_at(line, pos);
    if (!qn::unicode::is_space(c.cp)) last = std::pair{pos, pos + c.len};
    pos += c.len;
  }
  return last;
}

Line span(Line line, size_t begin, size_t end) {
  return line.substr(begin, end - begin);
}

// ---- the four line kinds ----

/// "define symbol NAME = EXPR;": `expr` runs from the first character after
/// "=" and its white space to the last ";" of the line, white space before
/// that ";" left out. When nothing but white space stands between "=" and the
/// ";", the expression is the last of those white-space characters.
struct SymbolLine {
  Line name, expr;
};

std::optional<SymbolLine> match_symbol_line(Line line) {
  const auto name_pos = match_define(line, "symbol");
  if (!name_pos) return std::nullopt;
  const auto name_eq = match_name_equals(line, *name_pos);
  if (!name_eq) return std::nullopt;
  const size_t after_eq = name_eq->second;
  const size_t expr_pos = skip_space(line, after_eq);
  const auto semi = last_non_space(line, expr_pos, line.size());
  if (!semi || line[semi->first] != ';') return std::nullopt;
  const Line name = span(line, *name_pos, name_eq->first);
  if (semi->first > expr_pos) {
    const auto expr_last = last_non_space(line, expr_pos, semi->first);
    return SymbolLine{name, span(line, expr_pos, expr_last->second)};
  }
  if (expr_pos == after_eq) return std::nullopt;  // "=;"
  const size_t blank = code_point_starts(line, after_eq, expr_pos).back();
  return SymbolLine{name, span(line, blank, expr_pos)};
}

/// "define region NAME = mem:[from ORIGIN size SIZE];".
struct RegionLine {
  Line name, origin, size;
};

/// Where the size text begins after a "size" keyword ending at size_end, given
/// the closing "]" at close; none when no size text fits before it.
std::optional<size_t> size_text_start(Line line, size_t size_end, size_t close) {
  if (size_end >= close) return std::nullopt;
  const size_t value_pos = skip_space(line, size_end);
  if (value_pos == size_end) return std::nullopt;
  if (value_pos < close) return value_pos;
  // "size  ]": the size text is the last white-space character before "]".
  const auto blanks = code_point_starts(line, size_end, value_pos);
  if (blanks.size() < 2) return std::nullopt;
  return blanks.back();
}

/// The size text after a "size" keyword at pos, or none.
std::optional<Line> size_text(Line line, size_t pos, size_t close) {
  const auto size_end = match_word(line, pos, "size");
  if (!size_end) return std::nullopt;
  const auto value = size_text_start(line, *size_end, close);
  if (!value) return std::nullopt;
  const auto last = last_non_space(line, *value, close);
  const size_t value_end =
      last && last->second > *value ? last->second : *value + qn::text::decode_at(line, *value).len;
  return span(line, *value, value_end);
}

/// The origin and size texts after "from" and its white space [from_end, at).
/// The origin is the shortest text from `at` that white space and a "size"
/// keyword with a size text after it follow. Only when there is none may the
/// keyword directly follow the white space after "from", if that run is long
/// enough to lend its last but one character to the origin.
std::optional<std::pair<Line, Line>> match_from_size(Line line, size_t from_end, size_t at,
                                                     size_t close) {
  size_t run_start = Line::npos;  // start of the white-space run before pos
  for (size_t pos = at; pos < close;) {
    const qn::text::CodePoint c = qn::text::decode_at(line, pos);
    if (qn::unicode::is_space(c.cp)) {
      if (run_start == Line::npos) run_start = pos;
    } else if (run_start != Line::npos) {
      if (const auto size = size_text(line, pos, close)) {
        return std::pair{span(line, at, run_start), *size};
      }
      run_start = Line::npos;
    }
    pos += c.len;
  }
  const std::vector<size_t> blanks = code_point_starts(line, from_end, at);
  if (blanks.size() < 3) return std::nullopt;
  const auto size = size_text(line, at, close);
  if (!size) return std::nullopt;
  return std::pair{span(line, blanks[blanks.size() - 2], blanks.back()), *size};
}

std::optional<RegionLine> match_region_line(Line line) {
  const auto name_pos = match_define(line, "region");
  if (!name_pos) return std::nullopt;
  const auto name_eq = match_name_equals(line, *name_pos);
  if (!name_eq) return std::nullopt;
  const size_t open = line.find('[', name_eq->second);
  if (open == Line::npos) return std::nullopt;
  // The line must end in "] ;" with only white space around.
  const auto semi = last_non_space(line, open + 1, line.size());
  if (!semi || line[semi->first] != ';') return std::nullopt;
  const auto close = last_non_space(line, open + 1, semi->first);
  if (!close || line[close->first] != ']') return std::nullopt;
  const auto from_end = match_word(line, skip_space(line, open + 1), "from");
  if (!from_end) return std::nullopt;
  const size_t origin_pos = skip_space(line, *from_end);
  if (origin_pos == *from_end) return std::nullopt;
  const auto texts = match_from_size(line, *from_end, origin_pos, close->first);
  if (!texts) return std::nullopt;
  return RegionLine{span(line, *name_pos, name_eq->first), texts->first, texts->second};
}

/// "define block NAME ...": the name ends where a word character meets a
/// non-word one, so a name ending in ".", "$" or "-" gives those back.
std::optional<Line> match_block_start(Line line) {
  const auto name_pos = match_define(line, "block");
  if (!name_pos) return std::nullopt;
  const auto name_end = scan_identifier(line, *name_pos);
  if (!name_end) return std::nullopt;
  size_t boundary = *name_pos;
  bool prev_word = false;
  for (size_t pos = *name_pos; pos < *name_end;) {
    const qn::text::CodePoint c = qn::text::decode_at(line, pos);
    const bool word = qn::unicode::is_word(c.cp);
    if (pos > *name_pos && word != prev_word) boundary = pos;
    prev_word = word;
    pos += c.len;
  }
  if (prev_word && !qn::unicode::is_word(code_point_at(line, *name_end))) boundary = *name_end;
  if (boundary == *name_pos) return std::nullopt;
  return span(line, *name_pos, boundary);
}

/// ["LABEL" :] place in REGION { BODY
struct PlaceStart {
  Line region, body;
};

std::optional<PlaceStart> match_place_start(Line line) {
  size_t pos = skip_space(line, 0);
  if (pos < line.size() && line[pos] == '"') {
    const size_t quote = line.find('"', pos + 1);
    if (quote == Line::npos || quote == pos + 1) return std::nullopt;
    pos = skip_space(line, quote + 1);
    if (pos >= line.size() || line[pos] != ':') return std::nullopt;
    pos = skip_space(line, pos + 1);
  }
  const auto place_end = match_word(line, pos, "place");
  if (!place_end) return std::nullopt;
  const size_t in_pos = skip_space(line, *place_end);
  if (in_pos == *place_end) return std::nullopt;
  const auto in_end = match_word(line, in_pos, "in");
  if (!in_end) return std::nullopt;
  const size_t region_pos = skip_space(line, *in_end);
  if (region_pos == *in_end) return std::nullopt;
  const auto region_end = scan_identifier(line, region_pos);
  if (!region_end) return std::nullopt;
  const size_t brace = skip_space(line, *region_end);
  if (brace >= line.size() || line[brace] != '{') return std::nullopt;
  return PlaceStart{span(line, region_pos, *region_end), line.substr(brace + 1)};
}

// ---- tokens inside block and place bodies ----

/// Calls sink(name) for every "<keyword> NAME" in text, left to right, without
/// overlaps. The words that may stand before the keyword (readonly, first,
/// ...) never contain it, so the keyword alone decides where a token is.
template <class NameStart, class Sink>
void find_tokens(Line text, std::string_view keyword, NameStart name_start, bool star,
                 Sink&& sink) {
  for (size_t pos = 0; pos < text.size();) {
    if (const auto end = match_word(text, pos, keyword)) {
      const size_t name_pos = skip_space(text, *end);
      if (name_pos > *end && name_pos < text.size() &&
          name_start(qn::text::decode_at(text, name_pos).cp)) {
        const size_t name_end = scan_while(
            text, name_pos, [star](char32_t c) { return is_id_char(c) || (star && c == '*'); });
        sink(span(text, name_pos, name_end));
        pos = name_end;
        continue;
      }
    }
    pos += qn::text::decode_at(text, pos).len;
  }
}

/// The names of "[readonly|readwrite] section NAME" tokens; names may hold "*".
std::vector<std::string> section_tokens(Line text) {
  std::vector<std::string> names;
  find_tokens(
      text, "section", [](char32_t c) { return is_id_start(c) || c == '.'; }, true,
      [&](Line name) { names.emplace_back(name); });
  return names;
}

/// The names of "[first|last] block NAME" tokens.
std::vector<std::string> block_tokens(Line text) {
  std::vector<std::string> names;
  find_tokens(text, "block", is_id_start, false, [&](Line name) { names.emplace_back(name); });
  return names;
}

std::vector<std::string> ordered_unique(std::vector<std::string> items) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (auto& item : items) {
    if (seen.insert(item).second) out.push_back(std::move(item));
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += parts[i];
  }
  return out;
}

/// Block comments that open and close on the line removed, then everything
/// from the first "//". A comment spanning lines stays.
std::string strip_inline_comments(Line line) {
  std::string out;
  size_t copied = 0, search = 0, open = 0;
  while ((open = line.find("/*", search)) != Line::npos) {
    const size_t close = line.find("*/", open + 2);
    if (close == Line::npos) break;
    const size_t newline = line.find('\n', open + 2);
    if (newline < close) {  // a comment never spans a line break
      search = open + 1;
      continue;
    }
    out.append(line.substr(copied, open - copied));
    copied = search = close + 2;
  }
  out.append(line.substr(copied));
  if (const size_t slashes = out.find("//"); slashes != std::string::npos) out.resize(slashes);
  return out;
}

/// The text between the first "{" and the "};" after it, trimmed.
std::string extract_body(const std::vector<std::string>& buffer) {
  const std::string joined = join(buffer);
  const size_t brace = joined.find('{');
  if (brace == std::string::npos) return {};
  Line body = Line(joined).substr(brace + 1);
  if (const size_t end = body.find("};"); end != Line::npos) body = body.substr(0, end);
  return std::string(qn::text::strip_view(body));
}

/// Whether the text, lower-cased, contains `word` (lower-case ASCII). Only
/// ASCII letters lower-case to the letters of "readonly" and "readwrite", so
/// folding ASCII alone gives the host's answer.
bool contains_folded(Line text, std::string_view word) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded.find(word) != std::string::npos;
}

}  // namespace

}  // namespace quelmark::icf
