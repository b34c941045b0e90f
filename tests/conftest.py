"""Fixtures shared across test folders: telemetry receivers on 127.0.0.1 (a plain
one and ones that answer slowly or oddly) and the installed command."""

import gc
import http.server
import socket
import sysconfig
import threading
import time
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


def _dribble(conn, request):
    """The whole answer, one byte every 0.3 s: 14 s in all."""
    for byte in b"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n":
        conn.sendall(bytes([byte]))
        time.sleep(0.3)


def _endless_headers(conn, request):
    """A status line, then a new header line every 0.5 s, up to the client's limit
    of 100 header lines: 50 s."""
    conn.sendall(b"HTTP/1.1 200 OK\r\n")
    for number in range(200):
        time.sleep(0.5)
        conn.sendall(b"X-Slow-%d: 1\r\n" % number)


def _slow_redirect(conn, request):
    """After 0.8 s, a redirect (303) to a new path, for every request: with the
    client's ten redirects, 9 s."""
    time.sleep(0.8)
    path = request.split(b" ", 2)[1]
    conn.sendall(b"HTTP/1.1 303 See Other\r\nLocation: %s/x\r\nContent-Length: 0\r\n\r\n" % path)


def _slow_handshake(conn, request):
    """The first bytes of a TLS record, one every 0.2 s, for a client that opens TLS."""
    for byte in b"\x16\x03\x03\x00\x40" + bytes(64):
        conn.sendall(bytes([byte]))
        time.sleep(0.2)


def _redirect_of_length(length):
    """A redirect whose body is `length` bytes long, as its header says."""

    def answer(conn, request):
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: %d\r\n\r\n" % length)

    return answer


def _redirect_of_huge_chunk(conn, request):
    conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: /x\r\nTransfer-Encoding: chunked\r\n\r\n")
    conn.sendall(b"FFFFFFFFFFFFFF\r\n")


def _redirect_to_a_huge_port(conn, request):
    conn.sendall(
        b"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:99999999999999999999/x\r\n"
        b"Content-Length: 0\r\n\r\n"
    )


def _redirect_with_an_endless_body(conn, request):
    """A redirect of 2 GB, whose bytes come as fast as they are taken."""
    conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 2000000000\r\n\r\n")
    block = bytes(1 << 16)
    while True:
        conn.sendall(block)


RECEIVER_BEHAVIOURS = {
    "dribble": _dribble,
    "endless_headers": _endless_headers,
    "slow_redirect": _slow_redirect,
    "slow_handshake": _slow_handshake,
    "redirect_longer_than_memory": _redirect_of_length(10**15),
    "redirect_longer_than_any_index": _redirect_of_length(10**23),
    "redirect_of_a_huge_chunk": _redirect_of_huge_chunk,
    "redirect_to_a_huge_port": _redirect_to_a_huge_port,
    "redirect_with_an_endless_body": _redirect_with_an_endless_body,
}


class _Counted:
    """A connection whose bytes sent count into its receiver's `sent`."""

    def __init__(self, conn, receiver):
        self.conn, self.receiver = conn, receiver

    def sendall(self, data):
        self.conn.sendall(data)
        self.receiver.sent += len(data)


class OddReceiver:
    """A receiver on 127.0.0.1 that answers each connection slowly or oddly, the
    way `behaviour` says; each request it got (its head, up to the blank line) is
    kept, and so is how many bytes of answer the client took."""

    def __init__(self, behaviour):
        self.behaviour = RECEIVER_BEHAVIOURS[behaviour]
        self.requests = []
        self.sent = 0
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, scheme="http"):
        return f"{scheme}://127.0.0.1:{self.port}/v1/events"

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:  # closed
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        with conn:
            try:
                conn.settimeout(60)
                request = b""
                if self.behaviour is not _slow_handshake:
                    while b"\r\n\r\n" not in request:
                        chunk = conn.recv(4096)
                        if not chunk:
                            return
                        request += chunk
                    self.requests.append(request.partition(b"\r\n\r\n")[0])
                self.behaviour(_Counted(conn, self), request)
            except OSError:  # the client gave up
                pass


@pytest.fixture
def odd_receiver(no_proxies):
    """Starts receivers that answer slowly or oddly; closes them afterwards."""
    started = []

    def start(behaviour):
        found = OddReceiver(behaviour)
        started.append(found)
        return found

    yield start
    for found in started:
        try:
            found.sock.shutdown(socket.SHUT_RDWR)  # wakes the thread waiting in accept
        except OSError:
            pass
        found.sock.close()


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
