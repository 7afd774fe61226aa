#!/usr/bin/env python3
"""The Windows program behind a company's proxy, under Wine.

Each test writes the current user's proxy settings into the registry of the proxy tests' own
Wine prefix, where Wine's WinHTTP reads them (WinHttpGetIEProxyConfigForCurrentUser), runs an
upload, and deletes the settings again, also when it fails; the tests hold a lock of their own, so
no test sees another's settings. The value is DefaultConnectionSettings under
HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections: three
little-endian 32-bit words (0x46, a counter, flags: 1 direct, 2 manual proxy, 4 PAC script,
8 automatic detection), then the proxy, the bypass list and the PAC URL, each a 32-bit length and
its bytes.

The proxy is the native stand-in tarvo-proxy on 127.0.0.1; it alone maps the test's host names
(uc.proxied.test, up.proxied.test, up.corp.test, upnodot) to 127.0.0.1, so a request that goes
around it fails to resolve its host (code 6 in the window), and its log shows what went through it.
PAC scripts are served on 127.0.0.1 by the test; Wine fetches and runs them.

  wine_proxy_test.py --wine windows-tools/wine.sh --prefix PREFIX --upload X.exe
                     --host nemra-host.exe --storage tarvo-storage --proxy tarvo-proxy [TEST...]
"""
import argparse
import http.server
import os
import re
import selectors
import shutil
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import wine_e2e_test as e2e
# Starts and stops the stand-ins (tests/support/standin_process.py).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from standin_process import StandIn  # noqa: E402

ARGS = None
KEY = "cat.bin"
SETTINGS_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"
PROXIED_NAMES = ("uc.proxied.test", "up.proxied.test", "up.corp.test", "upnodot")
FLAG_DIRECT, FLAG_PROXY, FLAG_PAC, FLAG_DETECT = 1, 2, 4, 8
RESULT = re.compile(r"^post msg=0x1105 wParam=0 lParam=(\d+)$")
# libcurl's codes: a name that resolves nowhere, a port where nothing listens.
CURLE_COULDNT_RESOLVE_HOST = 6
CURLE_COULDNT_CONNECT = 7


def connection_settings(flags, proxy="", bypass="", pac_url=""):
    """The bytes of DefaultConnectionSettings."""
    data = struct.pack("<III", 0x46, 1, flags)
    for text in (proxy, bypass, pac_url):
        raw = text.encode("ascii")
        data += struct.pack("<I", len(raw)) + raw
    return data + bytes(32)  # the rest of the record (detection state), left zero


def wine_reg(*args):
    result = subprocess.run([ARGS.wine, "run", ARGS.prefix, "reg", *args], capture_output=True, timeout=300)
    return result.returncode, result.stdout + result.stderr


def unused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Proxy(StandIn):
    """tarvo-proxy on 127.0.0.1, with its log and capture in the test's folder; it must end on SIGTERM."""

    def __init__(self, work, name, require_auth=False):
        self.log_path = os.path.join(work, f"{name}.log")
        self.capture_path = os.path.join(work, f"{name}.capture")
        command = [ARGS.proxy, "--log", self.log_path, "--capture", self.capture_path]
        for host in PROXIED_NAMES:
            command += ["--map", host]
        if require_auth:
            command.append("--require-auth")
        super().__init__("tarvo-proxy", command, r"^listening http://(127\.0\.0\.1:\d+)\s*$", kill_if_slow=False)

    def log(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, encoding="latin-1") as f:
            return f.read().splitlines()

    def captured(self):
        if not os.path.exists(self.capture_path):
            return b""
        with open(self.capture_path, "rb") as f:
            return f.read()


