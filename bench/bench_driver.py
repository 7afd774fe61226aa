#!/usr/bin/env python3
"""Upload benchmarks against the storage stand-in on loopback; prints Markdown tables.

Driven by bench/run-bench.sh, which builds the programs first. For each file size it runs, in
rotating order and the same number of times each:

  curl -F       curl uploading the file as a multipart form (token, key, file) to the stand-in
  file mode     tarvo-upload-testhosts "path,token,key," (region query + form upload by path),
                with nemra-host receiving its progress records and completion message
  stream mode   tarvo-bench-upload: Tarvo_FormUpload_SendFile with an abort hook that returns 0,
                so the file goes through our own read callback
  raw body      curl -T: the file as a bare request body to the stand-in's sink: the ceiling of
                what one HTTP transfer over loopback reaches on this machine with this server
  https         curl -F and file mode again, over TLS to a second stand-in that serves a
                certificate made for the run (tests/support/make-test-certs.sh); curl is given
                the run's CA with --cacert, the uploader with TARVO_TEST_CA_FILE
  https sink    curl -F, file mode and stream mode over TLS to tarvo-bench-tls-sink
                (bench/tls_sink.cpp), which reads and throws away each body with the same
                certificate: the clients, not the server, are the limit of a TLS upload

The sizes and repetitions default to BENCH_SIZES and BENCH_REPS from the environment when set.

Each run is a whole process, timed from start to exit, and wrapped in /usr/bin/time for its peak
resident memory. Medians are reported; throughput ratios are against curl -F of the same run.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# Starts and stops the stand-ins; shared with the Wine tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from standin_process import StandIn  # noqa: E402

MiB = 1024 * 1024
ACCESS_KEY = "bench-ak"
SECRET = "bench-secret"
BUCKET = "bench"


def parse_size(text):
    m = re.fullmatch(r"(\d+)([KMG]?)", text.strip().upper())
    if not m:
        raise argparse.ArgumentTypeError("bad size: " + text)
    return int(m.group(1)) * {"": 1, "K": 1024, "M": MiB, "G": 1024 * MiB}[m.group(2)]


def size_label(n):
    for unit, div in (("GiB", 1024 * MiB), ("MiB", MiB), ("KiB", 1024)):
        if n >= div and n % div == 0:
            return f"{n // div} {unit}"
    return f"{n} B"


def slug(name):
    """A method's name as an object key: letters, digits and "-" (no comma, which ends a field)."""
    return re.sub(r"[^A-Za-z0-9]+", "-", name).strip("-")


def sha256_of(f):
    digest = hashlib.sha256()
    for block in iter(lambda: f.read(MiB), b""):
        digest.update(block)
    return digest.hexdigest()


def make_file(path, size):
    """A file of pseudo-random bytes (incompressible, so nothing on the way can shortcut it)."""
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    block = os.urandom(MiB)
    with open(path + ".part", "wb") as out:
        left = size
        while left > 0:
            n = min(left, len(block))
            out.write(block[:n])
            left -= n
            # Vary the blocks cheaply.
            block = block[1:] + block[:1]
    os.replace(path + ".part", path)


class Server(StandIn):
    """The storage stand-in as a child process, its standard error read with its first line."""

    def __init__(self, exe, root, extra):
        super().__init__("tarvo-storage", [exe, "--root", root, "--port", "0", "--secret", SECRET] + extra,
                         stderr=subprocess.STDOUT)
        self.url = self.address


