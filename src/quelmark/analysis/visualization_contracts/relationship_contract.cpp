// The relationship views of the memory view, each built only when its flag
// is on: a sankey of the bytes flowing from input sections through output
// sections into memory regions (from the symbols, or from the sections when
// no symbol has bytes), and a graph of components owning objects, objects
// placing bytes in regions and objects holding their largest symbols. Both
// are cut to caps and report their counts and whether anything was cut.
//
// One native pass over the symbols accumulates exact totals per name and per
// pair of names (names are matched as the host's dict matches them); host
// mappings are made only for the nodes and links the views keep. Rankings
// are stable sorts, natively for exact ints and strs, by the host's own sort
// otherwise. Invariant: nothing is raised of the module's own; host errors
// (a size that is no integer, a name that is no text) pass through unchanged.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quelmark_native.h"

namespace {

using namespace qn::host;  // the host operations every builder of the view uses
using qn::ints::Exact;
using qn::records::SectionPlacement;

struct Keys {
  nb::handle id{intern("id")}, name{intern("name")}, display_name{intern("display_name")},
      kind{intern("kind")}, value_bytes{intern("value_bytes")}, source{intern("source")},
      target{intern("target")}, value{intern("value")}, value_kib{intern("value_kib")},
      nodes{intern("nodes")}, links{intern("links")}, source_basis{intern("source_basis")},
      truncated{intern("truncated")}, stats{intern("stats")}, sankey{intern("sankey")},
      graph{intern("graph")}, sankey_enabled{intern("sankey_enabled")},
      relationship_graph_enabled{intern("relationship_graph_enabled")}, symbols{intern("symbols")},
      sections{intern("sections")}, empty{intern("")},
      unassigned_region{intern("UNASSIGNED_REGION")};
};

struct Handles {
  qn::host::BoundNames bound;  // the caps bound from _limits
  Keys k;
  nb::handle zero, kib;  // 0, 1024
};

constexpr auto& handles = qn::host::module_handles<Handles>;

void load_handles(nb::module_& m) {
  Handles& h = qn::host::load_module_handles<Handles>(m);
  h.zero = nb::int_(0).release();
  h.kib = nb::int_(1024).release();
}

// ---- accumulators ----

/// Exact byte totals by name, in order of first use; names match as dict keys do.
struct Totals {
  qn::views::NameIndex index;
  std::vector<nb::object> names;
  std::vector<Exact> totals;

  size_t add(nb::handle name, const Exact& amount) {
    bool added = false;
    const size_t idx = index.find_or_add(name, added);
    if (added) {
      names.push_back(nb::borrow(name));
      totals.emplace_back();
    }
    totals[idx] = qn::ints::add(totals[idx], amount);
    return idx;
  }
  nb::object total(size_t idx) const { return qn::ints::to_host(totals[idx]); }
};

/// Exact byte totals by pair of positions, in order of first use.
struct PairTotals {
  std::map<std::pair<size_t, size_t>, size_t> index;
  std::vector<std::pair<size_t, size_t>> pairs;
  std::vector<Exact> totals;

