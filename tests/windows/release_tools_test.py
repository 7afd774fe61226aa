#!/usr/bin/env python3
"""Tests of the release's tools on fixtures: the artefact check's search for build folders, the
notices and components taken from a link map, the bill of materials against the CycloneDX schema
(TARVO_CYCLONEDX_SCHEMAS names the folder of the schemas), and what the Wine tests that need a
namespace say on a machine that refuses one.

  release_tools_test.py [unittest arguments]
"""
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "..", "windows-tools")]

import check_artefact  # noqa: E402
import sbom_schema  # noqa: E402
import third_party  # noqa: E402
import wine_e2e_test  # noqa: E402

# Archives of the cross compiler's runtime and of the MinGW-w64 runtime as a link map names them.
GCC_DIR = "/usr/lib/gcc/i686-w64-mingw32/12-posix"
LIBGCC = f"{GCC_DIR}/libgcc.a"
LIBMINGWEX = f"{GCC_DIR}/../../../../i686-w64-mingw32/lib/../lib/libmingwex.a"
CRT2 = f"{GCC_DIR}/../../../../i686-w64-mingw32/lib/../lib/crt2.o"
# An installed static archive whose source package (googletest) is in no release.
FOREIGN_ARCHIVE = "/usr/lib/x86_64-linux-gnu/libgtest.a"


class BuildFolders(unittest.TestCase):
    def flagged(self, build_paths, texts):
        return check_artefact.build_folder_texts(texts, build_paths)

    def test_checkout_at_src(self):
        paths = ["/src", "/src/build-windows", "/var/cache/tarvo-windows-deps/8e52b80b5e4f990b"]
        # A system library's own relative source path holds "/src" without naming the folder.
        clean = ["./mingw-w64-libraries/winpthreads/src/rwlock.c", "src/launcher/win_main.cpp",
                 "/srcs/x.c", "curl/src/tool", "https://up.tarvo.com/src/"]
        named = ["/src", "/src/launcher/win_main.cpp", "/src/build-windows/tarvo/x.obj",
                 "assertion failed at /src/base/text_buffer.cpp:12", "(/src)",
                 "/var/cache/tarvo-windows-deps/8e52b80b5e4f990b/include/curl/curl.h"]
        self.assertEqual(self.flagged(paths, clean), [])
        self.assertEqual(self.flagged(paths, named), named)

    def test_checkout_in_a_path_with_a_blank(self):
        paths = ["/tmp/tarvo checkout", "/tmp/tarvo checkout/build-windows"]
        named = ["/tmp/tarvo checkout/launcher/win_main.cpp", "in /tmp/tarvo checkout"]
        # Two levels before the blank: only the build folder search can find these.
        self.assertIsNone(check_artefact.ABSOLUTE_PATH.search(named[0]))
        self.assertEqual(self.flagged(paths, named), named)
        self.assertEqual(self.flagged(paths, ["/tmp/tarvo checkouts/x.c", "/tmp/tarvo", "tarvo checkout/x"]), [])

    def test_other_absolute_paths_still_count(self):
        self.assertEqual(self.flagged(["/src"], ["/home/dev/work/x.c"]), ["/home/dev/work/x.c"])


