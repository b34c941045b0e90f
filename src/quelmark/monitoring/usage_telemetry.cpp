// Opt-in usage telemetry: the [telemetry] settings become an immutable sink
// that knows whether events may be sent, where to and why; `emit` posts one
// event as a single HTTP POST with a JSON body holding only the allowed
// payload fields, with a fixed timeout, and swallows transport failures.
//
// The timeout bounds the post as a whole, not each step of it: a receiver
// that answers a byte at a time, sends header line after header line, or
// redirects again and again would otherwise hold the run for as long as it
// likes, each step well inside its own timeout. Every step that waits on the
// receiver (connecting to each address, the TLS handshake, sending, reading
// the status line, the headers and a redirect's body, each redirect's own
// connection) therefore waits only for what is left of the post's one
// timeout, and past its end the post fails as a timed-out one. The connection
// is the client's own, told what is left through the hooks it offers: the
// handler's open method, the connection's socket maker, `send` and response
// class, and the socket's timeout, set before each step. Not bounded: the
// system's look-up of the receiver's name, which cannot be cut short without
// a thread; when it ends past the deadline, nothing is contacted. A reply is
// read up to a limit, so a receiver that sends without end within the second
// cannot fill the run's memory either.
//
// The endpoint comes from a configuration file that may belong to the
// repository under analysis, so only http and https are ever spoken: any other
// scheme is a malformed endpoint (nothing is contacted), and the opener knows
// no other protocol, so a redirect cannot lead to one either. The body goes
// out once; there is no retry. The host's HTTP client (urllib.request) is an
// attribute of the module, read on every post, so a test can replace it.
// Favours simplicity: one small event per run.

#include <algorithm>
#include <chrono>
#include <optional>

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

// Past the deadline, a step that the client runs on its own (the TLS
// handshake) still gets this much rather than none, which would make the
// socket non-blocking and change what the client does.
constexpr double least_wait_seconds = 0.001;

// A reply is read this far at most: a receiver's status line and headers, or
// the body of a redirect, hold far less, and one that sends without end must
// not fill the memory of the run it ends.
constexpr Py_ssize_t reply_limit_bytes = 1 << 20;

/// Load-time handles: the names read per call, the allowed fields, the
/// encoder, the error kinds `emit` swallows and the pieces of the client
/// that a post's connections are made of.
struct Handles {
  qn::host::BoundNames bound;  // the HTTP client, read per call
  nb::handle allowed_fields;   // frozenset
  nb::handle json_dumps;
  nb::handle url_error;         // urllib.error.URLError
  nb::handle http_exception;    // http.client.HTTPException
  nb::handle http_connection;   // http.client.HTTPConnection
  nb::handle https_connection;  // http.client.HTTPSConnection; None without TLS
  nb::handle http_response;     // http.client.HTTPResponse
  nb::handle buffered_reader;   // io.BufferedReader
  nb::handle partial;           // functools.partial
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

using Clock = std::chrono::steady_clock;

/// The end of one post, which every step of it waits for at most.
struct PostDeadline {
  Clock::time_point end;
};

/// The socket as a post's response reads it: each read waits only for what
/// is left of the post, however slowly the receiver hands out its bytes. The
/// client's own unbuffered reader over it gives the rest of a file's ways.
struct DeadlineSocket {
  Clock::time_point end;
  nb::object sock;          // the connection's socket, whose timeout each read sets
  nb::object held;          // the response's first reader, which keeps `sock` open until closed
  Py_ssize_t received = 0;  // bytes of the reply read so far
};

double seconds_left(Clock::time_point end) {
  return std::chrono::duration<double>(end - Clock::now()).count();
}

/// What is left of the post, in seconds; a timeout once nothing is.
double remaining(Clock::time_point end) {
  const double left = seconds_left(end);
  if (left <= 0.0) {
    PyErr_SetString(PyExc_TimeoutError, "telemetry post timed out");
    throw nb::python_error();
  }
  return left;
}

/// Before a step of the post: `sock` waits at most for what is left.
void wait_at_most_remaining(nb::handle sock, Clock::time_point end) {
  sock.attr("settimeout")(remaining(end));
}

/// After a step: a step the client runs on its own next (the TLS handshake
/// after connecting, or after a proxy's tunnel) starts with what is left.
void leave_remaining(nb::handle sock, Clock::time_point end) {
  sock.attr("settimeout")(std::max(seconds_left(end), least_wait_seconds));
}

/// A connection of class `cls` for the client's handler, made as the
/// handler asks but timed by the post: its socket maker, `send` and response
/// class are the deadline's.
nb::object make_connection(PostDeadline& self, nb::handle cls, nb::args args, nb::kwargs kwargs) {
  nb::dict options = nb::borrow<nb::dict>(steal_checked(PyDict_Copy(kwargs.ptr())));
  options["timeout"] = remaining(self.end);
  nb::object connection = cls(*args, **options);
  nb::object deadline = nb::find(&self);
  connection.attr("_create_connection") = deadline.attr("create_connection");
  connection.attr("send") = nb::borrow(handles().partial)(deadline.attr("send"), connection);
  connection.attr("response_class") = deadline.attr("response");
  return connection;
}

/// The client's socket maker, timed by the post: each address the name
/// gives is tried with what is left, and the first that connects is kept.
nb::object create_connection(PostDeadline& self, nb::handle address, nb::handle /*timeout*/,
                             nb::handle source_address) {
  nb::object sockets = handles().bound("socket");
  auto [host, port] = qn::host::unpack_pair(address);
  nb::object infos = sockets.attr("getaddrinfo")(host, port, 0, sockets.attr("SOCK_STREAM"));
  std::optional<nb::python_error> last;
  for (nb::handle info : infos) {
    if (!nb::isinstance<nb::tuple>(info) || nb::len(info) != 5) {
      throw nb::value_error("getaddrinfo gave an entry that is no address");
    }
    nb::tuple fields = nb::borrow<nb::tuple>(info);
    nb::object sock = sockets.attr("socket")(fields[0], fields[1], fields[2]);
    try {
      wait_at_most_remaining(sock, self.end);
      if (!source_address.is_none()) sock.attr("bind")(source_address);
      sock.attr("connect")(fields[4]);
      leave_remaining(sock, self.end);
      return sock;
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_OSError)) throw;
      last.emplace(std::move(error));
      sock.attr("close")();
    }
  }
  if (last) throw *last;
  PyErr_SetString(PyExc_OSError, "getaddrinfo returns an empty list");
  throw nb::python_error();
}

