// Sorts the symbols of a build into named components by glob patterns and
// sums, per component, the bytes that land in RAM and in flash.
//
// Patterns are compiled once per call and matched natively against each
// symbol's lower-cased owner fields, name and section (lower-casing is the
// host's own, natively for ASCII). Symbols are sorted into per-group lists
// and each list is sorted and made distinct once at the end, which gives what
// re-sorting the group at every symbol would give, in n log n. Totals stay
// machine words while every size is an exact int that fits; past that, the
// host's own arithmetic takes over. Invariant: every symbol is counted in
// exactly one group and one total; nothing is raised of the module's own,
// host errors (a field that is not text, a mapping that raises) pass through.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quelmark_native.h"

namespace nb = nanobind;
namespace qn = quelmark;
namespace rec = quelmark::records;

namespace {

using qn::glob::lower_u32;
using qn::host::steal_checked;

constexpr size_t npos = static_cast<size_t>(-1);

// ---- constant tables ----

/// The owner fields, name and section a pattern can be scoped to.
enum Scope : size_t { object, archive, unit, source, symbol, section, scope_count };

constexpr std::array<const char*, scope_count> scope_names = {
    "object", "archive", "compilation_unit", "source", "symbol", "section"};

struct Alias {
  std::u32string_view word;
  Scope scope;
};

constexpr Alias scope_aliases[] = {
    {U"object", object},         {U"obj", object}, {U"archive", archive}, {U"ar", archive},
    {U"compilation_unit", unit}, {U"unit", unit},  {U"source", source},   {U"src", source},
    {U"symbol", symbol},         {U"sym", symbol}, {U"section", section}, {U"sec", section},
};

struct DefaultGroup {
  const char* name;
  std::vector<const char*> patterns;
};

const std::vector<DefaultGroup>& default_groups() {
  static const std::vector<DefaultGroup> groups = {
      {"Drivers", {"*driver*", "*drv*", "*hal*"}},
      {"RTOS", {"*freertos*", "*cmsis_os*", "*rtos*", "*threadx*", "*zephyr*"}},
      {"Middleware", {"*mbedtls*", "*lwip*", "*fatfs*", "*usb*", "*middleware*"}},
      {"Startup", {"symbol:__vectors*", "*startup*", "*crt0*"}},
      {"Application", {"*app/*", "*application/*", "*main*"}},
  };
  return groups;
}

constexpr std::string_view ram_region_categories[] = {"ram", "tcm", "retention", "external_ram"};
constexpr std::string_view flash_region_categories[] = {"flash", "external_flash"};
constexpr std::string_view ram_section_tokens[] = {
    "data",  "sdata",     "tdata",     "bss",       "sbss",  "tbss", "heap",
    "stack", "noinit",    "noload",    "ram",       "sram",  "tcm",  "dtcm",
    "itcm",  "retention", "cacheable", "shareable", "shared"};

constexpr const char* unassigned = "Unassigned";

// ---- text helpers over code points ----

bool is_ascii_alnum(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9');
}

/// `s` without host white space at either end.
std::u32string_view strip(std::u32string_view s) {
  while (!s.empty() && qn::unicode::is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && qn::unicode::is_space(s.back())) s.remove_suffix(1);
  return s;
}

/// Whether the code points of `s` spell one of the ASCII `words`.
template <size_t N>
bool is_one_of(std::u32string_view s, const std::string_view (&words)[N]) {
  for (std::string_view w : words) {
    if (w.size() == s.size() && std::equal(w.begin(), w.end(), s.begin())) return true;
  }
  return false;
}

/// Calls fn(token) for each run of ASCII letters and digits of lower-cased text.
template <class Fn>
bool any_token(std::u32string_view lowered, Fn&& fn) {
  size_t pos = 0;
  while (pos < lowered.size()) {
    while (pos < lowered.size() && !is_ascii_alnum(lowered[pos])) ++pos;
    const size_t start = pos;
    while (pos < lowered.size() && is_ascii_alnum(lowered[pos])) ++pos;
    if (pos > start && fn(lowered.substr(start, pos - start))) return true;
  }
  return false;
}

/// A text field as its code points; none (or a false value) as empty text.
void read_text(nb::handle value, std::u32string& out) {
  if (value.is_none()) {
    out.clear();
  } else {
    out = qn::glob::to_u32(value);
  }
}

// ---- the symbols' fields, native records or stand-ins ----

using rec::SymbolEntry;

struct SymbolFields {
  nb::object name, object_file, archive, unit, source, section_name, size;
};

SymbolFields read_symbol(nb::handle sym) {
  const SymbolEntry* r = rec::native<SymbolEntry>(sym);
  auto get = [&](nb::object SymbolEntry::* member, const char* attr) {
    return rec::field(sym, r, member, attr);
  };
  return {get(&SymbolEntry::name, "name"),
          get(&SymbolEntry::object_file, "object_file"),
          get(&SymbolEntry::archive, "archive"),
          get(&SymbolEntry::compilation_unit, "compilation_unit"),
          get(&SymbolEntry::source_file, "source_file"),
          get(&SymbolEntry::section_name, "section_name"),
          get(&SymbolEntry::size, "size")};
}

/// Whether a field holds text worth using: not none and not empty.
bool has_text(nb::handle value) {
  if (value.is_none()) return false;
  if (PyUnicode_Check(value.ptr())) return PyUnicode_GET_LENGTH(value.ptr()) > 0;
  return qn::host::is_true(value);
}

// ---- symbol values and patterns ----

using Values = std::array<std::u32string, scope_count>;

/// The lower-cased value of every scope; none and empty text give empty text.
void read_values(const SymbolFields& f, Values& out) {
  const nb::handle fields[scope_count] = {f.object_file, f.archive, f.unit,
                                          f.source,      f.name,    f.section_name};
  for (size_t s = 0; s < scope_count; ++s) {
    if (has_text(fields[s])) {
      lower_u32(fields[s], out[s]);
    } else {
      out[s].clear();
    }
  }
}

/// One compiled pattern: a glob over one scope's value, or over any of them.
struct Matcher {
  bool never = false;          // empty, or an unknown scope word
  std::optional<Scope> scope;  // none: any non-empty value may match
  qn::glob::Pattern glob;