class LinkMap(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tarvo map test ")
        self.program = os.path.join(self.work, "build dir")
        self.deps = os.path.join(self.work, "deps")
        os.makedirs(os.path.join(self.program, "base"))
        os.makedirs(os.path.join(self.deps, "lib"))
        os.makedirs(os.path.join(self.deps, "share", "tarvo-deps"))
        for name in ("curl", "cjson"):
            os.makedirs(os.path.join(self.deps, "share", "doc", name))
            with open(os.path.join(self.deps, "share", "doc", name, "copyright"), "w") as f:
                f.write(f"Copyright text of {name}\n")
        with open(os.path.join(self.deps, "share", "tarvo-deps", "sources"), "w") as f:
            f.write("libcurl.a curl 7.88.1-10+deb12u15\nlibcjson.a cjson 1.7.15-1+deb12u4\n")

    def tearDown(self):
        shutil.rmtree(self.work, True)

    def map_text(self, archives, objects=()):
        lines = ["Archive member included to satisfy reference by file (symbol)", ""]
        for archive, member in archives:
            lines.append(f"{archive}({member})")
            lines.append(f"                              {self.program}/launcher/x.obj (_main)")
        lines += ["", "Discarded input sections", "", " .text  0x0 0x0 x.o", "", "Memory Configuration", "",
                  "Linker script and memory map", ""]
        lines += [f"LOAD {o}" for o in objects]
        lines += [f"LOAD {a}" for a, _ in archives] + [f"LOAD {GCC_DIR}/libunused.a", ""]
        return "\n".join(lines)

    def components(self, archives, objects=()):
        found = third_party.parse_map(self.map_text(archives, objects))
        return third_party.components_of(*found, self.program, self.deps)

    def test_each_file_of_the_link_goes_to_its_source_package(self):
        own = os.path.join(self.program, "base", "libtarvo_base.a")
        archives = [(own, "text_buffer.cpp.obj"), (os.path.join(self.deps, "lib", "libcurl.a"), "easy.c.obj"),
                    (os.path.join(self.deps, "lib", "libcjson.a"), "cJSON.c.obj"), (LIBGCC, "_udivdi3.o"),
                    (LIBMINGWEX, "mingw_vfprintf.o"), (LIBMINGWEX, "strtok_r.o")]
        components = self.components(archives, [CRT2, os.path.join(self.program, "launcher", "res.obj")])
        self.assertEqual(sorted(components), ["cjson", "curl", "gcc-mingw-w64", "mingw-w64"])
        self.assertEqual(components["curl"]["version"], "7.88.1-10+deb12u15")
        self.assertEqual(components["mingw-w64"]["files"], {"libmingwex.a", "crt2.o"})
        self.assertEqual(components["gcc-mingw-w64"]["licence"], "GPL-3.0-or-later WITH GCC-exception-3.1")
        text = third_party.notices_text(components)
        self.assertIn("Copyright text of curl\n", text)
        self.assertIn("Linked from: crt2.o libmingwex.a\n", text)
        with open("/usr/share/doc/mingw-w64-i686-dev/copyright", encoding="utf-8") as f:
            self.assertIn(f.read().rstrip("\n"), text)
        # Nothing of the program's own, and no archive the link loaded but took nothing from.
        self.assertNotIn("libtarvo_base.a", text)
        self.assertNotIn("libunused.a", text)
        self.assertNotIn(self.work, text)

    def test_a_file_of_unknown_origin_stops_the_notices(self):
        stray = os.path.join(self.work, "elsewhere", "libstray.a")
        unrecorded = os.path.join(self.deps, "lib", "libz.a")
        cases = [(stray, "neither the project's"), (unrecorded, "not in"),
                 (FOREIGN_ARCHIVE, "googletest, whose licence is not listed")]
        for archive, message in cases:
            with self.subTest(archive=archive):
                with self.assertRaisesRegex(third_party.LinkError, message) as raised:
                    self.components([(archive, "a.o"), (LIBGCC, "_udivdi3.o")])
                self.assertIn(archive, str(raised.exception))

    def test_a_map_without_members_is_refused(self):
        with self.assertRaises(third_party.LinkError):
            third_party.parse_map("Memory Configuration\n\nLinker script and memory map\n\nLOAD /x/libfoo.a\n")


class Sbom(unittest.TestCase):
    COMPONENTS = [
        {"name": "cjson", "version": "1.7.15-1+deb12u4", "licence": "MIT", "packages": [], "files": ["libcjson.a"]},
        {"name": "mingw-w64", "version": "10.0.0-3", "licence": third_party.LICENCES["mingw-w64"],
         "packages": ["mingw-w64-i686-dev 10.0.0-3"], "files": ["crt2.o", "libmingwex.a"]},
    ]

    def setUp(self):
        self.schemas = os.environ.get("TARVO_CYCLONEDX_SCHEMAS")
        if not self.schemas:
            self.fail("TARVO_CYCLONEDX_SCHEMAS names no folder of CycloneDX schemas (./run fetches them)")

    def document(self, commit="0123456789abcdef0123456789abcdef01234567"):
        return third_party.sbom_document(self.COMPONENTS, "ab" * 32, "0.1.0", commit, "tarvo-upload",
                                         "https://www.tarvo.com/", "Tarvo", 1700000000)

    def test_documents_are_valid_cyclonedx(self):
        for commit in ("0123456789abcdef0123456789abcdef01234567",
                       "0123456789abcdef0123456789abcdef01234567 (with changes not committed)", "unknown"):
            with self.subTest(commit=commit):
                self.assertEqual(sbom_schema.problems(self.document(commit), self.schemas), [])
        document = self.document()
        self.assertEqual(document["metadata"]["timestamp"], "2023-11-14T22:13:20Z")
        self.assertEqual(document["components"][1]["licenses"], [{"expression": third_party.LICENCES["mingw-w64"]}])
        self.assertEqual(document["components"][0]["purl"], "pkg:deb/debian/cjson@1.7.15-1%2Bdeb12u4?arch=source")

    def test_the_schema_refuses_what_breaks_it(self):
        cases = {
            "licence": lambda d: d["components"][0].update(licenses=[{"license": {"id": "No-Such-Licence"}}]),
            "hash": lambda d: d["metadata"]["component"]["hashes"][0].update(content="not-hex"),
            "format": lambda d: d.update(bomFormat="SPDX"),
            "no name": lambda d: d["components"][1].pop("name"),
        }
        for name, damage in cases.items():
            with self.subTest(name):
                document = self.document()
                damage(document)
                self.assertNotEqual(sbom_schema.problems(document, self.schemas), [])


class NamespaceRefused(unittest.TestCase):
    def test_the_reason_is_named(self):
        # An unshare that answers as on a machine without the right to make namespaces.
        folder = tempfile.mkdtemp(prefix="tarvo-unshare-")
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, "unshare"), "w") as f:
            f.write("#!/bin/sh\necho 'unshare: unshare failed: Operation not permitted' >&2\nexit 1\n")
        os.chmod(os.path.join(folder, "unshare"), 0o755)
        path = os.environ["PATH"]
        os.environ["PATH"] = folder + os.pathsep + path
        self.addCleanup(os.environ.__setitem__, "PATH", path)
        wine_e2e_test.NAMESPACE_REFUSAL.clear()
        self.addCleanup(wine_e2e_test.NAMESPACE_REFUSAL.clear)
        with self.assertRaisesRegex(AssertionError, r"network and mount namespace .* this machine refuses one: "
                                    r"unshare: unshare failed: Operation not permitted\. Run the tests as root"):
            wine_e2e_test.run_isolated("tarvo-upload.exe", "line", "/nonexistent/hosts")


if __name__ == "__main__":
    unittest.main()
