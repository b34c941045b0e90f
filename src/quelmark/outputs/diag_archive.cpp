// The diagnostics archive of one run: a zip of eight JSON entries (manifest,
// host environment, configuration snapshot, input metadata, parser
// diagnostics, timings, report summary, errors) for a support contact, with
// secrets and paths sanitised first: values under sensitive keys become
// "<redacted>", paths become "~/...", "$WORKDIR/..." or "<abs>/name", and
// absolute paths inside free text, and the mapping keys that are absolute
// paths, are rewritten the same way; other keys stay as written ("app/slot0").
// A "path" or "source_path" field is one path, whatever its names hold. The
// forms of a path and of a text that holds paths (the paths the run was handed
// first) are decided in path_forms.cpp; here the entries are built, mappings
// walked and the zip written.
//
// Every payload is complete before the file is opened, and the archive is
// closed on every way out, so a failed write leaves the entries written so far
// readable. Host errors pass through unchanged apart from the few the
// sanitiser absorbs. Favours simplicity: the host's own platform, time and zip
// facilities.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "path_forms.h"
#include "quelmark_native.h"

namespace {

using qn::host::is_true;
using qn::host::steal_checked;

using qn::path_forms::given_paths_of;
using qn::path_forms::GivenPath;
using qn::path_forms::is_path_key;
using qn::path_forms::posix_pattern_text;
using qn::path_forms::replace_path_match;
using qn::path_forms::sanitize_path;
using qn::path_forms::sanitize_path_text;
using qn::path_forms::sanitize_string;
using qn::path_forms::sanitize_string_alone;
using qn::path_forms::TextPaths;
using qn::path_forms::unc_pattern_text;
using qn::path_forms::windows_pattern_text;

constexpr std::array<const char*, 8> entry_names = {
    "manifest.json",           "environment.json",
    "config_snapshot.json",    "input_metadata.json",
    "parser_diagnostics.json", "analysis_timing.json",
    "report_summary.json",     "errors.json"};

// Tested as substrings of the lower-cased key, in this order.
constexpr std::array<std::string_view, 14> sensitive_words = {
    "token",         "secret",    "password",    "machine_fingerprint",
    "install_id",    "signature", "passwd",      "credential",
    "api_key",       "apikey",    "private_key", "access_key",
    "authorization", "cookie"};

/// Load-time handles to the host facilities the archive uses.
struct Handles {
  qn::host::BoundNames bound;  // names bound from other modules, read per call
  nb::handle platform;         // the platform module
  nb::handle now_utc;          // a callable giving datetime.now(timezone.utc)
  nb::handle zip_file;         // zipfile.ZipFile
  nb::handle zip_deflated;     // zipfile.ZIP_DEFLATED
  nb::handle url_split;        // urllib.parse.urlsplit
  nb::handle url_unsplit;      // urllib.parse.urlunsplit
};

constexpr auto& handles = qn::host::module_handles<Handles>;

// ---- the key and object rules ----

bool is_sensitive_key(nb::handle key) {
  if (!PyUnicode_Check(key.ptr())) {
    // Not text: whatever its own lower() and `in` answer, as the host would ask.
    nb::object lowered = key.attr("lower")();
    for (std::string_view word : sensitive_words) {
      if (qn::host::is_in(lowered, nb::str(word.data(), word.size()))) return true;
    }
    return false;
  }
  std::string scratch;
  return qn::text::lower_contains_each(key, sensitive_words, scratch) != 0;
}

nb::object sanitize_obj(nb::handle value, TextPaths& paths);

/// Whether the value under a key is one path whatever it holds: the readers'
/// file ("path") and a diagnostic's or the configuration's file ("source_path").
bool is_path_field(nb::handle text) {
  return PyUnicode_CompareWithASCIIString(text.ptr(), "path") == 0 ||
         PyUnicode_CompareWithASCIIString(text.ptr(), "source_path") == 0;
}

/// The key under which the entry of key text `text` goes into `out`. A key
/// that is no path stays as written. A path key gets the text rule's form;
/// two of one form ("/opt/a/x", "/opt/b/x") both stay, the later as
/// "<abs>/x (2)" and so on, in the dictionary's order, and a form never takes
/// the place of a key in `kept`, those that stay as written. One key text met
/// again (1 and "1") is the same key, and the later value stands.
nb::object place_key(nb::handle text, const nb::set& kept, nb::dict& placed, const nb::dict& out,
                     TextPaths& paths) {
  if (kept.contains(text)) return nb::borrow(text);
  if (PyObject* known = PyDict_GetItemWithError(placed.ptr(), text.ptr())) return nb::borrow(known);
  if (PyErr_Occurred()) throw nb::python_error();
  const nb::object form = sanitize_string(text, paths);
  nb::object key = form;
  for (size_t n = 2; out.contains(key) || kept.contains(key); ++n) {
    key = nb::str("{} ({})").format(form, n);
  }
  placed[text] = key;
  return key;
}

nb::dict sanitize_dict(nb::handle value, TextPaths& paths) {
  // A snapshot of the entries (str() of a key may run host code); a subclass
  // answers through its own items().
  nb::object items = PyDict_CheckExact(value.ptr())
                         ? steal_checked(PyDict_Items(value.ptr()))
                         : steal_checked(PySequence_List(value.attr("items")().ptr()));
  std::vector<std::pair<nb::object, nb::object>> entries;  // key text, value
  nb::set kept;                                            // the key texts that are no paths
  for (nb::handle item : items) {
    auto [key, entry] = qn::host::unpack_pair(item);
    nb::object text = PyUnicode_Check(key.ptr()) ? key : steal_checked(PyObject_Str(key.ptr()));
    if (!is_path_key(text)) kept.add(text);
    entries.emplace_back(std::move(text), std::move(entry));
  }
  nb::dict out;
  nb::dict placed;  // path key text -> the key its entry went under
  for (const auto& [text, entry] : entries) {
    nb::object value_out;
    if (is_sensitive_key(text)) {
      value_out = nb::str("<redacted>");
    } else if (PyUnicode_Check(entry.ptr()) && is_path_field(text)) {
      value_out = sanitize_path_text(entry, paths);
    } else {
      value_out = sanitize_obj(entry, paths);
    }
    out[place_key(text, kept, placed, out, paths)] = value_out;
  }
  return out;
}

nb::list sanitize_items(nb::handle sequence, TextPaths& paths) {
  nb::list out;
  for (nb::handle item : sequence) out.append(sanitize_obj(item, paths));
  return out;
}

nb::object sanitize_obj(nb::handle value, TextPaths& paths) {
  PyObject* obj = value.ptr();
  if (!PyDict_Check(obj) && !PyList_Check(obj) && !PyTuple_Check(obj)) {
    return PyUnicode_Check(obj) ? sanitize_string(value, paths) : nb::borrow(value);
  }
  // Nesting as deep as the host allows, and its RecursionError past that; a
  // value that holds itself is refused as the host's encoder refuses it.
  qn::walk::Visit visit(obj, " while sanitising a diagnostics value");
  if (PyDict_Check(obj)) return sanitize_dict(value, paths);
  return sanitize_items(value, paths);
}

/// The object rule as one call, with its own look-up of home and working directory.
nb::object sanitize_obj_alone(nb::handle value) {
  TextPaths paths;
  return sanitize_obj(value, paths);
}

// ---- the entries ----

nb::dict status_only(const char* status) {
  nb::dict out;
  out["status"] = status;
  return out;
}

nb::list entry_list() {
  nb::list out;
  for (const char* name : entry_names) out.append(name);
  return out;
}

nb::dict build_manifest(nb::handle tool_version, nb::handle log_level, nb::handle strict) {
  nb::dict out;
  out["generated_at"] = nb::borrow(handles().now_utc)().attr("isoformat")();
  out["tool_version"] = tool_version;
  out["log_level"] = log_level;
  out["strict"] = strict;
  out["entries"] = entry_list();
  return out;
}

nb::dict build_environment() {
  nb::handle platform = handles().platform;
  nb::dict out;
  for (const char* key : {"platform", "system", "release", "version", "machine"}) {
    out[key] = platform.attr(key)();
  }
  out["python_version"] = platform.attr("python_version")();
  return out;
}

/// An endpoint URL without its user-info and query, which may carry
/// credentials; one that does not parse as a URL is withheld whole.
nb::object endpoint_without_credentials(nb::handle endpoint) {
  const Handles& h = handles();
  try {
    nb::object parts = nb::borrow(h.url_split)(endpoint);
    nb::object host = parts.attr("netloc").attr("rpartition")("@")[2];
    return nb::borrow(h.url_unsplit)(
        nb::make_tuple(parts.attr("scheme"), host, parts.attr("path"), "", parts.attr("fragment")));
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_ValueError)) throw;
    return nb::str("<redacted>");
  }
}

