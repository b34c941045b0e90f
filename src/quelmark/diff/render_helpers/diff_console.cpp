// Renders the result of a comparison run as a short console text: the status
// and both schema versions, then either the flash and RAM deltas and the top
// five regressions and reductions (status "ok") or the schema error, then the
// outputs written, as lines joined by a line feed.
//
// Every inserted value takes the host's text form, str(value), and every truth
// test, integer conversion and sort is the host's, so the text is what the host
// would write for the same values. The reading helpers of the diff payload are
// attributes of this module, read once per call, so a caller can replace one.
// Nothing is caught: a host error raised while reading reaches the caller
// unchanged. Host calls are made one statement at a time, in reading order.
// Favours simplicity: a summary is a few lines, built once per run.

#include "quelmark_native.h"

namespace {

using qn::host::is_true;
using qn::host::steal_checked;
using qn::host::unpack_pair;

constexpr size_t max_top_entries = 5;

// ---- host handles, made once when the module loads ----

struct Handles {
  qn::host::BoundNames bound;  // names bound from other modules, read per call
  nb::handle unknown;          // "unknown": a missing status or schema version
  nb::handle line_feed;        // "\n": the joiner of lines
  nb::handle by_name;          // operator.itemgetter(0) over (name, path) pairs
};

constexpr auto& handles = qn::host::module_handles<Handles>;

void load_handles(nb::module_& m) {
  Handles& h = qn::host::load_module_handles<Handles>(m);
  h.unknown = nb::str("unknown").release();
  h.line_feed = nb::str("\n").release();
  h.by_name = qn::host::import_attr("operator", "itemgetter")(0).release();
}

/// The reading helpers of one call, read from the module once.
struct Bound {
  nb::object as_list, as_mapping, as_number;
};

Bound read_bound() {
  const qn::host::BoundNames& bound = handles().bound;
  return {bound("_as_list"), bound("_as_mapping"), bound("_as_number")};
}

// ---- host operations ----

/// str(value): the display form of any inserted value.
nb::object display(nb::handle value) {
  return steal_checked(PyObject_Str(value.ptr()));
}

// ---- the blocks ----

/// "<label><display form of the version, or unknown when it is false>".
nb::object schema_line(nb::handle payload, const char* key, const char* label) {
  nb::object version = payload.attr("get")(key);
  nb::object shown = display(is_true(version) ? version : nb::borrow(handles().unknown));
  return steal_checked(PyUnicode_FromFormat("%s%U", label, shown.ptr()));
}

/// "<label><int(_as_number(value))> B".
nb::object delta_line(const Bound& b, nb::handle payload, const char* key, const char* label) {
  nb::object value = payload.attr("get")(key);
  nb::object number = b.as_number(value);
  nb::object bytes =
      steal_checked(PyNumber_Long(number.ptr()));  // a float is truncated toward zero
  return steal_checked(PyUnicode_FromFormat("%s%S B", label, bytes.ptr()));
}

/// "- <kind>:<name> delta=<delta>" of one top entry.
nb::object top_line(const Bound& b, nb::handle entry) {
  nb::object row = b.as_mapping(entry);
  nb::object kind = display(row.attr("get")("kind"));
  nb::object name = display(row.attr("get")("name"));
  nb::object delta = display(row.attr("get")("delta"));
  return steal_checked(
      PyUnicode_FromFormat("- %U:%U delta=%U", kind.ptr(), name.ptr(), delta.ptr()));
}

/// The header and the first five entries of a top list, nothing when it is empty.
void add_top_block(nb::list& lines, const Bound& b, nb::handle payload, const char* key,
                   const char* header) {
  nb::object value = payload.attr("get")(key);
  nb::object entries = b.as_list(value);
  if (!is_true(entries)) return;
  lines.append(nb::str(header));
  size_t shown = 0;
  for (nb::handle entry : entries) {
    lines.append(top_line(b, entry));
    if (++shown == max_top_entries) break;  // stop before a sixth entry is even fetched
  }
}

void add_comparison_block(nb::list& lines, const Bound& b, nb::handle payload) {
  lines.append(delta_line(b, payload, "flash_delta_bytes", "Flash delta: "));
  lines.append(delta_line(b, payload, "ram_delta_bytes", "RAM delta: "));
  add_top_block(lines, b, payload, "top_regressions", "Top Regressions:");
  add_top_block(lines, b, payload, "top_reductions", "Top Reductions:");
}

void add_schema_error(nb::list& lines, nb::handle payload) {
  nb::object error = payload.attr("get")("schema_error");
  if (!is_true(error)) return;
  nb::object shown = display(error);
  lines.append(steal_checked(PyUnicode_FromFormat("Schema error: %U", shown.ptr())));
}

/// The (name, path) pairs of `output_paths` whose path is true, sorted by name
/// as the host sorts (stable, `<` on the names only).
nb::list shown_outputs(nb::handle output_paths) {
  nb::list pairs;
  for (nb::handle item : output_paths.attr("items")()) {
    auto [name, path] = unpack_pair(item);
    pairs.append(nb::make_tuple(name, path));
  }
  pairs.attr("sort")(nb::arg("key") = handles().by_name);
  nb::list kept;
  for (nb::handle pair : pairs) {
    if (is_true(PyTuple_GET_ITEM(pair.ptr(), 1))) kept.append(pair);
  }
  return kept;
}

void add_outputs_block(nb::list& lines, nb::handle output_paths) {
  if (!is_true(output_paths)) return;
  nb::list kept = shown_outputs(output_paths);
  if (nb::len(kept) == 0) return;
  lines.append(nb::str("Diff Outputs:"));
  for (nb::handle pair : kept) {
    nb::object name = display(PyTuple_GET_ITEM(pair.ptr(), 0));  // pairs made by shown_outputs
    nb::object path = display(PyTuple_GET_ITEM(pair.ptr(), 1));
    lines.append(steal_checked(PyUnicode_FromFormat("- %U: %U", name.ptr(), path.ptr())));
  }
}

// ---- host edge ----

nb::object render_diff_console_summary(nb::handle diff_payload, nb::handle output_paths) {
  const Bound b = read_bound();
  nb::object status = display(diff_payload.attr("get")("status", handles().unknown));
  nb::list lines;
  lines.append(nb::str("Quelmark Diff Summary"));
  lines.append(steal_checked(PyUnicode_FromFormat("Status: %U", status.ptr())));
  lines.append(schema_line(diff_payload, "current_schema_version", "Current schema: "));
  lines.append(schema_line(diff_payload, "baseline_schema_version", "Baseline schema: "));
  if (PyUnicode_CompareWithASCIIString(status.ptr(), "ok") == 0) {
    add_comparison_block(lines, b, diff_payload);
  } else {
    add_schema_error(lines, diff_payload);
  }
  add_outputs_block(lines, output_paths);
  return steal_checked(PyUnicode_Join(handles().line_feed.ptr(), lines.ptr()));
}

}  // namespace

NB_MODULE(diff_console, m) {
  m.doc() = "Build comparison: the console summary of a comparison run.";
  load_handles(m);
  qn::host::bind_names(m, "quelmark.diff.render_helpers._utils",
                       {"_as_list", "_as_mapping", "_as_number"});

  m.def("render_diff_console_summary", &render_diff_console_summary, nb::arg("diff_payload").none(),
        nb::kw_only(), nb::arg("output_paths").none() = nb::none());
  m.attr("__all__") = nb::make_tuple("render_diff_console_summary");
}