class PacServer:
    """Serves one PAC script on 127.0.0.1 and counts its fetches."""

    def __init__(self, script):
        fetches = self.fetches = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                fetches.append(self.path)
                body = script.encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/x-ns-proxy-autoconfig")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/proxy.pac"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Socks4aServer:
    """A SOCKS 4a server on 127.0.0.1 for the manual "socks=" entry (Dante, which the native tests
    use for SOCKS 5, speaks SOCKS 4 without the extension that hands the host's name to the
    proxy). It maps the test's host names to 127.0.0.1, logs "name:port" of each CONNECT, and
    relays."""

    def __init__(self):
        log = self.connects = []

        class Handler(socketserver.BaseRequestHandler):
            def read_text(self):
                text = b""
                while len(text) < 256:
                    c = self.request.recv(1)
                    if c in (b"", b"\0"):
                        return text.decode("latin-1") if c == b"\0" else None
                    text += c
                return None

            def handle(self):
                head = b""
                while len(head) < 8:
                    chunk = self.request.recv(8 - len(head))
                    if not chunk:
                        return
                    head += chunk
                version, command, port = head[0], head[1], struct.unpack(">H", head[2:4])[0]
                if version != 4 or command != 1 or head[4:7] != bytes(3) or head[7] == 0:
                    return
                user, name = self.read_text(), self.read_text()
                if user is None or name is None:
                    return
                log.append(f"{name}:{port}")
                if name not in PROXIED_NAMES:
                    self.request.sendall(bytes([0, 0x5B]) + head[2:8])
                    return
                with socket.create_connection(("127.0.0.1", port), timeout=30) as host:
                    self.request.sendall(bytes([0, 0x5A]) + head[2:8])
                    ends = {self.request: host, host: self.request}
                    with selectors.DefaultSelector() as selector:
                        for end in ends:
                            selector.register(end, selectors.EVENT_READ)
                        while True:
                            ready = selector.select(timeout=60)
                            if not ready:
                                return
                            for key, _ in ready:
                                data = key.fileobj.recv(65536)
                                if not data:
                                    return
                                ends[key.fileobj].sendall(data)

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.address = f"127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def pac_script(rules, otherwise="DIRECT"):
    """A FindProxyForURL that answers per host: rules maps host names to answers."""
    lines = ["function FindProxyForURL(url, host) {"]
    for host, answer in rules.items():
        lines.append(f'  if (host == "{host}") return "{answer}";')
    lines.append(f'  return "{otherwise}";')
    lines.append("}")
    return "\n".join(lines) + "\n"