  size_t add(size_t a, size_t b, const Exact& amount) {
    auto [it, added] = index.try_emplace({a, b}, pairs.size());
    if (added) {
      pairs.push_back({a, b});
      totals.emplace_back();
    }
    totals[it->second] = qn::ints::add(totals[it->second], amount);
    return it->second;
  }
};

/// `int(size)`, 0 when negative.
nb::object byte_count(nb::handle size) {
  nb::object value = to_int(size);
  return compare(value, handles().zero, Py_LT) ? nb::borrow(handles().zero) : value;
}

/// The bytes of a size as byte_count counts them, in `out`; false for none.
bool read_bytes(nb::handle size, Exact& out) {
  long long value = 0;
  if (qn::ints::as_i64(size, value)) {
    out = Exact{value > 0 ? value : 0, {}};
    return value > 0;
  }
  nb::object count = byte_count(size);
  out = qn::ints::exact_from_host(count);
  return is_true(count);
}

/// Positions of `totals` in descending (total, name) order.
std::vector<size_t> ranked(const Totals& totals) {
  std::vector<nb::object> owned;
  for (size_t i = 0; i < totals.names.size(); ++i) {
    owned.push_back(totals.total(i));
    owned.push_back(totals.names[i]);
  }
  std::vector<nb::handle> keys(owned.begin(), owned.end());
  return qn::order::stable_order_rows_reversed(keys, 2);
}

/// Which positions of `totals` are among the first `cap` ranked ones.
std::vector<bool> selected(const std::vector<size_t>& order, nb::handle cap) {
  std::vector<bool> out(order.size(), false);
  const size_t keep = qn::views::head_count(cap, order.size());
  for (size_t i = 0; i < keep; ++i) out[order[i]] = true;
  return out;
}

nb::object prefixed(const char* prefix, nb::handle name) {
  return steal_checked(PyUnicode_Concat(nb::str(prefix).ptr(), name.ptr()));
}

bool exceeds(size_t count, nb::handle cap) {
  return compare(nb::int_(count), cap, Py_GT);
}

/// A link before the cut: its ends and value, and the mapping once kept.
struct Link {
  nb::object source, target, value;
  const char* kind;
  size_t from = 0, to = 0;  // positions of its ends in their tables
  int from_table = 0, to_table = 0;
};

/// The links in descending (value, source, target) order.
std::vector<size_t> ranked_links(const std::vector<Link>& links) {
  std::vector<nb::handle> keys;
  for (const Link& l : links) {
    keys.push_back(l.value);
    keys.push_back(l.source);
    keys.push_back(l.target);
  }
  return qn::order::stable_order_rows_reversed(keys, 3);
}

nb::dict link_mapping(const Link& l, bool with_kib) {
  const Handles& h = handles();
  const Keys& k = h.k;
  nb::dict out;
  set_item(out, k.source, l.source);
  set_item(out, k.target, l.target);
  set_item(out, k.value, l.value);
  set_item(out, k.value_bytes, l.value);
  if (with_kib) {
    set_item(out, k.value_kib, steal_checked(PyNumber_TrueDivide(l.value.ptr(), h.kib.ptr())));
  }
  set_item(out, k.kind, nb::str(l.kind));
  return out;
}

nb::dict node_mapping(nb::handle id, nb::handle display, const char* kind, nb::handle value) {
  const Keys& k = handles().k;
  nb::dict out;
  set_item(out, k.id, id);
  set_item(out, k.name, id);
  set_item(out, k.display_name, display);
  set_item(out, k.kind, nb::str(kind));
  set_item(out, k.value_bytes, value);
  return out;
}

nb::dict stats_mapping(std::initializer_list<std::pair<const char*, size_t>> counts) {
  nb::dict out;
  for (const auto& [key, count] : counts) set_item(out, intern(key), nb::int_(count));
  return out;
}

// ---- sankey ----

/// Where the bytes of one flow go: positions in the five accumulators.
struct Route {
  size_t input, output, region, input_output, output_region;
};

struct Sankey {
  Totals inputs, outputs, regions;
  PairTotals input_output, output_region;