  bool matches(const Values& values) const {
    if (never) return false;
    if (scope) return !values[*scope].empty() && glob.matches(values[*scope]);
    for (const std::u32string& v : values) {
      if (!v.empty() && glob.matches(v)) return true;
    }
    return false;
  }
};

/// Compiles a pattern: a scope word before the first ":" (trimmed) picks the
/// value, the rest is the glob, untrimmed. Requires: the pattern trimmed, then
/// lower-cased.
Matcher compile_matcher(std::u32string_view p) {
  Matcher m;
  if (p.empty()) {
    m.never = true;
    return m;
  }
  const size_t colon = p.find(U':');
  if (colon == std::u32string_view::npos) {
    m.glob = qn::glob::Pattern(p);
    return m;
  }
  const std::u32string_view word = strip(p.substr(0, colon));
  for (const Alias& a : scope_aliases) {
    if (a.word == word) m.scope = a.scope;
  }
  // No fallback to an unscoped test: "ns::init*" or "c:/src/*" match nothing.
  m.never = !m.scope;
  m.glob = qn::glob::Pattern(p.substr(colon + 1));
  return m;
}

Matcher compile_matcher(nb::handle pattern) {
  // Trimmed before lower-casing, as the texts are written.
  nb::object trimmed = qn::text::strip(pattern);
  return compile_matcher(lower_u32(trimmed));
}

/// One group of a pattern mapping, its patterns compiled.
struct GroupPatterns {
  nb::object name, rules;         // the group's name and pattern sequence
  std::vector<Matcher> matchers;  // in the order of `rules`
};

using GroupTable = std::vector<GroupPatterns>;

GroupTable compile_groups(nb::handle mapping) {
  GroupTable table;
  for (nb::handle name : mapping) {
    nb::object rules = mapping[name];
    GroupPatterns group{nb::borrow(name), rules, {}};
    for (nb::handle pattern : rules) group.matchers.push_back(compile_matcher(pattern));
    table.push_back(std::move(group));
  }
  return table;
}

const GroupTable& default_table() {
  static GroupTable* const table = [] {
    auto* t = new GroupTable;  // kept for the life of the process, like other load-time handles
    for (const DefaultGroup& g : default_groups()) {
      nb::list rules;
      GroupPatterns group{nb::str(g.name), {}, {}};
      for (const char* p : g.patterns) {
        rules.append(nb::str(p));
        group.matchers.push_back(compile_matcher(nb::str(p)));
      }
      group.rules = nb::tuple(rules);
      t->push_back(std::move(group));
    }
    return t;
  }();
  return *table;
}

/// The index of the first group with a matching pattern, or npos.
size_t match_group(const Values& values, const GroupTable& table) {
  for (size_t g = 0; g < table.size(); ++g) {
    for (const Matcher& m : table[g].matchers) {
      if (m.matches(values)) return g;
    }
  }
  return npos;
}

// ---- ownership labels ----

/// The last path part of a path-like text, trimmed; empty when there is none.
std::u32string_view ownership_label(std::u32string& scratch) {
  for (char32_t& c : scratch) {
    if (c == U'\\') c = U'/';
  }
  std::u32string_view t = strip(scratch);
  const size_t slash = t.rfind(U'/');
  if (slash != std::u32string_view::npos) t = strip(t.substr(slash + 1));
  return t;
}

/// The first non-empty label of the owner fields, or none.
std::optional<std::u32string> ownership_name(const SymbolFields& f) {
  std::u32string scratch;
  for (nb::handle value : {f.object_file, f.archive, f.unit, f.source}) {
    if (!has_text(value)) continue;
    read_text(value, scratch);
    const std::u32string_view label = ownership_label(scratch);
    if (!label.empty()) return std::u32string(label);
  }
  return std::nullopt;
}

// ---- the RAM decision ----

enum class Memory { ram, flash, unknown };

/// The decision a region category gives: its text form, trimmed and lower-cased.
Memory classify_category(nb::handle category) {
  nb::object text_form = steal_checked(PyObject_Str(category.ptr()));
  const std::u32string lowered = lower_u32(text_form);
  const std::u32string_view c = strip(lowered);
  if (is_one_of(c, ram_region_categories)) return Memory::ram;
  if (is_one_of(c, flash_region_categories)) return Memory::flash;
  return Memory::unknown;
}

/// Section categories by name, the decisions of their values remembered per
/// value object for the call (each object held, so none is freed and reused).
class Categories {
 public:
  explicit Categories(nb::handle mapping)
      : mapping_(mapping), active_(!mapping.is_none() && qn::host::is_true(mapping)) {}

