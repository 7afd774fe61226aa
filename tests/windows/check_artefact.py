#!/usr/bin/env python3
"""Checks what the Windows build of the uploader is, from the executable's bytes:

- a PE image for the i386 machine with the Windows GUI subsystem (no console), loadable at any
  address (DYNAMIC_BASE, with its relocation section) and with data that is not executable
  (NX_COMPAT);
- it imports system DLLs only (no DLL of the compiler's runtime or of a library), as the
  cross objdump lists them, and exports nothing (the static libraries' symbols stay hidden);
- its TLS is the system's: it imports crypt32 (certificate stores and chains) and names
  secur32.dll (Schannel's interface, loaded at run time), so https needs no DLL of its own;
- its resources are exactly the two icon groups, nine images each (16 20 24 32 40 48 64 96 256,
  every image present), the manifest asking for "asInvoker" with "uiAccess" off and declaring
  the program "longPathAware" (where the system allows long paths, it lifts MAX_PATH), and the version
  record, whose numbers and texts carry --version (the project version in CMake) and whose
  company and copyright lines are --company and --copyright and whose product name is --product
  (the build setting TARVO_PRODUCT_NAME; when given);
- with --timestamp (or a --build-info that names SOURCE_DATE_EPOCH), that PE header timestamp;

A program given with --shipped is also checked as the file that ships: no text in it names a
folder of the build (--build-path, any number, found as a whole path, so that a checkout at /src
is not found inside "./winpthreads/src/x.c") or any other absolute Linux path of three or more
levels; no symbols and no debug information in it, and a debug link naming the debug file beside
it with that file's CRC-32.

  check_artefact.py --objdump i686-w64-mingw32-objdump (--version 1.2.3 --company C --copyright C |
                    --build-info BUILD/launcher/tarvo-upload-build.txt)
                    [--build-path DIR]... [--shipped PROGRAM.exe]... [PROGRAM.exe]...
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
import zlib

MACHINE_I386 = 0x014C
SUBSYSTEM_WINDOWS_GUI = 2
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
DLLCHARACTERISTICS_DYNAMIC_BASE, DLLCHARACTERISTICS_NX_COMPAT = 0x0040, 0x0100
VS_FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD
# Unix paths of three levels or more (/usr/lib/x, /home/u/src), starting a text or after a blank,
# quote, bracket or "=": a folder of some build machine.
ABSOLUTE_PATH = re.compile(r"(?:^|[\s\"'(=])(/[\w.+-]+){3,}")
ICON_SIZES = [16, 20, 24, 32, 40, 48, 64, 96, 256]
# DLLs that every Windows installation carries in its system folder.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "crypt32.dll", "gdi32.dll", "iphlpapi.dll", "kernel32.dll",
    "msvcrt.dll", "normaliz.dll", "ntdll.dll", "ole32.dll", "secur32.dll", "shell32.dll",
    "user32.dll", "userenv.dll", "winhttp.dll", "wldap32.dll", "ws2_32.dll", "wsock32.dll",
}
# https comes from the system: the certificate functions that libcurl checks the chain and the
# name with are imported, and Schannel's security support interface (secur32.dll) is loaded by
# name from the system folder when the first TLS connection is made.
TLS_DLLS = {"crypt32.dll"}
TLS_LOADED_BY_NAME = "secur32.dll"


class Pe:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, sections, self.timestamp, self.symbol_table, self.symbol_count, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        self.magic = struct.unpack_from("<H", data, optional)[0]
        if self.magic != 0x10B:
            raise ValueError(f"optional header magic {self.magic:#x}, not PE32")
        self.subsystem, self.dll_characteristics = struct.unpack_from("<HH", data, optional + 68)
        directories = optional + 96
        self.export_rva, self.export_size = struct.unpack_from("<II", data, directories)
        self.resource_rva, self.resource_size = struct.unpack_from("<II", data, directories + 2 * 8)
        self.reloc_rva, self.reloc_size = struct.unpack_from("<II", data, directories + 5 * 8)
        self.sections = []
        self.section_names = []
        table = optional + optional_size
        strings = self.symbol_table + 18 * self.symbol_count  # long section names live here
        for i in range(sections):
            name, vsize, rva, rawsize, rawptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
            name = name.rstrip(b"\0").decode("latin-1")
            if name.startswith("/") and self.symbol_table:
                start = strings + int(name[1:])
                name = data[start:data.index(b"\0", start)].decode("latin-1")
            self.section_names.append(name)
            self.sections.append((rva, max(vsize, rawsize), rawptr, rawsize))

    def section(self, name):
        for found, (_rva, _size, raw, rawsize) in zip(self.section_names, self.sections):
            if found == name:
                return self.data[raw:raw + rawsize]
        return None

    def offset(self, rva):
        for start, size, raw, _rawsize in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError(f"RVA {rva:#x} is in no section")

    def resources(self):
        """{type: {id: bytes}} for a resource tree of numeric types and ids."""
        if self.resource_rva == 0:
            return {}
        base = self.offset(self.resource_rva)

        def entries(directory):
            named, numbered = struct.unpack_from("<HH", self.data, base + directory + 12)
            for i in range(named + numbered):
                ident, target = struct.unpack_from("<II", self.data, base + directory + 16 + 8 * i)
                yield ident, target

        tree = {}
        for rtype, t in entries(0):
            if rtype & 0x80000000 or not t & 0x80000000:
                raise ValueError("resource type by name")
            for rid, n in entries(t & 0x7FFFFFFF):
                if rid & 0x80000000:
                    raise ValueError(f"resource of type {rtype} named, not numbered")
                for _lang, leaf in entries(n & 0x7FFFFFFF):
                    rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    start = self.offset(rva)
                    tree.setdefault(rtype, {})[rid] = self.data[start:start + size]
        return tree


def version_block(data, offset=0):
    """One node of a version record: (key, value bytes, children, its length)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    end = data.index(b"\0\0", offset + 6)
    while (end - offset) % 2:  # the NUL of UTF-16 text starts on an even byte
        end = data.index(b"\0\0", end + 1)
    key = data[offset + 6:end].decode("utf-16-le")
    position = (end + 2 + 3) & ~3
    value_bytes = value_length * 2 if kind == 1 else value_length
    value = data[position:position + value_bytes]
    children = []
    child = (position + value_bytes + 3) & ~3
    while child < offset + length:
        node = version_block(data, child)
        children.append(node)
        child = (child + node[3] + 3) & ~3
    return key, value, children, length