  Route add(nb::handle input, nb::handle output, nb::handle region, const Exact& amount) {
    const size_t in = inputs.add(input, amount);
    const size_t out = outputs.add(output, amount);
    const size_t reg = regions.add(region, amount);
    return {in, out, reg, input_output.add(in, out, amount), output_region.add(out, reg, amount)};
  }
  void add(const Route& r, const Exact& amount) {
    for (auto [totals, idx] : {std::pair{&inputs.totals, r.input},
                               {&outputs.totals, r.output},
                               {&regions.totals, r.region},
                               {&input_output.totals, r.input_output},
                               {&output_region.totals, r.output_region}}) {
      (*totals)[idx] = qn::ints::add((*totals)[idx], amount);
    }
  }
};

/// The region a name maps to, trimmed; the placeholder when there is none.
nb::object region_or_placeholder(nb::handle region) {
  nb::object name = qn::views::stripped_or_empty(region);
  return is_true(name) ? name : nb::borrow(handles().k.unassigned_region);
}

void flows_from_symbols(Sankey& s, nb::handle symbols, nb::handle section_to_region) {
  const Keys& k = handles().k;
  qn::views::NameIndex sections;  // section name -> its route, found once per name
  std::vector<Route> routes;
  Exact amount;
  for (nb::handle sym : symbols) {
    if (!read_bytes(qn::views::sym_size(sym), amount)) continue;
    nb::object section = qn::views::stripped_or_empty(qn::views::sym_section_name(sym));
    if (PyUnicode_Check(section.ptr()) ? PyUnicode_GET_LENGTH(section.ptr()) == 0
                                       : !is_true(section)) {
      continue;
    }
    bool added = false;
    const size_t idx = sections.find_or_add(section, added);
    if (added) {
      nb::object region =
          region_or_placeholder(qn::text::strip(get(section_to_region, section, k.empty)));
      routes.push_back(s.add(section, section, region, amount));
    } else {
      s.add(routes[idx], amount);
    }
  }
}

void flows_from_sections(Sankey& s, nb::handle section_map) {
  nb::list sections = qn::host::list_of(section_map.attr("values")());
  std::vector<nb::object> owned;
  for (nb::handle sec : sections) {
    const auto* rec = qn::records::native<SectionPlacement>(sec);
    owned.push_back(rec ? rec->name : sec.attr("name"));
    owned.push_back(rec ? rec->vma : sec.attr("vma"));
  }
  std::vector<nb::handle> keys(owned.begin(), owned.end());
  for (size_t idx : qn::order::stable_order_rows(keys, 2)) {
    nb::handle sec = sections[idx];
    const auto* rec = qn::records::native<SectionPlacement>(sec);
    nb::object size = byte_count(rec ? rec->size : sec.attr("size"));
    if (!is_true(size)) continue;
    nb::object name = rec ? rec->name : sec.attr("name");
    nb::object output = qn::text::strip(name);
    if (!is_true(output)) output = nb::str("unnamed-output-section");
    nb::object input = rec ? rec->load_region : sec.attr("load_region");
    if (!is_true(input)) input = name;
    if (!is_true(input)) input = nb::str("unknown-input-section");
    input = qn::text::strip(input);
    s.add(input, output,
          region_or_placeholder(rec ? rec->execution_region : sec.attr("execution_region")),
          qn::ints::exact_from_host(size));
  }
}

/// The links of one flow table whose two ends are selected.
void add_flow_links(std::vector<Link>& links, const PairTotals& flows, const Totals& from,
                    const Totals& to, const std::vector<bool>& from_kept,
                    const std::vector<bool>& to_kept, const char* from_prefix,
                    const char* to_prefix, const char* kind, int from_table) {
  for (size_t i = 0; i < flows.pairs.size(); ++i) {
    const auto [a, b] = flows.pairs[i];
    if (!from_kept[a] || !to_kept[b]) continue;
    links.push_back({prefixed(from_prefix, from.names[a]), prefixed(to_prefix, to.names[b]),
                     qn::ints::to_host(flows.totals[i]), kind, a, b, from_table, from_table + 1});
  }
}

nb::dict build_sankey_view(nb::handle model, nb::handle section_map, nb::handle section_to_region) {
  const Handles& h = handles();
  const Keys& k = h.k;
  const nb::object input_cap = h.bound("_MAX_SANKEY_INPUT_NODES");
  const nb::object output_cap = h.bound("_MAX_SANKEY_OUTPUT_NODES");
  const nb::object link_cap = h.bound("_MAX_SANKEY_LINKS");
  Sankey s;
  flows_from_symbols(s, model.attr("symbols"), section_to_region);
  const bool from_symbols = !s.input_output.pairs.empty() || !s.output_region.pairs.empty();
  if (!from_symbols) flows_from_sections(s, section_map);
  const std::vector<bool> inputs = selected(ranked(s.inputs), input_cap);
  const std::vector<bool> outputs = selected(ranked(s.outputs), output_cap);
  const std::vector<bool> regions(s.regions.names.size(), true);
  std::vector<Link> links;
  add_flow_links(links, s.input_output, s.inputs, s.outputs, inputs, outputs,
                 "input::", "output::", "input_to_output", 0);
  add_flow_links(links, s.output_region, s.outputs, s.regions, outputs, regions,
                 "output::", "region::", "output_to_region", 1);
  const std::vector<size_t> order = ranked_links(links);
  const size_t kept = qn::views::head_count(link_cap, order.size());
  // Which entries of the three tables a kept link touches.
  std::vector<std::vector<bool>> linked{std::vector<bool>(s.inputs.names.size()),
                                        std::vector<bool>(s.outputs.names.size()),
                                        std::vector<bool>(s.regions.names.size())};
  nb::list link_list;
  for (size_t i = 0; i < kept; ++i) {
    const Link& l = links[order[i]];
    linked[static_cast<size_t>(l.from_table)][l.from] = true;
    linked[static_cast<size_t>(l.to_table)][l.to] = true;
    link_list.append(link_mapping(l, true));
  }
  const Totals* tables[] = {&s.inputs, &s.outputs, &s.regions};
  const char* prefixes[] = {"input::", "output::", "region::"};
  const char* kinds[] = {"input_section", "output_section", "memory_region"};
  nb::list nodes;
  for (size_t t = 0; t < 3; ++t) {
    // Within a column the smallest node comes first, equal totals by name.
    std::vector<size_t> column = ranked(*tables[t]);
    for (auto it = column.rbegin(); it != column.rend(); ++it) {
      if (!linked[t][*it]) continue;
      nodes.append(node_mapping(prefixed(prefixes[t], tables[t]->names[*it]), tables[t]->names[*it],
                                kinds[t], tables[t]->total(*it)));
    }
  }
  const bool truncated = exceeds(s.inputs.names.size(), input_cap) ||
                         exceeds(s.outputs.names.size(), output_cap) ||
                         exceeds(links.size(), link_cap);
  nb::dict out;
  set_item(out, k.nodes, nodes);
  set_item(out, k.links, link_list);
  set_item(out, k.source_basis, from_symbols ? k.symbols : k.sections);
  set_item(out, k.truncated, nb::bool_(truncated));
  set_item(out, k.stats,
           stats_mapping({{"inputs_count", s.inputs.names.size()},
                          {"outputs_count", s.outputs.names.size()},
                          {"regions_count", s.regions.names.size()},
                          {"links_count", links.size()},
                          {"rendered_nodes_count", nodes.size()},
                          {"rendered_links_count", link_list.size()}}));
  return out;
}

// ---- relationship graph ----

struct GraphObject {
  std::vector<std::pair<size_t, Exact>> regions;  // bytes per region position, first use first
  std::vector<nb::object> symbols;                // its symbols, in model order
};

struct Graph {
  Totals objects;
  std::vector<GraphObject> detail;  // by object position
  qn::views::NameIndex region_index;
  std::vector<nb::object> regions;  // region names by position

