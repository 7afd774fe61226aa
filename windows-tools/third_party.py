#!/usr/bin/env python3
"""What the Windows program is made of, taken from its link, for the release's third-party
notices and its bill of materials.

The linker's map file names every archive member and object file that went into the program.
Each one outside the project's own build folder belongs either to the Windows libraries of
build-deps.sh (their share/tarvo-deps/sources names the Debian source package and version of
each archive) or to an installed Debian package (the cross compiler's runtime, the MinGW-w64
runtime and import libraries), found with dpkg. A file of the link that belongs to neither, or to
a source package whose licence is not listed below, stops the build: a library added later cannot
go out without its notice.

  third_party.py notices --map tarvo-upload.map --program-dir BUILD_DIR --deps PREFIX
                         --notices OUT.txt --components OUT.json
      the notices text (each source package's Debian copyright file, with the archives and
      objects of the link that came from it) and the list of components for the SBOM
  third_party.py sbom --components COMPONENTS.json --program tarvo-upload.exe --version V
                      --commit C --name N --url U --supplier S --epoch SECONDS --out OUT.cdx.json
      the CycloneDX 1.5 bill of materials of the program
"""
import argparse
import datetime
import hashlib
import json
import os
import re
import subprocess
import sys
import urllib.parse
import uuid

# The licence of each Debian source package whose code may be linked in, as an SPDX expression
# for the parts a program links (the full texts are in the package's copyright file).
LICENCES = {
    "curl": "curl",
    "cjson": "MIT",
    # The C runtime start-up and its library (ZPL, with public-domain and BSD-licensed files),
    # winpthreads (MIT) and the import libraries.
    "mingw-w64": "ZPL-2.1 AND MIT AND BSD-3-Clause AND LicenseRef-public-domain",
    # libgcc, libgcc_eh, libstdc++ and the start and end objects: under the GCC Runtime Library
    # Exception, which lets a program link them statically under its own terms.
    "gcc-mingw-w64": "GPL-3.0-or-later WITH GCC-exception-3.1",
}
SUPPLIER = {"name": "Debian", "url": ["https://www.debian.org"]}

MEMBER = re.compile(r"^(\S.*?\.a)\((.+)\)(?:\s|$)")
LOAD = re.compile(r"^LOAD (.+)$")


class LinkError(Exception):
    pass


def parse_map(text):
    """The archives the link took members from ({path: {member}}) and the object files it loaded."""
    archives, objects = {}, []
    section = None
    for line in text.splitlines():
        if line.startswith("Archive member included"):
            section = "members"
            continue
        if line.startswith(("Discarded input sections", "Memory Configuration", "Allocating common symbols")):
            section = None
        if line.startswith("Linker script and memory map"):
            section = "script"
            continue
        if section == "members":
            m = MEMBER.match(line)
            if m:
                archives.setdefault(m.group(1), set()).add(m.group(2))
        elif section == "script":
            m = LOAD.match(line)
            if m and not m.group(1).endswith(".a") and os.path.splitext(m.group(1))[1]:
                objects.append(m.group(1))
    if not archives and not objects:
        raise LinkError("the map file names no archive member and no object file")
    return archives, objects


def inside(path, folder):
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def dpkg_owners(paths):
    """{path: binary package} for files installed by Debian packages."""
    owners = {}
    if not paths:
        return owners
    wanted = {}
    for p in paths:
        for form in {os.path.normpath(p), os.path.realpath(p)}:
            wanted.setdefault(form, p)
    result = subprocess.run(["dpkg-query", "-S", *sorted(wanted)], capture_output=True, text=True)
    for line in result.stdout.splitlines():
        packages, _, path = line.partition(": ")
        if path in wanted and "diversion" not in packages:
            owners[wanted[path]] = packages.split(",")[0].strip().split(":")[0]
    return owners


def package_source(package):
    out = subprocess.run(["dpkg-query", "-W", "-f", "${source:Package}\t${source:Version}\t${Version}", package],
                         check=True, capture_output=True, text=True).stdout
    source, source_version, version = out.split("\t")
    return source, source_version, version


def components_of(archives, objects, program_dir, deps):
    """{source package: component} for every file of the link outside program_dir."""
    deps_sources = {}
    sources_file = os.path.join(deps, "share", "tarvo-deps", "sources")
    try:
        with open(sources_file, encoding="utf-8") as f:
            for line in f:
                if line.strip():
                    archive, source, version = line.split()
                    deps_sources[archive] = (source, version)
    except OSError as error:
        raise LinkError(f"no record of the Windows libraries' sources: {error}") from error

    components = {}

    def add(source, version, path, copyright_file, package=None, package_version=None):
        if source not in LICENCES:
            raise LinkError(f"{path} comes from the source package {source}, whose licence is not listed "
                            "in windows-tools/third_party.py")
        c = components.setdefault(source, {
            "name": source, "version": version, "licence": LICENCES[source], "copyright": copyright_file,
            "packages": set(), "files": set()})
        if c["version"] != version:
            raise LinkError(f"two versions of {source} in one link: {c['version']} and {version}")
        if package:
            c["packages"].add(f"{package} {package_version}")
        c["files"].add(os.path.basename(path))

    system = []
    for path in sorted(set(archives) | set(objects)):
        if inside(path, program_dir):
            continue
        if inside(path, deps):
            name = os.path.basename(path)
            if name not in deps_sources:
                raise LinkError(f"{path} is in the Windows libraries but not in {sources_file}")
            source, version = deps_sources[name]
            add(source, version, path, os.path.join(deps, "share", "doc", source, "copyright"))
        else:
            system.append(path)
    owners = dpkg_owners(system)
    for path in system:
        if path not in owners:
            raise LinkError(f"{path} is part of the link, but neither the project's, nor the Windows "
                            "libraries', nor a Debian package's")
        package = owners[path]
        source, source_version, version = package_source(package)
        add(source, source_version, path, f"/usr/share/doc/{package}/copyright", package, version)
    for c in components.values():
        if not os.path.isfile(c["copyright"]):
            raise LinkError(f"no copyright file for {c['name']}: {c['copyright']}")
    return components