def read_version(record):
    """(the four numbers of the file version, of the product version, {name: text})."""
    key, fixed, children, _ = version_block(record)
    if key != "VS_VERSION_INFO":
        raise ValueError(f"version record key {key!r}")
    signature, _struct_version, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    if signature != VS_FIXEDFILEINFO_SIGNATURE:
        raise ValueError("version record without its fixed part")
    split = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    texts = {}
    for child_key, _value, tables, _ in children:
        if child_key == "StringFileInfo":
            for _lang, _v, entries, _ in tables:
                for name, text, _c, _ in entries:
                    texts[name] = text.decode("utf-16-le").rstrip("\0")
    return split(file_ms, file_ls), split(product_ms, product_ls), texts


def folder_pattern(folder):
    """A folder as a whole path: itself or its start, not part of a longer name or path."""
    folder = folder.rstrip("/") or "/"
    return re.compile(r"(?<![\w.+~/-])" + re.escape(folder) + r"(?![\w.+~-])")


def build_folder_texts(texts, build_paths):
    """The texts that name a build folder (one of build_paths, as a path: "/src" finds "/src" and
    "/src/x.c", not "./lib/winpthreads/src/x.c" or "/srcs") or some other absolute path."""
    patterns = [folder_pattern(p) for p in build_paths if p]
    return [t for t in texts if any(p.search(t) for p in patterns) or ABSOLUTE_PATH.search(t)]


def texts_in(data):
    """The runs of four or more printable characters, single-byte and UTF-16."""
    found = [m.group().decode("ascii") for m in re.finditer(rb"[\x20-\x7e]{4,}", data)]
    found += [m.group().decode("utf-16-le") for m in re.finditer(rb"(?:[\x20-\x7e]\0){4,}", data)]
    return found