class Host:
    """nemra-host, logging every message it receives."""

    def __init__(self, exe, log):
        self.log = log
        self.proc = subprocess.Popen([exe, "--log", log], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        deadline = time.time() + 10
        for line in self.proc.stdout:
            if line.strip() == "ready":
                break
            if time.time() > deadline:
                break
        # Keep draining its progress output so it never blocks on a full pipe.
        threading.Thread(target=lambda: [None for _ in self.proc.stdout], daemon=True).start()

    def results(self):
        try:
            with open(self.log) as f:
                return [int(m.group(1)) for m in re.finditer(r"post msg=0x1105 wParam=\d+ lParam=(-?\d+)", f.read())]
        except FileNotFoundError:
            return []

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()


def timed(argv, env=None):
    """Runs argv under /usr/bin/time; returns (seconds, usage, exit code, output), usage being
    {"peakKiB": peak resident memory as /usr/bin/time -f %M reports it, "cpuSeconds": user +
    system time of the process, from the kernel's accounting at microsecond resolution}."""
    with tempfile.NamedTemporaryFile("r", suffix=".usage") as usage:
        full = ["/usr/bin/time", "-f", "%M", "-o", usage.name] + argv
        start = time.perf_counter()
        proc = subprocess.Popen(full, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        output = proc.stdout.read()
        _, status, rusage = os.wait4(proc.pid, 0)
        seconds = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        proc.stdout.close()
        usage.seek(0)
        lines = usage.read().strip().splitlines()
        peak = int(lines[-1]) if lines and lines[-1].isdigit() else -1
    # The child's usage includes /usr/bin/time itself, which costs next to nothing.
    return seconds, {"peakKiB": peak, "cpuSeconds": rusage.ru_utime + rusage.ru_stime}, proc.returncode, output


# A bare HTTP sink in its own process: reads each request's Content-Length bytes in 1 MiB slices
# and answers 200, with no parsing beyond the header and no hashing: what loopback itself carries.
# A region query gets a region whose upload host is the sink itself, so that the uploader can
# send its form here too (the form is not checked; the answer is a fixed JSON reply).
PLAIN_SINK = r"""
import socket
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(8)
url = "http://127.0.0.1:%d" % server.getsockname()[1]
print("listening " + url, flush=True)
region = ('{"hosts":[{"region":"z0","ttl":864000000,"up":{"domains":["%s"]}}]}' % url).encode()
reply = b'{"key":"plain-sink"}'
buf = bytearray(1 << 20)
while True:
    conn, _ = server.accept()
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = conn.recv(65536)
        if not chunk:
            break
        head += chunk
    header, _, rest = head.partition(b"\r\n\r\n")
    length = 0
    for line in header.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
        if name.strip().lower() == b"expect" and value.strip().lower() == b"100-continue":
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    got = len(rest)
    while got < length:
        n = conn.recv_into(buf)
        if n == 0:
            break
        got += n
    body = region if b"/v4/query" in header.split(b"\r\n")[0] else reply
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                 b"Connection: close\r\n\r\n%s" % (len(body), body))
    conn.close()
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="build folder with the programs")
    ap.add_argument("--work", help="folder for the test files and the server root")
    ap.add_argument("--sizes", default=os.environ.get("BENCH_SIZES", "1M,64M,1G"),
                    help="comma-separated sizes (default BENCH_SIZES, else 1M,64M,1G)")
    ap.add_argument("--reps", default=os.environ.get("BENCH_REPS", "9,5,3"),
                    help="repetitions per size, comma-separated (default BENCH_REPS, else 9,5,3)")
    ap.add_argument("--tiny-runs", type=int, default=30, help="runs per command for the tiny-file timing")
    ap.add_argument("--no-sink", action="store_true", help="let the stand-in store the files on disk")
    ap.add_argument("--no-micro", action="store_true", help="skip the micro benchmarks")
    ap.add_argument("--json", help="also write the raw measurements here")
    ap.add_argument("--https-only", action="store_true",
                    help="only the https pair (curl -F and file mode over TLS to the stand-in) and the "
                    "https sink rows; no tiny-file timing")
    ap.add_argument("--tls-sink-only", action="store_true",
                    help="only curl -F, file mode and stream mode over TLS to the https sink")
    args = ap.parse_args()
    # A terminated run still stops the servers it started (the finally block below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    build = os.path.abspath(args.build)
    exe = {
        "storage": f"{build}/standins/storage/tarvo-storage",
        "host": f"{build}/standins/host/nemra-host",
        "upload": f"{build}/launcher/tarvo-upload-testhosts",
        "stream": f"{build}/bench/tarvo-bench-upload",
        "micro": f"{build}/bench/tarvo-micro-bench",
        "tls-sink": f"{build}/bench/tarvo-bench-tls-sink",
    }
    for name, path in exe.items():
        if not os.access(path, os.X_OK):
            sys.exit(f"missing {name} program: {path}")
    curl = shutil.which("curl")
    if not curl:
        sys.exit("curl is not installed")

    sizes = [parse_size(s) for s in args.sizes.split(",")]
    reps = [int(r) for r in args.reps.split(",")]
    reps += [reps[-1]] * (len(sizes) - len(reps))
    work = os.path.abspath(args.work or f"{build}/bench-work")
    os.makedirs(work, exist_ok=True)
    store = os.path.join(work, "store")
    shutil.rmtree(store, ignore_errors=True)
    os.makedirs(store)

    load = lambda: " ".join(f"{x:.2f}" for x in os.getloadavg())
    raw = {"sizes": [], "tiny": None, "machine": os.uname().release, "sink": not args.no_sink, "load": [load()]}
    server = host = plain = tls = tls_sink = None
    certs = os.path.join(work, "certs")
    shutil.rmtree(certs, ignore_errors=True)
    subprocess.run(["bash", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support",
                                         "make-test-certs.sh"), certs], check=True, stdout=subprocess.DEVNULL)
    ca = os.path.join(certs, "ca.pem")
    try:
        server = Server(exe["storage"], store, [] if args.no_sink else ["--sink"])
        tls = Server(exe["storage"], store, ([] if args.no_sink else ["--sink"]) +
                     ["--cert", os.path.join(certs, "localhost.pem"), "--key", os.path.join(certs, "localhost.key")])
        plain = StandIn("the plain sink", [sys.executable, "-c", PLAIN_SINK], stderr=None)
        plain_url = plain.address
        tls_sink = StandIn("tarvo-bench-tls-sink", [exe["tls-sink"], "--cert", os.path.join(certs, "localhost.pem"),
                                                    "--key", os.path.join(certs, "localhost.key")], stderr=None)
        tls_sink_url = tls_sink.address
        host = Host(exe["host"], os.path.join(work, "host.log"))
        token = subprocess.run([exe["storage"], "mint-token", "--access-key", ACCESS_KEY, "--secret", SECRET,
                                "--bucket", BUCKET], check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
        env = dict(os.environ, TARVO_TEST_UC_HOSTS=server.url, TARVO_TEST_UP_HOST=server.url)

        def curl_result(out, rc):
            """curl prints the answer body, a line feed and the status: (ok, hash from the answer)."""
            body, _, code = out.rpartition("\n")
            try:
                digest = json.loads(body).get("hash")
            except ValueError:
                digest = None
            return rc == 0 and code.strip() == "200", digest

        def run_curl_form(path, key, target=None):
            trust = ["--cacert", ca] if (target or "").startswith("https:") else []
            s, m, rc, out = timed([curl, "-sS", "-w", "\n%{http_code}"] + trust + ["-F", "token=" + token, "-F",
                                   "key=" + key, "-F", "file=@" + path, (target or server.url) + "/"])
            ok, digest = curl_result(out, rc)
            return s, m, ok, out, digest

        def run_file_mode(path, key, target=None):
            before = len(host.results())
            run_env = dict(env, TARVO_TEST_UC_HOSTS=target, TARVO_TEST_UP_HOST=target) if target else env
            if (target or "").startswith("https:"):
                run_env["TARVO_TEST_CA_FILE"] = ca
            s, m, rc, out = timed([exe["upload"], f"{path},{token},{key},"], env=run_env)
            # The completion message may trail the exit by a moment.
            deadline = time.time() + 5
            while len(host.results()) == before and time.time() < deadline:
                time.sleep(0.01)
            got = host.results()[before:]
            return s, m, rc == 0 and got == [0], f"exit {rc}, completion {got}", None

        def run_stream_mode(path, key, target=None):
            trust = ["--ca-file", ca] if (target or "").startswith("https:") else []
            s, m, rc, out = timed([exe["stream"], "--uc-host", target or server.url] + trust + [token, key, path])
            found = re.search(r"hash=([0-9a-f]{64})", out)
            return s, m, rc == 0, out, found.group(1) if found else None

        def run_plain(path, key):
            s, m, rc, out = timed([curl, "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H",
                                   "Content-Type: application/octet-stream", "-H", "Expect:", "-T", path,
                                   plain_url + "/"])
            return s, m, rc == 0 and out.strip() == "200", out, None

        def run_raw(path, key):
            s, m, rc, out = timed([curl, "-sS", "-w", "\n%{http_code}", "-X", "POST", "-H",
                                   "Content-Type: application/octet-stream", "-H", "Expect:", "-T", path,
                                   server.url + "/sink/" + key])
            ok, digest = curl_result(out, rc)
            return s, m, ok, out, digest

        to_plain = lambda fn: (lambda path, key: fn(path, key, plain_url))
        methods = [("curl -F", run_curl_form), ("file mode", run_file_mode), ("stream mode", run_stream_mode),
                   ("raw body", run_raw), ("plain sink", run_plain), ("curl -F, plain", to_plain(run_curl_form)),
                   ("file mode, plain", to_plain(run_file_mode)), ("stream mode, plain", to_plain(run_stream_mode))]
        to_tls = lambda fn: (lambda path, key: fn(path, key, tls.url))
        https_methods = [("curl -F, https", to_tls(run_curl_form)), ("file mode, https", to_tls(run_file_mode))]
        to_tls_sink = lambda fn: (lambda path, key: fn(path, key, tls_sink_url))
        tls_sink_methods = [("curl -F, https sink", to_tls_sink(run_curl_form)),
                            ("file mode, https sink", to_tls_sink(run_file_mode)),
                            ("stream mode, https sink", to_tls_sink(run_stream_mode))]
        if args.tls_sink_only:
            methods = tls_sink_methods
        elif args.https_only:
            methods = https_methods + tls_sink_methods
        else:
            methods = methods + https_methods + tls_sink_methods

        for size, rep_count in zip(sizes, reps):
            path = os.path.join(work, f"upload-{size}.bin")
            make_file(path, size)
            with open(path, "rb") as f:
                expected = hashlib.file_digest(f, "sha256").hexdigest() if hasattr(hashlib, "file_digest") \
                    else sha256_of(f)
            # Warm the page cache and the programs once, unmeasured, and check that the server
            # really received every byte (the hash it computed over what it read).
            for name, fn in methods:
                _, _, ok, detail, digest = fn(path, "warm-" + slug(name))
                if not ok:
                    sys.exit(f"{name} failed on {size_label(size)}: {detail}")
                if digest is not None and digest != expected:
                    sys.exit(f"{name} on {size_label(size)}: the server hashed {digest}, the file is {expected}")
            runs = {name: [] for name, _ in methods}
            for rep in range(rep_count):
                # Rotate the order, so that no method always follows the same neighbour.
                order = methods[rep % len(methods):] + methods[:rep % len(methods)]
                for name, fn in order:
                    seconds, peak, ok, detail, _ = fn(path, f"k{size}-{rep}-{slug(name)}")
                    if not ok:
                        sys.exit(f"{name} failed on {size_label(size)}: {detail}")
                    runs[name].append(dict(peak, seconds=seconds))
            raw["sizes"].append({"bytes": size, "runs": runs})
            print(f"measured {size_label(size)}", file=sys.stderr)

        tiny = os.path.join(work, "tiny.txt")
        with open(tiny, "w") as f:
            f.write("hello\n")
        if args.https_only or args.tls_sink_only:
            pass
        elif shutil.which("hyperfine"):
            out_json = os.path.join(work, "tiny.json")
            hosts = f"env TARVO_TEST_UC_HOSTS={server.url} TARVO_TEST_UP_HOST={server.url}"
            form = f"-F token={token} -F key=tiny -F file=@{tiny} {server.url}/"
            query = f"{server.url}/v4/query?ak={ACCESS_KEY}&bucket={BUCKET}"
            # The first two are the comparison; the others take the fixed cost apart.
            commands = [
                ("tarvo-upload (region query + upload)", f"{hosts} {exe['upload']} {tiny},{token},tiny,"),
                ("curl -F (one request)", f"{curl} -sS -o /dev/null {form}"),
                ("curl: region query, then -F (two requests, one process)",
                 f"{curl} -sS -o /dev/null -X POST {query} --next -sS -o /dev/null {form}"),
                ("tarvo-upload with LC_ALL=C (no locale data to load at start-up)",
                 f"{hosts} LC_ALL=C {exe['upload']} {tiny},{token},tiny,"),
                ("tarvo-bench-upload --mode file (the same calls without the launcher)",
                 f"{exe['stream']} --uc-host {server.url} --mode file {token} tiny {tiny}"),
                ("tarvo-upload, unreadable token (start-up and set-up, no request)",
                 f"{hosts} {exe['upload']} {tiny},unreadable,tiny,"),
                ("tarvo-upload, empty argument line (process start only)", f"{hosts} {exe['upload']}"),
                ("curl --version (process start and library set-up)", f"{curl} --version"),
            ]
            argv = ["hyperfine", "-N", "--warmup", "3", "--runs", str(args.tiny_runs), "--export-json", out_json]
            for name, command in commands:
                argv += ["-n", name, command]
            subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
            with open(out_json) as f:
                results = json.load(f)["results"]
            raw["tiny"] = [{"name": r["command"], "median": r["median"], "mean": r["mean"], "stddev": r["stddev"],
                            "min": r["min"], "runs": len(r["times"])} for r in results]
        else:
            entries = []
            for name, fn in (("tarvo-upload (region query + upload)", run_file_mode),
                             ("curl -F (one request)", run_curl_form)):
                times = [fn(tiny, "tiny")[0] for _ in range(args.tiny_runs)]
                entries.append({"name": name, "median": statistics.median(times), "mean": statistics.mean(times),
                                "stddev": statistics.pstdev(times), "min": min(times), "runs": len(times)})
            raw["tiny"] = entries
    finally:
        # Everything started here stops here, also when a step above failed.
        if host:
            host.stop()
        if server:
            server.stop()
        if tls:
            tls.stop()
        for child in (plain, tls_sink):
            if child:
                child.kill()

    micro = None
    if not args.no_micro and not args.https_only and not args.tls_sink_only:
        out = subprocess.run([exe["micro"], "--benchmark_min_time=0.2", "--benchmark_format=json"], check=True,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        micro = json.loads(out)["benchmarks"]
        raw["micro"] = micro

    raw["load"].append(load())
    if args.json:
        with open(args.json, "w") as f:
            json.dump(raw, f, indent=1)
    print_tables(raw, micro)


def print_tls_sink_tables(raw):
    """curl -F, file mode and stream mode over TLS to the bare https sink."""
    med = lambda runs, key: statistics.median(r[key] for r in runs)
    names = ("curl -F, https sink", "file mode, https sink", "stream mode, https sink")
    print("Over https to the bare TLS sink (reads and throws away; the clients are the limit), whole-process wall "
          "time, median:\n")
    print("| size | runs | curl -F MiB/s | file mode MiB/s | file / curl | stream mode MiB/s | stream / curl |")
    print("|---|---|---|---|---|---|---|")
    for entry in raw["sizes"]:
        size, runs = entry["bytes"], entry["runs"]
        c, f, st = (size / MiB / med(runs[name], "seconds") for name in names)
        print(f"| {size_label(size)} | {len(runs[names[0]])} | {c:.0f} | {f:.0f} | {f / c:.3f} | {st:.0f} | "
              f"{st / c:.3f} |")
    print()
    print("The same runs: client CPU time (user + system) per GiB sent, median, ratio = curl's / ours (above 1: "
          "ours costs less); peak resident memory, the largest of the runs:\n")
    print("| size | curl -F s/GiB | file mode s/GiB | curl / file | stream mode s/GiB | curl / stream | "
          "curl -F peak KiB | file mode peak KiB | stream mode peak KiB |")
    print("|---|---|---|---|---|---|---|---|---|")
    for entry in raw["sizes"]:
        size, runs = entry["bytes"], entry["runs"]
        c, f, st = (med(runs[name], "cpuSeconds") * (1024 * MiB) / size for name in names)
        pc, pf, pst = (max(r["peakKiB"] for r in runs[name]) for name in names)
        print(f"| {size_label(size)} | {c:.3f} | {f:.3f} | {c / f:.2f} | {st:.3f} | {c / st:.2f} | {pc} | {pf} | "
              f"{pst} |")
    print()


def print_https_table(raw):
    med = lambda runs, key: statistics.median(r[key] for r in runs)
    print("Over https (TLS to the stand-in with a certificate made for the run), whole-process wall time, median; "
          "peak resident memory the largest of the runs:\n")
    print("| size | runs | curl -F https MiB/s | file mode https MiB/s | file / curl | curl -F peak KiB | "
          "file mode peak KiB |")
    print("|---|---|---|---|---|---|---|")
    for entry in raw["sizes"]:
        size, runs = entry["bytes"], entry["runs"]
        c, f = (runs["curl -F, https"], runs["file mode, https"])
        rc, rf = size / MiB / med(c, "seconds"), size / MiB / med(f, "seconds")
        print(f"| {size_label(size)} | {len(c)} | {rc:.0f} | {rf:.0f} | {rf / rc:.3f} | "
              f"{max(r['peakKiB'] for r in c)} | {max(r['peakKiB'] for r in f)} |")
    print()


def print_tables(raw, micro):
    med = lambda runs, key: statistics.median(r[key] for r in runs)
    print(f"Load average (1, 5, 15 min): {raw['load'][0]} at the start, {raw['load'][1]} at the end.\n")
    if "curl -F, https sink" in raw["sizes"][0]["runs"]:
        print_tls_sink_tables(raw)
    if "curl -F, https" in raw["sizes"][0]["runs"]:
        print_https_table(raw)
    if "curl -F" not in raw["sizes"][0]["runs"]:
        return
    print(f"Server: tarvo-storage{' --sink' if raw['sink'] else ''} on 127.0.0.1. Whole-process wall time, "
          "median of the runs.\n")
    print("| size | runs | curl -F MiB/s | file mode MiB/s | file / curl | stream mode MiB/s | stream / curl | "
          "raw body, same server MiB/s | raw body, plain sink MiB/s |")
    print("|---|---|---|---|---|---|---|---|---|")
    for entry in raw["sizes"]:
        size, runs = entry["bytes"], entry["runs"]
        rate = {name: size / MiB / med(r, "seconds") for name, r in runs.items()}
        print(f"| {size_label(size)} | {len(runs['curl -F'])} | {rate['curl -F']:.0f} | {rate['file mode']:.0f} | "
              f"{rate['file mode'] / rate['curl -F']:.3f} | {rate['stream mode']:.0f} | "
              f"{rate['stream mode'] / rate['curl -F']:.3f} | {rate['raw body']:.0f} | {rate['plain sink']:.0f} |")
    print()
    print("The same uploads to the plain sink, which neither parses the form nor hashes, so the clients are the "
          "limit:\n")
    print("| size | curl -F MiB/s | file mode MiB/s | file / curl | stream mode MiB/s | stream / curl |")
    print("|---|---|---|---|---|---|")
    for entry in raw["sizes"]:
        size, runs = entry["bytes"], entry["runs"]
        rate = {name: size / MiB / med(r, "seconds") for name, r in runs.items()}
        c, f, st = rate["curl -F, plain"], rate["file mode, plain"], rate["stream mode, plain"]
        print(f"| {size_label(size)} | {c:.0f} | {f:.0f} | {f / c:.3f} | {st:.0f} | {st / c:.3f} |")
    print()
    print("Client CPU time (user + system) per GiB sent to the plain sink, median; ratio = curl's / ours:\n")
    print("| size | curl -F s/GiB | file mode s/GiB | curl / file | stream mode s/GiB | curl / stream |")
    print("|---|---|---|---|---|---|")
    for entry in raw["sizes"]:
        size, runs = entry["bytes"], entry["runs"]
        c, f, st = (med(runs[name], "cpuSeconds") * (1024 * MiB) / size
                    for name in ("curl -F, plain", "file mode, plain", "stream mode, plain"))
        print(f"| {size_label(size)} | {c:.3f} | {f:.3f} | {c / f:.2f} | {st:.3f} | {c / st:.2f} |")
    print()
    print("Client CPU time (user + system) per GiB sent, median; ratio = curl's / ours (above 1: ours costs less):\n")
    print("| size | curl -F s/GiB | file mode s/GiB | curl / file | stream mode s/GiB | curl / stream |")
    print("|---|---|---|---|---|---|")
    for entry in raw["sizes"]:
        size, runs = entry["bytes"], entry["runs"]
        cpu = {name: med(r, "cpuSeconds") * (1024 * MiB) / size for name, r in runs.items()}
        ratio = lambda ours: cpu["curl -F"] / cpu[ours] if cpu[ours] > 0 else float("nan")
        print(f"| {size_label(size)} | {cpu['curl -F']:.3f} | {cpu['file mode']:.3f} | {ratio('file mode'):.2f} | "
              f"{cpu['stream mode']:.3f} | {ratio('stream mode'):.2f} |")
    print()
    print("Peak resident memory (KiB, largest of the runs):\n")
    print("| size | file mode | stream mode | curl -F |")
    print("|---|---|---|---|")
    peaks = []
    for entry in raw["sizes"]:
        runs = entry["runs"]
        row = [max(r["peakKiB"] for r in runs[name]) for name in ("file mode", "stream mode", "curl -F")]
        peaks.append(row)
        print(f"| {size_label(entry['bytes'])} | {row[0]} | {row[1]} | {row[2]} |")
    if len(peaks) > 1:
        print(f"| growth, smallest to largest | {peaks[-1][0] - peaks[0][0]:+d} | {peaks[-1][1] - peaks[0][1]:+d} | "
              f"{peaks[-1][2] - peaks[0][2]:+d} |")
    print()
    if raw["tiny"]:
        print("Whole run for a 6-byte file (the first two rows), and where the fixed cost goes:\n")
        print("| command | median ms | mean ms | stddev ms | min ms | runs |")
        print("|---|---|---|---|---|---|")
        for t in raw["tiny"]:
            print(f"| {t['name']} | {t['median'] * 1000:.2f} | {t['mean'] * 1000:.2f} | {t['stddev'] * 1000:.2f} | "
                  f"{t['min'] * 1000:.2f} | {t['runs']} |")
        print()
    if micro:
        print("Micro benchmarks (Google Benchmark, Release build):\n")
        print("| benchmark | time per iteration (ns) | rate |")
        print("|---|---|---|")
        for b in micro:
            if b.get("run_type") == "aggregate":
                continue
            scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
            if "bytes_per_second" in b:
                rate = f"{b['bytes_per_second'] / MiB:.0f} MiB/s"
            elif "items_per_second" in b:
                rate = f"{b['items_per_second'] / 1e6:.1f} M items/s"
            else:
                rate = ""
            print(f"| {b['name']} | {b['real_time'] * scale:.1f} | {rate} |")


if __name__ == "__main__":
    main()