def notices_text(components):
    rule = "-" * 78
    parts = [
        "Third-party software in tarvo-upload.exe\n",
        "tarvo-upload.exe contains code of the libraries below, linked into it statically. Each\n"
        "section names the Debian source package the code was built from, the archives and objects\n"
        "of the link that came from it, and its licence, followed by that package's Debian copyright\n"
        "file with the copyright notices and licence texts.\n",
    ]
    for name in sorted(components):
        c = components[name]
        with open(c["copyright"], encoding="utf-8") as f:
            text = f.read()
        header = [rule, f"{name} {c['version']} (Debian source package)", f"Licence: {c['licence']}"]
        if c["packages"]:
            header.append("Debian binary packages: " + ", ".join(sorted(c["packages"])))
        header += ["Linked from: " + " ".join(sorted(c["files"])), rule]
        parts.append("\n".join(header) + "\n\n" + text.rstrip("\n") + "\n")
    return "\n".join(parts)


def write(path, text):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def notices(args):
    with open(args.map, encoding="utf-8", errors="surrogateescape") as f:
        archives, objects = parse_map(f.read())
    # The map names the files as the link was given them: relative ones from the folder the link
    # ran in, the map's own.
    folder = os.path.dirname(os.path.abspath(args.map))
    archives = {os.path.join(folder, a): m for a, m in archives.items()}
    objects = [os.path.join(folder, o) for o in objects]
    components = components_of(archives, objects, args.program_dir, args.deps)
    write(args.notices, notices_text(components))
    listed = [{"name": c["name"], "version": c["version"], "licence": c["licence"],
               "packages": sorted(c["packages"]), "files": sorted(c["files"])}
              for _, c in sorted(components.items())]
    write(args.components, json.dumps(listed, indent=2) + "\n")


def purl(name, version):
    return f"pkg:deb/debian/{name}@{urllib.parse.quote(version, safe='')}?arch=source"


def licence_entry(expression):
    if re.fullmatch(r"[A-Za-z0-9.+-]+", expression) and not expression.startswith("LicenseRef-"):
        return [{"license": {"id": expression}}]
    return [{"expression": expression}]


def sbom_document(components, program_sha256, version, commit, name, url, supplier, epoch):
    commit_id, _, note = commit.partition(" ")
    program = {
        "type": "application",
        "bom-ref": "tarvo-upload",
        "supplier": {"name": supplier},
        "name": name,
        "version": version,
        "description": "tarvo-upload.exe for 32-bit Windows",
        "hashes": [{"alg": "SHA-256", "content": program_sha256}],
        "externalReferences": [{"type": "website", "url": url}],
    }
    if re.fullmatch(r"[0-9a-f]{40}", commit_id):
        program["pedigree"] = {"commits": [{"uid": commit_id}]}
    program["properties"] = [{"name": "tarvo:commit", "value": commit}]
    if note:
        program["properties"].append({"name": "tarvo:working-tree", "value": note.strip("()")})
    libraries = []
    for c in components:
        library = {
            "type": "library",
            "bom-ref": f"debian-source:{c['name']}",
            "supplier": SUPPLIER,
            "name": c["name"],
            "version": c["version"],
            "scope": "required",
            "licenses": licence_entry(c["licence"]),
            "purl": purl(c["name"], c["version"]),
            "properties": [{"name": "tarvo:linked-from", "value": " ".join(c["files"])}],
        }
        library["properties"] += [{"name": "tarvo:debian-binary-package", "value": p} for p in c["packages"]]
        libraries.append(library)
    stamp = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    # One program's bytes and commit give one serial number.
    serial = uuid.uuid5(uuid.NAMESPACE_URL, f"tarvo-upload:{program_sha256}:{commit}")
    return {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "serialNumber": f"urn:uuid:{serial}",
        "version": 1,
        "metadata": {"timestamp": stamp, "component": program},
        "components": libraries,
        "dependencies": [{"ref": "tarvo-upload", "dependsOn": [lib["bom-ref"] for lib in libraries]}]
                        + [{"ref": lib["bom-ref"]} for lib in libraries],
    }


def sbom(args):
    with open(args.components, encoding="utf-8") as f:
        components = json.load(f)
    with open(args.program, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    document = sbom_document(components, digest, args.version, args.commit, args.name, args.url, args.supplier,
                             args.epoch)
    write(args.out, json.dumps(document, indent=2) + "\n")


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    n = commands.add_parser("notices")
    for option in ("--map", "--program-dir", "--deps", "--notices", "--components"):
        n.add_argument(option, required=True)
    s = commands.add_parser("sbom")
    for option in ("--components", "--program", "--version", "--commit", "--name", "--url", "--supplier", "--out"):
        s.add_argument(option, required=True)
    s.add_argument("--epoch", type=int, required=True)
    args = parser.parse_args()
    try:
        (notices if args.command == "notices" else sbom)(args)
    except (LinkError, OSError, ValueError, subprocess.CalledProcessError) as error:
        print(f"third_party.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