def check_version(pe_version_record, expected, company, copyright_line, product=None):
    problems = []
    file_version, product_version, texts = read_version(pe_version_record)
    numbers = tuple(int(n) for n in expected.split("."))
    numbers = (numbers + (0, 0, 0, 0))[:4]
    if file_version != numbers or product_version != numbers:
        problems.append(f"version record numbers {file_version} and {product_version}, expected {numbers}")
    wanted = {"FileVersion": expected, "ProductVersion": expected, "OriginalFilename": "tarvo-upload.exe",
              "CompanyName": company, "LegalCopyright": copyright_line}
    if product is not None:
        wanted["ProductName"] = product
    for name, text in wanted.items():
        if texts.get(name) != text:
            problems.append(f"version record {name} {texts.get(name)!r}, expected {text!r}")
    for name in ("FileDescription", "ProductName", "InternalName"):
        if not texts.get(name):
            problems.append(f"version record without {name}")
    return problems


def check_shipped(pe, path):
    problems = []
    if pe.symbol_count:  # the table's place may stay: long section names are kept after it
        problems.append(f"not stripped: {pe.symbol_count} symbols")
    debug_sections = [n for n in pe.section_names if n.startswith(".debug")]
    if debug_sections:
        problems.append(f"debug information in the program: {debug_sections}")
    link = pe.section(".gnu_debuglink")
    if link is None:
        return problems + ["no debug link"]
    name = link[:link.index(b"\0")].decode("latin-1")
    crc = struct.unpack_from("<I", link, (len(name) + 1 + 3) & ~3)[0]
    debug_path = os.path.join(os.path.dirname(path), name)
    try:
        with open(debug_path, "rb") as f:
            debug = f.read()
    except OSError:
        return problems + [f"the debug link names {name}, which is not beside the program"]
    if zlib.crc32(debug) != crc:
        problems.append(f"the debug link's CRC-32 {crc:#010x} is not that of {name}")
    if ".debug_info" not in Pe(debug).section_names:
        problems.append(f"{name} holds no debug information")
    return problems


def imported_dlls(objdump, path):
    text = subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout
    if "file format pei-i386" not in text:
        raise ValueError("objdump does not see a pei-i386 image")
    if not re.search(r"^Subsystem\s+00000002\s+\(Windows GUI\)", text, re.M):
        raise ValueError("objdump does not see the Windows GUI subsystem")
    return [m.group(1) for m in re.finditer(r"^\s*DLL Name: (\S+)", text, re.M)]