  /// The object's bytes per region, as totals by region name.
  Totals regions_of(size_t obj) const {
    Totals out;
    for (const auto& [region, bytes] : detail[obj].regions) out.add(regions[region], bytes);
    return out;
  }
};

void read_graph_symbols(Graph& g, nb::handle symbols, nb::handle section_to_region) {
  const Keys& k = handles().k;
  qn::views::NameIndex sections;  // section name -> its region position, found once per name
  std::vector<size_t> region_of;
  Exact amount;
  for (nb::handle sym : symbols) {
    if (!read_bytes(qn::views::sym_size(sym), amount)) continue;
    const size_t obj = g.objects.add(qn::views::object_name(sym), amount);
    if (obj == g.detail.size()) g.detail.emplace_back();
    nb::object section = qn::views::stripped_or_empty(qn::views::sym_section_name(sym));
    bool added = false;
    const size_t idx = sections.find_or_add(section, added);
    if (added) {
      nb::object region =
          region_or_placeholder(qn::text::strip(get(section_to_region, section, k.empty)));
      bool new_region = false;
      region_of.push_back(g.region_index.find_or_add(region, new_region));
      if (new_region) g.regions.push_back(region);
    }
    auto& shares = g.detail[obj].regions;
    auto share = std::find_if(shares.begin(), shares.end(),
                              [&](const auto& entry) { return entry.first == region_of[idx]; });
    if (share == shares.end()) {
      shares.push_back({region_of[idx], amount});
    } else {
      share->second = qn::ints::add(share->second, amount);
    }
    g.detail[obj].symbols.push_back(nb::borrow(sym));
  }
}

/// The shown name of a symbol node: demangled name, else name, else a placeholder; trimmed.
nb::object symbol_display(nb::handle sym) {
  nb::object name = qn::views::sym_demangled_name(sym);
  if (!is_true(name)) name = qn::views::sym_name(sym);
  if (!is_true(name)) name = nb::str("unnamed_symbol");
  return qn::text::strip(name);
}

/// A node once: its id, display name, kind position and value.
struct Node {
  nb::object id, display;
  int kind;
  nb::object value;
};

constexpr const char* node_kinds[] = {"component", "object", "memory_region", "symbol"};

/// The candidate symbols of the selected objects, ranked; each (object, symbol, size).
struct Candidate {
  size_t object;
  nb::object sym, size;
};

std::vector<Candidate> ranked_candidates(const Graph& g, const std::vector<size_t>& objects) {
  std::vector<Candidate> all;
  std::vector<nb::object> owned;
  for (size_t obj : objects) {
    for (const nb::object& sym : g.detail[obj].symbols) {
      nb::object size = byte_count(qn::views::sym_size(sym));
      nb::object name = qn::views::sym_demangled_name(sym);
      if (!qn::views::is_set(name)) name = qn::views::sym_name(sym);
      owned.push_back(size);
      owned.push_back(g.objects.names[obj]);
      owned.push_back(name);
      all.push_back({obj, sym, size});
    }
  }
  std::vector<nb::handle> keys(owned.begin(), owned.end());
  std::vector<Candidate> out;
  for (size_t idx : qn::order::stable_order_rows_reversed(keys, 3)) out.push_back(all[idx]);
  return out;
}

nb::dict build_relationship_graph_view(nb::handle model, nb::handle section_to_region,
                                       nb::handle components) {
  const Handles& h = handles();
  const Keys& k = h.k;
  const nb::object object_cap = h.bound("_MAX_GRAPH_OBJECT_NODES");
  const nb::object component_cap = h.bound("_MAX_GRAPH_COMPONENT_NODES");
  const nb::object symbol_cap = h.bound("_MAX_GRAPH_SYMBOL_NODES");
  const nb::object link_cap = h.bound("_MAX_GRAPH_LINKS");
  const nb::dict owners = qn::views::object_owners(components);
  Graph g;
  read_graph_symbols(g, model.attr("symbols"), section_to_region);
  const std::vector<size_t> ranked_objects = ranked(g.objects);
  std::vector<size_t> objects = ranked_objects;
  objects.resize(qn::views::head_count(object_cap, objects.size()));
  Totals component_totals;
  std::vector<nb::object> owner(g.objects.names.size());
  for (size_t obj : objects) {
    owner[obj] = qn::views::owner_of(owners, g.objects.names[obj]);
    component_totals.add(owner[obj], g.objects.totals[obj]);
  }
  const std::vector<bool> component_kept = selected(ranked(component_totals), component_cap);
  std::vector<Candidate> candidates = ranked_candidates(g, objects);
  const size_t candidate_count = candidates.size();
  candidates.resize(qn::views::head_count(symbol_cap, candidates.size()));

  // Each selected object hangs under its component, or under "Unassigned" when
  // its component is beyond the cap; a component or region node is worth every
  // byte its links carry.
  std::vector<Node> nodes;
  std::vector<Link> links;
  Totals shown_components, shown_regions;
  for (size_t obj : objects) {
    const long long found = component_totals.index.find(owner[obj]);
    nb::object component = found >= 0 && component_kept[static_cast<size_t>(found)]
                               ? owner[obj]
                               : nb::borrow(qn::views::unassigned());
    shown_components.add(component, g.objects.totals[obj]);
    nb::object object_id = prefixed("object::", g.objects.names[obj]);
    const nb::object total = g.objects.total(obj);
    nodes.push_back({object_id, g.objects.names[obj], 1, total});
    links.push_back({prefixed("component::", component), object_id, total, "component_to_object"});
    const Totals shares = g.regions_of(obj);
    for (size_t r : ranked(shares)) {
      shown_regions.add(shares.names[r], shares.totals[r]);
      links.push_back(
          {object_id, prefixed("region::", shares.names[r]), shares.total(r), "object_to_region"});
    }
  }
  for (size_t i = 0; i < shown_components.names.size(); ++i) {
    const nb::object& name = shown_components.names[i];
    nodes.push_back({prefixed("component::", name), name, 0, shown_components.total(i)});
  }
  for (size_t i = 0; i < shown_regions.names.size(); ++i) {
    const nb::object& name = shown_regions.names[i];
    nodes.push_back({prefixed("region::", name), name, 2, shown_regions.total(i)});
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    nb::object display = symbol_display(c.sym);
    // Concatenation, not formatting: a name that is no text raises instead of being read as one.
    const nb::str separator("::");
    const nb::str index(std::to_string(i).c_str());
    nb::object id = prefixed("symbol::", g.objects.names[c.object]);
    for (nb::handle piece :
         {nb::handle(separator), nb::handle(display), nb::handle(separator), nb::handle(index)}) {
      id = steal_checked(PyUnicode_Concat(id.ptr(), piece.ptr()));
    }
    nodes.push_back({id, display, 3, c.size});
    links.push_back(
        {prefixed("object::", g.objects.names[c.object]), id, c.size, "object_to_symbol"});
  }
  const std::vector<size_t> order = ranked_links(links);
  const size_t kept = qn::views::head_count(link_cap, order.size());
  nb::object linked = steal_checked(PySet_New(nullptr));
  nb::list link_list;
  for (size_t i = 0; i < kept; ++i) {
    const Link& l = links[order[i]];
    if (PySet_Add(linked.ptr(), l.source.ptr()) != 0 ||
        PySet_Add(linked.ptr(), l.target.ptr()) != 0) {
      throw nb::python_error();
    }
    link_list.append(link_mapping(l, false));
  }
  std::vector<nb::object> owned;
  std::vector<size_t> shown;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!qn::host::is_in(linked, nodes[i].id)) continue;
    shown.push_back(i);
    owned.push_back(nb::int_(nodes[i].kind));
    owned.push_back(nodes[i].value);
    owned.push_back(nodes[i].display);
  }
  std::vector<nb::handle> keys(owned.begin(), owned.end());
  nb::list node_list;
  for (size_t idx : qn::order::stable_order_rows(keys, 3, 0b010)) {
    const Node& n = nodes[shown[idx]];
    node_list.append(node_mapping(n.id, n.display, node_kinds[n.kind], n.value));
  }
  // Cut only when something was left out: a component beyond its cap is folded, not cut.
  const bool truncated = exceeds(ranked_objects.size(), object_cap) ||
                         exceeds(candidate_count, symbol_cap) || exceeds(links.size(), link_cap);
  nb::dict out;
  set_item(out, k.nodes, node_list);
  set_item(out, k.links, link_list);
  set_item(out, k.truncated, nb::bool_(truncated));
  set_item(out, k.stats,
           stats_mapping({{"objects_count", ranked_objects.size()},
                          {"components_count", component_totals.names.size()},
                          {"symbols_count", candidates.size()},
                          {"links_count", links.size()},
                          {"rendered_nodes_count", node_list.size()},
                          {"rendered_links_count", link_list.size()}}));
  return out;
}

