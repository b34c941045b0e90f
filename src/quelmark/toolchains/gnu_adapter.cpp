// Merges the parse results of one GNU build (linker script, map file, ELF
// image) into the normalised build model: one categorised region per name,
// section placements confirmed by the linker script, symbols with their
// sections resolved, stack and heap hints, and core assignments inferred from
// region names.
//
// Nothing is an error here: what had to be guessed becomes an assumption text
// and what cannot be resolved an ambiguity text, both carried in the model.
// Favours speed where builds are large: symbols find their section through an
// index over the sized section ranges (the same answer as walking the ranges
// in order and taking the first that holds the address), and sorting runs
// natively whenever the keys are plain integers and texts.

#include "quelmark_native.h"

#include <string>
#include <string_view>
#include <vector>

namespace nb = nanobind;
namespace qn = quelmark;
namespace rec = quelmark::records;

namespace quelmark::records {

/// One region name while records merge: the winning record's start and size,
/// and the union of all attributes and sources of the name.
struct RegionAggregate {
  // Start and size are replaced together, so they stay those of one record, while attributes and
  // sources are host sets that merge_region grows in place. The member order matters too, since
  // merge_region fills the aggregate by position.
  nb::object start_address, size, attributes, sources;
};
template <>
struct Traits<RegionAggregate> {
  using T = RegionAggregate;
  static constexpr const char* name = "_RegionAggregate";
  static constexpr bool frozen = false;
  static constexpr Field<T> fields[] = {
      {"start_address", &T::start_address},
      {"size", &T::size},
      {"attributes", &T::attributes},
      {"sources", &T::sources},
  };
};

}  // namespace quelmark::records