/// The configuration's form with the telemetry endpoint masked; the form
/// itself is left as the host returned it.
nb::object mask_endpoint(nb::object form) {
  if (!PyDict_Check(form.ptr())) return form;
  nb::handle telemetry = PyDict_GetItemString(form.ptr(), "telemetry");
  if (!telemetry || !PyDict_Check(telemetry.ptr())) return form;
  nb::handle endpoint = PyDict_GetItemString(telemetry.ptr(), "endpoint");
  if (!endpoint || !PyUnicode_Check(endpoint.ptr())) return form;
  nb::object masked_telemetry = steal_checked(PyDict_Copy(telemetry.ptr()));
  masked_telemetry[nb::str("endpoint")] = endpoint_without_credentials(endpoint);
  nb::object masked = steal_checked(PyDict_Copy(form.ptr()));
  masked[nb::str("telemetry")] = masked_telemetry;
  return masked;
}

using Given = std::vector<GivenPath>;

nb::dict build_config_snapshot(nb::handle config, const Given& given) {
  if (config.is_none()) return status_only("not_available");
  nb::dict out = status_only("ok");
  TextPaths paths(&given);
  out["config"] = sanitize_obj(mask_endpoint(handles().bound("to_json_dict")(config)), paths);
  return out;
}

// The target name and toolchain hint are the user's own texts from the command
// line ("--target /home/u/proj/board"), so they pass through the text rule like
// any message; a name that is no path comes back unchanged.
nb::dict build_input_metadata(nb::handle artifacts, const Given& given) {
  if (artifacts.is_none()) return status_only("not_available");
  nb::dict out = status_only("ok");
  TextPaths paths(&given);
  out["target_name"] = sanitize_obj(artifacts.attr("target_name"), paths);
  out["toolchain_hint"] = sanitize_obj(artifacts.attr("toolchain_hint"), paths);
  for (const char* key : {"elf_path", "map_path", "linker_path"}) {
    out[key] = sanitize_path(artifacts.attr(key));
  }
  return out;
}

