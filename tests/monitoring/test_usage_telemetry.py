"""The telemetry sink: the modes the settings give, the record, and the post
against a receiver on 127.0.0.1 (one POST with only the allowed fields, error
statuses, a refused port, a silent receiver, receivers that answer slowly or with
numbers too large to use, refused schemes and redirects that contact nothing), and
which errors are swallowed and which reach the caller.
"""

import http.client
import json
import socket
import threading
import time
import urllib.error
import urllib.request
from types import SimpleNamespace

import pytest

from quelmark.config.schema import TelemetryConfig
from quelmark.monitoring import usage_telemetry
from quelmark.monitoring.usage_telemetry import TelemetrySink, build_telemetry_sink

# Every wait in these tests ends: no test can hang on the network.
WAIT = 10.0


@pytest.fixture(autouse=True)
def _no_proxies(no_proxies):
    pass


class Listener:
    """A socket listening on 127.0.0.1 that answers nothing."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]

    def was_contacted(self):
        try:
            conn, _ = self.sock.accept()
        except TimeoutError:
            return False
        conn.close()
        return True


@pytest.fixture
def listener():
    found = Listener()
    yield found
    found.sock.close()


@pytest.fixture
def opens(monkeypatch):
    """Every request the opener is asked to make."""
    seen = []
    real_open = urllib.request.OpenerDirector.open

    def spy(self, request, *args, **kwargs):
        seen.append(request if isinstance(request, str) else request.full_url)
        return real_open(self, request, *args, **kwargs)

    monkeypatch.setattr(urllib.request.OpenerDirector, "open", spy)
    return seen


def active(endpoint):
    return TelemetrySink(enabled=True, mode="opt-in-active", endpoint=endpoint, reason="test")


def emit_bounded(sink, event="analyze", payload=None):
    """Runs emit in a thread joined with a bound; returns (result, seconds)."""
    outcome = {}
    payload = {"version": "1"} if payload is None else payload

    def run():
        start = time.monotonic()
        outcome["result"] = sink.emit(event, payload)
        outcome["seconds"] = time.monotonic() - start

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(WAIT)
    assert not thread.is_alive(), "emit did not return"
    return outcome["result"], outcome["seconds"]


# ---- modes and record ----

SETTINGS_CASES = [
    pytest.param(True, "http://127.0.0.1/e", True, "opt-in-active", "http://127.0.0.1/e",
                 "user opted in via [telemetry] enabled+endpoint config", id="opted_in"),
    pytest.param(True, None, False, "opt-in-misconfigured", None,
                 "[telemetry] enabled=true but endpoint is missing; no events will be emitted",
                 id="enabled_without_endpoint"),
    pytest.param(True, "", False, "opt-in-misconfigured", None,
                 "[telemetry] enabled=true but endpoint is missing; no events will be emitted",
                 id="enabled_with_empty_endpoint"),
    pytest.param(False, "http://127.0.0.1/e", False, "off", None, "disabled-by-default",
                 id="endpoint_without_opt_in"),
    pytest.param(False, None, False, "off", None, "disabled-by-default", id="default"),
]  # fmt: skip


@pytest.mark.parametrize(("enabled", "endpoint", "on", "mode", "sent_to", "reason"), SETTINGS_CASES)
def test_settings_give_the_mode(enabled, endpoint, on, mode, sent_to, reason):
    sink = build_telemetry_sink(TelemetryConfig(enabled=enabled, endpoint=endpoint))
    assert sink == TelemetrySink(enabled=on, mode=mode, endpoint=sent_to, reason=reason)
    status = sink.status_dict()
    assert list(status.items()) == [
        ("enabled", on), ("mode", mode), ("endpoint", sent_to), ("reason", reason)
    ]  # fmt: skip


def test_endpoint_is_carried_unchanged():
    endpoint = " http://127.0.0.1/e "
    config = SimpleNamespace(enabled=1, endpoint=endpoint)
    assert build_telemetry_sink(config).endpoint is endpoint


def test_sink_is_an_immutable_value():
    sink = TelemetrySink(True, "opt-in-active", "http://127.0.0.1/e", "why")
    same = TelemetrySink(enabled=True, mode="opt-in-active", endpoint="http://127.0.0.1/e",
                         reason="why")  # fmt: skip
    assert sink == same and hash(sink) == hash(same)
    assert sink != TelemetrySink(False, "off", None, "why")
    with pytest.raises(AttributeError):
        sink.enabled = False
    with pytest.raises(TypeError):
        TelemetrySink(True, "opt-in-active", "http://127.0.0.1/e")


def test_constants():
    assert usage_telemetry._ALLOWED_FIELDS == frozenset(
        {"version", "command", "runtime_ms", "exit_code"}
    )
    assert isinstance(usage_telemetry._ALLOWED_FIELDS, frozenset)
    assert usage_telemetry._REQUEST_TIMEOUT_SECONDS == 1.0
    assert isinstance(usage_telemetry._REQUEST_TIMEOUT_SECONDS, float)


# ---- posting ----


def test_one_post_with_only_the_allowed_fields(receiver):
    server = receiver()
    payload = {"version": "0.1", "machine": "secret-host", "exit_code": 1, "command": "analyze"}
    result, _ = emit_bounded(active(server.url), "analyze", payload)
    assert result is None
    assert len(server.requests) == 1
    method, path, headers, body = server.requests[0]
    assert (method, path) == ("POST", "/v1/events")
    assert headers["Content-Type"] == "application/json"
    sent = json.loads(body)
    assert list(sent) == ["event", "payload"]
    assert sent["event"] == "analyze"
    assert list(sent["payload"].items()) == [("version", "0.1"), ("exit_code", 1),
                                              ("command", "analyze")]  # fmt: skip


def test_empty_payload_sends_an_empty_mapping(receiver):
    server = receiver()
    emit_bounded(active(server.url), "diff", {})
    assert json.loads(server.requests[0][3]) == {"event": "diff", "payload": {}}


@pytest.mark.parametrize("status", [400, 404, 500, 503])
def test_error_status_is_no_error(receiver, status):
    server = receiver(status=status)
    result, _ = emit_bounded(active(server.url))
    assert result is None
    assert [r[0] for r in server.requests] == ["POST"]


def test_refused_port_is_swallowed():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    result, _ = emit_bounded(active(f"http://127.0.0.1:{port}/e"))
    assert result is None


def test_silent_receiver_times_out(listener):
    result, seconds = emit_bounded(active(f"http://127.0.0.1:{listener.port}/e"))
    assert result is None
    # The one-second timeout applies; the bound is loose for a busy machine.
    assert seconds < 5.0
    assert listener.was_contacted()


# Each would hold the post for 9 s to 50 s if its one timeout applied to each
# step; the bound is loose for a busy machine.
SLOW_RECEIVERS = [
    pytest.param("dribble", "http", id="answer_a_byte_at_a_time"),
    pytest.param("endless_headers", "http", id="header_line_after_header_line"),
    pytest.param("slow_redirect", "http", id="redirect_after_redirect"),
    pytest.param("slow_handshake", "https", id="tls_handshake_a_byte_at_a_time"),
]


@pytest.mark.parametrize(("behaviour", "scheme"), SLOW_RECEIVERS)
def test_slow_receiver_holds_the_post_for_its_one_timeout_in_all(odd_receiver, behaviour, scheme):
    server = odd_receiver(behaviour)
    result, seconds = emit_bounded(active(server.url(scheme)))
    assert result is None
    assert seconds < 4.0
    if behaviour == "slow_redirect":
        # The redirect was followed, and the post given up on the way.
        assert server.requests[0].startswith(b"POST /v1/events ")
        assert server.requests[1].startswith(b"GET /v1/events/x ")
    elif scheme == "http":
        assert len(server.requests) == 1


@pytest.mark.parametrize(
    "behaviour",
    [
        "redirect_longer_than_memory",
        "redirect_longer_than_any_index",
        "redirect_of_a_huge_chunk",
        "redirect_to_a_huge_port",
        "redirect_with_an_endless_body",
    ],
)
def test_answer_of_numbers_too_large_to_use_is_swallowed(odd_receiver, behaviour):
    server = odd_receiver(behaviour)
    result, _ = emit_bounded(active(server.url()))
    assert result is None
    # The reply is read up to its limit: not the 2 GB a receiver may send
    # within the second, but what the limit and the sockets' buffers hold.
    assert server.sent < 64 << 20


@pytest.mark.parametrize("port", [2**63, 10**20])
def test_endpoint_port_too_large_to_use_is_swallowed(port):
    result, _ = emit_bounded(active(f"http://127.0.0.1:{port}/e"))
    assert result is None


def test_post_past_its_deadline_before_connecting_contacts_nothing(listener, monkeypatch):
    """A name look-up that ends past the deadline (the system's, which nothing
    cuts short): nothing is contacted."""

    def slow_lookup(*args, **kwargs):
        time.sleep(1.2)
        return socket.getaddrinfo(*args, **kwargs)

    sockets = SimpleNamespace(**vars(socket))
    sockets.getaddrinfo = slow_lookup
    monkeypatch.setattr(usage_telemetry, "socket", sockets)
    result, _ = emit_bounded(active(f"http://127.0.0.1:{listener.port}/e"))
    assert result is None
    assert not listener.was_contacted()


@pytest.mark.parametrize(
    "endpoint",
    [
        pytest.param("file:///etc/hostname", id="file"),
        pytest.param("FILE:///etc/hostname", id="file_upper_case"),
        pytest.param("<URL:file:///etc/hostname>", id="wrapped_file"),
        pytest.param("ftp://127.0.0.1:{port}/x", id="ftp"),
        pytest.param("data:,hello", id="data"),
        pytest.param("127.0.0.1:{port}/x", id="no_scheme_host_port"),
        pytest.param("notaurl", id="no_scheme"),
        pytest.param("gopher://127.0.0.1:{port}/x", id="unknown_scheme"),
    ],
)
def test_refused_scheme_contacts_nothing(listener, opens, endpoint):
    sink = active(endpoint.format(port=listener.port))
    result, _ = emit_bounded(sink)
    assert result is None
    assert opens == []
    assert not listener.was_contacted()


@pytest.mark.parametrize("scheme", ["ftp", "file"])
def test_redirect_to_another_scheme_is_not_followed(receiver, listener, scheme):
    target = (
        f"{scheme}://127.0.0.1:{listener.port}/x" if scheme == "ftp" else "file:///etc/hostname"
    )
    server = receiver(status=302, location=target)
    result, _ = emit_bounded(active(server.url))
    assert result is None
    assert [r[0] for r in server.requests] == ["POST"]
    assert not listener.was_contacted()


def test_body_is_posted_once_even_when_redirected(receiver):
    server = receiver(status=302)
    server.location = server.url.replace("/v1/events", "/moved")
    emit_bounded(active(server.url))
    assert [(r[0], r[1]) for r in server.requests] == [("POST", "/v1/events"), ("GET", "/moved")]


@pytest.mark.parametrize(
    ("enabled", "endpoint"),
    [
        pytest.param(False, None, id="off"),
        pytest.param(True, None, id="enabled_without_endpoint"),
        pytest.param(True, "", id="enabled_with_empty_endpoint"),
        pytest.param(False, "http://127.0.0.1:9/e", id="disabled"),
    ],
)
def test_sink_that_may_not_send_builds_nothing(opens, enabled, endpoint):
    sink = TelemetrySink(enabled=enabled, mode="x", endpoint=endpoint, reason="r")
    # Not even the payload is looked at.
    assert sink.emit("analyze", None) is None
    assert opens == []


# ---- errors: swallowed or passed on ----


class _Pairs:
    def __init__(self, *items):
        self._items = items

    def items(self):
        return iter(self._items)


@pytest.mark.parametrize(
    ("payload", "error"),
    [
        pytest.param(None, AttributeError, id="payload_none"),
        pytest.param(["version"], AttributeError, id="payload_without_items"),
        pytest.param(_Pairs(([1], 2)), TypeError, id="unhashable_key"),
    ],
)
def test_payload_errors_reach_the_caller(opens, payload, error):
    with pytest.raises(error):
        active("http://127.0.0.1:9/e").emit("analyze", payload)
    assert opens == []


@pytest.mark.parametrize(
    "items",
    [pytest.param((("version", "1", "x"),), id="three_elements"),
     pytest.param((("version",),), id="one_element")],
)  # fmt: skip
def test_malformed_payload_items_are_swallowed(opens, items):
    assert active("http://127.0.0.1:9/e").emit("analyze", _Pairs(*items)) is None
    assert opens == []


def _failing_client(error):
    """A stand-in HTTP client whose opener raises `error`."""

    class Opener:
        def add_handler(self, handler):
            pass

        def open(self, request, timeout):
            raise error

    client = SimpleNamespace(**vars(urllib.request))
    client.OpenerDirector = Opener
    return client


@pytest.mark.parametrize(
    "error",
    [
        pytest.param(urllib.error.URLError("down"), id="url_error"),
        pytest.param(http.client.BadStatusLine("garbage"), id="transport_error"),
        pytest.param(http.client.InvalidURL("bad"), id="invalid_url"),
        pytest.param(ConnectionResetError(), id="os_error"),
        pytest.param(ValueError("bad"), id="value_error"),
    ],
)
def test_client_failures_are_swallowed(monkeypatch, error):
    monkeypatch.setattr(usage_telemetry, "request", _failing_client(error))
    assert active("http://127.0.0.1:9/e").emit("analyze", {"version": "1"}) is None


def test_other_client_errors_reach_the_caller(monkeypatch):
    monkeypatch.setattr(usage_telemetry, "request", _failing_client(RuntimeError("client bug")))
    with pytest.raises(RuntimeError, match="client bug"):
        active("http://127.0.0.1:9/e").emit("analyze", {"version": "1"})


# ---- the pieces a post times its connections with ----

TIMING_CLASSES = (usage_telemetry._PostDeadline, usage_telemetry._DeadlineSocket)


@pytest.mark.parametrize("cls", TIMING_CLASSES, ids=lambda cls: cls.__name__)
def test_timing_pieces_are_made_by_the_post_alone(cls):
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize(
    ("cls", "name"),
    [(cls, name) for cls in TIMING_CLASSES for name in vars(cls) if not name.startswith("__")],
    ids=lambda value: value if isinstance(value, str) else value.__name__,
)
@pytest.mark.filterwarnings("ignore:nanobind. attempted to access an uninitialized")
def test_timing_pieces_refuse_a_self_of_another_kind(cls, name):
    """Reached through their class with a self that is no live one of theirs,
    each answers with an ordinary error."""
    selves = [None, 1.5, {}, *(other.__new__(other) for other in TIMING_CLASSES)]
    with socket.socket() as sock:
        for self in selves:
            for args in [(), (None,), (b"x", 1), ("h", (), {}), (sock,)]:
                with pytest.raises(TypeError):
                    getattr(cls, name)(self, *args)
