"""sanitize_request(urls="fetch"): the address rules refuse before anything
is connected to, redirects are checked hop by hop, the connection is pinned
to the checked address while TLS still verifies the name, and one deadline
and one byte cap bound every fetch. Every server here is one the test
starts on the loopback address; a guard turns any other connection attempt
into an error and records it."""

import base64
import importlib.util
import ipaddress
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import sample_images as si
import tessary
from tessary import _fetch

needs_fetch = pytest.mark.skipif(importlib.util.find_spec("httpcore") is None,
                                 reason="httpx (and its httpcore) is not installed: the "
                                 "fetch extra")

EXACT = {"quality": (80, 80), "quantize": "truncate"}
PNG = si.png(si.natural_image(24, 32, seed=5))
CLEAN = base64.b64encode(tessary.sanitize(PNG, output="jpeg", **EXACT)).decode()
LOOPBACK = tessary.FetchPolicy(allow_addresses=["127.0.0.0/8", "::1/128"], allow_http=True)


@pytest.fixture(autouse=True)
def connection_guard(monkeypatch):
    """Every outgoing connection of the test's process: any to an address
    outside loopback is recorded and fails before it is made."""
    attempts = []
    real = socket.create_connection

    def guarded(address, *args, **kwargs):
        attempts.append(address[0])
        if not ipaddress.ip_address(address[0].strip("[]").split("%")[0]).is_loopback:
            raise OSError(f"the test blocked a connection to {address[0]}")
        return real(address, *args, **kwargs)

    monkeypatch.setattr(socket, "create_connection", guarded)
    return attempts