nb::dict build_parser_diagnostics(nb::handle parser_payload, const Given& given) {
  if (parser_payload.is_none()) return status_only("not_available");
  nb::dict out = status_only("ok");
  nb::object copy = steal_checked(
      PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), parser_payload.ptr()));
  TextPaths paths(&given);
  out["payload"] = sanitize_obj(copy, paths);
  return out;
}

nb::dict build_timing(nb::handle timings) {
  const bool given = is_true(timings);
  nb::dict out = status_only(given ? "ok" : "not_available");
  nb::dict seconds;
  if (given) {
    for (nb::handle item : qn::host::sorted_list(timings.attr("items")())) {
      auto [key, value] = qn::host::unpack_pair(item);
      seconds[key] = value;
    }
  }
  out["timings_seconds"] = seconds;
  return out;
}

/// The texts copied from the report pass through the text rule as well: its
/// target name is the one given on the command line.
nb::dict build_report_summary(nb::handle report, const Given& given) {
  if (report.is_none()) return status_only("not_available");
  nb::dict out = status_only("ok");
  TextPaths paths(&given);
  out["target_name"] = sanitize_obj(report.attr("metadata").attr("target_name"), paths);
  out["toolchain_detected"] =
      sanitize_obj(report.attr("metadata").attr("toolchain_detected"), paths);
  out["issue_counts"] =
      steal_checked(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type),
                                        report.attr("summary").attr("issue_counts").ptr()));
  out["total_flash"] = report.attr("summary").attr("total_flash");
  out["total_ram"] = report.attr("summary").attr("total_ram");
  out["regressions_status"] = sanitize_obj(report.attr("regressions").attr("get")("status"), paths);
  return out;
}