// ---- the views a run asked for ----

nb::dict build_relationship_views(nb::handle model, nb::handle section_map,
                                  nb::handle section_to_region, nb::handle components,
                                  nb::handle feature_flags) {
  const Keys& k = handles().k;
  nb::dict out;
  if (is_true(get(feature_flags, k.sankey_enabled, Py_False))) {
    set_item(out, k.sankey, build_sankey_view(model, section_map, section_to_region));
  }
  if (is_true(get(feature_flags, k.relationship_graph_enabled, Py_False))) {
    set_item(out, k.graph, build_relationship_graph_view(model, section_to_region, components));
  }
  return out;
}

}  // namespace

NB_MODULE(relationship_contract, m) {
  m.doc() = "Sankey and relationship-graph views of the memory view.";
  load_handles(m);
  qn::host::bind_names(m, "collections", {"defaultdict"});
  qn::host::bind_names(m, qn::views::limits_module,
                       {"_MAX_SANKEY_INPUT_NODES", "_MAX_SANKEY_OUTPUT_NODES", "_MAX_SANKEY_LINKS",
                        "_MAX_GRAPH_COMPONENT_NODES", "_MAX_GRAPH_OBJECT_NODES",
                        "_MAX_GRAPH_SYMBOL_NODES", "_MAX_GRAPH_LINKS"});
  qn::host::bind_names(m, "quelmark.domain", {"ComponentGroup", "SectionPlacement", "SymbolEntry"});
  qn::host::bind_names(m, "quelmark.toolchains.base", {"NormalizedBuildModel"});

  m.def("_build_relationship_views", &build_relationship_views, nb::kw_only(),
        nb::arg("model").none(), nb::arg("section_map").none(), nb::arg("section_to_region").none(),
        nb::arg("components").none(), nb::arg("feature_flags").none());
  m.def("_build_sankey_view", &build_sankey_view, nb::kw_only(), nb::arg("model").none(),
        nb::arg("section_map").none(), nb::arg("section_to_region").none());
  m.def("_build_relationship_graph_view", &build_relationship_graph_view, nb::kw_only(),
        nb::arg("model").none(), nb::arg("section_to_region").none(), nb::arg("components").none());
}
