"""Fixtures shared across test folders: a telemetry receiver on 127.0.0.1 and the
installed command."""

import gc
import http.server
import sysconfig
import threading
from pathlib import Path

import pytest

# Cleared so that every request goes straight to 127.0.0.1.
PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "ftp_proxy")


@pytest.fixture(scope="session")
def quelmark_command():
    """The `quelmark` command installed for the interpreter that runs the tests, never
    another one that stands first on PATH."""
    path = Path(sysconfig.get_path("scripts")) / "quelmark"
    if not path.is_file():
        pytest.fail(f"the quelmark command is not installed beside this interpreter: {path}")
    return str(path)


@pytest.fixture
def no_proxies(monkeypatch):
    """No proxy from the environment."""
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.upper(), raising=False)


class Receiver(http.server.ThreadingHTTPServer):
    """Records each request; answers POSTs with `status` (and `location`)."""

    daemon_threads = True

    def __init__(self, status=204, location=None):
        super().__init__(("127.0.0.1", 0), _Handler)
        self.status, self.location = status, location
        self.requests = []

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}/v1/events"


class _Handler(http.server.BaseHTTPRequestHandler):
    def _record(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        self.server.requests.append((method, self.path, dict(self.headers), body))

    def do_POST(self):
        self._record("POST")
        self.send_response(self.server.status)
        if self.server.location:
            self.send_header("Location", self.server.location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        self._record("GET")
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def receiver(no_proxies):
    """Starts receivers on ports the kernel chooses; stops them afterwards."""
    servers = []

    def start(**kwargs):
        server = Receiver(**kwargs)
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}).start()
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.shutdown()
        server.server_close()


def pytest_unconfigure(config):
    """Drops the collector callback Hypothesis adds to time collections. It
    stays registered for the life of the process, and with it the globals of
    its module, past the interpreter's last collection at exit: cycles still
    reachable from there (test modules with their tables of records) are never
    freed, and the binding layer then reports its records as leaked."""
    gc.callbacks[:] = [
        callback
        for callback in gc.callbacks
        if getattr(callback, "__module__", None) != "hypothesis.internal.conjecture.junkdrawer"
    ]
