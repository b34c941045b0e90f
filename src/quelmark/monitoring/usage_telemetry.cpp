// Opt-in usage telemetry: the [telemetry] settings become an immutable sink
// that knows whether events may be sent, where to and why; `emit` posts one
// event as a single HTTP POST with a JSON body holding only the allowed
// payload fields, with a fixed timeout, and swallows transport failures.
//
// The endpoint comes from a configuration file that may belong to the
// repository under analysis, so only http and https are ever spoken: any other
// scheme is a malformed endpoint (nothing is contacted), and the opener knows
// no other protocol, so a redirect cannot lead to one either. The body goes
// out once; there is no retry. The host's HTTP client (urllib.request) is an
// attribute of the module, read on every post, so a test can replace it.
// Favours simplicity: one small event per run.

#include "quelmark_native.h"

namespace quelmark::monitoring {

/// Whether and where usage events go, and why.
struct TelemetrySink {
  nb::object enabled, mode, endpoint, reason;
};

}  // namespace quelmark::monitoring

namespace quelmark::records {

template <>
struct Traits<monitoring::TelemetrySink> {
  using T = monitoring::TelemetrySink;
  static constexpr const char* name = "TelemetrySink";
  static constexpr bool frozen = true;
  static constexpr Field<T> fields[] = {
      {"enabled", &T::enabled},
      {"mode", &T::mode},
      {"endpoint", &T::endpoint},
      {"reason", &T::reason},
  };
};

}  // namespace quelmark::records

namespace {

using qn::host::is_true;
using qn::host::steal_checked;
using qn::monitoring::TelemetrySink;

constexpr const char* reason_active = "user opted in via [telemetry] enabled+endpoint config";
constexpr const char* reason_misconfigured =
    "[telemetry] enabled=true but endpoint is missing; no events will be emitted";
constexpr const char* reason_off = "disabled-by-default";
constexpr double request_timeout_seconds = 1.0;

/// Load-time handles: the names read per call, the allowed fields, the
/// encoder and the error kinds `emit` swallows.
struct Handles {
  qn::host::BoundNames bound;  // the HTTP client, read per call
  nb::handle allowed_fields;   // frozenset
  nb::handle json_dumps;
  nb::handle url_error;       // urllib.error.URLError
  nb::handle http_exception;  // http.client.HTTPException
};

constexpr auto& handles = qn::host::module_handles<Handles>;

nb::object make_sink(bool enabled, const char* mode, nb::handle endpoint, const char* reason) {
  TelemetrySink sink{nb::bool_(enabled), nb::str(mode), nb::borrow(endpoint), nb::str(reason)};
  return rec::make(std::move(sink));
}

nb::object build_telemetry_sink(nb::handle config) {
  if (is_true(config.attr("enabled"))) {
    nb::object endpoint = config.attr("endpoint");
    if (is_true(endpoint)) return make_sink(true, "opt-in-active", endpoint, reason_active);
    return make_sink(false, "opt-in-misconfigured", nb::none(), reason_misconfigured);
  }
  return make_sink(false, "off", nb::none(), reason_off);
}

nb::dict status_dict(nb::handle self) {
  const TelemetrySink& sink = rec::fields_of<TelemetrySink>(self, "status_dict");
  nb::dict out;
  out["enabled"] = sink.enabled;
  out["mode"] = sink.mode;
  out["endpoint"] = sink.endpoint;
  out["reason"] = sink.reason;
  return out;
}

/// The entries of `payload` whose key is allowed, in the payload's order.
nb::dict allowed_entries(nb::handle payload) {
  nb::dict out;
  nb::object items = payload.attr("items")();
  for (nb::handle item : items) {
    auto [key, value] = qn::host::unpack_pair(item);
    if (qn::host::is_in(handles().allowed_fields, key)) out[key] = value;
  }
  return out;
}

/// An opener that speaks HTTP and HTTPS only (proxies of those schemes from
/// the environment, redirects, error statuses); any other URL, a redirect
/// target included, fails as an unknown URL type without being contacted.
nb::object http_only_opener(nb::handle client) {
  nb::object opener = client.attr("OpenerDirector")();
  nb::dict proxies;
  nb::object configured = client.attr("getproxies")();
  for (const char* scheme : {"http", "https"}) {
    if (qn::host::is_in(configured, nb::str(scheme))) proxies[scheme] = configured[scheme];
  }
  const char* handler_names[] = {"UnknownHandler",      "HTTPHandler",
                                 "HTTPSHandler",        "HTTPDefaultErrorHandler",
                                 "HTTPRedirectHandler", "HTTPErrorProcessor"};
  opener.attr("add_handler")(client.attr("ProxyHandler")(proxies));
  for (const char* name : handler_names) {
    // HTTPS exists only when the host has TLS support.
    if (nb::hasattr(client, name)) opener.attr("add_handler")(client.attr(name)());
  }
  return opener;
}

/// Posts `body` as JSON to `endpoint`; the response is closed unread.
void post_json(nb::handle endpoint, nb::handle body) {
  nb::object client = handles().bound("request");
  nb::object data = nb::borrow(handles().json_dumps)(body).attr("encode")("utf-8");
  nb::dict headers;
  headers["Content-Type"] = "application/json";
  nb::object request = client.attr("Request")(
      endpoint, nb::arg("data") = data, nb::arg("headers") = headers, nb::arg("method") = "POST");
  nb::object scheme = request.attr("type");
  if (!scheme.equal(nb::str("http")) && !scheme.equal(nb::str("https"))) {
    PyErr_Format(PyExc_ValueError, "telemetry endpoint must be an http or https URL, not %R",
                 scheme.ptr());
    throw nb::python_error();
  }
  nb::object response =
      http_only_opener(client).attr("open")(request, nb::arg("timeout") = request_timeout_seconds);
  response.attr("close")();
}

/// Whether `error` is one that `emit` swallows: the client's request and
/// transport errors, value errors (a malformed endpoint) and OS errors.
bool is_swallowed(const nb::python_error& error) {
  const Handles& h = handles();
  return error.matches(h.url_error) || error.matches(h.http_exception) ||
         error.matches(PyExc_ValueError) || error.matches(PyExc_OSError);
}

/// An error status arrives as an error that holds the open response.
void close_response_of(const nb::python_error& error) {
  nb::handle value = error.value();
  if (nb::hasattr(value, "close")) value.attr("close")();
}

void emit(nb::handle self, nb::handle event, nb::handle payload) {
  const TelemetrySink& sink = rec::fields_of<TelemetrySink>(self, "emit");
  if (!is_true(sink.enabled) || !is_true(sink.endpoint)) return;
  try {
    nb::dict body;
    body["event"] = event;
    body["payload"] = allowed_entries(payload);
    post_json(sink.endpoint, body);
  } catch (nb::python_error& error) {
    if (!is_swallowed(error)) throw;
    if (error.matches(handles().url_error)) close_response_of(error);
  }
}

}  // namespace