namespace {

using qn::host::compare;

constexpr const char* fallback_assumption = "adapter.gnu_fallback_for_unknown_toolchain";
constexpr const char* partial_sizes_assumption =
    "section_sizes_may_be_partial_for_linker_only_rules";
constexpr const char* unresolved_prefix = "sections_without_execution_region=";

// ---- host handles, looked up once when the module loads ----

struct Handles {
  qn::host::BoundNames bound;  // names bound from other modules, read per call
  nb::handle gnu, unknown;
  nb::handle origin_linker, origin_inferred;
  nb::handle tcm, retention, external_flash, external_ram, flash, ram, custom;
  nb::handle value_objects;         // quelmark.domain.value_objects
  nb::handle code_name, data_name;  // placeholder section names a map may give symbols
};

Handles& handles() {
  // Built on first use and then shared by the whole module; load_handles fills it when the module
  // is initialised, and the steps below rely on that having happened.
  static Handles h;
  return h;
}

void load_handles(nb::module_& m) {
  using qn::host::import_attr;
  constexpr const char* models = "quelmark.parsers.models";
  constexpr const char* domain = "quelmark.domain";
  Handles& h = handles();
  h.bound = qn::host::BoundNames(m);
  h.gnu = import_attr(models, "ToolchainKind.GNU");
  h.unknown = import_attr(models, "ToolchainKind.UNKNOWN");
  h.origin_linker = import_attr(domain, "RegionSourceOrigin.LINKER");
  h.origin_inferred = import_attr(domain, "RegionSourceOrigin.INFERRED");
  h.tcm = import_attr(domain, "MemoryRegionCategory.TCM");
  h.retention = import_attr(domain, "MemoryRegionCategory.RETENTION");
  h.external_flash = import_attr(domain, "MemoryRegionCategory.EXTERNAL_FLASH");
  h.external_ram = import_attr(domain, "MemoryRegionCategory.EXTERNAL_RAM");
  h.flash = import_attr(domain, "MemoryRegionCategory.FLASH");
  h.ram = import_attr(domain, "MemoryRegionCategory.RAM");
  h.custom = import_attr(domain, "MemoryRegionCategory.CUSTOM");
  // release() hands the reference over without dropping it. The plain handles do not own what they
  // point to, so without it the object could be freed as soon as the temporary goes away.
  h.value_objects = nb::module_::import_("quelmark.domain.value_objects").release();
  h.code_name = nb::str(".code").release();
  h.data_name = nb::str(".data").release();
}

// A value that is not text, None included, counts as empty. The type check has to come first
// because PyUnicode_GET_LENGTH may be applied to text objects alone.
bool is_non_empty_text(nb::handle value) {
  return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0;
}

/// The distinct texts of `names` in code-point order, as a tuple.
nb::tuple sorted_tuple(const nb::set& names) {
  return nb::tuple(qn::host::sorted_list(names));
}

/// Order-keeping de-duplication (the first occurrence stays), as a tuple.
nb::tuple unique_tuple(const nb::list& texts) {
  // A host dict keeps insertion order, so its keys serve as an ordered set: the texts a, b, a give
  // (a, b).
  nb::dict seen;
  for (nb::handle text : texts) {
    if (!seen.contains(text)) seen[text] = nb::none();
  }
  return nb::tuple(seen.keys());
}

// Hands rec::field both the native view of the result and the attribute name, so a host object
// that merely has the right attributes can be read as well.
nb::object result_field(nb::handle result, nb::object rec::ArtifactParseResult::* member,
                        const char* name) {
  return rec::field(result, rec::native<rec::ArtifactParseResult>(result), member, name);
}

nb::object parsed_field(nb::handle parsed, nb::object rec::ParsedArtifactSet::* member,
                        const char* name) {
  return rec::field(parsed, rec::native<rec::ParsedArtifactSet>(parsed), member, name);
}

/// A list of one parse result (or an empty list when it is None).
nb::object list_of(nb::handle parsed, nb::object rec::ParsedArtifactSet::* which,
                   const char* which_name, nb::object rec::ArtifactParseResult::* member,
                   const char* member_name) {
  nb::object result = parsed_field(parsed, which, which_name);
  // An artifact that was not parsed gives an empty list, so the callers can loop over the answer
  // without asking whether the linker script, map or ELF result is there.
  if (result.is_none()) return nb::list();
  return result_field(result, member, member_name);
}

// ---- regions ----

nb::list iter_region_records(nb::handle parsed) {
  using P = rec::ParsedArtifactSet;
  using R = rec::ArtifactParseResult;
  nb::list out;
  // This order has an effect: merge_region replaces a start and size on a strictly larger size
  // alone, so on equal sizes the linker record beats the map record, and the map record beats the
  // ELF one.
  for (auto [member, name] :
       {std::pair{&P::linker, "linker"}, std::pair{&P::map, "map"}, std::pair{&P::elf, "elf"}}) {
    for (nb::handle region : list_of(parsed, member, name, &R::memory_regions, "memory_regions")) {
      out.append(region);
    }
  }
  return out;
}

// The search is case-sensitive as used here, so needles are written in lower case to fit the
// lowered name passed in.
template <class Char>
bool has(qn::text::View<Char> text, std::string_view needle) {
  return qn::text::find_ascii(text, needle) != qn::text::View<Char>::npos;
}

/// A category from the region name's substrings, or nothing.
nb::handle category_from_name(nb::handle name) {
  nb::object lowered = qn::text::lower(name);
  const Handles& h = handles();
  // The first test that holds decides, so narrow categories stand before wide ones: "dtcm_ram" is
  // TCM although it contains "ram", "retention_ram" is RETENTION, and "ext_flash" has to be caught
  // before the plain "flash" test.
  return qn::text::visit(lowered, [&](auto s) -> nb::handle {
    if (has(s, "itcm") || has(s, "dtcm") || has(s, "tcm")) return h.tcm;
    if (has(s, "retention") || has(s, "standby")) return h.retention;
    if (has(s, "ext") && has(s, "flash")) return h.external_flash;
    if (has(s, "ext") && has(s, "ram")) return h.external_ram;
    if (has(s, "flash")) return h.flash;
    if (has(s, "ram") || has(s, "sram")) return h.ram;
    // A null handle, which tests as false, tells infer_region_category to go on to the attributes.
    return nb::handle();
  });
}

nb::object infer_region_category(nb::handle name, nb::handle attributes) {
  const Handles& h = handles();
  // The name outranks the attributes: a region called "FLASH" stays flash even when it is marked
  // writable. Attributes are looked at when the name says nothing.
  if (nb::handle by_name = category_from_name(name)) return nb::borrow(by_name);
  // Lowering the texts first makes "X" and "x" the same flag.
  nb::set flags;
  for (nb::handle attr : attributes) flags.add(qn::text::lower(attr));
  // Whole attribute texts: "rx" is neither "x" nor "w".
  if (flags.contains("x") && !flags.contains("w")) return nb::borrow(h.flash);
  // Reached when the executable-and-not-writable test failed. The separate attributes r, w, x
  // therefore give RAM and r, x give flash, while a lone "rx" matches neither test and ends as
  // CUSTOM.
  if (flags.contains("w") || flags.contains("rw")) return nb::borrow(h.ram);
  return nb::borrow(h.custom);
}

/// Merges one record into the aggregates: the larger size wins start and size.
void merge_region(nb::dict& aggregates, nb::handle record) {
  using M = rec::MemoryRegionRecord;
  const M* r = rec::native<M>(record);
  nb::object name = rec::field(record, r, &M::name, "name");
  nb::object start = rec::field(record, r, &M::start_address, "start_address");
  nb::object size = rec::field(record, r, &M::size, "size");
  nb::object attributes = rec::field(record, r, &M::attributes, "attributes");
  nb::object source = rec::field(record, r, &M::source, "source");
  // The lookup returns null both for a missing name and for a failure such as an unhashable name,
  // so the error state has to be asked before null may be read as a new region. The pointer is
  // borrowed; the dict keeps the aggregate alive.
  PyObject* found = PyDict_GetItemWithError(aggregates.ptr(), name.ptr());
  if (!found && PyErr_Occurred()) throw nb::python_error();
  if (!found) {
    nb::set sources;
    sources.add(source);
    // nb::set(attributes) builds a fresh set. Later records add to it in place, and sharing the
    // record's own collection would change the parser's data.
    aggregates[name] = rec::make(rec::RegionAggregate{start, size, nb::set(attributes), sources});
    return;
  }
  // inst_ptr does not check the type. That holds here because the values of this dict are made a
  // few lines above and nowhere else.
  auto* agg = nb::inst_ptr<rec::RegionAggregate>(found);
  // Strictly larger, so on a tie the earlier record stays. Start and size move together: with 512
  // bytes at 0 followed by 1024 bytes at 4096, the region becomes 1024 bytes at 4096, never a mix
  // of both records.
  if (compare(size, agg->size, Py_GT)) {
    agg->start_address = start;
    agg->size = size;
  }
  // Attributes and source are added whether or not this record won the size comparison, so the
  // losing record still counts towards the category and the origin.
  for (nb::handle attr : attributes) {
    if (PySet_Add(agg->attributes.ptr(), attr.ptr()) != 0) throw nb::python_error();
  }
  if (PySet_Add(agg->sources.ptr(), source.ptr()) != 0) throw nb::python_error();
}

// Turns a finished aggregate into the model's region. The end address is inclusive: start
// 0x20000000 and size 0x1000 give 0x20000FFF, and a size of 0 gives an end one below the start.
nb::object make_region(nb::handle name, const rec::RegionAggregate& agg, nb::handle from_iterable) {
  const Handles& h = handles();
  const nb::set sources = nb::borrow<nb::set>(agg.sources);
  // One linker or map record is enough for the LINKER origin; a region known from other sources
  // alone, such as the ELF image, is marked INFERRED.
  const bool declared = sources.contains("linker") || sources.contains("map");
  return rec::make(rec::MemoryRegion{nb::borrow(name), infer_region_category(name, agg.attributes),
                                     agg.start_address, agg.start_address + agg.size - nb::int_(1),
                                     agg.size, from_iterable(agg.attributes),
                                     nb::borrow(declared ? h.origin_linker : h.origin_inferred)});
}

// Merges all records by name first and builds the regions afterwards, because category, end
// address and origin depend on the complete union of attributes and sources.
nb::list normalize_regions(nb::handle parsed) {
  nb::dict aggregates;
  for (nb::handle record : iter_region_records(parsed)) merge_region(aggregates, record);
  nb::object from_iterable =
      qn::host::module_attr(handles().value_objects, "AttributeSet").attr("from_iterable");
  nb::list regions;
  // Runs parallel to regions: keys[i] must describe regions[i], since the sort yields positions
  // that reorder then applies to the list. The order is by start address, then name, and equal
  // keys keep their merge order.
  std::vector<qn::order::NumTextKey> keys;
  for (auto [name, agg_obj] : aggregates) {
    const auto* agg = nb::inst_ptr<rec::RegionAggregate>(agg_obj);
    nb::object region = make_region(name, *agg, from_iterable);
    const auto* r = nb::inst_ptr<rec::MemoryRegion>(region);
    keys.push_back({r->start_address, r->name});
    regions.append(region);
  }
  return qn::order::reorder(regions, qn::order::stable_order(keys));
}

// ---- sections ----

bool is_non_allocated(nb::handle name) {
  // A name that is not text counts as allocated, so its record is kept.
  if (!PyUnicode_Check(name.ptr())) return false;
  return qn::text::visit(name, [](auto s) { return qn::sections::is_non_loaded(s); });
}

/// A host tuple of the texts.
template <size_t N>
nb::tuple make_text_tuple(const std::string_view (&texts)[N]) {
  nb::list out;
  // The length is passed along because a string_view need not end in a null character.
  for (std::string_view text : texts) out.append(nb::str(text.data(), text.size()));
  return nb::tuple(out);
}

/// `own` when it is a non-empty text, else the hint's field, else None.
nb::object region_or_hint(nb::handle own, nb::handle hint, nb::object rec::SectionRecord::* member,
                          const char* name) {
  if (is_non_empty_text(own)) return nb::borrow(own);
  // A null handle means that the linker script has no record of this name, which differs from a
  // record whose field is None. In the latter case None is what the hint returns.
  if (!hint) return nb::none();
  return rec::field(hint, rec::native<rec::SectionRecord>(hint), member, name);
}

struct SectionFields {
  nb::object name, execution_region, load_region, vma, lma, size;
};

SectionFields read_section(nb::handle record) {
  using S = rec::SectionRecord;
  const S* s = rec::native<S>(record);
  return {rec::field(record, s, &S::name, "name"),
          rec::field(record, s, &S::execution_region, "execution_region"),
          rec::field(record, s, &S::load_region, "load_region"),
          rec::field(record, s, &S::vma, "vma"),
          rec::field(record, s, &S::lma, "lma"),
          rec::field(record, s, &S::size, "size")};
}

// Takes the regions separately from the fields, because the caller may have filled them from the
// linker hint; f.execution_region and f.load_region are not looked at here.
nb::object make_placement(SectionFields&& f, nb::object exec, nb::object load,
                          nb::handle contributors) {
  return rec::make(rec::SectionPlacement{f.name, std::move(exec), std::move(load), f.vma, f.lma,
                                         f.size, nb::borrow(contributors), nb::int_(0), nb::int_(0),
                                         nb::none()});
}

// Map records come first and supply addresses and sizes, with the linker record of the same name
// filling in missing regions. Linker records whose name no kept map record used are then added on
// their own.
nb::list normalize_sections(nb::handle parsed) {
  using P = rec::ParsedArtifactSet;
  using R = rec::ArtifactParseResult;
  nb::object map_sections = list_of(parsed, &P::map, "map", &R::sections, "sections");
  nb::object linker_sections = list_of(parsed, &P::linker, "linker", &R::sections, "sections");
  nb::dict linker_by_name;  // the last record of a name is its hint
  for (nb::handle record : linker_sections) linker_by_name[read_section(record).name] = record;
  const nb::tuple both = nb::make_tuple("map", "linker"), map_only = nb::make_tuple("map"),
                  linker_only = nb::make_tuple("linker");
  nb::set consumed;
  nb::list placements;
  for (nb::handle record : map_sections) {
    SectionFields f = read_section(record);
    // The skip comes before the name is marked as consumed, so a map record dropped here does not
    // hold back a linker record of the same name.
    if (is_non_allocated(f.name)) continue;
    PyObject* hint = PyDict_GetItemWithError(linker_by_name.ptr(), f.name.ptr());
    if (!hint && PyErr_Occurred()) throw nb::python_error();
    // Marks the name rather than the record. Several map records of one name each get a placement
    // with the same hint, and the second loop leaves out all linker records of that name.
    if (hint) consumed.add(f.name);
    nb::object exec = region_or_hint(f.execution_region, hint,
                                     &rec::SectionRecord::execution_region, "execution_region");
    nb::object load =
        region_or_hint(f.load_region, hint, &rec::SectionRecord::load_region, "load_region");
    placements.append(make_placement(std::move(f), exec, load, hint ? both : map_only));
  }
  for (nb::handle record : linker_sections) {
    SectionFields f = read_section(record);
    if (consumed.contains(f.name)) continue;
    // There is no second source to ask here, so the regions stay as read; an execution region of
    // None is reported later by ambiguities_for.
    nb::object exec = f.execution_region, load = f.load_region;
    placements.append(make_placement(std::move(f), exec, load, linker_only));
  }
  // One key per placement in the same order, sorted by vma and then name. This order also decides
  // which section a symbol gets when ranges overlap, because index_ranges adds them in it.
  std::vector<qn::order::NumTextKey> keys;
  for (nb::handle p : placements) {
    const auto* s = nb::inst_ptr<rec::SectionPlacement>(p);
    keys.push_back({s->vma, s->name});
  }
  return qn::order::reorder(placements, qn::order::stable_order(keys));
}

// ---- symbols ----

qn::ranges::RangeIndex index_ranges(nb::handle sections) {
  using S = rec::SectionPlacement;
  qn::ranges::RangeIndex index;
  const nb::int_ zero(0);
  for (nb::handle section : sections) {
    const S* s = rec::native<S>(section);
    nb::object size = rec::field(section, s, &S::size, "size");
    // A section of size zero or less holds no address and would be an empty range.
    if (!compare(size, zero, Py_GT)) continue;
    nb::object vma = rec::field(section, s, &S::vma, "vma");
    // The end is one past the last byte: vma 4096 and size 256 give the range 4096 to 4352, whose
    // last address is 4351.
    index.add(rec::field(section, s, &S::name, "name"), vma, vma + size);
  }
  // Has to follow the last add and come before the first find.
  index.build();
  return index;
}

// A real section name from the map wins over the address. An empty hint or one of the two
// placeholders gives way to the section found by address: " .code " with ".text" inferred gives
// ".text". With nothing inferred, ".code" stays as it is and an empty hint becomes None.
nb::object resolve_symbol_section(nb::handle hint, nb::handle inferred) {
  nb::object h = hint.is_none() ? nb::str("") : qn::text::strip(hint);
  const bool empty = nb::len(h) == 0;
  if (empty || h.equal(handles().code_name) || h.equal(handles().data_name)) {
    if (is_non_empty_text(inferred)) return nb::borrow(inferred);
    return empty ? nb::none() : h;
  }
  return h;
}

nb::list normalize_symbols(nb::handle parsed, nb::handle sections) {
  using P = rec::ParsedArtifactSet;
  using R = rec::ArtifactParseResult;
  using Y = rec::SymbolRecord;
  // Built from the finished placements, so normalize_sections has to run first; the index then
  // serves all symbols of the build.
  const qn::ranges::RangeIndex ranges = index_ranges(sections);
  const nb::str symbol_type("map_symbol");
  const nb::int_ no_address(-1);
  nb::list entries;
  std::vector<qn::order::NumTextKey> keys;
  // Symbols are taken from the map result alone, so a build without a map file has none.
  for (nb::handle symbol : list_of(parsed, &P::map, "map", &R::symbols, "symbols")) {
    const Y* y = rec::native<Y>(symbol);
    nb::object address = rec::field(symbol, y, &Y::address, "address");
    nb::object section = resolve_symbol_section(
        rec::field(symbol, y, &Y::section_name, "section_name"), ranges.find(address));
    nb::object entry =
        rec::make(rec::SymbolEntry{rec::field(symbol, y, &Y::name, "name"), symbol_type, section,
                                   address, rec::field(symbol, y, &Y::size, "size"),
                                   rec::field(symbol, y, &Y::object_file, "object_file"),
                                   nb::none(), nb::none(), nb::none(), nb::none()});
    const auto* e = nb::inst_ptr<rec::SymbolEntry>(entry);
    // The -1 stands in for a missing address in the sort key alone, putting such symbols ahead of
    // address 0. The entry itself keeps None.
    keys.push_back({e->address.is_none() ? no_address : e->address, e->name});
    entries.append(entry);
  }
  return qn::order::reorder(entries, qn::order::stable_order(keys));
}

// ---- hints, cores, the model ----

nb::dict stack_heap_hints(nb::handle sections, nb::handle symbols) {
  // Bit i of the answer from lower_contains_each belongs to word i of the array, so the masks
  // below depend on the order of the words: changing one list means changing its masks.
  static constexpr std::string_view section_words[] = {"stack", "heap"};
  static constexpr std::string_view symbol_words[] = {"stack", "sp_", "heap"};
  nb::set stack_sections, heap_sections, stack_symbols, heap_symbols;
  std::string scratch;
  for (nb::handle section : sections) {
    nb::object name = section.attr("name");
    const unsigned found = qn::text::lower_contains_each(name, section_words, scratch);
    if (found & 1u) stack_sections.add(name);
    if (found & 2u) heap_sections.add(name);
  }
  for (nb::handle symbol : symbols) {
    const auto* e = rec::native<rec::SymbolEntry>(symbol);
    nb::object name = rec::field(symbol, e, &rec::SymbolEntry::name, "name");
    // Symbols without a usable name are passed over, as there is no text to search or to list.
    if (!is_non_empty_text(name)) continue;
    const unsigned found = qn::text::lower_contains_each(name, symbol_words, scratch);
    // The mask 3 joins "stack" (1) and "sp_" (2), and 4 is "heap". "main_sp_top" gives 2 and
    // counts as a stack symbol; "stack_heap_end" gives 1 + 4 = 5 and lands in both sets.
    if (found & 3u) stack_symbols.add(name);
    if (found & 4u) heap_symbols.add(name);
  }
  nb::list notes;
  // A section or a symbol is enough evidence, so the note appears when both sets are empty.
  if (nb::len(stack_sections) == 0 && nb::len(stack_symbols) == 0) {
    notes.append("no_explicit_stack_marker_detected");
  }
  if (nb::len(heap_sections) == 0 && nb::len(heap_symbols) == 0) {
    notes.append("no_explicit_heap_marker_detected");
  }
  // The five keys are present even when nothing was found; the sets then become empty tuples.
  nb::dict hints;
  hints["stack_sections"] = sorted_tuple(stack_sections);
  hints["heap_sections"] = sorted_tuple(heap_sections);
  hints["stack_symbols"] = sorted_tuple(stack_symbols);
  hints["heap_symbols"] = sorted_tuple(heap_symbols);
  hints["notes"] = nb::tuple(notes);
  return hints;
}

// Keeps the guesses when they name at least two different cores. SRAM_CORE0 and SRAM_CORE1 are
// kept, whereas RAM_CORE1 and CPU1_RAM both yield core1, which leaves one distinct core and so an
// empty dict.
nb::object multicore_region_assignments(nb::handle regions) {
  nb::list names;
  for (nb::handle region : regions) names.append(region.attr("name"));
  nb::object infer = handles().bound("infer_region_core_assignments");
  nb::object assignments = infer(names);
  const nb::set cores(assignments.attr("values")());
  return nb::len(cores) > 1 ? assignments : nb::dict();
}

/// The caller's assumptions followed by what this build had to guess.
nb::list assumptions_for(nb::handle parsed, nb::handle detected, nb::handle sections,
                         nb::handle cores) {
  // nb::list makes a new list, so the appends below leave the caller's assumptions untouched.
  nb::list assumptions(parsed_field(parsed, &rec::ParsedArtifactSet::assumptions, "assumptions"));
  if (detected.equal(handles().unknown)) assumptions.append(fallback_assumption);
  const nb::int_ zero(0);
  for (nb::handle section : sections) {
    // A single section of size 0 is reason enough for the note, so the walk ends at the first one.
    if (section.attr("size").equal(zero)) {
      assumptions.append(partial_sizes_assumption);
      break;
    }
  }
  // The mapping is empty unless two cores were told apart, so a dropped single-core guess leaves
  // no assumption behind. The text is taken from core_assignment because strip_inferred_multicore
  // there finds the assumption by comparing with it.
  if (nb::len(cores) > 0) {
    assumptions.append(handles().bound("REGION_NAME_INFERENCE_ASSUMPTION"));
  }
  return assumptions;
}

nb::list ambiguities_for(nb::handle parsed, nb::handle sections) {
  nb::list ambiguities(parsed_field(parsed, &rec::ParsedArtifactSet::unresolved_ambiguities,
                                    "unresolved_ambiguities"));
  // A set, so a name shared by several placements is listed once.
  nb::set unresolved;
  for (nb::handle section : sections) {
    if (section.attr("execution_region").is_none()) unresolved.add(section.attr("name"));
  }
  if (nb::len(unresolved) > 0) {
    // Sorting makes the text independent of placement order: unresolved .text and .bss end up as
    // one entry, "sections_without_execution_region=.bss,.text".
    nb::object names = nb::str(",").attr("join")(sorted_tuple(unresolved));
    ambiguities.append(nb::str(unresolved_prefix) + names);
  }
  return ambiguities;
}

struct GNUToolchainAdapter {};

// The steps depend on each other: symbols need the placements for their address lookup, the hints
// need sections and symbols, and the core guesses need the merged regions. The notes come last
// because they describe what those steps produced.
nb::object normalize(const GNUToolchainAdapter&, nb::handle parsed) {
  nb::list regions = normalize_regions(parsed);
  nb::list sections = normalize_sections(parsed);
  nb::list symbols = normalize_symbols(parsed, sections);
  nb::dict hints = stack_heap_hints(sections, symbols);
  nb::object cores = multicore_region_assignments(regions);
  nb::object detected =
      parsed_field(parsed, &rec::ParsedArtifactSet::toolchain_detected, "toolchain_detected");
  // Gets the toolchain as detected, before UNKNOWN is replaced by GNU below; given the replaced
  // value, it would not record the fallback.
  nb::list assumptions = assumptions_for(parsed, detected, sections, cores);
  nb::list ambiguities = ambiguities_for(parsed, sections);
  nb::object toolchain = detected.equal(handles().unknown) ? nb::borrow(handles().gnu) : detected;
  return rec::make(rec::NormalizedBuildModel{toolchain, regions, sections, symbols, hints, cores,
                                             unique_tuple(assumptions), unique_tuple(ambiguities)});
}

// Method forms of the steps: the adapter holds no state.
nb::list normalize_regions_of(const GNUToolchainAdapter&, nb::handle parsed) {
  return normalize_regions(parsed);
}
nb::list normalize_sections_of(const GNUToolchainAdapter&, nb::handle parsed) {
  return normalize_sections(parsed);
}
nb::list normalize_symbols_of(const GNUToolchainAdapter&, nb::handle parsed, nb::handle sections) {
  return normalize_symbols(parsed, sections);
}
nb::dict stack_heap_hints_of(const GNUToolchainAdapter&, nb::handle sections, nb::handle symbols) {
  return stack_heap_hints(sections, symbols);
}

// The same inclusive end as in make_region, worked out on each read, so it follows the start and
// size when a merge changes them.
nb::object aggregate_end(const rec::RegionAggregate& agg) {
  return agg.start_address + agg.size - nb::int_(1);
}

// Walks (name, start, end) items in the order given and returns the name of the first that holds
// the address. The start belongs to the range and the end does not: with (".text", 4096, 4352),
// address 4096 gives ".text" and 4352 gives None.
nb::object infer_symbol_section(nb::handle symbol, nb::handle ranges) {
  nb::object address = symbol.attr("address");
  if (address.is_none()) return nb::none();  // as the index: no range, never an error
  for (nb::handle range : ranges) {
    if (compare(range[1].ptr(), address, Py_LE) && compare(range[2].ptr(), address, Py_GT)) {
      return range[0];
    }
  }
  return nb::none();
}

}  // namespace

