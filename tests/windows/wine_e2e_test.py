#!/usr/bin/env python3
"""End-to-end tests of the Windows programs under Wine.

tarvo-upload-testhosts.exe (the uploader, with the service hosts taken from TARVO_TEST_UC_HOSTS
and TARVO_TEST_UP_HOST) uploads to the storage stand-in, which runs natively on 127.0.0.1, and
reports to nemra-host.exe, a real window in the same Wine desktop that logs every message it
gets. The real tarvo-upload.exe runs too, where it needs no service. Each test checks that the
program really ran: a stored file, a logged message or an error line, never an exit code alone.

The Unicode file name tests start the uploader through launch-line.exe, which hands it a command
line through CreateProcessW exactly as given, the way the messaging client does: Wine would put an
argument with a blank in double quotes.

The https tests run the stand-in with certificates made for the run (tests/support/
make-test-certs.sh) and always give the program the test CA through TARVO_TEST_CA_FILE: with a
CA file libcurl checks the chain and the name itself, which Wine's Schannel alone does not.

The release build's program (--release-upload, with the build's recorded settings in
--release-info) runs in a network namespace of its own whose /etc/hosts sends its built-in service
hosts to 127.0.0.1, where nothing listens: its region query fails to connect on every host. That
needs unshare(1) and the right to make namespaces (root, as ./run test-windows runs).

  wine_e2e_test.py --wine windows-tools/wine.sh --prefix PREFIX --upload X.exe
                   --real-upload Y.exe --host nemra-host.exe --storage tarvo-storage
                   --launch launch-line.exe
                   [--release-upload Z.exe --release-info tarvo-upload-build.txt] [TEST...]
"""
import argparse
import http.server
import json
import os
import re
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

# Starts and stops the stand-ins; shared with the benchmark driver.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from standin_process import StandIn  # noqa: E402

ARGS = None
BUCKET = "photos"
ACCESS_KEY = "AK-wine"
RUN_TIMEOUT = 300  # seconds for one Windows program; generous, as it may run emulated
MAKE_CERTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "make-test-certs.sh")
CERTS = None  # the folder of the run's certificates, made by the first https test
# libcurl's code for a certificate it does not accept.
CURLE_PEER_FAILED_VERIFICATION = 60
# libcurl's error text (Schannel, with the test CA file) for a certificate from a CA it does not trust.
SCHANNEL_UNTRUSTED = "schannel: CertGetCertificateChain trust error CERT_TRUST_IS_PARTIAL_CHAIN"


def certificates():
    global CERTS
    if CERTS is None:
        folder = tempfile.mkdtemp(prefix="tarvo-wine-certs-")
        subprocess.run(["bash", MAKE_CERTS, folder], check=True, capture_output=True)
        CERTS = folder
    return CERTS


def windows_path(path):
    """The Wine path of a Linux path: drive Z: is the Linux root in a fresh prefix."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Storage(StandIn):
    """tarvo-storage on 127.0.0.1 with a port of its own choosing."""

    def __init__(self, root, read_rate=None, certificate=None, up_hosts=()):
        """certificate: the name of one of the run's server certificates: the stand-in speaks https."""
        command = [ARGS.storage, "--root", root, "--port", "0"]
        if read_rate:
            command += ["--read-rate", str(read_rate)]
        if certificate:
            folder = certificates()
            command += ["--cert", os.path.join(folder, certificate + ".pem"),
                        "--key", os.path.join(folder, certificate + ".key")]
        for host in up_hosts:
            command += ["--up-host", host]
        self.root = root
        super().__init__("tarvo-storage", command, r"^listening (http://127\.0\.0\.1:\d+|https://localhost:\d+)\s*$")
        self.url = self.address

    def token(self, key):
        out = subprocess.run([ARGS.storage, "mint-token", "--access-key", ACCESS_KEY, "--bucket", BUCKET,
                              "--key", key], check=True, capture_output=True, text=True).stdout
        return out.strip()

    def stored(self, key):
        path = os.path.join(self.root, BUCKET, key)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def files(self):
        found = []
        for folder, _dirs, names in os.walk(self.root):
            found += [os.path.join(folder, n) for n in names]
        return found