class Listener:
    """A loopback socket that only counts the connections made to it."""

    def __init__(self, family=socket.AF_INET, host="127.0.0.1"):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.bind((host, 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.count = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.count += 1
            conn.close()

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.sock.close()


@pytest.fixture(scope="module")
def listeners():
    made = [Listener()]
    try:
        made.append(Listener(socket.AF_INET6, "::1"))
    except OSError:
        pass
    yield made
    for listener in made:
        listener.close()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def write(self, data):
        try:
            self.wfile.write(data)
            self.wfile.flush()
            return True
        except OSError:
            self.server.closed_early = True
            return False

    def do_GET(self):
        state = self.server
        state.requests.append((self.path, self.headers.get("Host")))
        path, _, query = self.path.partition("?")
        if path == "/img":
            self.send_response(200)
            self.send_header("Content-Type", "image/jpeg")  # it is a PNG
            self.send_header("Content-Length", str(len(PNG)))
            self.end_headers()
            self.write(PNG)
        elif path == "/to":
            self.send_response(302)
            self.send_header("Location", query.removeprefix("u="))
            self.end_headers()
        elif path == "/loop":
            self.send_response(307)
            self.send_header("Location", "/loop")
            self.end_headers()
        elif path == "/missing":
            self.send_response(404)
            self.end_headers()
        elif path == "/drip":
            # Twenty bytes, one every quarter second: five seconds in all.
            self.send_response(200)
            self.send_header("Content-Length", "20")
            self.end_headers()
            for _ in range(20):
                if not self.write(b"x"):
                    return
                time.sleep(0.25)
        elif path == "/drip-headers":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nX-Slow: ")
            for _ in range(20):
                if not self.write(b"a"):
                    return
                time.sleep(0.25)
        elif path == "/endless":
            # Without a length, up to 64 MiB, counting what was sent.
            self.send_response(200)
            self.end_headers()
            chunk = bytes(256 * 1024)
            for _ in range(256):
                if not self.write(chunk):
                    return
                state.sent += len(chunk)
        elif path == "/declared-huge":
            self.send_response(200)
            self.send_header("Content-Length", str(10**9))
            self.end_headers()
            self.write(PNG)
        else:
            self.send_response(500)
            self.end_headers()


def start_server(context=None, host="127.0.0.1"):
    server = ThreadingHTTPServer((host, 0), Handler)
    server.daemon_threads = True
    server.requests, server.sent, server.closed_early = [], 0, False
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                              daemon=True)
    thread.start()
    return server


@pytest.fixture
def http_server():
    server = start_server()
    yield server
    server.shutdown()
    server.server_close()


def base(server, host="127.0.0.1", scheme="http"):
    return f"{scheme}://{host}:{server.server_address[1]}"


def chat(*urls):
    return {"model": "m", "messages": [{"role": "user", "content": [
        {"type": "image_url", "image_url": {"url": u, "detail": "low"}} for u in urls]}]}


def refusal(body, **keywords):
    with pytest.raises(tessary.Refused) as caught:
        tessary.sanitize_request(body, urls="fetch", **keywords)
    return caught.value


# Each spelling of a denied address, with what the resolver made of it.
# (The port is the loopback listener's, so a connection to any loopback
# form would be counted.)
ADDRESSES = {
    "decimal loopback": ("2130706433", "127.0.0.1"),
    "hex and short": ("0x7f.1", "127.0.0.1"),
    "octal": ("0177.0.0.1", "127.0.0.1"),
    "two parts": ("127.1", "127.0.0.1"),
    "one hex number": ("0x7f000001", "127.0.0.1"),
    "localhost": ("localhost", "127.0.0.1"),
    "loopback": ("127.0.0.1", "127.0.0.1"),
    "unspecified as 0": ("0", "0.0.0.0"),
    "unspecified": ("0.0.0.0", "0.0.0.0"),
    "ipv6 loopback": ("[::1]", "::1"),
    "ipv6 unspecified": ("[::]", "::"),
    "ipv4-mapped loopback": ("[::ffff:7f00:1]", "::ffff:7f00:1"),
    "ipv4-compatible loopback": ("[::127.0.0.1]", "::7f00:1"),
    "6to4 of loopback": ("[2002:7f00:1::]", "2002:7f00:1::"),
    "cloud metadata": ("169.254.169.254", "169.254.169.254"),
    "metadata, mapped": ("[::ffff:169.254.169.254]", "::ffff:a9fe:a9fe"),
    "nat64 of private": ("[64:ff9b::a00:1]", "64:ff9b::a00:1"),
    "private 10/8": ("10.0.0.1", "10.0.0.1"),
    "private 172.16/12": ("172.31.255.1", "172.31.255.1"),
    "private 192.168/16": ("192.168.1.1", "192.168.1.1"),
    "shared 100.64/10": ("100.64.0.1", "100.64.0.1"),
    "unique local fc00::/7": ("[fd12::1]", "fd12::1"),
    "link-local fe80::/10": ("[fe80::1]", "fe80::1"),
    "multicast": ("224.0.0.1", "224.0.0.1"),
    "ipv6 multicast": ("[ff02::1]", "ff02::1"),
    "reserved 240/4": ("240.0.0.1", "240.0.0.1"),
    "broadcast": ("255.255.255.255", "255.255.255.255"),
    "documentation 192.0.2/24": ("192.0.2.1", "192.0.2.1"),
    "documentation 198.51.100/24": ("198.51.100.7", "198.51.100.7"),
    "documentation 203.0.113/24": ("203.0.113.9", "203.0.113.9"),
    "documentation 2001:db8::/32": ("[2001:db8::1]", "2001:db8::1"),
    "benchmarking 198.18/15": ("198.18.0.1", "198.18.0.1"),
}


@pytest.mark.parametrize("host, resolved", ADDRESSES.values(), ids=ADDRESSES.keys())
def test_spelling_resolves_to_a_denied_address(host, resolved):
    # Numeric spellings are read without asking any name server; only
    # localhost comes from the hosts file.
    flags = 0 if host == "localhost" else socket.AI_NUMERICHOST
    found = {ipaddress.ip_address(info[4][0])
             for info in socket.getaddrinfo(host.strip("[]"), 80, type=socket.SOCK_STREAM,
                                            flags=flags)}
    assert ipaddress.ip_address(resolved) in found
    assert all(_fetch.denied(address) for address in found)


@needs_fetch
@pytest.mark.parametrize("host", [h for h, _ in ADDRESSES.values()], ids=ADDRESSES.keys())
def test_denied_address_refused_before_any_connection(host, listeners, connection_guard):
    port = listeners[0].port
    counts = [listener.count for listener in listeners]
    error = refusal(chat(f"http://{host}:{port}/img?key=secret"),
                    fetch=tessary.FetchPolicy(allow_http=True))
    assert (error.reason, error.where) == ("url_not_allowed", "/messages/0/content/0/image_url/url")
    assert "secret" not in str(error)
    assert connection_guard == []
    assert [listener.count for listener in listeners] == counts


def test_public_addresses_pass_and_allow_addresses_opens_a_range():
    for text in ("8.8.8.8", "2606:4700:4700::1111", "1.1.1.1"):
        assert not _fetch.denied(ipaddress.ip_address(text))
    policy = tessary.FetchPolicy(allow_addresses=["10.1.0.0/16"])
    assert policy.networks() == (ipaddress.ip_network("10.1.0.0/16"),)
    with pytest.raises(ValueError):
        tessary.FetchPolicy(allow_addresses=["10.1.0.0/33"])
    with pytest.raises(TypeError):
        tessary.FetchPolicy(allow_addresses="10.0.0.0/8")
    with pytest.raises(ValueError):
        tessary.FetchPolicy(timeout=0)


URL_RULES = {
    # url (with {port}), policy, reason
    "http without allow_http": ("http://127.0.0.1:{port}/img",
                                tessary.FetchPolicy(allow_addresses=["127.0.0.0/8"])),
    "ftp": ("ftp://127.0.0.1:{port}/img", LOOPBACK),
    "file": ("file:///etc/passwd", LOOPBACK),
    "user info": ("http://user:pw@127.0.0.1:{port}/img", LOOPBACK),
    "empty user info": ("http://@127.0.0.1:{port}/img", LOOPBACK),
    "host not allowed": ("http://127.0.0.1:{port}/img", tessary.FetchPolicy(
        allow_http=True, allow_addresses=["127.0.0.0/8"], allow_hosts=["*.example.com"])),
    "not in allow_addresses": ("http://[::1]:{port}/img", tessary.FetchPolicy(
        allow_http=True, allow_addresses=["127.0.0.0/8"])),
}


@needs_fetch
@pytest.mark.parametrize("url, policy", URL_RULES.values(), ids=URL_RULES.keys())
def test_url_rules_refuse_before_any_connection(url, policy, http_server, connection_guard):
    error = refusal(chat(url.format(port=http_server.server_address[1])), fetch=policy)
    assert error.reason == "url_not_allowed"
    assert "pw" not in str(error)
    assert connection_guard == [] and http_server.requests == []


@needs_fetch
def test_bad_inline_data_is_refused_before_any_fetch(http_server, connection_guard):
    # The inline image is decoded in the pictures' own jobs, which run after
    # the fetches: a request with bad base64 must still open no connection.
    body = chat(base(http_server) + "/img", "data:image/png;base64,iVBORx==")
    error = refusal(body, fetch=LOOPBACK)
    assert (error.reason, error.where) == ("bad_base64", "/messages/0/content/1/image_url/url")
    assert connection_guard == [] and http_server.requests == []


@needs_fetch
def test_fetched_images_are_inlined_in_each_shape(http_server):
    url = base(http_server) + "/img?v=1"
    bodies = {
        "openai-chat": (chat(url), {"model": "m", "messages": [{"role": "user", "content": [
            {"type": "image_url", "image_url": {"url": "data:image/jpeg;base64," + CLEAN,
                                                "detail": "low"}}]}]}),
        "openai-responses": (
            {"input": [{"role": "user", "content": [
                {"type": "input_image", "image_url": url, "detail": "auto"}]}]},
            {"input": [{"role": "user", "content": [
                {"type": "input_image", "image_url": "data:image/jpeg;base64," + CLEAN,
                 "detail": "auto"}]}]}),
        "anthropic": (
            {"max_tokens": 5, "messages": [{"role": "user", "content": [
                {"type": "image", "source": {"type": "url", "url": url},
                 "cache_control": {"type": "ephemeral"}}]}]},
            {"max_tokens": 5, "messages": [{"role": "user", "content": [
                {"type": "image", "source": {"type": "base64", "media_type": "image/jpeg",
                                             "data": CLEAN},
                 "cache_control": {"type": "ephemeral"}}]}]}),
        "gemini": (
            {"contents": [{"parts": [{"text": "a"}, {"fileData": {
                "mimeType": "image/png", "fileUri": url}}, {"text": "b"}]}]},
            {"contents": [{"parts": [{"text": "a"}, {"inlineData": {
                "mimeType": "image/jpeg", "data": CLEAN}}, {"text": "b"}]}]}),
    }
    for api, (body, expected) in bodies.items():
        out = tessary.sanitize_request(body, api=api, urls="fetch", fetch=LOOPBACK, **EXACT)
        assert out == expected and list(out) == list(expected), api
        # Key order inside the rewritten part too.
        assert repr(out) == repr(expected), api
    host = f"127.0.0.1:{http_server.server_address[1]}"
    assert http_server.requests == [("/img?v=1", host)] * len(bodies)


@needs_fetch
def test_redirects_are_followed_and_each_hop_checked(http_server, connection_guard):
    here = base(http_server)
    out = tessary.sanitize_request(chat(f"{here}/to?u=/to?u={here}/img"), urls="fetch",
                                   fetch=LOOPBACK, **EXACT)
    assert out["messages"][0]["content"][0]["image_url"]["url"].endswith(CLEAN)
    # To the metadata address, and to a loopback form the policy leaves out.
    for target in ("http://169.254.169.254/latest/?token=secret",
                   f"http://[::1]:{http_server.server_address[1]}/img"):
        http_server.requests.clear()
        error = refusal(chat(f"{here}/to?u={target}"),
                        fetch=tessary.FetchPolicy(allow_http=True,
                                                  allow_addresses=["127.0.0.0/8"]))
        assert error.reason == "url_not_allowed" and "secret" not in str(error)
        assert len(http_server.requests) == 1
    assert all(ipaddress.ip_address(a).is_loopback for a in connection_guard)
    assert "169.254.169.254" not in connection_guard
    http_server.requests.clear()
    error = refusal(chat(f"{here}/loop"), fetch=LOOPBACK)
    assert error.reason == "fetch_failed" and "redirects" in str(error)
    assert len(http_server.requests) == LOOPBACK.max_redirects + 1


@needs_fetch
@pytest.mark.parametrize("path", ["/drip", "/drip-headers"])
def test_a_dripping_server_is_cut_at_the_deadline(http_server, path):
    policy = tessary.FetchPolicy(allow_http=True, allow_addresses=["127.0.0.0/8"], timeout=1.0)
    start = time.monotonic()
    error = refusal(chat(base(http_server) + path), fetch=policy)
    elapsed = time.monotonic() - start
    assert error.reason == "fetch_failed" and "deadline" in str(error)
    # The drip takes five seconds; the fetch ends at its one-second deadline.
    assert elapsed < 3.0


@needs_fetch
def test_a_body_over_the_cap_is_cut_without_being_read_whole(http_server):
    cap = 256 * 1024
    error = refusal(chat(base(http_server) + "/endless"), fetch=LOOPBACK,
                    request_limits=tessary.RequestLimits(max_image_bytes=cap))
    assert error.reason == "too_large"
    deadline = time.monotonic() + 10
    while not http_server.closed_early and time.monotonic() < deadline:
        time.sleep(0.05)
    assert http_server.closed_early
    # What the sockets' buffers held beyond the cap, never the 64 MiB.
    assert http_server.sent < 32 * 1024 * 1024
    error = refusal(chat(base(http_server) + "/declared-huge"), fetch=LOOPBACK,
                    request_limits=tessary.RequestLimits(max_image_bytes=cap))
    assert error.reason == "too_large"


@needs_fetch
def test_status_other_than_200_fails(http_server):
    error = refusal(chat(base(http_server) + "/missing"), fetch=LOOPBACK)
    assert error.reason == "fetch_failed" and "404" in str(error)


@needs_fetch
def test_the_name_is_resolved_once_and_the_checked_address_connected(http_server, monkeypatch):
    # A name that resolves to the test server first and to a private address
    # afterwards (DNS rebinding): only the first answer is ever used.
    real = socket.getaddrinfo
    asked = []

    def rebinding(host, *args, **kwargs):
        if host == "rebind.test":
            asked.append(host)
            return real("127.0.0.1" if len(asked) == 1 else "10.0.0.1", *args, **kwargs)
        return real(host, *args, **kwargs)

    monkeypatch.setattr(socket, "getaddrinfo", rebinding)
    url = f"http://rebind.test:{http_server.server_address[1]}/img"
    out = tessary.sanitize_request(chat(url), urls="fetch", fetch=LOOPBACK, **EXACT)
    assert out["messages"][0]["content"][0]["image_url"]["url"].endswith(CLEAN)
    assert asked == ["rebind.test"]
    assert http_server.requests[0][1] == f"rebind.test:{http_server.server_address[1]}"


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    trustme = pytest.importorskip("trustme")
    ca = trustme.CA()
    ca_file = tmp_path_factory.mktemp("ca") / "ca.pem"
    ca.cert_pem.write_to_path(str(ca_file))
    servers = {}
    for name in ("localhost", "other.test"):
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ca.issue_cert(name).configure_cert(context)
        servers[name] = start_server(context)
    yield str(ca_file), servers
    for server in servers.values():
        server.shutdown()
        server.server_close()


@needs_fetch
def test_https_on_the_pinned_address_still_verifies_the_name(tls):
    ca_file, servers = tls
    policy = tessary.FetchPolicy(allow_addresses=["127.0.0.0/8"], ca_file=ca_file)
    good = f"https://localhost:{servers['localhost'].server_address[1]}/img"
    out = tessary.sanitize_request(chat(good), urls="fetch", fetch=policy, **EXACT)
    assert out["messages"][0]["content"][0]["image_url"]["url"].endswith(CLEAN)
    # The same name, the same address, a certificate for another name.
    wrong = f"https://localhost:{servers['other.test'].server_address[1]}/img"
    error = refusal(chat(wrong), fetch=policy)
    assert error.reason == "fetch_failed" and "certificate" in str(error)
    assert servers["other.test"].requests == []
    # Without the test CA, the system's authorities do not know it.
    error = refusal(chat(good), fetch=tessary.FetchPolicy(allow_addresses=["127.0.0.0/8"]))
    assert error.reason == "fetch_failed"


def test_fetching_without_httpx_says_what_to_install(monkeypatch, http_server):
    monkeypatch.setitem(sys.modules, "httpcore", None)
    with pytest.raises(ImportError, match=r"tessary\[fetch\]"):
        tessary.sanitize_request(chat(base(http_server) + "/img"), urls="fetch",
                                 fetch=LOOPBACK)
    assert http_server.requests == []


@needs_fetch
def test_a_url_outside_ascii_goes_out_percent_encoded(http_server):
    url = base(http_server) + "/img?name=bl\u00e5b\u00e6r"
    out = tessary.sanitize_request(chat(url), urls="fetch", fetch=LOOPBACK, **EXACT)
    assert out["messages"][0]["content"][0]["image_url"]["url"].endswith(CLEAN)
    assert http_server.requests[0][0] == "/img?name=bl%C3%A5b%C3%A6r"


@needs_fetch
def test_fetches_share_the_request_byte_limit_as_they_arrive(http_server):
    # Three endless bodies, each under its own cap, together over the
    # request's: cut as soon as the sum passes, not after each is whole.
    url = base(http_server) + "/endless"
    limits = tessary.RequestLimits(max_image_bytes=16 * 1024 * 1024,
                                   max_request_bytes=1024 * 1024)
    error = refusal(chat(url, url, url), fetch=LOOPBACK, request_limits=limits)
    assert error.reason == "request_too_large"
    assert error.where in {f"/messages/0/content/{i}/image_url/url" for i in range(3)}
    # Two pictures that fit alone but not together, the first inline.
    limits = tessary.RequestLimits(max_request_bytes=len(PNG) + len(PNG) // 2)
    body = chat("data:image/png;base64," + base64.b64encode(PNG).decode(),
                base(http_server) + "/img")
    error = refusal(body, fetch=LOOPBACK, request_limits=limits)
    assert (error.reason, error.where) == ("request_too_large",
                                           "/messages/0/content/1/image_url/url")


@needs_fetch
def test_every_address_is_checked_and_the_next_tried_when_one_refuses(http_server,
                                                                      monkeypatch):
    real = socket.getaddrinfo
    port = http_server.server_address[1]

    def two(host, *args, **kwargs):
        if host == "two.test":  # nothing listens on the first address's port
            return real("127.0.0.2", *args, **kwargs) + real("127.0.0.1", *args, **kwargs)
        if host == "mixed.test":
            return real("127.0.0.1", *args, **kwargs) + real("10.0.0.1", *args, **kwargs)
        return real(host, *args, **kwargs)

    monkeypatch.setattr(socket, "getaddrinfo", two)
    out = tessary.sanitize_request(chat(f"http://two.test:{port}/img"), urls="fetch",
                                   fetch=LOOPBACK, **EXACT)
    assert out["messages"][0]["content"][0]["image_url"]["url"].endswith(CLEAN)
    # One denied address among allowed ones refuses the URL.
    error = refusal(chat(f"http://mixed.test:{port}/img"), fetch=LOOPBACK)
    assert error.reason == "url_not_allowed" and "10.0.0.1" in str(error)
    assert len(http_server.requests) == 1
