#!/usr/bin/env python3
"""Mutation check: does the native test suite notice when a guarded behaviour breaks?

Reads tests/mutants.tsv (one mutant a line: file, old text, new text, what it breaks; TAB
separated; '#' lines and empty lines are skipped). The tree as it is now (committed files plus
working changes, untracked files that git does not ignore included) is mirrored into
build-mutants/src; then for one mutant at a time the old text is replaced by the new one (it must
occur exactly once in the file), the mirror is rebuilt incrementally in build-mutants/build (one
build folder for every mutant) and the native suite runs under ctest, stopping at the first
failure. A mutant is "killed" when the build or a test fails or a test runs past the time limit,
and "survived" when everything passes. The file is put back before the next mutant.

A line whose description starts with "[wine]" guards a behaviour that only the Windows build
shows (the system's own file functions, for one): its mutant is built for 32-bit Windows in
build-mutants/build-windows (tests/windows, with the libraries of windows-tools/build-deps.sh)
and judged by the tests that run under Wine. One Wine prefix serves all such mutants of a run.

    ./run mutants [--list] [--no-baseline] [--timeout S] [--tests REGEX] [PATTERN ...]

PATTERN (a regular expression) keeps the lines whose file, old text or description matches;
several patterns keep a line that matches any. --tests hands a regular expression to ctest -R, for
a quick look at one test program. The exit code is 1 when a mutant survived or a line is broken.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIST = os.path.join(ROOT, "tests", "mutants.tsv")
WORK = os.path.join(ROOT, "build-mutants")
MIRROR = os.path.join(WORK, "src")
BUILD = os.path.join(WORK, "build")
BUILD_WINDOWS = os.path.join(WORK, "build-windows")
WINE_TAG = "[wine]"


class Mutant:
    def __init__(self, line_number, path, old, new, breaks):
        self.line_number = line_number
        self.path = path
        self.old = old
        self.new = new
        self.breaks = breaks

    @property
    def wine(self):
        return self.breaks.startswith(WINE_TAG)

    def label(self):
        return f"tests/mutants.tsv:{self.line_number} {self.path}: {self.breaks}"


def read_list(path):
    mutants = []
    problems = []
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, start=1):
            line = raw.rstrip("\n")
            if line.strip() == "" or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 4 or not fields[0] or not fields[1] or fields[1] == fields[2]:
                problems.append(f"tests/mutants.tsv:{number}: needs four TAB-separated fields "
                                f"(file, old text, a different new text, what it breaks)")
                continue
            mutants.append(Mutant(number, *fields))
    return mutants, problems


def tracked_files():
    out = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                         cwd=ROOT, check=True, stdout=subprocess.PIPE).stdout
    return sorted({p for p in out.decode().split("\0") if p and os.path.isfile(os.path.join(ROOT, p))})


def write_if_changed(target, data):
    """Writes only when the content differs, so the build sees untouched files as up to date."""
    try:
        with open(target, "rb") as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "wb") as f:
        f.write(data)


def mirror_tree():
    files = tracked_files()
    keep = set(files)
    for name in files:
        source = os.path.join(ROOT, name)
        with open(source, "rb") as f:
            write_if_changed(os.path.join(MIRROR, name), f.read())
        shutil.copymode(source, os.path.join(MIRROR, name))
    for folder, _, names in os.walk(MIRROR):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.relpath(path, MIRROR) not in keep:
                os.remove(path)


def run(command, log, timeout=None, cwd=None):
    """Runs command with its output appended to log; returns (exit code or 'timeout', seconds)."""
    start = time.monotonic()
    with open(log, "a") as out:
        out.write("\n$ " + " ".join(command) + "\n")
        out.flush()
        process = subprocess.Popen(command, cwd=cwd, stdout=out, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        try:
            code = process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, 9)
            process.wait()
            code = "timeout"
    return code, time.monotonic() - start


def configure(log, jobs):
    if os.path.exists(os.path.join(BUILD, "CMakeCache.txt")):
        return True
    code, _ = run(["cmake", "-S", MIRROR, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Debug", "-DTARVO_WERROR=ON"], log)
    return code == 0


def configure_windows(log):
    """The Windows build of the mirror, and a Wine prefix for its tests."""
    if not os.path.exists(os.path.join(BUILD_WINDOWS, "CMakeCache.txt")):
        deps = subprocess.run([os.path.join(MIRROR, "windows-tools", "build-deps.sh")],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        lines = deps.stdout.strip().splitlines()
        if deps.returncode != 0 or not lines:
            return False
        code, _ = run(["cmake", "-S", os.path.join(MIRROR, "tests", "windows"), "-B", BUILD_WINDOWS,
                       "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(MIRROR, "cmake", "mingw-i686.cmake"),
                       "-DTARVO_WINDOWS_DEPS=" + lines[-1], "-DTARVO_WERROR=ON", "-DCMAKE_BUILD_TYPE=Debug",
                       "-DTARVO_STORAGE_PROGRAM=" + os.path.join(BUILD, "standins", "storage", "tarvo-storage"),
                       "-DTARVO_PROXY_PROGRAM=" + os.path.join(BUILD, "standins", "proxy", "tarvo-proxy")],
                      log)
        if code != 0:
            return False
    code, _ = run(["cmake", "--build", BUILD, "-j", "2", "--target", "tarvo-storage", "tarvo-proxy"], log)
    if code != 0:
        return False
    code, _ = run(["ctest", "-R", "^wine_(proxy_)?prefix$"], log, cwd=BUILD_WINDOWS)
    return code == 0


def build_and_test(args, log, wine=False):
    """'pass', 'build' (the build failed), 'test' (a test failed) or 'timeout'; and the seconds."""
    build = BUILD_WINDOWS if wine else BUILD
    code, build_seconds = run(["cmake", "--build", build, "-j", str(args.jobs)], log)
    if code != 0:
        return "build", build_seconds, 0.0
    command = ["ctest", "--stop-on-failure", "--timeout", str(args.timeout), "-j", str(args.jobs)]
    if wine:
        # The prefixes made once for the run stay; the Wine tests share one desktop, so one at a time.
        command = ["ctest", "--stop-on-failure", "--timeout", str(args.timeout), "-FS", "wine", "-FC", "wine",
                   "-E", "^wine_(proxy_)?(prefix|stop)$"]
    if args.tests:
        command += ["-R", args.tests]
    # ctest enforces the per-test limit; the outer limit only catches ctest itself hanging.
    code, test_seconds = run(command, log, timeout=args.timeout * 4 + 60, cwd=build)
    if code == "timeout":
        return "timeout", build_seconds, test_seconds
    if code != 0:
        with open(log) as f:
            tail = f.read()[-4000:]
        return ("timeout" if "***Timeout" in tail else "test"), build_seconds, test_seconds
    return "pass", build_seconds, test_seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("patterns", nargs="*", help="regular expressions; keep the lines that match any")
    parser.add_argument("--list", action="store_true", help="only show the selected lines")
    parser.add_argument("--no-baseline", action="store_true",
                        help="skip the check that the unchanged tree passes")
    parser.add_argument("--timeout", type=int, default=300, help="seconds one test may take (default 300)")
    parser.add_argument("--tests", default="", help="ctest -R regular expression (default: every test)")
    parser.add_argument("--jobs", type=int, default=int(os.environ.get("JOBS", os.cpu_count() or 2)))
    args = parser.parse_args()

    mutants, problems = read_list(LIST)
    if args.patterns:
        patterns = [re.compile(p) for p in args.patterns]
        mutants = [m for m in mutants
                   if any(p.search(m.path) or p.search(m.old) or p.search(m.breaks) for p in patterns)]
    for problem in problems:
        print(problem)
    if args.list:
        for m in mutants:
            print(m.label())
        return 1 if problems else 0
    if not mutants:
        print("no mutant selected")
        return 1 if problems else 0

    os.makedirs(WORK, exist_ok=True)
    log = os.path.join(WORK, "log.txt")
    open(log, "w").close()
    mirror_tree()

    # Every selected line must apply before anything is built.
    broken = []
    for m in mutants:
        path = os.path.join(MIRROR, m.path)
        if not os.path.isfile(path):
            broken.append(f"{m.label()}: no such file")
            continue
        with open(path, encoding="utf-8") as f:
            count = f.read().count(m.old)
        if count != 1:
            broken.append(f"{m.label()}: the old text occurs {count} times, not once")
    if broken:
        for problem in broken:
            print(problem)
        print("fix the list first")
        return 1

    if not configure(log, args.jobs):
        print(f"configure failed; see {log}")
        return 1
    wine = any(m.wine for m in mutants)
    if wine and not configure_windows(log):
        print(f"the Windows build or its Wine prefix could not be made; see {log}")
        return 1
    if not args.no_baseline:
        for suite in sorted({m.wine for m in mutants}):
            outcome, b, t = build_and_test(args, log, suite)
            name = "Windows build under Wine" if suite else "native"
            print(f"baseline (no mutant, {name}): {outcome} (build {b:.0f} s, tests {t:.0f} s)", flush=True)
            if outcome != "pass":
                print(f"the unchanged tree does not pass; see {log}")
                return 1

    survivors = []
    started = time.monotonic()
    for index, m in enumerate(mutants, start=1):
        path = os.path.join(MIRROR, m.path)
        with open(path, encoding="utf-8") as f:
            original = f.read()
        with open(path, "w", encoding="utf-8") as f:
            f.write(original.replace(m.old, m.new, 1))
        try:
            outcome, b, t = build_and_test(args, log, m.wine)
        finally:
            with open(path, "w", encoding="utf-8") as f:
                f.write(original)
        verdict = {"pass": "SURVIVED", "build": "killed (build failed)", "test": "killed",
                   "timeout": "killed (timeout)"}[outcome]
        print(f"[{index}/{len(mutants)}] {verdict:22} {m.label()}  (build {b:.0f} s, tests {t:.0f} s)",
              flush=True)
        if outcome == "pass":
            survivors.append(m)

    minutes = (time.monotonic() - started) / 60
    print(f"\n{len(mutants) - len(survivors)} of {len(mutants)} mutants killed in {minutes:.1f} min "
          f"(log: {os.path.relpath(log, ROOT)})")
    if survivors:
        print("survivors:")
        for m in survivors:
            print(f"  {m.label()}\n    {m.old!r} -> {m.new!r}")
    if wine:
        run(["ctest", "-R", "^wine_stop$"], log, cwd=BUILD_WINDOWS)
    # The mirror is left as the tree is, so the next run rebuilds only what changed.
    return 1 if survivors or problems else 0


if __name__ == "__main__":
    sys.exit(main())