NB_MODULE(usage_telemetry, m) {
  m.doc() = "Opt-in usage telemetry: one small event per run, posted to the configured receiver.";
  Handles& h = qn::host::load_module_handles<Handles>(m);
  qn::host::bind_names(m, "quelmark.config.schema", {"TelemetryConfig"});
  m.attr("request") = nb::module_::import_("urllib.request");
  h.json_dumps = qn::host::import_attr("json", "dumps");
  h.url_error = qn::host::import_attr("urllib.error", "URLError");
  h.http_exception = qn::host::import_attr("http.client", "HTTPException");
  nb::tuple allowed = nb::make_tuple("version", "command", "runtime_ms", "exit_code");
  h.allowed_fields = steal_checked(PyFrozenSet_New(allowed.ptr())).release();
  m.attr("_ALLOWED_FIELDS") = h.allowed_fields;
  m.attr("_REQUEST_TIMEOUT_SECONDS") = nb::float_(request_timeout_seconds);

  auto cls = rec::bind_record<TelemetrySink>(m);
  cls.def("emit", &emit, nb::arg("event").none(), nb::arg("payload").none(),
          "Posts one event with the allowed payload fields; transport failures are swallowed.");
  cls.def("status_dict", &status_dict, "The four fields as a new mapping, for display.");
  m.def("build_telemetry_sink", &build_telemetry_sink, nb::arg("config"),
        "The sink the [telemetry] settings call for: active, misconfigured or off.");
  m.attr("__all__") = nb::make_tuple("TelemetrySink", "build_telemetry_sink");
}