  bool active() const { return active_; }

  Memory lookup(nb::handle section_name) {
    nb::object value = find(section_name);
    if (!value.is_valid()) return Memory::unknown;  // "" is neither set's member
    auto it = decisions_.find(value.ptr());
    if (it != decisions_.end()) return it->second;
    const Memory decision = classify_category(value);
    decisions_.emplace(value.ptr(), decision);
    held_.push_back(std::move(value));
    return decision;
  }

 private:
  /// The mapping's value for the key, or an invalid object when it has none.
  nb::object find(nb::handle key) {
    if (PyDict_Check(mapping_.ptr())) {
      PyObject* value = PyDict_GetItemWithError(mapping_.ptr(), key.ptr());
      if (!value && PyErr_Occurred()) throw nb::python_error();
      return value ? nb::borrow(value) : nb::object();
    }
    PyObject* value = PyObject_GetItem(mapping_.ptr(), key.ptr());
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
  }

  nb::handle mapping_;
  bool active_;
  std::unordered_map<PyObject*, Memory> decisions_;
  std::vector<nb::object> held_;
};

bool has_ram_token(std::u32string_view lowered) {
  return any_token(lowered, [](std::u32string_view t) { return is_one_of(t, ram_section_tokens); });
}

bool targets_ram(nb::handle section_name, Categories& categories, std::u32string& scratch) {
  if (section_name.is_none() || !has_text(section_name)) return false;
  nb::object s = qn::text::strip(section_name);
  if (!PyUnicode_Check(s.ptr())) throw nb::type_error("a section name must be a str");
  if (PyUnicode_GET_LENGTH(s.ptr()) == 0) return false;
  if (categories.active()) {
    const Memory decided = categories.lookup(s);
    if (decided != Memory::unknown) return decided == Memory::ram;
  }
  lower_u32(s, scratch);
  return has_ram_token(scratch);
}

// ---- the groups ----

/// A group as symbols join it.
struct Group {
  nb::object name, rules;
  std::vector<nb::object> symbols;  // names, repeats included, sorted at the end
  std::vector<nb::object> objects;  // non-empty object files, likewise
  qn::ints::Exact ram, flash;       // the totals, from 0
};

/// The groups by name, in the order they were made.
class Groups {
 public:
  /// The group of this name, made with `rules` when there is none yet.
  size_t find_or_add(std::u32string_view name, const nb::object& name_obj,
                     const nb::object& rules) {
    auto it = index_.find(std::u32string(name));
    if (it != index_.end()) return it->second;
    groups_.push_back(
        Group{name_obj.is_valid() ? name_obj : qn::text::make_str(name), rules, {}, {}, {}, {}});
    index_.emplace(name, groups_.size() - 1);
    return groups_.size() - 1;
  }

