#!/usr/bin/env python3
"""The release folder as ./run release makes it, from the release build of the program.

It is made twice from the same build (windows-tools/release.sh package): once signed with a
code-signing certificate made for the run (a throwaway CA, extendedKeyUsage=codeSigning, in a
PKCS#12 file with a password file) into WORK/signed, and once without a key into WORK/unsigned.
The Wine tests then run WORK/signed/tarvo-upload.exe as the shipped program.

- the signed program verifies against the throwaway CA, and its signature, taken off and put onto
  the build's unsigned program, gives the signed file back byte for byte;
- BUILD.txt names the certificate's subject, or says "unsigned";
- SHA256SUMS covers every other file of the folder;
- neither the password nor the key appears in the release's output, in dist, on the command
  lines of openssl and osslsigncode (recorded by stand-ins first on PATH that run the real ones)
  or on any other command line seen while the release runs;
- the bill of materials is valid CycloneDX 1.5 and names the shipped program's SHA-256 and the
  Windows libraries' Debian source versions;
- the notices name every archive the link took code from, each with its Debian copyright file.

  release_dist_test.py --release-build build-release --work DIR --schemas DIR --deps PREFIX
"""
import argparse
import hashlib
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import sbom_schema  # noqa: E402

RELEASE_SH = os.path.join(HERE, "..", "..", "windows-tools", "release.sh")
ARGS = None
SUBJECT = "O=Tarvo test,CN=Tarvo test code signing"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_key(folder, password):
    """A CA and a code-signing certificate under it, in sign.pfx with the password in password.txt."""
    os.makedirs(folder)
    with open(os.path.join(folder, "password.txt"), "w") as f:
        f.write(password + "\n")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Tarvo test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "sign.key", "-out", "sign.csr",
            "-subj", "/CN=Tarvo test code signing/O=Tarvo test", cwd=folder)
    with open(os.path.join(folder, "sign.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
    openssl("x509", "-req", "-in", "sign.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "sign.pem", "-days", "2", "-extfile", "sign.ext", cwd=folder)
    openssl("pkcs12", "-export", "-inkey", "sign.key", "-in", "sign.pem", "-certfile", "ca.pem", "-out", "sign.pfx",
            "-passout", "file:password.txt", cwd=folder)


class CommandLines:
    """Collects every process's command line while it runs, to look for secrets in them."""

    def __init__(self):
        self.seen = set()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)

    def watch(self):
        while not self.stop.is_set():
            for pid in os.listdir("/proc"):
                if pid.isdigit():
                    try:
                        with open(f"/proc/{pid}/cmdline", "rb") as f:
                            self.seen.add(f.read().replace(b"\0", b" "))
                    except OSError:
                        pass
            self.stop.wait(0.02)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def recording_tools(folder):
    """A folder to put first on PATH whose openssl and osslsigncode record their command lines in
    folder/commands (NUL between arguments, a line feed after each command), then run the real ones."""
    os.makedirs(folder)
    for tool in ("openssl", "osslsigncode"):
        real = shutil.which(tool)
        path = os.path.join(folder, tool)
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\0' {tool} \"$@\" >>'{folder}/commands'\n"
                    f"printf '\\n' >>'{folder}/commands'\nexec '{real}' \"$@\"\n")
        os.chmod(path, 0o755)
    return folder


def package(out, sign_env, tools=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVO_SIGN_")}
    env.update(sign_env)
    if tools:
        env["PATH"] = tools + os.pathsep + env["PATH"]
    return subprocess.run(["bash", RELEASE_SH, "package", ARGS.release_build, out], env=env, capture_output=True)


class ReleaseFolder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(ARGS.work, True)
        cls.key = os.path.join(ARGS.work, "key")
        cls.password = "pw-" + secrets.token_urlsafe(18)
        make_key(cls.key, cls.password)
        with open(os.path.join(cls.key, "sign.key"), encoding="ascii") as f:
            # A line from the middle of the private key's PEM text.
            cls.key_line = f.read().splitlines()[5]
        cls.signed = os.path.join(ARGS.work, "signed")
        cls.unsigned = os.path.join(ARGS.work, "unsigned")
        cls.sign_env = {"TARVO_SIGN_PFX": os.path.join(cls.key, "sign.pfx"),
                        "TARVO_SIGN_PASSWORD_FILE": os.path.join(cls.key, "password.txt")}
        cls.tools = recording_tools(os.path.join(ARGS.work, "tools"))
        with CommandLines() as cls.command_lines:
            cls.signed_run = package(cls.signed, cls.sign_env, cls.tools)
        cls.unsigned_run = package(cls.unsigned, {})
        for run in (cls.signed_run, cls.unsigned_run):
            if run.returncode != 0:
                raise RuntimeError(f"release.sh package failed: {run.stderr.decode(errors='replace')}")
        cls.build_program = os.path.join(ARGS.release_build, "launcher", "tarvo-upload.exe")

    def read(self, *path):
        with open(os.path.join(*path), "rb") as f:
            return f.read()

    def osslsigncode(self, *args):
        return subprocess.run(["osslsigncode", *args], capture_output=True, text=True)

    def test_the_signed_program_verifies(self):
        result = self.osslsigncode("verify", "-CAfile", os.path.join(self.key, "ca.pem"),
                                   "-in", os.path.join(self.signed, "tarvo-upload.exe"))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Signature verification: ok", result.stdout)
        self.assertIn("CN=Tarvo test code signing", result.stdout)
        # The digest is SHA-256, and the product's name and web page are the build's.
        self.assertRegex(result.stdout, r"Message digest algorithm\s*: SHA256")
        info = self.read(ARGS.release_build, "launcher", "tarvo-upload-build.txt").decode()
        url = re.search(r"^TARVO_PRODUCT_URL=(.*)$", info, re.M).group(1)
        name = re.search(r"^TARVO_PRODUCT_NAME=(.*)$", info, re.M).group(1)
        self.assertIn(f"URL description: {url}\n", result.stdout)
        self.assertIn(f"Text description: {name}\n", result.stdout)
        # No timestamp server was named.
        self.assertIn("Timestamp is not available", result.stdout)
        unsigned = self.osslsigncode("verify", "-CAfile", os.path.join(self.key, "ca.pem"),
                                     "-in", os.path.join(self.unsigned, "tarvo-upload.exe"))
        self.assertNotEqual(unsigned.returncode, 0)

    def test_the_signature_moved_onto_the_unsigned_build_gives_the_signed_program(self):
        signature = os.path.join(ARGS.work, "signature.der")
        moved = os.path.join(ARGS.work, "moved.exe")
        for path in (signature, moved):
            if os.path.exists(path):
                os.remove(path)
        result = self.osslsigncode("extract-signature", "-in", os.path.join(self.signed, "tarvo-upload.exe"),
                                   "-out", signature)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        result = self.osslsigncode("attach-signature", "-sigin", signature, "-CAfile", os.path.join(self.key, "ca.pem"),
                                   "-in", self.build_program, "-out", moved)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.read(moved), self.read(self.signed, "tarvo-upload.exe"))
        self.assertEqual(self.read(self.unsigned, "tarvo-upload.exe"), self.read(self.build_program))

    def test_build_txt_says_who_signed(self):
        lines = self.read(self.signed, "BUILD.txt").decode().splitlines()
        self.assertIn(f"signature signed by {SUBJECT}", lines)
        self.assertIn("signature unsigned", self.read(self.unsigned, "BUILD.txt").decode().splitlines())

    def test_the_checksums_cover_the_folder(self):
        for folder in (self.signed, self.unsigned):
            with self.subTest(folder=folder):
                listed = sorted(line.split("  ", 1)[1] for line in self.read(folder, "SHA256SUMS").decode().splitlines())
                self.assertEqual(listed, sorted(set(os.listdir(folder)) - {"SHA256SUMS"}))
                self.assertEqual(listed, sorted(["tarvo-upload.exe", "tarvo-upload.debug", "BUILD.txt",
                                                 "THIRD-PARTY-NOTICES.txt", "tarvo-upload.cdx.json"]))
                check = subprocess.run(["sha256sum", "-c", "--strict", "SHA256SUMS"], cwd=folder, capture_output=True)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_no_secret_is_shown(self):
        secrets_ = [self.password.encode(), self.key_line.encode()]
        places = {"output": self.signed_run.stdout + self.signed_run.stderr}
        for name in os.listdir(self.signed):
            places[name] = self.read(self.signed, name)
        # The command lines of openssl and osslsigncode as release.sh ran them, and those of every
        # process seen while it ran.
        commands = self.read(self.tools, "commands").splitlines()
        self.assertTrue([c for c in commands if c.startswith(b"osslsigncode\0sign\0")], commands)
        for secret in secrets_:
            for place, data in places.items():
                self.assertFalse(secret in data, f"a secret in {place}")
            self.assertEqual([c for c in commands if secret in c], [], "a secret on a command line")
            self.assertEqual([c for c in self.command_lines.seen if secret in c], [], "a secret on a command line")

    def test_a_wrong_password_stops_the_release(self):
        wrong = os.path.join(ARGS.work, "wrong-password.txt")
        with open(wrong, "w") as f:
            f.write("not-" + self.password + "\n")
        out = os.path.join(ARGS.work, "wrong")
        result = package(out, dict(self.sign_env, TARVO_SIGN_PASSWORD_FILE=wrong))
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(b"no certificate could be read from TARVO_SIGN_PFX", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(out, "SHA256SUMS")))
        result = package(out, {"TARVO_SIGN_PFX": self.sign_env["TARVO_SIGN_PFX"]})
        self.assertIn(b"TARVO_SIGN_PASSWORD_FILE is not", result.stderr)

    def test_the_sbom_names_the_program_and_its_libraries(self):
        deps_sources = {}
        with open(os.path.join(ARGS.deps, "share", "tarvo-deps", "sources"), encoding="utf-8") as f:
            for line in f:
                _archive, source, version = line.split()
                deps_sources[source] = version
        for folder in (self.signed, self.unsigned):
            with self.subTest(folder=folder):
                document = json.loads(self.read(folder, "tarvo-upload.cdx.json"))
                self.assertEqual(sbom_schema.problems(document, ARGS.schemas), [])
                program = document["metadata"]["component"]
                self.assertEqual(program["hashes"], [{"alg": "SHA-256", "content": hashlib.sha256(
                    self.read(folder, "tarvo-upload.exe")).hexdigest()}])
                build = self.read(folder, "BUILD.txt").decode()
                self.assertIn(f"version {program['version']}\n", build)
                self.assertIn(f"commit {program['properties'][0]['value']}\n", build)
                libraries = {c["name"]: c for c in document["components"]}
                self.assertEqual(libraries["curl"]["version"], deps_sources["curl"])
                self.assertEqual(libraries["cjson"]["version"], deps_sources["cjson"])
                self.assertIn("mingw-w64", libraries)
                self.assertNotIn("googletest", libraries)
                for library in libraries.values():
                    self.assertEqual(library["supplier"]["name"], "Debian")
                    self.assertTrue(library["licenses"])

    def test_the_notices_name_every_archive_of_the_link(self):
        launcher = os.path.join(ARGS.release_build, "launcher")
        notices = self.read(launcher, "THIRD-PARTY-NOTICES.txt").decode()
        self.assertEqual(self.read(self.signed, "THIRD-PARTY-NOTICES.txt").decode(), notices)
        # Sections: a rule, the source package, its licence, its files, a rule, the copyright file.
        # (A copyright file may hold such rules too: a section starts at a rule before a package line.)
        sections = re.split(r"^-{78}\n(?=\S+ \S+ \(Debian source package\)\n)", notices, flags=re.M)[1:]
        by_file = {}
        for section in sections:
            header, body = section.split("-" * 78 + "\n", 1)
            source = header.split()[0]
            files = re.search(r"^Linked from: (.*)$", header, re.M).group(1).split()
            for name in files:
                by_file[name] = (source, body)
        archives = set()
        with open(os.path.join(launcher, "tarvo-upload.map"), encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("Discarded input sections"):
                    break
                m = re.match(r"^(/.*?\.a)\(", line)
                if m:
                    archives.add(os.path.normpath(m.group(1)))
        build = os.path.realpath(ARGS.release_build)
        checked = 0
        for archive in sorted(archives):
            if os.path.realpath(archive).startswith(build + "/"):
                continue  # the program's own
            name = os.path.basename(archive)
            self.assertTrue(name in by_file, f"no notice for {archive}")
            source, body = by_file[name]
            if archive.startswith(os.path.realpath(ARGS.deps) + "/"):
                copyright_file = os.path.join(ARGS.deps, "share", "doc", source, "copyright")
            else:
                owner = subprocess.run(["dpkg-query", "-S", archive], check=True, capture_output=True,
                                       text=True).stdout.split(":")[0]
                copyright_file = f"/usr/share/doc/{owner}/copyright"
            with open(copyright_file, encoding="utf-8") as f:
                self.assertEqual(body.strip("\n"), f.read().strip("\n"), f"the notice for {archive}")
            checked += 1
        # libcurl, cJSON, libgcc, the MinGW-w64 runtime and import libraries at least.
        self.assertGreater(checked, 6)
        for name in ("libcurl.a", "libcjson.a", "libgcc.a", "libmingwex.a", "libkernel32.a"):
            self.assertIn(name, by_file)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--release-build", "--work", "--schemas", "--deps"):
        parser.add_argument(name, required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.work = os.path.abspath(ARGS.work)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