/// The connection's `send`, timed by the post; connects first as the
/// client's own would.
void send_data(PostDeadline& self, nb::handle connection, nb::handle data) {
  if (connection.attr("sock").is_none() && is_true(connection.attr("auto_open"))) {
    connection.attr("connect")();
  }
  nb::object sock = connection.attr("sock");
  if (!sock.is_none()) wait_at_most_remaining(sock, self.end);
  connection.type().attr("send")(connection, data);
}

/// The connection's response class: the client's response, reading through
/// a `DeadlineSocket`.
nb::object make_response(PostDeadline& self, nb::handle sock, nb::args args, nb::kwargs kwargs) {
  const Handles& h = handles();
  nb::object response = nb::borrow(h.http_response)(sock, *args, **kwargs);
  nb::object held = response.attr("fp").attr("detach")();
  nb::object timed = nb::cast(DeadlineSocket{self.end, nb::borrow(sock), held});
  nb::object reader = h.bound("socket").attr("SocketIO")(timed, "rb");
  response.attr("fp") = nb::borrow(h.buffered_reader)(reader);
  return response;
}

/// Reads into `buffer`, waiting at most for what is left of the post, and
/// no further than the reply's limit.
nb::object receive_into(DeadlineSocket& self, nb::handle buffer) {
  if (self.received >= reply_limit_bytes) {
    PyErr_SetString(handles().http_exception.ptr(), "telemetry reply longer than 1 MiB");
    throw nb::python_error();
  }
  const Py_ssize_t room = PyObject_Length(buffer.ptr());
  if (room < 0) throw nb::python_error();
  const Py_ssize_t wanted = std::min(room, reply_limit_bytes - self.received);
  wait_at_most_remaining(self.sock, self.end);
  nb::object count = self.sock.attr("recv_into")(buffer, wanted);
  leave_remaining(self.sock, self.end);
  const Py_ssize_t got = PyLong_AsSsize_t(count.ptr());
  if (got < 0 && PyErr_Occurred()) throw nb::python_error();
  if (got > 0) self.received += std::min(got, wanted);
  return count;
}

/// The handler of the client's class `name`, whose connections `deadline`
/// times; None where the client has no such handler (HTTPS without TLS).
nb::object timed_handler(nb::handle client, const char* name, const char* open_name,
                         nb::handle connection_cls, nb::handle deadline) {
  if (!nb::hasattr(client, name) || connection_cls.is_none()) return nb::none();
  nb::object handler = client.attr(name)();
  nb::object partial = nb::borrow(handles().partial);
  nb::object connection_maker = partial(deadline.attr("connection"), connection_cls);
  handler.attr(open_name) = partial(handler.attr("do_open"), connection_maker);
  return handler;
}