  size_t find_or_add(const nb::object& name, const nb::object& rules) {
    return find_or_add(qn::glob::to_u32(name), name, rules);
  }

  Group& operator[](size_t idx) { return groups_[idx]; }

  /// Every group as a record, sorted by name.
  nb::list finish() {
    const nb::object zero = nb::int_(0);
    std::vector<qn::order::NumTextKey> keys;
    for (const Group& g : groups_) keys.push_back({zero, g.name});
    nb::list out;
    for (size_t idx : qn::order::stable_order(keys)) {
      Group& g = groups_[idx];
      out.append(
          rec::make(rec::ComponentGroup{g.name, g.rules, qn::order::sorted_distinct(g.symbols),
                                        qn::order::sorted_distinct(g.objects),
                                        qn::ints::to_host(g.ram), qn::ints::to_host(g.flash)}));
    }
    return out;
  }

 private:
  std::vector<Group> groups_;
  std::unordered_map<std::u32string, size_t> index_;
};

/// What one call works with: the compiled tables and the group of each table
/// entry once made.
struct Grouping {
  GroupTable configured;           // config.groups, compiled
  std::vector<size_t> by_config;   // configured group -> its group
  std::vector<size_t> by_default;  // built-in group -> its group, npos until made
  size_t unassigned = 0;           // the "Unassigned" group
};

/// Which group a symbol belongs to, before any group is looked up by name.
struct Decision {
  enum Kind { configured, builtin, owner, unmatched } kind = unmatched;
  size_t idx = 0;        // the configured or built-in group
  std::u32string label;  // the ownership label
};

/// Configured groups when there are any; else the built-in groups, then the
/// ownership label; "Unassigned" when nothing decides.
Decision decide(const GroupTable& configured, const SymbolFields& f, const Values& values) {
  if (!configured.empty()) {
    const size_t hit = match_group(values, configured);
    return hit == npos ? Decision{} : Decision{Decision::configured, hit, {}};
  }
  const size_t hit = match_group(values, default_table());
  if (hit != npos) return Decision{Decision::builtin, hit, {}};
  if (std::optional<std::u32string> label = ownership_name(f)) {
    return Decision{Decision::owner, 0, std::move(*label)};
  }
  return Decision{};
}

/// The matching rules of an ownership group.
nb::object owner_rules(const nb::str& label) {
  return nb::make_tuple(steal_checked(PyUnicode_Concat(nb::str("object:").ptr(), label.ptr())));
}

/// The group a symbol joins, made when it is the first of its name.
size_t resolve_group(Grouping& g, Groups& groups, const SymbolFields& f, const Values& values) {
  Decision d = decide(g.configured, f, values);
  switch (d.kind) {
    case Decision::configured:
      return g.by_config[d.idx];
    case Decision::builtin: {
      if (g.by_default[d.idx] == npos) {
        const GroupPatterns& entry = default_table()[d.idx];
        g.by_default[d.idx] = groups.find_or_add(entry.name, entry.rules);
      }
      return g.by_default[d.idx];
    }
    case Decision::owner: {
      nb::str label_obj = qn::text::make_str(std::u32string_view(d.label));
      return groups.find_or_add(d.label, label_obj, owner_rules(label_obj));
    }
    default:
      return g.unassigned;
  }
}

nb::list group_symbols_by_component(nb::handle symbols, nb::handle config,
                                    nb::handle section_category_by_name) {
  Grouping g;
  Groups groups;
  g.configured = compile_groups(config.attr("groups"));
  for (const GroupPatterns& entry : g.configured) {
    g.by_config.push_back(groups.find_or_add(entry.name, entry.rules));
  }
  g.by_default.assign(default_table().size(), npos);
  g.unassigned = groups.find_or_add(nb::str(unassigned), nb::make_tuple("*"));

  Categories categories(section_category_by_name);
  Values values;
  std::u32string scratch;
  for (nb::handle sym : symbols) {
    const SymbolFields f = read_symbol(sym);
    read_values(f, values);
    Group& group = groups[resolve_group(g, groups, f, values)];
    group.symbols.push_back(f.name);
    if (has_text(f.object_file)) group.objects.push_back(f.object_file);
    qn::ints::Exact& total =
        targets_ram(f.section_name, categories, scratch) ? group.ram : group.flash;
    total = qn::ints::add(total, qn::ints::exact_from_host(f.size));
  }
  return groups.finish();
}

// ---- the module-private functions, for callers that want one step ----

nb::dict symbol_values(nb::handle sym) {
  Values values;
  read_values(read_symbol(sym), values);
  nb::dict out;
  for (size_t s = 0; s < scope_count; ++s) {
    out[scope_names[s]] = qn::text::make_str(std::u32string_view(values[s]));
  }
  return out;
}

/// A values mapping as the matcher reads it; a scope it lacks counts as empty.
Values read_values_mapping(nb::handle mapping) {
  Values values;
  for (size_t s = 0; s < scope_count; ++s) {
    nb::object key = nb::str(scope_names[s]);
    if (!qn::host::is_in(mapping, key)) continue;
    nb::object value = mapping[key];
    if (has_text(value)) lower_u32(value, values[s]);
  }
  return values;
}

bool pattern_matches(nb::handle values, nb::handle pattern) {
  return compile_matcher(pattern).matches(read_values_mapping(values));
}

nb::object match_group_of(nb::handle values, nb::handle group_patterns) {
  const GroupTable table = compile_groups(group_patterns);
  const size_t hit = match_group(read_values_mapping(values), table);
  if (hit == npos) return nb::none();
  return nb::make_tuple(table[hit].name, table[hit].rules);
}

nb::tuple resolve_group_name(nb::handle sym, nb::handle group_patterns) {
  const GroupTable configured = compile_groups(group_patterns);
  const SymbolFields f = read_symbol(sym);
  Values values;
  read_values(f, values);
  Decision d = decide(configured, f, values);
  switch (d.kind) {
    case Decision::configured:
      return nb::make_tuple(configured[d.idx].name, configured[d.idx].rules);
    case Decision::builtin:
      return nb::make_tuple(default_table()[d.idx].name, default_table()[d.idx].rules);
    case Decision::owner: {
      nb::str label_obj = qn::text::make_str(std::u32string_view(d.label));
      return nb::make_tuple(label_obj, owner_rules(label_obj));
    }
    default:
      return nb::make_tuple(unassigned, nb::make_tuple("*"));
  }
}

nb::object ownership_component_name(nb::handle sym) {
  std::optional<std::u32string> label = ownership_name(read_symbol(sym));
  if (!label) return nb::none();
  return qn::text::make_str(std::u32string_view(*label));
}

nb::str normalize_ownership_label(nb::handle value) {
  if (!has_text(value)) return nb::str("");
  std::u32string scratch;
  read_text(value, scratch);
  return qn::text::make_str(ownership_label(scratch));
}

bool symbol_targets_ram(nb::handle sym, nb::handle section_category_by_name) {
  Categories categories(section_category_by_name);
  std::u32string scratch;
  return targets_ram(read_symbol(sym).section_name, categories, scratch);
}

nb::set identifier_tokens(nb::handle value) {
  nb::set out;
  const std::u32string lowered = lower_u32(value);
  any_token(lowered, [&out](std::u32string_view t) {
    out.add(qn::text::make_str(t));
    return false;
  });
  return out;
}

// ---- the module's tables as host values ----

nb::dict scope_alias_table() {
  nb::dict out;
  for (const Alias& a : scope_aliases) out[qn::text::make_str(a.word)] = scope_names[a.scope];
  return out;
}

nb::dict default_group_table() {
  nb::dict out;
  for (const GroupPatterns& g : default_table()) out[g.name] = g.rules;
  return out;
}

template <size_t N>
nb::frozenset word_set(const std::string_view (&words)[N]) {
  nb::set out;
  for (std::string_view w : words) out.add(nb::str(w.data(), w.size()));
  return nb::frozenset(out);
}

}  // namespace

