// Renders the console summary of one analysis run: the build, its flash and
// RAM totals, the issue counts and blocking verdict, the detected cores, the
// fullest regions, the baseline comparison and where the reports went, as
// plain-text lines joined by a line feed.
//
// Every inserted value takes the host's own text form, format(value, ""), and
// every truth test, integer conversion, multiplication and comparison is the
// host's, so the text is what the host would write for the same values.
// Optional parts of the wrong kind leave their lines out; nothing is caught
// otherwise, so a host error raised while reading reaches the caller
// unchanged. Arguments are evaluated one statement at a time wherever they
// call the host, which keeps the order of host calls fixed.
// Favours simplicity: a summary is a few dozen lines, built once per run.

#include "quelmark_native.h"

#include <algorithm>

namespace {

using qn::host::is_true;
using qn::host::steal_checked;

constexpr size_t max_region_lines = 5;
constexpr size_t max_regression_lines = 3;

// ---- host handles, made once when the module loads ----

struct Handles {
  nb::handle empty;               // "": the standard text form, and the joiner of pieces
  nb::handle line_feed;           // "\n": the joiner of lines
  nb::handle fixed1;              // ".1f": the percentage of a non-float product
  nb::handle ok;                  // "ok": the status of a successful comparison
  nb::handle zero;                // 0: the default of counts and deltas
  nb::handle int_hundred;         // 100
  nb::handle float_hundred;       // 100.0
  nb::handle by_ratio_then_name;  // operator.itemgetter(1, 0) over (name, ratio) entries
  nb::handle by_name;             // operator.itemgetter(0) over (name, path) entries
};

constexpr auto& handles = qn::host::module_handles<Handles>;

void load_handles() {
  Handles& h = handles();
  h.empty = nb::str("").release();
  h.line_feed = nb::str("\n").release();
  h.fixed1 = nb::str(".1f").release();
  h.ok = nb::str("ok").release();
  h.zero = nb::int_(0).release();
  h.int_hundred = nb::int_(100).release();
  h.float_hundred = nb::float_(100.0).release();
  nb::handle itemgetter = qn::host::import_attr("operator", "itemgetter");
  h.by_ratio_then_name = itemgetter(1, 0).release();
  h.by_name = itemgetter(0).release();
}

// ---- host operations ----

/// format(value, ""): the text form of any inserted value.
nb::object text_of(nb::handle value) {
  return steal_checked(PyObject_Format(value.ptr(), handles().empty.ptr()));
}

/// mapping.get(key), without a default.
nb::object get(nb::handle mapping, const char* key) {
  return mapping.attr("get")(key);
}

/// mapping.get(key, 0).
nb::object get_or_zero(nb::handle mapping, const char* key) {
  return mapping.attr("get")(key, handles().zero);
}

nb::object piece(const char* text) {
  return nb::str(text);
}
nb::object piece(nb::handle text) {
  return nb::borrow(text);
}

/// The pieces, texts already, joined into one line. Requires: at most one
/// argument calls the host, since the order of arguments is not fixed.
template <class... Pieces>
nb::object concat(const Pieces&... pieces) {
  nb::list parts;
  (parts.append(piece(pieces)), ...);
  return steal_checked(PyUnicode_Join(handles().empty.ptr(), parts.ptr()));
}

/// (name, value) entries of a mapping, sorted in place by `key` as the host sorts.
nb::object sorted_items(nb::handle mapping, nb::handle key, bool reverse) {
  nb::object items = steal_checked(PyMapping_Items(mapping.ptr()));
  items.attr("sort")(nb::arg("key") = key, nb::arg("reverse") = reverse);
  return items;
}

/// Whether a text holds anything but host white space.
bool has_visible(nb::handle text) {
  return qn::text::visit(text, [](auto view) {
    return std::any_of(view.begin(), view.end(),
                       [](auto c) { return !qn::unicode::is_space(static_cast<char32_t>(c)); });
  });
}

// ---- the region lines ----

/// The ratio times 100 (int 100 unless the ratio is a float) in fixed point
/// with one decimal.
nb::object percentage(nb::handle ratio) {
  const Handles& h = handles();
  const bool is_float = PyFloat_Check(ratio.ptr());
  nb::object product = steal_checked(
      PyNumber_Multiply(ratio.ptr(), (is_float ? h.float_hundred : h.int_hundred).ptr()));
  if (PyFloat_Check(product.ptr())) {
    // The nearest one-decimal text to the exact binary value, by the host's conversion.
    char* text = PyOS_double_to_string(PyFloat_AS_DOUBLE(product.ptr()), 'f', 1, 0, nullptr);
    if (!text) throw nb::python_error();
    PyObject* str = PyUnicode_FromString(text);
    PyMem_Free(text);
    return steal_checked(str);
  }
  // An int goes through a float there, and one too large raises the host's error.
  return steal_checked(PyObject_Format(product.ptr(), h.fixed1.ptr()));
}

/// The lines of the fullest regions: ratio, then name, both descending; a
/// stable sort, so entries equal in both keep their mapping order.
nb::list top_regions(nb::handle utilization_by_region) {
  nb::object items = sorted_items(utilization_by_region, handles().by_ratio_then_name, true);
  const size_t count = std::min(nb::len(items), max_region_lines);
  nb::list lines;
  for (size_t i = 0; i < count; ++i) {
    nb::object item = items[i];
    nb::object name = text_of(item[0]);
    nb::object percent = percentage(item[1]);
    lines.append(concat("- ", name, ": ", percent, "%"));
  }
  return lines;
}

// ---- the other optional blocks ----

/// The distinct non-blank core names in code-point order; empty when the
/// "multicore" entry is not a dict or its "cores" entry is not a list.
nb::list core_names(nb::handle extra) {
  nb::object multicore = get(extra, "multicore");
  if (!PyDict_Check(multicore.ptr())) return nb::list();
  nb::object cores = get(multicore, "cores");
  if (!PyList_Check(cores.ptr())) return nb::list();
  nb::set names;
  for (nb::handle core : cores) {
    nb::object name = text_of(core);
    if (has_visible(name)) names.add(name);  // kept as written, not trimmed
  }
  return qn::host::sorted_list(names);
}

void add_core_line(nb::list& lines, nb::handle extra) {
  nb::list names = core_names(extra);
  if (nb::len(names) == 0) return;
  nb::object count = text_of(nb::int_(nb::len(names)));
  nb::object joined = steal_checked(PyUnicode_Join(nb::str(", ").ptr(), names.ptr()));
  lines.append(concat("Cores Detected: ", count, " (", joined, ")"));
}

/// "Top Regressions:" and up to three entries; entries that are not dicts
/// still count toward the three.
void add_top_regressions(nb::list& lines, nb::handle top) {
  if (!PyList_Check(top.ptr()) || PyList_GET_SIZE(top.ptr()) == 0) return;
  lines.append("Top Regressions:");
  const auto cap = static_cast<Py_ssize_t>(max_regression_lines);
  nb::object first = steal_checked(PyList_GetSlice(top.ptr(), 0, cap));
  for (nb::handle entry : first) {
    if (!PyDict_Check(entry.ptr())) continue;
    nb::object kind = text_of(get(entry, "kind"));
    nb::object name = text_of(get(entry, "name"));
    nb::object delta = text_of(get(entry, "delta"));
    lines.append(concat("- ", kind, ":", name, " delta=", delta));
  }
}

/// The baseline comparison; nothing unless its status is a text.
void add_regression_lines(nb::list& lines, nb::handle regressions) {
  nb::object status = get(regressions, "status");
  if (!PyUnicode_Check(status.ptr())) return;
  lines.append(concat("Baseline Diff: ", text_of(status)));
  if (qn::host::compare(status, handles().ok, Py_EQ)) {
    nb::object flash = get_or_zero(regressions, "flash_delta_bytes");
    nb::object ram = get_or_zero(regressions, "ram_delta_bytes");
    nb::object flash_text = text_of(flash);
    lines.append(concat("- flash_delta_bytes: ", flash_text));
    nb::object ram_text = text_of(ram);
    lines.append(concat("- ram_delta_bytes: ", ram_text));
  }
  add_top_regressions(lines, get(regressions, "top_regressions"));
}

/// The written outputs in name order; an output whose path is None was not written.
void add_output_lines(nb::list& lines, nb::handle output_paths) {
  if (!is_true(output_paths)) return;  // None or empty
  nb::object items = sorted_items(output_paths, handles().by_name, false);
  nb::list written;
  for (nb::handle item : items) {
    if (!nb::object(item[1]).is_none()) written.append(item);
  }
  if (nb::len(written) == 0) return;
  lines.append("Report Outputs:");
  for (nb::handle item : written) {
    nb::object name = text_of(item[0]);
    nb::object path = text_of(item[1]);
    lines.append(concat("- ", name, ": ", path));
  }
}

// ---- the fixed lines ----

struct IssueCounts {
  nb::object error, warning, info;  // int() of each count, 0 when absent
};

IssueCounts read_issue_counts(nb::handle issue_counts) {
  IssueCounts counts;
  counts.error = steal_checked(PyNumber_Long(get_or_zero(issue_counts, "error").ptr()));
  counts.warning = steal_checked(PyNumber_Long(get_or_zero(issue_counts, "warning").ptr()));
  counts.info = steal_checked(PyNumber_Long(get_or_zero(issue_counts, "info").ptr()));
  return counts;
}

/// "<label>" and the text form of `value`, or "unknown" when it is false.
nb::object named_or_unknown(const char* label, nb::handle value) {
  return concat(label, is_true(value) ? text_of(value) : nb::str("unknown"));
}

void add_build_lines(nb::list& lines, nb::handle metadata) {
  using rec::ReportMetadata;
  const auto* native = rec::native<ReportMetadata>(metadata);
  nb::object target = rec::field(metadata, native, &ReportMetadata::target_name, "target_name");
  lines.append(named_or_unknown("Target: ", target));
  nb::object toolchain =
      rec::field(metadata, native, &ReportMetadata::toolchain_detected, "toolchain_detected");
  lines.append(named_or_unknown("Toolchain: ", toolchain));
}

void add_count_lines(nb::list& lines, nb::handle summary, const IssueCounts& counts) {
  using rec::ReportSummary;
  const auto* native = rec::native<ReportSummary>(summary);
  nb::object flash = rec::field(summary, native, &ReportSummary::total_flash, "total_flash");
  lines.append(concat("Total FLASH: ", text_of(flash), " B"));
  nb::object ram = rec::field(summary, native, &ReportSummary::total_ram, "total_ram");
  lines.append(concat("Total RAM: ", text_of(ram), " B"));
  nb::object error = text_of(counts.error);
  nb::object warning = text_of(counts.warning);
  nb::object info = text_of(counts.info);
  lines.append(concat("Issues: error=", error, " warning=", warning, " info=", info));
}

// ---- host edge ----

nb::str render_console_summary(nb::handle report, nb::handle blocking, nb::handle output_paths) {
  using rec::AnalysisReport;
  using rec::ReportSummary;
  const auto* native = rec::native<AnalysisReport>(report);
  nb::object summary = rec::field(report, native, &AnalysisReport::summary, "summary");
  const auto* summary_native = rec::native<ReportSummary>(summary);
  // The counts are read and converted before any line is built.
  const IssueCounts counts = read_issue_counts(
      rec::field(summary, summary_native, &ReportSummary::issue_counts, "issue_counts"));
  nb::list lines;
  lines.append("Quelmark Analysis Summary");
  add_build_lines(lines, rec::field(report, native, &AnalysisReport::metadata, "metadata"));
  add_count_lines(lines, summary, counts);
  lines.append(is_true(blocking) ? "Blocking Policy: yes" : "Blocking Policy: no");
  add_core_line(lines, rec::field(summary, summary_native, &ReportSummary::extra, "extra"));
  nb::list regions = top_regions(rec::field(
      summary, summary_native, &ReportSummary::utilization_by_region, "utilization_by_region"));
  if (nb::len(regions) > 0) {
    lines.append("Top Region Utilization:");
    for (nb::handle line : regions) lines.append(line);
  }
  add_regression_lines(lines,
                       rec::field(report, native, &AnalysisReport::regressions, "regressions"));
  add_output_lines(lines, output_paths);
  return nb::borrow<nb::str>(steal_checked(PyUnicode_Join(handles().line_feed.ptr(), lines.ptr())));
}

}  // namespace

NB_MODULE(console_report, m) {
  m.doc() = "The console summary of one analysis run.";
  load_handles();

  m.def("render_console_summary", &render_console_summary,
        nb::sig("def render_console_summary(report: object, *, blocking: object, "
                "output_paths: object | None = None) -> str"),
        nb::arg("report").none(), nb::kw_only(), nb::arg("blocking").none(),
        nb::arg("output_paths").none() = nb::none(),
        "The summary text of `report`: lines joined by a line feed, none after the last.");
  m.def("_top_regions", &top_regions,
        nb::sig("def _top_regions(utilization_by_region: object) -> list[str]"),
        nb::arg("utilization_by_region").none(),
        "The lines of the five fullest regions, fullest first.");
  m.attr("__all__") = nb::make_tuple("render_console_summary");
}