/// An opener that speaks HTTP and HTTPS only (proxies of those schemes from
/// the environment, redirects, error statuses), whose every connection
/// `deadline` times; any other URL, a redirect target included, fails as an
/// unknown URL type without being contacted.
nb::object http_only_opener(nb::handle client, nb::handle deadline) {
  const Handles& h = handles();
  nb::object opener = client.attr("OpenerDirector")();
  nb::dict proxies;
  nb::object configured = client.attr("getproxies")();
  for (const char* scheme : {"http", "https"}) {
    if (qn::host::is_in(configured, nb::str(scheme))) proxies[scheme] = configured[scheme];
  }
  opener.attr("add_handler")(client.attr("ProxyHandler")(proxies));
  nb::object handlers[] = {
      client.attr("UnknownHandler")(),
      timed_handler(client, "HTTPHandler", "http_open", h.http_connection, deadline),
      timed_handler(client, "HTTPSHandler", "https_open", h.https_connection, deadline),
      client.attr("HTTPDefaultErrorHandler")(),
      client.attr("HTTPRedirectHandler")(),
      client.attr("HTTPErrorProcessor")(),
  };
  for (nb::handle handler : handlers) {
    if (!handler.is_none()) opener.attr("add_handler")(handler);
  }
  return opener;
}

/// Posts `body` as JSON to `endpoint`, all of it within the one timeout;
/// the response is closed unread.
void post_json(nb::handle endpoint, nb::handle body) {
  nb::object deadline = nb::cast(
      PostDeadline{Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(request_timeout_seconds))});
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
  nb::object response = http_only_opener(client, deadline)
                            .attr("open")(request, nb::arg("timeout") = request_timeout_seconds);
  response.attr("close")();
}

/// Whether `error` is one that `emit` swallows: the client's request and
/// transport errors, value errors (a malformed endpoint) and OS errors; and
/// the errors of a number too large to use, which a receiver's answer (a
/// redirect's length or port), an endpoint or a proxy may hold (past any
/// index, or past the memory there is), so none changes the run's outcome.
bool is_swallowed(const nb::python_error& error) {
  const Handles& h = handles();
  return error.matches(h.url_error) || error.matches(h.http_exception) ||
         error.matches(PyExc_ValueError) || error.matches(PyExc_OSError) ||
         error.matches(PyExc_OverflowError) || error.matches(PyExc_MemoryError);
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
  m.attr("socket") = nb::module_::import_("socket");
  h.json_dumps = qn::host::import_attr("json", "dumps");
  h.url_error = qn::host::import_attr("urllib.error", "URLError");
  h.http_exception = qn::host::import_attr("http.client", "HTTPException");
  h.http_connection = qn::host::import_attr("http.client", "HTTPConnection");
  h.http_response = qn::host::import_attr("http.client", "HTTPResponse");
  nb::object http_client = nb::module_::import_("http.client");
  h.https_connection = nb::hasattr(http_client, "HTTPSConnection")
                           ? qn::host::import_attr("http.client", "HTTPSConnection")
                           : nb::none().release();
  h.buffered_reader = qn::host::import_attr("io", "BufferedReader");
  h.partial = qn::host::import_attr("functools", "partial");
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

  // The pieces a post times its connections with; made by the post alone.
  nb::class_<PostDeadline>(m, "_PostDeadline")
      .def("connection", &make_connection, nb::arg("cls"), nb::arg("args"), nb::arg("kwargs"))
      .def("create_connection", &create_connection, nb::arg("address"),
           nb::arg("timeout").none() = nb::none(), nb::arg("source_address").none() = nb::none())
      .def("send", &send_data, nb::arg("connection"), nb::arg("data").none())
      .def("response", &make_response, nb::arg("sock"), nb::arg("args"), nb::arg("kwargs"));
  nb::class_<DeadlineSocket>(m, "_DeadlineSocket")
      .def("recv_into", &receive_into, nb::arg("buffer"))
      .def("fileno", [](DeadlineSocket& self) { return self.sock.attr("fileno")(); })
      // The reader over it is closed: so is the response's first one.
      .def("_decref_socketios", [](DeadlineSocket& self) { return self.held.attr("close")(); });
  m.attr("__all__") = nb::make_tuple("TelemetrySink", "build_telemetry_sink");
}