NB_MODULE(gnu_adapter, m) {
  m.doc() = "GNU toolchain adapter: parse results of one build to the normalised build model.";
  // Comes before the definitions so that the handles are ready by the time the host can call any
  // of the functions.
  load_handles(m);
  // These two are read through handles().bound at each call, not kept as handles.
  qn::host::bind_names(m, "quelmark.toolchains.core_assignment",
                       {"infer_region_core_assignments", "REGION_NAME_INFERENCE_ASSUMPTION"});
  qn::host::bind_names(m, "quelmark.domain.value_objects", {"AttributeSet"});
  // Copies for the host to read; is_non_allocated asks the native is_non_loaded and does not
  // consult these attributes.
  m.attr("_NON_ALLOCATED_PREFIXES") = make_text_tuple(qn::sections::non_loaded_prefixes);
  m.attr("_NON_ALLOCATED_NAMES") = nb::frozenset(make_text_tuple(qn::sections::non_loaded_names));

  // The type has to be registered before merge_region makes its first aggregate. The end address
  // is added as a computed, read-only property since it is not a stored field.
  rec::bind_record<rec::RegionAggregate>(m).def_prop_ro("end_address", &aggregate_end);

  nb::class_<GNUToolchainAdapter>(m, "GNUToolchainAdapter")
      .def(nb::init<>())
      .def("normalize", &normalize, nb::arg("parsed"))
      .def("_normalize_regions", &normalize_regions_of, nb::arg("parsed"))
      .def_static("_iter_region_records", &iter_region_records, nb::arg("parsed"))
      .def("_normalize_sections", &normalize_sections_of, nb::arg("parsed"))
      .def("_normalize_symbols", &normalize_symbols_of, nb::arg("parsed"), nb::arg("sections"))
      .def("_stack_heap_hints", &stack_heap_hints_of, nb::arg("sections"), nb::arg("symbols"));

  m.def("_infer_region_category", &infer_region_category, nb::arg("name"), nb::arg("attributes"));
  m.def("_is_non_allocated_section", &is_non_allocated, nb::arg("name"));
  m.def("_infer_symbol_section", &infer_symbol_section, nb::arg("symbol"), nb::arg("ranges"));
  // Both arguments accept None because it has a meaning here: the symbol carries no hint, or no
  // range holds its address.
  m.def("_resolve_symbol_section", &resolve_symbol_section, nb::arg("hint").none(),
        nb::arg("inferred").none());
  m.def("_multicore_region_assignments", &multicore_region_assignments, nb::arg("regions"));
}