nb::dict build_errors(nb::handle errors, const Given& given) {
  nb::dict out;
  TextPaths paths(&given);
  out["errors"] = is_true(errors)
                      ? sanitize_obj(steal_checked(PySequence_List(errors.ptr())), paths)
                      : nb::object(nb::list());
  return out;
}

// ---- the archive ----

void write_zip_json(nb::handle archive, nb::handle name, nb::handle payload) {
  nb::object text = qn::json::dumps_sorted(payload, nb::int_(2));
  archive.attr("writestr")(name, text);
}

/// Writes the entries in order; the archive is closed on every way out.
void write_entries(nb::handle output_path, const std::vector<nb::object>& payloads) {
  const Handles& h = handles();
  nb::object archive =
      nb::borrow(h.zip_file)(output_path, "w", nb::arg("compression") = h.zip_deflated);
  try {
    for (size_t i = 0; i < entry_names.size(); ++i) {
      write_zip_json(archive, nb::str(entry_names[i]), payloads[i]);
    }
  } catch (nb::python_error&) {
    archive.attr("close")();
    throw;
  }
  archive.attr("close")();
}

enum Arg : size_t {
  output_path,
  tool_version,
  log_level,
  strict,
  config,
  artifacts,
  parser_payload,
  timings,
  report,
  errors,
  given_paths,
  arg_count
};

/// The eleven parameters: output_path, then ten keyword-only ones.
const std::array<rec::FieldInfo, arg_count> parameters = {{
    {"output_path", rec::Init::required, false, {}},
    {"tool_version", rec::Init::required, true, {}},
    {"log_level", rec::Init::required, true, {}},
    {"strict", rec::Init::required, true, {}},
    {"config", rec::Init::none, true, {}},
    {"artifacts", rec::Init::none, true, {}},
    {"parser_payload", rec::Init::none, true, {}},
    {"timings", rec::Init::none, true, {}},
    {"report", rec::Init::none, true, {}},
    {"errors", rec::Init::none, true, {}},
    {"given_paths", rec::Init::none, true, {}},
}};

nb::dict export_diag_archive(nb::args args, nb::kwargs kwargs) {
  std::array<nb::object, arg_count> a;
  std::array<nb::object*, arg_count> slots{};
  for (size_t i = 0; i < arg_count; ++i) slots[i] = &a[i];
  rec::bind_arguments("export_diag_archive", parameters, slots, args, kwargs);

  // A binary file open for writing is written where it stands; a path gets its directory.
  const bool is_file = nb::hasattr(a[output_path], "write");
  if (!is_file) handles().bound("ensure_parent_dir")(a[output_path]);
  const Given given = given_paths_of(a[artifacts], a[given_paths]);
  std::vector<nb::object> payloads;
  payloads.push_back(build_manifest(a[tool_version], a[log_level], a[strict]));
  payloads.push_back(build_environment());
  payloads.push_back(build_config_snapshot(a[config], given));
  payloads.push_back(build_input_metadata(a[artifacts], given));
  payloads.push_back(build_parser_diagnostics(a[parser_payload], given));
  payloads.push_back(build_timing(a[timings]));
  payloads.push_back(build_report_summary(a[report], given));
  payloads.push_back(build_errors(a[errors], given));
  write_entries(a[output_path], payloads);

  nb::dict result;
  result["output_path"] = is_file ? nb::getattr(a[output_path], "name", nb::none())
                                  : steal_checked(PyObject_Str(a[output_path].ptr()));
  result["entries"] = entry_list();
  return result;
}

