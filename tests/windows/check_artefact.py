#!/usr/bin/env python3
"""Checks what the Windows build of the uploader is, from the executable's bytes:

- a PE image for the i386 machine with the Windows GUI subsystem (no console);
- it imports system DLLs only (no DLL of the compiler's runtime or of a library), as the
  cross objdump lists them, and exports nothing (the static libraries' symbols stay hidden);
- its TLS is the system's: it imports crypt32 (certificate stores and chains) and names
  secur32.dll (Schannel's interface, loaded at run time), so https needs no DLL of its own;
- its resources are exactly the two icon groups, nine images each (16 20 24 32 40 48 64 96 256,
  every image present), and the manifest asking for "asInvoker" with "uiAccess" off.

  check_artefact.py --objdump i686-w64-mingw32-objdump PROGRAM.exe...
"""
import argparse
import re
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

MACHINE_I386 = 0x014C
SUBSYSTEM_WINDOWS_GUI = 2
RT_ICON, RT_GROUP_ICON, RT_MANIFEST = 3, 14, 24
ICON_SIZES = [16, 20, 24, 32, 40, 48, 64, 96, 256]
# DLLs that every Windows installation carries in its system folder.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "crypt32.dll", "gdi32.dll", "iphlpapi.dll", "kernel32.dll",
    "msvcrt.dll", "normaliz.dll", "ntdll.dll", "ole32.dll", "secur32.dll", "shell32.dll",
    "user32.dll", "userenv.dll", "wldap32.dll", "ws2_32.dll", "wsock32.dll",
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
        self.machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        self.magic = struct.unpack_from("<H", data, optional)[0]
        if self.magic != 0x10B:
            raise ValueError(f"optional header magic {self.magic:#x}, not PE32")
        self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
        directories = optional + 96
        self.export_rva, self.export_size = struct.unpack_from("<II", data, directories)
        self.resource_rva, self.resource_size = struct.unpack_from("<II", data, directories + 2 * 8)
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            name, vsize, rva, rawsize, rawptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((rva, max(vsize, rawsize), rawptr))

    def offset(self, rva):
        for start, size, raw in self.sections:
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


def imported_dlls(objdump, path):
    text = subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout
    if "file format pei-i386" not in text:
        raise ValueError("objdump does not see a pei-i386 image")
    if not re.search(r"^Subsystem\s+00000002\s+\(Windows GUI\)", text, re.M):
        raise ValueError("objdump does not see the Windows GUI subsystem")
    return [m.group(1) for m in re.finditer(r"^\s*DLL Name: (\S+)", text, re.M)]


def check(objdump, path):
    problems = []
    with open(path, "rb") as f:
        pe = Pe(f.read())
    if pe.machine != MACHINE_I386:
        problems.append(f"machine {pe.machine:#x}, not i386")
    if pe.subsystem != SUBSYSTEM_WINDOWS_GUI:
        problems.append(f"subsystem {pe.subsystem}, not Windows GUI")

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
    if sorted(tree) != sorted([RT_ICON, RT_GROUP_ICON, RT_MANIFEST]):
        problems.append(f"resource types {sorted(tree)}, expected icons, icon groups and a manifest")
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
    return dlls, problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    failed = 0
    for path in args.programs:
        try:
            dlls, problems = check(args.objdump, path)
        except (OSError, ValueError, subprocess.CalledProcessError, ET.ParseError) as error:
            dlls, problems = [], [str(error)]
        if problems:
            failed += 1
            print(f"FAIL {path}")
            for p in problems:
                print(f"  {p}")
        else:
            print(f"ok   {path}: i386 GUI, imports {', '.join(dlls)}, no exports; 2 icon groups of 9; "
                  "manifest asInvoker")
    print(f"{len(args.programs) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