def check(objdump, path, args, shipped):
    problems = []
    with open(path, "rb") as f:
        pe = Pe(f.read())
    if pe.machine != MACHINE_I386:
        problems.append(f"machine {pe.machine:#x}, not i386")
    if pe.subsystem != SUBSYSTEM_WINDOWS_GUI:
        problems.append(f"subsystem {pe.subsystem}, not Windows GUI")
    if args.timestamp is not None and pe.timestamp != args.timestamp:
        problems.append(f"PE timestamp {pe.timestamp}, expected the build's SOURCE_DATE_EPOCH {args.timestamp}")
    if not pe.dll_characteristics & DLLCHARACTERISTICS_DYNAMIC_BASE:
        problems.append("no DYNAMIC_BASE: the image cannot move (ASLR)")
    if not pe.dll_characteristics & DLLCHARACTERISTICS_NX_COMPAT:
        problems.append("no NX_COMPAT: data pages may execute (DEP)")
    if pe.characteristics & IMAGE_FILE_RELOCS_STRIPPED or not pe.reloc_size or ".reloc" not in pe.section_names:
        problems.append("no relocation section")
    if shipped:
        # Only here: a program that keeps its debug information names the compiler's own folders.
        for text in build_folder_texts(sorted(set(texts_in(pe.data))), args.build_path):
            problems.append(f"a text names a build folder: {text!r}")
        problems += check_shipped(pe, path)

    dlls = imported_dlls(objdump, path)
    if not dlls:
        problems.append("no imports listed")
    foreign = [d for d in dlls if d.lower() not in SYSTEM_DLLS]
    if foreign:
        problems.append(f"imports DLLs that are not the system's: {foreign}")
    missing_tls = TLS_DLLS - {d.lower() for d in dlls}
    if missing_tls:
        problems.append(f"no TLS through the system: {sorted(missing_tls)} not imported")
    if not any(TLS_LOADED_BY_NAME.encode(e) in pe.data for e in ("ascii", "utf-16-le")):
        problems.append("no Schannel: secur32.dll is not named in the executable")

    if pe.export_rva or pe.export_size:
        problems.append("it has an export table")

    tree = pe.resources()
    if sorted(tree) != sorted([RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST]):
        problems.append(f"resource types {sorted(tree)}, expected icons, icon groups, a version and a manifest")
    versions = tree.get(RT_VERSION, {})
    if list(versions) != [1]:
        problems.append(f"version record ids {list(versions)}, expected [1]")
    else:
        problems += check_version(versions[1], args.version, args.company, args.copyright, args.product)
    groups = tree.get(RT_GROUP_ICON, {})
    if len(groups) != 2:
        problems.append(f"{len(groups)} icon groups, expected 2")
    icons = tree.get(RT_ICON, {})
    for gid, group in sorted(groups.items()):
        _reserved, kind, count = struct.unpack_from("<HHH", group, 0)
        sizes = []
        for i in range(count):
            width, height, _c, _r, _planes, _bits, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            sizes.append(width or 256)
            if (width or 256) != (height or 256):
                problems.append(f"icon group {gid}: image {i} is not square")
            if icon_id not in icons or len(icons[icon_id]) != size:
                problems.append(f"icon group {gid}: image {icon_id} missing or of the wrong size")
        if kind != 1 or sorted(sizes) != ICON_SIZES:
            problems.append(f"icon group {gid}: sizes {sorted(sizes)}, expected {ICON_SIZES}")
    manifests = tree.get(RT_MANIFEST, {})
    if list(manifests) != [1]:
        problems.append(f"manifest ids {list(manifests)}, expected [1]")
    else:
        root = ET.fromstring(manifests[1])
        levels = [e for e in root.iter() if e.tag.endswith("requestedExecutionLevel")]
        if len(levels) != 1 or levels[0].get("level") != "asInvoker" or levels[0].get("uiAccess") != "false":
            problems.append("the manifest does not ask for asInvoker with uiAccess false")
        aware = [e for e in root.iter()
                 if e.tag == "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}longPathAware"]
        if len(aware) != 1 or (aware[0].text or "").strip() != "true":
            problems.append("the manifest does not declare longPathAware true")
    return dlls, problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--version")
    parser.add_argument("--company")
    parser.add_argument("--copyright")
    parser.add_argument("--product")
    parser.add_argument("--build-info", help="the build's tarvo-upload-build.txt, for the three above")
    parser.add_argument("--build-path", action="append", default=[])
    parser.add_argument("--shipped", action="append", default=[])
    parser.add_argument("--timestamp", type=int, help="the PE timestamp expected (SOURCE_DATE_EPOCH)")
    parser.add_argument("programs", nargs="*")
    args = parser.parse_args()
    if args.build_info:
        with open(args.build_info, encoding="utf-8") as f:
            info = dict(line.rstrip("\n").split("=", 1) if "=" in line else line.rstrip("\n").split(" ", 1)
                        for line in f if line.strip())
        args.version = args.version or info.get("version")
        args.company = args.company or info.get("TARVO_COMPANY_NAME")
        args.copyright = args.copyright or info.get("TARVO_COPYRIGHT")
        args.product = args.product or info.get("TARVO_PRODUCT_NAME")
        args.timestamp = int(info["SOURCE_DATE_EPOCH"])
    if None in (args.version, args.company, args.copyright):
        parser.error("--version, --company and --copyright (or --build-info) are needed")
    programs = [(p, True) for p in args.shipped] + [(p, False) for p in args.programs]
    if not programs:
        parser.error("no program to check")
    failed = 0
    for path, shipped in programs:
        try:
            dlls, problems = check(args.objdump, path, args, shipped)
        except (OSError, ValueError, struct.error, subprocess.CalledProcessError, ET.ParseError) as error:
            dlls, problems = [], [str(error)]
        if problems:
            failed += 1
            print(f"FAIL {path}")
            for p in problems:
                print(f"  {p}")
        else:
            print(f"ok   {path}: i386 GUI, DYNAMIC_BASE NX_COMPAT with relocations, imports {', '.join(dlls)}, "
                  f"no exports; 2 icon groups of 9; manifest asInvoker; version {args.version}"
                  + ("; no build paths, stripped, debug link to its debug file" if shipped else ""))
    print(f"{len(programs) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