void load_handles(nb::handle m) {
  Handles& h = qn::host::load_module_handles<Handles>(m);
  qn::path_forms::load_handles();
  h.platform = nb::module_::import_("platform").release();
  nb::object datetime = nb::module_::import_("datetime");
  nb::object utc = datetime.attr("timezone").attr("utc");
  h.now_utc = nb::module_::import_("functools")
                  .attr("partial")(datetime.attr("datetime").attr("now"), utc)
                  .release();
  h.zip_file = qn::host::import_attr("zipfile", "ZipFile");
  h.zip_deflated = qn::host::import_attr("zipfile", "ZIP_DEFLATED");
  h.url_split = qn::host::import_attr("urllib.parse", "urlsplit");
  h.url_unsplit = qn::host::import_attr("urllib.parse", "urlunsplit");
}

}  // namespace

NB_MODULE(diag_archive, m) {
  m.doc() = "The diagnostics archive: a sanitised zip of eight JSON entries for support.";
  qn::host::bind_names(m, "quelmark.config", {"QuelmarkConfig"});
  qn::host::bind_names(m, "quelmark.domain", {"AnalysisReport", "BuildArtifactSet"});
  qn::host::bind_names(m, "quelmark.domain.serialization", {"to_json_dict"});
  qn::host::bind_names(m, "quelmark.outputs.pathing", {"ensure_parent_dir"});
  load_handles(m);
  nb::object compile = nb::module_::import_("re").attr("compile");
  m.attr("_WINDOWS_ABS_PATH_PATTERN") = compile(windows_pattern_text);
  m.attr("_UNC_PATH_PATTERN") = compile(unc_pattern_text);
  m.attr("_POSIX_ABS_PATH_PATTERN") = compile(posix_pattern_text);

  m.def("export_diag_archive", &export_diag_archive,
        nb::sig("def export_diag_archive(output_path: object, *, tool_version: object, "
                "log_level: object, strict: object, config: object | None = None, "
                "artifacts: object | None = None, parser_payload: object | None = None, "
                "timings: object | None = None, report: object | None = None, "
                "errors: object | None = None, given_paths: object | None = None) "
                "-> dict[str, object]"),
        "Writes the sanitised diagnostics archive to `output_path`, a path or a binary file "
        "open for writing (left open); returns its path (a file's name) and entries. "
        "`given_paths` are the paths the run was handed besides the artifact set's: wherever "
        "one of those stands whole in a text, as given, made absolute or resolved, it shows "
        "as its own form.");
  m.def("_write_zip_json", &write_zip_json, nb::arg("archive").none(), nb::arg("name").none(),
        nb::arg("payload").none(), "Writes one JSON entry into an open archive.");
  m.def("_sanitize_path", &sanitize_path, nb::arg("path").none(),
        "The path's form: below home, below the working directory, or its name alone.");
  m.def("_sanitize_obj", &sanitize_obj_alone, nb::arg("value").none(),
        "A value with sensitive keys redacted and the paths in its texts rewritten.");
  m.def("_sanitize_string", &sanitize_string_alone, nb::arg("value").none(),
        "A text as one path, or with the paths inside it rewritten.");
  m.def("_replace_path_match", &replace_path_match, nb::arg("match").none(),
        "The replacement for one path match.");
  m.def("_is_sensitive_key", &is_sensitive_key, nb::arg("key").none(),
        "Whether a key names a secret.");
  m.attr("__all__") = nb::make_tuple("export_diag_archive");
}
