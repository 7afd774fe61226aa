#!/usr/bin/env python3
"""Validates a CycloneDX 1.5 JSON bill of materials against the published schema.

The schemas are the ones the npm package @cyclonedx/cyclonedx-library ships (./run fetches a
pinned version: bom-1.5, and the spdx and jsf schemas it refers to). Every reference is resolved
from that folder: a reference to anything else fails, nothing is fetched from the network.

  sbom_schema.py --schemas DIR FILE.cdx.json...
"""
import argparse
import json
import os
import sys
import urllib.parse

import jsonschema

BOM_SCHEMA = "bom-1.5.SNAPSHOT.schema.json"


def load_schemas(folder):
    """(the bom-1.5 schema, {URI: schema}) with each schema under its $id and its file's URI."""
    with open(os.path.join(folder, BOM_SCHEMA), encoding="utf-8") as f:
        bom = json.load(f)
    base = bom["$id"]
    store = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith(".schema.json"):
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                schema = json.load(f)
            store[urllib.parse.urljoin(base, name)] = schema
            if "$id" in schema:
                store[schema["$id"]] = schema
    return bom, store


def validator_for(folder):
    bom, store = load_schemas(folder)
    cls = jsonschema.validators.validator_for(bom)
    try:  # jsonschema 4.18 and later: a registry of the local schemas, and nothing else
        from referencing import Registry, Resource
        from referencing.exceptions import NoSuchResource

        def refuse(uri):
            raise NoSuchResource(ref=uri)

        registry = Registry(retrieve=refuse).with_resources(
            (uri, Resource.from_contents(schema)) for uri, schema in store.items())
        return cls(bom, registry=registry, format_checker=cls.FORMAT_CHECKER)
    except ImportError:  # Debian 12's jsonschema 4.10: a resolver over the same store, no remote fetch
        def refuse(uri):
            raise jsonschema.RefResolutionError(f"{uri} is not among the local schemas")

        resolver = jsonschema.RefResolver(base_uri=bom["$id"], referrer=bom, store=store,
                                          handlers={"http": refuse, "https": refuse})
        return cls(bom, resolver=resolver, format_checker=cls.FORMAT_CHECKER)


def problems(document, folder):
    """The schema's complaints about document, one text each (empty when it is valid)."""
    validator = validator_for(folder)
    return [f"{'/'.join(str(p) for p in e.absolute_path) or '(top)'}: {e.message}"
            for e in sorted(validator.iter_errors(document), key=lambda e: list(map(str, e.absolute_path)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--schemas", required=True)
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    failed = 0
    for path in args.files:
        with open(path, encoding="utf-8") as f:
            found = problems(json.load(f), args.schemas)
        if found:
            failed += 1
            print(f"FAIL {path}")
            for p in found:
                print(f"  {p}")
        else:
            print(f"ok   {path}: valid CycloneDX 1.5")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