class WineProxy(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tarvo-wine-proxy-")
        self.addCleanup(shutil.rmtree, self.work, True)

    # Set-up helpers -------------------------------------------------------------------------

    def set_settings(self, data):
        self.addCleanup(self.clear_settings)
        code, out = wine_reg("add", SETTINGS_KEY, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY",
                             "/d", data.hex(), "/f")
        self.assertEqual(code, 0, out)

    def clear_settings(self):
        wine_reg("delete", SETTINGS_KEY, "/v", "DefaultConnectionSettings", "/f")
        code, out = wine_reg("query", SETTINGS_KEY, "/v", "DefaultConnectionSettings")
        self.assertNotEqual(code, 0, f"the proxy settings are still in the prefix: {out!r}")

    def start_proxy(self, name="proxy", require_auth=False):
        proxy = Proxy(self.work, name, require_auth)
        self.addCleanup(proxy.stop)
        return proxy

    def start_storage(self, name="storage", certificate=None, up_hosts=()):
        storage = e2e.Storage(os.path.join(self.work, name), certificate=certificate, up_hosts=up_hosts)
        self.addCleanup(storage.stop)
        return storage

    def start_pac(self, script):
        pac = PacServer(script)
        self.addCleanup(pac.stop)
        return pac

    @staticmethod
    def port_of(storage):
        return int(storage.url.rsplit(":", 1)[1])

    def upload(self, uc_url, up_url, storage, trust_test_ca=False):
        """Runs the uploader with the window; returns (the window's result code, seconds taken)."""
        path = os.path.join(self.work, "upload.bin")
        with open(path, "wb") as f:
            f.write(self.content)
        host = e2e.Host(os.path.join(self.work, "host.log"))
        self.addCleanup(host.kill)
        env = e2e.upload_environment(None, uc_url, trust_test_ca)
        env["TARVO_TEST_UP_HOST"] = up_url
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                     "no_proxy", "NO_PROXY"):
            env.pop(name, None)
        line = f"{e2e.windows_path(path)},{storage.token(KEY)},{KEY},"
        started = time.monotonic()
        result = subprocess.run([ARGS.wine, "run", ARGS.prefix, ARGS.upload, line], env=env, capture_output=True,
                                timeout=e2e.RUN_TIMEOUT)
        seconds = time.monotonic() - started
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        try:
            self.assertEqual(host.wait(), 0)
        except subprocess.TimeoutExpired:
            log = host.log() if os.path.exists(host.log_path) else "no log"
            self.fail(f"no result reached the window after {seconds:.1f} s of upload: window {host.lines}, log {log}, "
                      f"uploader stdout {result.stdout!r}")
        match = RESULT.match(host.log()[-1])
        self.assertTrue(match, host.log())
        return int(match.group(1)), seconds

    content = b"the bytes of a file sent from behind a company's proxy\n" * 100

    # The cases ------------------------------------------------------------------------------

    def test_manual_proxy_carries_both_requests(self):
        proxy = self.start_proxy()
        target = self.start_storage("target")
        up_url = f"http://up.proxied.test:{self.port_of(target)}"
        storage = self.start_storage(up_hosts=[up_url])
        uc_url = f"http://uc.proxied.test:{self.port_of(storage)}"
        self.set_settings(connection_settings(FLAG_DIRECT | FLAG_PROXY, proxy=proxy.address))
        code, _ = self.upload(uc_url, uc_url, storage)
        self.assertEqual(code, 0)
        self.assertEqual(target.stored(KEY), self.content)
        query = f"{uc_url}/v4/query?ak={e2e.ACCESS_KEY}&bucket={e2e.BUCKET}"
        self.assertEqual(proxy.log(), [f"POST {query} 200", f"POST {up_url}/ 200"])

    def test_per_scheme_proxy(self):
        http_proxy = self.start_proxy("http-proxy")
        https_proxy = self.start_proxy("https-proxy")
        secure = self.start_storage("secure", certificate="proxied")
        up_url = f"https://up.proxied.test:{self.port_of(secure)}"
        plain = self.start_storage("plain", up_hosts=[up_url])
        uc_url = f"http://uc.proxied.test:{self.port_of(plain)}"
        self.set_settings(connection_settings(
            FLAG_PROXY, proxy=f"http={http_proxy.address};https={https_proxy.address}"))
        code, _ = self.upload(uc_url, uc_url, plain, trust_test_ca=True)
        self.assertEqual(code, 0)
        self.assertEqual(secure.stored(KEY), self.content)
        self.assertEqual([l.split(" ")[:2] for l in http_proxy.log()], [["POST", f"{uc_url}/v4/query?ak={e2e.ACCESS_KEY}&bucket={e2e.BUCKET}"]])
        self.assertEqual(https_proxy.log(), [f"CONNECT up.proxied.test:{self.port_of(secure)} 200"])

    def check_goes_around(self, bypass, up_name):
        """The region query through the proxy; the upload host named up_name bypassed: every
        attempt goes direct and fails to resolve it, and the proxy never sees it."""
        proxy = self.start_proxy()
        target = self.start_storage("target")
        storage = self.start_storage(up_hosts=[f"http://{up_name}:{self.port_of(target)}"])
        uc_url = f"http://uc.proxied.test:{self.port_of(storage)}"
        self.set_settings(connection_settings(FLAG_PROXY, proxy=proxy.address, bypass=bypass))
        code, _ = self.upload(uc_url, uc_url, storage)
        self.assertEqual(code, CURLE_COULDNT_RESOLVE_HOST)
        self.assertEqual(target.files(), [])
        log = proxy.log()
        self.assertEqual(len(log), 1, log)
        self.assertTrue(log[0].startswith(f"POST {uc_url}/v4/query?"), log)

    def test_bypass_list(self):
        self.check_goes_around("*.corp.test;*.other.test", "up.corp.test")

    def test_local_does_not_bypass_dotted_names(self):
        # <local> sends "upnodot" around the proxy; "uc.proxied.test", dotted, goes through it.
        self.check_goes_around("<local>", "upnodot")

    def test_pac_per_url(self):
        first = self.start_proxy("first")
        second = self.start_proxy("second")
        target = self.start_storage("target")
        up_url = f"http://up.proxied.test:{self.port_of(target)}"
        storage = self.start_storage(up_hosts=[up_url])
        uc_url = f"http://uc.proxied.test:{self.port_of(storage)}"
        pac = self.start_pac(pac_script({"uc.proxied.test": f"PROXY {first.address}",
                                         "up.proxied.test": f"PROXY {second.address}"}))
        self.set_settings(connection_settings(FLAG_PAC, pac_url=pac.url))
        code, _ = self.upload(uc_url, uc_url, storage)
        self.assertEqual(code, 0)
        self.assertEqual(target.stored(KEY), self.content)
        self.assertEqual(len(first.log()), 1)
        self.assertTrue(first.log()[0].startswith(f"POST {uc_url}/v4/query?"), first.log())
        self.assertEqual(second.log(), [f"POST {up_url}/ 200"])
        self.assertTrue(pac.fetches, "the script was never fetched")

    def test_pac_entry_out_of_reach(self):
        # The script answers "PROXY <nothing listens>; PROXY <the proxy>; DIRECT". Wine's WinHTTP
        # hands on the first entry of a script's answer only (its trace shows the whole answer,
        # WinHttpGetProxyForUrl gives the first proxy), so under Wine the list is one proxy out of
        # reach, without DIRECT: each attempt fails to connect (7), and the request never goes
        # around it, to the second proxy or direct. The fail-over along a whole list, as Windows
        # gives it, is tested natively (proxy_route_test).
        proxy = self.start_proxy()
        target = self.start_storage("target")
        storage = self.start_storage(up_hosts=[f"http://up.proxied.test:{self.port_of(target)}"])
        answer = f"PROXY 127.0.0.1:{unused_port()}; PROXY {proxy.address}; DIRECT"
        pac = self.start_pac(pac_script({"up.proxied.test": answer}))
        self.set_settings(connection_settings(FLAG_PAC, pac_url=pac.url))
        code, _ = self.upload(storage.url, storage.url, storage)
        self.assertEqual(code, CURLE_COULDNT_CONNECT)
        self.assertEqual(proxy.log(), [])
        self.assertEqual(target.files(), [])
        self.assertTrue(pac.fetches, "the script was never fetched")

    def test_unreachable_pac_goes_direct(self):
        # The region query goes to loopback (never proxied); the upload host is a name only the
        # proxy knows. The script can't be fetched, so each attempt goes direct: code 6.
        proxy = self.start_proxy()
        target = self.start_storage("target")
        storage = self.start_storage(up_hosts=[f"http://up.proxied.test:{self.port_of(target)}"])
        self.set_settings(connection_settings(
            FLAG_PAC, pac_url=f"http://127.0.0.1:{unused_port()}/proxy.pac"))
        code, _ = self.upload(storage.url, storage.url, storage)
        self.assertEqual(code, CURLE_COULDNT_RESOLVE_HOST)
        self.assertEqual(proxy.log(), [])
        self.assertEqual(target.files(), [])

    def test_proxy_answering_407(self):
        # The region query goes to loopback; the upload through the proxy gets 407 to its CONNECT,
        # which ends the upload at its first attempt with 407.
        proxy = self.start_proxy(require_auth=True)
        target = self.start_storage("target", certificate="proxied")
        storage = self.start_storage(up_hosts=[f"https://up.proxied.test:{self.port_of(target)}"])
        self.set_settings(connection_settings(FLAG_PROXY, proxy=proxy.address))
        code, _ = self.upload(storage.url, storage.url, storage, trust_test_ca=True)
        self.assertEqual(code, 407)
        self.assertEqual(target.files(), [])
        connects = [l for l in proxy.log() if l.startswith("CONNECT ")]
        self.assertTrue(connects, proxy.log())
        self.assertTrue(all(l.endswith(" 407") for l in connects), proxy.log())
        # What Wine's security package answered the challenge with (for docs/networks.md): a scheme
        # word, never a password.
        print("proxy log with 407:", proxy.log(), file=sys.stderr)
        for line in proxy.log():
            if line.startswith("auth "):
                self.assertIn(line, ("auth NTLM", "auth Negotiate"))

    def test_https_through_tunnel_never_shows_the_token(self):
        proxy = self.start_proxy()
        target = self.start_storage("target", certificate="proxied")
        up_url = f"https://up.proxied.test:{self.port_of(target)}"
        storage = self.start_storage(certificate="proxied", up_hosts=[up_url])
        uc_url = f"https://uc.proxied.test:{self.port_of(storage)}"
        self.set_settings(connection_settings(FLAG_PROXY, proxy=proxy.address))
        token = storage.token(KEY)
        code, _ = self.upload(uc_url, uc_url, storage, trust_test_ca=True)
        self.assertEqual(code, 0)
        self.assertEqual(target.stored(KEY), self.content)
        log = proxy.log()
        self.assertEqual(log[0], f"CONNECT uc.proxied.test:{self.port_of(storage)} 200")
        self.assertEqual(log[-1], f"CONNECT up.proxied.test:{self.port_of(target)} 200")
        captured = proxy.captured()
        self.assertGreater(len(captured), len(self.content))
        self.assertNotIn(token.encode(), captured)
        self.assertNotIn(token.split(":")[2].encode(), captured)
        self.assertNotIn(self.content[:64], captured)

    def test_socks_entry_carries_the_upload(self):
        # The proxy dialog's "Socks" box alone: "socks=host:port" serves both schemes, as SOCKS 4
        # with the host's name resolved by the proxy (4a). The region query goes over http, the
        # upload over https.
        socks = Socks4aServer()
        self.addCleanup(socks.stop)
        target = self.start_storage("target", certificate="proxied")
        up_url = f"https://up.proxied.test:{self.port_of(target)}"
        storage = self.start_storage(up_hosts=[up_url])
        uc_url = f"http://uc.proxied.test:{self.port_of(storage)}"
        self.set_settings(connection_settings(FLAG_PROXY, proxy=f"socks={socks.address}"))
        code, _ = self.upload(uc_url, uc_url, storage, trust_test_ca=True)
        self.assertEqual(code, 0, socks.connects)
        self.assertEqual(target.stored(KEY), self.content)
        self.assertEqual(socks.connects, [f"uc.proxied.test:{self.port_of(storage)}",
                                          f"up.proxied.test:{self.port_of(target)}"])

    def test_no_settings_cost_no_noticeable_time(self):
        # The same run with no settings at all, and with automatic detection on where there is
        # nothing to find: the region query to loopback (never asked about), then four attempts
        # to a name that resolves nowhere, which detection is asked about once.
        target = self.start_storage("target")
        storage = self.start_storage(up_hosts=[f"http://upnodot:{self.port_of(target)}"])
        self.clear_settings()
        timings = {"none": [], "detect": []}
        for kind in ("none", "detect"):
            if kind == "detect":
                self.set_settings(connection_settings(FLAG_DIRECT | FLAG_DETECT))
            for _ in range(2):
                code, seconds = self.upload(storage.url, storage.url, storage)
                self.assertEqual(code, CURLE_COULDNT_RESOLVE_HOST)
                timings[kind].append(round(seconds, 2))
        print(f"run times (s): no settings {timings['none']}, detection on {timings['detect']}", file=sys.stderr)
        self.assertLess(min(timings["detect"]) - min(timings["none"]), 5.0, timings)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--wine", "--prefix", "--upload", "--host", "--storage", "--proxy"):
        parser.add_argument(name, required=True)
    parser.add_argument("tests", nargs="*")
    ARGS, _rest = parser.parse_known_args()
    e2e.ARGS = argparse.Namespace(wine=ARGS.wine, prefix=ARGS.prefix, storage=ARGS.storage, host=ARGS.host)
    loader = unittest.TestLoader()
    if ARGS.tests:
        suite = unittest.TestSuite(loader.loadTestsFromName(name, sys.modules[__name__]) for name in ARGS.tests)
    else:
        suite = loader.loadTestsFromTestCase(WineProxy)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if e2e.CERTS is not None:
        shutil.rmtree(e2e.CERTS, True)
    failed = len(result.failures) + len(result.errors)
    print(f"{result.testsRun - failed} passed, {failed} failed")
    return 0 if result.wasSuccessful() and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