NB_MODULE(component_groups, m) {
  m.doc() = "Component grouping: symbols into named components with their RAM and flash bytes.";
  qn::host::bind_names(m, "quelmark.domain", {"ComponentGroup"});

  m.def("group_symbols_by_component", &group_symbols_by_component, nb::arg("symbols"),
        nb::arg("config"), nb::arg("section_category_by_name").none() = nb::none());
  m.def("_resolve_group_name", &resolve_group_name, nb::arg("symbol"), nb::arg("group_patterns"));
  m.def("_match_group", &match_group_of, nb::arg("values"), nb::arg("group_patterns"));
  m.def("_pattern_matches", &pattern_matches, nb::arg("values"), nb::arg("pattern"));
  m.def("_symbol_values", &symbol_values, nb::arg("symbol"));
  m.def("_ownership_component_name", &ownership_component_name, nb::arg("symbol"));
  m.def("_normalize_ownership_label", &normalize_ownership_label, nb::arg("value").none());
  m.def("_symbol_targets_ram", &symbol_targets_ram, nb::arg("symbol"),
        nb::arg("section_category_by_name").none());
  m.def("_identifier_tokens", &identifier_tokens, nb::arg("value"));

  m.attr("_SCOPE_ALIASES") = scope_alias_table();
  m.attr("_DEFAULT_GROUP_PATTERNS") = default_group_table();
  m.attr("_RAM_REGION_CATEGORIES") = word_set(ram_region_categories);
  m.attr("_FLASH_REGION_CATEGORIES") = word_set(flash_region_categories);
  m.attr("_RAM_SECTION_TOKENS") = word_set(ram_section_tokens);
}