class Host:
    """nemra-host.exe: registers the window, prints "ready", logs each message, exits on the result."""

    def __init__(self, log_path):
        self.log_path = log_path
        self.process = subprocess.Popen(
            [ARGS.wine, "run", ARGS.prefix, ARGS.host, "--log", windows_path(log_path), "--exit-on-result"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []
        ready = threading.Event()

        def read():
            for line in self.process.stdout:
                self.lines.append(line.rstrip("\n"))
                if line.strip() == "ready":
                    ready.set()
            ready.set()

        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        if not ready.wait(RUN_TIMEOUT) or "ready" not in self.lines:
            self.kill()
            raise RuntimeError(f"nemra-host.exe did not get ready: {self.lines} {self.process.stderr.read()}")

    def wait(self):
        code = self.process.wait(timeout=RUN_TIMEOUT)
        self.reader.join(timeout=10)
        return code

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def log(self):
        """The --log lines, which end in a line feed alone, as on Linux."""
        with open(self.log_path, "rb") as f:
            data = f.read()
        if b"\r" in data:
            raise AssertionError(f"the host log holds carriage returns: {data!r}")
        return data.decode("latin-1").splitlines()


class Listener:
    """dbwin-listen.exe: the debug output of the Wine session, read as debug output viewers read it
    (the DBWIN_BUFFER section and its two events), from the moment it prints "ready" until the
    uploader's result line."""

    def __init__(self):
        self.process = subprocess.Popen(
            [ARGS.wine, "run", ARGS.prefix, ARGS.listen, "tarvo-upload: result", str(RUN_TIMEOUT * 1000)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.process.stdout.readline()
        if line.strip() != b"ready":
            self.kill()
            raise RuntimeError(f"dbwin-listen.exe did not get ready: {line!r} {self.process.stderr.read()!r}")

    def lines(self):
        """The uploader's lines (pid and text) once its result line came."""
        out, err = self.process.communicate(timeout=RUN_TIMEOUT)
        if self.process.returncode != 0:
            raise AssertionError(f"dbwin-listen.exe ended with {self.process.returncode}: {out!r} {err!r}")
        found = []
        for raw in out.decode("latin-1").splitlines():
            pid, _, text = raw.partition(" ")
            if text.startswith("tarvo-upload: "):
                found.append((int(pid), text))
        return found

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class Holder:
    """file-holder.exe: another program that has the file open with a share mode, and appends to it,
    cuts it, locks a region of it or renames it when told (through a command file, since Wine
    gives our programs no input)."""

    def __init__(self, work, path, share):
        self.commands = os.path.join(work, "holder-commands.txt")
        open(self.commands, "w").close()
        self.process = subprocess.Popen(
            [ARGS.wine, "run", ARGS.prefix, ARGS.holder, windows_path(path), f"{share:x}",
             windows_path(self.commands)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.answers = []
        self.arrived = threading.Condition()

        def read():
            for line in self.process.stdout:
                with self.arrived:
                    self.answers.append(line.strip())
                    self.arrived.notify_all()

        threading.Thread(target=read, daemon=True).start()
        self.wait_answer(0, "ready")

    def wait_answer(self, index, expected):
        with self.arrived:
            if not self.arrived.wait_for(lambda: len(self.answers) > index or self.process.poll() is not None,
                                         RUN_TIMEOUT):
                raise AssertionError(f"file-holder.exe gave no answer: {self.answers}")
            if len(self.answers) <= index:
                raise AssertionError(f"file-holder.exe ended: {self.answers} {self.process.stderr.read()}")
            if self.answers[index] != expected:
                raise AssertionError(f"file-holder.exe answered {self.answers[index]!r}, not {expected!r}")

    def command(self, line):
        """Has the holder do line through its open; fails unless it answers "ok"."""
        index = len(self.answers)
        with open(self.commands, "a") as f:
            f.write(line + "\n")
        self.wait_answer(index, "ok")

    def close(self):
        if self.process.poll() is None:
            with open(self.commands, "a") as f:
                f.write("close\n")
            try:
                self.process.wait(timeout=RUN_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


# Share modes of CreateFile, and the codes of a file that another program holds.
FILE_SHARE_READ, FILE_SHARE_ALL = 0x1, 0x7
CODE_FILE_IN_USE, CODE_FILE_LOCKED = 9988, 9989
ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION = 32, 33


class AnswersWithError:
    """A server on 127.0.0.1 that answers every POST with status and an "error" text made from the
    request's body by error(body)."""

    def __init__(self, status, error):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                reply = json.dumps({"error": error(body)}).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def echo_of_the_form(body):
    """503's text: the start of the request's body, where the form carries the token and the key."""
    return "bad form: " + body[:400].decode("latin-1")


def file_part(body):
    """The content of the form's file part in a multipart body, as it was received."""
    start = body.find(b"\r\n\r\n", body.find(b'name="file"')) + 4
    return body[start:body.rfind(b"\r\n--")]


def closed_port():
    """A port on 127.0.0.1 that nothing listens on."""
    with socketserver.TCPServer(("127.0.0.1", 0), socketserver.BaseRequestHandler) as probe:
        return probe.server_address[1]


def upload_environment(storage=None, uc_hosts=None, trust_test_ca=False):
    env = dict(os.environ)
    env.pop("TARVO_TEST_UC_HOSTS", None)
    env.pop("TARVO_TEST_UP_HOST", None)
    env.pop("TARVO_TEST_CA_FILE", None)
    if storage is not None:
        env["TARVO_TEST_UC_HOSTS"] = storage.url
        env["TARVO_TEST_UP_HOST"] = storage.url
    if trust_test_ca:
        env["TARVO_TEST_CA_FILE"] = windows_path(os.path.join(certificates(), "ca.pem"))
    if uc_hosts is not None:
        env["TARVO_TEST_UC_HOSTS"] = uc_hosts
    return env  # the locale Wine reads our arguments in is the Wine helper's own


def run_launched(program, line, work, storage=None, trust_test_ca=False):
    """Starts program with the command line '"PROGRAM" LINE' exactly, through launch-line.exe
    (CreateProcessW), as the messaging client does: a UTF-16 line, nothing quoted that the line
    does not quote itself."""
    line_file = os.path.join(work, "command-line.txt")
    with open(line_file, "w", encoding="utf-8", newline="") as f:
        f.write(f'"{windows_path(program)}" {line}')
    return subprocess.run([ARGS.wine, "run", ARGS.prefix, ARGS.launch, windows_path(line_file)],
                          env=upload_environment(storage, None, trust_test_ca), capture_output=True,
                          timeout=RUN_TIMEOUT)


def run_upload(program, line, storage=None, trust_test_ca=False, uc_hosts=None):
    return subprocess.run([ARGS.wine, "run", ARGS.prefix, program, line],
                          env=upload_environment(storage, uc_hosts, trust_test_ca), capture_output=True,
                          timeout=RUN_TIMEOUT)


def mint_token(key):
    out = subprocess.run([ARGS.storage, "mint-token", "--access-key", ACCESS_KEY, "--bucket", BUCKET,
                          "--key", key], check=True, capture_output=True, text=True).stdout
    return out.strip()


def release_hosts():
    """The host names behind TARVO_UC_HOSTS and TARVO_UP_HOST of the release build."""
    settings = {}
    with open(ARGS.release_info, encoding="utf-8") as f:
        for line in f:
            name, _, value = line.rstrip("\n").partition("=")
            settings[name] = value
    urls = settings["TARVO_UC_HOSTS"].split(";") + [settings["TARVO_UP_HOST"]]
    # A host without a scheme is how the region answer's hosts look; urlsplit needs one.
    return sorted({urllib.parse.urlsplit(u if "://" in u else "https://" + u).hostname for u in urls})


NAMESPACE_REFUSAL = []  # the machine's answer to the first namespace asked for, once known


def namespaces_refused():
    """Why this machine makes no network and mount namespace for us, or None when it does."""
    if not NAMESPACE_REFUSAL:
        try:
            probe = subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", "true"],
                                   capture_output=True, text=True, timeout=60)
            NAMESPACE_REFUSAL.append(None if probe.returncode == 0 else
                                     (probe.stderr.strip() or f"exit status {probe.returncode}"))
        except OSError as error:
            NAMESPACE_REFUSAL.append(str(error))
    return NAMESPACE_REFUSAL[0]


def run_isolated(program, line, hosts_file):
    """Runs a Windows program in a network namespace of its own (only a loopback device, and that
    down) with hosts_file as its /etc/hosts; Wine's server and the host window stay outside."""
    refusal = namespaces_refused()
    if refusal:
        raise AssertionError(
            "this test runs the release program in a network and mount namespace of its own "
            "(unshare --net --mount), so that its built-in service hosts resolve to 127.0.0.1 and "
            f"nothing leaves the machine; this machine refuses one: {refusal}. Run the tests as "
            "root, in a container allowed to make namespaces (CAP_SYS_ADMIN).")
    script = 'mount --bind "$0" /etc/hosts && exec "$@"'
    return subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", "sh", "-c", script,
                           hosts_file, ARGS.wine, "run", ARGS.prefix, program, line],
                          capture_output=True, timeout=RUN_TIMEOUT)


def peak_kib_of(program_name):
    """The largest VmHWM (KiB) among the running processes whose command line names the program."""
    peak = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if program_name.encode() not in f.read():
                    continue
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            continue
    return peak


def run_upload_watching_memory(program, line, storage=None, uc_hosts=None):
    """run_upload, and the peak resident memory (KiB) seen of the program's process while it ran."""
    process = subprocess.Popen([ARGS.wine, "run", ARGS.prefix, program, line],
                               env=upload_environment(storage, uc_hosts), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    peak = 0
    name = os.path.basename(program)
    while process.poll() is None:
        peak = max(peak, peak_kib_of(name))
        time.sleep(0.02)
    out, err = process.communicate(timeout=RUN_TIMEOUT)
    return subprocess.CompletedProcess(process.args, process.returncode, out, err), peak


class EndlessAnswers:
    """A server on 127.0.0.1 that answers every POST with 200 and a body without end (256 MiB at
    most, a safety net against a client that would hold it all)."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Connection", "close")
                self.end_headers()
                block = b" " * 65536
                try:
                    for _ in range(4096):
                        self.wfile.write(block)
                except OSError:
                    pass
                self.close_connection = True

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# Files the client passes with the names users give them: (folders, name) below the test's folder.
# The names are beyond the ANSI code page (1252 here), hold a blank, or make a path of more than
# 300 units; the Latin-1 one is in the code page. The uploader is started with a Unicode command
# line, and each file must be stored byte for byte with completion 0.
LONG_FOLDERS = tuple(f"a-folder-whose-name-is-long-enough-to-matter-{i:02d}" for i in range(6))
UNICODE_FILES = {
    "cjk_folder_and_name": (("照片",), "旅行 2024.bin"),
    "emoji_name": (("photos",), "party 🎉.bin"),  # a surrogate pair in UTF-16
    "full_width_comma": (("docs",), "报告，最终版.bin"),  # U+FF0C, no comma of the line
    "long_path": (LONG_FOLDERS, "a-file-at-the-end-of-a-path-of-more-than-300-units.bin"),
    "latin1_name": (("café",), "résumé.bin"),
}

# The C library writes standard error in text mode on Windows: the line feed goes out as CR LF.
TOKEN_ERROR = b"[ERROR] invalid uptoken,should contain exactly two colon\r\n"
COPYDATA = re.compile(r"^copydata dwData=(\d+) cbData=(\d+) text=(.*)$")


class WineEndToEnd(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tarvo-wine-e2e-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def start_storage(self, read_rate=None, certificate=None, up_hosts=()):
        storage = Storage(os.path.join(self.work, "storage"), read_rate, certificate, up_hosts)
        self.addCleanup(storage.stop)
        return storage

    def start_host(self):
        host = Host(os.path.join(self.work, "host.log"))
        self.addCleanup(host.kill)
        return host

    def local_file(self, size):
        path = os.path.join(self.work, "upload.bin")
        data = os.urandom(size)
        with open(path, "wb") as f:
            f.write(data)
        return path, data

    def test_upload_with_progress(self):
        self.check_upload_with_progress(certificate=None)

    def test_https_upload_with_progress(self):
        # The region query and the upload both over TLS, through Schannel.
        self.check_upload_with_progress(certificate="localhost")

    def check_upload_with_progress(self, certificate):
        # 1.5 MiB read at 512 KiB/s: about three seconds of transfer, so several records pass the
        # 200 ms throttle.
        storage = self.start_storage(read_rate=512 * 1024, certificate=certificate)
        self.assertEqual(storage.url.startswith("https://"), certificate is not None)
        path, data = self.local_file(1536 * 1024)
        key = "cat.bin"
        host = self.start_host()
        result = run_upload(ARGS.upload, f"{windows_path(path)},{storage.token(key)},{key},", storage,
                            trust_test_ca=certificate is not None)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(host.wait(), 0)

        self.assertEqual(storage.stored(key), data, "the stored object differs from the local file")
        log = host.log()
        self.assertEqual(log[-1], "post msg=0x1105 wParam=0 lParam=0")
        self.assertEqual(sum(1 for l in log if l.startswith("post ")), 1)
        records = [COPYDATA.match(l) for l in log[:-1]]
        # About three seconds of transfer against a 200 ms throttle: more than one record.
        self.assertGreaterEqual(len(records), 2, log)
        self.assertTrue(all(records), log)
        previous_sent = 0
        sized = 0
        for m in records:
            dw_data, cb_data, text = int(m.group(1)), int(m.group(2)), m.group(3)
            self.assertEqual(dw_data, 0)
            self.assertEqual(cb_data, len(text) + 1, "cbData counts the text and its NUL")
            rkey, total, sent = text.rsplit(",", 2)
            self.assertEqual(rkey, key)
            self.assertRegex(total, r"^(0|[1-9]\d{0,9})$")
            self.assertRegex(sent, r"^(0|[1-9]\d{0,9})$")
            total, sent = int(total), int(sent)
            self.assertGreaterEqual(sent, previous_sent)
            previous_sent = sent
            # A record that comes before libcurl knows the body size carries total 0 (a slow
            # start on a loaded machine); every other one counts the whole form, more than the file.
            if total == 0:
                continue
            sized += 1
            self.assertGreater(total, len(data))
            self.assertLessEqual(sent, total)
        self.assertGreater(sized, 0, "no record named the body size")
        self.assertIn("result: upload succeeded (code 0)", host.lines)

    def test_path_beyond_ascii(self):
        # The argument line is ANSI text (Wine's code page here is 1252, where "é" is one byte);
        # the launcher hands the upload the path in UTF-8, and the file must be found by it.
        storage = self.start_storage()
        folder = os.path.join(self.work, "café")
        os.mkdir(folder)
        path = os.path.join(folder, "résumé.bin")
        data = os.urandom(10000)
        with open(path, "wb") as f:
            f.write(data)
        key = "cv.bin"
        host = self.start_host()
        result = run_upload(ARGS.upload, f"{windows_path(path)},{storage.token(key)},{key},", storage)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(host.wait(), 0)
        self.assertEqual(host.log()[-1], "post msg=0x1105 wParam=0 lParam=0")
        self.assertEqual(storage.stored(key), data)

    def check_unicode_file(self, case):
        folders, name = UNICODE_FILES[case]
        folder = os.path.join(self.work, *folders)
        os.makedirs(folder)
        path = os.path.join(folder, name)
        data = os.urandom(20000)
        with open(path, "wb") as f:
            f.write(data)
        if case == "long_path":
            self.assertGreater(len(windows_path(path)), 300)
        storage = self.start_storage()
        key = f"{case}.bin"
        token = storage.token(key)
        self.assertTrue(token.isascii() and key.isascii())
        host = self.start_host()
        result = run_launched(ARGS.upload, f"{windows_path(path)},{token},{key},", self.work, storage)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(host.wait(), 0)
        self.assertEqual(host.log()[-1], "post msg=0x1105 wParam=0 lParam=0")
        # Stored under the key as given (so token and key arrived as they were), with the file's bytes.
        self.assertEqual(storage.stored(key), data)
        self.assertEqual(len(storage.files()), 1)

    def check_refused_upload_host(self, certificate):
        # The region comes from a trusted stand-in and names an upload host whose certificate
        # must be refused: every attempt fails in the handshake and nothing is stored.
        bad = Storage(os.path.join(self.work, "bad"), certificate=certificate)
        self.addCleanup(bad.stop)
        storage = self.start_storage(certificate="localhost", up_hosts=[bad.url])
        path, _ = self.local_file(20000)
        key = "refused.bin"
        host = self.start_host()
        result = run_upload(ARGS.upload, f"{windows_path(path)},{storage.token(key)},{key},", storage,
                            trust_test_ca=True)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(host.wait(), 0)
        log = host.log()
        # Records of nothing sent yet may come first, when the attempts outlast the interval.
        self.assertEqual(log[-1], f"post msg=0x1105 wParam=0 lParam={CURLE_PEER_FAILED_VERIFICATION}")
        self.assertTrue(all(l.startswith("copydata ") for l in log[:-1]), log)
        self.assertEqual(storage.files() + bad.files(), [])

    def test_https_unknown_ca(self):
        self.check_refused_upload_host("unknown-ca")

    def test_https_wrong_name(self):
        self.check_refused_upload_host("wrong-name")

    # The debug output, read by a listener as support tools read it. The token's access key and the
    # key carry markers that no line may hold; the window and standard error hear what they did.
    TOKEN_MARKER = "TOKEN-MARKER"
    DEBUG_KEY = "KEY-MARKER/clip.bin"

    def run_with_listener(self, storage, path, trust_test_ca=False):
        """Uploads path under DEBUG_KEY with a token whose access key holds TOKEN_MARKER, with the
        listener running; the window's log, the run and the debug lines' texts."""
        token = subprocess.run([ARGS.storage, "mint-token", "--access-key", f"AK-{self.TOKEN_MARKER}",
                                "--bucket", BUCKET], check=True, capture_output=True, text=True).stdout.strip()
        host = self.start_host()
        listener = Listener()
        self.addCleanup(listener.kill)
        result = run_upload(ARGS.upload, f"{windows_path(path)},{token},{self.DEBUG_KEY},", storage,
                            trust_test_ca=trust_test_ca)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(host.wait(), 0)
        lines = listener.lines()
        self.assertTrue(lines, "no debug output")
        self.assertEqual(len({pid for pid, _ in lines}), 1, lines)  # one process, the uploader
        texts = [text for _, text in lines]
        pieces = [self.TOKEN_MARKER, "KEY-MARKER"] + [part[:8] for part in token.split(":")]
        for text in texts:
            for piece in pieces:
                self.assertNotIn(piece, text)
        return host.log(), texts

    def check_debug_lines(self, texts, patterns):
        print("\n".join(["debug output:"] + texts))
        self.assertEqual(len(texts), len(patterns), texts)
        for text, pattern in zip(texts, patterns):
            self.assertRegex(text, "^" + pattern + "$")

    def test_debug_output_success(self):
        storage = self.start_storage()
        path, data = self.local_file(30000)
        log, texts = self.run_with_listener(storage, path)
        self.assertEqual(log[-1], "post msg=0x1105 wParam=0 lParam=0")
        self.assertEqual(storage.stored(self.DEBUG_KEY), data)
        host = re.escape(storage.url)
        self.check_debug_lines(texts, [
            f'tarvo-upload: region query 1/1 host={host} route="direct" code=200 message="OK" curl="" '
            r'sent=\d+/\d+ elapsed=\d+ms',
            f'tarvo-upload: upload attempt 1/4 host={host} route="direct" code=200 message="OK" curl="" '
            r'sent=(\d+)/\1 elapsed=\d+ms',
            'tarvo-upload: result window=0 code=200 message="OK" attempts=1'])

    def test_debug_output_four_attempts(self):
        # Two upload hosts from the region answer: a closed port, and a server that answers 503
        # with an echo of the form, named with a user name, a password and a query.
        busy = AnswersWithError(503, echo_of_the_form)
        self.addCleanup(busy.stop)
        refused = closed_port()
        storage = self.start_storage(up_hosts=[
            f"http://127.0.0.1:{refused}/up",
            f"http://user:{self.TOKEN_MARKER}@127.0.0.1:{busy.port}/p?t={self.TOKEN_MARKER}"])
        path, _ = self.local_file(20000)
        log, texts = self.run_with_listener(storage, path)
        self.assertEqual(log[-1], "post msg=0x1105 wParam=0 lParam=503")
        closed = (f'host=http://127\\.0\\.0\\.1:{refused} route="direct" code=7 message="curl_easy_perform error" '
                  r'curl="Failed to connect to 127\.0\.0\.1 port \d+ after \d+ ms: .*" sent=0/unknown elapsed=\d+ms')
        answered = (f'host=http://127\\.0\\.0\\.1:{busy.port} route="direct" code=503 message="bad form: .*" curl="" '
                    r'sent=(\d+)/\1 elapsed=\d+ms')
        self.check_debug_lines(texts, [
            "tarvo-upload: region query 1/1 .* code=200 .*",
            "tarvo-upload: upload attempt 1/4 " + closed, "tarvo-upload: upload attempt 2/4 " + answered,
            "tarvo-upload: upload attempt 3/4 " + closed, "tarvo-upload: upload attempt 4/4 " + answered,
            r'tarvo-upload: result window=503 code=503 message="bad form: .*" attempts=4'])
        self.assertIn("[redacted]", texts[2])

    def test_debug_output_tls_rejection(self):
        # The region comes from a trusted stand-in over TLS; the upload host's certificate comes
        # from a CA that nothing trusts. Each attempt's line names libcurl's reason.
        bad = Storage(os.path.join(self.work, "bad"), certificate="unknown-ca")
        self.addCleanup(bad.stop)
        storage = self.start_storage(certificate="localhost", up_hosts=[bad.url])
        path, _ = self.local_file(20000)
        log, texts = self.run_with_listener(storage, path, trust_test_ca=True)
        self.assertEqual(log[-1], f"post msg=0x1105 wParam=0 lParam={CURLE_PEER_FAILED_VERIFICATION}")
        attempt = (f'host={re.escape(bad.url)} route="direct" code=60 message="curl_easy_perform error" '
                   f'curl="{SCHANNEL_UNTRUSTED}" sent=0/unknown elapsed=\\d+ms')
        self.check_debug_lines(texts, ["tarvo-upload: region query 1/1 .* code=200 .*"] +
                               [f"tarvo-upload: upload attempt {i}/4 " + attempt for i in range(1, 5)] +
                               ['tarvo-upload: result window=60 code=60 message="curl_easy_perform error" attempts=4'])

    def test_debug_output_missing_file(self):
        storage = self.start_storage()
        log, texts = self.run_with_listener(storage, os.path.join(self.work, "gone.bin"))
        self.assertEqual(log[-1], "post msg=0x1105 wParam=0 lParam=26")
        self.check_debug_lines(texts, [
            "tarvo-upload: region query 1/1 .* code=200 .*",
            r'tarvo-upload: upload attempt 1/4 host=\S+ route="direct" code=26 message="curl_easy_perform error" '
            r'curl="" sent=0/unknown elapsed=\d+ms file_error=2',
            'tarvo-upload: result window=26 code=26 message="curl_easy_perform error" attempts=1'])
        self.assertEqual(storage.files(), [])

    def test_debug_output_echo_of_the_file_head(self):
        self.check_echo_of_the_file(
            lambda body: "unexpected bytes at the start: " + file_part(body)[:120].decode("latin-1"),
            "unexpected bytes at the start: \\[redacted\\]")

    def test_debug_output_echo_of_the_file_tail(self):
        self.check_echo_of_the_file(
            lambda body: "trailing bytes " + file_part(body)[-120:].decode("latin-1") + " at the end",
            "trailing bytes \\[redacted\\] at the end")

    def check_echo_of_the_file(self, quote, message):
        # The upload host answers 422 with a text that quotes the file's first or last bytes back,
        # as a service quotes what it could not parse; the file (letters and digits, so the quote
        # is the bytes themselves) is longer than the head and the tail that the scrub knows
        # together. No line holds any 8 bytes of it.
        echo = AnswersWithError(422, quote)
        self.addCleanup(echo.stop)
        storage = self.start_storage(up_hosts=[echo.url])
        alphabet = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
        data = bytes(alphabet[b % len(alphabet)] for b in os.urandom(300000))
        path = os.path.join(self.work, "payroll.txt")
        with open(path, "wb") as f:
            f.write(data)
        log, texts = self.run_with_listener(storage, path)
        self.assertEqual(log[-1], "post msg=0x1105 wParam=0 lParam=422")
        self.check_debug_lines(texts, [
            "tarvo-upload: region query 1/1 .* code=200 .*",
            f'tarvo-upload: upload attempt 1/4 host={re.escape(echo.url)} route="direct" code=422 '
            f'message="{message}" curl="" ' r'sent=(\d+)/\1 elapsed=\d+ms',
            f'tarvo-upload: result window=422 code=422 message="{message}" attempts=1'])
        windows = {data[i:i + 8] for i in range(len(data) - 7)}
        for text in texts:
            raw = text.encode("latin-1")
            for i in range(len(raw) - 7):
                self.assertNotIn(raw[i:i + 8], windows, text)
    # Files that another program has open while they go. Each upload runs with the listener, so
    # the debug lines show how it went; the storage stand-in reads slowly where the other program
    # acts during the transfer.
    def start_holder(self, path, share):
        holder = Holder(self.work, path, share)
        self.addCleanup(holder.close)
        return holder

    def upload_in_background(self, storage, path, key):
        """Starts the upload of path under key with the listener and the window; returns a function
        that waits for its end and gives the window's log and the debug lines."""
        host = self.start_host()
        listener = Listener()
        self.addCleanup(listener.kill)
        process = subprocess.Popen([ARGS.wine, "run", ARGS.prefix, ARGS.upload,
                                    f"{windows_path(path)},{storage.token(key)},{key},"],
                                   env=upload_environment(storage), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: process.poll() is None and process.kill())

        def finish():
            out, err = process.communicate(timeout=RUN_TIMEOUT)
            self.assertEqual(process.returncode, 0, err)
            self.assertEqual(err, b"")
            self.assertEqual(host.wait(), 0)
            texts = [text for _, text in listener.lines()]
            print("\n".join(["debug output:"] + texts))
            return host.log(), texts
        return host, finish

    def wait_until_sent(self, host, count):
        """Waits until a progress record in the window's log counts at least count bytes sent."""
        deadline = time.monotonic() + RUN_TIMEOUT
        while time.monotonic() < deadline:
            if os.path.exists(host.log_path):
                for line in host.log():
                    m = COPYDATA.match(line)
                    if m and int(m.group(3).rsplit(",", 1)[1]) >= count:
                        return
            time.sleep(0.05)
        raise AssertionError(f"the upload never sent {count} bytes")

    def test_held_open_for_writing(self):
        # A program writing the file shares reading only: the uploader's open, which shares
        # writing, is let in and sends the file as it is.
        storage = self.start_storage()
        path, data = self.local_file(300000)
        self.start_holder(path, FILE_SHARE_READ)
        host, finish = self.upload_in_background(storage, path, "held.bin")
        log, texts = finish()
        self.assertEqual(log[-1], "post msg=0x1105 wParam=0 lParam=0")
        self.assertEqual(storage.stored("held.bin"), data)
        self.assertEqual(texts[-1], 'tarvo-upload: result window=0 code=200 message="OK" attempts=1')

    def check_held_elsewhere(self, texts, code, message, error):
        self.check_debug_lines(texts, [
            "tarvo-upload: region query 1/1 .* code=200 .*",
            f'tarvo-upload: upload attempt 1/4 host=\\S+ route="direct" code={code} message="{message}" '
            f'curl="" sent=\\d+/(\\d+|unknown) elapsed=\\d+ms file_error={error}',
            f'tarvo-upload: result window={code} code={code} message="{message}" attempts=1'])

    def test_held_unshared(self):
        # A program that shares the file with no one: the file is refused with its own code and
        # message, and no attempt reaches the host.
        storage = self.start_storage()
        path, _ = self.local_file(300000)
        self.start_holder(path, 0)
        host, finish = self.upload_in_background(storage, path, "unshared.bin")
        log, texts = finish()
        self.assertEqual(log, [f"post msg=0x1105 wParam=0 lParam={CODE_FILE_IN_USE}"])
        self.check_held_elsewhere(texts, CODE_FILE_IN_USE, "the file is open in another program that does not share it",
                                  ERROR_SHARING_VIOLATION)
        self.assertIn("sent=0/unknown", texts[1])
        self.assertEqual(storage.files(), [])

    def test_region_locked(self):
        # A program holds a region lock over part of the file. On Windows the uploader's first read
        # of the locked bytes fails with ERROR_LOCK_VIOLATION, and the upload ends at once with its
        # own code, not retried. Wine takes the lock but lets another process read through it (seen
        # with Debian 12's Wine): the upload then stores the file whole. Each outcome is checked in
        # full; the native file part tests show the code for a failed read of locked bytes.
        storage = self.start_storage()
        path, data = self.local_file(300000)
        holder = self.start_holder(path, FILE_SHARE_ALL)
        holder.command("lock 1000 5000")
        host, finish = self.upload_in_background(storage, path, "locked.bin")
        log, texts = finish()
        if log[-1] == "post msg=0x1105 wParam=0 lParam=0":
            print("the read went through the other program's lock")
            self.assertEqual(storage.stored("locked.bin"), data)
            self.assertEqual(texts[-1], 'tarvo-upload: result window=0 code=200 message="OK" attempts=1')
            return
        self.assertEqual(log[-1], f"post msg=0x1105 wParam=0 lParam={CODE_FILE_LOCKED}")
        self.check_held_elsewhere(texts, CODE_FILE_LOCKED, "another program has locked a part of the file",
                                  ERROR_LOCK_VIOLATION)
        self.assertEqual(storage.files(), [])

    # 4 MiB read by the stand-in at 512 KiB/s: about eight seconds of transfer, and the other
    # program acts once the first MiB went out.
    SLOW_SIZE = 4 << 20
    SLOW_RATE = 512 * 1024

    def act_during_upload(self, key, command):
        """Uploads a slow file under key while another program holds it open sharing everything,
        and has that program do command through its open once the first MiB went out. Gives the
        storage, the path, the file's bytes before, the window's log and the debug lines."""
        storage = self.start_storage(read_rate=self.SLOW_RATE)
        path, data = self.local_file(self.SLOW_SIZE)
        holder = self.start_holder(path, FILE_SHARE_ALL)
        host, finish = self.upload_in_background(storage, path, key)
        self.wait_until_sent(host, 1 << 20)
        holder.command(command)
        log, texts = finish()
        return storage, path, data, log, texts

    def test_renamed_while_it_goes(self):
        renamed = os.path.join(self.work, "renamed.bin")
        storage, path, data, log, texts = self.act_during_upload("renamed.bin", f"rename {windows_path(renamed)}")
        self.assertFalse(os.path.exists(path))
        self.assertEqual(log[-1], "post msg=0x1105 wParam=0 lParam=0")
        self.assertEqual(storage.stored("renamed.bin"), data)
        self.assertEqual(texts[-1], 'tarvo-upload: result window=0 code=200 message="OK" attempts=1')

    def test_grows_during_an_attempt(self):
        # Appended through the other program's shared open during the attempt: the object holds
        # the bytes measured at the attempt's start, and the send was whole.
        storage, path, data, log, texts = self.act_during_upload("grown.bin", "append 100000")
        self.assertEqual(os.path.getsize(path), self.SLOW_SIZE + 100000)
        self.assertEqual(log[-1], "post msg=0x1105 wParam=0 lParam=0")
        self.assertEqual(storage.stored("grown.bin"), data)
        self.assertRegex(texts[-2], r" code=200 .* sent=(\d+)/\1 ")
        self.assertEqual(texts[-1], 'tarvo-upload: result window=0 code=200 message="OK" attempts=1')

    def test_shrinks_during_an_attempt(self):
        # Cut through the other program's shared open during the attempt: the attempt ends as a
        # file that ended before its declared length (18) and is retried; the next one measures
        # the file again and stores it as it is now.
        storage, _, data, log, texts = self.act_during_upload("shrunk.bin", "truncate 100000")
        self.assertEqual(log[-1], "post msg=0x1105 wParam=0 lParam=0")
        self.assertEqual(storage.stored("shrunk.bin"), data[:100000])
        self.check_debug_lines(texts, [
            "tarvo-upload: region query 1/1 .* code=200 .*",
            r'tarvo-upload: upload attempt 1/4 .* code=18 message="the file ended before its declared length" .*',
            r'tarvo-upload: upload attempt 2/4 .* code=200 message="OK" curl="" sent=(\d+)/\1 elapsed=\d+ms',
            'tarvo-upload: result window=0 code=200 message="OK" attempts=2'])

    def test_bad_token(self):
        storage = self.start_storage()
        path, _ = self.local_file(1000)
        host = self.start_host()
        result = run_upload(ARGS.upload, f"{windows_path(path)},not-a-token,doc.txt,", storage)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, TOKEN_ERROR)
        self.assertEqual(host.wait(), 0)
        self.assertEqual(host.log(), ["post msg=0x1105 wParam=0 lParam=400"])
        self.assertEqual(storage.files(), [])

    def test_no_window(self):
        storage = self.start_storage()
        path, data = self.local_file(64 * 1024 + 3)
        key = "alone.bin"
        result = run_upload(ARGS.upload, f"{windows_path(path)},{storage.token(key)},{key},", storage)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(storage.stored(key), data, "the upload without a window did not arrive")

    def test_device_is_refused(self):
        # NUL opens as a character device, not a disk file: refused with code 50 before any byte
        # is read, where it would otherwise go out as an empty object.
        storage = self.start_storage()
        host = self.start_host()
        result = run_upload(ARGS.upload, f"NUL,{storage.token('nul.bin')},nul.bin,", storage)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(host.wait(), 0)
        self.assertEqual(host.log(), ["post msg=0x1105 wParam=0 lParam=50"])
        self.assertEqual(storage.files(), [])

    def test_reply_without_end(self):
        # The region answer never ends: the 32-bit process stops at the reply cap with code 63,
        # and its memory stays near that of a plain upload.
        storage = self.start_storage()
        path, data = self.local_file(100000)
        line = f"{windows_path(path)},{storage.token('flat.bin')},flat.bin,"
        result, plain_peak = run_upload_watching_memory(ARGS.upload, line, storage)  # without a window
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(storage.stored("flat.bin"), data)
        endless = EndlessAnswers()
        self.addCleanup(endless.stop)
        host = self.start_host()
        result, peak = run_upload_watching_memory(ARGS.upload, line, storage, uc_hosts=endless.url)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(host.wait(), 0)
        self.assertEqual(host.log()[-1], "post msg=0x1105 wParam=0 lParam=63")
        self.assertGreater(plain_peak, 0)
        self.assertLess(peak, plain_peak + 32 * 1024, f"plain upload: {plain_peak} KiB")

    def test_real_program(self):
        # The program as shipped: its service hosts are the build's, out of reach here, so it runs
        # the one case that needs no service: a line without a comma after the path (all fields
        # empty), which ends with 400 and the token error line.
        host = self.start_host()
        result = run_upload(ARGS.real_upload, "no-comma-here")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, TOKEN_ERROR)
        self.assertEqual(host.wait(), 0)
        self.assertEqual(host.log(), ["post msg=0x1105 wParam=0 lParam=400"])

    def test_release_hosts_unreachable(self):
        # The shipped program with a well-formed token and a real file: its configuration hosts
        # resolve (from the hosts file) but refuse, so every attempt ends without a connection:
        # result 7, and no error line, since a failed upload is reported to the window only.
        # Were the names not the built-in ones, they would not resolve at all (result 6).
        names = release_hosts()
        hosts_file = os.path.join(self.work, "hosts")
        with open(hosts_file, "w") as f:
            f.write("127.0.0.1 localhost\n")
            f.writelines(f"127.0.0.1 {name}\n" for name in names)
        path, _ = self.local_file(1000)
        key = "offline.bin"
        host = self.start_host()
        result = run_isolated(ARGS.release_upload, f"{windows_path(path)},{mint_token(key)},{key},", hosts_file)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(host.wait(), 0)
        self.assertEqual(host.log(), ["post msg=0x1105 wParam=0 lParam=7"])

    def test_release_bad_token(self):
        # The shipped program's one error line: a token it cannot parse gives 400 and the line,
        # before any request.
        hosts_file = os.path.join(self.work, "hosts")
        with open(hosts_file, "w") as f:
            f.write("127.0.0.1 localhost\n")
        path, _ = self.local_file(1000)
        host = self.start_host()
        result = run_isolated(ARGS.release_upload, f"{windows_path(path)},not-a-token,doc.txt,", hosts_file)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, TOKEN_ERROR)
        self.assertEqual(host.wait(), 0)
        self.assertEqual(host.log(), ["post msg=0x1105 wParam=0 lParam=400"])


for _case in UNICODE_FILES:
    setattr(WineEndToEnd, f"test_unicode_{_case}", lambda self, case=_case: self.check_unicode_file(case))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--wine", "--prefix", "--upload", "--real-upload", "--host", "--storage", "--launch", "--listen"):
        parser.add_argument(name, required=True)
    parser.add_argument("--holder")
    parser.add_argument("--release-upload")
    parser.add_argument("--release-info")
    parser.add_argument("tests", nargs="*")
    ARGS, rest = parser.parse_known_args()
    loader = unittest.TestLoader()
    if ARGS.tests:
        suite = unittest.TestSuite(loader.loadTestsFromName(name, sys.modules[__name__]) for name in ARGS.tests)
    else:
        suite = loader.loadTestsFromTestCase(WineEndToEnd)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if CERTS is not None:
        shutil.rmtree(CERTS, True)
    failed = len(result.failures) + len(result.errors)
    print(f"{result.testsRun - failed} passed, {failed} failed")
    return 0 if result.wasSuccessful() and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
